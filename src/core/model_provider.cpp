/*
 * Serializes model listings as compact JSON: write_runtime_models opens one array and writes each
 * entry through write_runtime_model, which skips absent optional members.
 */
#include "core/model_provider.hpp"

namespace welko::core {

void write_runtime_model(json::JsonWriter& w, const RuntimeModel& m) {
  w.begin_object();
  w.member_string("id", m.id);
  if (m.owned_by) w.member_string("owned_by", *m.owned_by);
  if (m.created) {
    // The creation time goes out as an unsigned JSON number, not text.
    w.key("created");
    w.u64(*m.created);
  }
  w.end_object();
}

void write_runtime_models(std::string& out, const std::vector<RuntimeModel>& models) {
  json::JsonWriter w(out);
  w.begin_array();
  for (const auto& m : models) write_runtime_model(w, m);
  w.end_array();
}

}  // namespace welko::core
