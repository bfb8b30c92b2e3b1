/*
 * Turns the server-sent events of a Gemini or Vertex streaming answer into provider-neutral stream
 * parts. `on_event` parses each chunk, emits response metadata once, keeps the latest usage and
 * prompt feedback, and hands the first candidate to `on_candidate`, which emits sources
 * deduplicated by URL, passes each part to `on_part` and records the finish reason. At most one
 * text or reasoning block is open at a time. It is closed when the other kind, inline data or a
 * finish reason arrives. Metadata gathered across chunks is held in fields until `close` moves it
 * into the finish part, and `on_body_end` decides whether an answer without a finish reason is an
 * error.
 */
#include "providers/google/gemini_stream.hpp"

#include "core/json/json_writer.hpp"
#include "providers/google/gemini_response.hpp"

namespace welko::providers::google {
namespace {

using boost::json::object;
using core::JsonValue;
using core::StreamPart;

// Moves the value out of the optional, which stays engaged, so each field is read this way only
// once, in `close`.
JsonValue slot(std::optional<JsonValue>& v) { return v ? std::move(*v) : JsonValue(nullptr); }

}  // namespace

std::string_view GeminiStreamState::key() const {
  // The metadata key is "google" for Gemini and "googleVertex" for Vertex.
  return flavor_ == GeminiFlavor::Gemini ? "google" : "googleVertex";
}

void GeminiStreamState::error(core::CoreError e, std::vector<StreamPart>& out) {
  out.emplace_back(StreamPart::Error{std::move(e)});
  // `errored_` is later handed to `stream_finish` by `close`.
  errored_ = true;
}

void GeminiStreamState::on_decoder_error(std::string message, std::vector<StreamPart>& out) {
  error(core::CoreError::invalid_response_data(std::move(message)), out);
}

void GeminiStreamState::on_body_end(std::vector<StreamPart>& out) {
  // A finish reason already recorded means the body ended normally.
  if (finish_reason_) return;
  // A prompt the service refused is answered with "promptFeedback" -> "blockReason" and no
  // candidate, so no finish reason ever comes: the answer is complete, not cut. It ends as a
  // content filter with the block reason as the raw reason (the feedback is in the metadata).
  const boost::json::string* blocked =
      prompt_feedback_ ? string_member(*prompt_feedback_, "blockReason") : nullptr;
  if (blocked) {
    finish_reason_ =
        core::FinishReason{core::UnifiedFinishReason::ContentFilter, std::string(*blocked)};
    return;
  }
  // Without a finish reason or a block reason, the stream was cut short.
  error(core::CoreError::invalid_response_data(std::string(kStreamEndedEarly)), out);
}

void GeminiStreamState::close_text(std::vector<StreamPart>& out) {
  // A no-op when no block is open, so callers may close unconditionally.
  if (!text_block_) return;
  out.emplace_back(StreamPart::TextEnd{std::move(*text_block_), std::nullopt});
  text_block_.reset();
}

void GeminiStreamState::close_reasoning(std::vector<StreamPart>& out) {
  if (!reasoning_block_) return;
  out.emplace_back(StreamPart::ReasoningEnd{std::move(*reasoning_block_), std::nullopt});
  reasoning_block_.reset();
}

// Returns false only when the chunk fails to parse, after emitting an Error part.
bool GeminiStreamState::on_event(std::string_view data, std::vector<StreamPart>& out) {
  auto parsed = parse_gemini_stream_chunk(data);
  if (!parsed.ok()) {
    error(std::move(parsed).error(), out);
    return false;
  }
  StreamChunk& chunk = *parsed;
  // Metadata is emitted only from the first chunk that carries a response id. Vertex adds the date
  // given at construction as the timestamp.
  if (!metadata_sent_ && chunk.response_id) {
    metadata_sent_ = true;
    StreamPart::ResponseMetadata meta;
    meta.id = std::move(chunk.response_id);
    if (flavor_ == GeminiFlavor::Vertex) meta.timestamp = date_;
    meta.model_id = std::move(chunk.model_version);
    out.emplace_back(std::move(meta));
  }
  // Each chunk with usage replaces the previous value, so the last report wins.
  if (chunk.usage_metadata) {
    usage_ = convert_gemini_usage(*chunk.usage_metadata);
    usage_metadata_ = gemini_usage_metadata_to_value(*chunk.usage_metadata);
  }
  if (chunk.prompt_feedback) prompt_feedback_ = std::move(chunk.prompt_feedback);
  // Only the first candidate of a chunk is read.
  if (chunk.candidates && !chunk.candidates->empty()) on_candidate(chunk.candidates->front(), out);
  return true;
}

void GeminiStreamState::on_candidate(Candidate& candidate, std::vector<StreamPart>& out) {
  // Copied rather than moved, because the grounding metadata is read again just below.
  if (candidate.grounding_metadata) grounding_metadata_ = candidate.grounding_metadata;
  if (candidate.url_context_metadata)
    url_context_metadata_ = std::move(candidate.url_context_metadata);

  const JsonValue* grounding =
      candidate.grounding_metadata ? &*candidate.grounding_metadata : nullptr;
  // The counter advances for every source the helper returns, including sources dropped here for
  // lacking a URL or repeating an earlier one, so emitted ids can skip numbers.
  for (auto& source : gemini_grounding_sources(grounding, source_counter_)) {
    if (!source.url) continue;
    if (!emitted_urls_.insert(*source.url).second) continue;
    out.emplace_back(std::move(source));
  }

  if (candidate.content && candidate.content->parts) {
    for (const JsonValue& part : *candidate.content->parts) on_part(part, out);
  }

  if (candidate.finish_reason) {
    // Open blocks are ended before the finish reason is recorded, so their End parts come before
    // the finish part.
    close_text(out);
    close_reasoning(out);
    if (candidate.safety_ratings) {
      safety_ratings_ = JsonValue(
          boost::json::array(candidate.safety_ratings->begin(), candidate.safety_ratings->end()));
    }
    if (candidate.finish_message) finish_message_ = JsonValue(*candidate.finish_message);
    // `has_function_call_` spans all earlier chunks, so a function call in any chunk turns "STOP"
    // into tool-calls.
    finish_reason_ = map_gemini_finish_reason(*candidate.finish_reason, has_function_call_);
  }
}

void GeminiStreamState::on_part(const JsonValue& part, std::vector<StreamPart>& out) {
  const bool gemini = flavor_ == GeminiFlavor::Gemini;
  std::optional<JsonValue> signature;
  // Thought signatures are attached only for the Gemini flavor.
  if (gemini) signature = signature_metadata(key(), part);

  if (const boost::json::string* text = string_member(part, "text")) {
    // Empty text carries only a signature. It goes as an empty delta to the open text block, or
    // else to the open reasoning block. With no signature or no open block, the part is dropped.
    if (text->empty()) {
      if (!signature) return;
      if (text_block_) {
        out.emplace_back(StreamPart::TextDelta{*text_block_, std::string(), std::move(signature)});
      } else if (reasoning_block_) {
        out.emplace_back(
            StreamPart::ReasoningDelta{*reasoning_block_, std::string(), std::move(signature)});
      }
      return;
    }
    const JsonValue* thought = member(part, "thought");
    // The "thought" flag is honoured only for Gemini; a Vertex thought arrives as ordinary text.
    const bool reasoning = gemini && thought && thought->is_bool() && thought->get_bool();
    if (reasoning) {
      // Switching between text and reasoning ends the other block first.
      close_text(out);
      if (!reasoning_block_) {
        reasoning_block_ = next_id();
        // The start part gets a copy of the signature, and the delta below takes the moved
        // original.
        out.emplace_back(StreamPart::ReasoningStart{*reasoning_block_, signature});
      }
      out.emplace_back(
          StreamPart::ReasoningDelta{*reasoning_block_, std::string(*text), std::move(signature)});
    } else {
      close_reasoning(out);
      if (!text_block_) {
        text_block_ = next_id();
        out.emplace_back(StreamPart::TextStart{*text_block_, signature});
      }
      out.emplace_back(
          StreamPart::TextDelta{*text_block_, std::string(*text), std::move(signature)});
    }
    return;
  }

  if (const JsonValue* call = member(part, "functionCall")) {
    std::string name;
    if (const boost::json::string* n = string_member(*call, "name")) name = std::string(*n);
    std::string id;
    // A service-given id still advances `counter_`.
    if (const boost::json::string* given = string_member(*call, "id")) {
      id = std::string(*given);
      ++counter_;
    } else {
      id = "call-" + next_id();
    }
    const JsonValue* args = member(*call, "args");
    // A missing "args" becomes an empty object. The whole input goes out as one serialized delta
    // between the start and end parts.
    JsonValue input = args ? *args : JsonValue(object{});
    StreamPart::ToolInputStart start;
    start.id = id;
    start.tool_name = name;
    out.emplace_back(std::move(start));
    out.emplace_back(
        StreamPart::ToolInputDelta{id, core::json::value_to_string(input), std::nullopt});
    out.emplace_back(StreamPart::ToolInputEnd{id, std::nullopt});
    StreamPart::ToolCall tc;
    tc.tool_call_id = std::move(id);
    tc.tool_name = std::move(name);
    tc.input = std::move(input);
    // The raw thought signature is copied for both flavors; the keyed metadata is present only for
    // Gemini.
    if (const boost::json::string* s = string_member(part, "thoughtSignature")) {
      tc.thought_signature = std::string(*s);
    }
    tc.provider_metadata = std::move(signature);
    out.emplace_back(std::move(tc));
    has_function_call_ = true;
    return;
  }

  if (const JsonValue* code = member(part, "executableCode")) {
    const boost::json::string* source = string_member(*code, "code");
    // Missing or empty code drops the part without consuming an id.
    if (!source || source->empty()) return;
    std::string id = "call-" + next_id();
    // Remembered so that the next "codeExecutionResult" pairs with this call; a second
    // "executableCode" before a result replaces it.
    pending_code_ = id;
    StreamPart::ToolCall tc;
    tc.tool_call_id = std::move(id);
    tc.tool_name = "code_execution";
    tc.input = *code;
    out.emplace_back(std::move(tc));
    return;
  }

  if (const JsonValue* result = member(part, "codeExecutionResult")) {
    // A result with no pending code call is dropped.
    if (!pending_code_) return;
    StreamPart::ToolResult tr;
    tr.tool_call_id = std::move(*pending_code_);
    pending_code_.reset();
    tr.tool_name = "code_execution";
    tr.result = code_execution_result(*result);
    out.emplace_back(std::move(tr));
    return;
  }

  if (const JsonValue* tool = member(part, "toolCall")) {
    const boost::json::string* type = string_member(*tool, "toolType");
    std::string tool_type = type ? std::string(*type) : std::string();
    std::string id;
    if (const boost::json::string* given = string_member(*tool, "id")) {
      id = std::string(*given);
      ++counter_;
    } else {
      id = "call-" + next_id();
    }
    // Kept for pairing with the next "toolResponse".
    pending_server_ = id;
    const JsonValue* args = member(*tool, "args");
    StreamPart::ToolCall tc;
    tc.tool_call_id = id;
    tc.tool_name = "server:" + tool_type;
    tc.input = args ? *args : JsonValue(object{});
    if (gemini) tc.provider_metadata = server_tool_metadata(key(), id, tool_type, part);
    out.emplace_back(std::move(tc));
    return;
  }

  if (const JsonValue* response = member(part, "toolResponse")) {
    std::string tool_type;
    if (gemini) {
      if (const boost::json::string* type = string_member(*response, "toolType")) {
        tool_type = std::string(*type);
      }
    }
    // The pending call id wins over the response's own "id". Either one advances `counter_`, and a
    // fresh id is generated only when neither exists.
    std::optional<std::string> taken = std::move(pending_server_);
    pending_server_.reset();
    std::optional<std::string> id = tool_call_id_or_json_id(std::move(taken), *response);
    std::string call_id;
    if (id) {
      call_id = std::move(*id);
      ++counter_;
    } else {
      call_id = "call-" + next_id();
    }
    const JsonValue* body = member(*response, "response");
    StreamPart::ToolResult tr;
    tr.tool_call_id = call_id;
    // For Vertex, the tool name is empty and no metadata is attached.
    tr.tool_name = gemini ? "server:" + tool_type : std::string();
    tr.result = body ? *body : JsonValue(object{});
    if (gemini) tr.provider_metadata = server_tool_metadata(key(), call_id, tool_type, part);
    out.emplace_back(std::move(tr));
    return;
  }

  if (const JsonValue* data = member(part, "inlineData")) {
    // Inline data ends any open block, so the file is not emitted in the middle of text or
    // reasoning.
    close_text(out);
    close_reasoning(out);
    if (auto file = inline_data_file(*data, std::move(signature))) {
      out.emplace_back(std::move(*file));
    }
  }
}

void GeminiStreamState::close(std::vector<StreamPart>& out) {
  close_text(out);
  close_reasoning(out);
  // All six keys are always present, holding null where nothing arrived.
  object inner;
  inner.reserve(6);
  inner.emplace("promptFeedback", slot(prompt_feedback_));
  inner.emplace("groundingMetadata", slot(grounding_metadata_));
  inner.emplace("urlContextMetadata", slot(url_context_metadata_));
  inner.emplace("safetyRatings", slot(safety_ratings_));
  inner.emplace("usageMetadata", slot(usage_metadata_));
  inner.emplace("finishMessage", slot(finish_message_));
  object metadata;
  metadata.emplace(key(), std::move(inner));

  // The finish reason may be empty here, for example after a parse error, and `errored_` goes
  // along with it.
  out.emplace_back(stream_finish(errored_, std::move(finish_reason_), std::move(usage_),
                                 JsonValue(std::move(metadata))));
}

core::StreamPartStreamPtr gemini_chat_stream_events(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder, GeminiFlavor flavor,
    std::vector<core::Warning> warnings, std::optional<std::string> date) {
  std::vector<StreamPart> start;
  // StreamStart with the warnings precedes every part derived from events.
  start.emplace_back(StreamPart::StreamStart{std::move(warnings)});
  return sse_part_stream(std::move(decoder), std::move(start),
                         std::make_unique<GeminiStreamState>(flavor, std::move(date)));
}

}  // namespace welko::providers::google
