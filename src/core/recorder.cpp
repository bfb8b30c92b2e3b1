/*
 * Gives each outcome status its text name and writes an OutcomeRecord as a JSON object whose four
 * keys are always present.
 */
#include "core/recorder.hpp"

namespace welko::core {

std::string_view outcome_status_name(OutcomeStatus status) {
  switch (status) {
    case OutcomeStatus::Pending:
      return "pending";
    case OutcomeStatus::Success:
      return "success";
    case OutcomeStatus::Error:
      return "error";
    case OutcomeStatus::Incomplete:
      return "incomplete";
    case OutcomeStatus::Cancelled:
      return "cancelled";
  }
  // Reached only for a value outside the enumerators, such as a byte cast to OutcomeStatus; it
  // falls back to the Pending name.
  return "pending";
}

void write_outcome_record(json::JsonWriter& w, const OutcomeRecord& r) {
  w.begin_object();
  w.member_string("status", outcome_status_name(r.status));
  w.key("finish_reason");
  if (r.finish_reason)
    w.string(*r.finish_reason);
  else
    w.null();
  w.key("error");
  if (r.error)
    w.string(*r.error);
  else
    w.null();
  w.key("usage");
  if (r.usage)
    w.value(*r.usage);
  else
    w.null();
  w.end_object();
}

}  // namespace welko::core
