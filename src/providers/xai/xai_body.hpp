#pragma once
// The JSON body of one xAI chat-completions request, its warnings, and the request headers.
//
// The wire is OpenAI's chat completions with xAI's additions (reasoning effort, live search
// parameters). Everything here is pure and synchronous: no I/O, no shared state; any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/call_options.hpp"
#include "core/records/warning.hpp"
#include "core/result.hpp"
#include "providers/openai/chat_headers.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::xai {

struct XaiChatBody {
  boost::json::object body;             // members in wire order
  std::vector<core::Warning> warnings;  // all "Unsupported", in the order they were found
};

// Builds the body for `model_id` from `options`; `stream` adds "stream" and "stream_options".
// Settings the service cannot take (top_k, penalties, stop sequences, provider tools, a reasoning
// effort the model refuses) are left out and reported as warnings. Errors: UnsupportedFunctionality
// "file part media type {}" for a non-image file part; InvalidArgument for a file reference without
// an "xai" entry. Nothing is sent on error.
[[nodiscard]] core::Result<XaiChatBody> build_xai_chat_body(std::string_view model_id,
                                                            const core::CallOptions& options,
                                                            bool stream);

// "Authorization: Bearer {api_key}", then the call's headers, each replacing an entry of exactly
// its name ("authorization" in lower case is a second entry).
openai::ChatHeaderMap xai_auth_headers(
    std::string_view api_key,
    const std::optional<std::map<std::string, std::string>>& call_headers);

// The map's entries in its order, then "Content-Type: application/json". Consumes the map.
transport::HeaderList xai_request_headers(openai::ChatHeaderMap headers);

// --- Pieces of the body, exposed for their tests
// --------------------------------------------------

// Prompt messages to the "messages" array. Errors as build_xai_chat_body.
[[nodiscard]] core::Result<boost::json::array> convert_xai_messages(
    const std::vector<core::LanguageModelPromptMessage>& prompt);

// False only for "grok-4.20-reasoning" / "grok-4.20-non-reasoning", optionally with a four-digit
// date between ("grok-4.20-0309-reasoning"): those models take no reasoning effort.
bool xai_reasoning_effort_supported(std::string_view model_id);

// The schema with every "additionalProperties": false member removed, at any depth (a true or
// object value stays); member order kept.
core::JsonValue strip_false_additional_properties(const core::JsonValue& schema);

// One element of searchParameters.sources in the wire's snake_case form.
core::JsonValue convert_xai_search_source(const core::JsonValue& source);

}  // namespace welko::providers::xai
