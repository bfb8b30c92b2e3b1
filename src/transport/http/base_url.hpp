#pragma once
// Base-URL normalisation of provider settings and the default User-Agent of the Azure adapter.

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "transport/http/http_request.hpp"

namespace welko::transport {

inline constexpr std::string_view kLibraryVersion = "0.3.0";
inline constexpr std::string_view kUserAgentSdkId = "welko-sdk";

// Removes one trailing "/": "" stays "", "/" gives "", "a/" gives "a", "a//" gives "a/". Pure.
std::string normalize_base_url(std::string_view base_url);

// Whether a base URL can have request paths appended to it. A NUL or other control byte, a query
// ("?") or a fragment ("#") would make the joined URL wrong ("/v1?x/chat/completions") and fails
// InvalidArgument "invalid base URL {url without userinfo and query}: {reason}". The scheme and the
// rest are checked when a request is built. Pure.
[[nodiscard]] core::Status check_base_url(std::string_view base_url);

// Sets "User-Agent" (exactly that name; an entry so named is replaced) to
// "{sdk id}/{provider}/0.3.0". Pure apart from the map it edits.
void default_user_agent(HeaderMap& headers, std::string_view provider);

}  // namespace welko::transport
