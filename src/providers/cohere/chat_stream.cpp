/*
 * Turns Cohere's streamed chat events into stream parts. The part stream built by
 * cohere_chat_stream_events passes each event's data to on_event, which reads the typed event and
 * appends parts. State carries across events: whether a thinking block is open, the tool call
 * being assembled, the citation count, and the finish reason and usage from "message-end". A false
 * return or a decoder error stops reading. close() then adds an early-end error when no
 * "message-end" came, followed by Finish.
 */
#include "providers/cohere/chat_stream.hpp"

#include "core/json/json_reader.hpp"
#include "core/text/text_helpers.hpp"
#include "providers/cohere/chat_response.hpp"
#include "providers/json_members.hpp"

namespace welko::providers::cohere {
namespace {

using core::JsonValue;
using core::StreamPart;

// A missing string yields "", so an event lacking an optional field still produces its part.
std::string text_or_empty(const boost::json::string* s) {
  return s ? std::string(s->data(), s->size()) : std::string();
}

const JsonValue* message_content(const StreamEvent& e) {
  // Each of these three lookups walks delta.message and returns null as soon as a level is absent,
  // so callers need only one check.
  if (!e.delta || !e.delta->message || !e.delta->message->content) return nullptr;
  return &*e.delta->message->content;
}

const JsonValue* message_tool_calls(const StreamEvent& e) {
  if (!e.delta || !e.delta->message || !e.delta->message->tool_calls) return nullptr;
  return &*e.delta->message->tool_calls;
}

const JsonValue* message_citation(const StreamEvent& e) {
  if (!e.delta || !e.delta->message || !e.delta->message->citations) return nullptr;
  return &*e.delta->message->citations;
}

// Text ids use the bare content index and reasoning ids a prefixed one. Index 1 gives "1" and
// "reasoning-1", so the two kinds never share an id.
std::string text_id(std::uint32_t index) { return std::to_string(index); }
std::string reasoning_id(std::uint32_t index) { return "reasoning-" + std::to_string(index); }

}  // namespace

JsonValue cohere_stream_tool_input(std::string_view arguments) {
  std::string_view trimmed = core::trim_unicode_whitespace(arguments);
  // Unlike the whole-reply rule, only empty or all-whitespace text means no arguments. "  " gives
  // {}, while "null" parses to the JSON value null.
  if (trimmed.empty()) return boost::json::object();
  auto parsed = core::json::parse_value(trimmed);
  if (!parsed.ok()) return JsonValue(arguments);
  return std::move(*parsed);
}

void CohereStreamState::fail(core::CoreError error, std::vector<StreamPart>& out) {
  out.emplace_back(StreamPart::Error{std::move(error)});
  // Setting failed_ keeps close() from adding the early-end error on top of this one.
  failed_ = true;
}

void CohereStreamState::on_decoder_error(std::string message, std::vector<StreamPart>& out) {
  fail(core::CoreError::invalid_response_data(std::move(message)), out);
}

void CohereStreamState::on_tool_call_start(const StreamEvent& event, std::vector<StreamPart>& out) {
  const JsonValue* calls = message_tool_calls(event);
  if (!calls) return;
  const JsonValue* function = member(calls, "function");
  ToolCallInProgress call{text_or_empty(string_member(calls, "id")),
                          text_or_empty(string_member(function, "name")),
                          text_or_empty(string_member(function, "arguments"))};
  StreamPart::ToolInputStart start;
  start.id = call.id;
  start.tool_name = call.name;
  out.emplace_back(std::move(start));
  // Arguments already present in the start event go out as a first delta and begin the accumulated
  // text.
  if (!call.arguments.empty())
    out.emplace_back(StreamPart::ToolInputDelta{call.id, call.arguments, std::nullopt});
  current_tool_call_ = std::move(call);  // an unfinished earlier call is dropped
}

bool CohereStreamState::on_event(std::string_view data, std::vector<StreamPart>& out) {
  // The vendor's own client ends the stream at this line; whether the answer was complete is
  // decided by close() from "message-end".
  if (data == "[DONE]") return false;
  auto read = read_cohere_stream_event(data);
  if (!read.ok()) {
    fail(std::move(read).error(), out);
    return false;
  }
  const StreamEvent& event = *read;
  const std::string_view type = event.type;
  const std::uint32_t index = event.index.value_or(0);

  if (type == "content-delta") {  // by far the most frequent
    const JsonValue* content = message_content(event);
    // A content delta without content adds nothing. A delta with "thinking" counts as reasoning
    // even if it also has "text".
    if (!content) return true;
    if (const auto* thinking = string_member(content, "thinking")) {
      out.emplace_back(
          StreamPart::ReasoningDelta{reasoning_id(index), text_or_empty(thinking), std::nullopt});
    } else if (const auto* text = string_member(content, "text")) {
      out.emplace_back(StreamPart::TextDelta{text_id(index), text_or_empty(text), std::nullopt});
    }
  } else if (type == "content-start") {
    const JsonValue* content = message_content(event);
    const auto* kind = string_member(content, "type");
    // Anything but an explicit "thinking" type, including missing content, opens a text block.
    if (kind && *kind == "thinking") {
      thinking_open_ = true;
      out.emplace_back(StreamPart::ReasoningStart{reasoning_id(index), std::nullopt});
    } else {
      out.emplace_back(StreamPart::TextStart{text_id(index), std::nullopt});
    }
  } else if (type == "content-end") {
    // The end kind comes from the thinking_open_ flag rather than from this event's content, so it
    // closes whichever kind was last opened. The index still comes from this event.
    if (thinking_open_) {
      thinking_open_ = false;
      out.emplace_back(StreamPart::ReasoningEnd{reasoning_id(index), std::nullopt});
    } else {
      out.emplace_back(StreamPart::TextEnd{text_id(index), std::nullopt});
    }
  } else if (type == "message-start") {
    StreamPart::ResponseMetadata meta;
    meta.id = event.id;
    out.emplace_back(std::move(meta));
  } else if (type == "tool-call-start") {
    on_tool_call_start(event, out);
  } else if (type == "tool-call-delta") {
    // Deltas with no open call, or with empty arguments, add nothing.
    if (!current_tool_call_) return true;
    const auto* piece = string_member(member(message_tool_calls(event), "function"), "arguments");
    if (!piece || piece->empty()) return true;
    current_tool_call_->arguments.append(piece->data(), piece->size());
    out.emplace_back(
        StreamPart::ToolInputDelta{current_tool_call_->id, text_or_empty(piece), std::nullopt});
  } else if (type == "tool-call-end") {
    if (!current_tool_call_) return true;
    ToolCallInProgress call = std::move(*current_tool_call_);
    current_tool_call_.reset();
    out.emplace_back(StreamPart::ToolInputEnd{call.id, std::nullopt});
    StreamPart::ToolCall tc;
    tc.tool_call_id = std::move(call.id);
    tc.tool_name = std::move(call.name);
    // The input is parsed only here, from all the accumulated arguments. Example: the pieces {"a":
    // and 1} give {"a":1}.
    tc.input = cohere_stream_tool_input(call.arguments);
    out.emplace_back(std::move(tc));
  } else if (type == "citation-start") {
    // The same Source a whole reply gives for its n-th citation.
    const JsonValue* citation = message_citation(event);
    if (citation && !citation->is_null())
      out.emplace_back(cohere_citation_source(*citation, citations_++));
  } else if (type == "message-end") {
    message_ended_ = true;
    if (event.delta) {
      // The finish reason and usage stay unset when the end event lacks them; close() then uses an
      // empty Usage.
      if (event.delta->finish_reason)
        finish_reason_ = map_cohere_finish_reason(*event.delta->finish_reason);
      if (event.delta->usage) usage_ = convert_cohere_usage(event.delta->usage->tokens);
    }
  }
  // "tool-plan-delta", "citation-end" and every other type carry nothing for the parts.
  return true;
}

void CohereStreamState::close(std::vector<StreamPart>& out) {
  if (!failed_ && !message_ended_)
    fail(core::CoreError::invalid_response_data(std::string(kStreamEndedEarly)), out);
  out.emplace_back(
      stream_finish(failed_, std::move(finish_reason_), usage_ ? std::move(*usage_) : core::Usage{},
                    JsonValue(boost::json::object{{"cohere", boost::json::object()}})));
}

core::StreamPartStreamPtr cohere_chat_stream_events(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::vector<core::Warning> warnings) {
  std::vector<StreamPart> start;
  // StreamStart with the body's warnings is queued before any event is read.
  start.emplace_back(StreamPart::StreamStart{std::move(warnings)});
  return sse_part_stream(std::move(decoder), std::move(start),
                         std::make_unique<CohereStreamState>());
}

}  // namespace welko::providers::cohere
