/*
 * Builds the JSON body of a chat completion request from neutral call options, shared by several
 * providers through a provider name and a ProviderProfile of capabilities. The model id is
 * classified first, then reasoning effort and system-message mode are resolved from the provider
 * options. Next the prompt is converted to messages; that conversion is the only failure returned.
 * The body is then filled with stream, token-limit, sampling, stop, seed, response-format,
 * passthrough, effort, service-tier and tool members. Settings the model or provider cannot take
 * become warnings, not errors. Overrides are merged last as a JSON merge patch, so they win over
 * anything built.
 */
#include "providers/openai/chat_body.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "core/json/json_merge_patch.hpp"
#include "core/json/json_writer.hpp"
#include "providers/openai/chat_messages.hpp"
#include "providers/openai/chat_tools.hpp"
#include "providers/openai/model_id_rules.hpp"
#include "providers/openai/provider_option.hpp"

namespace welko::providers::openai {
namespace {

using core::JsonValue;
using core::Warning;

// Non-finite floats have no JSON form: they go out as null.
JsonValue number(double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(nullptr); }

// The non-negative integer of a JSON value, if it is one (fractions and negatives are not).
std::optional<std::uint64_t> non_negative_integer(const JsonValue* v) {
  // For example, 5 stored as int64 gives 5, -1 gives nothing, and 2.0 gives nothing because it is
  // stored as a double.
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

struct Passthrough {
  std::string_view option;
  std::string_view key;
};
// Each option found is copied into the body as given, of any JSON type, with no checking of its
// value.
constexpr Passthrough kPassthrough[] = {
    {"logitBias", "logit_bias"},
    {"user", "user"},
    {"parallelToolCalls", "parallel_tool_calls"},
    {"textVerbosity", "verbosity"},
    {"store", "store"},
    {"metadata", "metadata"},
    {"prediction", "prediction"},
    {"promptCacheKey", "prompt_cache_key"},
    {"promptCacheRetention", "prompt_cache_retention"},
    {"promptCacheOptions", "prompt_cache_options"},
    {"safetyIdentifier", "safety_identifier"},
    {"logprobs", "logprobs"},
    {"topLogprobs", "top_logprobs"},
};

// The caller must have checked that format.schema is set, since it is dereferenced here; the name
// falls back to "response".
boost::json::object json_schema_format(const core::ResponseFormat::Json& format, bool strict) {
  boost::json::object schema;
  schema.reserve(4);
  schema.emplace("schema", *format.schema);
  schema.emplace("name", format.name ? *format.name : std::string("response"));
  if (format.description) schema.emplace("description", *format.description);
  schema.emplace("strict", strict);
  return boost::json::object{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
}

}  // namespace

core::Result<ChatBody> build_openai_chat_body(std::string_view model_id,
                                              const core::CallOptions& options, bool stream,
                                              std::string_view provider,
                                              const ProviderProfile& profile) {
  // Overrides come from the options here; the other overload lets a caller pass its own overrides,
  // or null for none.
  const core::JsonValue* overrides = options.body_overrides ? &*options.body_overrides : nullptr;
  return build_openai_chat_body(model_id, options, overrides, stream, provider, profile);
}

core::Result<ChatBody> build_openai_chat_body(std::string_view model_id,
                                              const core::CallOptions& options,
                                              const core::JsonValue* overrides, bool stream,
                                              std::string_view provider,
                                              const ProviderProfile& profile) {
  const OpenAIModelTraits traits = classify_openai_model_id(model_id);
  // Groq differs below: it gets no stream_options, a passthrough reasoning_format, an unchecked
  // service tier, and response-format flags read from options.
  const bool is_groq = provider == "groq";
  auto option = [&](std::string_view key) {
    return openai_provider_option(options.provider_options, provider, key);
  };

  std::optional<std::string> effort;
  // An explicit reasoningEffort option wins over options.reasoning, and a non-string value is sent
  // as its JSON text, e.g. 3 becomes "3"; ProviderDefault sends no effort.
  if (const JsonValue* e = option("reasoningEffort")) {
    effort = e->is_string() ? std::string(e->get_string()) : core::json::value_to_string(*e);
  } else if (options.reasoning && *options.reasoning != core::ReasoningEffort::ProviderDefault) {
    effort = std::string(core::fmt_reasoning_effort(*options.reasoning));
  }

  bool is_reasoning = traits.reasoning_model;
  // Any forceReasoning value other than boolean true, including the string "true", turns reasoning
  // off.
  if (const JsonValue* f = option("forceReasoning")) is_reasoning = f->is_bool() && f->get_bool();

  // Forcing reasoning off on a reasoning model id still sends system messages as "developer".
  SystemMessageMode system_mode = (is_reasoning || traits.reasoning_model)
                                      ? SystemMessageMode::Developer
                                      : SystemMessageMode::System;
  // An unknown mode string falls back to System, not to the mode derived above; a non-string value
  // is ignored.
  if (const JsonValue* m = option("systemMessageMode"); m && m->is_string()) {
    const std::string_view mode = m->get_string();
    system_mode = mode == "remove"      ? SystemMessageMode::Remove
                  : mode == "developer" ? SystemMessageMode::Developer
                                        : SystemMessageMode::System;
  }

  ChatBody out;
  std::vector<Warning>& warnings = out.warnings;
  if (options.top_k && !profile.supports_top_k) warnings.push_back(Warning::unsupported("topK"));

  auto messages = convert_openai_chat_messages(options.prompt, system_mode, provider);
  if (!messages.ok()) return std::move(messages).error();

  boost::json::object body;
  // Room for a usual body, and no more than the 18 members Boost.JSON keeps without a hash index:
  // a larger table hashes every key on each insert, where a scan of a few keys costs less. A body
  // with more members grows as before.
  body.reserve(18);
  body.emplace("model", model_id);
  body.emplace("messages", std::move(*messages));
  // Usage in a stream is requested through stream_options for every provider except Groq.
  if (stream) {
    body.emplace("stream", true);
    if (!is_groq) body.emplace("stream_options", boost::json::object{{"include_usage", true}});
  }
  if (options.top_k && profile.supports_top_k)
    body.insert_or_assign("top_k", number(*options.top_k));

  // Reasoning picks max_completion_tokens, otherwise max_tokens, and a profile key naming either
  // one overrides that choice. For example, a non-reasoning model whose profile says
  // "max_completion_tokens" sends max_completion_tokens.
  if (options.max_output_tokens) {
    std::string_view key = is_reasoning ? "max_completion_tokens" : "max_tokens";
    if (profile.max_tokens_key == "max_completion_tokens") key = "max_completion_tokens";
    if (profile.max_tokens_key == "max_tokens") key = "max_tokens";
    body.insert_or_assign(key, static_cast<std::uint64_t>(*options.max_output_tokens));
  }
  // Runs after the generic limit, so this option replaces it when both target
  // max_completion_tokens; it is skipped entirely when the profile insists on max_tokens.
  if (auto n = non_negative_integer(option("maxCompletionTokens"));
      n && profile.max_tokens_key != "max_tokens") {
    body.insert_or_assign("max_completion_tokens",
                          static_cast<std::uint64_t>(static_cast<std::uint32_t>(*n)));
  }

  // Sampling settings.
  bool drop_temperature_top_p = false;
  bool drop_penalties = false;
  // On a reasoning model, penalties are always dropped with a warning, while temperature and top_p
  // survive only when effort is "none" and the model allows sampling at that effort.
  if (is_reasoning) {
    drop_temperature_top_p = !(effort == "none" && traits.effort_none_sampling);
    drop_penalties = true;
    if (drop_temperature_top_p && options.temperature) {
      warnings.push_back(
          Warning::unsupported("temperature", "temperature is not supported for reasoning models"));
    }
    if (drop_temperature_top_p && options.top_p) {
      warnings.push_back(
          Warning::unsupported("topP", "topP is not supported for reasoning models"));
    }
    if (options.frequency_penalty) {
      warnings.push_back(Warning::unsupported(
          "frequencyPenalty", "frequencyPenalty is not supported for reasoning models"));
    }
    if (options.presence_penalty) {
      warnings.push_back(Warning::unsupported(
          "presencePenalty", "presencePenalty is not supported for reasoning models"));
    }
  }
  bool drop_temperature = drop_temperature_top_p;
  // Search preview models lose only temperature; top_p still goes out.
  if (!is_reasoning && (model_id.starts_with("gpt-4o-search-preview") ||
                        model_id.starts_with("gpt-4o-mini-search-preview"))) {
    drop_temperature = true;
    if (options.temperature) {
      warnings.push_back(Warning::unsupported(
          "temperature",
          "temperature is not supported for the search preview models and has been removed."));
    }
  }
  if (options.temperature && !drop_temperature)
    body.insert_or_assign("temperature", number(*options.temperature));
  if (options.top_p && !drop_temperature_top_p)
    body.insert_or_assign("top_p", number(*options.top_p));
  if (options.frequency_penalty && !drop_penalties) {
    body.insert_or_assign("frequency_penalty", number(*options.frequency_penalty));
  }
  if (options.presence_penalty && !drop_penalties) {
    body.insert_or_assign("presence_penalty", number(*options.presence_penalty));
  }

  // An empty stop list is still sent, as "stop": [].
  if (options.stop_sequences) {
    boost::json::array stop;
    stop.reserve(options.stop_sequences->size());
    for (const std::string& s : *options.stop_sequences) stop.emplace_back(s);
    body.insert_or_assign("stop", std::move(stop));
  }
  if (options.seed) body.insert_or_assign("seed", *options.seed);

  // Only the JSON variant adds anything; any other format leaves the body unchanged.
  if (options.response_format) {
    if (const auto* json =
            std::get_if<core::ResponseFormat::Json>(&options.response_format->value)) {
      if (!profile.supports_response_format) {
        warnings.push_back(Warning::unsupported(
            "responseFormat", "response_format is not supported by this provider"));
      } else if (!is_groq) {
        body.insert_or_assign("response_format",
                              json->schema ? json_schema_format(*json, true)
                                           : boost::json::object{{"type", "json_object"}});
      } else {
        // A flag that is absent or not a boolean counts as true, so only an explicit false turns
        // it off.
        auto flag = [&](std::string_view key) {
          const JsonValue* v = option(key);
          return !v || !v->is_bool() || v->get_bool();
        };
        const bool structured = flag("structuredOutputs");
        const bool strict = flag("strictJsonSchema");
        if (json->schema && structured) {
          body.insert_or_assign("response_format", json_schema_format(*json, strict));
        } else {
          body.insert_or_assign("response_format", boost::json::object{{"type", "json_object"}});
          if (json->schema) {
            warnings.push_back(Warning::unsupported(
                "responseFormat",
                "JSON response format schema is only supported with structuredOutputs"));
          }
        }
      }
    }
  }

  for (const Passthrough& p : kPassthrough) {
    if (const JsonValue* v = option(p.option)) body.insert_or_assign(p.key, *v);
  }
  if (is_groq) {
    if (const JsonValue* v = option("reasoningFormat"))
      body.insert_or_assign("reasoning_format", *v);
  }
  if (effort) body.insert_or_assign("reasoning_effort", *effort);

  // For other providers a non-string tier is dropped without a warning, while Groq receives any
  // value unchanged.
  if (const JsonValue* tier = option("serviceTier")) {
    if (is_groq) {
      body.insert_or_assign("service_tier", *tier);
    } else if (tier->is_string()) {
      const std::string_view t = tier->get_string();
      if (t == "flex" && !traits.flex_processing) {
        warnings.push_back(Warning::unsupported(
            "serviceTier", "flex processing is only available for o3, o4-mini, and gpt-5 models"));
      } else if (t == "priority" && !traits.priority_processing) {
        warnings.push_back(Warning::unsupported(
            "serviceTier",
            "priority processing is only available for supported models (gpt-4, gpt-5, gpt-5-mini, "
            "o3, "
            "o4-mini) and requires Enterprise access. gpt-5-nano is not supported"));
      } else {
        body.insert_or_assign("service_tier", t);
      }
    }
  }

  // Without tool support, tool_choice is dropped silently, and the warning appears only when the
  // tool list is non-empty.
  if (!profile.supports_tools) {
    if (options.tools && !options.tools->empty()) {
      warnings.push_back(Warning::unsupported("tools", "tools are not supported by this provider"));
    }
  } else {
    PreparedChatTools tools =
        prepare_openai_chat_tools(options.tools, options.tool_choice, is_groq, model_id);
    if (tools.tools) {
      body.insert_or_assign("tools", std::move(*tools.tools));
      // tool_choice is sent only alongside tools.
      if (tools.tool_choice) body.insert_or_assign("tool_choice", std::move(*tools.tool_choice));
    }
    for (Warning& w : tools.warnings) warnings.push_back(std::move(w));
  }

  out.body = std::move(body);
  // Under merge-patch rules a null in the overrides deletes the member, e.g. {"stream_options":
  // null} removes it.
  if (overrides) core::json::json_merge_patch(out.body, *overrides);
  return out;
}

}  // namespace welko::providers::openai
