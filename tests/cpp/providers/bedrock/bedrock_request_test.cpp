#include "providers/bedrock/bedrock_request.hpp"

#include <gtest/gtest.h>

#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "providers/bedrock/bedrock_mapping.hpp"
#include "providers/bedrock/bedrock_model.hpp"
#include "providers/bedrock/bedrock_settings.hpp"
#include "support/json_text.hpp"
#include "support/mock_server.hpp"

namespace welko::providers::bedrock {
namespace {

TEST(BedrockModelPathSegment, OneSegmentWhateverTheId) {
  struct Case {
    const char* id;
    const char* segment;
  };
  static const Case kCases[] = {
      {"anthropic.claude-3-5-sonnet-20240620-v1:0", "anthropic.claude-3-5-sonnet-20240620-v1:0"},
      {"arn:aws:bedrock:us-east-1:1:inference-profile/x",
       "arn:aws:bedrock:us-east-1:1:inference-profile%2Fx"},
      {"a?b#c%d e", "a%3Fb%23c%25d%20e"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(bedrock_model_path_segment(c.id), c.segment);
  }
  EXPECT_EQ(bedrock_request_url("http://h", "m:0", "converse-stream"),
            "http://h/model/m:0/converse-stream");
}

TEST(BedrockRequestHeaders, SignedOrBearer) {
  const core::HeaderMap caller = {{"Authorization", "x"}, {"X-Trace", " t "}};
  const auto sig = bedrock_request_headers(Sigv4Auth{{"AK", "SK", "us-east-1", std::nullopt}}, "{}",
                                           "https://h/model/m/converse", caller);
  std::vector<std::string> names;
  for (const auto& [n, v] : sig) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "x-amz-content-sha256", "x-amz-date",
                                             "x-trace", "Authorization"}));
  EXPECT_EQ(sig[3].second, "t");
  EXPECT_NE(sig.back().second.find("/us-east-1/bedrock/aws4_request, "
                                   "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-trace,"),
            std::string::npos);

  const auto bearer =
      bedrock_request_headers(BearerTokenAuth{"tok"}, "{}", "https://h/model/m/converse", caller);
  EXPECT_EQ(bearer, (transport::HeaderList{{"Authorization", "Bearer tok"}, {"X-Trace", " t "}}));
}

TEST(BedrockSettings, DefaultsOverrideAndRegionCheck) {
  auto config = bedrock_config_new("AK", "SK", "eu-west-3");
  EXPECT_EQ(config.base_url, "https://bedrock-runtime.eu-west-3.amazonaws.com");
  EXPECT_EQ(config.retry, transport::RetryConfig{});
  auto moved = bedrock_config_with_base_url(config, "http://127.0.0.1:9/");
  EXPECT_EQ(moved.base_url, "http://127.0.0.1:9");

  struct Case {
    const char* region;
    bool ok;
  };
  static const Case kCases[] = {{"us-east-1", true}, {"", false},           {"evil.com/x", false},
                                {"a b", false},      {"us-east-1?", false}, {"é", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(check_bedrock_region(c.region).ok(), c.ok);
  }
  // With a base URL the region only enters the signature scope, unchecked.
  auto model = bedrock_model_new(
      bedrock_config_with_base_url(bedrock_config_new("a", "b", ""), "http://x"), "m");
  EXPECT_EQ(model->provider_id(), "amazon-bedrock");
  auto record = model->provider_record();
  EXPECT_EQ(record.base_url, "http://x");
  EXPECT_EQ(record.api_key_source, "explicit");
  EXPECT_EQ(test::text(*record.provider_options), R"({"auth_kind":"sigv4","max_retries":2})");
}

TEST(BedrockModel, BadRegionFailsBeforeSending) {
  auto model = bedrock_model_new(bedrock_config_new("a", "b", "evil.example/"), "m");
  test::run_sync([&]() -> boost::asio::awaitable<void> {
    core::CallOptions options;
    auto r = co_await model->do_generate(options);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().message(),
                "invalid AWS region \"evil.example/\": expected ASCII letters, digits and \"-\"");
    }
    auto s = co_await model->do_stream(options);
    EXPECT_FALSE(s.ok());
  }());
}

