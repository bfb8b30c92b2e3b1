/*
 * Checks the logging layer from directive choice through output. choose_log_directive picks the
 * filter text from WELKO_LOG, then WELKO_LOG_LEVEL, then a level argument. parse_log_directive
 * turns that text into a default level plus per-target levels, which log_enabled matches against
 * an event's target. ScopedLogCapture installs a filter for one test and collects events with
 * their rendered span chain and fields, while body_for_log and log_body_enabled govern the logging
 * of request bodies. Process-wide set-up happens once per process, so those cases rerun this
 * binary in child processes and read their standard error.
 */
#include "core/log/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/mock_server.hpp"

namespace welko::core {
namespace {

// The table shows the precedence: a non-blank WELKO_LOG is returned verbatim; otherwise a
// non-blank level variable becomes "welko=" plus its untrimmed text and beats the level argument,
// so the second row yields debug, not trace; otherwise the level argument is used; with nothing
// given the result is "welko=warn".
TEST(Logging, DirectiveChoice) {
  using O = std::optional<std::string_view>;
  // Members are in the order that choose_log_directive takes them.
  struct Case {
    O welko_log, level_env, level;
    const char* want;
  };
  static const Case kCases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "welko=warn"},
      {std::nullopt, "debug", "trace", "welko=debug"},
      {"  \t", "info", std::nullopt, "welko=info"},  // blank WELKO_LOG counts as unset
      {"welko=trace,warn", "debug", std::nullopt, "welko=trace,warn"},
      {" welko=info ", std::nullopt, std::nullopt, " welko=info "},  // used untrimmed
      {std::nullopt, "  ", "error", "welko=error"},
      // Blank is Unicode White_Space: no-break and ideographic spaces too.
      {"\u00a0\u3000", "\u2003debug\u2003", std::nullopt, "welko=\u2003debug\u2003"},
      {std::nullopt, "\u00a0", "info", "welko=info"},
      {"\u200b", "debug", std::nullopt, "\u200b"},  // a zero-width space is no white space
      {std::nullopt, std::nullopt, "warn", "welko=warn"},
      {std::nullopt, "verbose", std::nullopt, "welko=verbose"},  // refused later by the parser
  };
  for (const auto& c : kCases) {
    // Labels any failure with the expected directive, so the failing row can be found.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(core::choose_log_directive(c.welko_log, c.level_env, c.level), c.want);
  }
}

// Parsing rejects an unknown level, a second "=" in one item and a target containing a space, yet
// accepts the empty text.
TEST(Logging, DirectiveParsingAndMatching) {
  EXPECT_FALSE(core::parse_log_directive("welko=verbose"));
  EXPECT_FALSE(core::parse_log_directive("welko=info=x"));
  EXPECT_FALSE(core::parse_log_directive("we lko=info"));
  ASSERT_TRUE(core::parse_log_directive(""));
  // Items are trimmed and levels are read without regard to case, so "TRACE" parses; the bare
  // "warn" becomes the default level and leaves two targets, welko and welko_provider_utils::ws.
  auto d = core::parse_log_directive(" welko=TRACE , warn,welko_provider_utils::ws=off");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->default_level, core::LogLevel::Warn);
  ASSERT_EQ(d->targets.size(), 2u);

  // Matching through a capture (prefix match, the longest prefix wins, bare level for the rest).
  core::ScopedLogCapture cap("welko=debug,welko_provider_utils::ws=off,error");
  // The HTTP target begins with "welko", so welko=debug admits Debug but not Trace.
  EXPECT_TRUE(core::log_enabled(core::LogLevel::Debug, core::kHttpLogTarget));
  EXPECT_FALSE(core::log_enabled(core::LogLevel::Trace, core::kHttpLogTarget));
  // The WS target is matched by the longer welko_provider_utils::ws directive, whose off disables
  // even Error despite welko=debug.
  EXPECT_FALSE(core::log_enabled(core::LogLevel::Error, core::kWsLogTarget));
  // A target that no directive prefixes falls back to the bare level, error, so Error passes and
  // Warn does not.
  EXPECT_TRUE(core::log_enabled(core::LogLevel::Error, "hyper::client"));
  EXPECT_FALSE(core::log_enabled(core::LogLevel::Warn, "hyper::client"));
}

