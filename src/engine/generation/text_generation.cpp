#include "engine/generation/text_generation.hpp"

#include <chrono>
#include <type_traits>
#include <variant>

#include "engine/generation/call_outcome.hpp"
#include "engine/generation/call_preparation.hpp"
#include "engine/generation/call_setup.hpp"
#include "engine/generation/generate_log.hpp"

namespace welko::engine {

core::GenerateTextResult fold_generate_result(core::DoGenerateResult raw) {
  using C = core::LanguageModelContent;
  core::GenerateTextResult out;
  std::vector<core::ContentPart> parts;
  parts.reserve(raw.content.size());
  for (const auto& item : raw.content) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, C::Text>) {
            out.text.append(c.text);
            parts.push_back(core::ContentPart::Text{c.text, std::nullopt});
          } else if constexpr (std::is_same_v<T, C::ToolCall>) {
            out.tool_calls.push_back(core::ResultToolCall{c.tool_call_id, c.tool_name, c.input,
                                                          std::nullopt, std::nullopt,
                                                          c.thought_signature});
            parts.push_back(core::ContentPart::ToolCall{c.tool_call_id, c.tool_name, c.input,
                                                        c.thought_signature, std::nullopt});
          } else if constexpr (std::is_same_v<T, C::Source>) {
            out.sources.push_back(core::ResultSource{c.id, c.source_type, c.url, c.title});
          } else if constexpr (std::is_same_v<T, C::Reasoning>) {
            out.reasoning.push_back(core::ResultReasoning{c.text});
            out.reasoning_text.append(c.text);
            parts.push_back(core::ContentPart::Reasoning{
                c.text, reasoning_signature(c.provider_metadata), c.provider_metadata});
          } else if constexpr (std::is_same_v<T, C::File>) {
            out.files.push_back(core::ResultFile{c.data, c.media_type});
          }
          // ToolResult items stay only in `raw`.
        },
        item.value);
  }
  out.response_messages.push_back(core::ModelMessage{core::Role::Assistant, std::move(parts)});
  out.finish_reason = raw.finish_reason;
  out.raw_finish_reason = raw.finish_reason.raw;
  out.usage = raw.usage;
  out.total_usage = raw.usage;  // one call is one step
  out.warnings = raw.warnings;
  out.provider_metadata = raw.provider_metadata;
  out.response = raw.response;
  out.raw = std::move(raw);
  return out;
}

boost::asio::awaitable<core::Result<core::GenerateTextResult>> core_generate_text(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options) {
  PreparedCall call = prepare_call(model, std::move(prompt), std::move(options));

  const auto start = std::chrono::steady_clock::now();
  std::optional<core::Result<core::DoGenerateResult>> result;
  {
    GenerateSpan span(model);
    result.emplace(co_await model.do_generate(call.options));
  }  // the span covers only the model call
  core::Result<core::DoGenerateResult>& answer = *result;

  if (!answer.ok()) {
    if (call.recording) {
      call.recording->recorder->finish_call(call.recording->call_id,
                                            outcome_from_error(answer.error()));
    }
    co_return std::move(answer).error();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  log_generate_end(static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                   answer->finish_reason.unified);
  if (call.recording) {
    call.recording->recorder->finish_call(call.recording->call_id, outcome_from_response(*answer));
  }
  co_return fold_generate_result(std::move(answer).value());
}

}  // namespace welko::engine
