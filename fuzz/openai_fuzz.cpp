// libFuzzer harness for the OpenAI chat-completions readers: the whole-response reader and the
// stream-chunk state machine fed through the SSE framer. The test build replays its seeds
// through it (fuzz/replay_main.cpp); see fuzz/README.md.
//
// Input: byte 0 chooses the reader (even: whole response, odd: stream), the rest is the body.
// Beyond "no crash, no sanitizer report":
//   - the whole-response reader fails only with JsonParse or InvalidResponseData, or an ApiCall
//     built from an error object;
//   - a stream always ends with exactly one Finish part, last; a stream with an Error part
//     finishes with "error"; a stream that is neither ended by "[DONE]" nor given a finish
//     reason carries an Error part (it was cut).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.hpp"
#include "providers/openai/chat_response.hpp"
#include "providers/openai/chat_stream.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace {

using namespace welko;
using core::StreamPart;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "property failed: %s\ninput: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

void check_whole(std::string_view body) {
  auto r =
      providers::openai::map_openai_chat_response(std::string(body), {}, core::JsonValue(), {});
  if (r.ok()) return;
  const auto kind = r.error().kind();
  if (kind != core::ErrorKind::JsonParse && kind != core::ErrorKind::InvalidResponseData &&
      kind != core::ErrorKind::ApiCall)
    fail("whole-response reader failed with an unexpected kind", body);
}

// Whether an event's data ends the stream by the protocol: "[DONE]", or a chunk with a finish
// reason. Data that parse_value refuses counts as a possible end: the chunk reader skips members it
// does not know and may still read a finish reason from it.
bool ends_stream(std::string_view data) {
  if (data == "[DONE]") return true;
  auto v = core::json::parse_value(data);
  if (!v.ok()) return true;
  const auto* obj = v->if_object();
  if (obj == nullptr) return false;
  const auto* choices = obj->if_contains("choices");
  if (choices == nullptr || !choices->is_array()) return false;
  for (const auto& c : choices->get_array()) {
    const auto* co = c.if_object();
    const auto* reason = co != nullptr ? co->if_contains("finish_reason") : nullptr;
    if (reason != nullptr && !reason->is_null()) return true;
  }
  return false;
}

void check_stream(std::string_view body) {
  transport::SseFramer framer;
  framer.push(body);
  providers::openai::OpenAIChatStreamState state(std::nullopt, true);
  std::vector<StreamPart> out;
  bool open = true;
  bool ended = false;  // by the protocol, as judged from the raw events
  while (open) {
    auto item = framer.next_item();
    if (!item) {
      state.on_body_end(out);
      break;
    }
    if (const auto* ev = std::get_if<transport::SseEvent>(&*item)) {
      ended = ended || ends_stream(ev->data);
      open = state.on_event(ev->data, out);
    } else {
      state.on_decoder_error(transport::sse_error_display(std::get<transport::SseError>(*item)),
                             out);
      open = false;
    }
  }
  state.close(out);
  std::size_t finishes = 0;
  bool error = false;
  for (const auto& p : out) {
    if (std::holds_alternative<StreamPart::Finish>(p.value)) ++finishes;
    if (std::holds_alternative<StreamPart::Error>(p.value)) error = true;
  }
  if (finishes != 1 || !std::holds_alternative<StreamPart::Finish>(out.back().value))
    fail("a stream must end with exactly one Finish", body);
  const auto& finish = std::get<StreamPart::Finish>(out.back().value);
  if (error && finish.finish_reason.unified != core::UnifiedFinishReason::Error)
    fail("an Error part must finish with \"error\"", body);
  if (!ended && !error) fail("a stream cut before its end must carry an Error part", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_whole(body);
  } else {
    check_stream(body);
  }
  return 0;
}
