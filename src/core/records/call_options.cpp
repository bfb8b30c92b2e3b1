/*
 * Builds the CallOptions a language model receives from a prompt and the caller's
 * GenerateTextOptions, and turns CallOptions into a JSON object for records. make_call_options
 * moves the heavy members out of the options, which are left moved-from. call_options_to_value
 * writes every member through the per-record converters, null when absent.
 */
#include "core/records/call_options.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace welko::core {

namespace {
template <class T>
JsonValue opt_scalar(const std::optional<T>& v) {
  // An absent optional becomes JSON null, so its key stays in the object; a present value is
  // wrapped as a JsonValue of its own type.
  if (!v) return nullptr;
  return JsonValue(*v);
}
}  // namespace

CallOptions make_call_options(std::vector<LanguageModelPromptMessage> prompt,
                              GenerateTextOptions&& o) {
  CallOptions c;
  c.prompt = std::move(prompt);
  c.max_output_tokens = o.max_output_tokens;
  c.temperature = o.temperature;
  c.stop_sequences = std::move(o.stop_sequences);
  c.top_p = o.top_p;
  c.top_k = o.top_k;
  c.presence_penalty = o.presence_penalty;
  c.frequency_penalty = o.frequency_penalty;
  c.response_format = std::move(o.response_format);
  c.seed = o.seed;
  c.tools = std::move(o.tools);
  // An unset tool choice defaults to auto, so CallOptions always holds a concrete tool choice.
  c.tool_choice = o.tool_choice ? std::move(*o.tool_choice) : ToolChoice::auto_();
  c.headers = std::move(o.headers);
  c.provider_options = std::move(o.provider_options);
  c.reasoning = o.reasoning;
  c.body_overrides = std::move(o.body_overrides);
  c.max_retries = o.max_retries;
  c.timeout = o.timeout;
  c.session_id = std::move(o.session_id);
  c.include_raw_chunks = o.include_raw_chunks;
  c.abort_signal = std::move(o.abort_signal);
  return c;
}

Result<JsonValue> call_options_to_value(const CallOptions& c) {
  boost::json::object o;
  // Twenty members at most: nineteen are always written, plus session_id when present.
  o.reserve(20);
  boost::json::array prompt;
  prompt.reserve(c.prompt.size());
  // Each prompt message is converted in order, so the array mirrors the prompt.
  for (const auto& m : c.prompt) prompt.push_back(prompt_message_to_value(m));
  o.emplace("prompt", std::move(prompt));
  o.emplace("max_output_tokens", opt_scalar(c.max_output_tokens));
  o.emplace("temperature", opt_scalar(c.temperature));
  if (c.stop_sequences) {
    boost::json::array a;
    for (const auto& s : *c.stop_sequences) a.emplace_back(s);
    o.emplace("stop_sequences", std::move(a));
  } else {
    o.emplace("stop_sequences", nullptr);
  }
  o.emplace("top_p", opt_scalar(c.top_p));
  o.emplace("top_k", opt_scalar(c.top_k));
  o.emplace("presence_penalty", opt_scalar(c.presence_penalty));
  o.emplace("frequency_penalty", opt_scalar(c.frequency_penalty));
  o.emplace("response_format",
            c.response_format ? response_format_to_value(*c.response_format) : JsonValue());
  o.emplace("seed", opt_scalar(c.seed));
  if (c.tools) {
    boost::json::array a;
    a.reserve(c.tools->size());
    for (const auto& t : *c.tools) a.push_back(tool_to_value(t));
    o.emplace("tools", std::move(a));
  } else {
    o.emplace("tools", nullptr);
  }
  o.emplace("tool_choice", tool_choice_to_value(c.tool_choice));
  if (c.headers) {
    boost::json::object h;
    // Each header pair becomes one member; on a repeated name, emplace keeps the first value.
    for (const auto& [k, v] : *c.headers) h.emplace(k, v);
    o.emplace("headers", std::move(h));
  } else {
    o.emplace("headers", nullptr);
  }
  // provider_options is copied into a JsonValue; body_overrides is already one and is copied as it
  // is.
  o.emplace("provider_options", c.provider_options ? JsonValue(*c.provider_options) : JsonValue());
  o.emplace("reasoning", c.reasoning ? reasoning_effort_to_value(*c.reasoning) : JsonValue());
  o.emplace("body_overrides", c.body_overrides ? *c.body_overrides : JsonValue());
  o.emplace("max_retries", opt_scalar(c.max_retries));
  o.emplace("timeout", c.timeout ? timeout_configuration_to_value(*c.timeout) : JsonValue());
  // session_id is the only member left out entirely when absent rather than written as null.
  if (c.session_id) o.emplace("session_id", *c.session_id);
  o.emplace("include_raw_chunks", opt_scalar(c.include_raw_chunks));
  return JsonValue(std::move(o));
}

}  // namespace welko::core
