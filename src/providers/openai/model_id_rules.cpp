#include "providers/openai/model_id_rules.hpp"

#include <cstdint>
#include <optional>

namespace welko::providers::openai {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct DigitRun {
  std::size_t length = 0;              // digits consumed (the longest run)
  std::optional<std::uint32_t> value;  // empty when the run does not fit 32 bits
};

// Reads the longest run of ASCII digits at the start of `s`.
DigitRun read_digits(std::string_view s) {
  DigitRun run;
  std::uint64_t v = 0;
  bool overflow = false;
  while (run.length < s.size() && is_digit(s[run.length])) {
    if (!overflow) {
      v = v * 10 + static_cast<std::uint64_t>(s[run.length] - '0');
      if (v > 0xFFFFFFFFull) overflow = true;
    }
    ++run.length;
  }
  if (run.length > 0 && !overflow) run.value = static_cast<std::uint32_t>(v);
  return run;
}

std::string_view strip_dashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return s;
}

}  // namespace

OpenAIModelTraits classify_openai_model_id(std::string_view id) {
  // O-series: "o" and a 32-bit number; whatever follows is ignored.
  std::optional<std::uint32_t> o_series;
  if (id.size() >= 2 && id[0] == 'o' && is_digit(id[1])) o_series = read_digits(id.substr(1)).value;

  // Version: "gpt-" and a 32-bit major, an optional ".minor", then a suffix.
  bool version = false;
  std::uint32_t major = 0;
  bool minor_read = false;
  std::uint32_t minor = 0;
  bool nano = false;
  bool chat = false;
  if (id.size() >= 5 && id.substr(0, 4) == "gpt-" && is_digit(id[4])) {
    DigitRun m = read_digits(id.substr(4));
    if (m.value) {
      version = true;
      major = *m.value;
      std::string_view tail = id.substr(4 + m.length);
      std::string_view suffix;
      if (tail.size() >= 2 && tail[0] == '.' && is_digit(tail[1])) {
        DigitRun n = read_digits(tail.substr(1));
        if (n.value) {
          minor_read = true;
          minor = *n.value;
        }
        suffix = strip_dashes(tail.substr(1 + n.length));
      } else if (!tail.empty() && tail[0] == '.') {
        suffix = tail;
      } else {
        suffix = strip_dashes(tail);
      }
      nano = suffix.size() >= 4 && suffix.substr(0, 4) == "nano";
      chat = !minor_read && suffix.size() >= 4 && suffix.substr(0, 4) == "chat";
    }
  }

  const bool modern = version && major >= 5 && !chat;
  OpenAIModelTraits t;
  t.reasoning_model = o_series.has_value() || modern;
  t.flex_processing = (o_series && *o_series >= 3) || modern;
  t.priority_processing = (o_series && *o_series >= 3) ||
                          (id.size() >= 5 && id.substr(0, 5) == "gpt-4") || (modern && !nano);
  t.effort_none_sampling = version && (major >= 6 || (major == 5 && minor_read && minor != 0));
  return t;
}

}  // namespace welko::providers::openai
