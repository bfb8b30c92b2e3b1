#pragma once
// Stream aggregation: a streamed call read up to its first Finish part (or its end) and folded,
// part by part as it arrives, into one StreamTextResultAggregated.

#include <boost/asio/awaitable.hpp>

#include "core/language_model.hpp"
#include "core/records/generate_options.hpp"
#include "core/records/prompt.hpp"
#include "core/records/text_results.hpp"
#include "core/result.hpp"

namespace welko::engine {

// Opens the stream with core_stream_text and folds it. Nothing after the first Finish part is
// read; the stream is dropped when the operation ends. A stream that ends without Finish is not an
// error (finish reason "stop", no raw text, empty usage). Errors: the do_stream error, or the
// first Error part or error item of the stream, unchanged; no partial result is returned then.
// Work is proportional to the parts' sizes: deltas are appended, never re-copied.
// `model` must outlive the operation.
boost::asio::awaitable<core::Result<core::StreamTextResultAggregated>> core_consume_stream_text(
    const core::LanguageModel& model, core::ModelPrompt prompt, core::GenerateTextOptions options);

// The fold alone, over an open part stream (read up to its first Finish, its end or its first
// error; the stream is left to the caller, unread past that point).
boost::asio::awaitable<core::Result<core::StreamTextResultAggregated>> aggregate_stream(
    core::StreamPartStream& stream);

}  // namespace welko::engine
