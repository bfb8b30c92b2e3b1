#include "providers/anthropic/anthropic_model.hpp"

#include <gtest/gtest.h>

#include "core/provider_record.hpp"
#include "providers/anthropic/request_headers.hpp"
#include "support/json_text.hpp"

namespace welko::providers::anthropic {
namespace {

TEST(AnthropicBaseUrl, Normalisation) {
  static const std::pair<const char*, const char*> kCases[] = {
      {"", "https://api.anthropic.com"},
      {"/", ""},
      {"/v1", ""},
      {"http://h/v1", "http://h"},
      {"http://h/v1//", "http://h"},
      {"http://h///v1/", "http://h"},
      {"http://h/v1/v1", "http://h/v1"},
      {"http://h/V1/", "http://h/V1"},
      {"http://h/v1beta//", "http://h/v1beta"},
      {"http://h/x", "http://h/x"},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(anthropic_base_url(in), out);
  }
}

TEST(AnthropicModel, IdentityAndProviderRecord) {
  auto model = anthropic_model_new(anthropic_config_new("k"), "claude-x");
  EXPECT_EQ(model->specification_version(), "v4");
  EXPECT_EQ(model->provider_id(), "anthropic.messages");
  EXPECT_EQ(model->model_id(), "claude-x");
  EXPECT_EQ(
      core::provider_record_to_json(model->provider_record()),
      R"({"provider":"anthropic.messages","model_id":"claude-x","base_url":"https://api.anthropic.com","api_key_source":"explicit","profile":null,"provider_options":{"headers":null,"api_version":"2023-06-01","max_retries":2,"body_overrides":null}})");

  AnthropicConfig config = anthropic_config_new("k");
  config.provider_name = "custom";
  config.headers = std::map<std::string, std::string>{{"h", "v"}};
  config.body_overrides = welko::test::json(R"({"a":1})");
  config.api_key_source = "env:KEY";
  auto custom = anthropic_model_new(config, "m");
  EXPECT_EQ(custom->provider_id(), "custom");
  core::ProviderRecord record = custom->provider_record();
  EXPECT_EQ(record.api_key_source, "env:KEY");
  EXPECT_EQ(
      welko::test::text(*record.provider_options),
      R"({"headers":{"h":"v"},"api_version":"2023-06-01","max_retries":2,"body_overrides":{"a":1}})");
}

TEST(AnthropicHeaders, MapOrderAndPrecedence) {
  auto list = [](const AnthropicHeaderInputs& in) {
    std::string out;
    for (const auto& [k, v] : anthropic_header_list(in)) out += k + "=" + v + ";";
    return out;
  };
  AnthropicConfig config = anthropic_config_new("key");
  EXPECT_EQ(list(anthropic_header_inputs(config, std::nullopt, {})),
            "anthropic-version=2023-06-01;x-api-key=key;");
  config.auth_token = "tok";
  config.headers = std::map<std::string, std::string>{{"anthropic-beta", "cfg"}, {"h", "cfg"}};
  std::map<std::string, std::string> call{{"h", "call"}, {"X-Api-Key", "other"}};
  EXPECT_EQ(list(anthropic_header_inputs(config, call, {"b-2", "a-1", "b-2"})),
            "X-Api-Key=other;anthropic-beta=a-1,b-2;anthropic-version=2023-06-01;"
            "authorization=Bearer tok;h=call;");
}

}  // namespace
}  // namespace welko::providers::anthropic
