#pragma once
// Which answer a piece of a chat-completions stream belongs to. With n > 1 the service interleaves
// the answers, each piece naming its own by "choices[].index"; a stream is the first answer, as a
// whole reply is its first choice. Services and the gateways in front of them write that index
// loosely ("0", 0.0, null, left out), and a stream must not fail on it: the index is read as any
// JSON value, and only a number other than zero, written bare or inside a string, names another
// answer. Without the string form, an n=2 stream indexed "0" and "1" spliced both answers.
//
// One rule for every chat-completions stream (the OpenAI-compatible, Azure, xAI and Mistral
// adapters) and for mock replay of recorded streams; it sits in core because the engine, where
// replay lives, may not include the providers.

#include <boost/json/value.hpp>
#include <optional>

namespace welko::core {

// True when a piece whose "index" member is `index` (nullptr: no such member) is of the first
// answer: no index, a number equal to zero (0, 0.0, -0.0), or any value that is neither a number
// nor a string holding one (a bool, null, an array, an object). False for any other number (1,
// -1, 0.5, 1e300).
// A string is read as the number it holds only when its whole text is a JSON number ("1", "-1",
// "1.0", "2e0", "0.0") within a double's range, and then follows the rule for numbers. Any other
// string is the first answer: " 1" and "1 " (whitespace), "+1",
// "01", "1.", "0x1", "", "one", and "1e400" or "1e-400" (out of range: the JSON reader refuses
// the first as a number and reads the second as 0). The rule is kept narrow on purpose: a looser
// one would guess at what a gateway meant, and a wrong guess drops the stream's text.
// Pure; allocates nothing; callable from any thread.
bool is_first_choice(const boost::json::value* index) noexcept;

// The same for a member read as an optional value (absent or null: the first answer).
inline bool is_first_choice(const std::optional<boost::json::value>& index) noexcept {
  return is_first_choice(index ? &*index : nullptr);
}

}  // namespace welko::core
