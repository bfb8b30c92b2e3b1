/*
 * Checks that model ids become request paths, that a path becomes a generate or stream URL, and
 * how the API key header merges with caller headers.
 */
#include "providers/google/gemini_call.hpp"

#include <gtest/gtest.h>

namespace welko::providers::google {
namespace {

TEST(GeminiModelPath, EncodingAndRefusals) {
  struct Case {
    const char* id;
    const char* path;  // "" when refused
  };
  // Bare ids gain a "models/" prefix while "models/" and "endpoints/" ids stay as given. Space,
  // '?', '#', '%', control and non-ASCII bytes are percent-encoded byte by byte, but '=' is not. A
  // "." or ".." segment is refused, while "..x" is kept.
  static const Case kCases[] = {
      {"gemini-2.5-flash", "models/gemini-2.5-flash"},
      {"models/gemini-2.5-flash", "models/gemini-2.5-flash"},
      {"endpoints/123", "endpoints/123"},
      {"a b", "models/a%20b"},
      {"x?alt=json#f", "models/x%3Falt=json%23f"},
      {"100%", "models/100%25"},
      {"ctl\n", "models/ctl%0A"},
      {"models/caf\xc3\xa9", "models/caf%C3%A9"},
      {"", "models/"},
      {"..", ""},
      {".", ""},
      {"models/../../upload", ""},
      {"models/.", ""},
      {"models/..x", "models/..x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    auto path = gemini_model_path(c.id);
    // An empty expected path marks a refusal, which must come back as an InvalidArgument error.
    if (*c.path == '\0') {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error().kind(), core::ErrorKind::InvalidArgument);
    } else {
      ASSERT_TRUE(path.ok());
      EXPECT_EQ(*path, c.path);
    }
  }
  EXPECT_EQ(gemini_url("http://h/v1beta", "models/m", false),
            "http://h/v1beta/models/m:generateContent");
  EXPECT_EQ(gemini_url("http://h/v1beta", "models/m", true),
            "http://h/v1beta/models/m:streamGenerateContent?alt=sse");
}

// The default key is replaced only by a caller header named exactly "x-goog-api-key". A name in
// another casing stays as a separate header, and Content-Type comes last in both results.
TEST(GeminiHeaders, KeyReplacedByExactNameContentTypeLast) {
  transport::HeaderList plain = gemini_headers("k", std::nullopt);
  EXPECT_EQ(plain,
            (transport::HeaderList{{"x-goog-api-key", "k"}, {"Content-Type", "application/json"}}));
  transport::HeaderList replaced =
      gemini_headers("k", core::HeaderMap{{"x-goog-api-key", "other"}, {"X-Goog-Api-Key", "b"}});
  EXPECT_EQ(replaced, (transport::HeaderList{{"X-Goog-Api-Key", "b"},
                                             {"x-goog-api-key", "other"},
                                             {"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace welko::providers::google
