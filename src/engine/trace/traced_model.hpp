#pragma once
// TracedModel: a LanguageModel that passes every call through to the model it wraps, unchanged,
// and on the side builds one TraceRecord per call (request fingerprint, usage, time to first
// chunk, what an earlier request of the same cache scope shared with this one and, with an
// auditor, the verdict on the provider's cache claim) and hands it to its sink. Tracing never
// fails a call: results, stream parts and errors reach the caller exactly as the inner model
// produced them, after the call's record is stored.
//
// Threads: calls may run concurrently on any runtime thread. The per-label scope state is guarded
// by one mutex held for one read-modify-write; the sink guards itself.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/language_model.hpp"
#include "engine/trace/rules_auditor.hpp"
#include "engine/trace/trace_store.hpp"

namespace welko::engine {

// Milliseconds on the process-wide monotonic clock whose origin is fixed by the first read.
std::uint64_t trace_mono_ms();
// fin(process id ^ 0x5eed5eed): the fingerprint seed of every traced model of this process.
std::uint64_t trace_seed();

struct ScopeState {
  std::uint64_t prev_len_bytes = 0;
  std::uint32_t calls = 0;  // wrapping
};

struct ScopeStates {
  std::mutex mu;
  std::unordered_map<std::string, ScopeState> by_label;
};

struct ProbeContext;

class TracedModel final : public core::LanguageModel {
 public:
  // No auditor, strict off.
  TracedModel(std::shared_ptr<const core::LanguageModel> inner, std::shared_ptr<TraceSink> sink);

  // Installs the rules auditor (replacing any earlier one) and sets strict mode. Only before the
  // model is shared: a traced model is immutable once calls may reach it.
  void with_rules_auditor(bool strict);

  std::string_view provider_id() const override { return inner_->provider_id(); }
  std::string_view model_id() const override { return inner_->model_id(); }
  core::ProviderRecord provider_record() const override { return inner_->provider_record(); }
  boost::asio::awaitable<core::Result<core::DoGenerateResult>> do_generate(
      const core::CallOptions& options) const override;
  // The inner stream behind a probe that records the call when the stream ends or is dropped.
  boost::asio::awaitable<core::Result<core::DoStreamResult>> do_stream(
      const core::CallOptions& options) const override;

 private:
  std::shared_ptr<ProbeContext> begin_probe(const core::CallOptions& options) const;

  std::shared_ptr<const core::LanguageModel> inner_;
  std::shared_ptr<TraceSink> sink_;
  std::shared_ptr<ScopeStates> scope_states_;
  std::shared_ptr<const Auditor> auditor_;
  std::uint64_t seed_;
  bool strict_ = false;
};

}  // namespace welko::engine
