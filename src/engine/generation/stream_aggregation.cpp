#include "engine/generation/stream_aggregation.hpp"

#include <variant>

#include "core/records/stream_part.hpp"
#include "engine/generation/call_preparation.hpp"
#include "engine/generation/text_streaming.hpp"

namespace welko::engine {

namespace {

using core::StreamPart;

// The most text (answer and reasoning together) a fold holds: an endless stream of
// valid parts would otherwise grow it without bound.
constexpr std::size_t kAggregatedTextLimit = 256 * 1024 * 1024;

core::CoreError aggregated_limit_error() {
  core::ApiCallInfo info;
  info.message = "aggregated stream text exceeds the 256 MiB limit (" +
                 std::to_string(kAggregatedTextLimit) + " bytes)";
  info.is_retryable = false;
  return core::CoreError::api_call(std::move(info));
}

class StreamFold {
 public:
  StreamFold() { result_.finish_reason = core::FinishReason{core::UnifiedFinishReason::Stop, {}}; }

  // Folds one part; returns false once the part was a Finish (stop reading).
  bool fold(StreamPart&& part) {
    return std::visit([&](auto&& p) { return on(std::move(p)); }, std::move(part.value));
  }

  bool over_limit() const { return held_ > kAggregatedTextLimit; }

  core::StreamTextResultAggregated finish() && {
    if (!result_.text.empty())
      parts_.push_back(core::ContentPart::Text{result_.text, std::nullopt});
    for (const auto& tc : result_.tool_calls) {
      parts_.push_back(core::ContentPart::ToolCall{tc.tool_call_id, tc.tool_name, tc.input,
                                                   tc.thought_signature, std::nullopt});
    }
    if (!parts_.empty()) {
      result_.response_messages.push_back(
          core::ModelMessage{core::Role::Assistant, std::move(parts_)});
    }
    for (const auto& r : result_.reasoning) result_.reasoning_text.append(r.text);
    result_.total_usage = result_.usage;
    return std::move(result_);
  }

 private:
  void close_reasoning_block(std::optional<std::string> signature,
                             std::optional<core::JsonValue> provider_options) {
    result_.reasoning.push_back(core::ResultReasoning{reasoning_buffer_});
    parts_.push_back(core::ContentPart::Reasoning{reasoning_buffer_, std::move(signature),
                                                  std::move(provider_options)});
    reasoning_buffer_.clear();  // keeps its storage for the next block
  }

  bool on(StreamPart::TextDelta&& p) {
    held_ += p.delta.size();
    if (over_limit()) return true;  // the caller stops at once
    result_.text.append(p.delta);
    return true;
  }
  bool on(StreamPart::ReasoningDelta&& p) {
    held_ += p.delta.size();
    if (over_limit()) return true;
    reasoning_buffer_.append(p.delta);
    return true;
  }
  bool on(StreamPart::ReasoningEnd&& p) {
    if (!reasoning_buffer_.empty()) {
      auto signature = reasoning_signature(p.provider_metadata);
      close_reasoning_block(std::move(signature), std::move(p.provider_metadata));
    } else if (p.provider_metadata) {
      parts_.push_back(core::ContentPart::Reasoning{std::string(), std::nullopt,
                                                    std::move(p.provider_metadata)});
    }
    return true;
  }
  bool on(StreamPart::Finish&& p) {
    if (!reasoning_buffer_.empty()) close_reasoning_block(std::nullopt, std::nullopt);
    result_.raw_finish_reason = p.finish_reason.raw;
    result_.finish_reason = std::move(p.finish_reason);
    result_.usage = std::move(p.usage);
    result_.provider_metadata = std::move(p.provider_metadata);
    return false;
  }
  bool on(StreamPart::StreamStart&& p) {
    result_.warnings = std::move(p.warnings);
    return true;
  }
  bool on(StreamPart::ToolCall&& p) {
    result_.tool_calls.push_back(
        core::ResultToolCall{std::move(p.tool_call_id), std::move(p.tool_name), std::move(p.input),
                             std::nullopt, std::nullopt, std::move(p.thought_signature)});
    return true;
  }
  bool on(StreamPart::File&& p) {
    result_.files.push_back(core::ResultFile{std::move(p.data), std::move(p.media_type)});
    return true;
  }
  bool on(StreamPart::Source&& p) {
    result_.sources.push_back(core::ResultSource{std::move(p.id), std::move(p.source_type),
                                                 std::move(p.url), std::move(p.title)});
    return true;
  }
  bool on(StreamPart::ResponseMetadata&& p) {
    result_.response =
        core::ResponseInfo{std::move(p.id), std::move(p.timestamp), std::move(p.model_id)};
    return true;
  }
  // TextStart, TextEnd, ReasoningStart, ToolInput*, ToolResult, Raw: discarded. (Error parts are
  // taken out before folding.)
  template <class P>
  bool on(P&&) {
    return true;
  }

  core::StreamTextResultAggregated result_;
  std::string reasoning_buffer_;
  std::vector<core::ContentPart> parts_;
  std::size_t held_ = 0;  // bytes of text taken in (saturation is out of reach below the limit)
};

}  // namespace

boost::asio::awaitable<core::Result<core::StreamTextResultAggregated>> aggregate_stream(
    core::StreamPartStream& stream) {
  StreamFold fold;
  while (true) {
    std::optional<core::Result<StreamPart>> item = co_await stream.next();
    if (!item) break;
    if (!item->ok()) co_return std::move(*item).error();
    if (auto* error = std::get_if<StreamPart::Error>(&item->value().value)) {
      co_return std::move(error->error);
    }
    const bool more = fold.fold(std::move(*item).value());
    // Dropping the stream on return ends the transfer and closes its connection.
    if (fold.over_limit()) co_return aggregated_limit_error();
    if (!more) {
      // The read after Finish, which yields nothing more: it lets the part stream read its
      // response to the end, so that the connection is kept for the next call. The answer is
      // whole already: a read-on that fails (memory that ran out) costs only the connection,
      // closed when the stream is dropped, never the answer.
      try {
        auto rest = co_await stream.next();
        (void)rest;
      } catch (...) {
      }
      break;
    }
  }
  co_return std::move(fold).finish();
}

boost::asio::awaitable<core::Result<core::StreamTextResultAggregated>> core_consume_stream_text(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options) {
  auto opened = co_await core_stream_text(model, std::move(prompt), std::move(options));
  if (!opened.ok()) co_return std::move(opened).error();
  core::DoStreamResult result = std::move(opened).value();
  co_return co_await aggregate_stream(*result.stream);
  // `result` (the stream and the request details) is dropped here, after the fold.
}

}  // namespace welko::engine