TEST(Logging, EventsSpansAndDisabledSites) {
  core::ScopedLogCapture cap("welko=debug");
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("x");
  };
  // A disabled site evaluates none of its fields.
  WELKO_LOG(core::LogLevel::Trace, core::kHttpLogTarget, nullptr, "request_body",
            {"body", expensive()});
  // A count of zero here means the macro tests the level before it builds any field value.
  EXPECT_EQ(evaluated, 0);
  core::LogSpan outer(core::LogLevel::Info, "welko_core::generate", "generate", {{"model", "m"}});
  // Passing &outer as the parent makes the rendered chain list the outer span first, joined to
  // this one by ":".
  core::LogSpan span(core::LogLevel::Info, core::kHttpLogTarget, "http_request",
                     {{"method", "post"}, {"host", "h"}, {"attempt", 0}}, &outer);
  // Recording a field the span already has replaces its value in place, so attempt stays after
  // host and renders as 2.
  span.record({"attempt", 2u});
  // Strings are rendered quoted with escapes, so the newline in "a\nb" becomes a backslash and n,
  // while numbers and booleans are written bare.
  WELKO_LOG(core::LogLevel::Debug, core::kHttpLogTarget, &span, "request", {"url", "http://h/x"},
            {"headers", 3}, {"ok", true}, {"q", "a\nb"});
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "request");
  EXPECT_EQ(events[0].target, core::kHttpLogTarget);
  EXPECT_EQ(events[0].spans,
            R"(generate{model="m"}:http_request{method="post" host="h" attempt=2})");
  using F = std::pair<std::string, std::string>;
  // Fields are kept as pairs of name and rendered text, in the order given at the call site.
  EXPECT_EQ(events[0].fields,
            (std::vector<F>{
                {"url", R"("http://h/x")"}, {"headers", "3"}, {"ok", "true"}, {"q", R"("a\nb")"}}));
}

// Values of sensitive keys, including nested objects and arrays, become "***", and key case does
// not matter. "keys" is redacted here even though is_sensitive_name treats it as not sensitive, so
// the body and header rules differ. Text that is not JSON comes back unchanged.
TEST(Logging, BodyForLogRedactsAndCuts) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"api_key":"s","Authorization":"Bearer x","max_tokens":5,"model":"m"})",
       R"({"api_key":"***","Authorization":"***","max_tokens":"***","model":"m"})"},
      {R"({"a":[{"x-api-key":1,"n":{"ACCESS_TOKEN":{"deep":1}}}],"keys":[1]})",
       R"({"a":[{"x-api-key":"***","n":{"ACCESS_TOKEN":"***"}}],"keys":"***"})"},
      {"{ \"model\" : 1 }", R"({"model":1})"},  // re-written compactly
      {"not json, key=secret", "not json, key=secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(core::body_for_log(c.body), c.want);
  }
  // Large bodies: redacted first, then cut to 4096 bytes at a character boundary.
  std::string big = R"({"token":"secret","text":")";
  // Each "é" takes two bytes, so 5000 of them make a body of about 10000 bytes, well past the cut.
  for (int i = 0; i < 5000; ++i) big += "é";
  big += "\"}";
  const std::string cut = core::body_for_log(big);
  EXPECT_LE(cut.size(), 4096u);
  // After redaction the prefix is 23 bytes and each "é" takes two, so the last character boundary
  // at or below 4096 is 23 + 2 × 2036 = 4095; the bounds allow either 4095 or 4096.
  EXPECT_GE(cut.size(), 4095u);
  EXPECT_EQ(cut.rfind(R"({"token":"***","text":")", 0), 0u);
  EXPECT_EQ(cut.find("secret"), std::string::npos);
  EXPECT_NE(static_cast<unsigned char>(cut.back()), 0xC3);  // not cut inside "é"
  // Single-byte text has a boundary at every byte, so the cut lands at exactly 4096.
  EXPECT_EQ(core::body_for_log(std::string(10000, 'z')).size(), 4096u);
}

