/*
 * Turns the chunks of a streamed xAI chat answer into stream parts and keeps whatever must span
 * chunks in XaiStreamState. on_chunk_value checks a decoded event for a top-level "error", reads
 * it with read_xai_stream_chunk and hands it to on_chunk. on_chunk emits metadata, sources and the
 * first answer's text, reasoning and tool input. Started text and reasoning parts are recorded in
 * part_ended_ and part_order_, and tool calls gather in pending_tool_calls_ until a finish reason
 * or close flushes them. close ends what is still open and emits Finish last;
 * xai_chat_stream_events puts StreamStart in front and runs the state through sse_part_stream.
 */
#include "providers/xai/xai_stream.hpp"

#include "core/json/json_reader.hpp"
#include "core/records/choice_index.hpp"
#include "providers/openai/chat_response.hpp"
#include "providers/xai/xai_response.hpp"
#include "providers/xai/xai_timestamp.hpp"

namespace welko::providers::xai {

using core::JsonValue;
using core::StreamPart;

// An object's "error" member is checked before the chunk is read: a string becomes the message,
// any other value gives "Unknown stream error", and the raw event text becomes the response body.
// A chunk that does not read as XaiStreamChunk fails with the reader's error; both failures go to
// fail and return false.
bool XaiStreamState::on_chunk_value(JsonValue& value, std::string_view data,
                                    std::vector<StreamPart>& out) {
  if (value.is_object()) {
    if (const JsonValue* e = value.get_object().if_contains("error")) {
      core::ApiCallInfo info;
      info.message = e->is_string() ? std::string(e->get_string()) : "Unknown stream error";
      info.response_body = std::string(data);
      fail(core::CoreError::api_call(std::move(info)), out);
      return false;
    }
  }
  auto chunk = read_xai_stream_chunk(value);
  if (!chunk.ok()) {
    fail(std::move(chunk).error(), out);
    return false;
  }
  on_chunk(*chunk, out);
  return true;
}

// Ends the open reasoning part at most once, because the part_ended_ flag stops close from ending
// it again. Text, refusal and tool input call this first, so reasoning ends before they begin.
void XaiStreamState::close_open_reasoning(std::vector<StreamPart>& out) {
  if (!open_reasoning_id_) return;
  bool& ended = part_ended_[*open_reasoning_id_];
  if (!ended) {
    ended = true;
    out.emplace_back(StreamPart::ReasoningEnd{*open_reasoning_id_, std::nullopt});
  }
  open_reasoning_id_.reset();
}

// Completes pending calls in the order their index first appeared, not in the map's numeric order.
// Each gives ToolInputEnd, then a ToolCall built from openai_tool_input of the joined arguments.
// Clearing both containers means the flush at close emits nothing when a finish reason has already
// flushed.
void XaiStreamState::flush_tool_calls(std::vector<StreamPart>& out) {
  for (std::uint64_t index : tool_call_order_) {
    auto it = pending_tool_calls_.find(index);
    if (it == pending_tool_calls_.end()) continue;
    PendingToolCall& call = it->second;
    // Built before the moves below, so the end part gets the id while it is still in call.
    out.emplace_back(StreamPart::ToolInputEnd{call.id, std::nullopt});
    StreamPart::ToolCall tc;
    tc.input = openai::openai_tool_input(call.arguments);
    tc.tool_call_id = std::move(call.id);
    tc.tool_name = std::move(call.name);
    out.emplace_back(std::move(tc));
  }
  pending_tool_calls_.clear();
  tool_call_order_.clear();
}

void XaiStreamState::text_delta(const std::string& message_id, std::string text,
                                std::vector<StreamPart>& out) {
  std::string id = "text-" + message_id;
  // try_emplace succeeds only for a new id, so TextStart comes once: two chunks with id "c1" give
  // TextStart, TextDelta, TextDelta, all "text-c1".
  if (part_ended_.try_emplace(id, false).second) {
    part_order_.push_back(id);
    out.emplace_back(StreamPart::TextStart{id, std::nullopt});
  }
  out.emplace_back(StreamPart::TextDelta{std::move(id), std::move(text), std::nullopt});
}

void XaiStreamState::on_chunk(XaiStreamChunk& chunk, std::vector<StreamPart>& out) {
  // Sent once, from the first chunk with an id or a model; a missing "created" leaves the
  // timestamp absent.
  if (!metadata_sent_ && (chunk.id || chunk.model)) {
    metadata_sent_ = true;
    StreamPart::ResponseMetadata meta;
    meta.id = chunk.id;
    meta.timestamp = unix_seconds_to_rfc3339(chunk.created);
    meta.model_id = std::move(chunk.model);
    out.emplace_back(std::move(meta));
  }
  if (chunk.citations) {
    for (std::string& url : *chunk.citations) {
      StreamPart::Source source;
      source.id = next_xai_source_id();
      source.source_type = "url";
      source.url = std::move(url);
      out.emplace_back(std::move(source));
    }
  }
  if (chunk.usage) usage_ = convert_xai_usage(*chunk.usage);

  for (XaiStreamChoice& choice : chunk.choices) {
    if (!core::is_first_choice(choice.index)) continue;
    // Without a chunk id, the first answer's index.
    const std::string message_id = chunk.id ? *chunk.id : std::string("0");
    XaiDelta& delta = choice.delta;
    // Each piece carries the entries of its own tokens: they are added up.
    if (choice.logprobs) openai::join_openai_logprobs(*choice.logprobs, logprobs_);

    if (delta.content && !delta.content->empty()) {
      close_open_reasoning(out);
      if (!is_xai_assistant_echo(&request_messages_, *delta.content))
        text_delta(message_id, std::move(*delta.content), out);
    }
    // A refusal streams as the answer's text; the Finish metadata says it was one.
    if (delta.refusal && !delta.refusal->empty()) {
      close_open_reasoning(out);
      refused_ = true;
      text_delta(message_id, std::move(*delta.refusal), out);
    }

    if (delta.reasoning_content && !delta.reasoning_content->empty()) {
      std::string id = "reasoning-" + message_id;
      std::string& last = last_reasoning_delta_[id];
      // The service repeats a reasoning delta at times; a repeat adds nothing.
      if (last != *delta.reasoning_content) {
        last = *delta.reasoning_content;
        // Only the first delta of a reasoning id starts the part and marks it as the open one that
        // text or tool input will end.
        if (part_ended_.try_emplace(id, false).second) {
          part_order_.push_back(id);
          open_reasoning_id_ = id;
          out.emplace_back(StreamPart::ReasoningStart{id, std::nullopt});
        }
        out.emplace_back(StreamPart::ReasoningDelta{
            std::move(id), std::move(*delta.reasoning_content), std::nullopt});
      }
    }

    if (delta.tool_calls) {
      close_open_reasoning(out);
      for (XaiDeltaToolCall& d : *delta.tool_calls) {
        const std::uint64_t index = d.index.value_or(0);
        std::optional<std::string>* arguments = d.function ? &d.function->arguments : nullptr;
        auto it = pending_tool_calls_.find(index);
        // The first piece of an index fixes the call's id and name, empty when missing, and starts
        // its input; a piece without argument text emits no delta.
        if (it == pending_tool_calls_.end()) {
          PendingToolCall call;
          call.id = d.id ? std::move(*d.id) : std::string();
          call.name = d.function && d.function->name ? std::move(*d.function->name) : std::string();
          it = pending_tool_calls_.emplace(index, std::move(call)).first;
          tool_call_order_.push_back(index);
          StreamPart::ToolInputStart start;
          start.id = it->second.id;
          start.tool_name = it->second.name;
          out.emplace_back(std::move(start));
          if (!arguments || !*arguments || (*arguments)->empty()) continue;
        } else if (!arguments || !*arguments) {
          continue;  // a later id or name never renames a call
        }
        // Argument text is appended and also sent on: the pieces "{\"a\"" and ":1}" leave the
        // arguments {"a":1} for the ToolCall.
        it->second.arguments += **arguments;
        out.emplace_back(
            StreamPart::ToolInputDelta{it->second.id, std::move(**arguments), std::nullopt});
      }
    }

    if (choice.finish_reason) {
      saw_finish_reason_ = true;
      finish_reason_ = map_xai_finish_reason(*choice.finish_reason);
      // Tool calls complete as soon as a finish reason arrives; a later finish reason overwrites
      // the stored one.
      flush_tool_calls(out);
    }
  }
}

void XaiStreamState::close(std::vector<StreamPart>& out) {
  // Unended parts end in the order they started; the "reasoning-" prefix tells a reasoning part
  // from a text one.
  for (const std::string& id : part_order_) {
    if (part_ended_[id]) continue;
    if (id.starts_with("reasoning-")) {
      out.emplace_back(StreamPart::ReasoningEnd{id, std::nullopt});
    } else {
      out.emplace_back(StreamPart::TextEnd{id, std::nullopt});
    }
  }
  flush_tool_calls(out);
  StreamPart::Finish finish;
  // After a failure the answer is not complete, whatever finish reason came before it.
  if (failed_) {
    finish.finish_reason = core::FinishReason{core::UnifiedFinishReason::Error, std::nullopt};
  } else {
    finish.finish_reason = finish_reason_
                               ? std::move(*finish_reason_)
                               : core::FinishReason{core::UnifiedFinishReason::Other, std::nullopt};
  }
  finish.usage = usage_ ? std::move(*usage_) : xai_zero_usage();
  finish.provider_metadata = xai_provider_metadata(std::move(logprobs_), refused_);
  out.emplace_back(std::move(finish));
}

core::StreamPartStreamPtr xai_chat_stream_events(
    std::unique_ptr<core::AsyncStream<transport::SseItem>> decoder,
    std::optional<transport::SseItem> first, std::vector<core::Warning> warnings,
    JsonValue request_messages) {
  std::vector<StreamPart> start;
  start.emplace_back(StreamPart::StreamStart{std::move(warnings)});
  return sse_part_stream(std::move(decoder), std::move(first), std::move(start),
                         std::make_unique<XaiStreamState>(std::move(request_messages)));
}

}  // namespace welko::providers::xai
