/*
 * Turns the option records into JSON values for recordings. A reasoning effort becomes its word by
 * indexing a table with the enum's numeric value. The response-format and timeout writers build
 * objects in which each absent optional becomes JSON null through one shared helper.
 */
#include "core/records/generate_options.hpp"

#include <boost/json/object.hpp>

namespace welko::core {

namespace {
// Indexed by the ReasoningEffort value, so the words must stay in the enum's declaration order;
// e.g. Medium is 4 and gives "medium".
constexpr std::string_view kEffortWords[] = {"provider-default", "none", "minimal", "low",
                                             "medium",           "high", "xhigh"};

template <class T>
JsonValue opt_to_value(const std::optional<T>& v) {
  // An absent member becomes JSON null rather than a missing key.
  if (!v) return nullptr;
  return JsonValue(*v);
}
}  // namespace

std::string_view fmt_reasoning_effort(ReasoningEffort effort) {
  return kEffortWords[static_cast<int>(effort)];
}

JsonValue reasoning_effort_to_value(ReasoningEffort effort) {
  return JsonValue(fmt_reasoning_effort(effort));
}

JsonValue response_format_to_value(const ResponseFormat& format) {
  const auto* json = std::get_if<ResponseFormat::Json>(&format.value);
  // The Text alternative is written as a bare string, not an object.
  if (!json) return "Text";
  boost::json::object inner;
  inner.emplace("schema", json->schema ? *json->schema : JsonValue(nullptr));
  inner.emplace("name", opt_to_value(json->name));
  inner.emplace("description", opt_to_value(json->description));
  boost::json::object o;
  o.emplace("Json", std::move(inner));
  return o;
}

JsonValue timeout_configuration_to_value(const TimeoutConfiguration& timeout) {
  boost::json::object o;
  o.emplace("total_ms", opt_to_value(timeout.total_ms));
  o.emplace("first_chunk_ms", opt_to_value(timeout.first_chunk_ms));
  o.emplace("chunk_ms", opt_to_value(timeout.chunk_ms));
  return o;
}

}  // namespace welko::core
