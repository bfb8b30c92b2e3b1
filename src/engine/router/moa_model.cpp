#include "engine/router/moa_model.hpp"

#include <exception>
#include <new>

#include "core/out_of_memory.hpp"
#include "core/records/call_options.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/member_fields.hpp"
#include "core/records/stream_part.hpp"
#include "core/runtime/join.hpp"

// g++ 12 pairs the coroutine frame's delete with the wrong allocation function when it inlines
// Asio's recycling frame allocator: a known false positive of that compiler on coroutine frames.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace welko::engine {

namespace {

using core::json::Presence;
constexpr core::json::Field kMoaFields[] = {{"provider_name", Presence::Default},
                                            {"model_id", Presence::Default},
                                            {"aggregator_instructions", Presence::Default},
                                            {"strip_reference_tools", Presence::Default},
                                            {"fail_mode", Presence::Default}};
constexpr core::json::StructDesc kMoaConfig{"struct MoaConfig", "struct MoaConfig with 5 elements",
                                            kMoaFields};
constexpr core::json::Variant kFailModes[] = {{"best_effort"}, {"fail_fast"}};
constexpr core::json::EnumDesc kFailMode{kFailModes};

// The text of every Text element, in order, nothing between them.
std::string answer_text(const core::DoGenerateResult& r) {
  std::string out;
  for (const auto& c : r.content) {
    if (const auto* t = std::get_if<core::LanguageModelContent::Text>(&c.value)) out += t->text;
  }
  return out;
}

// A reference's call that memory ran out for: the moa call fails as a request that ran out does.
inline constexpr const char* kReferenceOutOfMemoryText =
    "out of memory: a reference model's answer could not be collected";

// Whether `e` says that memory ran out: the form above, and that of the transport.
bool is_out_of_memory(const core::CoreError& e) {
  const core::ApiCallInfo* api = e.api();
  return api != nullptr && !api->is_retryable && api->message.starts_with("out of memory");
}

// The error of a reference whose coroutine did not return its answer: `failure` ended it or kept
// it from starting (null only for a bug: a task that returned without its answer).
core::CoreError unfinished_reference_error(const std::exception_ptr& failure) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      return core::out_of_memory_error(kReferenceOutOfMemoryText);
    } catch (...) {
    }
  }
  return core::CoreError::other("moa reference did not finish");
}

// The aggregator's stream behind the model's own StreamStart.
class MoaStream final : public core::StreamPartStream {
 public:
  MoaStream(core::StreamPartStreamPtr inner, std::vector<core::Warning> warnings, core::Usage usage)
      : inner_(std::move(inner)), warnings_(std::move(warnings)), usage_(std::move(usage)) {}

  boost::asio::awaitable<std::optional<core::Result<core::StreamPart>>> next() override {
    if (!started_) {
      started_ = true;
      co_return core::Result<core::StreamPart>(
          core::StreamPart(core::StreamPart::StreamStart{std::move(warnings_)}));
    }
    while (!done_) {
      auto item = co_await inner_->next();
      if (!item) {
        done_ = true;
        break;
      }
      if (!item->ok()) {
        done_ = true;  // nothing after an error item
        co_return item;
      }
      auto& v = (*item)->value;
      if (std::holds_alternative<core::StreamPart::StreamStart>(v)) continue;
      if (auto* f = std::get_if<core::StreamPart::Finish>(&v)) {
        f->usage = core::add_usage(std::move(f->usage), usage_);
      }
      co_return item;
    }
    co_return std::nullopt;
  }

 private:
  core::StreamPartStreamPtr inner_;
  std::vector<core::Warning> warnings_;
  core::Usage usage_;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

MoaConfig moa_config_default() { return MoaConfig{}; }

bool read(core::json::Reader& r, MoaFailMode& out) {
  std::size_t variant = 0;
  if (!core::json::read_enum(r, kFailMode, variant)) return false;
  out = static_cast<MoaFailMode>(variant);
  return true;
}

bool read(core::json::Reader& r, MoaConfig& out) {
  using C = MoaConfig;
  return core::read_members<kMoaConfig, &C::provider_name, &C::model_id,
                            &C::aggregator_instructions, &C::strip_reference_tools, &C::fail_mode>(
      r, out);
}

core::Result<MoaConfig> read_moa_config(std::string_view text) {
  core::json::Reader r(text);
  MoaConfig c;
  if (read(r, c) && r.finish()) return c;
  return core::core_error_from_json(r.take_error());
}

std::vector<core::LanguageModelPromptMessage> build_aggregator_prompt(
    const std::vector<core::LanguageModelPromptMessage>& prompt,
    const std::optional<std::string>& instructions, const std::vector<ReferenceAnswer>& answers) {
  std::vector<core::LanguageModelPromptMessage> out = prompt;
  if (answers.empty()) return out;
  std::string text = instructions ? *instructions : std::string(kMoaDefaultInstructions);
  text += "\n\n# Reference model responses\n";
  for (const auto& a : answers) {
    text += "\n## ";
    text += a.label;
    text += "\n";
    text += a.text;
    text += "\n";
  }
  core::LanguageModelPromptMessage m;
  m.role = core::Role::User;
  m.content.push_back(core::ContentPart::Text{std::move(text), std::nullopt});
  out.push_back(std::move(m));
  return out;
}

MoaModel::MoaModel(ChildModels references, std::shared_ptr<const core::LanguageModel> aggregator,
                   MoaConfig config)
    : references_(std::move(references)),
      aggregator_(std::move(aggregator)),
      config_(std::move(config)) {}

boost::asio::awaitable<core::Result<MoaModel::References>> MoaModel::collect_reference_answers(
    const core::CallOptions& options, const CallDeadline& deadline) const {
  References refs;
  if (references_.empty()) co_return refs;
  // One copy for every reference; it shares the caller's abort signal, so aborting the call ends
  // the reference calls too. They start together, so one share of the time-out serves them all.
  core::CallOptions copy = options;
  deadline.limit(copy);
  if (config_.strip_reference_tools) {
    copy.tools.reset();
    copy.tool_choice = core::ToolChoice{};  // the "not given" value: no tool choice is sent
  }
  // All at once on the calling task's executor; none is cancelled because another failed. The
  // join takes what it needs to collect them before the first starts: memory that runs out when
  // they finish cannot end the process (core/runtime/join.hpp).
  const std::size_t n = references_.size();
  std::vector<std::optional<core::Result<core::DoGenerateResult>>> results(n);
  std::vector<std::exception_ptr> failures(n);
  std::vector<boost::asio::awaitable<void>> tasks;
  tasks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    tasks.push_back([](const core::LanguageModel* model, const core::CallOptions* o,
                       std::optional<core::Result<core::DoGenerateResult>>* slot)
                        -> boost::asio::awaitable<void> {
      slot->emplace(co_await model->do_generate(*o));
    }(references_[i].get(), &copy, &results[i]));
  }
  co_await core::join_all(tasks, failures);

