// Small pure helpers around a request: log forms of URLs, base-URL normalisation, the User-Agent,
// time-out checks and the views of response headers.

#include <gtest/gtest.h>

#include <limits>

#include "transport/http/base_url.hpp"
#include "transport/http/log_url.hpp"
#include "transport/http/response_headers.hpp"
#include "transport/request/timeout_check.hpp"

namespace welko::transport {
namespace {

TEST(LogUrl, QueryAndUserinfoNeverShown) {
  struct Case {
    const char* url;
    const char* log;
    const char* host;
  };
  // Every row drops the query and any user:password part, both for URLs that parse and for strings
  // that do not, such as "not a url?key=secret". A fragment is kept. Only URLs that parse yield a
  // host; the others log "unknown". Port 443 stays on an http URL because it is not that scheme's
  // default.
  static const Case kCases[] = {
      {"https://api.example.com/v1/chat?key=secret", "https://api.example.com/v1/chat",
       "api.example.com"},
      {"https://api.example.com/v1/x?key=s#frag", "https://api.example.com/v1/x#frag",
       "api.example.com"},
      {"HTTPS://user:pw@api.example.com:8443/p?q", "https://api.example.com:8443/p",
       "api.example.com"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", "127.0.0.1"},
      // Printed normalised: lower-case host, no default port, dot segments gone, "/" for no path.
      {"http://[::1]:80/x", "http://[::1]/x", "[::1]"},
      {"HTTP://API.Example.COM:443?x", "http://api.example.com:443/", "api.example.com"},
      {"https://API.example.com:443/v1/../v2?k=s", "https://api.example.com/v2", "api.example.com"},
      {"not a url?key=secret", "not a url", "unknown"},
      {"://user:pw@host/x?y", "://host/x", "unknown"},
      {"mailto:someone@example.com", "mailto:someone@example.com", "unknown"},
      {"", "", "unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_for_log(c.url), c.log);
    EXPECT_EQ(host_for_log(c.url), c.host);
  }
}

TEST(BaseUrl, OneTrailingSlashGoes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only one trailing slash is removed, so "//" becomes "/" and a lone "/" becomes empty.
  static const Case kCases[] = {
      {"", ""},
      {"/", ""},
      {"https://x/v1/", "https://x/v1"},
      {"https://x/v1//", "https://x/v1/"},
      {"https://x/v1", "https://x/v1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_base_url(c.in), c.out);
  }
  // The two spellings are separate keys of the map. default_user_agent overwrites the "User-Agent"
  // entry even though it already holds a value, and leaves the lower-case one as it was.
  HeaderMap headers{{"User-Agent", "mine"}, {"user-agent", "kept"}};
  default_user_agent(headers, "azure");
  EXPECT_EQ(headers.at("User-Agent"), "welko-sdk/azure/0.3.0");
  EXPECT_EQ(headers.at("user-agent"), "kept");
}

TEST(Timeouts, DeadlinesThatCannotBeRepresentedAreRefused) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    TimeoutValues values;
    const char* error;  // nullptr: accepted
  };
  // Fields follow the order of TimeoutValues. The error names the first too-large value in that
  // order, so the row {1, kHuge - 1, kHuge} reports kHuge - 1. The last row fits a signed 64-bit
  // millisecond count, but multiplied by 1'000'000 it exceeds the int64 range and is refused.
  const Case cases[] = {
      {{}, nullptr},
      {{0, 0, 0}, nullptr},
      {{1000, 5000, 100}, nullptr},
      {{kHuge, std::nullopt, std::nullopt},
       "invalid argument: timeout value 18446744073709551615ms is too large"},
      {{1, kHuge - 1, kHuge},
       "invalid argument: timeout value 18446744073709551614ms is too large"},
      {{std::nullopt, std::nullopt, 9223372036854ull * 1000},
       "invalid argument: timeout value 9223372036854000ms is too large"},
  };
  for (const auto& c : cases) {
    auto r = validate_timeouts(c.values);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(core::fmt_core_error(r.error()), c.error);
    }
  }
  // The boundary itself, against a pinned clock reading.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The headroom left on the clock after t0, divided by 1'000'000 to turn nanosecond ticks into
  // milliseconds, is the largest wait checked_deadline accepts. One millisecond more must fail.
  const std::uint64_t max_ms = static_cast<std::uint64_t>(
      (std::numeric_limits<std::int64_t>::max() - t0.time_since_epoch().count()) / 1'000'000);
  EXPECT_TRUE(checked_deadline(t0, max_ms));
  EXPECT_FALSE(checked_deadline(t0, max_ms + 1));
}

TEST(ResponseHeaders, MapAndRedactedList) {
  // The map keeps the last of repeated names and shows values unredacted. The list keeps every
  // entry in order and replaces cookie, authorization and API-key values. In both, a value with a
  // byte outside visible ASCII becomes empty, while a tab survives.
  const HeaderList received = {{"set-cookie", "a=1"},  {"set-cookie", "b=2"},
                               {"x-request-id", "r1"}, {"x-odd", "caf\xc3\xa9"},
                               {"x-tab", "a\tb"},      {"authorization", "Bearer k"},
                               {"x-api-key", "secret"}};
  const HeaderMap map = response_headers_map(received);
  EXPECT_EQ(map.at("set-cookie"), "b=2");  // the last value wins
  EXPECT_EQ(map.at("x-odd"), "");          // not visible ASCII
  EXPECT_EQ(map.at("x-tab"), "a\tb");
  EXPECT_EQ(map.at("authorization"), "Bearer k");  // the map is for adapters: unredacted
  const HeaderList list = response_header_list(received);
  const HeaderList want = {{"set-cookie", "[REDACTED]"},
                           {"set-cookie", "[REDACTED]"},
                           {"x-request-id", "r1"},
                           {"x-odd", ""},
                           {"x-tab", "a\tb"},
                           {"authorization", "[REDACTED]"},
                           {"x-api-key", "[REDACTED]"}};
  EXPECT_EQ(list, want);
}

}  // namespace
}  // namespace welko::transport
