#include "core/json/json_merge_patch.hpp"

#include <boost/json/object.hpp>

namespace welko::core::json {

void json_merge_patch(boost::json::value& target, const boost::json::value& patch) {
  if (!patch.is_object() || !target.is_object()) {
    // A patch object reaching a non-object is copied whole, nested nulls included.
    target = patch;
    return;
  }
  boost::json::object& obj = target.get_object();
  for (const auto& member : patch.get_object()) {
    if (member.value().is_null()) {
      // object::erase moves the last member into the gap: the order merge patches are known for.
      obj.erase(member.key());
    } else {
      json_merge_patch(obj[member.key()], member.value());
    }
  }
}

}  // namespace welko::core::json
