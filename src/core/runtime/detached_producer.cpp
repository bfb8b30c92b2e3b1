#include "core/runtime/detached_producer.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

#include "core/runtime/runtime.hpp"

namespace welko::core {

namespace {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class StrandProducer final : public DetachedProducer,
                             public std::enable_shared_from_this<StrandProducer> {
 public:
  explicit StrandProducer(Strand strand) : strand_(std::move(strand)) {}

  void start(boost::asio::awaitable<void> task) {
    // The completion keeps the signal alive for as long as the task can reach its slot.
    auto self = shared_from_this();
    boost::asio::co_spawn(strand_, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              signal_.slot(), [self](std::exception_ptr) { self->done_ = true; }));
  }

  void cancel() override {
    if (cancel_requested_.exchange(true)) return;
    auto self = shared_from_this();
    boost::asio::post(strand_, [self] {
      if (!self->done_) self->signal_.emit(boost::asio::cancellation_type::all);
    });
  }

 private:
  Strand strand_;
  boost::asio::cancellation_signal signal_;  // used on the strand only
  bool done_ = false;                        // on the strand only
  std::atomic<bool> cancel_requested_{false};
};

}  // namespace

std::shared_ptr<DetachedProducer> DetachedProducer::spawn(boost::asio::awaitable<void> task) {
  auto p = std::make_shared<StrandProducer>(boost::asio::make_strand(core::runtime_executor()));
  p->start(std::move(task));
  return p;
}

}  // namespace welko::core
