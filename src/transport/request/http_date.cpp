#include "transport/request/http_date.hpp"

#include "core/time/calendar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace welko::transport {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = v;
  return true;
}

int index_of(std::string_view word, const auto& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] == word) return static_cast<int>(i);
  }
  return -1;
}

// "HH:MM:SS" at `pos`.
bool read_time(std::string_view s, std::size_t pos, unsigned& h, unsigned& m, unsigned& sec) {
  return digits(s, pos, 2, h) && pos + 2 < s.size() && s[pos + 2] == ':' &&
         digits(s, pos + 3, 2, m) && pos + 5 < s.size() && s[pos + 5] == ':' &&
         digits(s, pos + 6, 2, sec);
}

std::optional<std::int64_t> assemble(int weekday, std::int64_t year, int month0, unsigned day,
                                     unsigned h, unsigned m, unsigned sec) {
  if (month0 < 0 || weekday < 0) return std::nullopt;
  const unsigned month = static_cast<unsigned>(month0) + 1;
  if (year < 1970 || year > 9999) return std::nullopt;
  if (day < 1 || day > core::days_in_month(year, month)) return std::nullopt;
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  const std::int64_t days = core::days_from_civil(year, month, day);
  if (core::weekday_from_days(days) != static_cast<unsigned>(weekday)) return std::nullopt;
  return days * 86400 + h * 3600 + m * 60 + sec;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parse_imf_fixdate(std::string_view s) {
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s.substr(25) != " GMT")
    return std::nullopt;
  unsigned day, year, h, m, sec;
  if (!digits(s, 5, 2, day) || !digits(s, 12, 4, year) || !read_time(s, 17, h, m, sec))
    return std::nullopt;
  return assemble(index_of(s.substr(0, 3), kShortDays), year, index_of(s.substr(8, 3), kMonths),
                  day, h, m, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parse_rfc850(std::string_view s) {
  const auto comma = s.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  const int weekday = index_of(s.substr(0, comma), kLongDays);
  const std::string_view rest = s.substr(comma + 2);  // "06-Nov-94 08:49:37 GMT"
  if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' ||
      rest.substr(18) != " GMT")
    return std::nullopt;
  unsigned day, yy, h, m, sec;
  if (!digits(rest, 0, 2, day) || !digits(rest, 7, 2, yy) || !read_time(rest, 10, h, m, sec))
    return std::nullopt;
  const std::int64_t year = yy < 70 ? 2000 + yy : 1900 + yy;
  return assemble(weekday, year, index_of(rest.substr(3, 3), kMonths), day, h, m, sec);
}

// "Sun Nov  6 08:49:37 1994" (a one-digit day is padded with a space)
std::optional<std::int64_t> parse_asctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ')
    return std::nullopt;
  unsigned day, year, h, m, sec;
  if (s[8] == ' ') {
    if (!digits(s, 9, 1, day)) return std::nullopt;
  } else if (!digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  if (!read_time(s, 11, h, m, sec) || !digits(s, 20, 4, year)) return std::nullopt;
  return assemble(index_of(s.substr(0, 3), kShortDays), year, index_of(s.substr(4, 3), kMonths),
                  day, h, m, sec);
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A floating-point number in the usual decimal notation ("1", "-2.5", "+3", ".5", "1e3", "inf",
// "NaN"); nothing for any other text.
std::optional<double> parse_number(std::string_view s) {
  // One sign at most: "+-1" and "++1" are no numbers (from_chars would read the "-1" after a "+").
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out-of-range text is still a number: huge magnitudes become infinite, tiny ones zero.
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    const bool neg = s.front() == '-';
    const auto e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && s.find('-', e) != std::string_view::npos;
    return tiny ? (neg ? -0.0 : 0.0)
                : (neg ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity());
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // from_chars also takes "nan(chars)", which is no number in this notation.
  if (std::isnan(v) && s.find('(') != std::string_view::npos) return std::nullopt;
  return v;
}

std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // truncates toward zero
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  if (auto v = parse_imf_fixdate(text)) return v;
  if (auto v = parse_rfc850(text)) return v;
  return parse_asctime(text);
}

std::optional<std::int64_t> retry_after_from_headers(std::optional<std::string_view> retry_after_ms,
                                                     std::optional<std::string_view> retry_after,
                                                     std::chrono::system_clock::time_point now) {
  if (retry_after_ms) {
    if (auto v = parse_number(trim(*retry_after_ms)); v && std::isfinite(*v)) {
      return saturating_i64(*v);
    }
  }
  if (!retry_after) return std::nullopt;
  const std::string_view text = trim(*retry_after);
  if (auto secs = parse_number(text)) {
    const double ms = *secs * 1000.0;
    if (!std::isfinite(ms)) return std::nullopt;
    return saturating_i64(ms);
  }
  const auto when = parse_http_date(text);
  if (!when) return std::nullopt;
  // Whole milliseconds between the two instants, truncated toward zero. Nanoseconds since 9999 do
  // not fit in int64, so the difference is taken in 128 bits.
  const __int128 now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const __int128 diff_ms = (static_cast<__int128>(*when) * 1'000'000'000 - now_ns) / 1'000'000;
  if (diff_ms > std::numeric_limits<std::int64_t>::max())
    return std::numeric_limits<std::int64_t>::max();
  if (diff_ms < std::numeric_limits<std::int64_t>::min())
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(diff_ms);
}

}  // namespace welko::transport
