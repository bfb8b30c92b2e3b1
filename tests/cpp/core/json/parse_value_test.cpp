#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace welko::core::json {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `levels` objects, each the value of "a" in the one around it.
std::string nested_objects(int levels, const std::string& inner) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"a":)";
  s += inner;
  s.append(static_cast<std::size_t>(levels), '}');
  return s;
}

// Every syntax failure, with the position the reader reports: column counts the bytes of the line
// up to and including the offending byte (or up to the cursor when the text ended or a token was
// consumed).
TEST(ParseValue, SyntaxFailures) {
  struct Case {
    std::string input;
    const char* message;
    std::uint32_t line;
    std::uint32_t column;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1,]", "trailing comma", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{", "EOF while parsing an object", 1, 1},
      {R"({"a")", "EOF while parsing an object", 1, 4},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {R"({"a":})", "expected value", 1, 6},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {R"({1:2})", "key must be a string", 1, 2},
      {R"({"a":1,2:3})", "key must be a string", 1, 8},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"trux", "expected ident", 1, 4},
      {"x", "expected value", 1, 1},
      {"]", "expected value", 1, 1},
      {R"("abc)", "EOF while parsing a string", 1, 4},
      {R"("a\x")", "invalid escape", 1, 4},
      {R"("a\)", "EOF while parsing a string", 1, 3},
      {R"("\u12")", "EOF while parsing a string", 1, 6},
      {R"("\u12zz")", "invalid escape", 1, 6},
      {R"("\uDC00")", "lone leading surrogate in hex escape", 1, 7},
      {R"("\uD800")", "unexpected end of hex escape", 1, 8},
      {R"("\uD800\n")", "unexpected end of hex escape", 1, 9},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\xff\"", "invalid unicode code point", 1, 3},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},      // UTF-8 encoded surrogate
      {"\"\xc3\"", "invalid unicode code point", 1, 3},              // truncated sequence
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 6},  // beyond U+10FFFF
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.a", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ea", "invalid number", 1, 3},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"1.7976931348623159e308", "number out of range", 1, 22},
      {std::string(400, '9'), "number out of range", 1, 400},
      {"1 2", "trailing characters", 1, 3},
      {"{} x", "trailing characters", 1, 4},
      {"\n\n  x", "expected value", 3, 3},
      {"[1,\n2,\n]", "trailing comma", 3, 1},
      {nested(128), "recursion limit exceeded", 1, 128},
      {nested_objects(128, ""), "recursion limit exceeded", 1, 636},
      {"[" + std::string(128, '[') + "]", "recursion limit exceeded", 1, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Reader r(c.input);
    boost::json::value v;
    ASSERT_FALSE(r.read_value(v) && r.finish());
    const ReadError& e = r.error();
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.data);
    ASSERT_TRUE(e.at.has_value());
    EXPECT_EQ(e.at->line, c.line);
    EXPECT_EQ(e.at->column, c.column);

    auto res = parse_value(c.input);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind(), ErrorKind::JsonParse);
    EXPECT_EQ(res.error().message(), e.text());
    boost::json::monotonic_resource arena;  // the storage changes nothing in a failure
    auto in_arena = parse_value(c.input, &arena);
    ASSERT_FALSE(in_arena.ok());
    EXPECT_EQ(in_arena.error().message(), e.text());
  }
}

