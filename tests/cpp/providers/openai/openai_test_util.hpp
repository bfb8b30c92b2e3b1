#pragma once
// Small helpers shared by the chat-adapter tests: JSON literals in, compact JSON text out.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "core/json/json_writer.hpp"

namespace welko::providers::openai::test {

// Test literals only: they hold no "-0" or imprecise doubles, which is where boost's parser differs.
inline boost::json::value json(std::string_view text) { return boost::json::parse(text); }

inline std::string text(const boost::json::value& v) { return core::json::value_to_string(v); }

}  // namespace welko::providers::openai::test
