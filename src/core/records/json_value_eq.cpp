/*
 * Compares two Boost.JSON values structurally, recursing through arrays and objects. Integers are
 * handled apart from the other kinds: int64 and uint64 holding the same number are equal, while a
 * double never equals an integer.
 */
#include "core/records/json_value_eq.hpp"

#include <boost/json/value.hpp>

namespace welko::core {

namespace {

bool is_integer(const boost::json::value& v) { return v.is_int64() || v.is_uint64(); }

// Readers may store a non-negative integer as int64 or uint64; both are "an integer".
bool integers_eq(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  // Reached only when one is int64 and the other uint64; s is the signed one. A negative int64
  // never matches: -1 against the largest uint64 is false, while 5 against 5u is true.
  const auto& s = a.is_int64() ? a : b;
  const auto& u = a.is_int64() ? b : a;
  return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
}

}  // namespace

bool json_values_eq(const boost::json::value& a, const boost::json::value& b) {
  // Tested before the kind check because int64 and uint64 are different kinds that must still
  // compare by value.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_eq(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case boost::json::kind::double_:
      return a.get_double() == b.get_double();
    case boost::json::kind::string:
      return a.get_string() == b.get_string();
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_values_eq(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // With equal sizes, finding every key of `a` in `b` is enough for the key sets to match.
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const auto* other = y.if_contains(m.key());
        if (!other || !json_values_eq(m.value(), *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace welko::core
