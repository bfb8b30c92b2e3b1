#include "transport/stream/sse_decoder.hpp"

#include <charconv>
#include <cstring>

#include "core/text/utf8.hpp"

namespace welko::transport {

namespace {

// Searches `s` from `from` for "\n\n"; npos when absent. memchr keeps the scan fast.
std::size_t find_lflf(std::string_view s, std::size_t from) {
  while (from + 1 < s.size()) {
    const void* hit = std::memchr(s.data() + from, '\n', s.size() - from - 1);
    if (!hit) return std::string_view::npos;
    const std::size_t i = static_cast<const char*>(hit) - s.data();
    if (s[i + 1] == '\n') return i;
    from = i + 1;
  }
  return std::string_view::npos;
}

std::size_t find_crlfcrlf(std::string_view s, std::size_t from) {
  while (from + 3 < s.size()) {
    const void* hit = std::memchr(s.data() + from, '\r', s.size() - from - 3);
    if (!hit) return std::string_view::npos;
    const std::size_t i = static_cast<const char*>(hit) - s.data();
    if (s[i + 1] == '\n' && s[i + 2] == '\r' && s[i + 3] == '\n') return i;
    from = i + 1;
  }
  return std::string_view::npos;
}

// "retry:" values: an optional "+", then only ASCII digits, fitting in u64.
std::optional<std::uint64_t> parse_retry(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// When `line` starts with `name` and ':', the value after the colon less one leading space.
std::optional<std::string_view> field_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 ||
      line[name.size()] != ':') {
    return std::nullopt;
  }
  std::string_view v = line.substr(name.size() + 1);
  if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

}  // namespace

std::string sse_error_display(const SseError& error) {
  switch (error.kind) {
    case SseErrorKind::FrameTooLarge:
      return "SSE frame exceeded maximum allowed size";
    case SseErrorKind::InvalidUtf8:
      return "utf-8 decode error: " + error.detail;
    case SseErrorKind::Stream:
      return "stream error: " + error.detail;
  }
  return {};
}

std::optional<std::pair<std::size_t, std::size_t>> find_sse_frame_boundary(
    std::string_view buffer) {
  // "\n\n" anywhere wins over an earlier "\r\n\r\n": the whole buffer is searched for it first.
  if (auto p = find_lflf(buffer, 0); p != std::string_view::npos)
    return std::pair{p, std::size_t{2}};
  if (auto p = find_crlfcrlf(buffer, 0); p != std::string_view::npos) {
    return std::pair{p, std::size_t{4}};
  }
  return std::nullopt;
}

std::pair<SseEvent, bool> parse_sse_frame(std::string_view frame) {
  SseEvent ev;
  bool has_data = false;
  while (true) {
    const std::size_t nl = frame.find('\n');
    std::string_view line = frame.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto v = field_value(line, "data")) {
      if (ev.data.empty()) {
        ev.data.assign(*v);
      } else {
        ev.data.push_back('\n');
        ev.data.append(*v);
      }
      has_data = true;
    } else if (auto v = field_value(line, "event")) {
      ev.event.emplace(*v);
    } else if (auto v = field_value(line, "id")) {
      ev.id.emplace(*v);
    } else if (auto v = field_value(line, "retry")) {
      ev.retry = parse_retry(*v);
    }
    if (nl == std::string_view::npos) break;
    frame.remove_prefix(nl + 1);
  }
  return {std::move(ev), has_data};
}

void SseFramer::push(std::string_view chunk) {
  if (head_ == buf_.size()) {
    // Everything framed: start over without moving anything.
    buf_.clear();
    head_ = lf_scanned_ = crlf_scanned_ = 0;
  } else if (head_ >= 4096 && head_ * 2 >= buf_.size()) {
    // Drop consumed bytes only once they are at least half the buffer: each byte moves O(1) times.
    buf_.erase(0, head_);
    lf_scanned_ -= head_;
    crlf_scanned_ -= head_;
    head_ = 0;
  }
  buf_.append(chunk);
}

std::optional<std::pair<std::size_t, std::size_t>> SseFramer::find_boundary() {
  const std::string_view s(buf_);
  // A pattern may straddle the end of the previous search: step back by its length less one.
  std::size_t from = lf_scanned_ > head_ + 1 ? lf_scanned_ - 1 : head_;
  std::size_t p = find_lflf(s, from);
  if (p != std::string_view::npos) return std::pair{p, std::size_t{2}};
  lf_scanned_ = buf_.size();
  from = crlf_scanned_ > head_ + 3 ? crlf_scanned_ - 3 : head_;
  p = find_crlfcrlf(s, from);
  if (p != std::string_view::npos) return std::pair{p, std::size_t{4}};
  crlf_scanned_ = buf_.size();
  return std::nullopt;
}

void SseFramer::consume_to(std::size_t pos) {
  head_ = pos;
  if (lf_scanned_ < head_) lf_scanned_ = head_;
  if (crlf_scanned_ < head_) crlf_scanned_ = head_;
}

std::optional<SseItem> SseFramer::next_item() {
  while (true) {
    auto boundary = find_boundary();
    if (!boundary) {
      if (buffered() > max_frame_) {
        buf_.clear();
        head_ = lf_scanned_ = crlf_scanned_ = 0;
        return SseItem{SseError{SseErrorKind::FrameTooLarge, {}, {}}};
      }
      return std::nullopt;
    }
    const auto [pos, sep] = *boundary;
    const std::size_t start = head_;
    const std::size_t len = pos - start;
    consume_to(pos + sep);
    if (len > max_frame_) return SseItem{SseError{SseErrorKind::FrameTooLarge, {}, {}}};
    const std::string_view frame(buf_.data() + start, len);
    if (auto bad = core::check_utf8(frame)) {
      return SseItem{
          SseError{SseErrorKind::InvalidUtf8, core::utf8_error_text(*bad), std::string(frame)}};
    }
    auto [ev, has_data] = parse_sse_frame(frame);
    if (has_data) return SseItem{std::move(ev)};
  }
}

std::optional<SseItem> SseDecoder::take(std::optional<ByteChunk> chunk) {
  if (!chunk) {
    ended_ = true;
    return std::nullopt;
  }
  if (!chunk->ok()) {
    return SseItem{SseError{SseErrorKind::Stream, core::fmt_core_error(chunk->error()), {}}};
  }
  framer_.push(chunk->value());
  return std::nullopt;
}

boost::asio::awaitable<std::optional<SseItem>> SseDecoder::next() {
  while (true) {
    if (auto item = framer_.next_item()) co_return std::move(item);
    if (ended_) co_return std::nullopt;
    auto chunk = co_await inner_->next();
    if (auto error = take(std::move(chunk))) co_return std::move(error);
  }
}

bool SseDecoder::try_next(std::optional<SseItem>& item) {
  while (true) {
    if (auto framed = framer_.next_item()) {
      item = std::move(framed);
      return true;
    }
    if (ended_) {
      item.reset();
      return true;
    }
    std::optional<ByteChunk> chunk;
    if (!inner_->try_next(chunk)) return false;
    if (auto error = take(std::move(chunk))) {
      item = std::move(error);
      return true;
    }
  }
}

}  // namespace welko::transport