// A base URL is refused when its requests could not be signed for the host and path they go to.
TEST(CheckBedrockBaseUrl, Table) {
  struct Case {
    const char* base_url;
    const char* error;  // nullptr: accepted
  };
  static const Case kCases[] = {
      {"http://127.0.0.1:9", nullptr},
      {"https://bedrock-runtime.us-east-1.amazonaws.com/a%2Fb", nullptr},
      {"http://127.0.0.1:9/%zz",
       "invalid base URL http://127.0.0.1:9/%zz: it does not parse as a URL, so a request to it "
       "cannot be signed"},
      {"http://h/%4",  // "%4/model/...": the appended path makes no escape of it either
       "invalid base URL http://h/%4: it does not parse as a URL, so a request to it cannot be "
       "signed"},
      {"http://h:65536",
       "invalid base URL http://h:65536/: it does not parse as a URL, so a request to it cannot be "
       "signed"},
      {"http://user:secret@h/%zz",
       "invalid base URL http://h/%zz: it does not parse as a URL, so a request to it cannot be "
       "signed"},
      {"http://h/v1?x", "invalid base URL http://h/v1: it holds a query"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.base_url);
    const auto st = check_bedrock_base_url(c.base_url, "m:0");
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), core::ErrorKind::InvalidArgument);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(BedrockModel, UnsignableBaseUrlFailsBeforeSending) {
  // Port 1: were anything sent, the call would fail with a connection error instead.
  auto model =
      bedrock_model_new(bedrock_config_with_base_url(bedrock_config_new("a", "b", "us-east-1"),
                                                     "http://127.0.0.1:1/%zz"),
                        "m");
  test::run_sync([&]() -> boost::asio::awaitable<void> {
    core::CallOptions options;
    auto r = co_await model->do_generate(options);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArgument);
    }
    auto s = co_await model->do_stream(options);
    EXPECT_FALSE(s.ok());
    if (!s.ok()) {
      EXPECT_EQ(s.error().kind(), core::ErrorKind::InvalidArgument);
    }
  }());
}

// Bedrock's error answer: the text under "message", the kind in "x-amzn-errortype" (with a URL
// after ':'), the request id in "x-amzn-requestid"; the same on both paths.
TEST(BedrockModel, ErrorAnswerInTheServiceShape) {
  welko::testing::MockServer server;
  BedrockConfig config =
      bedrock_config_with_base_url(bedrock_config_new("a", "b", "us-east-1"), server.url());
  config.retry.max_retries = 0;
  auto model = bedrock_model_new(config, "m");
  const std::string answer =
      R"({"status":400,"headers":[["Content-Type","application/json"],["x-amzn-RequestId","5e2f-req"],)"
      R"(["x-amzn-ErrorType","ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/"]],)"
      R"("body":"{\"message\":\"The provided model identifier is invalid.\"}"})";
  server.enqueue(answer);
  server.enqueue(answer);
  test::run_sync([&]() -> boost::asio::awaitable<void> {
    core::CallOptions options;
    auto r = co_await model->do_generate(options);
    auto s = co_await model->do_stream(options);
    for (const core::CoreError* e :
         {r.ok() ? nullptr : &r.error(), s.ok() ? nullptr : &s.error()}) {
      EXPECT_TRUE(e && e->api());
      if (!e || !e->api()) continue;
      EXPECT_EQ(e->api()->message, "The provided model identifier is invalid.");
      EXPECT_EQ(e->api()->provider_code, std::optional<std::string>("ValidationException"));
      EXPECT_EQ(e->api()->request_id, std::optional<std::string>("5e2f-req"));
      EXPECT_EQ(e->api()->status_code, std::optional<std::uint16_t>(400));
    }
  }());
}

TEST(MapBedrockFinishReason, Table) {
  using U = core::UnifiedFinishReason;
  struct Case {
    const char* raw;
    U unified;
  };
  static const Case kCases[] = {
      {"stop", U::Stop},
      {"end_turn", U::Stop},
      {"stop_sequence", U::Stop},
      {"length", U::Length},
      {"max_tokens", U::Length},
      {"tool_use", U::ToolCalls},
      {"tool-calls", U::ToolCalls},
      {"content-filter", U::ContentFilter},
      {"content_filtered", U::ContentFilter},
      {"guardrail_intervened", U::ContentFilter},
      {"END_TURN", U::Other},
      {"", U::Other},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(map_bedrock_finish_reason(c.raw), (core::FinishReason{c.unified, c.raw}));
  }
}

}  // namespace
}  // namespace welko::providers::bedrock
