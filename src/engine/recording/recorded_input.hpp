#pragma once
// What a recorder copies from a call into its Recording, credentials removed: the input record
// (prompt as given, options rendered and redacted) and the provider record (profile and provider
// options redacted). Values of sensitive member names become "[REDACTED]" (core::redact_json);
// the prompt is copied unredacted. Pure; callable from any thread.

#include <string_view>

#include "core/provider_record.hpp"
#include "core/records/call_options.hpp"
#include "engine/recording/recording.hpp"

namespace welko::engine {

// The call's prompt messages, and its options rendered as a JSON value then redacted; null
// options when they cannot be rendered.
InputRecord input_record_from_options(const core::CallOptions& options);

// A copy of `record` whose profile and provider options are redacted; other members unchanged
// (api_key_source names where the key came from, never the key).
core::ProviderRecord redacted_provider_record(core::ProviderRecord record);

// A copy of `options` that a recorder may keep after the call ended: the recording context and
// the abort signal are left behind (a queued copy must not keep the recorder itself alive).
core::CallOptions detached_call_options(const core::CallOptions& options);

}  // namespace welko::engine
