#include "providers/openai/chat_headers.hpp"

#include <gtest/gtest.h>

namespace welko::providers::openai {
namespace {

using Headers = std::map<std::string, std::string>;

// The list built directly must be the one the map route gives: names in std::map order (capitals
// before lower case), a later source replacing an entry of exactly its name, Content-Type last
// even beside a caller's own.
TEST(OpenAIJsonRequestHeaders, SameListAsTheMapRoute) {
  struct Case {
    const char* name;
    std::optional<std::string> organization;
    std::optional<std::string> project;
    std::optional<Headers> settings_headers;
    std::optional<Headers> call_headers;
  };
  const Case kCases[] = {
      {"key only", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"organization and project", "org-1", "proj-1", std::nullopt, std::nullopt},
      {"settings replace the key and add", "org-1", std::nullopt,
       Headers{{"Authorization", "Bearer other"}, {"x-extra", "1"}, {"A-First", ""}}, std::nullopt},
      {"call replaces settings, other case kept apart", std::nullopt, "proj-1",
       Headers{{"x-extra", "1"}, {"X-Trace", "s"}},
       Headers{{"x-extra", "2"},
               {"authorization", "lower"},
               {"Content-Type", "text/plain"},
               {"OpenAI-Project", "proj-2"},
               {"zz", "last"}}},
      {"empty maps", std::nullopt, std::nullopt, Headers{}, Headers{}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenAISettings settings = openai_settings_new("sk-test");
    settings.organization = c.organization;
    settings.project = c.project;
    settings.headers = c.settings_headers;
    const transport::HeaderList want =
        json_content_type_header(openai_request_headers(settings, c.call_headers));
    EXPECT_EQ(openai_json_request_headers(settings, c.call_headers), want);
  }
}

}  // namespace
}  // namespace welko::providers::openai
