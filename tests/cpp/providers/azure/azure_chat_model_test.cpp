#include "providers/azure/azure_chat_model.hpp"

#include <gtest/gtest.h>

#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "providers/openai/openai_fixtures.hpp"
#include "support/mock_server.hpp"

namespace welko::providers::azure {
namespace {

namespace test = openai::test;

TEST(AzureSettings, DefaultsAndValidation) {
  AzureSettings s = azure_settings_new();
  EXPECT_EQ(s.api_version, "2024-10-21");
  EXPECT_FALSE(s.resource_name || s.base_url || s.api_key_source || s.auth);
  EXPECT_EQ(s.retry, transport::RetryConfig{});
  EXPECT_TRUE(s.use_deployment_based_urls);
  EXPECT_TRUE(s.headers.empty());

  auto missing = azure_settings_validate(azure_settings_with_api_key(s, "k"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            core::CoreError::invalid_argument(
                "Azure OpenAI requires either `resource_name` or `base_url` to be set."));
  EXPECT_TRUE(azure_settings_validate(azure_settings_with_resource_name(s, "")).ok());
}

TEST(AzureChatUrl, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> resource;
    std::optional<std::string> base;
    bool deployment_urls;
    const char* deployment;
    const char* expected;
  };
  static const Case kCases[] = {
      {"resource", "res", std::nullopt, true, "d",
       "https://res.openai.azure.com/openai/deployments/d/chat/completions?api-version=2024-10-21"},
      {"base wins over resource", "res", "https://proxy.example/x", true, "d",
       "https://proxy.example/x/deployments/d/chat/completions?api-version=2024-10-21"},
      {"v1 path without query", std::nullopt, "https://proxy.example/x", false, "d",
       "https://proxy.example/x/v1/chat/completions"},
      {"v1 path on an Azure host keeps the query", std::nullopt,
       "https://r.openai.azure.com/openai", false, "d",
       "https://r.openai.azure.com/openai/v1/chat/completions?api-version=2024-10-21"},
      {"two trailing slashes", std::nullopt, "https://p.example//", true, "d",
       "https://p.example/deployments/d/chat/completions?api-version=2024-10-21"},
      // Caller text in the path is one segment: it cannot add a query, a fragment or a path.
      {"deployment escaped", "res", std::nullopt, true, "a/../b?x=1#f g",
       "https://res.openai.azure.com/openai/deployments/a%2F..%2Fb%3Fx%3D1%23f%20g/chat/"
       "completions?api-version=2024-10-21"},
      {"dot-dot deployment", "res", std::nullopt, true, "..",
       "https://res.openai.azure.com/openai/deployments/%2E%2E/chat/"
       "completions?api-version=2024-10-21"},
      {"resource that is no host label", "evil.example#", std::nullopt, true, "d",
       "invalid argument: Azure OpenAI resource name must be a host label: evil.example#"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AzureSettings s = azure_settings_new();
    if (c.resource) s = azure_settings_with_resource_name(std::move(s), *c.resource);
    if (c.base) s = azure_settings_with_base_url(std::move(s), *c.base);
    s.use_deployment_based_urls = c.deployment_urls;
    auto url = azure_chat_url(s, c.deployment);
    EXPECT_EQ(url.ok() ? *url : core::fmt_core_error(url.error()), c.expected);
  }
}

TEST(AzureChatModel, RecordAndIdentity) {
  AzureSettings s = azure_settings_with_resource_name(
      azure_settings_with_base_url(azure_settings_with_api_key(azure_settings_new(), "k"),
                                   "https://b.example/"),
      "res");
  auto model = azure_chat_model_new(s, "dep");
  EXPECT_EQ(model->provider_id(), "azure");
  EXPECT_EQ(model->model_id(), "dep");
  EXPECT_EQ(
      core::provider_record_to_json(model->provider_record()),
      R"({"provider":"azure","model_id":"dep","base_url":"https://b.example","api_key_source":"explicit","profile":null,)"
      R"("provider_options":{"resource_name":"res","api_version":"2024-10-21","use_deployment_based_urls":true}})");
}

TEST(AzureChatModel, GenerateSendsAzureRequest) {
  testing::MockServer server;
  server.enqueue(test::json_reply(test::fixture("completion_full.json")));
  AzureSettings s = azure_settings_with_api_version(
      azure_settings_with_base_url(azure_settings_with_api_key(azure_settings_new(), ""),
                                   server.url() + "/openai"),
      "2025-01-01");
  s.headers["X-Settings"] = "s";
  auto model = azure_chat_model_new(s, "my-dep");
  core::CallOptions o;
  o.prompt.push_back(
      {core::Role::User, {core::ContentPart::Text{"hi", std::nullopt}}, std::nullopt});
  o.max_retries = 0;
  o.headers = std::map<std::string, std::string>{{"User-Agent", "mine"}, {"user-agent", "lower"}};
  std::optional<core::Result<core::DoGenerateResult>> r;
  test::run_sync(
      [&]() -> boost::asio::awaitable<void> { r.emplace(co_await model->do_generate(o)); }());
  ASSERT_TRUE(r->ok()) << core::fmt_core_error(r->error());
  EXPECT_EQ(test::text(*(*r)->provider_metadata).substr(0, 10), R"({"openai":)");

  auto req = server.requests().at(0);
  EXPECT_EQ(req.at("path").as_string(),
            "/openai/deployments/my-dep/chat/completions?api-version=2025-01-01");
  EXPECT_EQ(req.at("body").as_string(),
            R"({"model":"my-dep","messages":[{"role":"user","content":"hi"}]})");
  std::vector<std::string> seen;
  for (const auto& h : req.at("headers").as_array()) {
    std::string name(h.as_array()[0].as_string());
    if (name == "api-key" || name == "User-Agent" || name == "user-agent" || name == "X-Settings" ||
        name == "Authorization")
      seen.push_back(name + ": " + std::string(h.as_array()[1].as_string()));
  }
  // The empty key is still sent; the default User-Agent replaces the caller's of the same spelling.
  const std::vector<std::string> expected = {"User-Agent: welko-sdk/azure/0.3.0", "X-Settings: s",
                                             "api-key: ", "user-agent: lower"};
  EXPECT_EQ(seen, expected);
}

TEST(AzureChatModel, NoAuthenticationSendsNothing) {
  AzureSettings s = azure_settings_with_resource_name(azure_settings_new(), "res");
  auto model = azure_chat_model_new(s, "d");
  core::CallOptions o;
  std::optional<core::Result<core::DoGenerateResult>> r;
  test::run_sync(
      [&]() -> boost::asio::awaitable<void> { r.emplace(co_await model->do_generate(o)); }());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(),
            core::CoreError::invalid_argument("Azure OpenAI has no authentication configured. "
                                              "Provide an `api_key` or a `token_provider`."));
}

class FakeTokens final : public AzureTokenProvider {
 public:
  explicit FakeTokens(core::Result<std::string> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<core::Result<std::string>> get_token() const override {
    ++asked;
    co_return answer_;
  }
  mutable int asked = 0;

 private:
  core::Result<std::string> answer_;
};

TEST(AzureAuthHeaders, TokenProviderAndOverrides) {
  auto headers_of = [](const AzureSettings& s,
                       std::optional<std::map<std::string, std::string>> call) {
    std::optional<core::Result<std::map<std::string, std::string>>> out;
    test::run_sync([&]() -> boost::asio::awaitable<void> {
      out.emplace(co_await azure_auth_headers(s, call));
    }());
    return std::move(*out);
  };
  AzureSettings s = azure_settings_new();
  auto tokens = std::make_shared<FakeTokens>(std::string("tok"));
  s.auth = AzureAuth(std::shared_ptr<const AzureTokenProvider>(tokens));
  auto h = headers_of(s, std::nullopt);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->at("Authorization"), "Bearer tok");
  EXPECT_FALSE(h->contains("api-key"));
  EXPECT_EQ(tokens->asked, 1);

  s.auth = AzureAuth(std::shared_ptr<const AzureTokenProvider>(
      std::make_shared<FakeTokens>(core::CoreError::token_expired("expired"))));
  auto failed = headers_of(s, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), core::CoreError::token_expired("expired"));

  // A settings "api-key" replaces the configured key; a call header replaces the settings one.
  AzureSettings keyed = azure_settings_with_api_key(azure_settings_new(), "configured");
  keyed.headers["api-key"] = "from-settings";
  EXPECT_EQ(headers_of(keyed, std::nullopt)->at("api-key"), "from-settings");
  EXPECT_EQ(headers_of(keyed, std::map<std::string, std::string>{{"api-key", "from-call"}})
                ->at("api-key"),
            "from-call");
}

}  // namespace
}  // namespace welko::providers::azure
