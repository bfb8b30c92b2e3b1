#pragma once
// The recorded-body cap for recorded and logged bodies (the UTF-8 helpers are in
// core/text/utf8.hpp). Pure; callable from any thread.

#include <cstddef>
#include <string>

namespace welko::transport {

inline constexpr std::size_t kRecordedBodyLimit = 1048576;  // every recorded body text, bytes

// `text` cut to at most kRecordedBodyLimit bytes at a character boundary, without a marker.
std::string cut_for_record(std::string text);

}  // namespace welko::transport
