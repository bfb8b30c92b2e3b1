#include "core/text/base64.hpp"

#include <gtest/gtest.h>

namespace welko::core {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  const std::string cases[][2] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\x01", "//4B"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[1]);
    EXPECT_EQ(base64_encode(c[0]), c[1]);
    auto d = base64_decode(c[1]);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, c[0]);
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {{"Zg=", "invalid length 3"},
                        {"Zh==", "invalid padding"},  // unused bits set
                        {"Zm9=", "invalid padding"},
                        {"Z===", "invalid padding"},
                        {"Zg==Zg==", "invalid padding"},
                        {"Zm-v", "invalid character '-' at offset 2"},
                        {"Zm\nv", "invalid character 0x0a at offset 2"},
                        {"Zm=v", "invalid padding"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = base64_decode(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_NE(d.error().message().find(c.message), std::string::npos) << d.error().message();
  }
}

}  // namespace
}  // namespace welko::core
