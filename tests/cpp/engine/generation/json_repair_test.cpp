#include "engine/generation/json_repair.hpp"

#include <gtest/gtest.h>

#include <string>

namespace welko::engine {
namespace {

struct RepairCase {
  const char* input;
  const char* expected;
};

static const RepairCase kCases[] = {
    // Nothing that starts a value: everything is cut.
    {"", ""},
    {"   ", ""},
    {"hello world", ""},
    // Complete documents stay; anything after the top-level value goes.
    {"{}", "{}"},
    {"[]", "[]"},
    {R"({"a":[1,2],"b":{"c":null}} extra)", R"({"a":[1,2],"b":{"c":null}})"},
    {R"({"a":true})", R"({"a":true})"},
    {"42", "42"},
    {R"("just a string" and more)", R"("just a string")"},
    // Strings cut short are closed.
    {R"("abc)", R"("abc")"},
    {R"({"a":"hel)", R"({"a":"hel"})"},
    {R"({"a":"x")", R"({"a":"x"})"},
    // Incomplete escapes are dropped before the closing quote.
    {R"("abc\)", R"("abc")"},
    {R"("ab\u12)", R"("ab")"},
    {R"("ab\u1234)", R"("ab\u1234")"},
    {R"("a\n)", R"("a\n")"},
    // Member names: an open name, or a name without value, is cut with its comma.
    {R"({"a)", "{}"},
    {R"({"a":1,"b)", R"({"a":1})"},
    {R"({"a":1,"b":)", R"({"a":1})"},
    {R"({"a":1,"b": )", R"({"a":1})"},
    {R"({"a":1,})", R"({"a":1})"},
    {R"([{"a":1},{"b)", R"([{"a":1},{}])"},
    // Arrays, nesting closed innermost first.
    {"[1,2,", "[1,2]"},
    {R"([1,[2,{"x":[3)", R"([1,[2,{"x":[3]}]])"},
    // Literals cut short are completed.
    {"tr", "true"},
    {"nul", "null"},
    {R"({"a":tr)", R"({"a":true})"},
    {R"({"a":fals)", R"({"a":false})"},
    {"[nu", "[null]"},
    {"[true, fa", "[true, false]"},
    {"[true,false]", "[true,false]"},
    // Numbers: a trailing "-", "." or exponent is cut; a plus sign ends a number.
    {"12.", "12"},
    {"-5", "-5"},
    {"-", ""},
    {"[1.", "[1]"},
    {"[1e", "[1]"},
    {"1e+5", "1"},
    {"[1e+5", "[1e+5]"},
    {R"({"n":-1.5e3)", R"({"n":-1.5e3})"},
    // Leading prose is kept, and a letter f, t or n in it starts a literal that fails at once.
    {R"(Here is: {"a":1})", R"(Here is: {"a":1})"},
    {R"(The answer {"a":1})", "The an"},
    {"```json\n{\"a\":1}\n```", "```json"},
    // Non-ASCII characters are never split by the cut.
    {"{\"a\":\"h\xC3\xA9llo", "{\"a\":\"h\xC3\xA9llo\"}"},
    {"[\xC3\xA9", "[\xC3\xA9]"},
    {"tr\xC3\xA9", "tr"},
    {"\"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
};

TEST(JsonRepair, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(repair_json(c.input), c.expected);
  }
}

// Guards against recursion: a million open levels must neither overflow the stack nor go quadratic.
TEST(JsonRepair, DeepNestingIsClosedIteratively) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string text;
  for (std::size_t i = 0; i < kDepth; ++i) text += (i % 2 == 0) ? "{\"k\":" : "[";
  const std::string out = repair_json(text);
  ASSERT_EQ(out.size(), text.size() + kDepth);
  EXPECT_EQ(out.compare(0, text.size(), text), 0);
  // Innermost first: the last opened level is an array, the first an object.
  EXPECT_EQ(out[text.size()], ']');
  EXPECT_EQ(out.back(), '}');
}

}  // namespace
}  // namespace welko::engine
