/*
 * Checks that a model built by xai_chat_model_new reports fixed identity values and a provider
 * record for xai.chat, and that xai_settings normalizes the base URL. Against a mock server, it
 * also checks that the number of attempts comes from the settings' RetryConfig rather than from
 * the call options.
 */
#include "providers/xai/xai_chat_model.hpp"

#include <gtest/gtest.h>

#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "support/json_text.hpp"
#include "support/mock_server.hpp"

namespace welko::providers::xai {
namespace {

TEST(XaiChatModel, IdentityAndProviderRecord) {
  // The settings' provider name is carried but never used: the model is always "xai.chat".
  OpenAISettings settings = xai_settings("k", std::nullopt);
  // Set to a different name so the identity checks below show it is ignored.
  settings.provider = "openai";
  auto model = xai_chat_model_new(settings, "grok-4");
  EXPECT_EQ(model->specification_version(), "v4");
  EXPECT_EQ(model->provider_id(), "xai.chat");
  EXPECT_EQ(model->model_id(), "grok-4");
  core::ProviderRecord record = model->provider_record();
  EXPECT_EQ(record.provider, "xai.chat");
  EXPECT_EQ(record.model_id, "grok-4");
  EXPECT_EQ(record.base_url, "https://api.x.ai/v1");
  EXPECT_EQ(record.api_key_source, "explicit");
  EXPECT_TRUE(record.profile);

  // A trailing slash is dropped, so "/" alone leaves an empty base URL.
  EXPECT_EQ(xai_settings("k", "http://h/v1/").base_url, "http://h/v1");
  EXPECT_EQ(xai_settings("k", "/").base_url, "");
  EXPECT_EQ(xai_settings("k", std::nullopt).api_key, "k");
}

// The call's max_retries does not reach this service: the settings' RetryConfig decides.
TEST(XaiChatModel, RetriesFollowTheSettingsNotTheCall) {
  testing::MockServer server;
  // Three 500 replies: one first try plus the two retries allowed below.
  server.enqueue(R"({"status":500,"body":"{\"error\":{\"message\":\"down\"}}"})", 3);
  OpenAISettings settings = xai_settings("k", server.url() + "/v1");
  settings.retry.initial_delay = std::chrono::milliseconds(1);
  settings.retry.max_retries = 2;
  auto model = xai_chat_model_new(settings, "grok-4");
  core::CallOptions o;
  o.prompt.push_back(
      {core::Role::User, {core::ContentPart::Text{"hi", std::nullopt}}, std::nullopt});
  // If the call's value counted, there would be one request; the expected count is three.
  o.max_retries = 0;
  std::optional<core::Result<core::DoGenerateResult>> out;
  test::run_sync(
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await model->do_generate(o)); }());
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().message(), "down");
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace welko::providers::xai
