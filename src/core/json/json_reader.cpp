#include "core/json/json_reader.hpp"

#include <string.h>  // memrchr

#include <algorithm>
#include <bit>
#include <boost/json/value.hpp>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/json/json_tree.hpp"
#include "core/json/read_messages.hpp"
#include "core/text/utf8.hpp"

namespace welko::core::json {

namespace {

// Nesting budget: the 128th level of arrays and objects fails, so 127 levels read.
constexpr int kMaxDepth = 128;
// Structs use one bit per field to find repeated members.
constexpr std::size_t kMaxFields = 64;

// The string scanner reads 8 bytes at a time and finds the first marked byte by its low bits.
static_assert(std::endian::native == std::endian::little);
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Marks (high bit of the byte) the bytes of `w` that need a look in a string: '"', '\\', a control
// character or, when `kCheckUtf8`, a non-ASCII byte. Bits above the first marked byte may be
// false alarms (borrows), but the lowest marked byte is always a true one.
template <bool kCheckUtf8>
inline std::uint64_t special_bytes(std::uint64_t w) {
  const std::uint64_t quote = has_zero_byte(w ^ (kOnes * '"'));
  const std::uint64_t backslash = has_zero_byte(w ^ (kOnes * '\\'));
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  std::uint64_t m = quote | backslash | control;
  if constexpr (kCheckUtf8) m |= w & kHighs;
  return m;
}

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Line (1-based) and column (bytes before `index` on its line) of a byte offset. Error path only.
Position position_of(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  const char* b = text.data();
  const void* nl = index ? memrchr(b, '\n', index) : nullptr;
  const std::size_t start = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1 : 0;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(b, b + start, '\n'));
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  return {static_cast<std::uint32_t>(std::min(line, kMax)),
          static_cast<std::uint32_t>(std::min(index - start, kMax))};
}

// A JSON number as read: non-negative integers unsigned, negative integers signed, the rest
// (fractions, exponents, "-0", integers beyond 64 bits) floating point.
struct Num {
  enum Kind : std::uint8_t { U, I, F } kind = U;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

std::string describe(const Num& n) {
  switch (n.kind) {
    case Num::U:
      return unexpected_unsigned(n.u);
    case Num::I:
      return unexpected_signed(n.i);
    case Num::F:
      break;
  }
  return unexpected_float(n.d);
}

// Whether a number text that std::from_chars found out of range is too large (rather than too
// close to zero): the decimal exponent of its first significant digit is positive.
bool magnitude_positive(const char* p, const char* e) {
  if (p < e && *p == '-') ++p;
  while (p < e && *p == '0') ++p;
  std::int64_t mag = 0;
  bool significant = false;
  while (p < e && is_digit(*p)) {
    ++mag;
    significant = true;
    ++p;
  }
  if (p < e && *p == '.') {
    ++p;
    while (p < e && is_digit(*p)) {
      if (!significant) {
        if (*p == '0') {
          --mag;
        } else {
          significant = true;
        }
      }
      ++p;
    }
  }
  if (!significant) return false;
  std::int64_t exp = 0;
  bool neg = false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
    while (p < e && is_digit(*p)) {
      if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
      ++p;
    }
  }
  return mag + (neg ? -exp : exp) > 0;
}

}  // namespace

// Everything that works on the reader's state. A struct so that one friend declaration covers it.
struct ReaderAccess {
  // ---- failures ----

  static bool set_error(Reader& r, std::string message, bool data, std::optional<Position> at) {
    if (r.failed_) return false;
    r.failed_ = true;
    r.error_.data = data;
    r.error_.message = std::move(message);
    r.error_.at = at;
    return false;
  }
  static std::string_view text(const Reader& r) {
    return {r.begin_, static_cast<std::size_t>(r.end_ - r.begin_)};
  }
  static std::size_t offset(const Reader& r) { return static_cast<std::size_t>(r.p_ - r.begin_); }
  // Where a failure raised now is reported.
  static std::optional<Position> here(const Reader& r) {
    if (r.source_ == Source::Text) return position_of(text(r), offset(r));
    if (r.has_origin_) return position_of(r.origin_text_, r.origin_offset_);
    return std::nullopt;
  }
  // A syntax failure at the cursor (after what was consumed).
  static bool err(Reader& r, std::string_view m) {
    return set_error(r, std::string(m), false, position_of(text(r), offset(r)));
  }
  // A syntax failure at the byte under the cursor (counted in the column).
  static bool peek_err(Reader& r, std::string_view m) {
    const std::size_t len = text(r).size();
    return set_error(r, std::string(m), false, position_of(text(r), std::min(offset(r) + 1, len)));
  }
  static bool data(Reader& r, std::string m) { return set_error(r, std::move(m), true, here(r)); }
  static bool adopt(Reader& r, Reader& sub) {
    if (r.failed_) return false;
    r.failed_ = true;
    r.error_ = sub.take_error();
    return false;
  }

  // ---- text: tokens ----

  static void skip_ws(Reader& r) {
    const char* p = r.p_;
    const char* e = r.end_;
    while (p < e && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    r.p_ = p;
  }

  // First byte of the next value (whitespace skipped, a pending `:` read); -1 at the end of the
  // text; -2 after a failure.
  static int begin_value(Reader& r) {
    if (r.failed_) return -2;
    if (r.pending_colon_) {
      skip_ws(r);
      if (r.p_ == r.end_) return peek_err(r, kEofObject), -2;
      if (*r.p_ != ':') return peek_err(r, kExpectedColon), -2;
      ++r.p_;
      r.pending_colon_ = false;
    }
    skip_ws(r);
    return r.p_ < r.end_ ? static_cast<unsigned char>(*r.p_) : -1;
  }

  // The rest of a literal after its first byte.
  static bool ident(Reader& r, std::string_view rest) {
    for (const char want : rest) {
      if (r.p_ == r.end_) return err(r, kEofValue);
      if (*r.p_++ != want) return err(r, kExpectedIdent);
    }
    return true;
  }

  // Advances over bytes that need no attention inside a string: stops at '"', '\\', a control
  // character or the end. With kCheckUtf8, a bad UTF-8 sequence sets `bad` and is passed over
  // (reported once the string is closed, so that a truncated text reports the truncation).
  template <bool kCheckUtf8>
  static const char* scan_plain(const char* p, const char* e, bool& bad) {
    for (;;) {
      while (e - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t m = special_bytes<kCheckUtf8>(w);
        if (m != 0) {
          // Little-endian: the lowest marked bit belongs to the first byte that needs a look.
          p += __builtin_ctzll(m) >> 3;
          break;
        }
        p += 8;
      }
      if (p == e) return p;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) return p;
      if (!kCheckUtf8 || c < 0x80) {
        ++p;
        continue;
      }
      const std::size_t n = core::utf8_sequence_length(p, e);
      if (n == 0) {
        bad = true;
        ++p;
      } else {
        p += n;
      }
    }
  }