// Accepted texts, shown through the writer; the kind of number is part of the outcome.
TEST(ParseValue, AcceptedValues) {
  struct Case {
    std::string input;
    const char* written;
    boost::json::kind kind;
  };
  const Case cases[] = {
      {"18446744073709551615", "18446744073709551615", boost::json::kind::uint64},
      {"9223372036854775807", "9223372036854775807", boost::json::kind::int64},
      {"9223372036854775808", "9223372036854775808", boost::json::kind::uint64},
      {"18446744073709551616", "1.8446744073709552e19", boost::json::kind::double_},
      {"-9223372036854775808", "-9223372036854775808", boost::json::kind::int64},
      {"-9223372036854775809", "-9.223372036854776e18", boost::json::kind::double_},
      {"-0", "-0.0", boost::json::kind::double_},
      {"0", "0", boost::json::kind::int64},
      {"-0.0", "-0.0", boost::json::kind::double_},
      {"1e-400", "0.0", boost::json::kind::double_},
      {"-1e-400", "-0.0", boost::json::kind::double_},
      {"0e99999", "0.0", boost::json::kind::double_},
      {"1.5", "1.5", boost::json::kind::double_},
      {"1E2", "100.0", boost::json::kind::double_},
      {"2.5e-3", "0.0025", boost::json::kind::double_},
      {"0.1", "0.1", boost::json::kind::double_},
      {"1.7976931348623157e308", "1.7976931348623157e308", boost::json::kind::double_},
      {R"( "\u00e9\/\b\f\n\r\t\"\\" )", R"("é/\b\f\n\r\t\"\\")", boost::json::kind::string},
      {R"("\uD83D\uDE00 é")", "\"\xF0\x9F\x98\x80 \xC3\xA9\"", boost::json::kind::string},
      {"\"\x7f\"", "\"\x7f\"", boost::json::kind::string},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})", boost::json::kind::object},
      {R"({"z":{},"a":[],"m":[null,true,false]})", R"({"z":{},"a":[],"m":[null,true,false]})",
       boost::json::kind::object},
      {" \t\r\n[ 1 , {\"k\" : \"v\" } ]\n", R"([1,{"k":"v"}])", boost::json::kind::array},
      {nested(127), nullptr, boost::json::kind::array},
      {nested_objects(127, "1"), nullptr, boost::json::kind::object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto res = parse_value(c.input);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->kind(), c.kind);
    if (c.written) {
      EXPECT_EQ(value_to_string(*res), c.written);
    }
    boost::json::monotonic_resource arena;  // the storage changes nothing in the value
    auto in_arena = parse_value(c.input, &arena);
    ASSERT_TRUE(in_arena.ok());
    EXPECT_EQ(*in_arena, *res);
    EXPECT_EQ(in_arena->kind(), c.kind);
  }
}

// With a storage given, every container and string of the value is allocated from it: nothing is
// left in default storage to outlive or escape the arena unnoticed.
TEST(ParseValue, EveryPartUsesTheGivenStorage) {
  boost::json::monotonic_resource arena;
  auto res = parse_value(
      R"({"a":[{"b":"a string well past the inline size"},"x",[1]],"c":{"d":{}}})", &arena);
  ASSERT_TRUE(res.ok());
  std::size_t seen = 0;
  const auto check = [&](const boost::json::value& v, const auto& self) -> void {
    ++seen;
    EXPECT_EQ(v.storage().get(), &arena);
    if (v.is_array()) {
      for (const auto& e : v.get_array()) self(e, self);
    } else if (v.is_object()) {
      for (const auto& m : v.get_object()) self(m.value(), self);
    }
  };
  check(*res, check);
  EXPECT_EQ(seen, 9u);
}

// Long strings are scanned up to 64 bytes per step: a byte that needs a look is found at every
// offset of a 150-byte run (inside and across the 16- and 64-byte blocks and the byte tail), and
// the decoding or the failure is the one a short string gives.
TEST(ParseValue, LongStringsAtEveryOffset) {
  struct Case {
    std::string inserted;
    std::string decoded;  // empty: the text fails with `message`
    const char* message;
    bool error_at_byte;  // the failure is found at the byte (else once the string is closed)
  };
  const Case cases[] = {
      {"\\n", "\n", nullptr, false},
      {"\\\"", "\"", nullptr, false},
      {"\\u00e9", "\xC3\xA9", nullptr, false},
      {"\xC3\xA9", "\xC3\xA9", nullptr, false},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", nullptr, false},
      {"\x7f", "\x7f", nullptr, false},
      {"\x01", "", "control character (\\u0000-\\u001F) found while parsing a string", true},
      {"\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string", true},
      {"\xff", "", "invalid unicode code point", false},
      {"\xC3", "", "invalid unicode code point", false},
  };
  const std::string run(150, 'a');
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= run.size(); ++at) {
      SCOPED_TRACE(c.inserted + " at " + std::to_string(at));
      std::string text = run;
      text.insert(at, c.inserted);
      const std::string input = "\"" + text + "\"";
      auto v = parse_value(input);
      if (c.message == nullptr) {
        ASSERT_TRUE(v.ok()) << v.error().message();
        std::string want = run;
        want.insert(at, c.decoded);
        EXPECT_EQ(std::string_view(v->get_string()), want);
        continue;
      }
      Reader r(input);
      boost::json::value out;
      ASSERT_FALSE(r.read_value(out));
      EXPECT_EQ(r.error().message, c.message);
      ASSERT_TRUE(r.error().at.has_value());
      EXPECT_EQ(r.error().at->column, c.error_at_byte ? at + 2 : input.size());
    }
  }
}

}  // namespace
}  // namespace welko::core::json
