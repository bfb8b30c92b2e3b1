#pragma once
// The JSON body of one Gemini generateContent / streamGenerateContent request, the same for the
// Gemini API and Vertex AI: "contents", "systemInstruction", "generationConfig", "tools",
// "toolConfig", in this order, each only when it has something to say ("contents" always).
//
// Never fails: prompt content the body cannot carry is left out without a warning (system text
// after the first other message, reasoning or tool parts of user messages, empty assistant texts,
// ...); the only warnings are those of the tool preparation. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/call_options.hpp"
#include "core/records/warning.hpp"
#include "core/text/base64.hpp"

namespace welko::providers::google {

struct GeminiContents {
  boost::json::array contents;                            // {"role","parts"} objects
  std::optional<boost::json::object> system_instruction;  // {"parts":[...]}
};

// The prompt as "contents" (roles "user" and "model"; one content per message that yields parts,
// consecutive messages of one role not merged) and the leading system texts.
GeminiContents convert_gemini_contents(const std::vector<core::LanguageModelPromptMessage>& prompt);

struct GeminiBody {
  boost::json::object body;
  std::vector<core::Warning> warnings;
};

// The body for `model_id` (which decides the provider-defined tools it may take).
GeminiBody build_gemini_request_body(std::string_view model_id, const core::CallOptions& options);
// The same body; the warnings are dropped (a Vertex call reports none).
boost::json::object build_vertex_request_body(std::string_view model_id,
                                              const core::CallOptions& options);

using core::base64_encode;

}  // namespace welko::providers::google
