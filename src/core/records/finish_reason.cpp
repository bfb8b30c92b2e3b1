/*
 * Maps UnifiedFinishReason to its wire word and its log name by indexing two tables with the enum
 * value, and writes a FinishReason as an object with "unified" and "raw".
 */
#include "core/records/finish_reason.hpp"

namespace welko::core {

namespace {
// Both tables follow the enumerator order Stop through Other; ContentFilter, value 2, gives
// "content-filter" and "ContentFilter".
constexpr std::string_view kWords[] = {"stop",       "length", "content-filter",
                                       "tool-calls", "error",  "other"};
constexpr std::string_view kNames[] = {"Stop",      "Length", "ContentFilter",
                                       "ToolCalls", "Error",  "Other"};
}  // namespace

std::string_view finish_reason_word(UnifiedFinishReason reason) {
  return kWords[static_cast<int>(reason)];
}
std::string_view finish_reason_name(UnifiedFinishReason reason) {
  return kNames[static_cast<int>(reason)];
}

void write_finish_reason(json::JsonWriter& w, const FinishReason& reason) {
  w.begin_object();
  w.member_string("unified", finish_reason_word(reason.unified));
  w.key("raw");
  // An absent raw is written as null, so "raw" is always present.
  if (reason.raw) {
    w.string(*reason.raw);
  } else {
    w.null();
  }
  w.end_object();
}

// Only the word is kept here; the provider's raw text is dropped.
JsonValue finish_reason_to_value(UnifiedFinishReason reason) {
  return JsonValue(finish_reason_word(reason));
}

}  // namespace welko::core
