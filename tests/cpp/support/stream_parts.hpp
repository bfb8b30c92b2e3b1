#pragma once
// Helpers for the adapter stream tests: a one-line summary per stream part, and an adapter's
// state machine run the way the shared SSE part stream runs it.

#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/records/stream_part.hpp"
#include "providers/sse_part_stream.hpp"
#include "support/json_text.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::test {

// One line per part: the variant and the members that matter for order and content (ids, deltas,
// tool names, tool input as JSON, error kind and message); any other part as its JSON text.
inline std::string part_summary(const core::StreamPart& p) {
  using core::StreamPart;
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        std::string name(p.variant_name());
        if constexpr (std::is_same_v<T, StreamPart::TextDelta> ||
                      std::is_same_v<T, StreamPart::ReasoningDelta> ||
                      std::is_same_v<T, StreamPart::ToolInputDelta>) {
          return name + " " + v.id + " " + v.delta;
        } else if constexpr (std::is_same_v<T, StreamPart::TextStart> ||
                             std::is_same_v<T, StreamPart::TextEnd> ||
                             std::is_same_v<T, StreamPart::ReasoningStart> ||
                             std::is_same_v<T, StreamPart::ReasoningEnd> ||
                             std::is_same_v<T, StreamPart::ToolInputEnd>) {
          return name + " " + v.id;
        } else if constexpr (std::is_same_v<T, StreamPart::ToolInputStart>) {
          return name + " " + v.id + " " + v.tool_name;
        } else if constexpr (std::is_same_v<T, StreamPart::ToolCall>) {
          return name + " " + v.tool_call_id + " " + v.tool_name + " " + text(v.input);
        } else if constexpr (std::is_same_v<T, StreamPart::Error>) {
          return name + " " + std::string(core::error_kind_name(v.error.kind())) + " " +
                 v.error.message();
        } else {
          return core::serialize_stream_part(p);
        }
      },
      p.value);
}

// A decoder handing out scripted items, then the end. Counts its reads in `*reads` and sets
// `*released` when destroyed (either may be null); both must outlive it.
class ScriptedSseDecoder final : public core::AsyncStream<transport::SseItem> {
 public:
  explicit ScriptedSseDecoder(std::deque<transport::SseItem> items, bool* released = nullptr,
                              int* reads = nullptr)
      : items_(std::move(items)), released_(released), reads_(reads) {}
  ~ScriptedSseDecoder() override {
    if (released_) *released_ = true;
  }
  boost::asio::awaitable<std::optional<transport::SseItem>> next() override {
    if (reads_) ++*reads_;
    if (items_.empty()) co_return std::nullopt;
    transport::SseItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<transport::SseItem> items_;
  bool* released_;
  int* reads_;
};

// part_summary of each part, in order.
inline std::vector<std::string> part_summaries(const std::vector<core::StreamPart>& parts) {
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const core::StreamPart& p : parts) out.push_back(part_summary(p));
  return out;
}

// Feeds `events` (event data; "!" followed by a text stands for a decoder error with that text)
// to `handler` as sse_part_stream does: events until one asks to close, the body's end when every
// event was taken, then the closing sequence. Returns every part appended.
inline std::vector<core::StreamPart> feed_events(providers::SseChunkHandler& handler,
                                                 const std::vector<std::string>& events) {
  std::vector<core::StreamPart> parts;
  bool open = true;
  for (const std::string& e : events) {
    if (e.starts_with("!")) {
      handler.on_decoder_error(e.substr(1), parts);
      open = false;
    } else {
      open = handler.on_event(e, parts);
    }
    if (!open) break;
  }
  if (open) handler.on_body_end(parts);
  handler.close(parts);
  return parts;
}

}  // namespace welko::test
