#include "core/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/json/value.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/json/json_reader.hpp"

namespace welko::core::json {
namespace {

// Doubles: shortest round-trip digits, plain while the decimal point sits within [-5, 16] digits
// of the first one, scientific outside it ("1e16", "1.5e-7": no "+", no leading exponent zeros).
TEST(JsonWriter, Doubles) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.0, "-1.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    write_f64(out, c.v);
    EXPECT_EQ(out, c.text);
    if (std::isfinite(c.v)) {
      // Written text reads back as the same double.
      auto back = from_text<double>(out);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, c.v);
      EXPECT_EQ(std::signbit(*back), std::signbit(c.v));
    }
  }
}

// Floats: their own shortest digits, plain within [-6, 13].
TEST(JsonWriter, Floats) {
  struct Case {
    float v;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {0.7f, "0.7"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    write_f32(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriter, StringsAndValues) {
  std::string out;
  write_escaped_string(out, "\"\\\b\f\n\r\t\x01\x1f\x7f/\xC3\xA9");
  EXPECT_EQ(out, "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xC3\xA9\"");

  // Long texts are scanned up to 64 bytes per step: every byte that needs an escape is found at
  // every offset within and across the 16- and 64-byte blocks and in the byte tail, next to bytes
  // that do not (DEL, UTF-8, space, '!').
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f"};
  const std::string escaped[] = {"\\\"", "\\\\", "\\n", "\\u0000", "\\u001f"};
  std::string base = "\x7f\xC3\xA9 !";
  while (base.size() < 150) base += "abcdefghijklmnopqrstuvwxyz";
  for (std::size_t k = 0; k < std::size(specials); ++k) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      SCOPED_TRACE(std::to_string(k) + " at " + std::to_string(at));
      std::string text = base;
      text.insert(at, specials[k]);
      std::string expected = "\"" + text + "\"";
      expected.replace(at + 1, specials[k].size(), escaped[k]);
      std::string got;
      write_escaped_string(got, text);
      EXPECT_EQ(got, expected);
    }
  }

  auto v = parse_value(R"({"z":[1,-2,18446744073709551615,1.0,1e16,null,true],"a":{"":""}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(value_to_string(*v),
            R"({"z":[1,-2,18446744073709551615,1.0,1e16,null,true],"a":{"":""}})");

  std::string w;
  JsonWriter jw(w);
  jw.begin_object();
  jw.key("a");
  jw.begin_array();
  jw.u64(1);
  jw.i64(-1);
  jw.f64(2);
  jw.f32(0.1f);
  jw.end_array();
  jw.member_null("b");
  // A key from outside is escaped next to the member's comma and colon (a literal with a quote
  // would not compile as a Key).
  jw.member_string(std::string_view("c\""), "x\ty");
  jw.member_string(std::string(), "");
  jw.end_object();
  EXPECT_EQ(w, R"({"a":[1,-1,2.0,0.1],"b":null,"c\"":"x\ty","":""})");
}

// A spliced text holds each long string once, however many equal copies were written, and joins
// back into exactly the text the plain writer gives; short strings stay in the glue.
TEST(JsonWriter, SplicedText) {
  const std::string big(kSpliceMinBytes, 'x');
  std::string big_copy = big;
  std::string escaped_big = "\"a\n\xC3\xA9" + std::string(kSpliceMinBytes, 'y') + "\x01";
  const std::string short_text(kSpliceMinBytes - 1, 'z');
  const boost::json::value parsed = boost::json::object{
      {"k", big}, {"l", boost::json::array{escaped_big.c_str(), short_text.c_str(), 1}}};

  auto write = [&](JsonWriter& w) {
    w.begin_object();
    w.member_string("a", big);
    w.member_string("b", short_text);
    w.key("c");
    w.begin_array();
    w.string(escaped_big);
    w.string(big_copy);  // equal to `big`, another buffer
    w.string(big);
    w.end_array();
    w.member_string("d", "");
    w.key("e");
    w.value(parsed);  // long strings inside a JSON value count too
    w.end_object();
  };
  std::string plain;
  JsonWriter pw(plain);
  write(pw);
  SplicedJson spliced;
  JsonWriter sw(spliced);
  write(sw);

  EXPECT_EQ(spliced.joined(), plain);
  ASSERT_EQ(spliced.texts.size(), 2u);
  EXPECT_EQ(spliced.texts[0].data(), big.data());
  EXPECT_EQ(spliced.texts[1].data(), escaped_big.data());
  ASSERT_EQ(spliced.holes.size(), 6u);
  const std::size_t text_of_hole[] = {0, 1, 0, 0, 0, 1};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spliced.holes[i].text, text_of_hole[i]);
    EXPECT_EQ(spliced.glue.substr(spliced.holes[i].at - 1, 2), "\"\"");
  }
  // Each hole leaves out the escaped form: one more byte for the quote and the newline, five more
  // for the control character.
  EXPECT_EQ(plain.size() - spliced.glue.size(), 4 * big.size() + 2 * (escaped_big.size() + 7));
  EXPECT_FALSE(needs_escape(big));
  EXPECT_TRUE(needs_escape(escaped_big));
}

