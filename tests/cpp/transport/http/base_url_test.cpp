#include "transport/http/base_url.hpp"

#include <gtest/gtest.h>

namespace welko::transport {
namespace {

TEST(BaseUrl, OneTrailingSlashGoes) {
  struct Case {
    const char* in;
    const char* out;
  };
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
  HeaderMap headers{{"User-Agent", "mine"}, {"user-agent", "kept"}};
  default_user_agent(headers, "azure");
  EXPECT_EQ(headers.at("User-Agent"), "welko-sdk/azure/0.3.0");
  EXPECT_EQ(headers.at("user-agent"), "kept");
}

}  // namespace
}  // namespace welko::transport
