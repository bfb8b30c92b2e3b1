#pragma once
// The JSON body of one Cohere v2 chat request, with the warnings the call reports.
//
// Members in wire order: "model", "messages", "stream" (only when streaming), "documents",
// "max_tokens", "temperature", "p", "k", "seed", "stop_sequences", "frequency_penalty",
// "presence_penalty", "response_format", "tools", "tool_choice", "thinking"; a member with nothing
// to say is left out, never written null. Sampling values go out as the caller's doubles unchanged
// ("k" included: 40.5 stays 40.5). No body overrides are applied. Pure; never fails; any thread.

#include <boost/json/object.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "core/records/call_options.hpp"
#include "core/records/warning.hpp"

namespace welko::providers::cohere {

struct CohereChatBody {
  std::vector<core::Warning> warnings;
  boost::json::object body;
};

CohereChatBody build_cohere_chat_body(std::string_view model_id, const core::CallOptions& options,
                                      bool stream);

// The "thinking" member. From the "cohere"."thinking" provider option when it exists (any JSON
// type): "type" is its string "type" or "enabled", "token_budget" its non-negative integer
// "tokenBudget" when it has one. Otherwise from the reasoning effort: none → {"type":"disabled"},
// minimal/low/medium/high/xhigh → enabled with 1024/3277/9830/19661/29491 tokens; absent or
// provider-default → nothing.
std::optional<boost::json::object> build_cohere_thinking(
    const std::optional<core::ReasoningEffort>& reasoning,
    const std::optional<core::ProviderOptionsMap>& provider_options);

}  // namespace welko::providers::cohere