// A literal key (kept punctuated when compiled) and the same key from outside (escaped when
// written) give the same member text, first or later in an object, up to the longest literal.
TEST(JsonWriter, LiteralKeysMatchKeysFromOutside) {
  constexpr Key kLongest = "abcdefghijklmnopqrstuvwxyz0";
  static_assert(sizeof("abcdefghijklmnopqrstuvwxyz0") - 1 == Key::kMaxSize);
  EXPECT_EQ(kLongest.view(), "abcdefghijklmnopqrstuvwxyz0");
  std::string literal, outside;
  JsonWriter lw(literal), ow(outside);
  lw.begin_object();
  lw.member_string("", "v");
  lw.key(kLongest);
  lw.begin_object();
  lw.member_null("n");
  lw.end_object();
  lw.member_string("caf\xC3\xA9", "");
  lw.end_object();
  ow.begin_object();
  ow.member_string(std::string(""), "v");
  ow.key(std::string_view(kLongest.view()));
  ow.begin_object();
  ow.key(std::string_view("n"));
  ow.null();
  ow.end_object();
  ow.member_string(std::string("caf\xC3\xA9"), "");
  ow.end_object();
  EXPECT_EQ(literal, outside);
  EXPECT_EQ(literal,
            "{\"\":\"v\",\"abcdefghijklmnopqrstuvwxyz0\":{\"n\":null},\"caf\xC3\xA9\":\"\"}");
}

// A recorded value written again is the same text, as a value of its own (a comma before it where
// one belongs, none inside), in plain and spliced output; its long strings are left out again at
// their new place.
TEST(JsonWriter, RepeatedValues) {
  const std::string big = "\n" + std::string(kSpliceMinBytes, 'x');
  auto write = [&](JsonWriter& w) {
    std::optional<WrittenText> memo;
    w.begin_array();
    w.once(memo, [&](JsonWriter& v) {
      v.begin_object();
      v.member_string("a", big);
      v.member_string("b", "short");
      v.end_object();
    });
    w.begin_object();
    w.key("again");
    w.once(memo, [](JsonWriter&) { ADD_FAILURE() << "written twice"; });
    w.end_object();
    w.once(memo, [](JsonWriter&) { ADD_FAILURE() << "written twice"; });
    const WrittenText number = w.record([](JsonWriter& v) { v.u64(7); });
    w.repeat(number);
    w.end_array();
  };
  std::string plain;
  JsonWriter pw(plain);
  write(pw);
  const std::string value =
      R"({"a":")" + std::string("\\n") + std::string(kSpliceMinBytes, 'x') + R"(","b":"short"})";
  EXPECT_EQ(plain, "[" + value + R"(,{"again":)" + value + "}," + value + ",7,7]");

  SplicedJson spliced;
  JsonWriter sw(spliced);
  write(sw);
  EXPECT_EQ(spliced.joined(), plain);
  EXPECT_EQ(spliced.texts.size(), 1u);
  ASSERT_EQ(spliced.holes.size(), 3u);
  for (const SplicedJson::Hole& h : spliced.holes) {
    EXPECT_EQ(spliced.glue.substr(h.at - 6, 7), R"({"a":"")");
  }
}

// Every length around the writer's paths (short strings scanned on the stack, moderate ones put
// together on the stack, long ones appended in place) with a byte to escape at each place or
// none, with and without the member's comma and colon, gives the escaped text after what the
// output held.
TEST(JsonWriter, EscapedBetweenAtEveryLength) {
  auto naive = [](char before, const std::string& s, char after) {
    std::string r;
    if (before != 0) r += before;
    r += '"';
    for (char c : s) {
      switch (c) {
        case '"':
          r += "\\\"";
          break;
        case '\\':
          r += "\\\\";
          break;
        case '\n':
          r += "\\n";
          break;
        case '\x01':
          r += "\\u0001";
          break;
        default:
          r += c;
      }
    }
    r += '"';
    if (after != 0) r += after;
    return r;
  };
  const char specials[] = {'"', '\\', '\n', '\x01'};
  for (std::size_t n = 0; n <= 80; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {  // at == n: nothing to escape
      for (char special : specials) {
        std::string s(n, 'k');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
        if (at < n) s[at] = special;
        for (const auto& [before, after] : {std::pair<char, char>{0, 0}, {',', ':'}, {0, ':'}}) {
          SCOPED_TRACE(testing::Message() << "n=" << n << " at=" << at << " special="
                                          << int(special) << " before=" << int(before));
          std::string out = "x";
          write_escaped_between(out, before, s, after);
          EXPECT_EQ(out, "x" + naive(before, s, after));
        }
        if (at == n) break;
      }
    }
  }
}

// A spliced text made after another on the same thread starts empty, though it may write into
// the buffer the first one gave back.
TEST(JsonWriter, SplicedTextStartsEmptyAfterAnother) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SplicedJson spliced;
    EXPECT_TRUE(spliced.glue.empty());
    EXPECT_TRUE(spliced.holes.empty());
    EXPECT_TRUE(spliced.texts.empty());
    JsonWriter w(spliced);
    w.begin_object();
    w.member_string("round", std::string(100 * (round + 1), 'r'));
    w.end_object();
    EXPECT_EQ(spliced.joined(), R"({"round":")" + std::string(100 * (round + 1), 'r') + R"("})");
  }
}

}  // namespace
}  // namespace welko::core::json
