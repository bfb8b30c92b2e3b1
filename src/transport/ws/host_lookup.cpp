#include "transport/ws/host_lookup.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/fork_guard.hpp"
#include "core/runtime/thread_start.hpp"

namespace welko::transport::ws {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Lookup {
  std::string host;
  std::string port;
  asio::any_io_executor executor;  // counts the lookup as its work
  std::unique_ptr<LookupDone> done;
};

// The lookups waiting for the lookup thread, which runs while there are any.
struct LookupQueue {
  asio::io_context context{1};  // never run: the resolvers' blocking lookups need one to belong to
  std::mutex mu;
  std::deque<Lookup> waiting;  // guarded by mu
  bool serving = false;        // a thread takes from `waiting`; guarded by mu
};

// One per fork generation, never destroyed: in a child, the parent's thread does not exist.
constinit core::ForkLocal<LookupQueue*> g_queue;

LookupQueue* make_queue() { return new LookupQueue; }

// Posts the answer to the lookup's executor. Throws when that post finds no memory; `done` is then
// destroyed unrun.
void answer(Lookup& l, boost::system::error_code ec, tcp::resolver::results_type results) {
  asio::post(l.executor, [done = std::move(l.done), ec, results = std::move(results)]() mutable {
    (*done)(ec, std::move(results));
  });
}

// The lookup thread: serves the queue until it is empty, then ends, so that its stack and its
// malloc arena serve the next thread the process starts rather than stay with an idle one.
void serve(LookupQueue& q) noexcept {
  for (;;) {
    std::optional<Lookup> l;
    {
      std::lock_guard g(q.mu);
      if (q.waiting.empty()) {
        q.serving = false;
        return;
      }
      l.emplace(std::move(q.waiting.front()));
      q.waiting.pop_front();
    }
    try {
      tcp::resolver resolver(q.context);
      boost::system::error_code ec;
      auto results = resolver.resolve(l->host, l->port, ec);
      answer(*l, ec, std::move(results));
    } catch (...) {
      // No memory for the resolver or the answer: the handler is gone unrun, which its owner
      // notices (the WebSocket's loss guard), and the thread goes on with the next lookup.
    }
  }
}

}  // namespace

void async_lookup(std::string host, std::string port, asio::any_io_executor executor,
                  std::unique_ptr<LookupDone> done) {
  // Counted as work of the caller's executor until the answer is posted, as Asio's own resolve is:
  // a context run only for this lookup must not run out of work before its answer.
  Lookup l{std::move(host), std::move(port),
           asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked),
           std::move(done)};
  {
    // An IP address and a port number are read here, without a name server and so without waiting:
    // as libcurl does, no thread for them.
    tcp::resolver numeric(l.executor);
    boost::system::error_code ec;
    auto results = numeric.resolve(
        l.host, l.port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (!ec) return answer(l, ec, std::move(results));
  }
  LookupQueue& q = *g_queue.get(&make_queue);
  std::unique_lock lock(q.mu);
  q.waiting.push_back(std::move(l));
  if (q.serving) return;
  try {
    core::start_thread("the name-lookup thread", [&q] { serve(q); }).detach();
  } catch (...) {
    q.waiting.pop_back();  // ours: no thread took from the queue meanwhile
    throw;
  }
  q.serving = true;
}

}  // namespace welko::transport::ws
