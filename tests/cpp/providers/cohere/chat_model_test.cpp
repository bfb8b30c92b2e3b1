/*
 * Exercises Cohere settings and the chat model: default settings, trailing-slash trimming of the
 * base URL, the model's identity and provider record, and retries. The retry test points the model
 * at a mock HTTP server, queues canned replies (one loaded from a fixture file), and runs
 * do_generate synchronously. It then counts the requests the server received.
 */
#include "providers/cohere/chat_model.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "support/json_text.hpp"
#include "support/mock_server.hpp"

namespace welko::providers::cohere {
namespace {

// Reads a canned response body from tests/fixtures/cohere under the source directory.
std::string fixture(std::string_view name) {
  std::ifstream in(std::string(WELKO_SOURCE_DIR) + "/tests/fixtures/cohere/" + std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CohereSettings, DefaultsAndBaseUrl) {
  CohereSettings s = cohere_settings_new("");
  EXPECT_EQ(s.api_key, "");
  EXPECT_EQ(s.base_url, "https://api.cohere.com/v2");
  EXPECT_FALSE(s.api_key_env);
  EXPECT_EQ(s.retry_config, transport::RetryConfig{});
  static const std::pair<const char*, const char*> kUrls[] = {
      {"http://h/v2/", "http://h/v2"}, {"http://h/v2//", "http://h/v2/"}, {"/", ""}, {"", ""}};
  for (const auto& [given, stored] : kUrls) {
    SCOPED_TRACE(given);
    EXPECT_EQ(cohere_settings_with_base_url(cohere_settings_new("k"), given).base_url, stored);
  }
}

TEST(CohereChatModel, IdentityAndProviderRecord) {
  CohereSettings s = cohere_settings_with_base_url(cohere_settings_new("k"), "http://h/v2/");
  auto model = cohere_chat_model_new(s, "command-r");
  EXPECT_EQ(model->specification_version(), "v4");
  EXPECT_EQ(model->provider_id(), "cohere");
  EXPECT_EQ(model->model_id(), "command-r");
  EXPECT_EQ(core::provider_record_to_json(model->provider_record()),
            R"({"provider":"cohere","model_id":"command-r","base_url":"http://h/v2",)"
            R"("api_key_source":"explicit","profile":null,"provider_options":null})");
  // With an environment variable name set, the record's api_key_source is that name instead of
  // "explicit".
  s.api_key_env = "CO_API_KEY";
  EXPECT_EQ(cohere_chat_model_new(s, "m")->provider_record().api_key_source, "CO_API_KEY");
}

// The call's max_retries replaces only the count: the model's delay still applies.
TEST(CohereChatModel, RetriesFollowTheModelAndTheCall) {
  testing::MockServer server;
  CohereSettings s = cohere_settings_with_base_url(cohere_settings_new("k"), server.url() + "/v2");
  // A 1 ms initial delay keeps the retried call fast while still going through the model's retry
  // delay.
  s.retry_config.initial_delay = std::chrono::milliseconds(1);
  auto model = cohere_chat_model_new(s, "command-r");
  core::CallOptions o;
  o.prompt.push_back(
      {core::Role::User, {core::ContentPart::Text{"hi", std::nullopt}}, std::nullopt});

  // Runs the do_generate coroutine to completion and returns its result, which is filled inside
  // the coroutine.
  auto generate = [&]() {
    std::optional<core::Result<core::DoGenerateResult>> out;
    test::run_sync(
        [&]() -> boost::asio::awaitable<void> { out.emplace(co_await model->do_generate(o)); }());
    return std::move(*out);
  };
  const std::string unavailable = R"({"status":503,"body":"{\"message\":\"busy\"}"})";
  boost::json::object ok{{"status", 200}, {"body", fixture("chat_thinking.json")}};

  // A 503 followed by a 200: the default retry config retries once, so the server sees two
  // requests.
  server.enqueue(unavailable);
  server.enqueue(test::text(ok));
  auto retried = generate();
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  EXPECT_EQ(server.requests().size(), 2u);

  // Clears recorded requests so the count below covers only the next call.
  server.clear();
  // Zero retries means the 503 fails at once. The error is an ApiCall whose message is the
  // "message" field of the reply body.
  o.max_retries = 0;
  server.enqueue(unavailable);
  auto once = generate();
  ASSERT_FALSE(once.ok());
  EXPECT_EQ(once.error().kind(), core::ErrorKind::ApiCall);
  EXPECT_EQ(once.error().message(), "busy");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace welko::providers::cohere
