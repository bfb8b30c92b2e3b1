#pragma once
// The standard texts of reader failures, in the serde style the rest of the system expects.
// "Unexpected" descriptions name what was found: "integer `5`", "floating point `2.0`",
// "string \"x\"", "boolean `true`", "null", "sequence", "map", "unit variant".
// Pure functions; callable from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace welko::core::json {

inline constexpr std::string_view kUnexpectedNull = "null";
inline constexpr std::string_view kUnexpectedSeq = "sequence";
inline constexpr std::string_view kUnexpectedMap = "map";
inline constexpr std::string_view kUnexpectedUnitVariant = "unit variant";

std::string unexpected_unsigned(std::uint64_t v);   // "integer `5`"
std::string unexpected_signed(std::int64_t v);      // "integer `-5`"
std::string unexpected_float(double v);             // "floating point `2.0`" (shortest form)
std::string unexpected_bool(bool v);                // "boolean `true`"
std::string unexpected_string(std::string_view s);  // "string \"a\\\"b\"" (quoted, escaped)

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::uint64_t len, std::string_view expected);
std::string missing_field(std::string_view name);    // "missing field `name`"
std::string duplicate_field(std::string_view name);  // "duplicate field `name`"
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);
// "unknown variant `x`, expected ..." ("..., there are no variants" for an empty list).
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "data did not match any variant of untagged enum {name}".
std::string untagged_mismatch(std::string_view name);
// "{n} elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::uint64_t n);

// Syntax texts.
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

}  // namespace welko::core::json
