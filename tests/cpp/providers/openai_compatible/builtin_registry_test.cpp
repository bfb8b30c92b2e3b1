/*
 * Exercises the provider registry built into the program and the JSON readers behind it. The
 * built-in table is read from an embedded document, returned again on later calls, and looked up
 * by exact name. A separate test runs the generator in check mode, so the embedded text must match
 * its data. The remaining tests feed small documents to the registry, profile and options readers.
 * They compare exact error texts, which name the field or expected type and give a line and column
 * position.
 */
#include "providers/openai_compatible/builtin_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/json/json_reader.hpp"
#include "providers/openai_compatible/registry_readers.hpp"

namespace welko::providers {
namespace {

// Pins the row count, the first and last names, the sort order and name uniqueness, so any change
// to the embedded data shows up here.
TEST(BuiltinRegistry, EmbeddedDocumentParsesOnceIntoTheFixedTable) {
  auto rows = builtin_registry_rows();
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  const auto& table = **rows;
  ASSERT_EQ(table.size(), 251u);
  EXPECT_EQ(table.front().name, "abacus");
  EXPECT_EQ(table.back().name, "zhipuai_coding_plan");
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  std::set<std::string> names;
  std::size_t profiled = 0, templated = 0, plain_http = 0;
  // Every row needs a non-empty display name, base URL and variable name. The counters then record
  // how many rows depart from the defaults in each way.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_FALSE(row.display.empty() || row.base_url.empty() || row.env_var.empty());
    // A profile equal to the default struct counts as no profile.
    if (row.profile != ProviderProfile{}) ++profiled;
    // A '{' or '<' in the base URL marks a placeholder, which resolution refuses unless the caller
    // passes its own base URL.
    if (row.base_url.find_first_of("{<") != std::string::npos) ++templated;
    if (row.base_url.starts_with("http://")) ++plain_http;
  }
  EXPECT_EQ(profiled, 8u);
  EXPECT_EQ(templated, 6u);
  EXPECT_EQ(plain_http, 4u);

  auto again = builtin_registry_rows();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *rows);  // the same list, not a second parse
}

// An unknown name is not an error: the lookup succeeds and yields a null pointer, which callers
// must check before use.
TEST(BuiltinRegistry, LookupIsExactAndCaseSensitive) {
  auto groq = find_builtin_row("groq");
  ASSERT_TRUE(groq.ok());
  ASSERT_NE(*groq, nullptr);
  EXPECT_EQ((*groq)->display, "Groq");
  EXPECT_EQ((*groq)->env_var, "GROQ_API_KEY");
  // The expected profile turns top_k off and sets two key overrides, leaving every other member at
  // its default.
  ProviderProfile expected;
  expected.supports_top_k = false;
  expected.stream_usage_key = "x_groq";
  expected.max_tokens_key = "max_completion_tokens";
  EXPECT_EQ((*groq)->profile, expected);

  // Different case, a trailing space, the empty name and an unknown name all miss.
  for (const char* name : {"Groq", "groq ", "", "nope"}) {
    auto missing = find_builtin_row(name);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(*missing, nullptr) << name;
  }
  auto deepseek = find_builtin_row("deepseek");
  ASSERT_TRUE(deepseek.ok() && *deepseek);
  EXPECT_EQ((*deepseek)->env_var, "DEEPSEEK_API_KEY");
}

