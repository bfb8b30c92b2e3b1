#include "providers/anthropic_aws/aws_request_headers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/json/json_reader.hpp"
#include "support/json_text.hpp"

namespace welko::providers::anthropic_aws {
namespace {

std::string names_and_values(const transport::HeaderList& list) {
  std::string out;
  for (const auto& [k, v] : list) out += k + ": " + v + "\n";
  return out;
}

TEST(AnthropicAwsHeaders, ApiKeyOrderKeepsDuplicates) {
  AnthropicAwsHeaderInputs in;
  in.api_version = "2023-06-01";
  in.workspace_id = "wrk";
  in.auth.value = AnthropicAwsAuth::ApiKey{"ak"};
  in.call_headers =
      std::map<std::string, std::string>{{"x-api-key", "call"}, {"Content-Type", "t"}};
  auto r = anthropic_aws_headers("https://h/v1/messages", welko::test::json(R"({"a":1})"), in,
                                 std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names_and_values(r->headers),
            "Content-Type: application/json\nanthropic-version: 2023-06-01\n"
            "anthropic-workspace-id: wrk\nContent-Type: t\nx-api-key: call\nx-api-key: ak\n");
}

// The vector's Authorization is botocore's (tests/python/test_anthropic.py recomputes it).
TEST(AnthropicAwsHeaders, SignsWithSigv4) {
  std::ifstream file(std::string(WELKO_SOURCE_DIR) +
                     "/tests/fixtures/anthropic/aws_sigv4_vector.json");
  std::stringstream ss;
  ss << file.rdbuf();
  auto parsed = core::json::parse_value(ss.str());
  ASSERT_TRUE(parsed.ok());
  const auto& v = parsed->as_object();
  auto str = [&](const char* k) { return std::string(v.at(k).as_string()); };

  AnthropicAwsHeaderInputs in;
  in.api_version = "2023-06-01";
  in.workspace_id = str("workspace_id");
  aws::AwsCredentials creds{str("access_key_id"), str("secret_access_key"), str("region"),
                            str("session_token")};
  in.auth.value = AnthropicAwsAuth::Sigv4{creds};
  std::map<std::string, std::string> call;
  for (const auto& h : v.at("call_headers").as_array()) {
    call.emplace(h.as_array()[0].as_string(), h.as_array()[1].as_string());
  }
  call.emplace("Content-Type", "dropped before signing");
  in.call_headers = call;
  // 2026-03-01T10:15:00Z
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1772360100));
  auto body = core::json::parse_value(str("body"));
  ASSERT_TRUE(body.ok());
  auto r = anthropic_aws_headers(str("url"), *body, in, std::nullopt, std::nullopt, now);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names_and_values(r->headers),
            "Content-Type: application/json\nanthropic-version: 2023-06-01\n"
            "anthropic-workspace-id: wrk_1\nhost: aws-external-anthropic.us-west-2.api.aws\n"
            "x-amz-content-sha256: "
            "8c29a8bc0ddb244ad5de495857a27be9492588d2a51d5f53eb5e48868bd3b33e\n"
            "x-amz-date: 20260301T101500Z\nx-amz-security-token: FwoGZXIvYXdzEJr//token==\n"
            "x-call: v  w\nAuthorization: " +
                str("expected_authorization") + "\n");
  // Sent as the text that was signed.
  EXPECT_EQ(welko::test::text(std::get<transport::JsonBody>(r->body).value()), str("body"));
}

}  // namespace
}  // namespace welko::providers::anthropic_aws
