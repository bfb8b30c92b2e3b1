#include "providers/vertex/vertex_settings.hpp"

#include <gtest/gtest.h>

namespace welko::providers::vertex {
namespace {

TEST(VertexBaseUrl, HostsAndEncoding) {
  struct Case {
    const char* project;
    const char* location;
    const char* url;  // "" when refused
  };
  static const Case kCases[] = {
      {"p", "us",
       "https://aiplatform.us.rep.googleapis.com/v1beta1/projects/p/locations/us/publishers/"
       "google"},
      {"p", "eu",
       "https://aiplatform.eu.rep.googleapis.com/v1beta1/projects/p/locations/eu/publishers/"
       "google"},
      {"p", "global",
       "https://aiplatform.googleapis.com/v1beta1/projects/p/locations/global/publishers/google"},
      {"my-proj", "us-central1",
       "https://us-central1-aiplatform.googleapis.com/v1beta1/projects/my-proj/locations/"
       "us-central1/publishers/google"},
      {"p", "US",
       "https://US-aiplatform.googleapis.com/v1beta1/projects/p/locations/US/publishers/google"},
      {"", "europe-west4",
       "https://europe-west4-aiplatform.googleapis.com/v1beta1/projects//locations/europe-west4/"
       "publishers/google"},
      // The project is caller text inside the path: encoded, dot segments included.
      {"a/b?c#d", "us",
       "https://aiplatform.us.rep.googleapis.com/v1beta1/projects/a%2Fb%3Fc%23d/locations/us/"
       "publishers/google"},
      {"..", "us",
       "https://aiplatform.us.rep.googleapis.com/v1beta1/projects/%2E%2E/locations/us/"
       "publishers/google"},
      // The location names the host: anything but letters, digits and "-" is refused.
      {"p", "", ""},
      {"p", "evil.com/x", ""},
      {"p", "us-central1.attacker.example#", ""},
      {"p", "us central", ""},
      {"p", "us@x", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.project) + " | " + c.location);
    auto url = vertex_base_url(c.project, c.location);
    if (*c.url == '\0') {
      ASSERT_FALSE(url.ok());
      EXPECT_EQ(url.error().kind(), core::ErrorKind::InvalidArgument);
    } else {
      ASSERT_TRUE(url.ok());
      EXPECT_EQ(*url, c.url);
    }
  }
}

TEST(VertexSettings, NewAndBaseUrlOverride) {
  VertexSettings s = vertex_settings_new("tok", "p", "us-central1");
  EXPECT_EQ(std::get<VertexAuth::AccessToken>(s.auth.value).token, "tok");
  EXPECT_EQ(s.base_url,
            "https://us-central1-aiplatform.googleapis.com/v1beta1/projects/p/locations/"
            "us-central1/publishers/google");
  EXPECT_EQ(s.retry_config, transport::RetryConfig{});
  EXPECT_FALSE(s.api_key_env);
  VertexSettings o = vertex_settings_with_base_url(s, "http://h/x//");
  EXPECT_EQ(o.base_url, "http://h/x/");
  EXPECT_FALSE(o.base_url_from_location);
  EXPECT_EQ(vertex_settings_with_base_url(s, "/").base_url, "");
}

}  // namespace
}  // namespace welko::providers::vertex
