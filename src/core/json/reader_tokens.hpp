#pragma once
// Inline definitions of the reader's failure and text-token functions (declared in
// reader_access.hpp): every reader file calls them in its hot loops.

#include "core/json/reader_access.hpp"

namespace welko::core::json {

inline bool ReaderAccess::set_error(Reader& r, std::string message, bool data,
                                    std::optional<Position> at) {
  if (r.failed_) return false;
  r.failed_ = true;
  r.error_.data = data;
  r.error_.message = std::move(message);
  r.error_.at = at;
  return false;
}

inline std::string_view ReaderAccess::text(const Reader& r) {
  return {r.begin_, static_cast<std::size_t>(r.end_ - r.begin_)};
}

inline std::size_t ReaderAccess::offset(const Reader& r) {
  return static_cast<std::size_t>(r.p_ - r.begin_);
}

inline std::optional<Position> ReaderAccess::here(const Reader& r) {
  if (r.source_ == Source::Text) return position_of(text(r), offset(r));
  if (r.has_origin_) return position_of(r.origin_text_, r.origin_offset_);
  return std::nullopt;
}

inline bool ReaderAccess::err(Reader& r, std::string_view m) {
  return set_error(r, std::string(m), false, position_of(text(r), offset(r)));
}

inline bool ReaderAccess::peek_err(Reader& r, std::string_view m) {
  const std::size_t len = text(r).size();
  return set_error(r, std::string(m), false, position_of(text(r), std::min(offset(r) + 1, len)));
}

inline bool ReaderAccess::data(Reader& r, std::string m) {
  return set_error(r, std::move(m), true, here(r));
}

inline bool ReaderAccess::adopt(Reader& r, Reader& sub) {
  if (r.failed_) return false;
  r.failed_ = true;
  r.error_ = sub.take_error();
  return false;
}

inline void ReaderAccess::skip_ws(Reader& r) {
  const char* p = r.p_;
  const char* e = r.end_;
  while (p < e && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  r.p_ = p;
}

inline int ReaderAccess::begin_value(Reader& r) {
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

inline bool ReaderAccess::ident(Reader& r, std::string_view rest) {
  for (const char want : rest) {
    if (r.p_ == r.end_) return err(r, kEofValue);
    if (*r.p_++ != want) return err(r, kExpectedIdent);
  }
  return true;
}

template <bool kCheckUtf8>
const char* ReaderAccess::scan_plain(const char* p, const char* e, bool& bad) {
  for (;;) {
    p = find_json_special<kCheckUtf8>(p, e);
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

inline bool ReaderAccess::hex4(Reader& r, const char*& p, std::uint32_t& out) {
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

template <bool kDecode>
bool ReaderAccess::escape(Reader& r, const char*& p, std::string& s) {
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

template <bool kDecode>
bool ReaderAccess::string(Reader& r, std::string_view& out) {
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

template <bool kConvert>
bool ReaderAccess::number(Reader& r, Num& n) {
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

inline bool ReaderAccess::enter(Reader& r) {
  if (--r.depth_ == 0) return peek_err(r, kRecursionLimit);
  ++r.p_;
  return true;
}

inline bool ReaderAccess::in_scratch(const Reader& r, std::string_view s) {
  return r.source_ == Source::Text && !s.empty() &&
         !(s.data() >= r.begin_ && s.data() + s.size() <= r.end_);
}

inline std::string_view ReaderAccess::stable(const Reader& r, Tree& t, std::string_view s) {
  if (!in_scratch(r, s)) return s;
  return t.own(s);
}

}  // namespace welko::core::json
