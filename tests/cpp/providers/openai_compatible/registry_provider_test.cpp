#include "providers/openai_compatible/registry_provider.hpp"

#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "providers/openai_compatible/external_registry.hpp"

namespace welko::providers {
namespace {

TEST(RegistryProvider, ProviderAnswersOpenAIItsModelsTheServiceName) {
  auto provider = create_registry_provider("groq", std::string("k"), std::nullopt);
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  EXPECT_EQ((*provider)->provider_id(), "openai");

  auto model = (*provider)->language_model("");
  ASSERT_TRUE(model.ok());
  EXPECT_EQ((*model)->provider_id(), "groq");
  EXPECT_EQ((*model)->model_id(), "");
  EXPECT_EQ((*model)->specification_version(), "v4");
}

TEST(RegistryProvider, LanguageModelRecordDescribesTheResolvedService) {
  auto model = registry_language_model("groq", std::string("k"), "llama-3", std::nullopt);
  ASSERT_TRUE(model.ok()) << model.error().message();
  EXPECT_EQ(
      core::provider_record_to_json((*model)->provider_record()),
      R"({"provider":"groq","model_id":"llama-3","base_url":"https://api.groq.com/openai/v1",)"
      R"("api_key_source":"explicit","profile":{"supports_top_k":false,"supports_tools":true,)"
      R"("supports_response_format":true,"stream_usage_key":"x_groq",)"
      R"("max_tokens_key":"max_completion_tokens"},"provider_options":{"base_url":null,)"
      R"("headers":null,"organization":null,"project":null,"max_retries":2,"body_overrides":null}})");

  ASSERT_TRUE(
      register_providers_json(
          R"({"providers":[{"name":"regprov_ext","base_url":"http://127.0.0.1:9/v1/","api_key":"x",)"
          R"("body_overrides":{"a":1},"max_retries":4}]})")
          .ok());
  auto ext = registry_language_model("regprov_ext", std::nullopt, "m", std::nullopt);
  ASSERT_TRUE(ext.ok());
  auto record = (*ext)->provider_record();
  EXPECT_EQ(record.base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(core::json::value_to_string(*record.provider_options),
            R"({"base_url":null,"headers":null,"organization":null,"project":null,"max_retries":4,)"
            R"("body_overrides":{"a":1}})");
}

TEST(RegistryProvider, ErrorsPassThroughUnchanged) {
  auto missing = registry_language_model("no_such_service", std::string("k"), "m", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), core::ErrorKind::NoSuchProvider);
  EXPECT_EQ(core::fmt_core_error(missing.error()), "No such provider: no_such_service");

  auto templated = create_registry_provider("oci", std::string("k"), std::nullopt);
  ASSERT_FALSE(templated.ok());
  EXPECT_EQ(templated.error().kind(), core::ErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace welko::providers
