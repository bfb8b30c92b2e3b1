#include "providers/aws/event_stream.hpp"

#include <zlib.h>

#include <limits>

#include "core/text/utf8.hpp"

namespace welko::providers::aws {
namespace {

constexpr std::uint64_t kPreludeBytes = 12;  // total length, headers length, prelude CRC
constexpr std::uint64_t kMinMessageBytes = 16;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint16_t be16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

enum : unsigned char { kBoolTrue = 0, kBoolFalse = 1, kString = 7 };

// Reads the headers in [b, h) into `frame`. Stops quietly at a header it cannot read.
void read_headers(const unsigned char* base, std::uint64_t b, std::uint64_t h,
                  EventStreamFrame& frame) {
  while (b + 2 <= h) {
    const std::uint64_t n = base[b];
    if (b + 1 + n >= h) return;  // name past the end, or no room for the type byte
    const std::string_view name(reinterpret_cast<const char*>(base + b + 1), n);
    const unsigned char type = base[b + 1 + n];
    if (type == kBoolTrue || type == kBoolFalse) {
      b += 2 + n;
      continue;
    }
    if (type != kString) return;  // a type whose value is not read ends the headers
    if (b + 1 + n + 3 > h) return;
    const std::uint64_t m = be16(base + b + 2 + n);
    if (b + 1 + n + 3 + m > h) return;
    const std::string_view value(reinterpret_cast<const char*>(base + b + 4 + n), m);
    std::string* slot = nullptr;
    if (name == ":message-type") {
      slot = &frame.message_type;
    } else if (name == ":event-type") {
      slot = &frame.event_type;
    } else if (name == ":exception-type") {
      slot = &frame.exception_type;
    } else if (name == ":error-code") {
      slot = &frame.error_code;
    } else if (name == ":error-message") {
      slot = &frame.error_message;
    }
    if (slot) *slot = core::utf8_lossy(value);
    b += 4 + n + m;
  }
}

}  // namespace

std::uint32_t event_stream_crc32(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  // zlib takes a 32-bit length per call.
  while (left > 0) {
    const auto step =
        static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    crc = crc32(crc, p, step);
    p += step;
    left -= step;
  }
  return static_cast<std::uint32_t>(crc);
}

DecodedEventStream decode_event_stream(std::string_view body) {
  DecodedEventStream out;
  const auto* base = reinterpret_cast<const unsigned char*>(body.data());
  const std::uint64_t len = body.size();
  out.total = len;
  std::uint64_t p = 0;
  while (p + kPreludeBytes <= len) {
    const std::uint64_t total = be32(base + p);
    if (total < kMinMessageBytes || p + total > len) break;
    if (event_stream_crc32(body.substr(p, 8)) != be32(base + p + 8)) break;
    const std::uint64_t h = p + kPreludeBytes + be32(base + p + 4);
    // The headers must end before the message checksum, not merely inside the buffer: a headers
    // length reaching into the next message would read its bytes as this one's headers.
    if (h > p + total - 4) break;
    if (event_stream_crc32(body.substr(p, total - 4)) != be32(base + p + total - 4)) break;
    EventStreamFrame frame;
    read_headers(base, p + kPreludeBytes, h, frame);
    if (h < p + total - 4) {
      frame.payload = core::utf8_lossy(body.substr(h, p + total - 4 - h));
    }
    out.frames.push_back(std::move(frame));
    p += total;
  }
  if (p < len) out.stopped_at = p;
  return out;
}

}  // namespace welko::providers::aws
