#include "core/json/json_tree.hpp"

namespace welko::core::json {

std::string_view Tree::own(std::string_view s) { return owned_.emplace_front(s); }

}  // namespace welko::core::json
