/*
 * Implements the JSON rewrites from the header. Each rewrite walks its input span once and builds
 * new objects with member and member_or_null, next to the atomic counter behind source ids. The
 * pairs run in opposite directions. web_search_result_values and tool_reference_blocks turn caller
 * camelCase members into service snake_case ones, while web_search_source and
 * tool_reference_values turn service members into the caller's form.
 */
#include "providers/anthropic/json_conversions.hpp"

namespace welko::providers::anthropic {
namespace {

// Relaxed ordering suffices, because only the uniqueness of each fetched value matters, not its
// order against other memory.
std::atomic<std::uint64_t> g_source_counter{0};

}  // namespace

core::JsonValue member_or_null(const core::JsonValue& value, std::string_view key) {
  const core::JsonValue* v = member(value, key);
  return v ? *v : core::JsonValue(nullptr);
}

std::uint64_t next_source_number() {
  // fetch_add returns the value before the increment, so the first call yields 0 and the first id
  // is anthropic-source-0.
  return g_source_counter.fetch_add(1, std::memory_order_relaxed);
}

std::string next_source_id() { return "anthropic-source-" + std::to_string(next_source_number()); }

std::vector<core::JsonValue> input_example_values(std::span<const core::JsonValue> examples) {
  std::vector<core::JsonValue> out;
  out.reserve(examples.size());
  for (const core::JsonValue& e : examples) {
    const core::JsonValue* input = member(e, "input");
    // Example {"input":{"q":1}} contributes {"q":1}, and an example with no input member is copied
    // whole.
    out.push_back(input ? *input : e);
  }
  return out;
}

std::vector<core::JsonValue> tool_reference_values(std::span<const core::JsonValue> refs) {
  std::vector<core::JsonValue> out;
  out.reserve(refs.size());
  for (const core::JsonValue& e : refs) {
    boost::json::object o;
    o.emplace("type", member_or_null(e, "type"));
    o.emplace("toolName", member_or_null(e, "tool_name"));
    out.emplace_back(std::move(o));
  }
  return out;
}

std::vector<core::JsonValue> tool_reference_blocks(std::span<const core::JsonValue> refs) {
  std::vector<core::JsonValue> out;
  out.reserve(refs.size());
  for (const core::JsonValue& e : refs) {
    boost::json::object o;
    o.emplace("type", "tool_reference");
    o.emplace("tool_name", member_or_null(e, "toolName"));
    out.emplace_back(std::move(o));
  }
  return out;
}

std::vector<core::JsonValue> web_search_result_values(std::span<const core::JsonValue> results) {
  std::vector<core::JsonValue> out;
  out.reserve(results.size());
  for (const core::JsonValue& e : results) {
    boost::json::object o;
    // All five keys are emplaced on every iteration, so the storage is reserved once up front.
    o.reserve(5);
    o.emplace("url", member_or_null(e, "url"));
    o.emplace("title", member_or_null(e, "title"));
    o.emplace("page_age", member_or_null(e, "pageAge"));
    o.emplace("encrypted_content", member_or_null(e, "encryptedContent"));
    o.emplace("type", member_or_null(e, "type"));
    out.emplace_back(std::move(o));
  }
  return out;
}

core::JsonValue convert_mcp_server(const core::JsonValue& server) {
  boost::json::object o;
  // Only these four keys are copied, so {"name":"x","extra":1} becomes {"name":"x"}.
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"type", "type"},
      {"name", "name"},
      {"url", "url"},
      {"authorizationToken", "authorization_token"}};
  for (const auto& [from, to] : kKeys) {
    if (const core::JsonValue* v = member(server, from)) o.emplace(to, *v);
  }
  // A toolConfiguration that is present but has neither key still yields an empty
  // tool_configuration object.
  if (const core::JsonValue* config = member(server, "toolConfiguration")) {
    boost::json::object tc;
    if (const core::JsonValue* v = member(*config, "allowedTools")) tc.emplace("allowed_tools", *v);
    if (const core::JsonValue* v = member(*config, "enabled")) tc.emplace("enabled", *v);
    o.emplace("tool_configuration", std::move(tc));
  }
  return o;
}

std::vector<core::JsonValue> mcp_server_values(std::span<const core::JsonValue> servers) {
  std::vector<core::JsonValue> out;
  out.reserve(servers.size());
  for (const core::JsonValue& s : servers) out.push_back(convert_mcp_server(s));
  return out;
}

core::LanguageModelContent::Source web_search_source(const core::JsonValue& result) {
  core::LanguageModelContent::Source source;
  // Each call takes a fresh counter value, so converting the same result twice gives two different
  // ids.
  source.id = next_source_id();
  source.source_type = "url";
  if (const auto* url = string_member(result, "url")) source.url = std::string(*url);
  if (const auto* title = string_member(result, "title")) source.title = std::string(*title);
  boost::json::object inner;
  inner.emplace("pageAge", member_or_null(result, "page_age"));
  source.provider_metadata = boost::json::object{{"anthropic", std::move(inner)}};
  return source;
}

void web_search_result_sources(std::span<const core::JsonValue> results,
                               std::vector<core::StreamPart>& out) {
  for (const core::JsonValue& r : results) out.emplace_back(web_search_source(r));
}

std::vector<const AnthropicUsageIteration*> counted_usage_iterations(
    std::span<const AnthropicUsageIteration> iterations) {
  std::vector<const AnthropicUsageIteration*> out;
  for (const AnthropicUsageIteration& it : iterations) {
    // The pointers address elements of `iterations`, so they stay valid only while the caller's
    // storage lives. Any other type, including different casing, is left out.
    if (it.type == "message" || it.type == "compaction") out.push_back(&it);
  }
  return out;
}

transport::HeaderList headers_without_content_type(const transport::HeaderList& headers) {
  transport::HeaderList out;
  out.reserve(headers.size());
  for (const auto& h : headers) {
    if (h.first != "Content-Type") out.push_back(h);
  }
  return out;
}

}  // namespace welko::providers::anthropic
