#include "core/http_exchange.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace welko::core {
namespace {

TEST(RedactJson, ReplacesValuesOfSensitiveMembersOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  static const Case kCases[] = {
      // order kept, the other member untouched
      {R"({"headers":{"Authorization":"Bearer sk","X-Trace":"t"}})",
       R"({"headers":{"Authorization":"[REDACTED]","X-Trace":"t"}})"},
      // a nested value under a sensitive name is replaced whole, not visited
      {R"({"openai":{"api_key":{"a":[1,2]},"user":"u"}})",
       R"({"openai":{"api_key":"[REDACTED]","user":"u"}})"},
      // arrays of objects are visited; strings are never inspected
      {R"([{"KEY":1},{"key_id":2},"api_key"])", R"([{"KEY":"[REDACTED]"},{"key_id":2},"api_key"])"},
      {R"({"access_token":"t","max_tokens_key":1,"cookies":2,"monkey":3})",
       R"({"access_token":"t","max_tokens_key":1,"cookies":2,"monkey":3})"},
      {R"({"mcp":[{"authorization_token":"tok","url":"u"}]})",
       R"({"mcp":[{"authorization_token":"[REDACTED]","url":"u"}]})"},
      // only ASCII letters are lower-cased: a non-ASCII look-alike is not sensitive
      {"{\"\xC3\x85"
       "API_KEY\":1}",
       "{\"\xC3\x85"
       "API_KEY\":\"[REDACTED]\"}"},
      {"{\"cook\xC3\xAF"
       "e\":1}",
       "{\"cook\xC3\xAF"
       "e\":1}"},
      {R"("plain")", R"("plain")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(test::text(redact_json(test::json(c.in))), c.out);
    EXPECT_EQ(redacted_json_text(test::json(c.in)), c.out);
  }
}

}  // namespace
}  // namespace welko::core
