#include "core/json/json_writer.hpp"

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/json/byte_scan.hpp"
#include "core/runtime/thread_owned.hpp"

namespace welko::core::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends [from, to): as a pointer and a size, since append(first, last) is the iterator form,
// which goes through the general replace.
void append_range(std::string& out, const char* from, const char* to) {
  out.append(from, static_cast<std::size_t>(to - from));
}

// Decimal digits of a 64-bit integer (20 at most with the sign, so 24 bytes always suffice).
template <class T>
void write_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  append_range(out, buf, r.ptr);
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
    append_range(out, buf, r.ptr);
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

}  // namespace

void write_escaped_chars(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* special = find_json_special<false>(p, end);
    append_range(out, p, special);
    if (special == end) return;
    const auto c = static_cast<unsigned char>(*special);
    const char esc = kEscape.c[c];
    out.push_back('\\');
    out.push_back(esc);
    if (esc == 'u') {
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    p = special + 1;
  }
}

namespace {

#if defined(__SSE2__)
// Strings up to this size (keys and most values) take the stack path below.
constexpr std::size_t kShortString = 32;

// Copies n <= kShortString bytes as two overlapping copies of a fixed size, which the compiler
// does in registers, where a memcpy of a size known only at run time is a library call that costs
// more than the copy itself.
void copy_short(char* d, const char* s, std::size_t n) {
  if (n >= 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// Appends a short string with its punctuation when it needs no escaping; false (nothing
// appended) when it does. The string is copied onto a zeroed stack buffer between the member's
// comma and colon and scanned there 16 bytes a step: a step may read past the string's end, but
// only into the buffer's own zeros, whose marks are cut off. One append then copies the piece.
bool append_short_clean(std::string& out, char before, std::string_view s, char after) {
  char piece[kShortString + 16] = {};  // before, quote, text, quote, after, room for the reads
  char* text = piece + 2;
  const std::size_t n = s.size();
  copy_short(text, s.data(), n);
  std::uint64_t marks = detail::block_marks<false>(text);
  if (n > 16) marks |= std::uint64_t{detail::block_marks<false>(text + 16)} << 16;
  if ((marks & ((std::uint64_t{1} << n) - 1)) != 0) return false;
  char* first = text - 1;
  *first = '"';
  if (before != 0) *--first = before;
  char* last = text + n;
  *last++ = '"';
  if (after != 0) *last++ = after;
  out.append(first, static_cast<std::size_t>(last - first));
  return true;
}
#endif

}  // namespace

void write_escaped_between(std::string& out, char before, std::string_view s, char after) {
#if defined(__SSE2__)
  if (s.size() <= kShortString && append_short_clean(out, before, s, after)) return;
#endif
  out.reserve(out.size() + s.size() + 4);
  if (before != 0) out.push_back(before);
  out.push_back('"');
  write_escaped_chars(out, s);  // a string with nothing to escape is one append
  out.push_back('"');
  if (after != 0) out.push_back(after);
}

void write_escaped_string(std::string& out, std::string_view s) {
  write_escaped_between(out, 0, s, 0);
}

bool needs_escape(std::string_view s) {
  return find_json_special<false>(s.data(), s.data() + s.size()) != s.data() + s.size();
}

void JsonWriter::leave_out(std::string_view s) {
  std::vector<std::string_view>& texts = spliced_->texts;
  std::size_t index = 0;
  // Few long strings per text: a linear search. Copies of one reply compare equal in full, which
  // costs a read of both; other texts mostly differ in length or within the first bytes.
  while (index < texts.size() && !(texts[index].size() == s.size() &&
                                   (texts[index].data() == s.data() || texts[index] == s))) {
    ++index;
  }
  if (index == texts.size()) texts.push_back(s);
  out_.push_back('"');
  spliced_->holes.push_back({out_.size(), index});
  out_.push_back('"');
}

void JsonWriter::repeat(const WrittenText& t) {
  sep();
  if (spliced_ != nullptr) {
    // Each hole moves by as much as the copy lies after the original.
    std::vector<SplicedJson::Hole>& holes = spliced_->holes;
    const std::size_t shift = out_.size() - t.from;
    for (std::size_t i = t.holes_from; i < t.holes_to; ++i) {
      holes.push_back({holes[i].at + shift, holes[i].text});
    }
  }
  // Appending a piece of the string itself is allowed: it is copied before any reallocation
  // frees the old buffer.
  out_.append(out_, t.from, t.to - t.from);
  need_comma_ = true;
}

namespace {

// Empty, with the capacity of the last glue given back on this thread. A ThreadOwned, not a
// thread_local std::string, whose destructor glibc would register on the thread's first use with
// an allocation that ends the process when it fails (thread_owned.hpp).
constinit thread_local ThreadOwned<std::string> t_spare_glue;

}  // namespace

SplicedJson::SplicedJson() {
  if (std::string* spare = t_spare_glue.find()) glue.swap(*spare);
}

SplicedJson::~SplicedJson() {
  if (glue.capacity() > kMaxSpareGlue) return;
  std::string* spare = t_spare_glue.try_get();
  if (spare != nullptr && glue.capacity() > spare->capacity()) {
    glue.clear();
    glue.swap(*spare);
  }
}

std::string SplicedJson::joined() const {
  std::string out;
  std::size_t size = glue.size();
  for (const Hole& h : holes) size += texts[h.text].size();
  out.reserve(size);
  std::size_t from = 0;
  for (const Hole& h : holes) {
    out.append(glue, from, h.at - from);
    write_escaped_chars(out, texts[h.text]);
    from = h.at;
  }
  out.append(glue, from);
  return out;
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

namespace {

// write_value, with each string first offered to `long_string`, which writes it and says true, or
// leaves it to the plain path.
template <class LongString>
void write_value_with(std::string& out, const boost::json::value& v, LongString& long_string) {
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
      if (!long_string(std::string_view(v.get_string()))) write_escaped_string(out, v.get_string());
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value_with(out, e, long_string);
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
        write_value_with(out, m.value(), long_string);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_value(std::string& out, const boost::json::value& v) {
  auto none = [](std::string_view) { return false; };
  write_value_with(out, v, none);
}

void JsonWriter::value(const boost::json::value& v) {
  sep();
  if (spliced_ == nullptr) {
    write_value(out_, v);
  } else {
    // A long string inside a value (an object parsed from a large answer) is left out too.
    auto long_string = [this](std::string_view s) {
      if (s.size() < kSpliceMinBytes) return false;
      leave_out(s);
      return true;
    };
    write_value_with(out_, v, long_string);
  }
  need_comma_ = true;
}

std::string value_to_string(const boost::json::value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace welko::core::json
