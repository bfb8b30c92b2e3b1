#pragma once
// Test encoder of AWS event-stream messages (string and boolean headers, or raw header bytes).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/aws/event_stream.hpp"

namespace welko::test {

inline void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// One string header (type 7).
inline std::string es_string_header(std::string_view name, std::string_view value) {
  std::string h;
  h.push_back(static_cast<char>(name.size()));
  h.append(name);
  h.push_back(7);
  h.push_back(static_cast<char>(value.size() >> 8));
  h.push_back(static_cast<char>(value.size()));
  h.append(value);
  return h;
}

// A whole message over already encoded header bytes.
inline std::string es_message_raw(std::string_view headers, std::string_view payload) {
  std::string m;
  put_be32(m, static_cast<std::uint32_t>(16 + headers.size() + payload.size()));
  put_be32(m, static_cast<std::uint32_t>(headers.size()));
  put_be32(m, providers::aws::event_stream_crc32(m));
  m.append(headers);
  m.append(payload);
  put_be32(m, providers::aws::event_stream_crc32(m));
  return m;
}

// An "event" message of `event_type` carrying `payload`.
inline std::string es_event(std::string_view event_type, std::string_view payload) {
  return es_message_raw(es_string_header(":event-type", event_type) +
                            es_string_header(":content-type", "application/json") +
                            es_string_header(":message-type", "event"),
                        payload);
}

// An "exception" message as the service sends a mid-stream failure.
inline std::string es_exception(std::string_view exception_type, std::string_view payload) {
  return es_message_raw(es_string_header(":exception-type", exception_type) +
                            es_string_header(":content-type", "application/json") +
                            es_string_header(":message-type", "exception"),
                        payload);
}

}  // namespace welko::test
