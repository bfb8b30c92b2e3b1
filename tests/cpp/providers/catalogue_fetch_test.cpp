/*
 * Tests fetching the model catalogue over HTTP against a local mock server. A wrapper runs
 * fetch_catalogue to completion on its own io_context. The tests check that a good document is
 * parsed and normalised, that status, JSON and transport failures come back as errors with the
 * expected kind, message and retry flag, and that only http and https URLs are fetched.
 */
#include "providers/catalogue_fetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "support/mock_server.hpp"

namespace welko::providers {
namespace {

// Runs the fetch on a private io_context on this thread. (co_spawn of an awaitable<Result<T>>
// wants a default-constructible T, which Result is not, so the result is handed out by a wrapper.)
core::Result<Catalogue> fetch(std::optional<std::string> url) {
  // The coroutine runs on this thread inside ctx.run, so out has been filled by the time run
  // returns.
  boost::asio::io_context ctx;
  std::optional<core::Result<Catalogue>> out;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await fetch_catalogue(std::move(url)));
      },
      boost::asio::detached);
  ctx.run();
  return std::move(*out);
}

TEST(CatalogueFetch, ServesAndNormalisesTheDocument) {
  testing::MockServer srv;
  // The mock takes a JSON description of one response. The string updated_at and the fireworks-ai
  // provider name exercise the normalisation the parser applies.
  srv.enqueue(
      R"({"status":200,"headers":[["Content-Type","application/json"]],)"
      R"("body":"{\"updated_at\":\"7\",\"providers\":{\"fireworks-ai\":{\"models\":[{\"id\":\"f1\"}]}}}"})");
  auto c = fetch(srv.url() + "/all.json");
  ASSERT_TRUE(c.ok()) << core::fmt_core_error(c.error());
  EXPECT_EQ(c->updated_at, 7u);
  EXPECT_TRUE(c->specs.at("fireworks").contains("f1"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("method").as_string(), "GET");
  EXPECT_EQ(reqs[0].at("path").as_string(), "/all.json");
}

TEST(CatalogueFetch, StatusAndBodyFailures) {
  testing::MockServer srv;
  static const struct {
    int status;
    const char* body;
    bool retryable;
  } kStatuses[] = {
      {404, "not here", false}, {503, "", true}, {429, "slow", true}, {499, "x", false}};
  // Statuses 503 and 429 are expected to be retryable and 404 and 499 not; an empty body leaves
  // response_body unset.
  for (const auto& s : kStatuses) {
    SCOPED_TRACE(s.status);
    srv.enqueue(std::string(R"({"status":)") + std::to_string(s.status) + R"(,"body":")" + s.body +
                "\"}");
    const std::string url = srv.url() + "/c.json";
    auto c = fetch(url);
    ASSERT_FALSE(c.ok());
    const core::ApiCallInfo* api = c.error().api();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->message, "get_model_specs: fetch " + url);
    EXPECT_EQ(api->status_code, s.status);
    EXPECT_EQ(api->is_retryable, s.retryable);
    if (*s.body)
      EXPECT_EQ(api->response_body, s.body);
    else
      EXPECT_FALSE(api->response_body);
    EXPECT_FALSE(api->provider_code || api->request_id || api->retry_after_ms);
  }

  // A body cut off inside the JSON fails to parse, giving a JsonParse error whose message starts
  // with the fixed prefix.
  srv.enqueue(R"({"status":200,"body":"{\"providers\":"})");
  auto bad = fetch(srv.url());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), core::ErrorKind::JsonParse);
  EXPECT_EQ(bad.error().message().rfind("get_model_specs: invalid source JSON: ", 0), 0u)
      << bad.error().message();

  srv.enqueue(R"({"status":200,"body":"[] "})");
  auto missing = fetch(srv.url());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "tirsel all.json missing 'providers' object");

  // The response declares 500 bytes but the server resets after a short body, so reading fails
  // with an ApiCall error marked retryable.
  srv.enqueue(
      R"({"status":200,"body":"{\"providers\":{}}","declared_length":500,"after":"reset"})");
  auto cut = fetch(srv.url());
  ASSERT_FALSE(cut.ok());
  ASSERT_NE(cut.error().api(), nullptr);
  EXPECT_EQ(cut.error().message().rfind("get_model_specs: read body: ", 0), 0u)
      << cut.error().message();
  EXPECT_TRUE(cut.error().api()->is_retryable);
}

// Refused as a base URL of the same kind is: InvalidArgument, which is never retried.
TEST(CatalogueFetch, OnlyHttpAndHttpsAreFetched) {
  // Includes the empty string; the message prefix repeats each refused URL, followed by the
  // reason.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "", "gopher://127.0.0.1:1/"}) {
    SCOPED_TRACE(url);
    auto c = fetch(std::string(url));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), core::ErrorKind::InvalidArgument);
    EXPECT_EQ(
        c.error().message().rfind(std::string("get_model_specs: invalid URL ") + url + ": ", 0), 0u)
        << c.error().message();
  }
}

}  // namespace
}  // namespace welko::providers
