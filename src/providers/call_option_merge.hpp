#pragma once
// Combining a model's own body overrides with a call's, before the request body is built, so the
// body builder sees one value and the caller's options stay untouched.

#include <boost/json/value.hpp>
#include <optional>

#include "core/records/call_options.hpp"

namespace welko::providers {

// A private copy of `options` whose body_overrides is: the call's value when the model has none;
// a copy of `model_overrides` when the call has none; otherwise the call's value merged over a
// copy of the model's as a JSON merge patch (call members win, a null member removes the key,
// objects merge recursively, a call value that is not an object replaces the model's whole).
// The copy shares only the recorder and the abort signal with `options` (aborting the call aborts
// work done with the copy). Reads both arguments only; never fails.
core::CallOptions merge_model_body_overrides(
    const core::CallOptions& options, const std::optional<boost::json::value>& model_overrides);

}  // namespace welko::providers
