/*
 * Turns a call's tool list and tool choice into the Gemini "tools" and "toolConfig" members.
 * gemini_model_flags lowercases the model id and reads its generation from path segments.
 * prepare_gemini_tools splits function tools from provider-defined ones, looks each provider tool
 * up in kProviderTools and checks that row's gate flag against the model flags. Each provider tool
 * then either becomes a request member or yields an Unsupported warning. Function declarations and
 * the calling mode come from function_tools when the request is function-only, or are built inline
 * for a mixed request on a Gemini 3 model, which also asks for server-side tool invocations.
 */
#include "providers/google/gemini_tools.hpp"

#include <algorithm>
#include <string>

#include "providers/google/gemini_schema.hpp"

namespace welko::providers::google {
namespace {

using boost::json::array;
using boost::json::object;
using core::JsonValue;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// `token` starts `s` or follows a "/", and is followed by the end, "-" or ".".
bool segment_match(std::string_view s, std::string_view token) {
  // Tries every occurrence, not only the first. For "models/gemini-2.5-pro" and token "gemini-2",
  // the hit at 7 follows "/" and is followed by ".", so it matches; "gemini-20" fails because "0"
  // follows the token.
  for (std::size_t pos = s.find(token); pos != std::string_view::npos;
       pos = s.find(token, pos + 1)) {
    if (pos != 0 && s[pos - 1] != '/') continue;
    std::size_t end = pos + token.size();
    if (end == s.size() || s[end] == '-' || s[end] == '.') return true;
  }
  return false;
}

// `s` is `name` or ends with "/" followed by `name`.
bool is_or_ends_with_segment(std::string_view s, std::string_view name) {
  if (s == name) return true;
  // For "models/gemini-pro" the character before the suffix is "/", so it matches; "my-gemini-pro"
  // does not, and "gemini-pro-vision" is not ended by "gemini-pro".
  return s.size() > name.size() && ends_with(s, name) && s[s.size() - name.size() - 1] == '/';
}

// One accepted provider tool id: the request member it becomes, whether its args go along, the
// model flag it needs, and the warning detail given when that flag is false.
struct ProviderToolRow {
  std::string_view id;
  std::string_view member;
  bool pass_args;  // the tool's args are sent; otherwise an empty object
  // A pointer to a GeminiModelFlags member, read as flags.*gate.
  bool GeminiModelFlags::*gate;
  std::string_view refusal;
};

// Matched by exact id; an id missing here is reported as unsupported with no detail text.
constexpr ProviderToolRow kProviderTools[] = {
    {"google.google_search", "googleSearch", true, &GeminiModelFlags::is_gemini_2_or_newer,
     "Google Search requires Gemini 2.0 or newer."},
    {"google.enterprise_web_search", "enterpriseWebSearch", false,
     &GeminiModelFlags::is_gemini_2_or_newer,
     "Enterprise Web Search requires Gemini 2.0 or newer."},
    {"google.google_maps", "googleMaps", false, &GeminiModelFlags::is_gemini_2_or_newer,
     "The Google Maps grounding tool is not supported with Gemini models other than Gemini 2 or "
     "newer."},
    {"google.url_context", "urlContext", false, &GeminiModelFlags::is_gemini_2_or_newer,
     "The URL context tool is not supported with other Gemini models than Gemini 2."},
    {"google.code_execution", "codeExecution", false, &GeminiModelFlags::is_gemini_2_or_newer,
     "The code execution tool is not supported with other Gemini models than Gemini 2."},
    {"google.file_search", "fileSearch", true, &GeminiModelFlags::supports_file_search,
     "The file search tool is only supported with Gemini 2.5 models and Gemini 3 models."},
};

std::string provider_tool_feature(std::string_view id) {
  return "provider-defined tool " + std::string(id);
}

JsonValue description_of(const core::FunctionTool& tool) {
  return JsonValue(tool.description ? *tool.description : std::string());
}

// any_strict is only ever set, never cleared, so one strict tool makes the whole request
// VALIDATED. Unlike mixed_function_declaration, "parameters" is emplaced even when the converted
// schema is null.
object function_declaration(const core::FunctionTool& tool, bool& any_strict) {
  if (tool.strict == true) any_strict = true;
  object d;
  d.emplace("name", tool.name);
  d.emplace("parameters", gemini_schema_from_json_schema(tool.input_schema, true));
  d.emplace("description", description_of(tool));
  return d;
}

object mixed_function_declaration(const core::FunctionTool& tool) {
  object d;
  d.emplace("name", tool.name);
  d.emplace("description", description_of(tool));
  JsonValue parameters = gemini_schema_from_json_schema(tool.input_schema, true);
  if (!parameters.is_null()) d.emplace("parameters", std::move(parameters));
  return d;
}

// Only a Tool choice names a function, so allowedFunctionNames then holds exactly that one name.
object calling_config(std::string_view mode, const core::ToolChoice& choice) {
  object c{{"mode", mode}};
  if (choice.type == core::ToolChoice::Type::Tool) {
    c.emplace("allowedFunctionNames", array{JsonValue(choice.tool_name)});
  }
  return c;
}

void function_tools(const std::vector<const core::FunctionTool*>& functions,
                    const core::ToolChoice& choice, PreparedGeminiTools& out) {
  bool any_strict = false;
  array declarations;
  for (const core::FunctionTool* f : functions) {
    declarations.push_back(function_declaration(*f, any_strict));
  }
  std::string_view mode;
  // Auto without strict tools is AUTO; Required and a named Tool both force a call (ANY);
  // VALIDATED replaces AUTO and ANY when any tool is strict; None stays NONE.
  switch (choice.type) {
    case core::ToolChoice::Type::Auto:
      mode = any_strict ? "VALIDATED" : "AUTO";
      break;
    case core::ToolChoice::Type::None:
      mode = "NONE";
      break;
    case core::ToolChoice::Type::Required:
    case core::ToolChoice::Type::Tool:
      mode = any_strict ? "VALIDATED" : "ANY";
      break;
  }
  out.tools = array{object{{"functionDeclarations", std::move(declarations)}}};
  out.tool_config = object{{"functionCallingConfig", calling_config(mode, choice)}};
}

}  // namespace

// Lowercases ASCII letters only. Example "models/Gemini-2.5-Flash": it has "/gemini-" and no
// legacy segment, so it is 2 or newer; the segment "gemini-2" matches, so it is not 3 or newer;
// "gemini-2.5" matches, so it supports file search.
GeminiModelFlags gemini_model_flags(std::string_view model_id) {
  std::string s(model_id);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  const bool gemini = s.starts_with("gemini-") || s.find("/gemini-") != std::string::npos;
  const bool legacy = segment_match(s, "gemini-1") || is_or_ends_with_segment(s, "gemini-pro") ||
                      is_or_ends_with_segment(s, "gemini-pro-vision") ||
                      segment_match(s, "gemini-robotics-er-1.5");
  GeminiModelFlags flags;
  // "nano-banana" anywhere in the id counts as 2 or newer even without a gemini prefix, but never
  // as 3 or newer.
  flags.is_gemini_2_or_newer = (gemini && !legacy) || s.find("nano-banana") != std::string::npos;
  flags.is_gemini_3_or_newer = gemini && !legacy && !segment_match(s, "gemini-2");
  flags.supports_file_search = flags.is_gemini_3_or_newer || segment_match(s, "gemini-2.5");
  return flags;
}

PreparedGeminiTools prepare_gemini_tools(const std::optional<std::vector<core::Tool>>& tools,
                                         const core::ToolChoice& tool_choice,
                                         std::string_view model_id) {
  PreparedGeminiTools out;
  // Returns before the tool choice is read, so a choice given without tools produces no
  // toolConfig.
  if (!tools || tools->empty()) return out;

  std::vector<const core::FunctionTool*> functions;
  for (const core::Tool& t : *tools) {
    if (const auto* f = std::get_if<core::FunctionTool>(&t)) functions.push_back(f);
  }
  // Every tool is a function tool: plain function mode, and the model flags are never computed.
  if (functions.size() == tools->size()) {
    function_tools(functions, tool_choice, out);
    return out;
  }

  const GeminiModelFlags flags = gemini_model_flags(model_id);
  // One warning for the whole request; the function tools are then dropped by the branch further
  // down.
  if (!functions.empty() && !flags.is_gemini_3_or_newer) {
    out.warnings.push_back(
        core::Warning::unsupported("combination of function and provider-defined tools"));
  }
  array provider_list;
  for (const core::Tool& t : *tools) {
    const auto* p = std::get_if<core::ProviderTool>(&t);
    if (!p) continue;
    const ProviderToolRow* row = nullptr;
    for (const ProviderToolRow& r : kProviderTools) {
      // Keeps the last matching row; the ids in the table are distinct, so at most one matches.
      if (r.id == p->id) row = &r;
    }
    if (!row) {
      out.warnings.push_back(core::Warning::unsupported(provider_tool_feature(p->id)));
    } else if (!(flags.*(row->gate))) {
      out.warnings.push_back(
          core::Warning::unsupported(provider_tool_feature(p->id), std::string(row->refusal)));
    } else {
      // Each accepted tool becomes its own one-member object, in call order; args are copied only
      // for Google Search and file search.
      provider_list.push_back(
          object{{row->member, row->pass_args ? p->args : JsonValue(object{})}});
    }
  }

  // Without functions, or on a model older than Gemini 3, only provider tools go out and no
  // toolConfig is set; when every provider tool was refused, "tools" stays unset too.
  if (functions.empty() || !flags.is_gemini_3_or_newer) {
    if (!provider_list.empty()) out.tools = std::move(provider_list);
    return out;
  }
  if (provider_list.empty()) {
    // Nothing provider-defined survived: send the function tools as a plain function request.
    function_tools(functions, tool_choice, out);
    return out;
  }
  array declarations;
  for (const core::FunctionTool* f : functions) {
    // Mixed declarations ignore strict and omit "parameters" when the converted schema is null.
    declarations.push_back(mixed_function_declaration(*f));
  }
  provider_list.push_back(object{{"functionDeclarations", std::move(declarations)}});
  std::string_view mode;
  // In mixed mode, Auto becomes VALIDATED even when no tool is strict; Required and Tool fall to
  // ANY.
  switch (tool_choice.type) {
    case core::ToolChoice::Type::Auto:
      mode = "VALIDATED";
      break;
    case core::ToolChoice::Type::None:
      mode = "NONE";
      break;
    default:
      mode = "ANY";
      break;
  }
  out.tools = std::move(provider_list);
  // includeServerSideToolInvocations is sent only in mixed mode.
  out.tool_config = object{{"functionCallingConfig", calling_config(mode, tool_choice)},
                           {"includeServerSideToolInvocations", true}};
  return out;
}

}  // namespace welko::providers::google
