#include "core/json/json_writer.hpp"

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace welko::core::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decimal digits of a 64-bit integer (20 at most with the sign, so 24 bytes always suffice).
template <class T>
void write_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// 0: copy as is; otherwise the escape letter, or 'u' for \u00xx.
constexpr auto kEscape = [] {
  struct Table {
    char c[256] = {};
  } t;
  for (int i = 0; i < 0x20; ++i) t.c[i] = 'u';
  t.c['\b'] = 'b';
  t.c['\f'] = 'f';
  t.c['\n'] = 'n';
  t.c['\r'] = 'r';
  t.c['\t'] = 't';
  t.c['"'] = '"';
  t.c['\\'] = '\\';
  return t;
}();

// Lays out shortest round-trip digits the way the rest of the system expects:
// integral values get ".0", plain notation while the decimal point sits in
// (min_exp, max_exp], scientific ("1e16", "1.5e-7") outside it.
void layout(std::string& out, const char* digits, int ndigits, int exp10, bool negative,
            int max_point, int min_point) {
  // value = 0.digits * 10^point, i.e. the decimal point sits after `point` digits.
  const int point = ndigits + exp10;
  if (negative) out.push_back('-');
  if (exp10 >= 0 && point <= max_point) {
    out.append(digits, ndigits);
    out.append(static_cast<size_t>(exp10), '0');
    out.append(".0");
  } else if (point > 0 && point <= max_point) {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, ndigits - point);
  } else if (point > min_point && point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, ndigits);
  } else {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits + 1, ndigits - 1);
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, point - 1);
    out.append(buf, r.ptr);
  }
}

// Splits std::to_chars scientific output ("1.2345e+16") into digits and a decimal exponent.
template <class F>
void write_float(std::string& out, F v, int max_point, int min_point) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[32];
  int nd = 0;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int e = 0;
  ++p;  // 'e'
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, e);
  layout(out, digits, nd, e - (nd - 1), negative, max_point, min_point);
}

// Whether any of the 8 bytes in `w` needs an escape: a control byte (below 0x20), '"' or '\\'.
// Bit tricks on a whole word: a long text without escapes is scanned 8 bytes per step.
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // (x - 1) & ~x has a byte's high bit set where that byte of x is 0 (or below the subtrahend);
  // ~w keeps bytes >= 0x80 (UTF-8) out of the control test.
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  const std::uint64_t zero_q = (quote - kOnes) & ~quote;
  const std::uint64_t zero_b = (backslash - kOnes) & ~backslash;
  return ((control | zero_q | zero_b) & kHigh) != 0;
}

}  // namespace

namespace {

// The first byte of [p, end) that needs an escape, or `end`.
const char* first_escape(const char* p, const char* end) {
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      p += 8;
    }
    if (p == end) return end;
    if (end - p < 8) {
      // The tail as one word, padded with spaces (which need no escape): most keys and short
      // values end here without a look at each byte.
      std::uint64_t w = 0x2020202020202020ull;
      std::memcpy(&w, p, static_cast<std::size_t>(end - p));
      if (!word_needs_escape(w)) return end;
    }
    if (kEscape.c[static_cast<unsigned char>(*p)] != 0) return p;
    ++p;
  }
}

}  // namespace

void write_escaped_between(std::string& out, char before, std::string_view s, char after) {
  constexpr std::size_t kShort = 64;
  if (s.size() <= kShort) {
    // Short texts (every key, most values): copied to a buffer padded with spaces (which need no
    // escape), checked a word at a time there, and appended in one piece when clean.
    char buf[kShort + 16];
    char* d = buf;
    if (before != 0) *d++ = before;
    *d++ = '"';
    if (!s.empty()) std::memcpy(d, s.data(), s.size());
    std::memset(d + s.size(), ' ', 8);
    bool clean = true;
    for (std::size_t i = 0; i < s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, d + i, 8);
      if (word_needs_escape(w)) {
        clean = false;
        break;
      }
    }
    if (clean) {
      d += s.size();
      *d++ = '"';
      if (after != 0) *d++ = after;
      out.append(buf, static_cast<std::size_t>(d - buf));
      return;
    }
  }
  const char* p = s.data();
  const char* end = p + s.size();
  const char* q = first_escape(p, end);
  if (q == end) {
    // Nothing to escape (keys and most values): one resize and one copy instead of a call per
    // piece.
    const std::size_t at = out.size();
    const std::size_t n = s.size() + 2 + (before != 0) + (after != 0);
    out.resize(at + n);
    char* d = out.data() + at;
    if (before != 0) *d++ = before;
    *d++ = '"';
    if (!s.empty()) std::memcpy(d, s.data(), s.size());
    d += s.size();
    *d++ = '"';
    if (after != 0) *d = after;
    return;
  }
  out.reserve(out.size() + s.size() + 4);
  if (before != 0) out.push_back(before);
  out.push_back('"');
  const char* run = p;
  for (p = q; p < end; ++p) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      p += 8;
    }
    if (p == end) break;
    const char esc = kEscape.c[static_cast<unsigned char>(*p)];
    if (esc == 0) continue;
    out.append(run, p);
    out.push_back('\\');
    out.push_back(esc);
    if (esc == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
  if (after != 0) out.push_back(after);
}

void write_escaped_string(std::string& out, std::string_view s) {
  write_escaped_between(out, 0, s, 0);
}

void write_f64(std::string& out, double v) { write_float(out, v, 16, -5); }
void write_f32(std::string& out, float v) { write_float(out, v, 13, -6); }

void JsonWriter::u64(std::uint64_t v) {
  sep();
  write_integer(out_, v);
  need_comma_ = true;
}

void JsonWriter::i64(std::int64_t v) {
  sep();
  write_integer(out_, v);
  need_comma_ = true;
}

void write_value(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      return;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return;
    case boost::json::kind::int64:
      write_integer(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      write_integer(out, v.get_uint64());
      return;
    case boost::json::kind::double_:
      write_f64(out, v.get_double());
      return;
    case boost::json::kind::string:
      write_escaped_string(out, v.get_string());
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        write_escaped_between(out, first ? 0 : ',', m.key(), ':');
        first = false;
        write_value(out, m.value());
      }
      out.push_back('}');
      return;
    }
  }
}

std::string value_to_string(const boost::json::value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace welko::core::json
