#include "providers/bedrock/converse_stream.hpp"

#include <boost/json/object.hpp>
#include <limits>
#include <map>

#include "core/json/json_reader.hpp"
#include "core/text/base64.hpp"
#include "providers/aws/event_stream.hpp"
#include "providers/bedrock/bedrock_mapping.hpp"
#include "providers/bedrock/converse_response.hpp"
#include "providers/json_members.hpp"
#include "providers/sse_part_stream.hpp"

namespace welko::providers::bedrock {
namespace {

using core::JsonValue;
using core::StreamPart;

const JsonValue* string_member(const JsonValue* v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m && m->is_string() ? m : nullptr;
}

std::optional<std::uint64_t> block_index(const JsonValue& event) {
  const JsonValue* v = member(&event, "contentBlockIndex");
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Base64 pieces joined as one text. Two pieces that each decode join as the Base64 of their bytes
// together, since texts with padding do not join as text; otherwise the piece is appended as text
// (pieces cut from one Base64 text at any offset, which do not decode on their own, thus come back
// as that text). Each piece costs its own size: whether the text so far decodes is known from what
// was scanned as it came, and a join of bytes rewrites only the padded last quantum.
class Base64Join {
 public:
  void add(std::string_view piece) {
    if (!text_) {
      text_.emplace();
      append_text(piece);
      return;
    }
    if (!decodes()) {
      append_text(piece);
      return;
    }
    auto tail = core::base64_decode(piece);
    // Unpadded Base64 ends on a whole quantum: the bytes of both are then the texts joined.
    if (!tail.ok() || first_pad_ == std::string::npos) {
      append_text(piece);
      return;
    }
    // The last quantum holds one or two bytes: they go before the piece's bytes, encoded again.
    const std::size_t last = text_->size() - 4;
    auto bytes = core::base64_decode(std::string_view(*text_).substr(last));
    bytes->append(*tail);
    text_->resize(last);
    first_pad_ = std::string::npos;
    append_text(core::base64_encode(*bytes));
  }
  // The joined text, or none when nothing was added; empties the join.
  std::optional<std::string> take() {
    std::optional<std::string> out = std::move(text_);
    reset();
    return out;
  }
  void reset() {
    text_.reset();
    foreign_ = false;
    first_pad_ = std::string::npos;
  }

 private:
  static bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  }
  void append_text(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == '=') {
        if (first_pad_ == std::string::npos) first_pad_ = text_->size() + i;
      } else if (!in_alphabet(piece[i])) {
        foreign_ = true;
      }
    }
    text_->append(piece);
  }
  // Whether the text decodes: no character outside the alphabet, whole quanta, padding only in the
  // last one, which decodes on its own (the decoder checks the padding's form and unused bits).
  bool decodes() const {
    const std::size_t n = text_->size();
    if (foreign_ || n % 4 != 0) return false;
    if (n == 0) return true;
    if (first_pad_ != std::string::npos && first_pad_ < n - 4) return false;
    return core::base64_decode(std::string_view(*text_).substr(n - 4)).ok();
  }

  std::optional<std::string> text_;
  bool foreign_ = false;                       // text_ holds a character outside the alphabet
  std::size_t first_pad_ = std::string::npos;  // offset of the first '=' in text_
};

class ConverseStreamState {
 public:
  explicit ConverseStreamState(std::vector<StreamPart>& out) : out_(out) {}

  void on_event(std::string_view event_type, const JsonValue& event) {
    if (event_type == "contentBlockStart") {
      on_block_start(event);
    } else if (event_type == "contentBlockDelta") {
      on_block_delta(event);
    } else if (event_type == "contentBlockStop") {
      on_block_stop(event);
    } else if (event_type == "messageStop") {
      on_message_stop(event);
    } else if (event_type == "metadata") {
      on_metadata(event);
    }
  }

