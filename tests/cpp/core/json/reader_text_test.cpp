#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/json/json_reader.hpp"

namespace welko::core::json {
namespace {

std::string arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `levels` objects, each the value of "a" in the one around it.
std::string objects(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"a":)";
  s += "1";
  s.append(static_cast<std::size_t>(levels), '}');
  return s;
}

constexpr Field kProbeFields[] = {{"known"}};
constexpr StructDesc kProbe{"struct Probe", "struct Probe with 1 element", kProbeFields};

// Reads `outer` arrays, each holding the next, around a Probe record (whose unknown members are
// skipped), then finishes the text.
bool read_probe_in_arrays(Reader& r, int outer) {
  if (outer == 0) {
    std::int64_t known = 0;
    return read_struct(r, kProbe, [&](Reader& f, std::size_t) { return f.read_i64(known); });
  }
  Iter it;
  if (!r.begin_array(it, "a sequence") || !r.next_element(it)) return false;
  if (!read_probe_in_arrays(r, outer - 1)) return false;
  return !r.next_element(it) && r.ok();
}

// A skipped value spends the nesting budget of the whole text: 127 levels read, the 128th fails
// at its bracket, whether the skip starts at the top or under an unknown member at some depth: a
// reply cannot nest arbitrarily deep under a member no record reads.
TEST(TextSkip, NestingCountsFromWhereTheSkippedValueSits) {
  struct Case {
    const char* name;
    int outer;             // arrays around the record; -1: the text is skipped at the top
    std::string member;    // the unknown member's value (the whole text at the top)
    std::uint32_t column;  // of the failure; 0 when the text is accepted
  };
  const Case kCases[] = {
      {"top, 127 arrays", -1, arrays(127), 0},
      {"top, 128 arrays", -1, arrays(128), 128},
      {"top, 127 objects", -1, objects(127), 0},
      {"top, 128 objects", -1, objects(128), 636},
      {"top, deep then shallow siblings", -1, "[" + arrays(126) + "," + arrays(126) + "]", 0},
      // The record is level 1: its member may nest 126 more.
      {"record, member 126", 0, arrays(126), 0},
      {"record, member 127", 0, arrays(127), 148},
      {"record, member 200", 0, arrays(200), 148},
      // 40 arrays and the record: 41 levels before the member.
      {"depth 41, member 86", 40, arrays(86), 0},
      {"depth 41, member 87", 40, arrays(87), 148},
      {"depth 41, member objects 87", 40, objects(87), 21 + 40 + 86 * 5 + 1},
      // The whole budget spent outside: the member's own first bracket is one level too many.
      {"depth 127, member 1", 126, arrays(1), 148},
      {"depth 127, member scalar", 126, "7", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = c.member;
    bool read = false;
    if (c.outer < 0) {
      Reader r(text);
      read = r.skip() && r.finish();
      ASSERT_EQ(read, c.column == 0) << r.error().text();
      if (read) continue;
      EXPECT_EQ(r.error().message, "recursion limit exceeded");
      EXPECT_FALSE(r.error().data);
      ASSERT_TRUE(r.error().at.has_value());
      EXPECT_EQ(r.error().at->line, 1u);
      EXPECT_EQ(r.error().at->column, c.column);
      continue;
    }
    text = std::string(static_cast<std::size_t>(c.outer), '[') + R"({"known":1,"unknown":)" +
           c.member + "}" + std::string(static_cast<std::size_t>(c.outer), ']');
    Reader r(text);
    read = read_probe_in_arrays(r, c.outer) && r.finish();
    ASSERT_EQ(read, c.column == 0) << r.error().text();
    if (read) continue;
    EXPECT_EQ(r.error().text(),
              "recursion limit exceeded at line 1 column " + std::to_string(c.column));
    EXPECT_FALSE(r.error().data);
  }
}

}  // namespace
}  // namespace welko::core::json
