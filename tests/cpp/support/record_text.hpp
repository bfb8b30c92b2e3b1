#pragma once
// Records as the compact JSON text the record writer gives, for comparing in tests.

#include <string>
#include <vector>

#include "core/json/json_writer.hpp"
#include "core/records/usage.hpp"
#include "core/records/warning.hpp"

namespace welko::test {

inline std::string warnings_text(const std::vector<core::Warning>& ws) {
  std::string out;
  core::json::JsonWriter w(out);
  core::write_warnings(w, ws);
  return out;
}

inline std::string usage_text(const core::Usage& u) {
  std::string out;
  core::json::JsonWriter w(out);
  core::write_usage(w, u);
  return out;
}

}  // namespace welko::test
