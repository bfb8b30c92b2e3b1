/*
 * Passes a streamed body through unchanged while tracing it: next() and try_next() both hand each
 * inner item to on_item, which counts chunks, logs the first byte and the end, and feeds the
 * capture. On the end, or on an error that is not Aborted, on_item sets done_; from then on no
 * read reaches the inner stream. The destructor completes only a capture that on_item never
 * finished.
 */
#include "transport/stream/stream_trace.hpp"

#include "core/log/logging.hpp"

namespace welko::transport {

StreamTrace::~StreamTrace() {
  // done_ means on_item has already written the record, either at the end or at an error, so only
  // a capture still open is marked abandoned.
  if (done_ || !capture_) return;
  // Building the recorded body allocates, and a destructor must not throw: without memory the
  // exchange stays unfinished, and its record is written as incomplete.
  try {
    record_body_text(*capture_, std::string("abandoned"));
  } catch (...) {
  }
}

boost::asio::awaitable<std::optional<ByteChunk>> StreamTrace::next() {
  if (done_) co_return std::nullopt;
  std::optional<ByteChunk> item = co_await inner_->next();
  co_return on_item(std::move(item));
}

bool StreamTrace::try_next(std::optional<ByteChunk>& item) {
  if (done_) {
    item.reset();
    return true;
  }
  std::optional<ByteChunk> taken;
  // Nothing at hand: `item` is left as it was, and the caller waits before asking again.
  if (!inner_->try_next(taken)) return false;
  item = on_item(std::move(taken));
  return true;
}

std::optional<ByteChunk> StreamTrace::on_item(std::optional<ByteChunk> item) {
  // One clock reading serves both the time to first byte and the duration, both counted from
  // start_, so the connect is included.
  const auto now = std::chrono::steady_clock::now();
  if (!item) {
    done_ = true;
    WELKO_LOG(core::LogLevel::Debug, core::kHttpLogTarget, nullptr, "stream_end",
              {"chunks", chunks_}, {"duration_ms", whole_ms_between(start_, now)});
    if (capture_) record_body_text(*capture_, std::nullopt);
    return std::nullopt;
  }
  if (item->ok()) {
    ++chunks_;
    if (!first_byte_seen_) {
      first_byte_seen_ = true;
      const std::uint64_t ttfb = whole_ms_between(start_, now);
      WELKO_LOG(core::LogLevel::Debug, core::kHttpLogTarget, nullptr, "stream_first_byte",
                {"ttfb_ms", ttfb});
      if (capture_) capture_->ttfb_ms = ttfb;
    }
    if (capture_) {
      capture_->chunks = chunks_;
      capture_->append(item->value());
    }
    return item;
  }
  core::CoreError& err = item->error();
  if (err.kind() == core::ErrorKind::Aborted) return item;  // a cancelled read: see header
  done_ = true;
  // The request id is stamped only on an error that carries API call info without an id of its
  // own, so an id it already has is kept.
  if (auto* api = err.api(); api && request_id_ && !api->request_id) api->request_id = request_id_;
  WELKO_LOG(core::LogLevel::Debug, core::kHttpLogTarget, nullptr, "stream_end", {"chunks", chunks_},
            {"duration_ms", whole_ms_between(start_, now)});
  if (capture_) record_body_text(*capture_, core::fmt_core_error(err));
  return item;
}

}  // namespace welko::transport
