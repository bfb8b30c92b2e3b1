// libFuzzer harness for the response readers of the other chat adapters: Anthropic, Gemini and
// Vertex, Bedrock (with the AWS event-stream framing), xAI, Mistral and Cohere. The test build
// replays its seeds through it (fuzz/replay_main.cpp); see fuzz/README.md.
//
// Input: byte 0 chooses the reader. Bit 0: whole response (0) or stream (1). Bits 1-3: the
// adapter: 0 Anthropic, 1 Gemini, 2 Vertex, 3 Bedrock (stream: frames the harness builds from
// text lines, see bedrock_frames), 4 Bedrock (stream: the body as raw event-stream bytes; whole:
// the event-stream decoder alone), 5 xAI, 6 Mistral, 7 Cohere. The rest is the body.
//
// Beyond "no crash, no sanitizer report":
//   - a whole-response reader fails only with JsonParse or InvalidResponseData (or, for xAI, an
//     ApiCall built from an error reply);
//   - a stream, driven the way sse_part_stream drives it (Bedrock: the parts of the whole body),
//     ends with exactly one Finish part, last; a stream with an Error part finishes with "error";
//     a stream that never delivered its protocol's end (Anthropic "message_stop", a Gemini
//     finish reason or, at the body's end, a refused prompt's "blockReason", xAI/Mistral "[DONE]"
//     or a finish reason, Cohere "message-end", Bedrock "messageStop") carries an Error part: a
//     cut answer must not pass for a complete one;
//   - the event-stream decoder gives back exactly the frames the harness encoded, and never
//     reports a stop offset past the end.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/text/utf8.hpp"
#include "providers/anthropic/response_content.hpp"
#include "providers/anthropic/stream_events.hpp"
#include "providers/anthropic/usage_mapping.hpp"
#include "providers/anthropic/wire.hpp"
#include "providers/aws/event_stream.hpp"
#include "providers/bedrock/converse_result.hpp"
#include "providers/bedrock/converse_stream.hpp"
#include "providers/cohere/chat_response.hpp"
#include "providers/cohere/chat_stream.hpp"
#include "providers/google/gemini_response.hpp"
#include "providers/google/gemini_stream.hpp"
#include "providers/google/gemini_wire.hpp"
#include "providers/mistral/mistral_response.hpp"
#include "providers/mistral/mistral_stream.hpp"
#include "providers/xai/xai_response.hpp"
#include "providers/xai/xai_stream.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace {

using namespace welko;
using core::ErrorKind;
using core::JsonValue;
using core::StreamPart;

enum Adapter : unsigned {
  kAnthropic = 0,
  kGemini,
  kVertex,
  kBedrock,
  kBedrockRaw,
  kXai,
  kMistral,
  kCohere,
};

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "property failed: %s\ninput: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

void expect_reader_kind(const core::CoreError& error, bool api_call_allowed,
                        std::string_view body) {
  const auto kind = error.kind();
  if (kind == ErrorKind::JsonParse || kind == ErrorKind::InvalidResponseData) return;
  if (api_call_allowed && kind == ErrorKind::ApiCall) return;
  fail("whole-response reader failed with an unexpected kind", body);
}

// ---- whole responses: the readers and the mappings their generate calls run ----------------

void whole_anthropic(std::string_view body) {
  auto r = providers::anthropic::read_anthropic_response(body);
  if (!r.ok()) return expect_reader_kind(r.error(), false, body);
  const providers::anthropic::ToolNameMapping mapping;
  auto content = providers::anthropic::convert_anthropic_content(r->content, mapping);
  if (r->stop_reason) (void)providers::anthropic::map_anthropic_finish_reason(*r->stop_reason);
  (void)providers::anthropic::convert_anthropic_usage(r->usage);
}

void whole_gemini(std::string_view body, bool vertex) {
  namespace g = providers::google;
  auto r = g::deserialize_generate_content_response(body);
  if (!r.ok()) return expect_reader_kind(r.error(), false, body);
  if (r->candidates.empty()) return;
  g::Candidate& candidate = r->candidates.front();
  const std::string_view key = vertex ? "googleVertex" : "google";
  (void)g::gemini_response_metadata(key, *r, candidate);
  std::optional<std::string> finish = std::move(candidate.finish_reason);
  auto converted = vertex ? g::convert_vertex_candidate_content(std::move(candidate))
                          : g::convert_gemini_candidate_content(std::move(candidate), key);
  if (finish) (void)g::map_gemini_finish_reason(*finish, converted.has_function_call);
  if (r->usage_metadata) (void)g::convert_gemini_usage(*r->usage_metadata);
}

