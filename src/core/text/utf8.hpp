#pragma once
// UTF-8 checking with the error texts the decoders report, lossy decoding (each maximal invalid
// sequence becomes one U+FFFD), and cutting at a character boundary. Pure; callable from any
// thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace welko::core {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence at valid_up_to; none when the input ends inside a sequence.
  std::optional<std::size_t> error_len;
};

// None when `bytes` is valid UTF-8, else where and how it first fails.
std::optional<Utf8Error> check_utf8(std::string_view bytes);
// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index
// {}".
std::string utf8_error_text(const Utf8Error& error);

// `bytes` decoded as UTF-8, each invalid sequence replaced by U+FFFD. Valid input is copied once.
std::string utf8_lossy(std::string_view bytes);

// The largest length <= max_len at which `text` can be cut without splitting a UTF-8 character
// (the whole length when it fits; 0 when no such boundary exists).
std::size_t truncate_at_char_boundary(std::string_view text, std::size_t max_len);

}  // namespace welko::core