  // Whether a "messageStop" event came: without one the answer was cut, even when every frame
  // before the end of the body was whole.
  bool stopped() const { return stopped_; }

  // One Error part; the Finish that follows says "error".
  void fail(core::CoreError error) {
    out_.emplace_back(StreamPart::Error{std::move(error)});
    failed_ = true;
  }

  void finish() {
    close_text();
    close_reasoning();
    if (stop_sequence_) stream_metadata_["stopSequence"] = *stop_sequence_;
    std::optional<JsonValue> metadata;
    if (!stream_metadata_.empty()) {
      boost::json::object m;
      m["amazonBedrock"] = stream_metadata_;
      m["bedrock"] = stream_metadata_;
      metadata = JsonValue(std::move(m));
    }
    core::FinishReason reason =
        failed_ ? core::FinishReason{core::UnifiedFinishReason::Error, std::nullopt}
                : finish_reason_.value_or(
                      core::FinishReason{core::UnifiedFinishReason::Stop, std::nullopt});
    out_.emplace_back(
        StreamPart::Finish{std::move(reason), std::move(usage_), std::move(metadata)});
  }

 private:
  struct ToolBlock {
    std::string id;
    std::string name;
    std::string input;
  };

  void close_text() {
    if (!open_text_id_) return;
    out_.emplace_back(StreamPart::TextEnd{std::move(*open_text_id_), std::nullopt});
    open_text_id_.reset();
  }

  void close_reasoning() {
    if (!open_reasoning_id_) return;
    out_.emplace_back(StreamPart::ReasoningEnd{
        std::move(*open_reasoning_id_),
        bedrock_reasoning_metadata(pending_signature_, pending_redacted_.take())});
    open_reasoning_id_.reset();
    pending_signature_.reset();
    pending_redacted_.reset();
  }

  // The reasoning block of `id` in progress: a new block replaces the one in progress, which gets
  // no end of its own; redacted data gathered for it goes with it (joined onto the new block's, it
  // would be bytes the service never sent as one block).
  void open_reasoning(const std::string& id) {
    if (open_reasoning_id_ == id) return;
    if (open_reasoning_id_) pending_redacted_.reset();
    open_reasoning_id_ = id;
    out_.emplace_back(StreamPart::ReasoningStart{id, std::nullopt});
  }

  void open_text(std::string id) {
    open_text_id_ = id;
    out_.emplace_back(StreamPart::TextStart{std::move(id), std::nullopt});
  }

  void on_block_start(const JsonValue& event) {
    const std::uint64_t index = block_index(event).value_or(next_index_);
    const JsonValue* start = member(&event, "start");
    const JsonValue* tool = member(start, "toolUse");
    if (!tool) {
      if (start) {
        next_index_ = index == std::numeric_limits<std::uint64_t>::max() ? index : index + 1;
      }
      open_text(std::to_string(index));
      return;
    }
    ToolBlock block;
    if (const JsonValue* name = string_member(tool, "name")) block.name = name->get_string();
    const JsonValue* id = string_member(tool, "toolUseId");
    block.id = id && !id->get_string().empty() ? std::string(id->get_string())
                                               : "call-" + std::to_string(index);
    StreamPart::ToolInputStart part;
    part.id = block.id;
    part.tool_name = block.name;
    out_.emplace_back(std::move(part));
    tool_blocks_.insert_or_assign(index, std::move(block));
  }

