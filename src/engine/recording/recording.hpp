#pragma once
// Recording: the record of one recorded model call (what was asked, which model answered, every
// HTTP attempt, how it ended), the rules by which a recorder assembles it from the call's reports,
// and its line form (one compact JSON object per line, read back by the replay model).
//
// Both recorders (the JSONL file writer and the in-memory ring) apply the same assembly rules; a
// record is changed only by the one recorder that holds it. Plain values; every function here is
// pure apart from recording_new, which reads the wall clock. Callable from any thread.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_exchange.hpp"
#include "core/provider_record.hpp"
#include "core/recorder.hpp"
#include "core/records/prompt.hpp"
#include "core/result.hpp"

namespace welko::engine {

inline constexpr std::uint32_t kRecordingSchema = 1;

struct InputRecord {
  std::vector<core::LanguageModelPromptMessage> prompt;  // unredacted
  boost::json::value options;  // rendered call options, redacted; null when not renderable
};

struct Recording {
  std::uint32_t schema = kRecordingSchema;
  std::string call_id;
  std::string recorded_at;  // "2026-01-02T03:04:05.678Z"
  InputRecord input;
  core::ProviderRecord provider;
  std::vector<core::HttpExchange> exchanges;  // in the order each attempt was first reported
  core::OutcomeRecord outcome;
  bool complete = false;
  bool transport_closed = false;
  std::optional<std::string> session_id;  // left out of the line when none
  std::optional<std::uint32_t> step;      // left out of the line when none
};

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ" of `ns_since_epoch` (milliseconds truncated); a negative value
// gives the epoch itself. Pure.
std::string recorded_at_text(std::int64_t ns_since_epoch);
// recorded_at_text of the system clock now.
std::string recorded_at_now();

// The preliminary provider record begin_call carries: the two ids, api_key_source "unknown".
core::ProviderRecord minimal_provider_record(std::string_view provider_id,
                                             std::string_view model_id);

// A new record: schema 1, recorded_at now, no exchanges, outcome "pending", flags false.
Recording recording_new(std::string call_id, InputRecord input, core::ProviderRecord provider);
// The record started for a call id a recorder does not hold: empty prompt, null options, an
// empty provider and model with api_key_source "unknown". Never final (its prompt is empty).
Recording recording_placeholder(std::string call_id);

// Assembly operations; each changes only `record`.
// Input replaced; provider replaced only while the record's provider name is empty, so that a
// record from set_provider_record that arrived first is kept.
void apply_begin(Recording& record, InputRecord input, core::ProviderRecord provider);
void apply_provider(Recording& record, core::ProviderRecord provider);
void apply_session(Recording& record, std::string session_id, std::uint32_t step);
// Joined by attempt number with the first exchange of that number: request and timing replaced,
// response and error replaced when given, finalized never set back to false. Else appended.
void merge_exchange(Recording& record, core::HttpExchange exchange);
// Exactly one exchange of `attempt`: response replaced, error replaced when given, finalized.
// None or several: nothing changes.
void complete_stream_exchange(Recording& record, std::uint32_t attempt,
                              core::ResponseRecord response, std::optional<std::string> error);
void apply_outcome(Recording& record, core::OutcomeRecord outcome);
void apply_transport_closed(Recording& record);

// Final: transport closed, outcome not "pending", at least one prompt message, every exchange
// finalized.
bool is_final(const Recording& record);
// The two ways a record leaves its recorder: final (complete true) or forced before it was final
// (complete false, a "pending" outcome becomes "incomplete").
void emit_final(Recording& record);
void emit_forced(Recording& record);

// Compact JSON of the record, members in record order, no line feed. Cannot fail.
void write_recording(core::json::JsonWriter& w, const Recording& record);
std::string write_recording_line(const Recording& record);

// Reads one record from JSON text. Members not named are skipped at every level; a record may
// also be given as an array of its members. Errors: the JSON reader's CoreError (JsonParse or
// InvalidResponseData) with texts such as "missing field `call_id` at line 1 column 2".
core::Result<Recording> read_recording(std::string_view text);

}  // namespace welko::engine
