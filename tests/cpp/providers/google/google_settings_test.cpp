#include "providers/google/google_settings.hpp"

#include <gtest/gtest.h>

namespace welko::providers::google {
namespace {

TEST(GoogleSettings, BaseUrlAndModelState) {
  GoogleSettings s = google_settings_new("k");
  EXPECT_EQ(s.base_url, "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_EQ(s.retry_config, transport::RetryConfig{});
  struct Case {
    const char* given;
    const char* stored;
  };
  static const Case kCases[] = {{"http://h/v1/", "http://h/v1"},
                                {"http://h/v1//", "http://h/v1/"},
                                {"/", ""},
                                {"http://h", "http://h"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(google_settings_with_base_url(s, c.given).base_url, c.stored);
  }
  GoogleModelState state =
      google_model_state_new(google_settings_with_base_url(s, "http://o/"), "m");
  EXPECT_EQ(state.base_url, "http://o");
  EXPECT_EQ(state.model_id, "m");
  EXPECT_EQ(state.api_key, "k");
}

}  // namespace
}  // namespace welko::providers::google
