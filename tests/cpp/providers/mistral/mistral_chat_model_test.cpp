/*
 * Checks the Mistral settings defaults, how a base URL is normalised, and what the chat model
 * reports about itself. mistral_settings_new gives an empty api_key_env and the public v1 base
 * URL. The model's provider record copies the model id, the normalised base URL, and either
 * "explicit" or the api_key_env text.
 */
#include "providers/mistral/mistral_chat_model.hpp"

#include <gtest/gtest.h>

namespace welko::providers::mistral {
namespace {

TEST(MistralSettings, DefaultsAndBaseUrl) {
  MistralSettings s = mistral_settings_new("");
  EXPECT_EQ(s.api_key, "");
  EXPECT_EQ(s.base_url, "https://api.mistral.ai/v1");
  EXPECT_FALSE(s.api_key_env);
  EXPECT_EQ(s.retry_config, transport::RetryConfig{});
  // Exactly one trailing slash is removed. So "//" keeps one slash, "/" becomes empty, and a URL
  // with no trailing slash is kept as given.
  const std::pair<const char*, const char*> kCases[] = {{"http://h/v1/", "http://h/v1"},
                                                        {"http://h/v1//", "http://h/v1/"},
                                                        {"/", ""},
                                                        {"", ""},
                                                        {"http://h", "http://h"}};
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(mistral_settings_with_base_url(mistral_settings_new("k"), in).base_url, out);
  }
}

TEST(MistralChatModel, IdentityAndProviderRecord) {
  // An empty model id is accepted and reported unchanged.
  auto model = mistral_chat_model_new(mistral_settings_new("k"), "");
  EXPECT_EQ(model->specification_version(), "v4");
  EXPECT_EQ(model->provider_id(), "mistral");
  EXPECT_EQ(model->model_id(), "");
  EXPECT_EQ(model->provider_record(),
            (core::ProviderRecord{"mistral", "", "https://api.mistral.ai/v1", "explicit",
                                  std::nullopt, std::nullopt}));

  MistralSettings s = mistral_settings_with_base_url(mistral_settings_new("k"), "http://h/");
  // A set api_key_env takes the place that otherwise reads "explicit" in the record.
  s.api_key_env = "env:MISTRAL_API_KEY";
  EXPECT_EQ(mistral_chat_model_new(s, "m")->provider_record(),
            (core::ProviderRecord{"mistral", "m", "http://h", "env:MISTRAL_API_KEY", std::nullopt,
                                  std::nullopt}));
}

}  // namespace
}  // namespace welko::providers::mistral
