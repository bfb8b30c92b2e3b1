#include "providers/vertex/vertex_chat_model.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace welko::providers::vertex {
namespace {

VertexSettings key_settings() {
  VertexSettings s = vertex_settings_new("tok", "p", "us-central1");
  s.auth.value = VertexAuth::ApiKey{"k"};
  return s;
}

TEST(VertexChatModelStateNew, ExpressModeCheck) {
  struct Case {
    const char* model_id;
    bool api_key_fails;
  };
  static const Case kCases[] = {
      {"endpoints/1234567890", true},
      {"endpoints/", true},
      {"Endpoints/123", false},
      {"endpoint/123", false},
      {"projects/p/endpoints/123", false},
      {"gemini-2.5-flash", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.model_id);
    auto with_key = vertex_chat_model_state_new(key_settings(), c.model_id);
    EXPECT_EQ(!with_key.ok(), c.api_key_fails);
    if (!with_key.ok()) {
      EXPECT_EQ(core::fmt_core_error(with_key.error()),
                "invalid argument: Google Vertex tuned models do not support Express Mode API "
                "keys. Use standard Google Cloud credentials instead.");
    }
    EXPECT_TRUE(vertex_chat_model_state_new(vertex_settings_new("t", "p", "us"), c.model_id).ok());
  }
}

TEST(VertexChatModelStateNew, LocationThatNamesNoHost) {
  VertexSettings bad = vertex_settings_new("t", "p", "x.example/");
  auto refused = vertex_chat_model_new(bad, "m");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::InvalidArgument);
  // With a base URL of its own the location picks nothing.
  EXPECT_TRUE(vertex_chat_model_new(vertex_settings_with_base_url(bad, "http://h/v1"), "m").ok());
}

TEST(VertexChatModel, UrlBaseHeadersAndRecord) {
  VertexSettings s = vertex_settings_new("tok", "p", "us-central1");
  auto tuned = vertex_chat_model_state_new(s, "endpoints/42");
  ASSERT_TRUE(tuned.ok());
  EXPECT_EQ((*tuned)->url_base(),
            "https://us-central1-aiplatform.googleapis.com/v1beta1/projects/p/locations/"
            "us-central1");
  auto plain = vertex_chat_model_state_new(s, "gemini-2.5-flash");
  EXPECT_EQ((*plain)->url_base(), s.base_url);
  auto overridden =
      vertex_chat_model_state_new(vertex_settings_with_base_url(s, "http://h/v1"), "endpoints/42");
  EXPECT_EQ((*overridden)->url_base(), "http://h/v1");

  transport::HeaderList headers =
      (*plain)->request_headers(core::HeaderMap{{"Authorization", "x"}, {"a", "1"}});
  transport::HeaderList expected = {{"Content-Type", "application/json"},
                                    {"Authorization", "Bearer tok"},
                                    {"Authorization", "x"},
                                    {"a", "1"}};
  EXPECT_EQ(headers, expected);
  auto keyed = vertex_chat_model_state_new(key_settings(), "gemini-2.5-flash");
  EXPECT_EQ((*keyed)->request_headers(std::nullopt),
            (transport::HeaderList{{"Content-Type", "application/json"}, {"x-goog-api-key", "k"}}));

  core::ProviderRecord record = (*plain)->provider_record();
  EXPECT_EQ(
      core::provider_record_to_json(record),
      R"({"provider":"google.vertex","model_id":"gemini-2.5-flash","base_url":")" + s.base_url +
          R"(","api_key_source":"explicit","profile":null,"provider_options":{"auth_kind":"bearer_token"}})");
  EXPECT_EQ(test::text(*(*keyed)->provider_record().provider_options),
            R"({"auth_kind":"api_key"})");
  EXPECT_EQ((*plain)->provider_id(), "google.vertex");
  EXPECT_EQ((*plain)->specification_version(), "v4");
}

}  // namespace
}  // namespace welko::providers::vertex