  // Four hex digits of a \u escape at `p`.
  static bool hex4(Reader& r, const char*& p, std::uint32_t& out) {
    if (r.end_ - p < 4) {
      r.p_ = r.end_;
      return err(r, kEofString);
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p[i]);
      if (h < 0) {
        r.p_ = p + i + 1;
        return err(r, kInvalidEscape);
      }
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    p += 4;
    out = v;
    return true;
  }

  // One escape, `p` just after the backslash. Decoded into `s` when kDecode; otherwise only its
  // syntax is checked (skipped strings: surrogates are not paired, as nothing reads them).
  template <bool kDecode>
  static bool escape(Reader& r, const char*& p, std::string& s) {
    if (p == r.end_) {
      r.p_ = p;
      return err(r, kEofString);
    }
    const char c = *p++;
    char out = 0;
    switch (c) {
      case '"':
        out = '"';
        break;
      case '\\':
        out = '\\';
        break;
      case '/':
        out = '/';
        break;
      case 'b':
        out = '\b';
        break;
      case 'f':
        out = '\f';
        break;
      case 'n':
        out = '\n';
        break;
      case 'r':
        out = '\r';
        break;
      case 't':
        out = '\t';
        break;
      case 'u': {
        std::uint32_t n = 0;
        if (!hex4(r, p, n)) return false;
        if constexpr (!kDecode) return true;
        if (n >= 0xDC00 && n <= 0xDFFF) {
          r.p_ = p;
          return err(r, kLoneSurrogate);
        }
        if (n < 0xD800 || n > 0xDBFF) {
          core::append_utf8(s, n);
          return true;
        }
        // A leading surrogate must be followed by \u and a trailing one.
        for (const char want : {'\\', 'u'}) {
          if (p == r.end_) {
            r.p_ = p;
            return err(r, kEofString);
          }
          if (*p++ != want) {
            r.p_ = p;
            return err(r, kUnexpectedEndOfHexEscape);
          }
        }
        std::uint32_t n2 = 0;
        if (!hex4(r, p, n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) {
          r.p_ = p;
          return err(r, kLoneSurrogate);
        }
        core::append_utf8(s, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
      }
      default:
        r.p_ = p;
        return err(r, kInvalidEscape);
    }
    if constexpr (kDecode) s.push_back(out);
    return true;
  }

  // A string with the cursor on its opening quote. kDecode: UTF-8 checked, escapes decoded, the
  // result in `out` (a view into the text, or into the scratch buffer when it had escapes).
  // Otherwise only skipped.
  template <bool kDecode>
  static bool string(Reader& r, std::string_view& out) {
    const char* p = r.p_ + 1;
    const char* e = r.end_;
    const char* start = p;
    bool bad = false;
    p = scan_plain<kDecode>(p, e, bad);
    if (p < e && *p == '"') {
      r.p_ = p + 1;
      if (bad) return err(r, kInvalidUnicode);
      out = std::string_view(start, static_cast<std::size_t>(p - start));
      return true;
    }
    std::string& s = r.scratch_;
    if constexpr (kDecode) s.assign(start, p);
    for (;;) {
      if (p == e) {
        r.p_ = p;
        return err(r, kEofString);
      }
      const char c = *p;
      if (c == '"') {
        r.p_ = p + 1;
        if (bad) return err(r, kInvalidUnicode);
        if constexpr (kDecode) out = s;
        return true;
      }
      if (c == '\\') {
        ++p;
        if (!escape<kDecode>(r, p, s)) return false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        r.p_ = p + 1;
        return err(r, kControlInString);
      }
      const char* run = p;
      p = scan_plain<kDecode>(p, e, bad);
      if constexpr (kDecode) s.append(run, p);
    }
  }

  // A number with the cursor on '-' or a digit. Without kConvert only its syntax is checked (a
  // skipped number's range does not matter).
  template <bool kConvert = true>
  static bool number(Reader& r, Num& n) {
    const char* p = r.p_;
    const char* e = r.end_;
    const char* start = p;
    const bool neg = *p == '-';
    if (neg) ++p;
    if (p == e) {
      r.p_ = p;
      return err(r, kEofValue);
    }
    const char first = *p++;
    std::uint64_t sig = 0;
    bool is_float = false;
    if (first == '0') {
      if (p < e && is_digit(*p)) {
        r.p_ = p;
        return peek_err(r, kInvalidNumber);
      }
    } else if (first >= '1' && first <= '9') {
      sig = static_cast<std::uint64_t>(first - '0');
      while (p < e && is_digit(*p)) {
        const auto d = static_cast<std::uint64_t>(*p - '0');
        if (!is_float) {
          if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            is_float = true;  // beyond 64 bits: read as floating point
          } else {
            sig = sig * 10 + d;
          }
        }
        ++p;
      }
    } else {
      r.p_ = p;
      return err(r, kInvalidNumber);
    }
    if (p < e && *p == '.') {
      ++p;
      if (p == e || !is_digit(*p)) {
        r.p_ = p;
        return peek_err(r, p == e ? kEofValue : kInvalidNumber);
      }
      while (p < e && is_digit(*p)) ++p;
      is_float = true;
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < e && (*p == '+' || *p == '-')) ++p;
      if (p == e) {
        r.p_ = p;
        return err(r, kEofValue);
      }
      if (!is_digit(*p)) {
        r.p_ = p + 1;
        return err(r, kInvalidNumber);
      }
      while (p < e && is_digit(*p)) ++p;
      is_float = true;
    }
    r.p_ = p;
    if constexpr (!kConvert) return true;
    if (!is_float) {
      if (!neg) {
        n.kind = Num::U;
        n.u = sig;
      } else if (sig == 0) {
        n.kind = Num::F;  // "-0" has no integer form
        n.d = -0.0;
      } else if (sig <= (std::uint64_t{1} << 63)) {
        n.kind = Num::I;
        n.i = static_cast<std::int64_t>(~sig + 1);
      } else {
        n.kind = Num::F;
        n.d = -static_cast<double>(sig);
      }
      return true;
    }
    double d = 0;
    const auto res = std::from_chars(start, p, d);
    if (res.ec == std::errc::result_out_of_range) {
      if (magnitude_positive(start, p)) return err(r, kNumberOutOfRange);
      d = neg ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != p || std::isinf(d)) {
      return err(r, kNumberOutOfRange);
    }
    n.kind = Num::F;
    n.d = d;
    return true;
  }

