#include "providers/google/media_request.hpp"

#include <gtest/gtest.h>

namespace welko::providers::google {
namespace {

TEST(GoogleMediaPaths, ModelIdsAreEncodedPerSegment) {
  static const std::pair<const char*, const char*> kCases[] = {
      {"gemini-embedding-001", "models/gemini-embedding-001"},
      {"models/x", "models/models/x"},
      {"a b?c#d%", "models/a%20b%3Fc%23d%25"},
      {"tuned/v1:2", "models/tuned/v1:2"},
      {"..", ""},
      {"x/../y", ""},
      {"x/.", ""},
  };
  for (const auto& [id, path] : kCases) {
    SCOPED_TRACE(id);
    auto got = google_models_path(id);
    if (*path == '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), core::ErrorKind::InvalidArgument);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, path);
    }
  }
}

// The operation name comes from the server, and the poll that follows carries the API key.
TEST(GoogleMediaPaths, OperationNamesStayBelowTheBaseUrl) {
  static const std::pair<const char*, const char*> kCases[] = {
      {"models/veo/operations/abc", "models/veo/operations/abc"},
      {"operations/a b?x=1#f", "operations/a%20b%3Fx=1%23f"},
      {"ops/a:b", "ops/a:b"},
      {"ops/..x", "ops/..x"},
      {"//attacker.example/x", "//attacker.example/x"},  // stays a path below the base
      {"../v1/files", nullptr},
      {"ops/..", nullptr},
      {"ops/./x", nullptr},
      {"https://attacker.example/x", nullptr},
      {"file:ops", nullptr},
      {"a+b.c-d:rest", nullptr},
  };
  for (const auto& [name, path] : kCases) {
    SCOPED_TRACE(name);
    auto got = google_operation_path(name);
    if (path == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), core::ErrorKind::InvalidResponseData);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, path);
    }
  }
}

TEST(GoogleMediaHeaders, CallHeadersReplaceByExactName) {
  auto list = google_media_headers("k", core::HeaderMap{{"x-goog-api-key", "other"}, {"A", "1"}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (transport::HeaderPair{"A", "1"}));
  EXPECT_EQ(list[1], (transport::HeaderPair{"x-goog-api-key", "other"}));
}

}  // namespace
}  // namespace welko::providers::google
