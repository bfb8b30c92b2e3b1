#include "core/json/json_merge_patch.hpp"

#include <gtest/gtest.h>

#include "support/json_text.hpp"

namespace welko::core::json {
namespace {

TEST(JsonMergePatch, Table) {
  struct Case {
    const char* target;
    const char* patch;
    const char* expected;
  };
  static const Case kCases[] = {
      // A removed member's slot goes to the last member.
      {R"({"a":1,"b":2,"c":3})", R"({"a":null})", R"({"c":3,"b":2})"},
      // Nested nulls of a patch object that lands on a missing member are copied, not applied.
      {R"({"z":1})", R"({"x":{"y":null}})", R"({"z":1,"x":{"y":null}})"},
      {R"({"x":{"y":1,"w":2}})", R"({"x":{"y":null}})", R"({"x":{"w":2}})"},
      {R"({"a":1})", "[1]", "[1]"},
      {"3", R"({"k":1})", R"({"k":1})"},
      {R"({"a":1})", "null", "null"},
      {R"({"temperature":0.2,"extra":{"a":1}})", R"({"extra":{"b":2}})",
       R"({"temperature":0.2,"extra":{"a":1,"b":2}})"},
      {R"({"a":1,"b":2})", R"({"b":null,"c":3})", R"({"a":1,"c":3})"},
      {R"({"a":{"b":1}})", R"({"a":"s"})", R"({"a":"s"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.target) + " <- " + c.patch);
    boost::json::value target = test::json(c.target);
    json_merge_patch(target, test::json(c.patch));
    EXPECT_EQ(test::text(target), c.expected);
  }
}

}  // namespace
}  // namespace welko::core::json
