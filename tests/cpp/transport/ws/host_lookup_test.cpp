#include "transport/ws/host_lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

namespace welko::transport::ws {
namespace {

namespace asio = boost::asio;

// Each answer comes on the caller's executor with what Asio's resolver gives: the addresses or its
// error, whether the host was read as an address on the spot or looked up on the lookup thread
// (a name; a service name that /etc/services lacks fails there without asking a name server).
TEST(HostLookup, AnswersOnTheCallersExecutor) {
  struct Case {
    const char* name;
    const char* host;
    const char* port;
    const char* address;  // of the first result; "" for an error
  };
  static const Case kCases[] = {
      {"ipv4-address", "127.0.0.1", "8080", "127.0.0.1"},
      {"ipv6-address", "::1", "443", "::1"},
      {"name-from-etc-hosts", "localhost", "80", nullptr},  // ::1 or 127.0.0.1 first
      {"unknown-service", "127.0.0.1", "no-such-service", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    bool answered = false;
    async_lookup(c.host, c.port, ctx.get_executor(),
                 [&](boost::system::error_code ec, asio::ip::tcp::resolver::results_type r) {
                   answered = true;
                   EXPECT_TRUE(ctx.get_executor().running_in_this_thread());
                   const bool want_ok = c.address == nullptr || *c.address != '\0';
                   ASSERT_EQ(!ec, want_ok) << ec.message();
                   if (!want_ok) return;
                   ASSERT_FALSE(r.empty());
                   EXPECT_EQ(std::to_string(r.begin()->endpoint().port()), c.port);
                   if (c.address != nullptr) {
                     EXPECT_EQ(r.begin()->endpoint().address().to_string(), c.address);
                   }
                 });
    ctx.run();  // until the answer: the lookup counts as the context's work until then
    EXPECT_TRUE(answered);
  }
}

}  // namespace
}  // namespace welko::transport::ws
