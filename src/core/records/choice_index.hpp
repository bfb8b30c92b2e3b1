#pragma once
// Which answer a piece of a chat-completions stream belongs to. With n > 1 the service interleaves
// the answers, each piece naming its own by "choices[].index"; a stream is the first answer, as a
// whole reply is its first choice. Services and the gateways in front of them write that index
// loosely ("0", 0.0, null, left out), and a stream must not fail on it: the index is read as any
// JSON value, and only a number other than zero names another answer.
//
// One rule for every chat-completions stream (the OpenAI-compatible, Azure, xAI and Mistral
// adapters) and for mock replay of recorded streams; it sits in core because the engine, where
// replay lives, may not include the providers.

#include <boost/json/value.hpp>
#include <optional>

namespace welko::core {

// True when a piece whose "index" member is `index` (nullptr: no such member) is of the first
// answer: no index, or a number equal to zero (0, 0.0, -0.0), or any value that is not a number
// (a string such as "0", a bool, null, an array, an object). False for any other number (1, -1,
// 0.5, 1e300). Pure; callable from any thread.
bool is_first_choice(const boost::json::value* index) noexcept;

// The same for a member read as an optional value (absent or null: the first answer).
inline bool is_first_choice(const std::optional<boost::json::value>& index) noexcept {
  return is_first_choice(index ? &*index : nullptr);
}

}  // namespace welko::core
