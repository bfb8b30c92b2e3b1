#pragma once
// Equality of JSON values as prompts and recordings compare them.

#include <boost/json/fwd.hpp>

namespace welko::core {

// True when `a` and `b` are the same JSON value: same kind; strings byte for byte; arrays element
// by element in order; objects with the same member count where every member of `a` has an equal
// member under the same key in `b` (order ignored); numbers only when both are integers of the same
// value (int64 and uint64 compared by value) or both floating-point of the same value, so 1 and
// 1.0 differ. Pure; callable from any thread; recursion depth is that of the values (the readers
// and parse_value refuse more than 127 levels of nesting).
bool json_values_eq(const boost::json::value& a, const boost::json::value& b);

}  // namespace welko::core