  void on_block_delta(const JsonValue& event) {
    const JsonValue* delta = member(&event, "delta");
    if (!delta) return;
    const std::uint64_t index = block_index(event).value_or(0);
    if (const JsonValue* text = string_member(delta, "text"); text && !text->get_string().empty()) {
      if (!open_text_id_) open_text(std::to_string(index));
      out_.emplace_back(
          StreamPart::TextDelta{*open_text_id_, std::string(text->get_string()), std::nullopt});
      return;
    }
    if (const JsonValue* input = string_member(member(delta, "toolUse"), "input")) {
      if (auto it = tool_blocks_.find(index); it != tool_blocks_.end()) {
        it->second.input.append(input->get_string());
        out_.emplace_back(StreamPart::ToolInputDelta{
            it->second.id, std::string(input->get_string()), std::nullopt});
        return;
      }
    }
    if (const JsonValue* reasoning = member(delta, "reasoningContent")) {
      const JsonValue* text = string_member(reasoning, "text");
      if (text && !text->get_string().empty()) {
        std::string id = std::to_string(index);
        open_reasoning(id);
        out_.emplace_back(StreamPart::ReasoningDelta{std::move(id), std::string(text->get_string()),
                                                     std::nullopt});
      } else if (const JsonValue* redacted = string_member(reasoning, "redactedContent")) {
        // A redacted block has no text: it opens the block, and its data goes out on the end.
        open_reasoning(std::to_string(index));
        pending_redacted_.add(redacted->get_string());
      } else if (const JsonValue* sig = string_member(reasoning, "signature")) {
        if (!pending_signature_) pending_signature_.emplace();
        pending_signature_->append(sig->get_string());
      }
    }
  }

  void on_block_stop(const JsonValue& event) {
    const std::uint64_t index = block_index(event).value_or(0);
    if (auto it = tool_blocks_.find(index); it != tool_blocks_.end()) {
      ToolBlock block = std::move(it->second);
      tool_blocks_.erase(it);
      out_.emplace_back(StreamPart::ToolInputEnd{block.id, std::nullopt});
      JsonValue input = boost::json::object();
      if (!block.input.empty()) {
        if (auto parsed = core::json::parse_value(block.input); parsed.ok()) {
          input = std::move(*parsed);
        }
      }
      StreamPart::ToolCall call;
      call.tool_call_id = std::move(block.id);
      call.tool_name = std::move(block.name);
      call.input = std::move(input);
      out_.emplace_back(std::move(call));
      return;
    }
    const std::string id = std::to_string(index);
    if (open_reasoning_id_) {
      if (*open_reasoning_id_ == id) close_reasoning();
      return;
    }
    if (open_text_id_ == id) close_text();
  }

  void on_message_stop(const JsonValue& event) {
    stopped_ = true;
    if (const JsonValue* reason = string_member(&event, "stopReason")) {
      close_text();
      close_reasoning();
      finish_reason_ = map_bedrock_finish_reason(reason->get_string());
    }
    const JsonValue* seq = string_member(
        member(member(&event, "additionalModelResponseFields"), "delta"), "stop_sequence");
    if (seq) stop_sequence_ = std::string(seq->get_string());
  }

  void on_metadata(const JsonValue& event) {
    if (const JsonValue* usage = member(&event, "usage")) {
      auto read = core::json::from_value<BedrockUsage>(*usage);
      usage_ = convert_bedrock_usage(read.ok() ? std::move(*read) : BedrockUsage{});
    }
    for (const std::string_view name : {"trace", "performanceConfig", "serviceTier"}) {
      if (const JsonValue* v = member(&event, name)) stream_metadata_[name] = *v;
    }
  }

  std::vector<StreamPart>& out_;
  std::optional<std::string> open_text_id_;
  std::optional<std::string> open_reasoning_id_;
  std::optional<std::string> pending_signature_;
  Base64Join pending_redacted_;
  std::map<std::uint64_t, ToolBlock> tool_blocks_;
  std::uint64_t next_index_ = 0;
  core::Usage usage_;
  std::optional<core::FinishReason> finish_reason_;
  std::optional<std::string> stop_sequence_;
  boost::json::object stream_metadata_;
  bool failed_ = false;
  bool stopped_ = false;
};