void whole_bedrock(std::string_view body) {
  auto r = providers::bedrock::map_converse_response(body, "m", JsonValue(), {});
  if (!r.ok()) expect_reader_kind(r.error(), false, body);
}

void whole_xai(std::string_view body) {
  auto r = providers::xai::map_xai_chat_response(body, 200, {}, JsonValue(), {});
  if (!r.ok()) expect_reader_kind(r.error(), true, body);
}

void whole_mistral(std::string_view body) {
  auto r = providers::mistral::map_mistral_chat_response(body, JsonValue(), {});
  if (!r.ok()) expect_reader_kind(r.error(), false, body);
}

void whole_cohere(std::string_view body) {
  auto r = providers::cohere::map_cohere_chat_response(body, {}, JsonValue(), {});
  if (!r.ok()) expect_reader_kind(r.error(), false, body);
}

// ---- the end of a stream, seen independently of the adapters' readers ----------------------

const JsonValue* member(const JsonValue* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

bool type_is(const JsonValue& v, std::string_view type) {
  const JsonValue* t = member(&v, "type");
  return t && t->is_string() && t->get_string() == type;
}

// Whether some element of the array `key` has a string member `reason`.
bool any_reason(const JsonValue& v, std::string_view key, std::string_view reason) {
  const JsonValue* list = member(&v, key);
  if (!list || !list->is_array()) return false;
  for (const auto& item : list->as_array()) {
    const JsonValue* r = member(&item, reason);
    if (r && r->is_string()) return true;
  }
  return false;
}

// Whether the events seen may hold the protocol's end of the answer. Data that parse_value refuses
// counts as a possible end: the readers that read straight from the text skip unknown members
// without checking them as strictly (a lone surrogate escape in a skipped key passes), so the
// harness cannot tell what the adapter saw.
class EndWatch {
 public:
  explicit EndWatch(Adapter adapter) : adapter_(adapter) {}

  void on_data(std::string_view data) {
    if (ended_) return;
    if ((adapter_ == kXai || adapter_ == kMistral) && data == "[DONE]") {
      ended_ = true;
      return;
    }
    auto parsed = core::json::parse_value(data);
    if (!parsed.ok()) {
      ended_ = true;
      return;
    }
    const JsonValue& v = *parsed;
    switch (adapter_) {
      case kAnthropic:
        ended_ = type_is(v, "message_stop");
        break;
      case kGemini:
      case kVertex:
        ended_ = any_reason(v, "candidates", "finishReason");
        // A refused prompt is answered with "promptFeedback" -> "blockReason" and no candidate:
        // complete, with no finish reason. The feedback given last decides, at the body's end. A
        // null one changes nothing here: whether the reader keeps the earlier one or not, an
        // adapter that does not end in the block reason ends in an Error part.
        if (const JsonValue* feedback = member(&v, "promptFeedback");
            feedback && !feedback->is_null()) {
          const JsonValue* reason = member(feedback, "blockReason");
          blocked_ = reason && reason->is_string();
        }
        break;
      case kXai:
      case kMistral:
        ended_ = any_reason(v, "choices", "finish_reason");
        break;
      case kCohere:
        ended_ = type_is(v, "message-end");
        break;
      default:
        break;
    }
  }

  // `at_body_end`: the body ended after the last event (not a framer error, not a stop the
  // state asked for), which is when a refused prompt counts as the end.
  bool ended(bool at_body_end) const { return ended_ || (at_body_end && blocked_); }

 private:
  Adapter adapter_;
  bool ended_ = false;
  bool blocked_ = false;
};

void check_parts(const std::vector<StreamPart>& out, bool ended, std::string_view body) {
  std::size_t finishes = 0;
  bool error = false;
  for (const auto& p : out) {
    if (std::holds_alternative<StreamPart::Finish>(p.value)) ++finishes;
    if (std::holds_alternative<StreamPart::Error>(p.value)) error = true;
  }
  if (out.empty() || finishes != 1 || !std::holds_alternative<StreamPart::Finish>(out.back().value))
    fail("a stream must end with exactly one Finish", body);
  const auto& finish = std::get<StreamPart::Finish>(out.back().value);
  if (error && finish.finish_reason.unified != core::UnifiedFinishReason::Error)
    fail("an Error part must finish with \"error\"", body);
  if (!ended && !error) fail("a stream cut before its end must carry an Error part", body);
}

// ---- SSE streams: the state fed the way sse_part_stream feeds it ---------------------------

std::unique_ptr<providers::SseChunkHandler> make_state(Adapter adapter) {
  namespace p = providers;
  switch (adapter) {
    case kAnthropic:
      return std::make_unique<p::anthropic::AnthropicStreamState>(p::anthropic::ToolNameMapping{});
    case kGemini:
      return std::make_unique<p::google::GeminiStreamState>(p::google::GeminiFlavor::Gemini);
    case kVertex:
      return std::make_unique<p::google::GeminiStreamState>(p::google::GeminiFlavor::Vertex,
                                                            "Mon, 14 Dec 2026 10:00:00 GMT");
    case kXai: {
      // A prefilled assistant turn, so that the echo check has something to compare with.
      auto messages = core::json::parse_value(R"([{"role":"assistant","content":"Hi"}])");
      return std::make_unique<p::xai::XaiStreamState>(std::move(*messages));
    }
    case kMistral: {
      // A clock that stands still: the reasoning ids must still increase.
      return std::make_unique<p::mistral::MistralStreamState>([] { return std::uint64_t{7}; });
    }
    default:
      return std::make_unique<p::cohere::CohereStreamState>();
  }
}

void stream_sse(Adapter adapter, std::string_view body) {
  transport::SseFramer framer;
  framer.push(body);
  auto state = make_state(adapter);
  std::vector<StreamPart> out;
  EndWatch watch(adapter);
  bool body_end = false;
  bool open = true;
  while (open) {
    auto item = framer.next_item();
    if (!item) {
      state->on_body_end(out);
      body_end = true;
      break;
    }
    if (const auto* ev = std::get_if<transport::SseEvent>(&*item)) {
      watch.on_data(ev->data);
      open = state->on_event(ev->data, out);
    } else {
      state->on_decoder_error(transport::sse_error_display(std::get<transport::SseError>(*item)),
                              out);
      open = false;
    }
  }
  state->close(out);
  check_parts(out, watch.ended(body_end), body);
}

// ---- Bedrock: event-stream frames ----------------------------------------------------------

struct BuiltFrame {
  std::string message_type;
  std::string event_type;
  std::string payload;
};

void put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_header(std::string& s, std::string_view name, std::string_view value) {
  s.push_back(static_cast<char>(name.size()));
  s.append(name);
  s.push_back(7);
  s.push_back(static_cast<char>((value.size() >> 8) & 0xff));
  s.push_back(static_cast<char>(value.size() & 0xff));
  s.append(value);
}

std::string encode_frame(const BuiltFrame& f) {
  std::string headers;
  put_header(headers, ":message-type", f.message_type);
  if (f.message_type == "event") {
    put_header(headers, ":event-type", f.event_type);
  } else {
    put_header(headers, ":exception-type", f.event_type);
  }
  const auto total = static_cast<std::uint32_t>(12 + headers.size() + f.payload.size() + 4);
  std::string out;
  put32(out, total);
  put32(out, static_cast<std::uint32_t>(headers.size()));
  put32(out, providers::aws::event_stream_crc32(out));
  out += headers;
  out += f.payload;
  put32(out, providers::aws::event_stream_crc32(out));
  return out;
}

// One frame per line: "<event type> <payload>", "!<exception type> <payload>" for an exception
// message, "?<code> <payload>" for an error message; a line starting "#" adds its remaining bytes
// raw after the frames (a cut or trailing message). Names and payloads are cut to what the
// framing holds.
std::string bedrock_frames(std::string_view text, std::vector<BuiltFrame>& frames) {
  std::string body;
  std::string tail;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line[0] == '#') {
      tail.append(line.substr(1));
      continue;
    }
    BuiltFrame f;
    f.message_type = "event";
    if (!line.empty() && (line[0] == '!' || line[0] == '?')) {
      f.message_type = line[0] == '!' ? "exception" : "error";
      line.remove_prefix(1);
    }
    const std::size_t sp = line.find(' ');
    f.event_type = std::string(line.substr(0, std::min<std::size_t>(sp, 200)));
    if (sp != std::string_view::npos) f.payload = std::string(line.substr(sp + 1));
    body += encode_frame(f);
    frames.push_back(std::move(f));
  }
  return body + tail;
}

