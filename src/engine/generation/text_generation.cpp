#include "engine/generation/text_generation.hpp"

#include <chrono>
#include <optional>
#include <string>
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

namespace {

// The index of the one item of kind T in `content`; none when there are none or several (then the
// folded member is a concatenation, built as usual).
template <class T>
std::optional<std::size_t> sole_item(const std::vector<core::LanguageModelContent>& content) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (!std::holds_alternative<T>(content[i].value)) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// The text of the one part of kind T in the folded response message (a sole content item gives
// exactly one).
template <class T>
std::string* sole_part_text(core::GenerateTextResult& r) {
  if (r.response_messages.size() != 1) return nullptr;
  auto* parts = std::get_if<std::vector<core::ContentPart>>(&r.response_messages[0].content);
  if (parts == nullptr) return nullptr;
  for (core::ContentPart& part : *parts) {
    if (auto* p = std::get_if<T>(&part.value)) return &p->text;
  }
  return nullptr;
}

// One string that occupies the member being written: moving it to a place swaps it with that
// place's empty string, so its buffer (and every view into it) stays where it is.
class MovingText {
 public:
  void start(std::string* home, std::string& text) {
    if (home == nullptr) return;
    home->swap(text);
    home_ = home;
  }
  void move_to(std::string* place) {
    if (home_ == nullptr || place == nullptr || place == home_) return;
    home_->swap(*place);
    home_ = place;
  }

 private:
  std::string* home_ = nullptr;
};

}  // namespace

core::GenerateTextResult write_folded_generate_result(core::DoGenerateResult raw,
                                                      core::json::SplicedJson& out) {
  using C = core::LanguageModelContent;
  const std::optional<std::size_t> text_at = sole_item<C::Text>(raw.content);
  const std::optional<std::size_t> reasoning_at = sole_item<C::Reasoning>(raw.content);
  // Taken out before the fold, so that the fold copies empty strings.
  std::string text, reasoning;
  if (text_at) text.swap(std::get<C::Text>(raw.content[*text_at].value).text);
  if (reasoning_at) reasoning.swap(std::get<C::Reasoning>(raw.content[*reasoning_at].value).text);
  core::GenerateTextResult r = fold_generate_result(std::move(raw));

  std::string* text_in_raw =
      text_at ? &std::get<C::Text>(r.raw.content[*text_at].value).text : nullptr;
  std::string* reasoning_in_raw =
      reasoning_at ? &std::get<C::Reasoning>(r.raw.content[*reasoning_at].value).text : nullptr;
  std::string* text_in_message = text_at ? sole_part_text<core::ContentPart::Text>(r) : nullptr;
  std::string* reasoning_in_message =
      reasoning_at ? sole_part_text<core::ContentPart::Reasoning>(r) : nullptr;
  std::string* reasoning_in_list =
      reasoning_at && r.reasoning.size() == 1 ? &r.reasoning[0].text : nullptr;

  // Each text starts where it is written first: "text" comes before "raw", "raw" before
  // "reasoning".
  MovingText moving_text, moving_reasoning;
  moving_text.start(text_at ? &r.text : nullptr, text);
  moving_reasoning.start(reasoning_in_raw, reasoning);
  out.glue.reserve(core::json::kSplicedGlueReserve);
  core::json::JsonWriter w(out);
  core::write_generate_text_result(w, r, [&](std::string_view key) {
    if (key == "text") {
      moving_text.move_to(&r.text);
    } else if (key == "raw") {
      moving_text.move_to(text_in_raw);
      moving_reasoning.move_to(reasoning_in_raw);
    } else if (key == "reasoning") {
      moving_reasoning.move_to(reasoning_in_list);
    } else if (key == "reasoning_text") {
      moving_reasoning.move_to(&r.reasoning_text);
    } else if (key == "response_messages") {
      moving_text.move_to(text_in_message);
      moving_reasoning.move_to(reasoning_in_message);
    }
  });
  return r;
}

boost::asio::awaitable<core::Result<core::GenerateTextResult>> core_generate_text(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options) {
  auto answer = co_await core_generate_unfolded_text(model, std::move(prompt), std::move(options));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return fold_generate_result(std::move(answer).value());
}

boost::asio::awaitable<core::Result<core::DoGenerateResult>> core_generate_unfolded_text(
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
  co_return std::move(answer);
}

}  // namespace welko::engine
