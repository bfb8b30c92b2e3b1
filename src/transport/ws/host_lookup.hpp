#pragma once
// Name lookups for the WebSocket client, on a thread of welko's own.
//
// Asio's asynchronous resolver runs getaddrinfo on a thread that Asio starts, for each io_context
// that resolves, with default attributes (the process's RLIMIT_STACK, 8 MiB most often) and keeps
// for good. This runs the same blocking lookup on one thread started by core::start_thread (a
// stack of core::kThreadStackBytes) when a lookup finds none running. That thread serves the
// lookups that wait, those asked meanwhile included, and ends once none waits, so that its stack
// and malloc arena serve the next thread the process starts; the next lookup then starts a new
// one. Lookups run one at a time, in the order asked: one that waits on a slow name server holds
// up the ones behind it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <utility>

namespace welko::transport::ws {

// What a lookup calls with its answer.
struct LookupDone {
  virtual ~LookupDone() = default;
  virtual void operator()(boost::system::error_code ec,
                          boost::asio::ip::tcp::resolver::results_type results) = 0;
};

// Looks `host` and `port` up and calls `done` on `executor` with the addresses, or with the error
// that Asio's resolver would give. Does not wait. A lookup cannot be cancelled: it runs to its
// end, and its caller decides then what the answer is still worth. Throws std::bad_alloc, or
// core::ThreadStartFailure when the lookup thread cannot start (a later call tries again); `done`
// is then dropped unrun. Should the answer find no memory to be posted, `done` is destroyed unrun
// on the lookup thread. Callable from any thread.
void async_lookup(std::string host, std::string port, boost::asio::any_io_executor executor,
                  std::unique_ptr<LookupDone> done);

// The same for a handler `void(error_code, results_type)`, which may be move-only.
template <class Handler>
void async_lookup(std::string host, std::string port, boost::asio::any_io_executor executor,
                  Handler handler) {
  struct Of final : LookupDone {
    explicit Of(Handler&& h) : handler(std::move(h)) {}
    void operator()(boost::system::error_code ec,
                    boost::asio::ip::tcp::resolver::results_type results) override {
      handler(ec, std::move(results));
    }
    Handler handler;
  };
  async_lookup(std::move(host), std::move(port), std::move(executor),
               std::unique_ptr<LookupDone>(std::make_unique<Of>(std::move(handler))));
}

}  // namespace welko::transport::ws
