#pragma once
// RFC 3339 text of response timestamps: the date and time in UTC with a fraction only when the
// nanoseconds are not zero, and the offset always "+00:00" (never "Z"). The xAI and Mistral
// adapters write their response timestamps with these. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace welko::providers::xai {

// "2024-01-02T03:04:05.500+00:00" for `seconds` since the epoch (negative before 1970) and
// `nanos` (0..999999999) into that second: no fraction for 0, milliseconds (3 digits) when they
// are whole, else microseconds (6) when whole, else nanoseconds (9). Years outside 0..9999 carry
// their sign and at least four digits. Nothing when the year is outside -262143..262142.
std::optional<std::string> format_rfc3339(std::int64_t seconds, std::uint32_t nanos);

// A reply's "created": the count read as signed 64-bit (2^63 and above lie before 1970), then
// format_rfc3339 with no fraction. Nothing for an absent count or a year out of range.
std::optional<std::string> unix_seconds_to_rfc3339(std::optional<std::uint64_t> seconds);

}  // namespace welko::providers::xai
