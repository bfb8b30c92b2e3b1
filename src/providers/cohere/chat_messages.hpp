#pragma once
// Prompt messages in the shape of Cohere's v2 chat: one or more wire messages per prompt message,
// plus the documents that non-image files of user messages become. What Cohere cannot take is
// dropped silently (empty texts, reasoning, file_base64 / file_url / file_reference parts, the
// text of an assistant message that also calls tools). Pure; never fails; any thread.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <vector>

#include "core/records/content_part.hpp"
#include "core/records/prompt.hpp"

namespace welko::providers::cohere {

struct CohereMessages {
  boost::json::array messages;   // in prompt order
  boost::json::array documents;  // {"data":{"text":...,"title"?:...}}, in part order
};

CohereMessages convert_cohere_messages(const std::vector<core::LanguageModelPromptMessage>& prompt);

// {"id", "type":"function", "function":{"name", "arguments"}}: the arguments are "{}" for a null
// input, else the input's compact JSON text (a string input becomes its quoted text).
boost::json::object convert_cohere_tool_call(const core::ContentPart::ToolCall& call);

}  // namespace welko::providers::cohere
