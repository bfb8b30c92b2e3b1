#pragma once
// JSON merge patch as request-body overrides use it: object members of the patch merge key by key
// (recursively), a null member removes the key, and anything that is not an object on either side
// replaces the target whole. Pure; callable from any thread.

#include <boost/json/value.hpp>

namespace welko::core::json {

// Merges `patch` into `target` in place. A removed member's slot is taken by the target's last
// member (the other members keep their order); a new key is appended. Never fails.
void json_merge_patch(boost::json::value& target, const boost::json::value& patch);

}  // namespace welko::core::json
