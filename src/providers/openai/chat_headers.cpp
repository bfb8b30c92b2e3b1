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

}  // namespace

ChatHeaderMap openai_auth_headers(const OpenAISettings& settings) {
  ChatHeaderMap headers;
  headers.insert_or_assign("Authorization", "Bearer " + settings.api_key);
  if (settings.organization)
    headers.insert_or_assign("OpenAI-Organization", *settings.organization);
  if (settings.project) headers.insert_or_assign("OpenAI-Project", *settings.project);
  if (settings.headers) {
    for (const auto& [name, value] : *settings.headers) headers.insert_or_assign(name, value);
  }
  return headers;
}

ChatHeaderMap openai_request_headers(
    const OpenAISettings& settings,
    const std::optional<std::map<std::string, std::string>>& call_headers) {
  ChatHeaderMap headers = openai_auth_headers(settings);
  if (call_headers) {
    for (const auto& [name, value] : *call_headers) headers.insert_or_assign(name, value);
  }
  return headers;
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
  std::string auth;
  auth.reserve(7 + settings.api_key.size());
  auth.append("Bearer ").append(settings.api_key);
  set_sorted(list, "Authorization", std::move(auth));
  if (settings.organization) set_sorted(list, "OpenAI-Organization", *settings.organization);
  if (settings.project) set_sorted(list, "OpenAI-Project", *settings.project);
  if (settings.headers) {
    for (const auto& [name, value] : *settings.headers) set_sorted(list, name, value);
  }
  if (call_headers) {
    for (const auto& [name, value] : *call_headers) set_sorted(list, name, value);
  }
  list.emplace_back("Content-Type", "application/json");
  return list;
}

}  // namespace welko::providers::openai