bool valid_utf8(std::string_view s) { return core::utf8_lossy(s) == s; }

void stream_bedrock_framed(std::string_view text) {
  std::vector<BuiltFrame> frames;
  const std::string body = bedrock_frames(text, frames);
  const auto decoded = providers::aws::decode_event_stream(body);
  if (decoded.frames.size() < frames.size())
    fail("the event-stream decoder lost a frame the harness encoded", text);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& got = decoded.frames[i];
    const auto& want = frames[i];
    const std::string& type = want.message_type == "event" ? got.event_type : got.exception_type;
    if (got.message_type != want.message_type ||
        (valid_utf8(want.event_type) && type != want.event_type) ||
        (valid_utf8(want.payload) && got.payload != want.payload))
      fail("the event-stream decoder changed a frame the harness encoded", text);
  }
  // The parts stop at the first exception frame; an end after it does not count.
  bool end_before_failure = false;
  for (const auto& f : frames) {
    if (f.message_type != "event") break;
    // The decoder hands the payload on with invalid UTF-8 replaced.
    if (f.event_type == "messageStop" &&
        core::json::parse_value(core::utf8_lossy(f.payload)).ok()) {
      end_before_failure = true;
      break;
    }
  }
  auto parts = providers::bedrock::bedrock_converse_stream_parts("m", body, "req", std::nullopt);
  check_parts(parts, end_before_failure, text);
}

