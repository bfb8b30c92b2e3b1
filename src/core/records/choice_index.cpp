#include "core/records/choice_index.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

namespace welko::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is, byte for byte, the JSON text of a number. std::from_chars alone would also take
// "01", "1.", ".5", "inf" and "nan", which no JSON writer gives as a number.
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i == n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (is_digit(s[i])) {
    while (i < n && is_digit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i == n || !is_digit(s[i])) return false;
    while (i < n && is_digit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !is_digit(s[i])) return false;
    while (i < n && is_digit(s[i])) ++i;
  }
  return i == n;
}

// A string index: the number it holds when it is exactly a JSON number in a double's range.
// Only whether that number is zero matters, and a double keeps that for every integer too.
bool string_names_first(std::string_view s) {
  if (!is_json_number(s)) return true;
  double d = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  // Out of range either way is the first answer: a number too close to zero the JSON reader reads
  // as 0, and one too large it refuses, so neither is a number welko reads as another answer.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return true;
  return d == 0.0;
}

}  // namespace

bool is_first_choice(const boost::json::value* index) noexcept {
  if (index == nullptr) return true;
  switch (index->kind()) {
    case boost::json::kind::uint64:
      return index->get_uint64() == 0;
    case boost::json::kind::int64:
      return index->get_int64() == 0;
    case boost::json::kind::double_:
      return index->get_double() == 0.0;  // -0.0 too
    case boost::json::kind::string: {
      const boost::json::string& s = index->get_string();
      return string_names_first(std::string_view(s.data(), s.size()));
    }
    default:
      return true;
  }
}

}  // namespace welko::core