  // Describes the next text value for an invalid-type failure (consuming a scalar, as the
  // position then shows) and raises the failure.
  static bool text_invalid_type(Reader& r, std::string_view expected) {
    const int c = begin_value(r);
    if (c == -2) return false;
    if (c == -1) return peek_err(r, kEofValue);
    std::string found;
    switch (c) {
      case 'n':
        ++r.p_;
        if (!ident(r, "ull")) return false;
        found = kUnexpectedNull;
        break;
      case 't':
        ++r.p_;
        if (!ident(r, "rue")) return false;
        found = unexpected_bool(true);
        break;
      case 'f':
        ++r.p_;
        if (!ident(r, "alse")) return false;
        found = unexpected_bool(false);
        break;
      case '"': {
        std::string_view s;
        if (!string<true>(r, s)) return false;
        found = unexpected_string(s);
        break;
      }
      case '[':
        found = kUnexpectedSeq;
        break;
      case '{':
        found = kUnexpectedMap;
        break;
      default: {
        if (c != '-' && !is_digit(static_cast<char>(c))) return peek_err(r, kExpectedValue);
        Num n;
        if (!number(r, n)) return false;
        found = describe(n);
      }
    }
    return data(r, invalid_type(found, expected));
  }

  // Enters an array or object whose opening byte is under the cursor.
  static bool enter(Reader& r) {
    if (--r.depth_ == 0) return peek_err(r, kRecursionLimit);
    ++r.p_;
    return true;
  }

  // Skips one text value, checking its syntax. Iterative with an explicit stack, so skipped
  // values have no nesting limit and cost no native stack.
  static bool text_skip(Reader& r) {
    std::string& stack = r.scratch_;  // one byte per open container
    stack.clear();
    std::string_view ignored;
    for (;;) {
      int c = begin_value(r);
      if (c == -2) return false;
      if (c == -1) return peek_err(r, kEofValue);
      bool opened = false;
      switch (c) {
        case 'n':
          ++r.p_;
          if (!ident(r, "ull")) return false;
          break;
        case 't':
          ++r.p_;
          if (!ident(r, "rue")) return false;
          break;
        case 'f':
          ++r.p_;
          if (!ident(r, "alse")) return false;
          break;
        case '"':
          if (!string<false>(r, ignored)) return false;
          break;
        case '[':
        case '{':
          stack.push_back(static_cast<char>(c));
          ++r.p_;
          opened = true;
          break;
        default:
          if (c != '-' && !is_digit(static_cast<char>(c))) return peek_err(r, kExpectedValue);
          if (Num ignored; !number<false>(r, ignored)) return false;
      }
      // After a value (or an opening bracket): close containers, or move to the next element.
      bool accept_comma = !opened;
      for (;;) {
        if (stack.empty()) return true;
        const char frame = stack.back();
        skip_ws(r);
        if (r.p_ == r.end_) return peek_err(r, frame == '[' ? kEofList : kEofObject);
        const char b = *r.p_;
        if (accept_comma && b == ',') {
          ++r.p_;
          break;
        }
        if ((frame == '[' && b == ']') || (frame == '{' && b == '}')) {
          ++r.p_;
          stack.pop_back();
          accept_comma = true;
          continue;
        }
        if (accept_comma) {
          return peek_err(r, frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        }
        break;
      }
      if (stack.back() == '{') {
        skip_ws(r);
        if (r.p_ == r.end_) return peek_err(r, kEofObject);
        if (*r.p_ != '"') return peek_err(r, kKeyMustBeString);
        if (!string<false>(r, ignored)) return false;
        skip_ws(r);
        if (r.p_ == r.end_) return peek_err(r, kEofObject);
        if (*r.p_ != ':') return peek_err(r, kExpectedColon);
        ++r.p_;
      }
    }
  }

  // Whether `s` was decoded into the scratch buffer (so the next read may overwrite it).
  static bool in_scratch(const Reader& r, std::string_view s) {
    return r.source_ == Source::Text && !s.empty() &&
           !(s.data() >= r.begin_ && s.data() + s.size() <= r.end_);
  }

  // A view that stays valid as long as `t`: text views as they are, decoded strings copied in.
  static std::string_view stable(const Reader& r, Tree& t, std::string_view s) {
    if (!in_scratch(r, s)) return s;
    return t.own(s);
  }

  // ---- readers over any source ----

  static bool read_num(Reader& r, Num& n, std::string_view expected) {
    if (r.failed_) return false;
    switch (r.source_) {
      case Source::Text: {
        const int c = begin_value(r);
        if (c == '-' || (c >= '0' && c <= '9')) return number(r, n);
        return text_invalid_type(r, expected);
      }
      case Source::Value: {
        const boost::json::value& v = *r.value_;
        if (v.is_int64()) {
          const std::int64_t i = v.get_int64();
          if (i >= 0) {
            n.kind = Num::U;
            n.u = static_cast<std::uint64_t>(i);
          } else {
            n.kind = Num::I;
            n.i = i;
          }
          return true;
        }
        if (v.is_uint64()) {
          n.kind = Num::U;
          n.u = v.get_uint64();
          return true;
        }
        if (v.is_double()) {
          n.kind = Num::F;
          n.d = v.get_double();
          return true;
        }
        return r.fail_invalid_type(expected);
      }
      case Source::Tree: {
        const Node& node = r.tree_->node(r.node_);
        switch (node.kind) {
          case NodeKind::U64:
            n.kind = Num::U;
            n.u = node.u;
            return true;
          case NodeKind::I64:
            n.kind = Num::I;
            n.i = node.i;
            return true;
          case NodeKind::F64:
            n.kind = Num::F;
            n.d = node.d;
            return true;
          default:
            return r.fail_invalid_type(expected);
        }
      }
    }
    return false;
  }

  template <class T>
  static bool read_unsigned(Reader& r, T& out, std::string_view expected) {
    Num n;
    if (!read_num(r, n, expected)) return false;
    switch (n.kind) {
      case Num::U:
        if (n.u > std::numeric_limits<T>::max()) {
          return r.fail_invalid_value(unexpected_unsigned(n.u), expected);
        }
        out = static_cast<T>(n.u);
        return true;
      case Num::I:
        return r.fail_invalid_value(unexpected_signed(n.i), expected);
      case Num::F:
        break;
    }
    return data(r, invalid_type(unexpected_float(n.d), expected));
  }

  template <class T>
  static bool read_signed(Reader& r, T& out, std::string_view expected) {
    Num n;
    if (!read_num(r, n, expected)) return false;
    switch (n.kind) {
      case Num::U:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return r.fail_invalid_value(unexpected_unsigned(n.u), expected);
        }
        out = static_cast<T>(n.u);
        return true;
      case Num::I:
        if (n.i < std::numeric_limits<T>::min()) {
          return r.fail_invalid_value(unexpected_signed(n.i), expected);
        }
        out = static_cast<T>(n.i);
        return true;
      case Num::F:
        break;
    }
    return data(r, invalid_type(unexpected_float(n.d), expected));
  }

