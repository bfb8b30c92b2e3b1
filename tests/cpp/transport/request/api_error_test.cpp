/*
 * Checks how api_error_from_response and parse_error_object turn an HTTP status and error body
 * into core::ApiCallInfo. For each path set, the tests cover which JSON paths give the provider
 * code and message, when raw text becomes the message, when the body is kept and which statuses
 * count as retryable. The AWS cases add the error-type header argument and the trimming of a
 * name's namespace before '#' and URL after ':'. The info helper builds each expected record from
 * the five fields the tests set.
 */
#include "transport/request/api_error.hpp"

#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"

namespace welko::transport {
namespace {

// One row: the status and body passed in, the path set used to read them, and the whole
// ApiCallInfo expected back.
struct ErrCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  ErrorBodyPaths paths;
  core::ApiCallInfo want;
};

// Sets the five compared fields. Every other ApiCallInfo field keeps its default, so equality also
// expects those defaults.
core::ApiCallInfo info(std::optional<std::uint16_t> status, std::optional<std::string> code,
                       std::string message, std::optional<std::string> body, bool retryable) {
  core::ApiCallInfo i;
  i.status_code = status;
  i.provider_code = std::move(code);
  i.message = std::move(message);
  i.response_body = std::move(body);
  i.is_retryable = retryable;
  return i;
}

TEST(ApiError, FromResponse) {
  const std::string openai = R"({"error":{"message":"bad key","type":"invalid_request_error"}})";
  const std::string gemini =
      R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})";
  const std::string numeric = R"({"error":{"message":42}})";
  // Retryable here: 500, 502, 429, 408 and 409. Not retryable: 401, 404, 400, 432 and 302. When no
  // path yields a message, a non-empty body becomes the message, while an empty body gives an
  // empty message and no stored body. A JSON string body gives both code and message. A numeric
  // message (42) falls back to the whole body.
  const std::vector<ErrCase> cases = {
      {"openai 401", 401, openai, kOpenAiErrorPaths,
       info(401, "invalid_request_error", "bad key", openai, false)},
      {"plain text 500", 500, "upstream broke", kOpenAiErrorPaths,
       info(500, std::nullopt, "upstream broke", "upstream broke", true)},
      {"empty 502", 502, "", kOpenAiErrorPaths, info(502, std::nullopt, "", std::nullopt, true)},
      {"number message 404", 404, numeric, kOpenAiErrorPaths,
       info(404, std::nullopt, numeric, numeric, false)},
      {"gemini 429", 429, gemini, kGoogleErrorPaths,
       info(429, "RESOURCE_EXHAUSTED", "quota", gemini, true)},
      {"json string body", 400, R"("just text")", kOpenAiErrorPaths,
       info(400, "just text", "just text", R"("just text")", false)},
      {"mistral paths", 408, R"({"message":"slow","type":"timeout"})", kMistralErrorPaths,
       info(408, "timeout", "slow", R"({"message":"slow","type":"timeout"})", true)},
      {"cohere no code", 409, R"({"message":"conflict"})", kCohereChatErrorPaths,
       info(409, std::nullopt, "conflict", R"({"message":"conflict"})", true)},
      {"tavily", 432, R"({"detail":{"error":"plan limit"}})", kTavilyErrorPaths,
       info(432, std::nullopt, "plan limit", R"({"detail":{"error":"plan limit"}})", false)},
      {"3xx not retryable", 302, "", kOpenAiErrorPaths,
       info(302, std::nullopt, "", std::nullopt, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::CoreError e = api_error_from_response(c.status, c.body, c.paths);
    ASSERT_NE(e.api(), nullptr);
    EXPECT_EQ(*e.api(), c.want);
  }
  // An empty body with no message leaves the formatted error as the prefix and status alone.
  EXPECT_EQ(core::fmt_core_error(api_error_from_response(502, "", kOpenAiErrorPaths)),
            "API call error: HTTP 502");
}

// Bedrock and Anthropic on AWS read error.message / error.type first (Anthropic's own errors, and
// gateways in front of Bedrock), then AWS's own forms: {"message"} or {"Message"}, the kind in
// "x-amzn-errortype" or the body's "code" / "__type", a name with a URL after ':' or a namespace
// before '#'.
TEST(ApiError, AwsFallbacks) {
  // error_type is passed as the fourth argument, the header's value; nullopt means no header.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string_view> error_type;
    std::optional<std::string> code;
    std::string message;
  };
  const std::string lower = R"({"message":"Malformed input request"})";
  const std::string upper = R"({"Message":"User is not authorized"})";
  const std::string nested = R"({"error":{"message":"bad input","type":"ValidationException"}})";
  const std::string anthropic =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  const std::string dunder =
      R"({"__type":"com.amazon.coral.service#UnrecognizedClientException","message":"bad token"})";
  // Order shown by the cases: error.message and error.type come first. Then the header, then the
  // body's code or Code, then __type. An empty header, or an empty name before ':', counts as
  // none, and non-string values are skipped. With no usable message, the body text itself is the
  // message: an array, an error string, plain text or truncated JSON.
  static const Case kCases[] = {
      {"nested message and type", nested, std::nullopt, "ValidationException", "bad input"},
      {"nested form wins over the header", nested, "ThrottlingException", "ValidationException",
       "bad input"},
      {"anthropic's own shape wins", anthropic, "ThrottlingException", "overloaded_error",
       "Overloaded"},
      {"nested message without a type", R"({"error":{"message":"m"}})", "ThrottlingException:x",
       "ThrottlingException", "m"},
      {"message and type header with url", lower,
       "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/",
       "ValidationException", "Malformed input request"},
      {"capitalised message, type without url", upper, "AccessDeniedException",
       "AccessDeniedException", "User is not authorized"},
      {"no header, no code", lower, std::nullopt, std::nullopt, "Malformed input request"},
      {"empty type before the colon", lower, ":http://x", std::nullopt, "Malformed input request"},
      {"header with a namespace", lower, "aws.protocols#ThrottlingException:http://x",
       "ThrottlingException", "Malformed input request"},
      {"__type with a namespace", dunder, std::nullopt, "UnrecognizedClientException", "bad token"},
      {"header wins over __type", dunder, "ExpiredTokenException", "ExpiredTokenException",
       "bad token"},
      {"code wins over __type", R"({"code":"A","__type":"B","Message":"m"})", std::nullopt, "A",
       "m"},
      {"empty header gives way to the body", R"({"Code":"Throttling:x","message":"m"})", "",
       "Throttling", "m"},
      {"nested message not a string, top-level one read",
       R"({"error":{"message":1},"message":"m"})", std::nullopt, std::nullopt, "m"},
      {"numbers are not codes", R"({"code":429,"__type":7,"message":"m"})", std::nullopt,
       std::nullopt, "m"},
      {"error a string", R"({"error":"bad"})", std::nullopt, std::nullopt, R"({"error":"bad"})"},
      {"array body", R"([{"message":"m"}])", "ValidationException", "ValidationException",
       R"([{"message":"m"}])"},
      {"not json", "Service Unavailable", "ServiceUnavailableException",
       "ServiceUnavailableException", "Service Unavailable"},
      {"truncated json", R"({"error":{"message":"bad)", std::nullopt, std::nullopt,
       R"({"error":{"message":"bad)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Status 400 throughout: only code, message and the stored body are checked, and the body is
    // kept in every case.
    core::CoreError e = api_error_from_response(400, c.body, kAwsErrorPaths, c.error_type);
    ASSERT_NE(e.api(), nullptr);
    EXPECT_EQ(e.api()->provider_code, c.code);
    EXPECT_EQ(e.api()->message, c.message);
    EXPECT_EQ(e.api()->response_body, std::optional<std::string>(c.body));
  }
  // Other services read their own paths only.
  core::CoreError other = api_error_from_response(400, dunder, kOpenAiErrorPaths, "X");
  EXPECT_EQ(other.api()->provider_code, std::nullopt);
  EXPECT_EQ(other.api()->message, dunder);
}

