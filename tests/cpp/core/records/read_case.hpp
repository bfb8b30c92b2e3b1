#pragma once
// Shared check for reader failure tables: the exact message before " at line", whether the
// position suffix is there, and the error kind.

#include <gtest/gtest.h>

#include <string>

#include "core/core_error.hpp"

namespace welko::core::testing {

struct ReadFailure {
  const char* input;
  const char* message;  // the text before " at line"
  bool positioned;      // " at line L column C" follows
  ErrorKind kind;
};

inline constexpr ErrorKind kData = ErrorKind::InvalidResponseData;
inline constexpr ErrorKind kSyntax = ErrorKind::JsonParse;

inline void expect_failure(const CoreError& e, const ReadFailure& c) {
  EXPECT_EQ(e.kind(), c.kind) << e.message();
  const std::string& m = e.message();
  if (c.positioned) {
    const std::string prefix = std::string(c.message) + " at line ";
    EXPECT_EQ(m.substr(0, prefix.size()), prefix) << m;
    EXPECT_NE(m.find(" column ", prefix.size()), std::string::npos) << m;
  } else {
    EXPECT_EQ(m, c.message);
  }
}

}  // namespace welko::core::testing
