/*
 * Provider settings use these helpers: normalize_base_url drops one trailing slash, check_base_url
 * refuses URLs that can't take appended paths, and default_user_agent sets the SDK's User-Agent
 * header.
 */
#include "transport/http/base_url.hpp"

#include "transport/http/log_url.hpp"

namespace welko::transport {

std::string normalize_base_url(std::string_view base_url) {
  if (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

core::Status check_base_url(std::string_view base_url) {
  const auto refuse = [&](std::string_view why) {
    return core::CoreError::invalid_argument("invalid base URL " + url_for_log(base_url) + ": " +
                                             std::string(why));
  };
  for (unsigned char c : base_url) {
    // Because c is unsigned, bytes at 128 or above, such as UTF-8, pass; only 0..31 and 127 are
    // refused.
    if (c < 32 || c == 127) return refuse("it holds a control character");
  }
  if (base_url.find('?') != std::string_view::npos) return refuse("it holds a query");
  if (base_url.find('#') != std::string_view::npos) return refuse("it holds a fragment");
  return core::ok_status();
}

void default_user_agent(HeaderMap& headers, std::string_view provider) {
  std::string value;
  // The extra 2 is for the two "/" separators.
  value.reserve(kUserAgentSdkId.size() + provider.size() + kLibraryVersion.size() + 2);
  value.append(kUserAgentSdkId).append("/").append(provider).append("/").append(kLibraryVersion);
  headers.insert_or_assign("User-Agent", std::move(value));
}

}  // namespace welko::transport
