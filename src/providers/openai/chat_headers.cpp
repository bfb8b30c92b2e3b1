#include "providers/openai/chat_headers.hpp"

#include <algorithm>

namespace welko::providers::openai {
namespace {

// insert_or_assign on a list kept sorted by name, in std::map's order (std::string comparison):
// the few headers of a call are cheaper to keep in one vector than in a node each.
void set_sorted(transport::HeaderList& list, std::string_view name, std::string value) {
  const auto it = std::lower_bound(
      list.begin(), list.end(), name,
      [](const transport::HeaderPair& pair, std::string_view n) { return pair.first < n; });
  if (it != list.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    list.emplace(it, std::string(name), std::move(value));
  }
}

// The headers of an OpenAI request, each through `set(name, value)`, a later one replacing an
// earlier one of the same name: "Authorization", the organization and project when set, the
// settings' own headers, then the call's (when given). One list of what goes in, for both the map
// and the sorted list built below.
template <class Set>
void each_openai_header(const OpenAISettings& settings,
                        const std::optional<std::map<std::string, std::string>>* call_headers,
                        Set&& set) {
  std::string auth;
  auth.reserve(7 + settings.api_key.size());
  auth.append("Bearer ").append(settings.api_key);
  set("Authorization", std::move(auth));
  if (settings.organization) set("OpenAI-Organization", *settings.organization);
  if (settings.project) set("OpenAI-Project", *settings.project);
  if (settings.headers) {
    for (const auto& [name, value] : *settings.headers) set(name, value);
  }
  if (call_headers != nullptr && *call_headers) {
    for (const auto& [name, value] : **call_headers) set(name, value);
  }
}

ChatHeaderMap header_map(const OpenAISettings& settings,
                         const std::optional<std::map<std::string, std::string>>* call_headers) {
  ChatHeaderMap headers;
  each_openai_header(settings, call_headers, [&](std::string_view name, std::string value) {
    headers.insert_or_assign(std::string(name), std::move(value));
  });
  return headers;
}

}  // namespace

ChatHeaderMap openai_auth_headers(const OpenAISettings& settings) {
  return header_map(settings, nullptr);
}

ChatHeaderMap openai_request_headers(
    const OpenAISettings& settings,
    const std::optional<std::map<std::string, std::string>>& call_headers) {
  return header_map(settings, &call_headers);
}

transport::HeaderList json_content_type_header(ChatHeaderMap headers) {
  transport::HeaderList list;
  list.reserve(headers.size() + 1);
  while (!headers.empty()) {
    auto node = headers.extract(headers.begin());
    list.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  list.emplace_back("Content-Type", "application/json");
  return list;
}

transport::HeaderList openai_json_request_headers(
    const OpenAISettings& settings,
    const std::optional<std::map<std::string, std::string>>& call_headers) {
  transport::HeaderList list;
  list.reserve(4 + (settings.headers ? settings.headers->size() : 0) +
               (call_headers ? call_headers->size() : 0));
  each_openai_header(settings, &call_headers, [&](std::string_view name, std::string value) {
    set_sorted(list, name, std::move(value));
  });
  list.emplace_back("Content-Type", "application/json");
  return list;
}

}  // namespace welko::providers::openai
