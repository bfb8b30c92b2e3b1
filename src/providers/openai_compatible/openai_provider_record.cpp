/*
 * Flattens an OpenAISettings into the ProviderRecord that describes a model: provider, model id,
 * base URL, key source, profile, and a ProviderOptions view of the remaining settings.
 */
#include "providers/openai_compatible/openai_provider_record.hpp"

#include "providers/openai_compatible/provider_profile.hpp"
#include "providers/provider_options.hpp"

namespace welko::providers {

core::ProviderRecord build_openai_provider_record(std::string_view provider,
                                                  std::string_view model_id,
                                                  const OpenAISettings& settings) {
  // options.base_url stays unset; the record's own base_url field carries the URL instead.
  ProviderOptions options;
  options.headers = settings.headers;
  options.organization = settings.organization;
  options.project = settings.project;
  options.max_retries = settings.retry.max_retries;
  options.body_overrides = settings.body_overrides;

  core::ProviderRecord record;
  record.provider = std::string(provider);
  record.model_id = std::string(model_id);
  record.base_url = settings.base_url;
  // Settings with no recorded key source report "explicit".
  record.api_key_source = settings.api_key_source ? *settings.api_key_source : "explicit";
  record.profile = provider_profile_to_value(settings.profile);
  record.provider_options = provider_options_to_value(options);
  return record;
}

}  // namespace welko::providers