  static bool read_double(Reader& r, double& out, std::string_view expected) {
    Num n;
    if (!read_num(r, n, expected)) return false;
    switch (n.kind) {
      case Num::U:
        out = static_cast<double>(n.u);
        return true;
      case Num::I:
        out = static_cast<double>(n.i);
        return true;
      case Num::F:
        out = n.d;
        return true;
    }
    return false;
  }

  // ---- any JSON value ----

  static void set_num(boost::json::value& out, const Num& n) {
    switch (n.kind) {
      case Num::U:
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          out = static_cast<std::int64_t>(n.u);
        } else {
          out = n.u;
        }
        return;
      case Num::I:
        out = n.i;
        return;
      case Num::F:
        out = n.d;
        return;
    }
  }

  static bool text_value(Reader& r, boost::json::value& out) {
    const int c = begin_value(r);
    switch (c) {
      case -2:
        return false;
      case -1:
        return peek_err(r, kEofValue);
      case 'n':
        ++r.p_;
        out = nullptr;
        return ident(r, "ull");
      case 't':
        ++r.p_;
        out = true;
        return ident(r, "rue");
      case 'f':
        ++r.p_;
        out = false;
        return ident(r, "alse");
      case '"': {
        std::string_view s;
        if (!string<true>(r, s)) return false;
        out.emplace_string().assign(s);
        return true;
      }
      case '[': {
        if (!enter(r)) return false;
        boost::json::array& a = out.emplace_array();
        Iter it;
        while (r.next_element(it)) {
          if (!text_value(r, a.emplace_back(nullptr))) return false;
        }
        return r.ok();
      }
      case '{': {
        if (!enter(r)) return false;
        boost::json::object& o = out.emplace_object();
        Iter it;
        std::string_view key;
        while (r.next_key(it, key)) {
          // A repeated key keeps its first place and takes the later value.
          if (!text_value(r, o[key])) return false;
        }
        return r.ok();
      }
      default: {
        if (c != '-' && !is_digit(static_cast<char>(c))) return peek_err(r, kExpectedValue);
        Num n;
        if (!number(r, n)) return false;
        set_num(out, n);
        return true;
      }
    }
  }

  static void tree_value(const Tree& t, std::uint32_t i, boost::json::value& out) {
    const Node& n = t.node(i);
    switch (n.kind) {
      case NodeKind::Null:
        out = nullptr;
        return;
      case NodeKind::Bool:
        out = n.b;
        return;
      case NodeKind::U64: {
        Num num;
        num.u = n.u;
        set_num(out, num);
        return;
      }
      case NodeKind::I64:
        out = n.i;
        return;
      case NodeKind::F64:
        out = n.d;
        return;
      case NodeKind::String:
        out.emplace_string().assign(n.str);
        return;
      case NodeKind::Array: {
        boost::json::array& a = out.emplace_array();
        a.reserve(n.count);
        std::uint32_t c = i + 1;
        for (std::uint32_t k = 0; k < n.count; ++k) {
          tree_value(t, c, a.emplace_back(nullptr));
          c += t.node(c).size;
        }
        return;
      }
      case NodeKind::Object: {
        boost::json::object& o = out.emplace_object();
        std::uint32_t c = i + 1;
        for (std::uint32_t k = 0; k < n.count; ++k) {
          tree_value(t, c, o[t.node(c).key]);
          c += t.node(c).size;
        }
        return;
      }
    }
  }

  // ---- buffering into a tree ----

  static std::uint32_t push(Tree& t, NodeKind kind, std::string_view key) {
    auto& nodes = t.mutable_nodes();
    const auto idx = static_cast<std::uint32_t>(nodes.size());
    Node& n = nodes.emplace_back();
    n.kind = kind;
    n.key = key;
    return idx;
  }
  static void close(Tree& t, std::uint32_t idx) {
    auto& nodes = t.mutable_nodes();
    nodes[idx].size = static_cast<std::uint32_t>(nodes.size()) - idx;
  }
  static void set_node_num(Node& node, const Num& n) {
    switch (n.kind) {
      case Num::U:
        node.kind = NodeKind::U64;
        node.u = n.u;
        return;
      case Num::I:
        node.kind = NodeKind::I64;
        node.i = n.i;
        return;
      case Num::F:
        node.kind = NodeKind::F64;
        node.d = n.d;
        return;
    }
  }

  static bool text_tree(Reader& r, Tree& t, std::string_view key) {
    const int c = begin_value(r);
    switch (c) {
      case -2:
        return false;
      case -1:
        return peek_err(r, kEofValue);
      case 'n':
        ++r.p_;
        push(t, NodeKind::Null, key);
        return ident(r, "ull");
      case 't':
        t.mutable_nodes()[push(t, NodeKind::Bool, key)].b = true;
        ++r.p_;
        return ident(r, "rue");
      case 'f':
        push(t, NodeKind::Bool, key);
        ++r.p_;
        return ident(r, "alse");
      case '"': {
        std::string_view s;
        if (!string<true>(r, s)) return false;
        const auto idx = push(t, NodeKind::String, key);
        t.mutable_nodes()[idx].str = stable(r, t, s);
        return true;
      }
      case '[': {
        if (!enter(r)) return false;
        const auto idx = push(t, NodeKind::Array, key);
        Iter it;
        while (r.next_element(it)) {
          if (!text_tree(r, t, {})) return false;
        }
        if (!r.ok()) return false;
        t.mutable_nodes()[idx].count = it.count;
        close(t, idx);
        return true;
      }
      case '{': {
        if (!enter(r)) return false;
        const auto idx = push(t, NodeKind::Object, key);
        Iter it;
        std::string_view k;
        while (r.next_key(it, k)) {
          if (!text_tree(r, t, stable(r, t, k))) return false;
        }
        if (!r.ok()) return false;
        t.mutable_nodes()[idx].count = it.count;
        close(t, idx);
        return true;
      }
      default: {
        if (c != '-' && !is_digit(static_cast<char>(c))) return peek_err(r, kExpectedValue);
        Num n;
        if (!number(r, n)) return false;
        set_node_num(t.mutable_nodes()[push(t, NodeKind::Null, key)], n);
        return true;
      }
    }
  }

  // Buffers a parsed value; strings stay views into it. `depth` guards the native stack against
  // values built by hand deeper than anything the parser accepts.
  static bool value_tree(Reader& r, const boost::json::value& v, Tree& t, std::string_view key,
                         int depth) {
    if (depth >= kMaxDepth) return set_error(r, std::string(kRecursionLimit), false, std::nullopt);
    switch (v.kind()) {
      case boost::json::kind::null:
        push(t, NodeKind::Null, key);
        return true;
      case boost::json::kind::bool_:
        t.mutable_nodes()[push(t, NodeKind::Bool, key)].b = v.get_bool();
        return true;
      case boost::json::kind::int64: {
        Num n;
        if (v.get_int64() >= 0) {
          n.u = static_cast<std::uint64_t>(v.get_int64());
        } else {
          n.kind = Num::I;
          n.i = v.get_int64();
        }
        set_node_num(t.mutable_nodes()[push(t, NodeKind::Null, key)], n);
        return true;
      }
      case boost::json::kind::uint64: {
        Num n;
        n.u = v.get_uint64();
        set_node_num(t.mutable_nodes()[push(t, NodeKind::Null, key)], n);
        return true;
      }
      case boost::json::kind::double_: {
        Num n;
        n.kind = Num::F;
        n.d = v.get_double();
        set_node_num(t.mutable_nodes()[push(t, NodeKind::Null, key)], n);
        return true;
      }
      case boost::json::kind::string: {
        const auto& s = v.get_string();
        t.mutable_nodes()[push(t, NodeKind::String, key)].str =
            std::string_view(s.data(), s.size());
        return true;
      }
      case boost::json::kind::array: {
        const auto idx = push(t, NodeKind::Array, key);
        for (const auto& e : v.get_array()) {
          if (!value_tree(r, e, t, {}, depth + 1)) return false;
        }
        t.mutable_nodes()[idx].count = static_cast<std::uint32_t>(v.get_array().size());
        close(t, idx);
        return true;
      }
      case boost::json::kind::object: {
        const auto idx = push(t, NodeKind::Object, key);
        for (const auto& m : v.get_object()) {
          if (!value_tree(r, m.value(), t, m.key(), depth + 1)) return false;
        }
        t.mutable_nodes()[idx].count = static_cast<std::uint32_t>(v.get_object().size());
        close(t, idx);
        return true;
      }
    }
    return true;
  }

  // Copies the subtree at `i` of `from` (views shared), under `key`.
  static void copy_tree(const Tree& from, std::uint32_t i, Tree& t, std::string_view key) {
    auto& nodes = t.mutable_nodes();
    const auto idx = nodes.size();
    const auto& src = from.nodes();
    nodes.insert(nodes.end(), src.begin() + i, src.begin() + i + src[i].size);
    nodes[idx].key = key;
  }

  // A reader over `t` whose failures are reported where `r` stands now.
  static Reader sub_reader(const Reader& r, const Tree& t, std::uint32_t node) {
    Reader sub(t, node);
    if (r.source_ == Source::Text) {
      sub.origin_text_ = text(r);
      sub.origin_offset_ = offset(r);
      sub.has_origin_ = true;
    } else if (r.has_origin_) {
      sub.origin_text_ = r.origin_text_;
      sub.origin_offset_ = r.origin_offset_;
      sub.has_origin_ = true;
    }
    return sub;
  }

  // ---- unions ----

  // Describes a value or node (for the non-text sources).
  static std::string describe_current(const Reader& r) {
    if (r.source_ == Source::Value) {
      const boost::json::value& v = *r.value_;
      switch (v.kind()) {
        case boost::json::kind::null:
          return std::string(kUnexpectedNull);
        case boost::json::kind::bool_:
          return unexpected_bool(v.get_bool());
        case boost::json::kind::int64:
          return v.get_int64() >= 0 ? unexpected_unsigned(static_cast<std::uint64_t>(v.get_int64()))
                                    : unexpected_signed(v.get_int64());
        case boost::json::kind::uint64:
          return unexpected_unsigned(v.get_uint64());
        case boost::json::kind::double_:
          return unexpected_float(v.get_double());
        case boost::json::kind::string: {
          const auto& s = v.get_string();
          return unexpected_string(std::string_view(s.data(), s.size()));
        }
        case boost::json::kind::array:
          return std::string(kUnexpectedSeq);
        case boost::json::kind::object:
          return std::string(kUnexpectedMap);
      }
    }
    const Node& n = r.tree_->node(r.node_);
    switch (n.kind) {
      case NodeKind::Null:
        return std::string(kUnexpectedNull);
      case NodeKind::Bool:
        return unexpected_bool(n.b);
      case NodeKind::U64:
        return unexpected_unsigned(n.u);
      case NodeKind::I64:
        return unexpected_signed(n.i);
      case NodeKind::F64:
        return unexpected_float(n.d);
      case NodeKind::String:
        return unexpected_string(n.str);
      case NodeKind::Array:
        return std::string(kUnexpectedSeq);
      case NodeKind::Object:
        return std::string(kUnexpectedMap);
    }
    return {};
  }

  // A variant name read where a variant identifier is expected: a string from any source; in a
  // tree, also a non-negative integer taken as the index (when `allow_index`). `name_of(i)` gives
  // the i-th of `count` names.
  template <class NameOf>
  static bool variant_identifier(Reader& r, std::size_t count, NameOf name_of, std::size_t& out,
                                 bool allow_index) {
    if (allow_index && r.source_ == Source::Tree) {
      const Node& n = r.tree_->node(r.node_);
      if (n.kind == NodeKind::U64) {
        if (n.u < count) {
          out = static_cast<std::size_t>(n.u);
          return true;
        }
        std::string expected = "variant index 0 <= i < ";
        expected += std::to_string(count);
        return r.fail_invalid_value(unexpected_unsigned(n.u), expected);
      }
    }
    std::string_view name;
    if (r.source_ == Source::Text) {
      const int c = begin_value(r);
      if (c != '"') return text_invalid_type(r, "variant identifier");
      if (!string<true>(r, name)) return false;
    } else if (r.peek() == Kind::String) {
      if (!r.read_str(name)) return false;
    } else {
      return r.fail_invalid_type("variant identifier");
    }
    return find_variant(r, count, name_of, name, out);
  }

  template <class NameOf>
  static bool find_variant(Reader& r, std::size_t count, NameOf name_of, std::string_view name,
                           std::size_t& out) {
    for (std::size_t i = 0; i < count; ++i) {
      if (name_of(i) == name) {
        out = i;
        return true;
      }
    }
    std::vector<std::string_view> names(count);
    for (std::size_t i = 0; i < count; ++i) names[i] = name_of(i);
    return data(r, unknown_variant(name, names));
  }

  static bool unit_content(Reader& r) {
    if (r.take_null()) return true;
    if (!r.ok()) return false;
    return r.fail_invalid_type("unit");
  }

  static bool read_enum(Reader& r, const EnumDesc& desc, std::size_t& variant,
                        FnRef<bool(Reader&, std::size_t)> content) {
    const std::size_t count = desc.variants.size();
    const auto names = [&](std::size_t i) { return desc.variants[i].name; };

    auto unit_form = [&](std::size_t i) {
      variant = i;
      switch (desc.variants[i].shape) {
        case Shape::Unit:
          return true;
        case Shape::Newtype:
          return data(r, invalid_type(kUnexpectedUnitVariant, "newtype variant"));
        case Shape::Struct:
          break;
      }
      return data(r, invalid_type(kUnexpectedUnitVariant, "struct variant"));
    };
    auto content_form = [&](std::size_t i) {
      variant = i;
      if (desc.variants[i].shape == Shape::Unit) return unit_content(r);
      if (desc.variants[i].shape == Shape::Struct && r.source_ != Source::Text) {
        const Kind k = r.peek();
        if (k != Kind::Object && k != Kind::Array) {
          return data(r, invalid_type(describe_current(r), "struct variant"));
        }
      }
      return content(r, i);
    };

    if (r.failed_) return false;
    if (r.source_ == Source::Text) {
      const int c = begin_value(r);
      if (c == -2) return false;
      if (c == '"') {
        std::size_t i = 0;
        return variant_identifier(r, count, names, i, false) && unit_form(i);
      }
      if (c == -1) return peek_err(r, kEofValue);
      if (c != '{') return peek_err(r, kExpectedValue);
      if (!enter(r)) return false;
      skip_ws(r);
      if (r.p_ == r.end_) return peek_err(r, kEofValue);
      if (*r.p_ != '"') return text_invalid_type(r, "variant identifier");
      std::size_t i = 0;
      if (!variant_identifier(r, count, names, i, false)) return false;
      r.pending_colon_ = true;
      if (!content_form(i)) return false;
      skip_ws(r);
      if (r.p_ == r.end_) return err(r, kEofObject);
      if (*r.p_ != '}') return err(r, kExpectedValue);
      ++r.p_;
      ++r.depth_;
      return true;
    }
    const Kind k = r.peek();
    if (k == Kind::String) {
      std::size_t i = 0;
      return variant_identifier(r, count, names, i, false) && unit_form(i);
    }
    if (k != Kind::Object) return r.fail_invalid_type("string or map");
    Iter it;
    std::string_view key;
    if (!r.begin_object(it, "string or map")) return false;
    if (it.remaining != 1) return r.fail_invalid_value(kUnexpectedMap, "map with a single key");
    r.next_key(it, key);
    std::size_t i = 0;
    if (!find_variant(r, count, names, key, i)) return false;
    return content_form(i);
  }

  static bool read_tagged(Reader& r, const TaggedDesc& desc,
                          FnRef<bool(Reader&, std::size_t)> content) {
    const Kind k = r.peek();
    if (r.failed_) return false;
    if (k != Kind::Object && k != Kind::Array) return r.fail_invalid_type(desc.expected);
    Tree rest;
    rest.mutable_nodes().reserve(16);
    std::size_t variant = 0;
    const auto tag_names = [&](std::size_t i) { return desc.variants[i]; };
    const auto root = push(rest, k == Kind::Object ? NodeKind::Object : NodeKind::Array, {});
    Iter it;
    if (k == Kind::Object) {
      bool have_tag = false;
      std::string_view key;
      if (!r.begin_object(it, desc.expected)) return false;
      while (r.next_key(it, key)) {
        if (key == desc.tag) {
          if (have_tag) return data(r, duplicate_field(desc.tag));
          have_tag = true;
          if (!variant_identifier(r, desc.variants.size(), tag_names, variant, true)) return false;
        } else if (!buffer_member(r, rest, key)) {
          return false;
        }
      }
      if (!r.ok()) return false;
      if (!have_tag) return data(r, missing_field(desc.tag));
    } else {
      if (!r.begin_array(it, desc.expected)) return false;
      if (!r.next_element(it)) {
        if (!r.ok()) return false;
        return data(r, missing_field(desc.tag));
      }
      if (!variant_identifier(r, desc.variants.size(), tag_names, variant, true)) return false;
      while (r.next_element(it)) {
        if (!buffer_member(r, rest, {})) return false;
      }
      if (!r.ok()) return false;
    }
    std::uint32_t children = 0;
    for (auto c = root + 1; c < rest.nodes().size(); c += rest.node(c).size) ++children;
    rest.mutable_nodes()[root].count = children;
    close(rest, root);
    Reader sub = sub_reader(r, rest, root);
    if (content(sub, variant)) return true;
    return adopt(r, sub);
  }

  // Buffers the value the reader stands at into `t`, under `key`.
  static bool buffer_member(Reader& r, Tree& t, std::string_view key) {
    switch (r.source_) {
      case Source::Text:
        return text_tree(r, t, stable(r, t, key));
      case Source::Value:
        return value_tree(r, *r.value_, t, key, 0);
      case Source::Tree:
        copy_tree(*r.tree_, r.node_, t, key);
        return true;
    }
    return false;
  }

  static bool read_untagged(Reader& r, std::string_view name,
                            std::initializer_list<FnRef<bool(Reader&)>> alternatives) {
    if (r.failed_) return false;
    Tree buffered;
    const Tree* tree = nullptr;
    std::uint32_t node = 0;
    if (r.source_ == Source::Tree) {
      tree = r.tree_;
      node = r.node_;
    } else {
      if (!buffer_member(r, buffered, {})) return false;
      tree = &buffered;
    }
    for (const auto& alt : alternatives) {
      Reader sub = sub_reader(r, *tree, node);
      if (alt(sub)) return true;
    }
    return data(r, untagged_mismatch(name));
  }

  // Opens an object (`Object`) or an array on any source; on another type fails with the
  // invalid-type text naming `expected`. Objects and arrays differ only in their bracket and in
  // where a parsed value keeps its members.
  template <bool Object>
  static bool begin_container(Reader& r, Iter& it, std::string_view expected) {
    if (r.failed_) return false;
    it = Iter{};
    switch (r.source_) {
      case Source::Text:
        if (begin_value(r) == (Object ? '{' : '[')) return enter(r);
        break;
      case Source::Value:
        if constexpr (Object) {
          if (const auto* o = r.value_->if_object()) {
            it.pos = o->begin();
            it.remaining = static_cast<std::uint32_t>(o->size());
            return true;
          }
        } else {
          if (const auto* a = r.value_->if_array()) {
            it.pos = a->data();
            it.remaining = static_cast<std::uint32_t>(a->size());
            return true;
          }
        }
        break;
      case Source::Tree: {
        const Node& n = r.tree_->node(r.node_);
        if (n.kind == (Object ? NodeKind::Object : NodeKind::Array)) {
          it.node = r.node_ + 1;
          it.remaining = n.count;
          return true;
        }
        break;
      }
    }
    return r.fail_invalid_type(expected);
  }

  // Moves a text cursor past the separator before the next member (`Object`) or element. False
  // with `it.done` set after the closing bracket, false with the error set on bad text; true with
  // the cursor on the next member's first byte.
  template <bool Object>
  static bool text_step(Reader& r, Iter& it) {
    constexpr char kClose = Object ? '}' : ']';
    skip_ws(r);
    if (r.p_ == r.end_) return peek_err(r, Object ? kEofObject : kEofList);
    if (*r.p_ == kClose) {
      ++r.p_;
      ++r.depth_;
      it.done = true;
      return false;
    }
    if (it.first) {
      it.first = false;
    } else if (*r.p_ == ',') {
      ++r.p_;
      skip_ws(r);
      if (r.p_ == r.end_) return peek_err(r, kEofValue);
      if (*r.p_ == kClose) return peek_err(r, kTrailingComma);
    } else {
      return peek_err(r, Object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
    }
    return true;
  }

  // Counts off one member or element of a parsed value or buffered tree; false with `it.done` set
  // once none is left.
  static bool take_slot(Iter& it) {
    if (it.remaining == 0) {
      it.done = true;
      return false;
    }
    --it.remaining;
    ++it.count;
    return true;
  }
};