  bool any_ok = false;
  std::optional<std::size_t> out_of_memory;  // the first reference that memory ran out for
  for (std::size_t i = 0; i < n; ++i) {
    if (failures[i] || !results[i]) {
      // The reference's coroutine ended by an exception (bad_alloc; a bug), or could not start.
      results[i].emplace(unfinished_reference_error(failures[i]));
    }
    auto& r = *results[i];
    if (!r.ok()) {
      if (config_.fail_mode == MoaFailMode::FailFast)
        co_return deadline.settle(std::move(r).error());
      if (!out_of_memory && is_out_of_memory(r.error())) out_of_memory = i;
      refs.warnings.push_back(core::Warning::Other{"moa reference " + std::to_string(i) +
                                                   " failed: " + core::fmt_core_error(r.error())});
      continue;
    }
    any_ok = true;
    refs.usage = core::add_usage(std::move(refs.usage), r->usage);
    std::string label = r->response.model_id ? *r->response.model_id : "ref-" + std::to_string(i);
    refs.answers.push_back({std::move(label), answer_text(*r)});
  }
  if (!any_ok) {
    // Every reference ran out the caller's time-out (or failed before it): the call timed out.
    if (auto spent = deadline.expired()) co_return std::move(*spent);
    // Memory that ran out is what the caller must learn, not that the models failed.
    if (out_of_memory) co_return std::move(*results[*out_of_memory]).error();
    co_return core::CoreError::other("moa: all reference models failed");
  }
  co_return refs;
}

core::CallOptions MoaModel::aggregator_options(const core::CallOptions& options,
                                               const References& refs,
                                               const CallDeadline& deadline) const {
  core::CallOptions copy = options;
  copy.prompt =
      build_aggregator_prompt(options.prompt, config_.aggregator_instructions, refs.answers);
  deadline.limit(copy);
  return copy;
}

boost::asio::awaitable<core::Result<core::DoGenerateResult>> MoaModel::do_generate(
    const core::CallOptions& options) const {
  const CallDeadline deadline(options);
  if (auto spent = deadline.expired()) co_return std::move(*spent);
  auto refs = co_await collect_reference_answers(options, deadline);
  if (!refs.ok()) co_return std::move(refs).error();
  if (auto spent = deadline.expired()) co_return std::move(*spent);
  core::CallOptions agg = aggregator_options(options, *refs, deadline);
  auto r = co_await aggregator_->do_generate(agg);
  if (!r.ok()) co_return deadline.settle(std::move(r).error());
  r->usage = core::add_usage(std::move(r->usage), refs->usage);
  for (auto& w : refs->warnings) r->warnings.push_back(std::move(w));
  co_return r;
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> MoaModel::do_stream(
    const core::CallOptions& options) const {
  const CallDeadline deadline(options);
  if (auto spent = deadline.expired()) co_return std::move(*spent);
  auto refs = co_await collect_reference_answers(options, deadline);
  if (!refs.ok()) co_return std::move(refs).error();
  if (auto spent = deadline.expired()) co_return std::move(*spent);
  core::CallOptions agg = aggregator_options(options, *refs, deadline);
  auto r = co_await aggregator_->do_stream(agg);
  if (!r.ok()) co_return deadline.settle(std::move(r).error());
  core::DoStreamResult out;
  out.stream = std::make_unique<MoaStream>(std::move(r->stream), std::move(refs->warnings),
                                           std::move(refs->usage));
  co_return out;
}

core::ProviderRecord MoaModel::provider_record() const {
  core::ProviderRecord r;
  r.provider = config_.provider_name;
  r.model_id = config_.model_id;
  r.api_key_source = "unknown";
  return r;
}

}  // namespace welko::engine
