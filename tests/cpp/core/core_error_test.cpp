#include "core/core_error.hpp"

#include <gtest/gtest.h>

namespace welko::core {
namespace {

TEST(CoreError, TextAndJsonForms) {
  struct Case {
    CoreError error;
    const char* text;
    const char* json;
  };
  ApiCallInfo no_message;
  no_message.status_code = 500;
  ApiCallInfo with_message;
  with_message.status_code = 429;
  with_message.message = "slow down";
  with_message.retry_after_ms = 1500;
  with_message.is_retryable = true;
  ApiCallInfo transport;
  transport.message = "connection reset";
  const Case cases[] = {
      {CoreError::api_call(no_message), "API call error: HTTP 500",
       R"({"ApiCall":{"status_code":500,"provider_code":null,"message":"","response_body":null,"request_id":null,"retry_after_ms":null,"is_retryable":false}})"},
      {CoreError::api_call(with_message), "API call error: HTTP 429: slow down",
       R"({"ApiCall":{"status_code":429,"provider_code":null,"message":"slow down","response_body":null,"request_id":null,"retry_after_ms":1500,"is_retryable":true}})"},
      {CoreError::api_call(transport), "API call error: connection reset",
       R"({"ApiCall":{"status_code":null,"provider_code":null,"message":"connection reset","response_body":null,"request_id":null,"retry_after_ms":null,"is_retryable":false}})"},
      {CoreError::json_parse("x"), "JSON parse error: x", R"({"JsonParse":"x"})"},
      {CoreError::invalid_response_data("x"), "invalid response data: x",
       R"({"InvalidResponseData":"x"})"},
      {CoreError::tool("x"), "tool error: x", R"({"Tool":"x"})"},
      {CoreError::invalid_argument("x"), "invalid argument: x", R"({"InvalidArgument":"x"})"},
      {CoreError::invalid_prompt("x"), "invalid prompt: x", R"({"InvalidPrompt":"x"})"},
      {CoreError::token_expired("x"), "token expired: x", R"({"TokenExpired":"x"})"},
      {CoreError::unsupported_functionality("x"), "unsupported functionality: x",
       R"({"UnsupportedFunctionality":"x"})"},
      {CoreError::no_such_model("m", "languageModel"), "no such model: m",
       R"({"NoSuchModel":{"model_id":"m","model_type":"languageModel"}})"},
      {CoreError::no_such_provider("p"), "No such provider: p",
       R"({"NoSuchProvider":{"provider_id":"p"}})"},
      {CoreError::timeout("total timeout after 5ms"), "request timed out: total timeout after 5ms",
       R"({"Timeout":"total timeout after 5ms"})"},
      {CoreError::aborted(), "request aborted", R"("Aborted")"},
      {CoreError::other("plain \"q\"\n"), "plain \"q\"\n", R"({"Other":"plain \"q\"\n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fmt_core_error(c.error), c.text);
    EXPECT_EQ(core_error_to_json(c.error), c.json);
  }
}

}  // namespace
}  // namespace welko::core