// ---- Reader ----

Reader::Reader(std::string_view text)
    : source_(Source::Text),
      begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      depth_(kMaxDepth) {}
Reader::Reader(const boost::json::value& value) : source_(Source::Value), value_(&value) {}
Reader::Reader(const Tree& tree, std::uint32_t node)
    : source_(Source::Tree), tree_(&tree), node_(node) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;

Kind Reader::peek() {
  if (failed_) return Kind::None;
  switch (source_) {
    case Source::Text:
      switch (ReaderAccess::begin_value(*this)) {
        case 'n':
          return Kind::Null;
        case 't':
        case 'f':
          return Kind::Bool;
        case '"':
          return Kind::String;
        case '[':
          return Kind::Array;
        case '{':
          return Kind::Object;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          return Kind::Number;
        default:
          return Kind::None;
      }
    case Source::Value:
      switch (value_->kind()) {
        case boost::json::kind::null:
          return Kind::Null;
        case boost::json::kind::bool_:
          return Kind::Bool;
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
          return Kind::Number;
        case boost::json::kind::string:
          return Kind::String;
        case boost::json::kind::array:
          return Kind::Array;
        case boost::json::kind::object:
          return Kind::Object;
      }
      return Kind::None;
    case Source::Tree:
      switch (tree_->node(node_).kind) {
        case NodeKind::Null:
          return Kind::Null;
        case NodeKind::Bool:
          return Kind::Bool;
        case NodeKind::U64:
        case NodeKind::I64:
        case NodeKind::F64:
          return Kind::Number;
        case NodeKind::String:
          return Kind::String;
        case NodeKind::Array:
          return Kind::Array;
        case NodeKind::Object:
          return Kind::Object;
      }
  }
  return Kind::None;
}

