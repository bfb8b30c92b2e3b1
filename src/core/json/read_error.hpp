#pragma once
// ReadError: one failure of the JSON reader, and its conversion into a CoreError.
// Plain value; built only on the failure path.

#include <cstdint>
#include <optional>
#include <string>

#include "core/core_error.hpp"

namespace welko::core::json {

// Where in a JSON text a failure was found. Line is 1-based; column counts bytes from the start of
// the line (the byte that caused the failure is counted, so "{]" fails at column 2).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

struct ReadError {
  // True for data failures (well-formed JSON that does not fit the record: wrong type, missing or
  // repeated member, unknown variant, invalid value or length, a record reader's own refusal);
  // false for syntax failures (malformed or truncated text, trailing characters, nesting too
  // deep, number out of range).
  bool data = false;
  std::string message;
  // Set only when the failure was found while reading JSON text.
  std::optional<Position> at;

  // The message, followed by " at line {} column {}" when `at` is set.
  std::string text() const;
  bool operator==(const ReadError&) const = default;
};

}  // namespace welko::core::json

namespace welko::core {

// A data failure becomes InvalidResponseData, every other failure JsonParse; the message is the
// reader's complete text (ReadError::text()). Adapters call it when a reply does not read into the
// expected wire record.
CoreError core_error_from_json(json::ReadError error);

}  // namespace welko::core
