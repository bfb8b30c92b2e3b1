#include "python/json_args.hpp"

#include <cstdint>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/records/generate_options_reader.hpp"
#include "core/records/prompt_reader.hpp"

namespace welko::python {

namespace {

// Decodes one UTF-8 code point at `i` (the text is known to be valid UTF-8 here only loosely, so
// a bad byte counts as a one-byte non-space).
std::uint32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  std::uint32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

// Unicode White_Space, the set str.strip()-like trimming in the original callers used.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    if (!is_unicode_space(code_point_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    std::size_t len = 0;
    std::uint32_t c = code_point_at(s, b, len);
    if (b + len != end || !is_unicode_space(c)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

core::CoreError prefixed(const char* prefix, const core::CoreError& e) {
  return core::CoreError::json_parse(prefix + e.message());
}

}  // namespace

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

bool is_absent_json(std::string_view text) {
  std::string_view t = trim_unicode(text);
  return t.empty() || t == "null";
}

core::Result<core::ModelPrompt> parse_prompt_json(std::string_view text) {
  auto value = core::json::parse_value(text);
  if (!value.ok()) return prefixed("invalid prompt JSON: ", value.error());
  const boost::json::value* taken = &value.value();
  if (const auto* obj = taken->if_object(); obj && obj->size() == 1) {
    if (const auto* inner = obj->if_contains("prompt")) taken = inner;
  }
  auto prompt = core::deserialize_model_prompt(*taken);
  if (!prompt.ok()) return prefixed("invalid prompt: ", prompt.error());
  return prompt;
}

core::Result<core::GenerateTextOptions> parse_options_json(std::optional<std::string_view> text) {
  if (!text || is_absent_json(*text)) return core::GenerateTextOptions{};
  auto options = core::read_generate_text_options(*text);
  if (!options.ok()) return prefixed("invalid options JSON: ", options.error());
  return options;
}

}  // namespace welko::python