// The switch is on only for exactly "1"; trailing whitespace, "true", the empty value and an unset
// variable all leave it off.
TEST(Logging, BodySwitchIsExactlyOne) {
  struct Case {
    const char* value;
    bool want;
  };
  static const Case kCases[] = {
      {"1", true}, {"1 ", false}, {"true", false}, {"", false}, {nullptr, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    if (c.value) {
      setenv("WELKO_LOG_BODY", c.value, 1);
    } else {
      unsetenv("WELKO_LOG_BODY");
    }
    // The cases change the variable between calls, so log_body_enabled must read the environment
    // on each call for them to pass.
    EXPECT_EQ(core::log_body_enabled(), c.want);
  }
  // Leaves the variable unset for later tests in this process.
  unsetenv("WELKO_LOG_BODY");
}

// Set-up is once per process: each case runs this binary again in a child with its own environment,
// and reads what the child wrote on standard error.
std::string run_child(const std::string& filter, const std::vector<std::string>& env) {
  // Removing the inherited WELKO_LOG and WELKO_LOG_LEVEL makes each case see only its own entries;
  // WELKO_LOGGING_CHILD lets the child test run instead of skipping.
  std::string cmd = "env -u WELKO_LOG -u WELKO_LOG_LEVEL NO_COLOR=1 WELKO_LOGGING_CHILD=1";
  // Each entry is single-quoted for the shell, which passes bytes such as \xff and spaces through
  // unchanged.
  for (const auto& e : env) cmd += " '" + e + "'";
  // /proc/<pid>/exe reruns this same binary; the disabled-tests flag is needed because the child
  // test's name starts with DISABLED_.
  cmd += " /proc/" + std::to_string(getpid()) +
         "/exe --gtest_also_run_disabled_tests --gtest_filter=" + filter + " 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the child, whose output has already been read to end of file.
  pclose(p);
  return out;
}

// Child: the set-up runs from the environment (or init_logging), then one event per level.
TEST(LoggingChild, DISABLED_EmitAtEveryLevel) {
  // Skips when the parent process runs disabled tests, so that only the child emits.
  if (!std::getenv("WELKO_LOGGING_CHILD")) GTEST_SKIP();
  if (const char* lvl = std::getenv("CHILD_INIT_LEVEL"))
    core::init_logging_once(std::string_view(lvl));
  // As the cases show, a set variable still decides the filter after init_logging_once: an init at
  // warn followed by WELKO_LOG_LEVEL=debug logs at debug. With nothing set and no init, nothing is
  // written.
  core::auto_init_logging();
  // The later call adds no at_trace line in any case, because the set-up keeps its first filter.
  if (std::getenv("CHILD_LATE_TRACE"))
    core::init_logging_once("trace");  // changes nothing once set up
  WELKO_LOG(core::LogLevel::Trace, core::kHttpLogTarget, nullptr, "at_trace");
  WELKO_LOG(core::LogLevel::Debug, core::kHttpLogTarget, nullptr, "at_debug", {"headers", 2});
  WELKO_LOG(core::LogLevel::Info, core::kHttpLogTarget, nullptr, "at_info");
  WELKO_LOG(core::LogLevel::Warn, core::kHttpLogTarget, nullptr, "at_warn");
  // This target lies outside welko, so only a bare default level reaches it.
  WELKO_LOG(core::LogLevel::Warn, "other_crate", nullptr, "other_warn");
}

TEST(Logging, ProcessSetUpFromEnvironment) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> want;  // messages expected, in order; the others must be absent
  };
  // An unparsable level falls back to warn for every target, so other_warn appears; welko=debug or
  // welko=info alone leave it out.
  const Case cases[] = {
      {{}, {}},                        // nothing set and no init_logging: silent
      {{"WELKO_LOG_LEVEL=\xff"}, {}},  // not valid UTF-8: counts as unset
      {{"WELKO_LOG_LEVEL=debug", "CHILD_LATE_TRACE=1"}, {"at_debug", "at_info", "at_warn"}},
      {{"WELKO_LOG=  ", "WELKO_LOG_LEVEL=info"}, {"at_info", "at_warn"}},
      {{"WELKO_LOG=welko=trace,warn"},
       {"at_trace", "at_debug", "at_info", "at_warn", "other_warn"}},
      {{"WELKO_LOG_LEVEL=verbose"}, {"at_warn", "other_warn"}},  // unparsable: "warn" everywhere
      {{"CHILD_INIT_LEVEL=info", "CHILD_LATE_TRACE=1"}, {"at_info", "at_warn"}},
      {{"CHILD_INIT_LEVEL=warn", "WELKO_LOG_LEVEL=debug"}, {"at_debug", "at_info", "at_warn"}},
  };
  const std::vector<std::string> all = {"at_trace", "at_debug", "at_info", "at_warn", "other_warn"};
  for (const auto& c : cases) {
    std::string label;
    for (const auto& e : c.env) label += e + " ";
    SCOPED_TRACE(label);
    const std::string out = run_child("LoggingChild.DISABLED_EmitAtEveryLevel", c.env);
    for (const auto& m : all) {
      const bool want = std::find(c.want.begin(), c.want.end(), m) != c.want.end();
      // The leading space matches each message as the start of a word after the "target: "
      // separator.
      EXPECT_EQ(out.find(" " + m) != std::string::npos, want) << m << "\n" << out;
    }
    if (!c.want.empty()) {
      // Lines take the form level, target, colon, message, and the HTTP target is written as
      // welko_provider_utils::http.
      EXPECT_NE(out.find("WARN welko_provider_utils::http: at_warn"), std::string::npos) << out;
      EXPECT_EQ(out.find("\x1b["), std::string::npos);  // NO_COLOR
    }
  }
}

}  // namespace
}  // namespace welko::core
