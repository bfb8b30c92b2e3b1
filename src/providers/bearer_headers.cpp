#include "providers/bearer_headers.hpp"

namespace welko::providers {

std::map<std::string, std::string> bearer_request_headers(
    std::string_view api_key,
    const std::optional<std::map<std::string, std::string>>& call_headers) {
  std::map<std::string, std::string> headers;
  headers.insert_or_assign("Authorization", "Bearer " + std::string(api_key));
  if (call_headers) {
    for (const auto& [name, value] : *call_headers) headers.insert_or_assign(name, value);
  }
  return headers;
}

transport::HeaderList header_list(std::map<std::string, std::string> headers) {
  transport::HeaderList list;
  list.reserve(headers.size());
  while (!headers.empty()) {
    auto node = headers.extract(headers.begin());
    list.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  return list;
}

}  // namespace welko::providers
