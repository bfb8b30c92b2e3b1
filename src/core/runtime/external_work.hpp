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
// thread. Costs: taking a hold looks the context's service up (a lock and a short search) and
// copies a shared pointer, and is done only where work crosses threads; a release is an atomic
// decrement and the pointer's release.

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace welko::core {

// The count of holds on one io_context. It lives beside the context, not in it: a holder
// releases its work guard first, which may let the context end and be destroyed, and counts its
// hold off after that, in memory that outlives the context for as long as a hold refers to it.
class ExternalWork final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  // Throws std::bad_alloc when the count cannot be made.
  explicit ExternalWork(boost::asio::execution_context& owner)
      : boost::asio::execution_context::service(owner),
        holds(std::make_shared<std::atomic<std::size_t>>(0)) {}

  const std::shared_ptr<std::atomic<std::size_t>> holds;

 private:
  void shutdown() override {}
};

// One hold on a context. Released once, by release() or the destructor, which its holder puts
// after its last touch of the context (its post has returned, its work guard and handler are
// gone): a context whose count reads zero is touched by no other thread any more. Move-only.
class ExternalHold {
 public:
  ExternalHold() = default;
  ExternalHold(ExternalHold&& o) noexcept = default;
  ExternalHold& operator=(ExternalHold&& o) noexcept {
    if (this != &o) {
      release();
      holds_ = std::move(o.holds_);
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
    std::shared_ptr<std::atomic<std::size_t>> holds =
        boost::asio::use_service<ExternalWork>(io->context()).holds;
    holds->fetch_add(1, std::memory_order_relaxed);
    holds_ = std::move(holds);
  }

  void release() noexcept {
    if (!holds_) return;
    holds_->fetch_sub(1, std::memory_order_release);
    holds_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(holds_); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> holds_;
};

// Whether another thread still holds work on `ctx` (see above). Never throws.
inline bool has_external_work(boost::asio::io_context& ctx) noexcept {
  try {
    if (!boost::asio::has_service<ExternalWork>(ctx)) return false;
    return boost::asio::use_service<ExternalWork>(ctx).holds->load(std::memory_order_acquire) != 0;
  } catch (...) {
    return true;  // cannot tell: the safe answer
  }
}

// Whether `ctx` may be destroyed now that its owner is done with it: it has run out of work, or no
// other thread holds work on it. A context that ran out of work may still show a hold for a moment
// (a holder counts off after its work guard is gone) and is free all the same. Never throws.
inline bool may_destroy(boost::asio::io_context& ctx) noexcept {
  return ctx.stopped() || !has_external_work(ctx);
}

// Keeps `p`, an object left alive for good because another thread still holds work on what it
// owns (a context), reachable for a leak checker, which then takes it for kept rather than lost.
// Past kKeptForGood objects they are only leaked. Allocates nothing; never throws.
inline constexpr std::size_t kKeptForGood = 16;
inline void keep_for_good(const void* p) noexcept {
  static constinit std::atomic<const void*> kept[kKeptForGood] = {};
  static constinit std::atomic<std::size_t> count{0};
  const std::size_t at = count.fetch_add(1, std::memory_order_relaxed);
  if (at < kKeptForGood) kept[at].store(p, std::memory_order_relaxed);
}

}  // namespace welko::core
