#pragma once
// The JSON body of one chat-completions request, with the warnings the call reports.

#include <string_view>
#include <vector>

#include "core/records/call_options.hpp"
#include "core/records/warning.hpp"
#include "core/result.hpp"
#include "providers/openai_compatible/provider_profile.hpp"

namespace welko::providers::openai {

struct ChatBody {
  // An object with members in writing order; the call's body overrides may have made it any value.
  core::JsonValue body;
  // All "Unsupported": options the service or model cannot take, left out of the body.
  std::vector<core::Warning> warnings;
};

// Builds the body for `model_id` from `options` (already merged with model-level overrides).
// Only `provider` "groq" and the profile change the shape; options a service cannot take are left
// out and reported as warnings. Errors: InvalidArgument from the message conversion (a content
// part the chat format cannot carry); nothing else fails. Pure; any thread.
[[nodiscard]] core::Result<ChatBody> build_openai_chat_body(std::string_view model_id,
                                                            const core::CallOptions& options,
                                                            bool stream, std::string_view provider,
                                                            const ProviderProfile& profile);

// The same with the body overrides given apart from `options` (its own `body_overrides` is then
// not read): lets a model apply its merged model-level and call-level overrides without copying
// the whole call options. `overrides` may be null.
[[nodiscard]] core::Result<ChatBody> build_openai_chat_body(std::string_view model_id,
                                                            const core::CallOptions& options,
                                                            const core::JsonValue* overrides,
                                                            bool stream, std::string_view provider,
                                                            const ProviderProfile& profile);

}  // namespace welko::providers::openai
