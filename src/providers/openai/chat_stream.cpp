/*
 * Turns the data of each server-sent event of a streamed chat-completions answer into stream
 * parts, keeping across events the state of one text block, one reasoning block and the pending
 * tool calls. on_event reads a chunk, either straight from its text or from a parsed tree, records
 * any usage and hands the chunk to on_chunk. on_chunk sends response metadata once and passes only
 * the first choice to on_choice. finish_blocks ends open blocks on a finish reason and again in
 * close, which appends Finish with logprobs, prediction counts and the refusal flag. The caller
 * calls close after any false return, a decoder error or the end of the body.
 */
#include "providers/openai/chat_stream.hpp"

#include <deque>

#include "core/json/json_reader.hpp"
#include "core/records/choice_index.hpp"
#include "providers/openai/chat_response.hpp"
#include "transport/request/api_error.hpp"

namespace welko::providers::openai {
namespace {

using core::JsonValue;
using core::StreamPart;

// Only the first choice is read, so fixed ids serve; reasoning that resumes after text opens again
// under the same "reasoning-0".
constexpr std::string_view kTextId = "0";
constexpr std::string_view kReasoningId = "reasoning-0";

}  // namespace

// errored_ stops on_body_end from adding a second Error part, and close hands it to stream_finish.
void OpenAIChatStreamState::error(core::CoreError e, std::vector<StreamPart>& out) {
  out.emplace_back(StreamPart::Error{std::move(e)});
  errored_ = true;
}

void OpenAIChatStreamState::on_decoder_error(std::string message, std::vector<StreamPart>& out) {
  error(core::CoreError::invalid_response_data(std::move(message)), out);
}

// Any one of "[DONE]", a recorded finish reason or an earlier Error makes the end normal: a body
// ending just after finish_reason "stop" adds no part.
void OpenAIChatStreamState::on_body_end(std::vector<StreamPart>& out) {
  if (done_seen_ || finish_reason_ || errored_) return;
  error(core::CoreError::invalid_response_data(std::string(kStreamEndedEarly)), out);
}

void OpenAIChatStreamState::end_reasoning(std::vector<StreamPart>& out) {
  if (!reasoning_open_) return;
  reasoning_open_ = false;
  out.emplace_back(StreamPart::ReasoningEnd{std::string(kReasoningId), std::nullopt});
}

// Emits ReasoningEnd, TextEnd, then for each call its ToolInputEnd and ToolCall in first-seen
// order; clearing both containers leaves close nothing to repeat and makes a later delta with a
// known index start a new call.
void OpenAIChatStreamState::finish_blocks(std::vector<StreamPart>& out) {
  end_reasoning(out);
  if (text_open_) {
    text_open_ = false;
    out.emplace_back(StreamPart::TextEnd{std::string(kTextId), std::nullopt});
  }
  for (PendingToolCall& call : tool_calls_) {
    // The id is copied here before it is moved into the ToolCall below, so this order is needed.
    out.emplace_back(StreamPart::ToolInputEnd{call.id, std::nullopt});
    StreamPart::ToolCall tc;
    tc.tool_call_id = std::move(call.id);
    tc.tool_name = std::move(call.name);
    tc.input = openai_tool_input(call.arguments);
    out.emplace_back(std::move(tc));
  }
  tool_calls_.clear();
  tool_call_slot_.clear();
}

bool OpenAIChatStreamState::on_event(std::string_view data, std::vector<StreamPart>& out) {
  if (data == "[DONE]") {
    done_seen_ = true;
    return false;
  }
  // A plain chunk is read straight from its text. The tree route takes the rest: raw chunks
  // (they hand the tree on), a usage under a member of the service's own (the text route
  // declines only "x_groq" by name), and whatever the text route declines.
  if (!include_raw_chunks_ && (!stream_usage_key_ || *stream_usage_key_ == "x_groq")) {
    if (auto chunk = read_stream_chunk_text(data)) {
      on_chunk(*chunk, out);
      return true;
    }
  }
  auto parsed = core::json::parse_value(data);
  if (!parsed.ok()) {
    error(std::move(parsed).error(), out);
    return false;
  }
  JsonValue& value = *parsed;
  // Raw copies the whole tree before anything else reads it, so even an error chunk appears first
  // as Raw.
  if (include_raw_chunks_) out.emplace_back(StreamPart::Raw{value});

  std::optional<JsonValue> usage_value;
  if (value.is_object()) {
    const boost::json::object& obj = value.get_object();
    // An "error" member ends the stream before usage or choices are read, so that chunk's usage is
    // not recorded.
    if (const JsonValue* e = obj.if_contains("error")) {
      error(transport::parse_error_object(*e), out);
      return false;
    }
    if (stream_usage_key_) {
      const JsonValue* holder = obj.if_contains(*stream_usage_key_);
      if (holder && holder->is_object()) {
        if (const JsonValue* u = holder->get_object().if_contains("usage")) usage_value = *u;
      }
    } else if (const JsonValue* u = obj.if_contains("usage")) {
      usage_value = *u;
    }
  }

  auto chunk = read_stream_chunk(value);
  if (!chunk.ok()) {
    error(std::move(chunk).error(), out);
    return false;
  }

  // Usage yields no part: taking it before the chunk's parts keeps their order.
  if (usage_value) {
    // The reader is given a copy so usage_value stays whole for Usage::raw; a usage that does not
    // read is ignored and the earlier one kept, while each one that reads replaces it.
    JsonValue copy = *usage_value;
    if (auto record = read_usage_response(copy); record.ok()) {
      usage_ = convert_openai_usage(*record, std::move(*usage_value));
      last_usage_record_ = std::move(*record);
    }
  }
  on_chunk(*chunk, out);
  return true;
}

void OpenAIChatStreamState::on_chunk(StreamChunk& chunk, std::vector<StreamPart>& out) {
  // Azure's content filter opens a stream with a frame of its own whose id and model are empty
  // (and created 0): such a frame says nothing about the answer, so it fixes nothing, and an
  // empty one of the two is not reported.
  const bool has_id = chunk.id && !chunk.id->empty();
  const bool has_model = chunk.model && !chunk.model->empty();
  // A frame with empty id and model sends nothing; the first later frame with either one sends the
  // metadata, with its own created time.
  if (!metadata_sent_ && (has_id || has_model)) {
    metadata_sent_ = true;
    StreamPart::ResponseMetadata meta;
    if (has_id) meta.id = std::move(chunk.id);
    if (chunk.created) meta.timestamp = openai_created_timestamp(*chunk.created);
    if (has_model) meta.model_id = std::move(chunk.model);
    out.emplace_back(std::move(meta));
  }
  for (StreamChoice& choice : chunk.choices) {
    // Choices other than the first are skipped whole, logprobs and finish reason included.
    if (core::is_first_choice(choice.index)) on_choice(choice, out);
  }
}

void OpenAIChatStreamState::text_delta(std::string text, std::vector<StreamPart>& out) {
  end_reasoning(out);
  if (!text_open_) {
    text_open_ = true;
    out.emplace_back(StreamPart::TextStart{std::string(kTextId), std::nullopt});
  }
  out.emplace_back(StreamPart::TextDelta{std::string(kTextId), std::move(text), std::nullopt});
}

void OpenAIChatStreamState::on_choice(StreamChoice& choice, std::vector<StreamPart>& out) {
  // Each piece carries the entries of its own tokens: they are added up.
  if (choice.logprobs) join_openai_logprobs(*choice.logprobs, logprobs_);
  Delta& delta = choice.delta;

  // No fall-back from an empty reasoning_content to reasoning.
  std::optional<std::string>& reasoning =
      delta.reasoning_content ? delta.reasoning_content : delta.reasoning;
  if (reasoning && !reasoning->empty()) {
    if (!reasoning_open_) {
      reasoning_open_ = true;
      out.emplace_back(StreamPart::ReasoningStart{std::string(kReasoningId), std::nullopt});
    }
    out.emplace_back(
        StreamPart::ReasoningDelta{std::string(kReasoningId), std::move(*reasoning), std::nullopt});
  }

  // A present but empty content still opens the text block and appends an empty delta.
  if (delta.content) text_delta(std::move(*delta.content), out);
  // A refusal streams as the answer's text; the first chunk's empty one opens nothing.
  if (delta.refusal && !delta.refusal->empty()) {
    refused_ = true;
    text_delta(std::move(*delta.refusal), out);
  }

  if (delta.tool_calls) {
    end_reasoning(out);
    for (DeltaToolCall& d : *delta.tool_calls) {
      // The value is the position the call gets if new: tool_calls_.size() before the push_back
      // below.
      auto [slot, created] = tool_call_slot_.try_emplace(d.index, tool_calls_.size());
      if (created) {
        // Ids and names come only with the first delta of an index; later ones cannot rename it.
        std::string name =
            d.function && d.function->name ? std::move(*d.function->name) : std::string();
        tool_calls_.push_back(
            {d.index, d.id ? std::move(*d.id) : std::string(), std::move(name), {}});
        StreamPart::ToolInputStart start;
        start.id = tool_calls_.back().id;
        start.tool_name = tool_calls_.back().name;
        out.emplace_back(std::move(start));
      }
      // The pointer is taken after any push_back, so growth of the vector cannot leave it
      // dangling.
      PendingToolCall* entry = &tool_calls_[slot->second];
      if (d.function && d.function->arguments) {
        std::string& fragment = *d.function->arguments;
        // Only the empty arguments of a call's first delta are dropped; later empty fragments
        // still yield a delta.
        if (created && fragment.empty()) continue;
        entry->arguments += fragment;
        out.emplace_back(StreamPart::ToolInputDelta{entry->id, std::move(fragment), std::nullopt});
      }
    }
  }

  if (delta.annotations) {
    for (std::size_t i = 0; i < delta.annotations->size(); ++i) {
      if (auto source = openai_url_citation_source((*delta.annotations)[i], i))
        out.emplace_back(std::move(*source));
    }
  }

  // Blocks close before the reason is stored; a later finish reason for the first choice replaces
  // the earlier one.
  if (choice.finish_reason) {
    finish_blocks(out);
    finish_reason_ = map_openai_finish_reason(*choice.finish_reason);
  }
}

void OpenAIChatStreamState::close(std::vector<StreamPart>& out) {
  finish_blocks(out);
  boost::json::object metadata;
  if (logprobs_) metadata.emplace("logprobs", std::move(*logprobs_));
  if (last_usage_record_ && last_usage_record_->completion_tokens_details) {
    const CompletionTokensDetails& d = *last_usage_record_->completion_tokens_details;
    if (d.accepted_prediction_tokens) {
      metadata.emplace("acceptedPredictionTokens",
                       static_cast<std::uint64_t>(*d.accepted_prediction_tokens));
    }
    if (d.rejected_prediction_tokens) {
      metadata.emplace("rejectedPredictionTokens",
                       static_cast<std::uint64_t>(*d.rejected_prediction_tokens));
    }
  }
  if (refused_) metadata.emplace("refusal", true);
  // The provider map holds only "openai", even when the metadata object is empty.
  out.emplace_back(stream_finish(errored_, std::move(finish_reason_), std::move(usage_),
                                 boost::json::object{{"openai", std::move(metadata)}}));
}

core::StreamPartStreamPtr openai_chat_stream_events(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::optional<transport::SseItem> first, std::vector<core::Warning> warnings,
    std::optional<std::string> stream_usage_key, bool include_raw_chunks) {
  // StreamStart with the warnings goes out before any event, including the already-taken first
  // one.
  std::vector<StreamPart> start;
  start.emplace_back(StreamPart::StreamStart{std::move(warnings)});
  return sse_part_stream(
      std::move(decoder), std::move(first), std::move(start),
      std::make_unique<OpenAIChatStreamState>(std::move(stream_usage_key), include_raw_chunks));
}

}  // namespace welko::providers::openai
