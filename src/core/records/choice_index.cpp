#include "core/records/choice_index.hpp"

namespace welko::core {

bool is_first_choice(const boost::json::value* index) noexcept {
  if (index == nullptr) return true;
  switch (index->kind()) {
    case boost::json::kind::uint64:
      return index->get_uint64() == 0;
    case boost::json::kind::int64:
      return index->get_int64() == 0;
    case boost::json::kind::double_:
      return index->get_double() == 0.0;  // -0.0 too
    default:
      return true;
  }
}

}  // namespace welko::core