bool Reader::finish() {
  if (failed_) return false;
  if (source_ != Source::Text) return true;
  ReaderAccess::skip_ws(*this);
  if (p_ != end_) return ReaderAccess::peek_err(*this, kTrailingCharacters);
  return true;
}

bool Reader::fail(std::string message) { return ReaderAccess::data(*this, std::move(message)); }

bool Reader::fail_syntax(std::string_view message) {
  return ReaderAccess::set_error(*this, std::string(message), false, ReaderAccess::here(*this));
}

bool Reader::fail_invalid_type(std::string_view expected) {
  if (failed_) return false;
  if (source_ == Source::Text) return ReaderAccess::text_invalid_type(*this, expected);
  return fail(invalid_type(ReaderAccess::describe_current(*this), expected));
}

bool Reader::fail_invalid_value(std::string_view unexpected, std::string_view expected) {
  return fail(invalid_value(unexpected, expected));
}

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  switch (source_) {
    case Source::Text: {
      const int c = ReaderAccess::begin_value(*this);
      if (c == 't') {
        ++p_;
        out = true;
        return ReaderAccess::ident(*this, "rue");
      }
      if (c == 'f') {
        ++p_;
        out = false;
        return ReaderAccess::ident(*this, "alse");
      }
      break;
    }
    case Source::Value:
      if (value_->is_bool()) {
        out = value_->get_bool();
        return true;
      }
      break;
    case Source::Tree:
      if (tree_->node(node_).kind == NodeKind::Bool) {
        out = tree_->node(node_).b;
        return true;
      }
      break;
  }
  return fail_invalid_type("a boolean");
}

