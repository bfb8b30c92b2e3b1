#include "core/runtime/detached_producer.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/strand_service.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "core/runtime/handler_reserve.hpp"
#include "core/runtime/runtime.hpp"

namespace welko::core {

namespace {

namespace asio = boost::asio;
using StrandService = asio::detail::strand_service;

// What every copy of a task's executor shares: its strand, and where a handler that threw is
// reported. Outlives the producer for as long as a handler of the task can still run.
struct StrandCore {
  StrandCore(StrandService& s, std::function<void()> hook)
      : service(s), on_failure(std::move(hook)) {
    service.construct(strand);
  }
  StrandService& service;
  StrandService::implementation_type strand = nullptr;  // one of the service's, never freed
  std::function<void()> on_failure;
  std::atomic<bool> failed{false};

  void handler_failed() noexcept {
    failed.store(true, std::memory_order_release);
    if (!on_failure) return;
    try {
      on_failure();
    } catch (...) {
    }
  }
};

// A strand of the runtime whose every function runs inside a try (see detached_producer.hpp).
//
// Why not asio::strand: its invoker, once a batch of handlers has run, posts itself again from a
// destructor with a new allocation, and a failed one there ends the process; and an asio::strand
// wrapped in a guarding executor is 40 bytes, past what any_io_executor holds in place (24), so
// every prefer() of it would allocate, which Asio does inside noexcept constructors (each
// operation's work guard). This one is the pool's executor (8 bytes, carrying the properties asked
// for) and one shared pointer; it queues functions on the io_context's own strand service, whose
// strands are operations themselves and are scheduled again without allocating. (That service
// shares a fixed set of strands among all its users: two tasks may now and then wait on each
// other's handlers, never run at once with themselves.) As asio::strand does, a function runs in
// place when it is submitted from inside the strand without blocking.never; it then has its try
// too.
template <class Inner>
class GuardedStrand {
 public:
  GuardedStrand(Inner inner, std::shared_ptr<StrandCore> core) noexcept
      : inner_(std::move(inner)), core_(std::move(core)) {}

  template <class Function>
  void execute(Function&& f) const {
    Guarded<std::decay_t<Function>> guarded{std::forward<Function>(f), core_};
    if (asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never &&
        core_->service.running_in_this_thread(core_->strand)) {
      guarded();
      return;
    }
    core_->service.post(core_->strand, guarded);
  }

  template <class Property>
    requires asio::can_query<const Inner&, Property>::value
  typename asio::query_result<const Inner&, Property>::type query(const Property& p) const
      noexcept(asio::is_nothrow_query<const Inner&, Property>::value) {
    return asio::query(inner_, p);
  }

  template <class Property>
    requires asio::can_require<const Inner&, Property>::value &&
             (!std::is_convertible_v<Property, asio::execution::blocking_t::always_t>)
  auto require(const Property& p) const {
    using Out = std::decay_t<typename asio::require_result<const Inner&, Property>::type>;
    return GuardedStrand<Out>(asio::require(inner_, p), core_);
  }

  template <class Property>
    requires asio::can_prefer<const Inner&, Property>::value &&
             (!std::is_convertible_v<Property, asio::execution::blocking_t::always_t>)
  auto prefer(const Property& p) const {
    using Out = std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>;
    return GuardedStrand<Out>(asio::prefer(inner_, p), core_);
  }

  friend bool operator==(const GuardedStrand& a, const GuardedStrand& b) noexcept {
    return a.inner_ == b.inner_ && a.core_ == b.core_;
  }
  friend bool operator!=(const GuardedStrand& a, const GuardedStrand& b) noexcept {
    return !(a == b);
  }

 private:
  template <class Function>
  struct Guarded {
    Function f;
    std::shared_ptr<StrandCore> core;
    void operator()() noexcept {
      try {
        std::move(f)();
      } catch (...) {
        core->handler_failed();
      }
    }
  };

  Inner inner_;
  std::shared_ptr<StrandCore> core_;
};

using TaskExecutor = GuardedStrand<asio::io_context::executor_type>;
static_assert(sizeof(TaskExecutor) <= 24, "must fit any_io_executor's in-place room");

class StrandProducer final : public DetachedProducer,
                             public std::enable_shared_from_this<StrandProducer> {
 public:
  explicit StrandProducer(std::shared_ptr<StrandCore> core)
      : core_(core), executor_(TaskExecutor(runtime_context_executor(), std::move(core))) {}

  void start(asio::awaitable<void> task) {
    // The completion keeps the signal alive for as long as the task can reach its slot.
    auto self = shared_from_this();
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(
                       signal_.slot(), [self](std::exception_ptr) { self->done_ = true; }));
  }

  void cancel() noexcept override {
    if (cancel_requested_.exchange(true)) return;
    try {
      auto self = shared_from_this();
      asio::post(executor_, [self] {
        if (!self->done_ && !self->core_->failed.load(std::memory_order_acquire)) {
          self->signal_.emit(asio::cancellation_type::all);
        }
      });
    } catch (...) {
      // No memory for the post: a later cancel() tries again. The task's owner aborts its waits
      // by other means too (a session cancels the model's abort signal).
      cancel_requested_.store(false);
    }
  }

 private:
  std::shared_ptr<StrandCore> core_;
  asio::any_io_executor executor_;
  asio::cancellation_signal signal_;  // used on the strand only
  bool done_ = false;                 // on the strand only
  std::atomic<bool> cancel_requested_{false};
};

}  // namespace

std::shared_ptr<DetachedProducer> DetachedProducer::spawn(
    asio::awaitable<void> task, std::function<void()> on_handler_failure) {
  replenish_handler_reserve();
  auto& service = asio::use_service<StrandService>(runtime_context_executor().context());
  auto core = std::make_shared<StrandCore>(service, std::move(on_handler_failure));
  auto p = std::make_shared<StrandProducer>(std::move(core));
  p->start(std::move(task));
  return p;
}

}  // namespace welko::core
