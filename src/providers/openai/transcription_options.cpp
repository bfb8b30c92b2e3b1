/*
 * Turns the openai entry of a call's provider options into typed transcription options and
 * supplies the request headers that both transcription paths share. Values of the wrong JSON type
 * are dropped instead of being reported.
 */
#include "providers/openai/transcription_options.hpp"

#include "providers/openai/media_common.hpp"

namespace welko::providers::openai {

ChatHeaderMap openai_transcription_headers(const OpenAISettings& settings,
                                           const std::optional<core::HeaderMap>& call_headers) {
  return openai_request_headers(settings, call_headers);
}

namespace {

// Keeps string elements only, so ["a",1,"b"] gives {"a","b"}; an empty or all-non-string array
// still gives a present but empty list.
std::optional<std::vector<std::string>> strings(const boost::json::value* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

std::optional<std::string> text(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

OpenAITranscriptionOptions openai_transcription_provider_options(
    const std::optional<core::ProviderOptionsMap>& provider_options) {
  OpenAITranscriptionOptions out;
  const auto* o = openai_options(provider_options);
  if (o == nullptr) return out;
  out.include = strings(o->if_contains("include"));
  out.language = text(o->if_contains("language"));
  out.prompt = text(o->if_contains("prompt"));
  // Any JSON number counts, so 1 becomes 1.0. A string such as "0.5" leaves temperature absent,
  // and transcription_form then sends "0" instead.
  if (const auto* t = o->if_contains("temperature")) {
    if (t->is_double()) {
      out.temperature = t->get_double();
    } else if (t->is_int64()) {
      out.temperature = static_cast<double>(t->get_int64());
    } else if (t->is_uint64()) {
      out.temperature = static_cast<double>(t->get_uint64());
    }
  }
  // Read from the camelCase key, although the form field it feeds uses snake_case.
  out.timestamp_granularities = strings(o->if_contains("timestampGranularities"));
  return out;
}

}  // namespace welko::providers::openai