// Rows may be objects, with or without a profile, or positional arrays; every accepted form reads
// back the default profile.
TEST(BuiltinRegistry, DocumentChecks) {
  static const struct {
    const char* doc;
    const char* error;  // nullptr: reads
  } kCases[] = {
      {R"([{"name":"a","display":"A","base_url":"u","env_var":"E","profile":{}}])", nullptr},
      {R"([{"name":"a","display":"A","base_url":"u","env_var":"E"}])", nullptr},
      {R"([["a","A","u","E"]])", nullptr},
      {R"([{"name":"","display":"","base_url":"","env_var":""}])", "registry entry missing name"},
      {R"([{"name":"a","display":"","base_url":"","env_var":""}])",
       "registry entry 'a' missing display"},
      {R"([{"name":"a","display":"A","base_url":"","env_var":""}])",
       "registry entry 'a' missing base_url"},
      {R"([{"name":"a","display":"A","base_url":"u","env_var":""}])",
       "registry entry 'a' missing env_var"},
      {R"([{"name":"a","display":"A","base_url":"u","env_var":"E"},{"name":""}])",
       "provider_registry.json is invalid: missing field `display` at line 1 column 68 — "
       "regenerate "
       "with scripts/gen_provider_registry"},
      {R"([{"name":"a","display":"A","base_url":"u","env_var":"E","profile":null}])",
       "provider_registry.json is invalid: invalid type: null, expected struct ProviderProfile at "
       "line 1 column 70 — regenerate with scripts/gen_provider_registry"},
      {R"([7])",
       "provider_registry.json is invalid: invalid type: integer `7`, expected struct "
       "RegistryEntry "
       "at line 1 column 2 — regenerate with scripts/gen_provider_registry"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    // Empty required strings are caught by the registry's own checks in the order name, display,
    // base_url, env_var. Structural faults come from the JSON reader with a position and a hint to
    // rerun the generator. Both paths give kind Other.
    auto rows = parse_registry_document(c.doc);
    if (!c.error) {
      ASSERT_TRUE(rows.ok()) << rows.error().message();
      EXPECT_EQ(rows->at(0).profile, ProviderProfile{});
    } else {
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(rows.error().kind(), core::ErrorKind::Other);
      EXPECT_EQ(rows.error().message(), c.error);
    }
  }
}

// Profile flags must be JSON booleans, while key members accept null as unset. Unknown members are
// skipped and a repeated member is an error.
TEST(ProviderProfileReader, FlagsMustBeBooleansKeysMayBeNull) {
  static const struct {
    const char* text;
    const char* error;  // nullptr: reads
    bool top_k;
    const char* max_tokens_key;
  } kCases[] = {
      {"{}", nullptr, true, nullptr},
      {R"({"supports_top_k":false,"max_tokens_key":null})", nullptr, false, nullptr},
      {R"({"max_tokens_key":"max_tokens","other":1})", nullptr, true, "max_tokens"},
      {R"([false])", nullptr, false, nullptr},
      {R"({"supports_tools":null})", "invalid type: null, expected a boolean at line 1 column 22",
       true, nullptr},
      {R"({"supports_tools":true,"supports_tools":true})",
       "duplicate field `supports_tools` at line 1 column 39", true, nullptr},
      {R"("x")", "invalid type: string \"x\", expected struct ProviderProfile at line 1 column 3",
       true, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // An array is read positionally, so [false] sets the first member, supports_top_k.
    auto p = core::json::from_text<ProviderProfile>(c.text);
    if (c.error) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->supports_top_k, c.top_k);
    // No case sets these two flags, so both must keep their true default.
    EXPECT_TRUE(p->supports_tools && p->supports_response_format);
    EXPECT_EQ(p->max_tokens_key.has_value(), c.max_tokens_key != nullptr);
    if (c.max_tokens_key) {
      EXPECT_EQ(*p->max_tokens_key, c.max_tokens_key);
    }
  }
}

// Every member is optional, so an empty object equals default-constructed options.
TEST(ProviderOptionsReader, OptionalMembersAndStrictRetries) {
  auto empty = core::json::from_text<ProviderOptions>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, ProviderOptions{});

  auto full = core::json::from_text<ProviderOptions>(
      R"({"base_url":"http://h/","headers":{"a":"1","a":"2"},"organization":null,"project":"p",)"
      R"("max_retries":0,"body_overrides":{"x":[1]}})");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->base_url, "http://h/");
  // A repeated header name keeps the last value, unlike the profile reader, which rejects repeats.
  EXPECT_EQ(full->headers, (std::map<std::string, std::string>{{"a", "2"}}));
  EXPECT_FALSE(full->organization);
  EXPECT_EQ(full->max_retries, 0u);
  ASSERT_TRUE(full->body_overrides);

  auto null_headers = core::json::from_text<ProviderOptions>(R"({"headers":null})");
  ASSERT_TRUE(null_headers.ok());
  EXPECT_FALSE(null_headers->headers);

  // max_retries must be a non-negative integer below 4294967296, and header values must be
  // strings. Trailing text after the value and a bare number are refused.
  for (const char* bad : {R"({"max_retries":-1})", R"({"max_retries":2.5})",
                          R"({"max_retries":4294967296})", R"({"headers":{"a":1}})", "[]x", "7"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(core::json::from_text<ProviderOptions>(bad).ok());
  }
  auto wrong = core::json::from_text<ProviderOptions>(R"("x")");
  ASSERT_FALSE(wrong.ok());
  // A non-object value names the expected struct in the message.
  EXPECT_NE(wrong.error().message().find("expected struct ProviderOptions"), std::string::npos);
}

}  // namespace
}  // namespace welko::providers

namespace welko::providers {
namespace {

// The embedded document must be what the generator makes of data/provider_registry_rows.tsv: an
// edit of the data without regenerating (or a hand edit of the JSON) fails here.
TEST(BuiltinRegistry, EmbeddedDocumentMatchesTheGenerator) {
  // Appended, not joined with operator+ (g++ 12 flags that with a false -Warray-bounds).
  std::string cmd = WELKO_PYTHON;
  cmd += " " WELKO_SOURCE_DIR "/scripts/gen_provider_registry --check";
  // std::system returns the shell's status, so any non-zero exit of the check, including a failure
  // to start the script, fails the test.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
}  // namespace welko::providers