bool Reader::read_u8(std::uint8_t& out) { return ReaderAccess::read_unsigned(*this, out, "u8"); }
bool Reader::read_u16(std::uint16_t& out) { return ReaderAccess::read_unsigned(*this, out, "u16"); }
bool Reader::read_u32(std::uint32_t& out) { return ReaderAccess::read_unsigned(*this, out, "u32"); }
bool Reader::read_u64(std::uint64_t& out) { return ReaderAccess::read_unsigned(*this, out, "u64"); }
bool Reader::read_i32(std::int32_t& out) { return ReaderAccess::read_signed(*this, out, "i32"); }
bool Reader::read_i64(std::int64_t& out) { return ReaderAccess::read_signed(*this, out, "i64"); }
bool Reader::read_f64(double& out) { return ReaderAccess::read_double(*this, out, "f64"); }
bool Reader::read_f32(float& out) {
  double d = 0;
  if (!ReaderAccess::read_double(*this, d, "f32")) return false;
  out = static_cast<float>(d);
  return true;
}

bool Reader::read_str(std::string_view& out) {
  if (failed_) return false;
  switch (source_) {
    case Source::Text:
      if (ReaderAccess::begin_value(*this) == '"') return ReaderAccess::string<true>(*this, out);
      break;
    case Source::Value:
      if (value_->is_string()) {
        const auto& s = value_->get_string();
        out = std::string_view(s.data(), s.size());
        return true;
      }
      break;
    case Source::Tree:
      if (tree_->node(node_).kind == NodeKind::String) {
        out = tree_->node(node_).str;
        return true;
      }
      break;
  }
  return fail_invalid_type("a string");
}

bool Reader::read_string(std::string& out) {
  std::string_view s;
  if (!read_str(s)) return false;
  out.assign(s);
  return true;
}

bool Reader::read_value(boost::json::value& out) {
  if (failed_) return false;
  switch (source_) {
    case Source::Text:
      return ReaderAccess::text_value(*this, out);
    case Source::Value:
      out = *value_;
      return true;
    case Source::Tree:
      ReaderAccess::tree_value(*tree_, node_, out);
      return true;
  }
  return false;
}

