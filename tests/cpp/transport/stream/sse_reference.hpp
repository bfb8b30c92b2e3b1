#pragma once
// A plain server-sent-events framer for differential checks of SseFramer: the same contract, none
// of its tricks. It keeps every unframed byte in one string, searches it with std::string::find,
// validates UTF-8 with its own table of ranges and splits lines with std::string::find. Shared by
// the decoder's tests and the fuzz harness (fuzz/sse_fuzz.cpp).
//
// Linear in the bytes pushed, so that a long input fuzzes SseFramer and not this reference: each
// search resumes where the last one found nothing (less the separator's length minus one, for a
// separator cut between pushes), and framed bytes leave the buffer once per push. Searching the
// whole buffer again on every push took 52 s on 960 KB without a blank line.
//
// The contract, as SseFramer documents it: among the bytes buffered, the first "\n\n" ends a
// frame, else the first "\r\n\r\n"; a frame longer than the limit, or unframed bytes past it,
// give FrameTooLarge (the latter drop the buffer); a frame that is not UTF-8 gives InvalidUtf8
// with its bytes; a frame without a "data" line gives nothing. Lines end at "\n", a "\r" before
// it dropped; "name:value" with one leading space of the value dropped; "retry" only as an
// optional "+" and digits fitting 64 bits; data values joined by "\n" once some text was taken
// ("data:\ndata: x" is "x").

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/stream/sse_decoder.hpp"

namespace welko::testing {

inline bool plain_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c == 0xE0) {
      n = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = 2;
    } else if (c == 0xED) {
      n = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      n = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = 3;
    } else if (c == 0xF4) {
      n = 3, hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // cut short
    if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
    for (std::size_t k = 2; k <= n; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    }
    i += n + 1;
  }
  return true;
}

inline std::optional<std::uint64_t> plain_retry(std::string v) {
  if (!v.empty() && v[0] == '+') v.erase(0, 1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

class PlainSseFramer {
 public:
  explicit PlainSseFramer(std::size_t max_frame) : max_(max_frame) {}

  // Appends `chunk` and returns every item the buffered bytes now hold.
  std::vector<transport::SseItem> push(std::string_view chunk) {
    buf_.append(chunk);
    std::vector<transport::SseItem> out;
    for (;;) {
      // "\n\n" anywhere in the buffer wins over an earlier "\r\n\r\n", so the second search
      // runs only when the first has covered the whole buffer.
      std::size_t pos = buf_.find("\n\n", lf_from_);
      std::size_t sep = 2;
      if (pos == std::string::npos) {
        lf_from_ = std::max(start_, buf_.size() - std::min<std::size_t>(buf_.size(), 1));
        pos = buf_.find("\r\n\r\n", crlf_from_);
        sep = 4;
      }
      if (pos == std::string::npos) {
        crlf_from_ = std::max(start_, buf_.size() - std::min<std::size_t>(buf_.size(), 3));
        if (buf_.size() - start_ > max_) {
          buf_.clear();
          start_ = lf_from_ = crlf_from_ = 0;
          out.push_back(transport::SseError{transport::SseErrorKind::FrameTooLarge, {}, {}});
        }
        break;
      }
      const std::string frame = buf_.substr(start_, pos - start_);
      // No separator starts before `pos` in either search's covered range: both resume behind
      // the frame (the bytes there are unchanged, so what was covered stays covered).
      start_ = pos + sep;
      lf_from_ = std::max(lf_from_, start_);
      crlf_from_ = std::max(crlf_from_, start_);
      if (frame.size() > max_) {
        out.push_back(transport::SseError{transport::SseErrorKind::FrameTooLarge, {}, {}});
        continue;
      }
      if (!plain_valid_utf8(frame)) {
        // The detail text is the shared UTF-8 module's; only the kind and the bytes are compared.
        out.push_back(transport::SseError{transport::SseErrorKind::InvalidUtf8, "", frame});
        continue;
      }
      if (auto ev = parse(frame)) out.push_back(std::move(*ev));
    }
    buf_.erase(0, start_);
    lf_from_ -= start_;
    crlf_from_ -= start_;
    start_ = 0;
    return out;
  }

 private:
  static std::optional<transport::SseEvent> parse(const std::string& frame) {
    transport::SseEvent ev;
    bool data = false;
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = frame.find('\n', start);
      std::string line =
          frame.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (name == "data") {
          // Joined by a line feed only after text: leading empty data lines leave no trace.
          ev.data += (ev.data.empty() ? "" : "\n") + value;
          data = true;
        } else if (name == "event") {
          ev.event = value;
        } else if (name == "id") {
          ev.id = value;
        } else if (name == "retry") {
          ev.retry = plain_retry(value);
        }
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    if (!data) return std::nullopt;
    return ev;
  }

  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;      // where the unframed bytes begin in buf_
  std::size_t lf_from_ = 0;    // no "\n\n" starts in [start_, lf_from_)
  std::size_t crlf_from_ = 0;  // no "\r\n\r\n" starts in [start_, crlf_from_)
};

// The item as compared: InvalidUtf8 without its detail text.
inline transport::SseItem comparable(transport::SseItem item) {
  if (auto* e = std::get_if<transport::SseError>(&item)) e->detail.clear();
  return item;
}

}  // namespace welko::testing
