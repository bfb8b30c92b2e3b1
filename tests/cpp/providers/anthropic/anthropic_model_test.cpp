/*
 * Checks the Anthropic messages adapter's configuration and one full call: base URL normalisation,
 * the model's identity and its provider record as JSON, header assembly with its precedence rules,
 * and a generate call against a mock server. The call test runs the awaitable do_generate to
 * completion through run_sync. It queues a failing reply ahead of a good one so the retry path
 * runs, then inspects the second recorded request's path, body and headers. Expectations are exact
 * JSON or header text, so a change in key order or in a default shows up as a mismatch.
 */
#include "providers/anthropic/anthropic_model.hpp"

#include <gtest/gtest.h>

#include "anthropic_test_support.hpp"
#include "core/provider_record.hpp"
#include "core/records/language_model_content.hpp"
#include "providers/anthropic/request_headers.hpp"
#include "support/json_text.hpp"
#include "support/mock_server.hpp"

namespace welko::providers::anthropic {
namespace {

// Each pair is input and expected output. An empty input gives the default host. A trailing v1
// segment is removed together with the slashes around it. Per the table, only a whole lowercase v1
// segment counts, so "V1" and "v1beta" stay, and of "/v1/v1" only the last one goes. "/" and "/v1"
// on their own normalise to empty.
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

// A bare config yields api_version, max_retries of 2 and null headers and body overrides in the
// record, with api_key_source "explicit". The second half shows that provider_name replaces
// provider_id and that the config's headers, body overrides and key source reach the record
// unchanged.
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

// Renders the list as k=v; pairs, so order is checked as well as content. The expectation shows
// names in byte order (uppercase "X-Api-Key" first) and the call's "h" winning over the config's.
// The beta list is deduplicated, sorted and joined, taking the place of the configured
// anthropic-beta value. auth_token becomes a Bearer authorization header.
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

namespace welko::providers::anthropic {
namespace {

class AnthropicModelCallTest : public ::testing::Test {
 protected:
  // out starts empty and is filled only inside the coroutine; the move at the end relies on
  // run_sync having run that coroutine to its end.
  core::Result<core::DoGenerateResult> generate(const core::LanguageModel& model,
                                                const core::CallOptions& o) {
    std::optional<core::Result<core::DoGenerateResult>> out;
    welko::test::run_sync(
        [&]() -> boost::asio::awaitable<void> { out.emplace(co_await model.do_generate(o)); }());
    return std::move(*out);
  }
  // Replays enqueued replies in order and records each request it receives; requests() returns
  // them for inspection.
  testing::MockServer server_;
};

// Smallest successful reply: empty content and usage and no stop reason, which the call test
// expects to map to finish reason Other with no raw value.
constexpr const char* kReply =
    R"({"status":200,"headers":[["content-type","application/json"]],"body":"{\"id\":\"m\",\"model\":\"c\",\"content\":[],\"usage\":{}}"})";

// The config sets max_retries to 0 while the call asks for 1, so the 503 is retried only because
// call options override the config; the 1 ms initial delay keeps that retry fast. Body overrides
// merge with the call's keys winning: metadata comes from the config and top_k 2 from the call.
TEST_F(AnthropicModelCallTest, ModelOverridesTokenAndCallRetries) {
  server_.enqueue(R"({"status":503,"body":"busy"})");
  server_.enqueue(kReply);
  AnthropicConfig config =
      anthropic_config_with_base_url(anthropic_config_new("k"), server_.url() + "/v1");
  config.auth_token = "tok";
  config.body_overrides = welko::test::json(R"({"metadata":{"user_id":"u"},"top_k":1})");
  config.retry_config.initial_delay = std::chrono::milliseconds(1);
  config.retry_config.max_retries = 0;
  auto model = anthropic_model_new(config, "claude-haiku-4-5");
  core::CallOptions o =
      test::call_options(test::kHi, R"({"max_retries":1,"body_overrides":{"top_k":2}})");
  auto r = generate(*model, o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->finish_reason.unified, core::UnifiedFinishReason::Other);
  EXPECT_FALSE(r->finish_reason.raw.has_value());
  EXPECT_FALSE(r->response_headers.has_value());
  auto requests = server_.requests();
  // Two requests means exactly one retry; the second, successful one is the one inspected.
  ASSERT_EQ(requests.size(), 2u);
  const auto& req = requests[1].as_object();
  // The base URL was given with /v1, which normalisation strips before /v1/messages is appended,
  // so the prefix appears once.
  EXPECT_EQ(req.at("path").as_string(), "/v1/messages");
  EXPECT_EQ(
      req.at("body").as_string(),
      R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":64000,"stream":false,"metadata":{"user_id":"u"},"top_k":2})");
  // With auth_token set, a Bearer header is sent and no x-api-key header is sent at all.
  bool bearer = false, key = false;
  for (const auto& h : req.at("headers").as_array()) {
    const auto& pair = h.as_array();
    if (pair[0].as_string() == "authorization") bearer = pair[1].as_string() == "Bearer tok";
    if (pair[0].as_string() == "x-api-key") key = true;
  }
  EXPECT_TRUE(bearer);
  EXPECT_FALSE(key);
  // The record keeps the config's own max_retries and body overrides; the call's overrides do not
  // leak into it.
  EXPECT_EQ(
      welko::test::text(*model->provider_record().provider_options),
      R"({"headers":null,"api_version":"2023-06-01","max_retries":0,"body_overrides":{"metadata":{"user_id":"u"},"top_k":1}})");
}

}  // namespace
}  // namespace welko::providers::anthropic