bool Reader::take_null() {
  if (failed_) return false;
  switch (source_) {
    case Source::Text:
      if (ReaderAccess::begin_value(*this) != 'n') return false;
      ++p_;
      return ReaderAccess::ident(*this, "ull");
    case Source::Value:
      return value_->is_null();
    case Source::Tree:
      return tree_->node(node_).kind == NodeKind::Null;
  }
  return false;
}

bool Reader::skip() {
  if (failed_) return false;
  if (source_ == Source::Text) return ReaderAccess::text_skip(*this);
  return true;
}

bool Reader::begin_object(Iter& it, std::string_view expected) {
  return ReaderAccess::begin_container<true>(*this, it, expected);
}

bool Reader::next_key(Iter& it, std::string_view& key) {
  if (failed_ || it.done) return false;
  switch (source_) {
    case Source::Text:
      if (!ReaderAccess::text_step<true>(*this, it)) return false;
      if (*p_ != '"') return ReaderAccess::peek_err(*this, kKeyMustBeString);
      if (!ReaderAccess::string<true>(*this, key)) return false;
      pending_colon_ = true;
      ++it.count;
      return true;
    case Source::Value: {
      if (!ReaderAccess::take_slot(it)) return false;
      const auto* m = static_cast<const boost::json::key_value_pair*>(it.pos);
      key = m->key();
      value_ = &m->value();
      it.pos = m + 1;
      return true;
    }
    case Source::Tree: {
      if (!ReaderAccess::take_slot(it)) return false;
      const Node& n = tree_->node(it.node);
      key = n.key;
      node_ = it.node;
      it.node += n.size;
      return true;
    }
  }
  return false;
}

bool Reader::begin_array(Iter& it, std::string_view expected) {
  return ReaderAccess::begin_container<false>(*this, it, expected);
}

bool Reader::next_element(Iter& it) {
  if (failed_ || it.done) return false;
  switch (source_) {
    case Source::Text:
      if (!ReaderAccess::text_step<false>(*this, it)) return false;
      ++it.count;
      return true;
    case Source::Value: {
      if (!ReaderAccess::take_slot(it)) return false;
      const auto* v = static_cast<const boost::json::value*>(it.pos);
      value_ = v;
      it.pos = v + 1;
      return true;
    }
    case Source::Tree:
      if (!ReaderAccess::take_slot(it)) return false;
      node_ = it.node;
      it.node += tree_->node(it.node).size;
      return true;
  }
  return false;
}

bool Reader::end_array(Iter& it) {
  if (failed_) return false;
  if (it.done) return true;
  switch (source_) {
    case Source::Text: {
      ReaderAccess::skip_ws(*this);
      if (p_ == end_) return ReaderAccess::peek_err(*this, kEofList);
      if (*p_ == ']') {
        ++p_;
        ++depth_;
        it.done = true;
        return true;
      }
      if (*p_ == ',') {
        ++p_;
        ReaderAccess::skip_ws(*this);
        if (p_ < end_ && *p_ == ']') return ReaderAccess::peek_err(*this, kTrailingComma);
      }
      return ReaderAccess::peek_err(*this, kTrailingCharacters);
    }
    case Source::Value:
      if (it.remaining == 0) break;
      return fail(invalid_length(it.count + it.remaining, "fewer elements in array"));
    case Source::Tree:
      if (it.remaining == 0) break;
      return fail(invalid_length(it.count + it.remaining, elements_in_sequence(it.count)));
  }
  it.done = true;
  return true;
}

// ---- helpers ----

bool read_struct(Reader& r, const StructDesc& desc, FnRef<bool(Reader&, std::size_t)> field) {
  const std::size_t n = desc.fields.size();
  assert(n <= kMaxFields && "a record with more fields needs a wider seen-set");
  const Kind k = r.peek();
  if (k == Kind::Object) {
    Iter it;
    if (!r.begin_object(it, desc.expected)) return false;
    std::uint64_t seen = 0;
    std::string_view key;
    while (r.next_key(it, key)) {
      std::size_t i = 0;
      while (i < n && desc.fields[i].key != key &&
             (desc.fields[i].alias.empty() || desc.fields[i].alias != key)) {
        ++i;
      }
      if (i == n) {
        if (!r.skip()) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << (i % kMaxFields);
      if (seen & bit) return r.fail(duplicate_field(desc.fields[i].key));
      seen |= bit;
      if (!field(r, i)) return false;
    }
    if (!r.ok()) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(seen & (std::uint64_t{1} << (i % kMaxFields))) &&
          desc.fields[i].presence == Presence::Required) {
        return r.fail(missing_field(desc.fields[i].key));
      }
    }
    return true;
  }
  if (k == Kind::Array) {
    Iter it;
    if (!r.begin_array(it, desc.expected)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!r.next_element(it)) {
        if (!r.ok()) return false;
        if (desc.fields[i].presence == Presence::Default) continue;
        return r.fail(invalid_length(i, desc.length_expected));
      }
      if (!field(r, i)) return false;
    }
    return r.end_array(it);
  }
  return r.fail_invalid_type(desc.expected);
}

bool read_enum(Reader& r, const EnumDesc& desc, std::size_t& variant,
               FnRef<bool(Reader&, std::size_t)> content) {
  return ReaderAccess::read_enum(r, desc, variant, content);
}

bool read_tagged(Reader& r, const TaggedDesc& desc, FnRef<bool(Reader&, std::size_t)> content) {
  return ReaderAccess::read_tagged(r, desc, content);
}

bool read_untagged(Reader& r, std::string_view name,
                   std::initializer_list<FnRef<bool(Reader&)>> alternatives) {
  return ReaderAccess::read_untagged(r, name, alternatives);
}

bool read_seq(Reader& r, FnRef<bool(Reader&)> element) {
  Iter it;
  if (!r.begin_array(it, "a sequence")) return false;
  while (r.next_element(it)) {
    if (!element(r)) return false;
  }
  return r.ok();
}

bool read_map(Reader& r, FnRef<bool(Reader&, std::string_view)> member) {
  Iter it;
  if (!r.begin_object(it, "a map")) return false;
  std::string_view key;
  std::string held;
  while (r.next_key(it, key)) {
    // A decoded key sits in the scratch buffer, which reading the value may reuse.
    if (ReaderAccess::in_scratch(r, key)) {
      held.assign(key);
      key = held;
    }
    if (!member(r, key)) return false;
  }
  return r.ok();
}

bool read(Reader& r, boost::json::value& v) { return r.read_value(v); }

Result<boost::json::value> parse_value(std::string_view text) {
  Reader r(text);
  boost::json::value v;
  if (r.read_value(v) && r.finish()) return Result<boost::json::value>(std::move(v));
  return core_error_from_json(r.take_error());
}

bool buffer_value(Reader& r, Tree& out) {
  if (r.peek() == Kind::None && !r.ok()) return false;
  return ReaderAccess::buffer_member(r, out, {});
}

}  // namespace welko::core::json
