#pragma once
// The JSON body of one Mistral chat-completions request, and its header map.
//
// The builder never fails and reports no warnings: call settings the service has no member for
// (top_k, reasoning, provider options, body overrides) are left out silently. Pure; any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/call_options.hpp"
#include "providers/openai/chat_headers.hpp"

namespace welko::providers::mistral {

// The body for `model_id`; `stream` adds "stream": true as the third member. Members in wire
// order: model, messages, stream, max_tokens, temperature, top_p, stop, random_seed,
// frequency_penalty, presence_penalty, response_format, tools, tool_choice. A non-finite number is
// written as null.
boost::json::object build_mistral_chat_body(std::string_view model_id,
                                            const core::CallOptions& options, bool stream);

// "Authorization: Bearer {api_key}", then the call's headers, each replacing an entry of exactly
// its name. Nothing else: the transport adds the JSON content type.
openai::ChatHeaderMap mistral_request_headers(
    std::string_view api_key,
    const std::optional<std::map<std::string, std::string>>& call_headers);

// The prompt as the "messages" array. A final assistant message carries "prefix": true (the
// service continues it rather than answering it).
boost::json::array convert_mistral_messages(
    const std::vector<core::LanguageModelPromptMessage>& prompt);

}  // namespace welko::providers::mistral
