/*
 * Checks that url_for_log and host_for_log drop the query and any user:password part before a URL
 * is logged, while keeping the fragment. A URL that parses is printed in normalised form. Text
 * that does not parse still loses everything after '?' and its userinfo, and its host is always
 * reported as "unknown".
 */
#include "transport/http/log_url.hpp"

#include <gtest/gtest.h>

namespace welko::transport {
namespace {

TEST(LogUrl, QueryAndUserinfoNeverShown) {
  struct Case {
    const char* url;
    const char* log;
    const char* host;
  };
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
    // One loop covers every case, so the trace names the URL whose check failed.
    SCOPED_TRACE(c.url);
    // Both functions get the same raw text, and each is checked on its own: "://user:pw@host/x?y"
    // still prints a cleaned path while its host is "unknown".
    EXPECT_EQ(url_for_log(c.url), c.log);
    EXPECT_EQ(host_for_log(c.url), c.host);
  }
}

}  // namespace
}  // namespace welko::transport
