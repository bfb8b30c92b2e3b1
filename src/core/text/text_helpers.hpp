#pragma once
// Small text helpers for the provider framework's messages. Pure; callable from any thread.

#include <string>
#include <string_view>

namespace welko::core {

// `text` in double quotes with quotes, backslashes and control characters escaped (\" \\ \n \r \t
// \0, others as \u{hex}); other characters kept as they are. The form error messages use to show
// a caller's value unambiguously.
std::string quote_escaped(std::string_view text);

// Whether `cp` is Unicode White_Space: the ASCII blanks (U+0009–U+000D, U+0020), U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);

// `text` without leading and trailing Unicode white space (is_unicode_space). Trimming stops at a
// byte that does not start a character, so invalid UTF-8 is left alone.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace welko::core
