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

using C = core::LanguageModelContent;

// The members of fold_generate_result(raw), read from `raw` itself (see
// core::write_generate_text_result_from, which gives their keys and order). The listed items go
// through the record writers' own layouts (core::write_folded_tool_call and its siblings); the
// message parts are written as the fold builds them: a reasoning part with its signature and its
// metadata as provider_options, tool results only in "raw".
class AnswerMembers {
 public:
  AnswerMembers(const core::DoGenerateResult& raw, const AnswerTexts& texts)
      : raw_(raw), text_(texts.text), reasoning_text_(texts.reasoning_text) {}

  void text(core::json::JsonWriter& w) { w.string(text_); }
  void tool_calls(core::json::JsonWriter& w) { list<C::ToolCall>(w, core::write_folded_tool_call); }
  void finish_reason(core::json::JsonWriter& w) {
    core::write_finish_reason_once(w, raw_, repeats_);
  }
  void usage(core::json::JsonWriter& w) { core::write_usage_once(w, raw_, repeats_); }
  void warnings(core::json::JsonWriter& w) { core::write_warnings_once(w, raw_, repeats_); }
  void raw(core::json::JsonWriter& w) { core::write_do_generate_result(w, raw_, repeats_); }
  void reasoning(core::json::JsonWriter& w) { list<C::Reasoning>(w, core::write_folded_reasoning); }
  void reasoning_text(core::json::JsonWriter& w) { w.string(reasoning_text_); }
  void sources(core::json::JsonWriter& w) { list<C::Source>(w, core::write_folded_source); }
  void files(core::json::JsonWriter& w) { list<C::File>(w, core::write_folded_file); }
  // One assistant message whose parts are the texts, tool calls and reasoning in content order.
  void response_messages(core::json::JsonWriter& w) {
    w.begin_array();
    w.begin_object();
    w.member_string("role", core::role_word(core::Role::Assistant));
    w.key("content");
    w.begin_array();
    for (const C& item : raw_.content) {
      if (const auto* t = std::get_if<C::Text>(&item.value)) {
        w.begin_object();
        w.member_string("type", "text");
        w.member_string("text", t->text);
        w.end_object();
      } else if (const auto* c = std::get_if<C::ToolCall>(&item.value)) {
        w.begin_object();
        w.member_string("type", "tool_call");
        w.member_string("tool_call_id", c->tool_call_id);
        w.member_string("tool_name", c->tool_name);
        w.key("input");
        w.value(c->input);
        if (c->thought_signature) w.member_string("thought_signature", *c->thought_signature);
        w.end_object();
      } else if (const auto* r = std::get_if<C::Reasoning>(&item.value)) {
        w.begin_object();
        w.member_string("type", "reasoning");
        w.member_string("text", r->text);
        w.key("signature");
        if (const std::optional<std::string> signature =
                reasoning_signature(r->provider_metadata)) {
          w.string(*signature);
        } else {
          w.null();
        }
        if (r->provider_metadata) {
          w.key("provider_options");
          w.value(*r->provider_metadata);
        }
        w.end_object();
      }
    }
    w.end_array();
    w.end_object();
    w.end_array();
  }
  void raw_finish_reason(core::json::JsonWriter& w) {
    if (raw_.finish_reason.raw) {
      w.string(*raw_.finish_reason.raw);
    } else {
      w.null();
    }
  }
  void provider_metadata(core::json::JsonWriter& w) {
    core::write_provider_metadata_once(w, raw_, repeats_);
  }
  void response(core::json::JsonWriter& w) { core::write_response_once(w, raw_, repeats_); }
  // One call is one step: the total is the usage.
  void total_usage(core::json::JsonWriter& w) { core::write_usage_once(w, raw_, repeats_); }

 private:
  template <class T, class F>
  void for_each(F each) const {
    for (const C& item : raw_.content) {
      if (const auto* c = std::get_if<T>(&item.value)) each(*c);
    }
  }
  // The items of kind T as an array, each written by `write`.
  template <class T>
  void list(core::json::JsonWriter& w, void (*write)(core::json::JsonWriter&, const T&)) const {
    w.begin_array();
    for_each<T>([&](const T& c) { write(w, c); });
    w.end_array();
  }
  const core::DoGenerateResult& raw_;
  core::DoGenerateRepeats repeats_;
  std::string_view text_;
  std::string_view reasoning_text_;
};

}  // namespace

namespace {

// The concatenated texts of the items of kind T: a sole item's own text, else built in `joined`.
template <class T>
std::string_view folded_text(const core::DoGenerateResult& raw, std::string& joined) {
  const std::string* sole = nullptr;
  std::size_t count = 0;
  for (const C& item : raw.content) {
    if (const auto* c = std::get_if<T>(&item.value)) {
      sole = &c->text;
      ++count;
    }
  }
  if (count == 1) return *sole;
  if (count > 1) {
    for (const C& item : raw.content) {
      if (const auto* c = std::get_if<T>(&item.value)) joined.append(c->text);
    }
  }
  return joined;
}

}  // namespace

AnswerTexts folded_answer_texts(const core::DoGenerateResult& raw, FoldedTexts& joined) {
  return AnswerTexts{folded_text<C::Text>(raw, joined.text),
                     folded_text<C::Reasoning>(raw, joined.reasoning_text)};
}

void write_folded_generate_value(core::json::JsonWriter& w, const core::DoGenerateResult& raw,
                                 const AnswerTexts& texts) {
  AnswerMembers members(raw, texts);
  core::write_generate_text_result_from(w, members);
}

FoldedTexts write_folded_generate_result(const core::DoGenerateResult& raw,
                                         core::json::SplicedJson& out) {
  FoldedTexts joined;
  const AnswerTexts texts = folded_answer_texts(raw, joined);
  out.glue.reserve(core::json::kSplicedGlueReserve);
  core::json::JsonWriter w(out);
  write_folded_generate_value(w, raw, texts);
  // Views into a concatenation survive the return: only strings of kSpliceMinBytes or more are
  // left out, and moving such a string keeps its buffer.
  return joined;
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
  // The span covers only the model call. The answer is made in place from the awaited value (a
  // move of the whole answer, with its texts and JSON values, costs some hundred instructions).
  std::optional<GenerateSpan> span(std::in_place, model);
  core::Result<core::DoGenerateResult> answer = co_await model.do_generate(call.options);
  span.reset();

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
