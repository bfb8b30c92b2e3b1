#pragma once
// Byte-to-text helpers for recorded and logged bodies: the recorded-body cap. The UTF-8 helpers
// themselves live in core/text/utf8.hpp. Pure; callable from any thread.

#include <cstddef>
#include <string>

#include "core/text/utf8.hpp"

namespace welko::transport {

inline constexpr std::size_t kRecordedBodyLimit = 1048576;  // every recorded body text, bytes

using core::check_utf8;
using core::kReplacementChar;
using core::truncate_at_char_boundary;
using core::utf8_error_text;
using core::utf8_lossy;
using core::Utf8Error;

// `text` cut to at most kRecordedBodyLimit bytes at a character boundary, without a marker.
std::string cut_for_record(std::string text);

}  // namespace welko::transport
