/*
 * Builds the serde-style failure texts, each from fixed wording and the offending value. Integers
 * are formatted with std::to_chars, and floats by rewriting its scientific output into plain
 * decimals. The unexpected_* functions produce the description that invalid_type and invalid_value
 * then frame, and expected_list supplies the tail of unknown_variant. No state is shared.
 */
#include "core/json/read_messages.hpp"

#include <charconv>
#include <cmath>

#include "core/json/json_writer.hpp"

namespace welko::core::json {

namespace {

// Backticked decimal of any 64-bit integer; 24 bytes fit the 20 digits and a sign, so to_chars
// succeeds.
template <class I>
std::string integer(I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string out = "integer `";
  out.append(buf, r.ptr);
  out.push_back('`');
  return out;
}

// Lowercase hex without padding, e.g. 0x1b gives "1b"; eight bytes hold any 32-bit unsigned.
void append_hex(std::string& out, unsigned v) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

}  // namespace

std::string unexpected_unsigned(std::uint64_t v) { return integer(v); }
std::string unexpected_signed(std::int64_t v) { return integer(v); }

// Failure texts show a float the way serde's messages do: Rust's Display, which never uses an
// exponent ("18446744073709552000", "0.0000001"), with ".0" added when there is no fraction.
std::string unexpected_float(double v) {
  std::string out = "floating point `";
  if (!std::isfinite(v)) {
    out.append(std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf"));
    out.push_back('`');
    return out;
  }
  // Shortest round-trip scientific form, e.g. 1e-7 gives "1e-07" and 1.5 gives "1.5e+00". The
  // sign, the mantissa digits (point removed) and the exponent are then taken apart.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  std::string digits;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits.push_back(*p);
    ++p;
  }
  int exp = 0;
  ++p;
  // from_chars does not accept a leading '+', so it is skipped; `p` was moved past the 'e' just
  // before.
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exp);
  const int point = exp + 1;  // digits before the decimal point
  const int nd = static_cast<int>(digits.size());
  // Traces: 1e-7 has digits "1" and point -6, giving "0.0000001"; 2.0 has digits "2" and point 1 =
  // nd, giving "2.0"; 1.5 has digits "15" and point 1 < nd, giving "1.5"; 2^64 has 17 digits and
  // point 20, so three zeros are padded before ".0".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (point >= nd) {
    out.append(digits);
    out.append(static_cast<size_t>(point - nd), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  out.push_back('`');
  return out;
}

std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

// The quoted form escapes like a debug print: quotes, backslashes, the usual control letters and
// other control characters as \u{..}; other text (UTF-8 included) is kept as is.
std::string unexpected_string(std::string_view s) {
  // The reserve assumes no byte is escaped; escapes only grow the string further.
  std::string out = "string \"";
  out.reserve(out.size() + s.size() + 1);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case 0:
        out.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\u{");
          append_hex(out, c);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(unexpected).append(", expected ").append(expected);
  return out;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(unexpected).append(", expected ").append(expected);
  return out;
}

std::string invalid_length(std::uint64_t len, std::string_view expected) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, len);
  std::string out = "invalid length ";
  out.append(buf, r.ptr).append(", expected ").append(expected);
  return out;
}

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out.append(name).push_back('`');
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out.append(name).push_back('`');
  return out;
}

// Three or more names, and also an empty span, take the "one of" form; unknown_variant handles the
// empty case itself before calling.
std::string expected_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out.append("`").append(names[0]).append("`");
  } else if (names.size() == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    out.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out.append(", ");
      out.append("`").append(names[i]).append("`");
    }
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `";
  out.append(name);
  if (expected.empty()) {
    out.append("`, there are no variants");
  } else {
    out.append("`, expected ").append(expected_list(expected));
  }
  return out;
}

std::string untagged_mismatch(std::string_view name) {
  std::string out = "data did not match any variant of untagged enum ";
  out.append(name);
  return out;
}

std::string elements_in_sequence(std::uint64_t n) {
  // Singular wording only for exactly one; zero and larger counts use "elements", e.g. "0 elements
  // in sequence".
  if (n == 1) return "1 element in sequence";
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  std::string out(buf, r.ptr);
  out.append(" elements in sequence");
  return out;
}

}  // namespace welko::core::json
