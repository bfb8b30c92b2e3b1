#include "engine/recording/recorded_input.hpp"

namespace welko::engine {

InputRecord input_record_from_options(const core::CallOptions& options) {
  InputRecord input;
  input.prompt = options.prompt;
  auto rendered = core::call_options_to_value(options);
  if (rendered.ok()) input.options = core::redact_json(std::move(rendered).value());
  return input;
}

core::ProviderRecord redacted_provider_record(core::ProviderRecord record) {
  if (record.profile) record.profile = core::redact_json(std::move(*record.profile));
  if (record.provider_options) {
    record.provider_options = core::redact_json(std::move(*record.provider_options));
  }
  return record;
}

core::CallOptions detached_call_options(const core::CallOptions& options) {
  core::CallOptions copy = options;
  copy.recording.reset();
  copy.abort_signal.reset();
  return copy;
}

}  // namespace welko::engine
