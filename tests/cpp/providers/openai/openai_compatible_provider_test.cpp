/*
 * Tests the OpenAI-compatible provider. read_models_list turns a models reply body into runtime
 * models or into an error, and both outcomes are compared as text. The listing call runs against a
 * mock server to check the request method, path and headers, and how an error status is reported.
 * A last test checks that the provider keeps its own id while the models it builds carry the
 * configured service name.
 */
#include "providers/openai/openai_compatible_provider.hpp"

#include <gtest/gtest.h>

#include "core/language_model.hpp"
#include "providers/openai/openai_fixtures.hpp"
#include "support/mock_server.hpp"

namespace welko::providers::openai {
namespace {

// Flattens either outcome to one string: the error kind name plus message, or the written model
// list. One expected string can then cover both successes and failures.
std::string listing_text(const core::Result<std::vector<core::RuntimeModel>>& r) {
  if (!r.ok())
    return std::string(core::error_kind_name(r.error().kind())) + ": " + r.error().message();
  std::string out;
  core::write_runtime_models(out, *r);
  return out;
}

TEST(ReadModelsList, Table) {
  struct Case {
    const char* body;
    const char* expected;
  };
  // A missing data member reads as an empty list, and a null owned_by is simply left out. Null
  // data, a missing id, and a negative or fractional created are InvalidResponseData errors that
  // give line and column. Text that is not JSON at all is a JsonParse error instead.
  static const Case kCases[] = {
      {R"({"object":"list","data":[{"id":"m1","object":"model","created":17,"owned_by":"org"}]})",
       R"([{"id":"m1","owned_by":"org","created":17}])"},
      {"{}", "[]"},
      {R"({"data":[{"id":"a","owned_by":null}]})", R"([{"id":"a"}])"},
      {R"({"data":null})",
       "InvalidResponseData: invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"data":[{"owned_by":"x"}]})",
       "InvalidResponseData: missing field `id` at line 1 column 25"},
      {R"({"data":[{"id":"a","created":-1}]})",
       "InvalidResponseData: invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {R"({"data":[{"id":"a","created":1.5}]})",
       "InvalidResponseData: invalid type: floating point `1.5`, expected u64 at line 1 column 32"},
      {"<html>", "JsonParse: expected value at line 1 column 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(listing_text(read_models_list(c.body)), c.expected);
  }
}

class ProviderTest : public ::testing::Test {
 protected:
  // Drives the provider's coroutine to completion with run_sync. The result is held in an optional
  // because it is only set inside the coroutine body.
  core::Result<std::vector<core::RuntimeModel>> list(const OpenAICompatibleProvider& provider) {
    std::optional<core::Result<std::vector<core::RuntimeModel>>> out;
    test::run_sync([&]() -> boost::asio::awaitable<void> {
      out.emplace(co_await provider.do_list_models());
    }());
    return std::move(*out);
  }
  testing::MockServer server_;
};

TEST_F(ProviderTest, ListsModelsWithAuthHeaders) {
  server_.enqueue(test::json_reply(test::fixture("models_list.json")));
  // The base URL ends in "/v1//" while the expected request path is "/v1/models", so the extra
  // trailing slashes must not reach the path.
  OpenAISettings s =
      openai_settings_with_base_url(openai_settings_new("sk-1"), server_.url() + "/v1//");
  s.organization = "org-1";
  OpenAICompatibleProvider provider(s);
  EXPECT_EQ(listing_text(list(provider)),
            R"([{"id":"m1","owned_by":"org","created":17},{"id":"m2"}])");
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.at("method").as_string(), "GET");
  EXPECT_EQ(req.at("path").as_string(), "/v1/models");
  EXPECT_EQ(testing::MockServer::header(req, "Authorization"), "Bearer sk-1");
  EXPECT_EQ(testing::MockServer::header(req, "OpenAI-Organization"), "org-1");
  // The provider is expected to send no User-Agent value of its own.
  EXPECT_EQ(testing::MockServer::header(req, "User-Agent"), "");
}

TEST_F(ProviderTest, UnauthorizedIsOneApiCallError) {
  // The 401 reply carries the fixture's error body, whose message and code must end up in the
  // ApiCallInfo.
  server_.enqueue(test::json_reply(test::fixture("error_body.json"), 401));
  OpenAICompatibleProvider provider(
      openai_settings_with_base_url(openai_settings_new("bad"), server_.url()));
  auto r = list(provider);
  ASSERT_FALSE(r.ok());
  const core::ApiCallInfo* api = r.error().api();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 401);
  EXPECT_EQ(api->message, "Incorrect API key provided");
  EXPECT_EQ(api->provider_code, "invalid_request_error");
  // Exactly one request means the unauthorized reply is not retried.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST(OpenAICompatibleProvider, BuildsModelsOfItsService) {
  OpenAISettings s = openai_settings_new("k");
  // The service is named "groq" in the settings, but the provider still reports "openai" as its
  // own id, while each model it builds reports "groq".
  s.provider = "groq";
  OpenAICompatibleProvider provider(s);
  EXPECT_EQ(provider.provider_id(), "openai");
  auto model = provider.language_model("llama-3");
  ASSERT_TRUE(model.ok());
  EXPECT_EQ((*model)->provider_id(), "groq");
  EXPECT_EQ((*model)->model_id(), "llama-3");
}

}  // namespace
}  // namespace welko::providers::openai
