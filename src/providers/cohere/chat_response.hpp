#pragma once
// Mapping a Cohere v2 chat answer into provider-neutral results: finish reasons, usage, citation
// sources, tool-call inputs and a whole response body. The stream decoder shares the first two.
// Pure; any thread.

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/records/finish_reason.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/usage.hpp"
#include "core/records/warning.hpp"
#include "core/result.hpp"
#include "providers/cohere/chat_wire.hpp"
#include "transport/http/http_request.hpp"

namespace welko::providers::cohere {

// "COMPLETE" and "STOP_SEQUENCE" → stop, "MAX_TOKENS" → length, "TOOL_CALL" → tool-calls, "ERROR"
// → error, anything else (other case, empty) → other; `raw` is always the text.
core::FinishReason map_cohere_finish_reason(std::string_view raw);

// Input total = no_cache = input_tokens; output total = output_tokens; raw = the pair as JSON.
core::Usage convert_cohere_usage(const TokenPair& tokens);

// The Source of citation number `n` (any JSON value): id "citation-{n}", type "document", title
// from sources[0].document.title when a string (else "Document"), provider metadata
// {"cohere":{start?, end?, text?, sources?, citationType?}}.
core::LanguageModelContent::Source cohere_citation_source(const core::JsonValue& citation,
                                                          std::size_t n);

// The input of a non-streamed tool call: exactly "null" gives {}, text that is not JSON stays a
// string, any other JSON value is kept (" null " is the value null).
core::JsonValue cohere_tool_input(std::string_view arguments);

// Reads a whole response body and maps it: content (texts and thinking, then citations, then
// tool calls), finish reason, usage from usage.tokens, response id from "id" (from
// "generation_id" when there is no "id"). The result carries `warnings`, `request_body` and the
// response headers unchanged.
// Errors: JsonParse (not JSON), InvalidResponseData (wrong shape), with the reader's text.
[[nodiscard]] core::Result<core::DoGenerateResult> map_cohere_chat_response(
    std::string_view body, std::vector<core::Warning> warnings, core::JsonValue request_body,
    transport::HeaderMap response_headers);

}  // namespace welko::providers::cohere
