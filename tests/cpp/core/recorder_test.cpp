/*
 * Checks the recorder's record forms: is_sensitive_name, which decides which header names count as
 * secrets; the one-line JSON of an HttpExchange; and the JSON of an OutcomeRecord written through
 * a JsonWriter.
 */
#include <gtest/gtest.h>

#include "core/http_exchange.hpp"
#include "core/recorder.hpp"

namespace welko::core {
namespace {

// Names match whole and without regard to case, so "keys", "x-key" and "cookies" are not sensitive
// while "key" and "Cookie" are; the empty name is not sensitive.
TEST(RecorderRecords, SensitiveHeaderNames) {
  struct Case {
    const char* name;
    bool sensitive;
  };
  static const Case kCases[] = {
      {"Authorization", true},
      {"proxy-authorization", true},
      {"x-api-key", true},
      {"API_KEY", true},
      {"x-goog-apikey", true},
      {"key", true},
      {"Cookie", true},
      {"set-cookie", true},
      {"X-Amz-Security-Token", true},
      {"keys", false},
      {"x-key", false},
      {"cookies", false},
      {"content-type", false},
      {"x-request-id", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_sensitive_name(c.name), c.sensitive);
  }
}

TEST(RecorderRecords, ExchangeLineForm) {
  HttpExchange e;
  e.attempt = 2;
  e.request =
      HttpRecord{"post", "https://h/v1?q=1", {{"authorization", "[REDACTED]"}}, "{\"a\":1}"};
  ResponseRecord r;
  r.status = 200;
  r.headers = {{"content-type", "text/event-stream"}};
  r.stream_chunks = 3;
  e.response = r;
  e.timing.latency_ms = 12;
  e.finalized = false;
  // ResponseRecord.ttfb_ms is left out when none; TimingRecord.ttfb_ms is written as null.
  EXPECT_EQ(http_exchange_to_json(e),
            R"({"attempt":2,"request":{"method":"post","url":"https://h/v1?q=1","headers":)"
            R"([["authorization","[REDACTED]"]],"body":"{\"a\":1}"},"response":{"status":200,)"
            R"("headers":[["content-type","text/event-stream"]],"body":null,"stream_chunks":3},)"
            R"("timing":{"latency_ms":12,"ttfb_ms":null},"error":null,"finalized":false})");
  e.response->ttfb_ms = 5;
  // reset drops the whole response, so the ttfb just set never appears and the response is written
  // as null.
  e.response.reset();
  e.error = "request aborted";
  EXPECT_EQ(http_exchange_to_json(e).find(R"("response":null)") != std::string::npos, true);
  // With an error set and finalized still false, these two keys are written together at the end of
  // the line.
  EXPECT_NE(http_exchange_to_json(e).find(R"("error":"request aborted","finalized":false)"),
            std::string::npos);
}

TEST(RecorderRecords, OutcomeLineForm) {
  std::string out;
  json::JsonWriter w(out);
  write_outcome_record(
      w, OutcomeRecord{OutcomeStatus::Incomplete, std::nullopt, "boom", std::nullopt});
  // Absent optional members are written as null rather than left out.
  EXPECT_EQ(out, R"({"status":"incomplete","finish_reason":null,"error":"boom","usage":null})");
}

}  // namespace
}  // namespace welko::core
