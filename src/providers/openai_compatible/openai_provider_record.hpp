#pragma once
// The ProviderRecord of the models that hold an OpenAISettings (the OpenAI-compatible chat model,
// the xAI chat model).

#include <string_view>

#include "core/provider_record.hpp"
#include "providers/openai_compatible/openai_settings.hpp"

namespace welko::providers {

// provider := `provider` (the chat model passes its settings' provider, the xAI model "xai.chat");
// base_url := the settings' base URL; api_key_source := the settings' source, else "explicit";
// profile := provider_profile_to_value; provider_options := ProviderOptions{no base_url, the
// settings' headers, organization, project, retry.max_retries (always present), body_overrides}.
// Reads `settings` only; never fails.
core::ProviderRecord build_openai_provider_record(std::string_view provider,
                                                  std::string_view model_id,
                                                  const OpenAISettings& settings);

}  // namespace welko::providers