// parse_error_object reads an already-parsed object and stores it back as text. A numeric code of
// 503 becomes a retryable status, but 42 gives neither status nor code, and type supplies the code
// there. A string code is the provider code. With no message, "Unknown stream error" is used.
TEST(ApiError, ErrorObject) {
  struct Case {
    const char* json;
    core::ApiCallInfo want;
  };
  const std::vector<Case> cases = {
      {R"({"code":503,"message":"overloaded"})",
       info(503, std::nullopt, "overloaded", R"({"code":503,"message":"overloaded"})", true)},
      {R"({"code":"rate_limited"})", info(std::nullopt, "rate_limited", "Unknown stream error",
                                          R"({"code":"rate_limited"})", false)},
      {R"({"code":42,"type":"server_error","message":"m"})",
       info(std::nullopt, "server_error", "m", R"({"code":42,"type":"server_error","message":"m"})",
            false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = core::json::parse_value(c.json);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*parse_error_object(*v).api(), c.want);
  }
  // Whole seconds are turned into milliseconds (2 becomes 2000). A fractional 1.5 gives no value
  // at all, not 1500.
  auto two = core::json::parse_value(R"({"retry_after":2})");
  EXPECT_EQ(parse_error_object(*two).api()->retry_after_ms, 2000u);
  auto frac = core::json::parse_value(R"({"retry_after":1.5})");
  EXPECT_EQ(parse_error_object(*frac).api()->retry_after_ms, std::nullopt);
}

}  // namespace
}  // namespace welko::transport