// The error an exception frame reports: its payload's "message" (else ":error-message"), its
// ":exception-type" (else ":error-code") as provider code. Not retryable: the stream has already
// delivered parts.
core::CoreError exception_error(const aws::EventStreamFrame& frame,
                                const std::optional<std::string>& request_id) {
  core::ApiCallInfo info;
  std::string message = frame.error_message;
  if (auto parsed = core::json::parse_value(frame.payload); parsed.ok()) {
    if (const JsonValue* m = string_member(&*parsed, "message")) message = m->get_string();
  }
  info.message = message.empty() ? "Unknown stream error" : std::move(message);
  const std::string& code = frame.exception_type.empty() ? frame.error_code : frame.exception_type;
  if (!code.empty()) info.provider_code = code;
  if (!frame.payload.empty()) info.response_body = frame.payload;
  info.request_id = request_id;
  info.is_retryable = false;
  return core::CoreError::api_call(std::move(info));
}

class ConversePartStream final : public core::StreamPartStream {
 public:
  ConversePartStream(std::string model_id, std::string body, std::optional<std::string> request_id,
                     std::optional<std::string> date, std::vector<core::Warning> warnings)
      : model_id_(std::move(model_id)),
        body_(std::move(body)),
        request_id_(std::move(request_id)),
        date_(std::move(date)),
        warnings_(std::move(warnings)) {}

  boost::asio::awaitable<std::optional<core::Result<StreamPart>>> next() override {
    if (!decoded_) {
      parts_ = bedrock_converse_stream_parts(model_id_, body_, std::move(request_id_),
                                             std::move(date_), std::move(warnings_));
      decoded_ = true;
      std::string().swap(body_);  // the parts hold everything the body had to give
    }
    if (head_ >= parts_.size()) co_return std::nullopt;
    co_return core::Result<StreamPart>(std::move(parts_[head_++]));
  }

 private:
  std::string model_id_;
  std::string body_;
  std::optional<std::string> request_id_;
  std::optional<std::string> date_;
  std::vector<core::Warning> warnings_;
  bool decoded_ = false;
  std::vector<StreamPart> parts_;
  std::size_t head_ = 0;
};

}  // namespace

std::vector<StreamPart> bedrock_converse_stream_parts(std::string_view model_id,
                                                      std::string_view body,
                                                      std::optional<std::string> request_id,
                                                      std::optional<std::string> date,
                                                      std::vector<core::Warning> warnings) {
  std::vector<StreamPart> out;
  out.emplace_back(StreamPart::StreamStart{std::move(warnings)});
  out.emplace_back(
      StreamPart::ResponseMetadata{request_id, std::move(date), std::string(model_id)});

  const aws::DecodedEventStream decoded = aws::decode_event_stream(body);
  out.reserve(out.size() + decoded.frames.size() + 4);
  ConverseStreamState state(out);
  bool failed = false;
  for (const auto& frame : decoded.frames) {
    if (frame.message_type == "exception" || frame.message_type == "error") {
      state.fail(exception_error(frame, request_id));
      failed = true;
      break;
    }
    if (frame.message_type != "event") continue;
    auto event = core::json::parse_value(frame.payload);
    if (!event.ok()) continue;
    state.on_event(frame.event_type, *event);
  }
  if (!failed && decoded.stopped_at) {
    state.fail(core::CoreError::invalid_response_data("event stream decoding stopped at byte " +
                                                      std::to_string(*decoded.stopped_at) + " of " +
                                                      std::to_string(decoded.total)));
  } else if (!failed && !state.stopped()) {
    state.fail(core::CoreError::invalid_response_data(std::string(kStreamEndedEarly)));
  }
  state.finish();
  return out;
}

core::StreamPartStreamPtr bedrock_converse_stream_events(std::string model_id, std::string body,
                                                         std::optional<std::string> request_id,
                                                         std::optional<std::string> date,
                                                         std::vector<core::Warning> warnings) {
  return std::make_unique<ConversePartStream>(std::move(model_id), std::move(body),
                                              std::move(request_id), std::move(date),
                                              std::move(warnings));
}

}  // namespace welko::providers::bedrock
