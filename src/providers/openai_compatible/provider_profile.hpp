#pragma once
// ProviderProfile: what an OpenAI-compatible service accepts, so the chat adapter can leave out
// options the service would refuse. Plain value. Its JSON reader (registry rows and external
// registrations) is in provider_readers.hpp; its record form is provider_profile_to_value below.

#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace welko::providers {

struct ProviderProfile {
  bool supports_top_k = true;
  bool supports_tools = true;
  bool supports_response_format = true;
  // The member of a stream chunk under which the service reports usage ("x_groq"); absent: the
  // standard "usage" member.
  std::optional<std::string> stream_usage_key;
  // The body key for the output-token limit ("max_tokens" or "max_completion_tokens"); absent:
  // the chat body chooses.
  std::optional<std::string> max_tokens_key;

  bool operator==(const ProviderProfile&) const = default;
};

// {"supports_top_k":…,"supports_tools":…,"supports_response_format":…,"stream_usage_key":…|null,
//  "max_tokens_key":…|null}: all five keys, in this order. Never fails.
boost::json::value provider_profile_to_value(const ProviderProfile& profile);

}  // namespace welko::providers
