#include "transport/http/response_headers.hpp"

#include "core/http_exchange.hpp"

namespace welko::transport {

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c > 126) return false;
  }
  return true;
}

HeaderMap response_headers_map(const HeaderList& headers) {
  return response_headers_map(HeaderList(headers));
}

HeaderMap response_headers_map(HeaderList&& headers) {
  HeaderMap map;
  for (auto& [name, value] : headers) {
    if (!is_visible_ascii(value)) value.clear();
    // insert_or_assign: the value received last wins for a repeated name.
    map.insert_or_assign(std::move(name), std::move(value));
  }
  return map;
}

HeaderList response_header_list(const HeaderList& headers) {
  HeaderList out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    if (core::is_sensitive_name(name)) {
      out.emplace_back(name, "[REDACTED]");
    } else {
      out.emplace_back(name, is_visible_ascii(value) ? value : std::string());
    }
  }
  return out;
}

}  // namespace welko::transport
