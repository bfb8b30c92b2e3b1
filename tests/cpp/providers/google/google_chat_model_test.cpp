#include "providers/google/google_chat_model.hpp"

#include <gtest/gtest.h>

namespace welko::providers::google {
namespace {

TEST(GoogleChatModel, Identity) {
  auto model = google_chat_model_new(google_settings_new("k"), "gemini-2.5-flash");
  ASSERT_TRUE(model.ok());
  EXPECT_EQ((*model)->provider_id(), "google.generative-ai");
  EXPECT_EQ((*model)->model_id(), "gemini-2.5-flash");
  EXPECT_EQ((*model)->specification_version(), "v4");
  EXPECT_EQ(core::provider_record_to_json((*model)->provider_record()),
            R"({"provider":"google.generative-ai","model_id":"gemini-2.5-flash",)"
            R"("base_url":"https://generativelanguage.googleapis.com/v1beta",)"
            R"("api_key_source":"explicit","profile":null,"provider_options":null})");
  GoogleSettings env = google_settings_new("k");
  env.api_key_env = "env:GEMINI_API_KEY";
  EXPECT_EQ((*google_chat_model_new(env, "m"))->provider_record().api_key_source,
            "env:GEMINI_API_KEY");
}

}  // namespace
}  // namespace welko::providers::google
