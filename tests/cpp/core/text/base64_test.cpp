/*
 * Checks Base64 against a fixed table that covers every padding length and bytes with the high bit
 * set. Each input is encoded three ways: from a string view, from a byte vector, and by appending
 * to existing text. Each expected text must also decode back to its input. Two further tables
 * check that decoding refuses nonstandard text with an InvalidArgument error whose message names
 * the fault.
 */
#include "core/text/base64.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace welko::core {
namespace {

TEST(Base64, EncodeTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Every padding length, and bytes with the high bit set (a signed char must not smear into the
  // next sextet).
  static const Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\x80", "gA=="},
      {std::string_view("\0\0", 2), "AAA="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64_encode(c.in), c.out);
    // Copying into uint8_t runs the same cases through the byte overload, where 0xff is read as
    // 255.
    const std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(base64_encode(bytes), c.out);
    // Starting from "x" shows that append_base64 adds after existing text instead of replacing it.
    std::string appended = "x";
    append_base64(appended, bytes.data(), bytes.size());
    EXPECT_EQ(appended, "x" + std::string(c.out));
    EXPECT_EQ(base64_decode(c.out).value(), std::string(c.in));
  }
}

TEST(Base64, DecodeRefusesNonStandardText) {
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zg=A", "Zm9v\n", "Zm-v", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64_decode(bad).ok());
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each message is matched as a substring, so the decoder may put more text around it. "Zh=="
  // fails because 'h' is 33, binary 100001, and its low four bits, which the padding drops, are
  // not zero.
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
