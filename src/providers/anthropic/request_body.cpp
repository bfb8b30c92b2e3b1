/*
 * Builds the Messages request body in one pass. Model capabilities decide how sampling parameters
 * are handled. Thinking and effort are resolved from provider options or the generic reasoning
 * level. The prompt and tools are then converted, and their warnings and betas are merged into the
 * result. Members are emplaced into a boost::json::object in a fixed sequence, so the body's key
 * order follows the code. MCP server and container options add their own members and betas. The
 * caller's body overrides are merged last by JSON merge patch, so they can replace anything built
 * here.
 */
#include "providers/anthropic/request_body.hpp"

#include <cmath>
#include <limits>

#include "core/json/json_merge_patch.hpp"
#include "core/json/json_writer.hpp"
#include "providers/anthropic/json_conversions.hpp"
#include "providers/anthropic/model_capabilities.hpp"
#include "providers/anthropic/prompt_conversion.hpp"
#include "providers/anthropic/tool_preparation.hpp"

namespace welko::providers::anthropic {
namespace {

using core::JsonValue;
using core::ReasoningEffort;
using core::Warning;

// The floor for a computed thinking budget, and the budget used when thinking is enabled without
// one.
constexpr std::uint32_t kDefaultThinkingBudget = 1024;

// Widens to 64 bits so the sum cannot wrap. For example, 4294967000 + 1000 yields 4294967295
// rather than a small number.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s);
}

// The fraction of the model's max output tokens given to thinking for each level. Any level not
// listed gets 0.9.
double budget_ratio(ReasoningEffort e) {
  switch (e) {
    case ReasoningEffort::Minimal:
      return 0.02;
    case ReasoningEffort::Low:
      return 0.1;
    case ReasoningEffort::Medium:
      return 0.3;
    case ReasoningEffort::High:
      return 0.6;
    default:
      return 0.9;
  }
}

// Accepts both storage forms, because boost::json keeps a parsed non-negative integer as int64
// unless it exceeds that range. Negatives, doubles and non-numbers give nothing.
std::optional<std::uint64_t> non_negative_integer(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

bool type_is(const std::optional<JsonValue>& t, std::string_view word) {
  if (!t) return false;
  const auto* type = string_member(*t, "type");
  return type && *type == word;
}

// Only these two code execution versions satisfy the skills check further down.
bool has_code_execution_tool(const std::optional<std::vector<core::Tool>>& tools) {
  if (!tools) return false;
  for (const auto& tool : *tools) {
    const auto* p = std::get_if<core::ProviderTool>(&tool);
    if (p && (p->id == "anthropic.code_execution_20250825" ||
              p->id == "anthropic.code_execution_20260120")) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Null when there are no provider options, no "anthropic" entry, or that entry is not an object.
const JsonValue* anthropic_option(const std::optional<core::ProviderOptionsMap>& options,
                                  std::string_view key) {
  if (!options) return nullptr;
  const JsonValue* a = options->if_contains("anthropic");
  if (!a || !a->is_object()) return nullptr;
  return a->get_object().if_contains(key);
}

// Nulls are erased first, then the remaining members are recursed into, so nested nulls go too.
// stable_erase keeps the other keys in order, whereas plain erase may move the last member into
// the gap.
void strip_null_keys(JsonValue& value) {
  if (value.is_object()) {
    auto& obj = value.get_object();
    for (auto it = obj.begin(); it != obj.end();) {
      if (it->value().is_null()) {
        it = obj.stable_erase(it);
      } else {
        ++it;
      }
    }
    for (auto& kv : obj) strip_null_keys(kv.value());
  } else if (value.is_array()) {
    for (auto& e : value.get_array()) strip_null_keys(e);
  }
}

core::Result<AnthropicRequest> build_anthropic_request(std::string_view model_id,
                                                       const core::CallOptions& options,
                                                       bool streaming) {
  AnthropicRequest out;
  const CapabilityLookup lookup = anthropic_model_capabilities(model_id);
  const AnthropicModelCapabilities& caps = lookup.capabilities;
  const std::string id(model_id);

  // The warning is only given for an unknown model the caller did not cap. The fallback
  // caps.max_output_tokens becomes max_tokens below.
  if (lookup.unknown && !options.max_output_tokens) {
    out.warnings.push_back(Warning::Compatibility{
        "maxOutputTokens", "The model \"" + id +
                               "\" is unknown. The max output tokens have been limited to " +
                               std::to_string(caps.max_output_tokens) +
                               ". Set maxOutputTokens explicitly to override this limit."});
  }

  std::optional<double> temperature = options.temperature;
  std::optional<double> top_k = options.top_k;
  std::optional<double> top_p = options.top_p;
  // Each set parameter is warned about and dropped here, so the thinking checks further down never
  // report it a second time.
  if (caps.no_sampling_params) {
    if (temperature)
      out.warnings.push_back(Warning::unsupported(
          "temperature", "temperature is not supported by " + id + " and will be ignored"));
    if (top_k)
      out.warnings.push_back(
          Warning::unsupported("topK", "topK is not supported by " + id + " and will be ignored"));
    if (top_p)
      out.warnings.push_back(
          Warning::unsupported("topP", "topP is not supported by " + id + " and will be ignored"));
    temperature.reset();
    top_k.reset();
    top_p.reset();
  }

  // Thinking and effort.
  std::optional<JsonValue> thinking;
  // An explicit thinking option is taken as given. The reasoning level only supplies one when this
  // is absent.
  if (const JsonValue* t = anthropic_option(options.provider_options, "thinking")) thinking = *t;
  std::optional<std::string> effort;
  // An effort that is not a string is ignored silently.
  if (const JsonValue* e = anthropic_option(options.provider_options, "effort");
      e && e->is_string()) {
    effort = std::string(e->get_string());
  }
  // The generic reasoning level is used only when no explicit effort was given and the level is
  // not ProviderDefault.
  if (!effort && options.reasoning && *options.reasoning != ReasoningEffort::ProviderDefault) {
    const ReasoningEffort level = *options.reasoning;
    std::optional<JsonValue> built;
    std::optional<std::string> mapped;
    // None turns thinking off and maps no effort.
    if (level == ReasoningEffort::None) {
      built = boost::json::object{{"type", "disabled"}};
    } else if (caps.adaptive_thinking) {
      switch (level) {
        case ReasoningEffort::Minimal:
        case ReasoningEffort::Low:
          mapped = "low";
          break;
        case ReasoningEffort::Medium:
          mapped = "medium";
          break;
        case ReasoningEffort::High:
          mapped = "high";
          break;
        default:
          // Any level not listed goes to the model's top tier: "xhigh" when it has one, otherwise
          // "max".
          mapped = caps.xhigh_effort ? "xhigh" : "max";
          break;
      }
      const std::string_view word = core::fmt_reasoning_effort(level);
      if (*mapped != word) {
        out.warnings.push_back(Warning::Compatibility{
            "reasoning", "reasoning \"" + std::string(word) +
                             "\" is not directly supported by this model. mapped to effort \"" +
                             *mapped + "\"."});
      }
      built = boost::json::object{{"type", "adaptive"}};
    } else {
      // For example, Medium with max_output_tokens 64000 gives round(0.3 × 64000) = 19200. Minimal
      // with 32000 gives 640, which is raised to the 1024 floor. The upper clamp keeps the budget
      // within max output tokens.
      double raw = std::round(budget_ratio(level) * caps.max_output_tokens);
      std::uint32_t budget = static_cast<std::uint32_t>(raw);
      if (budget < kDefaultThinkingBudget) budget = kDefaultThinkingBudget;
      if (budget > caps.max_output_tokens) budget = caps.max_output_tokens;
      boost::json::object b;
      b.emplace("type", "enabled");
      // This is written under the camelCase key budgetTokens, the same shape a caller's thinking
      // option has, because the parsing below reads only that key.
      b.emplace("budgetTokens", budget);
      built = std::move(b);
    }
    // A caller's thinking option wins over the built one. The mapped effort still applies unless
    // the final thinking is disabled.
    if (!thinking) thinking = std::move(built);
    if (mapped && !type_is(thinking, "disabled")) effort = std::move(mapped);
  }
  // Models with this flag cannot take the top effort tiers with thinking off. For example, effort
  // "max" with thinking {"type":"disabled"} is lowered to "high" with a warning.
  if (caps.effort_capped_without_thinking && type_is(thinking, "disabled") && effort &&
      (*effort == "xhigh" || *effort == "max")) {
    out.warnings.push_back(Warning::unsupported(
        "providerOptions.anthropic.effort",
        "effort '" + *effort + "' is not supported by " + id +
            " when thinking is disabled. The effort has been lowered to 'high'."));
    effort = "high";
  }

  std::optional<std::string> thinking_type;
  std::optional<std::uint32_t> budget;
  const JsonValue* display = nullptr;
  // Only the three known type words are honoured. Any other thinking value leaves thinking_type
  // empty and the body without a "thinking" member.
  if (thinking && thinking->is_object()) {
    const auto* type = string_member(*thinking, "type");
    if (type && (*type == "enabled" || *type == "adaptive" || *type == "disabled")) {
      thinking_type = std::string(*type);
      if (*type == "enabled") {
        // A budgetTokens that is negative, fractional or not a number is ignored. Values above
        // 4294967295 are clamped to it.
        if (auto b = non_negative_integer(member(*thinking, "budgetTokens"))) {
          budget = *b > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(*b);
        }
      } else if (*type == "adaptive") {
        // display is kept only for adaptive thinking and is copied through unchanged.
        display = member(*thinking, "display");
      }
    }
  }
  const bool thinking_on = thinking_type && *thinking_type != "disabled";

  ToolNameMapping mapping = build_tool_name_mapping(options.tools);
  // The prompt conversion needs the final thinking state and the name mapping. Its error aborts
  // the whole build before any body is made.
  auto prompt = convert_anthropic_prompt(options.prompt, thinking_on, mapping);
  if (!prompt.ok()) return std::move(prompt).error();
  for (auto& w : prompt->warnings) out.warnings.push_back(std::move(w));
  // merge moves entries out of the conversion's set. Both sets are ordered and unique, so
  // duplicate betas collapse.
  out.betas.merge(prompt->betas);

  boost::json::object body;
  body.reserve(16);
  body.emplace("model", model_id);
  body.emplace("messages", std::move(prompt->messages));
  // This is the caller's value or the model default. With a thinking budget it is raised further
  // below.
  std::uint32_t max_tokens = options.max_output_tokens.value_or(caps.max_output_tokens);
  body.emplace("max_tokens", max_tokens);
  body.emplace("stream", streaming);
  if (prompt->system) body.emplace("system", std::move(*prompt->system));
  if (thinking_type) {
    boost::json::object t;
    t.emplace("type", *thinking_type);
    if (budget) t.emplace("budget_tokens", *budget);
    if (display) t.emplace("display", *display);
    body.emplace("thinking", std::move(t));
  }
  if (effort) body.emplace("output_config", boost::json::object{{"effort", *effort}});
  if (thinking_on) {
    // Enabled thinking without a usable budget gets the default 1024 in both the body and
    // `budget`, so the max_tokens sum below includes it.
    if (*thinking_type == "enabled" && !budget) {
      out.warnings.push_back(Warning::Compatibility{
          "extended thinking",
          "thinking budget is required when thinking is enabled. using default budget of 1024 "
          "tokens."});
      body["thinking"].get_object().emplace("budget_tokens", kDefaultThinkingBudget);
      budget = kDefaultThinkingBudget;
    }
    // Sampling parameters are never sent while thinking is on. Here they only produce warnings.
    if (temperature)
      out.warnings.push_back(Warning::unsupported(
          "temperature", "temperature is not supported when thinking is enabled"));
    if (top_k)
      out.warnings.push_back(
          Warning::unsupported("topK", "topK is not supported when thinking is enabled"));
    if (top_p)
      out.warnings.push_back(
          Warning::unsupported("topP", "topP is not supported when thinking is enabled"));
    // The budget is added on top of max_tokens. For example, 4096 with a budget of 1024 sends
    // 5120. A zero budget leaves max_tokens unchanged.
    if (budget && *budget != 0) body["max_tokens"] = saturating_add(max_tokens, *budget);
  } else {
    if (temperature) body.emplace("temperature", *temperature);
    if (top_p) body.emplace("top_p", *top_p);
    if (top_k) body.emplace("top_k", *top_k);
  }
  if (options.stop_sequences) {
    boost::json::array stops;
    for (const auto& s : *options.stop_sequences) stops.emplace_back(s);
    body.emplace("stop_sequences", std::move(stops));
  }

  bool disable_parallel = false;
  if (const JsonValue* v = anthropic_option(options.provider_options, "disableParallelToolUse");
      v && v->is_bool()) {
    disable_parallel = v->get_bool();
  }
  // Tool streaming is always off for non-streaming calls. For streaming calls it defaults to on,
  // and a boolean option can switch it off.
  bool tool_streaming = false;
  if (streaming) {
    tool_streaming = true;
    if (const JsonValue* v = anthropic_option(options.provider_options, "toolStreaming");
        v && v->is_bool()) {
      tool_streaming = v->get_bool();
    }
  }
  // A function-local static gives prepare_tools a reference that lives on when the call has no
  // tools.
  static const std::vector<core::Tool> kNoTools;
  ToolPreparation tools =
      prepare_tools(options.tools ? *options.tools : kNoTools, options.tool_choice,
                    disable_parallel, caps.strict_tools, caps.strict_tools, tool_streaming);
  for (auto& w : tools.warnings) out.warnings.push_back(std::move(w));
  out.betas.merge(tools.betas);
  if (tools.tools) {
    boost::json::array defs;
    defs.reserve(tools.tools->size());
    for (auto& d : *tools.tools) {
      // Each definition is wrapped as a value so strip_null_keys can drop the null members, such
      // as the nulls provider tools emit for missing arguments.
      JsonValue v(std::move(d));
      strip_null_keys(v);
      defs.push_back(std::move(v));
    }
    body.emplace("tools", std::move(defs));
  }
  if (tools.tool_choice) body.emplace("tool_choice", std::move(*tools.tool_choice));

  // An empty or non-array mcpServers option is ignored and adds no beta.
  if (const JsonValue* servers = anthropic_option(options.provider_options, "mcpServers");
      servers && servers->is_array() && !servers->get_array().empty()) {
    const auto& arr = servers->get_array();
    auto values = mcp_server_values({arr.data(), arr.size()});
    body.emplace("mcp_servers", boost::json::array(values.begin(), values.end()));
    out.betas.emplace("mcp-client-2025-04-04");
  }

  if (const JsonValue* container = anthropic_option(options.provider_options, "container");
      container && container->is_object()) {
    const JsonValue* skills = member(*container, "skills");
    const JsonValue* cid = member(*container, "id");
    // With a non-empty skills array, container becomes an object carrying the optional id and the
    // skill list. Without skills, a non-null id is sent as the bare value.
    if (skills && skills->is_array() && !skills->get_array().empty()) {
      boost::json::array entries;
      for (const JsonValue& skill : skills->get_array()) {
        const auto* st = string_member(skill, "type");
        std::string type = st ? std::string(*st) : std::string();
        JsonValue skill_id;
        // Custom skills take their id from providerReference.anthropic and fail the build when it
        // is missing. Any other type, including a missing one sent as an empty string, takes
        // skillId or null.
        if (type == "custom") {
          const JsonValue* ref = member(skill, "providerReference");
          const JsonValue* a = ref ? member(*ref, "anthropic") : nullptr;
          if (!a) {
            return core::CoreError::unsupported_functionality(
                "skill provider reference is missing the 'anthropic' key: " +
                core::json::value_to_string(skill));
          }
          skill_id = *a;
        } else {
          skill_id = member_or_null(skill, "skillId");
        }
        boost::json::object entry;
        entry.emplace("type", type);
        entry.emplace("skill_id", std::move(skill_id));
        if (const JsonValue* v = member(skill, "version"); v && !v->is_null())
          entry.emplace("version", *v);
        entries.emplace_back(std::move(entry));
      }
      boost::json::object c;
      if (cid && !cid->is_null()) c.emplace("id", *cid);
      c.emplace("skills", std::move(entries));
      body.emplace("container", std::move(c));
      // Any request with skills announces these three betas.
      out.betas.emplace("code-execution-2025-08-25");
      out.betas.emplace("skills-2025-10-02");
      out.betas.emplace("files-api-2025-04-14");
      // A missing code execution tool only produces a warning; the request is still built.
      if (!has_code_execution_tool(options.tools)) {
        out.warnings.push_back(Warning::Other{"code execution tool is required when using skills"});
      }
    } else if (cid && !cid->is_null()) {
      body.emplace("container", *cid);
    }
  }

  out.body = std::move(body);
  // Applied last, so an override can replace a member built above, or delete one with null as
  // merge patch defines. Betas already collected are not revisited.
  if (options.body_overrides) core::json::json_merge_patch(out.body, *options.body_overrides);
  return out;
}

}  // namespace welko::providers::anthropic
