#include "providers/openai/chat_headers.hpp"

namespace welko::providers::openai {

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

}  // namespace welko::providers::openai
