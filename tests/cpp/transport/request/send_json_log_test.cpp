// What a whole request writes to the log at TRACE: never a header value, bodies only with
// WELKO_LOG_BODY=1, redacted and cut to 4096 bytes.

#include <gtest/gtest.h>

#include "core/log/logging.hpp"
#include "support/mock_server.hpp"
#include "support/run_coro.hpp"
#include "support/scoped_env.hpp"
#include "transport/request/send_json.hpp"

namespace welko::transport {
namespace {

struct Logged {
  std::vector<core::CapturedLogEvent> events;
  std::string all_text;  // every span and field value, for "never appears" checks
};

Logged send_logged(testing::MockServer& srv, bool body_logging) {
  std::optional<testing::ScopedEnv> env;
  if (body_logging) env.emplace("WELKO_LOG_BODY", "1");
  core::ScopedLogCapture capture("welko=trace");
  HttpRequest req;
  req.method = HttpMethod::Post;
  req.url = srv.url() + "/v1/chat?api-key=query-secret";
  req.headers = {{"Authorization", "Bearer header-secret"}, {"X-Custom", "custom-value"}};
  std::string padding(6000, 'p');
  req.body =
      JsonBody{boost::json::value{{"api_key", "body-secret"}, {"model", "m"}, {"pad", padding}}};
  RetryConfig retry;
  retry.max_retries = 0;
  auto r = testing::run_coro(send_json(std::move(req), retry, kOpenAiErrorPaths));
  EXPECT_TRUE(r.ok()) << core::fmt_core_error(r.error());
  Logged out;
  out.events = capture.events();
  for (const auto& e : out.events) {
    out.all_text += e.spans + "\n";
    for (const auto& [name, value] : e.fields) out.all_text += name + "=" + value + "\n";
  }
  return out;
}

std::optional<std::string> field(const Logged& l, std::string_view message, std::string_view name) {
  for (const auto& e : l.events) {
    if (e.message != message) continue;
    for (const auto& [n, v] : e.fields) {
      if (n == name) return v;
    }
  }
  return std::nullopt;
}

TEST(LogRedaction, HeaderValuesNeverAndBodiesOnlyWhenAsked) {
  testing::MockServer srv;
  srv.set_default(R"({"status":200,"headers":[["Set-Cookie","cookie-secret"]],
                      "body":"{\"access_token\":\"reply-secret\",\"ok\":true}"})");
  for (bool body_logging : {false, true}) {
    SCOPED_TRACE(body_logging ? "WELKO_LOG_BODY=1" : "bodies off");
    const Logged l = send_logged(srv, body_logging);
    EXPECT_GT(l.events.size(), 0u);
    for (const char* secret : {"header-secret", "custom-value", "cookie-secret", "query-secret",
                               "body-secret", "reply-secret"}) {
      EXPECT_EQ(l.all_text.find(secret), std::string::npos) << secret << "\n" << l.all_text;
    }
    const auto request_body = field(l, "request_body", "body");
    const auto response_body = field(l, "response_body", "body");
    if (!body_logging) {
      EXPECT_FALSE(request_body.has_value());
      EXPECT_FALSE(response_body.has_value());
      continue;
    }
    ASSERT_TRUE(request_body.has_value());
    ASSERT_TRUE(response_body.has_value());
    // Field values are quoted and escaped; the body inside is at most 4096 bytes.
    EXPECT_LE(request_body->size(), 4096u + 64u);
    EXPECT_NE(request_body->find(R"(\"api_key\":\"***\")"), std::string::npos) << *request_body;
    EXPECT_NE(response_body->find(R"(\"access_token\":\"***\")"), std::string::npos)
        << *response_body;
  }
}

}  // namespace
}  // namespace welko::transport
