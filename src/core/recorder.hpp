#pragma once
// Recorder: the interface of the call recorder (a JSONL file writer or an in-memory ring). The
// engine, the transport and the recording stream tap report one call to it through these nine
// operations, each naming the call by its call id. Held through shared references
// (RecordingContext); implementations must be safe to call from any thread, for many calls at once.
// Operations are synchronous, must not block a caller on I/O, and never report failure: what a
// recorder cannot store it drops. An operation naming an unknown call id starts a placeholder
// record.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_exchange.hpp"
#include "core/result.hpp"

namespace welko::core {

struct CallOptions;     // core/records: what a language model receives
struct ProviderRecord;  // core/provider_record.hpp: a model's description of itself

// The state of a recorded call. Written as bare strings "pending", "success", "error",
// "incomplete", "cancelled".
enum class OutcomeStatus : std::uint8_t { Pending, Success, Error, Incomplete, Cancelled };
std::string_view outcome_status_name(OutcomeStatus status);

struct OutcomeRecord {
  OutcomeStatus status = OutcomeStatus::Pending;
  std::optional<std::string> finish_reason;  // unified finish reason text of a successful call
  std::optional<std::string> error;          // display text of a failed call's error
  std::optional<boost::json::value> usage;   // the call's Usage as the records write it

  bool operator==(const OutcomeRecord&) const = default;
};

// Compact JSON, members in order; absent values null.
void write_outcome_record(json::JsonWriter& w, const OutcomeRecord& r);

class Recorder {
 public:
  virtual ~Recorder() = default;

  // The call starts: the recorder derives the input record from `options` and a minimal provider
  // record (api_key_source "unknown") from the two ids.
  virtual void begin_call(std::string_view call_id, const CallOptions& options,
                          std::string_view provider_id, std::string_view model_id) = 0;
  // The call belongs to `session_id` at `step`.
  virtual void attach_session(std::string_view call_id, std::string_view session_id,
                              std::uint32_t step) = 0;
  // The model's own description; the recorder keeps a redacted copy.
  virtual void set_provider_record(std::string_view call_id, const ProviderRecord& record) = 0;
  // One transport attempt, whole or as far as it went; merged with earlier reports of the same
  // attempt number. Moved in: a recorded body can be a megabyte.
  virtual void record_exchange(std::string_view call_id, HttpExchange exchange) = 0;
  // The streamed body of `attempt` ended (`error` empty), failed, or was abandoned.
  virtual void finish_stream_exchange(std::string_view call_id, std::uint32_t attempt,
                                      ResponseRecord response,
                                      std::optional<std::string> error) = 0;
  // How the call ended.
  virtual void finish_call(std::string_view call_id, const OutcomeRecord& outcome) = 0;
  // The call's transport side is done. Idempotent.
  virtual void close_transport(std::string_view call_id) = 0;
  // Finishes what can be finished now; returns when done.
  virtual void flush() = 0;
  // As flush, then reports success or the recorder's failure.
  virtual Status flush_result() = 0;
};

}  // namespace welko::core
