/*
 * Maps provider tool ids to Messages API tool definitions through one constant table, kRows.
 * find_row does an exact-match search, and both provider_tool_service_name and
 * convert_provider_tool read the row it returns. convert_provider_tool adds the row's beta to the
 * caller's set, writes "type" and "name" in the row's order, then copies each listed argument from
 * its camelCase key. build_tool_name_mapping walks the call's tools once and fills both directions
 * of ToolNameMapping from the same table, so a name is mapped only when its id has a row. No state
 * is kept between calls.
 */
#include "providers/anthropic/provider_tools.hpp"

#include <span>

#include "providers/anthropic/json_conversions.hpp"

namespace welko::providers::anthropic {
namespace {

// One argument of a definition: the value read from args under `from` is written under `key`. With
// only_when_present false, a missing value is still written, as null. With true, the key is left
// out entirely.
struct Arg {
  std::string_view key;   // definition key
  std::string_view from;  // args key
  bool only_when_present = false;
};

// Shared by the two older computer rows. The 20251124 variant below differs only by enable_zoom.
constexpr Arg kComputerArgs[] = {{"display_width_px", "displayWidthPx"},
                                 {"display_height_px", "displayHeightPx"},
                                 {"display_number", "displayNumber"}};
constexpr Arg kComputer2511Args[] = {{"display_width_px", "displayWidthPx"},
                                     {"display_height_px", "displayHeightPx"},
                                     {"display_number", "displayNumber"},
                                     {"enable_zoom", "enableZoom"}};
constexpr Arg kWebFetchArgs[] = {{"max_uses", "maxUses"},
                                 {"allowed_domains", "allowedDomains"},
                                 {"blocked_domains", "blockedDomains"},
                                 {"citations", "citations"},
                                 {"max_content_tokens", "maxContentTokens"}};
constexpr Arg kWebSearchArgs[] = {{"max_uses", "maxUses"},
                                  {"allowed_domains", "allowedDomains"},
                                  {"blocked_domains", "blockedDomains"},
                                  {"user_location", "userLocation"}};
constexpr Arg kTextEditorArgs[] = {{"max_characters", "maxCharacters"}};
// Advisor is the only tool using only_when_present. "model" is always written, null when absent,
// while max_uses and caching are omitted when the caller left them out.
constexpr Arg kAdvisorArgs[] = {
    {"model", "model"}, {"max_uses", "maxUses", true}, {"caching", "caching", true}};

// type_first sets the key order of the emitted definition. An empty beta adds nothing to the beta
// set. An empty args span yields a definition with only "type" and "name".
struct ProviderToolRow {
  std::string_view id;
  std::string_view type;
  std::string_view name;
  bool type_first;
  std::string_view beta;  // empty: none
  std::span<const Arg> args;
};

// find_row returns the first row whose id matches, so each id must appear once. Several ids share
// one service name; three computer rows all map to "computer", for example.
constexpr ProviderToolRow kRows[] = {
    {"anthropic.bash_20241022", "bash_20241022", "bash", false, "computer-use-2024-10-22", {}},
    {"anthropic.bash_20250124", "bash_20250124", "bash", false, "computer-use-2025-01-24", {}},
    {"anthropic.memory_20250818",
     "memory_20250818",
     "memory",
     false,
     "context-management-2025-06-27",
     {}},
    {"anthropic.advisor_20260301", "advisor_20260301", "advisor", true, "advisor-tool-2026-03-01",
     kAdvisorArgs},
    {"anthropic.computer_20241022", "computer_20241022", "computer", false,
     "computer-use-2024-10-22", kComputerArgs},
    {"anthropic.computer_20250124", "computer_20250124", "computer", false,
     "computer-use-2025-01-24", kComputerArgs},
    {"anthropic.computer_20251124", "computer_20251124", "computer", false,
     "computer-use-2025-11-24", kComputer2511Args},
    {"anthropic.web_fetch_20250910", "web_fetch_20250910", "web_fetch", true,
     "web-fetch-2025-09-10", kWebFetchArgs},
    {"anthropic.web_fetch_20260209", "web_fetch_20260209", "web_fetch", true,
     "code-execution-web-tools-2026-02-09", kWebFetchArgs},
    {"anthropic.web_search_20250305", "web_search_20250305", "web_search", true, "",
     kWebSearchArgs},
    {"anthropic.web_search_20260209", "web_search_20260209", "web_search", true,
     "code-execution-web-tools-2026-02-09", kWebSearchArgs},
    {"anthropic.text_editor_20241022",
     "text_editor_20241022",
     "str_replace_editor",
     false,
     "computer-use-2024-10-22",
     {}},
    {"anthropic.text_editor_20250124",
     "text_editor_20250124",
     "str_replace_editor",
     false,
     "computer-use-2025-01-24",
     {}},
    {"anthropic.text_editor_20250429",
     "text_editor_20250429",
     "str_replace_based_edit_tool",
     false,
     "computer-use-2025-01-24",
     {}},
    {"anthropic.text_editor_20250728", "text_editor_20250728", "str_replace_based_edit_tool", false,
     "", kTextEditorArgs},
    {"anthropic.code_execution_20250522",
     "code_execution_20250522",
     "code_execution",
     true,
     "code-execution-2025-05-22",
     {}},
    {"anthropic.code_execution_20250825",
     "code_execution_20250825",
     "code_execution",
     true,
     "code-execution-2025-08-25",
     {}},
    {"anthropic.code_execution_20260120",
     "code_execution_20260120",
     "code_execution",
     true,
     "",
     {}},
    {"anthropic.tool_search_tool_bm25_20251119",
     "tool_search_tool_bm25_20251119",
     "tool_search_tool_bm25",
     false,
     "",
     {}},
    {"anthropic.tool_search_tool_regex_20251119",
     "tool_search_tool_regex_20251119",
     "tool_search_tool_regex",
     false,
     "",
     {}},
};

// Linear scan with exact, case-sensitive comparison. A null result means the id is not a provider
// tool this table knows.
const ProviderToolRow* find_row(std::string_view id) {
  for (const ProviderToolRow& row : kRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> provider_tool_service_name(std::string_view id) {
  const ProviderToolRow* row = find_row(id);
  if (!row) return std::nullopt;
  return row->name;
}

// Once the id is known, conversion cannot fail: arguments that are missing or of any JSON type are
// copied or nulled, never rejected.
std::optional<boost::json::object> convert_provider_tool(std::string_view id,
                                                         const core::JsonValue& args,
                                                         BetaSet& betas) {
  const ProviderToolRow* row = find_row(id);
  if (!row) return std::nullopt;
  // The beta is recorded before any argument is read, so a known tool always announces it.
  if (!row->beta.empty()) betas.emplace(row->beta);
  boost::json::object def;
  // Reserves two fixed keys plus one per argument. This is an upper bound when only_when_present
  // arguments are skipped.
  def.reserve(2 + row->args.size());
  // boost::json::object keeps insertion order, so this branch decides the key order of the
  // serialized definition.
  if (row->type_first) {
    def.emplace("type", row->type);
    def.emplace("name", row->name);
  } else {
    def.emplace("name", row->name);
    def.emplace("type", row->type);
  }
  for (const Arg& arg : row->args) {
    const core::JsonValue* v = member(args, arg.from);
    if (!v && arg.only_when_present) continue;
    // For example, web_search with args {"maxUses": 3} yields max_uses 3 and null for
    // allowed_domains, blocked_domains and user_location.
    def.emplace(arg.key, v ? *v : core::JsonValue(nullptr));
  }
  return def;
}

// The result views either the map's own string or the argument itself. It is valid only while that
// storage lives and the map is unchanged.
std::string_view ToolNameMapping::service_name(std::string_view name) const {
  auto it = to_service.find(name);
  return it == to_service.end() ? name : std::string_view(it->second);
}

std::string_view ToolNameMapping::caller_name(std::string_view name) const {
  auto it = to_caller.find(name);
  return it == to_caller.end() ? name : std::string_view(it->second);
}

// Only ProviderTool entries with a known id contribute; function tools and unknown ids are
// skipped. insert_or_assign lets a later tool win. For example, two caller names for web_search
// leave to_caller pointing at the second, while to_service keeps both.
ToolNameMapping build_tool_name_mapping(const std::optional<std::vector<core::Tool>>& tools) {
  ToolNameMapping mapping;
  if (!tools) return mapping;
  for (const core::Tool& tool : *tools) {
    const auto* p = std::get_if<core::ProviderTool>(&tool);
    if (!p) continue;
    auto service = provider_tool_service_name(p->id);
    if (!service) continue;
    mapping.to_service.insert_or_assign(p->name, std::string(*service));
    mapping.to_caller.insert_or_assign(std::string(*service), p->name);
  }
  return mapping;
}

}  // namespace welko::providers::anthropic
