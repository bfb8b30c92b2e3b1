/*
 * Renders a reader failure as its message plus line and column when known, and turns it into a
 * CoreError by its data flag.
 */
#include "core/json/read_error.hpp"

#include <charconv>

namespace welko::core::json {

std::string ReadError::text() const {
  std::string out = message;
  if (at) {
    // 24 bytes hold any 32-bit decimal, so both conversions succeed.
    char buf[24];
    out.append(" at line ");
    auto r = std::to_chars(buf, buf + sizeof buf, at->line);
    out.append(buf, r.ptr);
    out.append(" column ");
    r = std::to_chars(buf, buf + sizeof buf, at->column);
    out.append(buf, r.ptr);
  }
  return out;
}

}  // namespace welko::core::json

namespace welko::core {

CoreError core_error_from_json(json::ReadError error) {
  std::string text = error.text();
  return error.data ? CoreError::invalid_response_data(std::move(text))
                    : CoreError::json_parse(std::move(text));
}

}  // namespace welko::core
