#pragma once
// Role of a prompt message. Words are matched exactly; there is no other role.

#include <cstdint>
#include <optional>
#include <string_view>

namespace welko::core {

enum class Role : std::uint8_t { System = 0, User, Assistant, Tool };

// "system", "user", "assistant" or "tool". Pure.
std::string_view role_word(Role role);
// The role named by `word` (case-sensitive), or nothing. Pure.
std::optional<Role> role_from_word(std::string_view word);

}  // namespace welko::core
