#pragma once
// Canned service answers for the adapter tests, kept under tests/fixtures/openai/ (each is also
// checked against the openai SDK's types by tests/python/test_openai_fixtures.py), and helpers that
// turn them into mock-server scripts.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_writer.hpp"
#include "support/json_text.hpp"

namespace welko::providers::openai::test {

using welko::test::json;
using welko::test::run_sync;
using welko::test::text;

inline std::string fixture(std::string_view name) {
  std::ifstream in(std::string(WELKO_SOURCE_DIR) + "/tests/fixtures/openai/" + std::string(name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The compact payloads of a chunks_*.json fixture, one per event.
inline std::vector<std::string> fixture_chunks(std::string_view name) {
  std::vector<std::string> out;
  const boost::json::value all = json(fixture(name));
  for (const auto& chunk : all.as_array()) out.push_back(text(chunk));
  return out;
}

// A JSON response script with `body` (any text) and a JSON content type.
inline std::string json_reply(std::string_view body, int status = 200) {
  std::string out =
      R"({"status":)" + std::to_string(status) +
      R"(,"headers":[["Content-Type","application/json"],["x-request-id","req-1"]],"body":)";
  core::json::write_escaped_string(out, body);
  return out + "}";
}

// An SSE response script: one chunk per event data, then `after` ("end", "reset", ...). With
// `settle_ms`, a comment frame follows after that delay, so the events are surely read before a
// reset discards whatever the peer had not read yet.
inline std::string sse_reply(const std::vector<std::string>& events, std::string_view after = "end",
                             int settle_ms = 0) {
  std::string out = R"({"status":200,"headers":[["Content-Type","text/event-stream"]],"chunks":[)";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ",";
    out += R"({"data":)";
    core::json::write_escaped_string(out, "data: " + events[i] + "\n\n");
    out += "}";
  }
  if (settle_ms > 0) {
    out += R"(,{"data":": settle\n\n","delay_ms":)" + std::to_string(settle_ms) + "}";
  }
  out += R"(],"after":")" + std::string(after) + "\"}";
  return out;
}

}  // namespace welko::providers::openai::test
