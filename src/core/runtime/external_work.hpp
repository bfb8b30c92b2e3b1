#pragma once
// Work that another thread holds on an io_context and completes later by a post to it: a transfer
// that the transport thread serves for a coroutine on a blocking context (a call or a stream whose
// thread could not have an engine of its own). An io_context must not be destroyed while such work
// is held, or the other thread posts into freed memory. Whoever may destroy a context that still
// has work in it (a blocking call whose run ended by an exception, a dropped stream's producer)
// asks has_external_work() and leaves a context that has some alive instead (leaked: nothing runs
// it again). Work that lives in the context itself (a timer, a socket watch of the context's own
// engine) needs no hold: it goes with the context.
//
// Threads: a hold is taken and released on any thread; has_external_work() is callable from any
// thread. Costs: taking a hold looks the context's service up (a lock and a short search), and is
// done only where work crosses threads; a release is one atomic decrement.

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <utility>

namespace welko::core {

// The count of holds on one io_context (a service of that context).
class ExternalWork final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ExternalWork(boost::asio::execution_context& owner)
      : boost::asio::execution_context::service(owner) {}

  std::atomic<std::size_t> holds{0};

 private:
  void shutdown() override {}
};

// One hold on a context. Released once, by release() or the destructor, which its holder puts
// after its last touch of the context (its post has returned, its work guard and handler are
// gone): a context whose count reads zero is touched by no other thread any more. Move-only.
class ExternalHold {
 public:
  ExternalHold() = default;
  ExternalHold(ExternalHold&& o) noexcept : work_(std::exchange(o.work_, nullptr)) {}
  ExternalHold& operator=(ExternalHold&& o) noexcept {
    if (this != &o) {
      release();
      work_ = std::exchange(o.work_, nullptr);
    }
    return *this;
  }
  ExternalHold(const ExternalHold&) = delete;
  ExternalHold& operator=(const ExternalHold&) = delete;
  ~ExternalHold() { release(); }

  // Takes a hold on the context `ex` runs on; nothing for an executor that is not an
  // io_context's. Throws std::bad_alloc, with nothing held, when the context's count cannot be
  // made (its first hold).
  template <class Executor>
  void take_for(const Executor& ex) {
    const auto* io = ex.template target<boost::asio::io_context::executor_type>();
    if (io == nullptr) return;
    release();
    auto& work = boost::asio::use_service<ExternalWork>(io->context());
    work.holds.fetch_add(1, std::memory_order_relaxed);
    work_ = &work;
  }

  void release() noexcept {
    if (work_ == nullptr) return;
    work_->holds.fetch_sub(1, std::memory_order_release);
    work_ = nullptr;
  }

  explicit operator bool() const { return work_ != nullptr; }

 private:
  ExternalWork* work_ = nullptr;
};

// Whether another thread still holds work on `ctx` (see above). Never throws.
inline bool has_external_work(boost::asio::io_context& ctx) noexcept {
  try {
    if (!boost::asio::has_service<ExternalWork>(ctx)) return false;
    return boost::asio::use_service<ExternalWork>(ctx).holds.load(std::memory_order_acquire) != 0;
  } catch (...) {
    return true;  // cannot tell: the safe answer
  }
}

}  // namespace welko::core
