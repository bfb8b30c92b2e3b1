#pragma once
// The headers and provider options shared by the two request paths of the OpenAI transcription
// model: the file upload over HTTP and the live session over a WebSocket. Pure; any thread.

#include <optional>
#include <string>
#include <vector>

#include "core/records/record_types.hpp"
#include "providers/openai/chat_headers.hpp"

namespace welko::providers::openai {

// "Authorization: Bearer {key}" (also for an empty key), "OpenAI-Organization" and
// "OpenAI-Project" when set, the settings' extra headers, then the call's headers; each insertion
// replaces an entry of exactly the same name (names differing in case stay separate).
ChatHeaderMap openai_transcription_headers(const OpenAISettings& settings,
                                           const std::optional<core::HeaderMap>& call_headers);

struct OpenAITranscriptionOptions {
  std::optional<std::vector<std::string>> include;  // string elements only, in order
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<double> temperature;  // any JSON number
  std::optional<std::vector<std::string>> timestamp_granularities;
};

// The members of provider_options.openai; a member of another JSON type is absent. Never fails.
OpenAITranscriptionOptions openai_transcription_provider_options(
    const std::optional<core::ProviderOptionsMap>& provider_options);

}  // namespace welko::providers::openai
