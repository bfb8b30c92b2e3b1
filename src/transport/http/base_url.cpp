#include "transport/http/base_url.hpp"

namespace welko::transport {

std::string normalize_base_url(std::string_view base_url) {
  if (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

void default_user_agent(HeaderMap& headers, std::string_view provider) {
  std::string value;
  value.reserve(kUserAgentSdkId.size() + provider.size() + kLibraryVersion.size() + 2);
  value.append(kUserAgentSdkId).append("/").append(provider).append("/").append(kLibraryVersion);
  headers.insert_or_assign("User-Agent", std::move(value));
}

}  // namespace welko::transport
