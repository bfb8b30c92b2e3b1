/*
 * Maps each role to its lowercase word and back through one table indexed by the enum's value.
 */
#include "core/records/role.hpp"

namespace welko::core {

namespace {
constexpr std::string_view kWords[] = {"system", "user", "assistant", "tool"};
}

std::string_view role_word(Role role) { return kWords[static_cast<int>(role)]; }

std::optional<Role> role_from_word(std::string_view word) {
  // The bound 4 is the size of kWords; the scan is a case-sensitive exact match.
  for (int i = 0; i < 4; ++i) {
    if (kWords[i] == word) return static_cast<Role>(i);
  }
  return std::nullopt;
}

}  // namespace welko::core
