/*
 * Turns the chunks of a streamed chat answer into stream parts, keeping across chunks which text
 * or reasoning part is open, the latest usage and the last finish reason. on_chunk_value takes
 * each parsed event: an "error" member, or a value that does not read as a chunk, goes to fail.
 * Otherwise on_chunk emits metadata once, then, for the first answer only, reasoning, text, whole
 * tool calls and the handling of a finish reason. close emits any pending end part and then the
 * Finish built by stream_finish. mistral_chat_stream_events puts a StreamStart first and hands a
 * fresh state to sse_part_stream.
 */
#include "providers/mistral/mistral_stream.hpp"

#include <chrono>

#include "core/json/json_reader.hpp"
#include "core/records/choice_index.hpp"
#include "providers/mistral/mistral_response.hpp"
#include "providers/openai/chat_response.hpp"
#include "providers/xai/xai_timestamp.hpp"
#include "transport/request/api_error.hpp"

namespace welko::providers::mistral {

using core::JsonValue;
using core::StreamPart;

namespace {
// Every text part in a stream reuses this id; reasoning parts get fresh ids from next_reasoning_id
// instead.
constexpr std::string_view kTextId = "0";
}  // namespace

// A clock set before the epoch gives a negative count, which is clamped to 0 instead of wrapping
// to a huge unsigned value.
std::uint64_t system_unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::string MistralStreamState::next_reasoning_id() {
  std::uint64_t nanos = clock_();
  // Two reasoning parts started within one clock tick (or after the clock stepped back) must
  // still differ.
  if (any_reasoning_id_ && nanos <= last_reasoning_nanos_) nanos = last_reasoning_nanos_ + 1;
  // The value is recorded even when it was bumped: with the clock reading 1000, 1000 and then
  // 1001, the ids are rc-1000, rc-1001 and rc-1002.
  any_reasoning_id_ = true;
  last_reasoning_nanos_ = nanos;
  return "rc-" + std::to_string(nanos);
}

// The error check has to come first: every chunk member is optional and unknown keys are skipped,
// so {"error": ...} would otherwise read as an empty chunk and be silently dropped. Returns false
// only when the event failed the stream.
bool MistralStreamState::on_chunk_value(JsonValue& value, std::string_view /*data*/,
                                        std::vector<StreamPart>& out) {
  if (value.is_object()) {
    if (const JsonValue* e = value.get_object().if_contains("error")) {
      fail(transport::parse_error_object(*e), out);
      return false;
    }
  }
  auto chunk = read_stream_chunk(value);
  if (!chunk.ok()) {
    fail(std::move(chunk).error(), out);
    return false;
  }
  on_chunk(*chunk, out);
  return true;
}

void MistralStreamState::end_text(std::vector<StreamPart>& out) {
  if (!text_open_) return;
  text_open_ = false;
  out.emplace_back(StreamPart::TextEnd{std::string(kTextId), std::nullopt});
}

void MistralStreamState::end_reasoning(std::vector<StreamPart>& out) {
  if (!reasoning_id_) return;
  // The id is moved out, so reset is needed to mark the part closed; a moved-from optional is
  // still engaged.
  out.emplace_back(StreamPart::ReasoningEnd{std::move(*reasoning_id_), std::nullopt});
  reasoning_id_.reset();
}

void MistralStreamState::on_chunk(StreamChunk& chunk, std::vector<StreamPart>& out) {
  // A chunk with neither id nor model does not use up the once-only metadata part.
  if (!metadata_sent_ && (chunk.id || chunk.model)) {
    metadata_sent_ = true;
    StreamPart::ResponseMetadata meta;
    meta.id = std::move(chunk.id);
    meta.timestamp = xai::unix_seconds_to_rfc3339(chunk.created);
    meta.model_id = std::move(chunk.model);
    out.emplace_back(std::move(meta));
  }
  // Usage is replaced by each chunk that carries it, not summed, so the last reported usage wins.
  if (chunk.usage) usage_ = convert_mistral_usage(*chunk.usage);

  for (StreamChoice& choice : chunk.choices) {
    if (!core::is_first_choice(choice.index)) continue;
    Delta& delta = choice.delta;
    // Reasoning is handled before text, so a content list holding both opens reasoning and then
    // text, and opening the text closes the reasoning again.
    if (auto reasoning = mistral_content_reasoning(delta.content)) {
      if (!reasoning_id_) {
        end_text(out);
        reasoning_id_ = next_reasoning_id();
        out.emplace_back(StreamPart::ReasoningStart{*reasoning_id_, std::nullopt});
      }
      out.emplace_back(
          StreamPart::ReasoningDelta{*reasoning_id_, std::move(*reasoning), std::nullopt});
    }
    if (auto text = mistral_content_text(delta.content)) {
      if (!text_open_) {
        end_reasoning(out);
        text_open_ = true;
        out.emplace_back(StreamPart::TextStart{std::string(kTextId), std::nullopt});
      }
      out.emplace_back(StreamPart::TextDelta{std::string(kTextId), std::move(*text), std::nullopt});
    }
    if (delta.tool_calls) {
      // Each tool-call delta is one whole call: the service does not split arguments.
      for (DeltaToolCall& call : *delta.tool_calls) {
        StreamPart::ToolInputStart start;
        start.id = call.id;
        start.tool_name = call.function.name;
        out.emplace_back(std::move(start));
        // Empty arguments emit no delta, but the ToolCall is still built, from "".
        if (!call.function.arguments.empty()) {
          out.emplace_back(
              StreamPart::ToolInputDelta{call.id, call.function.arguments, std::nullopt});
        }
        out.emplace_back(StreamPart::ToolInputEnd{call.id, std::nullopt});
        StreamPart::ToolCall tc;
        tc.input = openai::openai_tool_input(call.function.arguments);
        tc.tool_call_id = std::move(call.id);
        tc.tool_name = std::move(call.function.name);
        out.emplace_back(std::move(tc));
      }
    }
    // Both open parts close on a finish reason; if several choices carry one, the last mapped
    // reason is the one kept.
    if (choice.finish_reason) {
      end_text(out);
      end_reasoning(out);
      saw_finish_reason_ = true;
      finish_reason_ = map_mistral_finish_reason(*choice.finish_reason);
    }
  }
}

// Finish always comes last, after any open part is closed, whether or not the stream failed.
void MistralStreamState::close(std::vector<StreamPart>& out) {
  end_text(out);
  end_reasoning(out);
  out.emplace_back(
      stream_finish(failed_, std::move(finish_reason_), std::move(usage_),
                    JsonValue(boost::json::object{{"mistral", boost::json::object()}})));
}

core::StreamPartStreamPtr mistral_chat_stream_events(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::optional<transport::SseItem> first) {
  std::vector<StreamPart> start;
  start.emplace_back(StreamPart::StreamStart{{}});
  return sse_part_stream(std::move(decoder), std::move(first), std::move(start),
                         std::make_unique<MistralStreamState>());
}

}  // namespace welko::providers::mistral