void whole_event_stream(std::string_view body) {
  const auto decoded = providers::aws::decode_event_stream(body);
  if (decoded.total != body.size()) fail("the decoder's total is not the body's length", body);
  if (decoded.stopped_at && *decoded.stopped_at >= body.size())
    fail("the decoder stopped past the end", body);
}

void stream_bedrock_raw(std::string_view body) {
  const auto decoded = providers::aws::decode_event_stream(body);
  bool ended = false;
  for (const auto& f : decoded.frames) {
    if (f.message_type == "exception" || f.message_type == "error") break;
    if (f.message_type == "event" && f.event_type == "messageStop" &&
        core::json::parse_value(f.payload).ok()) {
      ended = true;
      break;
    }
  }
  check_parts(
      providers::bedrock::bedrock_converse_stream_parts("m", body, std::nullopt, std::nullopt),
      ended, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // WELKO_FUZZ_ADAPTER=<0..7> pins the adapter, so that one run spends its time on one of them.
  static const int pinned = [] {
    const char* v = std::getenv("WELKO_FUZZ_ADAPTER");
    return v && *v ? std::atoi(v) & 7 : -1;
  }();
  const bool stream = (data[0] & 1) != 0;
  const auto adapter = static_cast<Adapter>(pinned >= 0 ? pinned : (data[0] >> 1) & 7);
  if (!stream) {
    switch (adapter) {
      case kAnthropic:
        whole_anthropic(body);
        break;
      case kGemini:
      case kVertex:
        whole_gemini(body, adapter == kVertex);
        break;
      case kBedrock:
        whole_bedrock(body);
        break;
      case kBedrockRaw:
        whole_event_stream(body);
        break;
      case kXai:
        whole_xai(body);
        break;
      case kMistral:
        whole_mistral(body);
        break;
      case kCohere:
        whole_cohere(body);
        break;
    }
    return 0;
  }
  if (adapter == kBedrock) {
    stream_bedrock_framed(body);
  } else if (adapter == kBedrockRaw) {
    stream_bedrock_raw(body);
  } else {
    stream_sse(adapter, body);
  }
  return 0;
}
