#pragma once
// Harness pieces shared by the adapter benches: a canned response body, a synchronous SSE decode
// through an adapter's stream state, and a part stream drained on one thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/stream_part.hpp"
#include "core/records/tool.hpp"
#include "transport/stream/sse_decoder.hpp"

namespace welko::bench {

// The eight function tools of the body benchmarks ("tool_0" … "tool_7", one required string
// member each), as a long real prompt carries them.
inline std::vector<core::Tool> eight_function_tools() {
  std::vector<core::Tool> tools;
  for (int t = 0; t < 8; ++t) {
    tools.push_back(core::FunctionTool{
        "tool_" + std::to_string(t), "Looks something up",
        boost::json::object{
            {"type", "object"},
            {"properties", boost::json::object{{"city", boost::json::object{{"type", "string"}}}}},
            {"required", boost::json::array{"city"}}},
        true, std::nullopt, std::nullopt});
  }
  return tools;
}

// The size of one socket read the benches pretend to get.
inline constexpr std::size_t kReadBytes = 16384;

// A response body handed over in 16 KiB chunks, as the transport's body stream would. `body` must
// outlive the stream.
class CannedBody final : public core::AsyncStream<transport::ByteChunk> {
 public:
  explicit CannedBody(const std::string& body) : body_(body) {}
  boost::asio::awaitable<std::optional<transport::ByteChunk>> next() override {
    if (at_ >= body_.size()) co_return std::nullopt;
    std::string chunk = body_.substr(at_, kReadBytes);
    at_ += chunk.size();
    co_return transport::ByteChunk(std::move(chunk));
  }

 private:
  const std::string& body_;
  std::size_t at_ = 0;
};

// An SSE decoder over `body` in 16 KiB chunks.
inline std::unique_ptr<transport::SseDecoder> canned_decoder(const std::string& body) {
  return std::make_unique<transport::SseDecoder>(std::make_unique<CannedBody>(body));
}

// Appends one server-sent event: an "event:" line when `type` is not empty, one "data:" line, the
// blank line that ends it.
inline void append_sse_event(std::string& out, std::string_view type, std::string_view data) {
  if (!type.empty()) {
    out += "event: ";
    out += type;
    out += '\n';
  }
  out += "data: ";
  out += data;
  out += "\n\n";
}

// Frames `body` in 16 KiB reads, as a socket would hand it over, and feeds each event to `state`
// (an adapter's stream state: on_event, close and, where it has one, on_body_end when the body
// ends with the stream still open). One synchronous pass, no coroutine. Returns the number of
// parts made.
template <class State>
std::size_t decode_sse(const std::string& body, State& state) {
  transport::SseFramer framer;
  std::vector<core::StreamPart> out;
  out.reserve(8);
  std::size_t parts = 0;
  bool open = true;
  for (std::size_t at = 0; at < body.size() && open; at += kReadBytes) {
    framer.push(std::string_view(body).substr(at, kReadBytes));
    while (open) {
      auto item = framer.next_item();
      if (!item) break;
      if (auto* event = std::get_if<transport::SseEvent>(&*item))
        open = state.on_event(event->data, out);
      parts += out.size();
      out.clear();
    }
  }
  if constexpr (requires { state.on_body_end(out); }) {
    if (open) state.on_body_end(out);
  }
  state.close(out);
  return parts + out.size();
}

// Runs `open` (a coroutine taking the SSE decoder over `body` and answering the part stream the
// model hands out) on a private io_context on this thread and drains the stream, one coroutine
// step per part. Returns the number of parts.
template <class Open>
std::size_t drain_part_stream(const std::string& body, Open open) {
  std::size_t parts = 0;
  boost::asio::io_context ctx(1);
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        core::StreamPartStreamPtr stream = co_await open(canned_decoder(body));
        while (auto item = co_await stream->next()) ++parts;
      },
      boost::asio::detached);
  ctx.run();
  return parts;
}

}  // namespace welko::bench
