#pragma once
// welko's structured logging: events and spans with a target per module, a fixed message, a level
// and named fields, written as one text line per event to standard error.
//
// Use the macros; a disabled site costs one relaxed atomic load and a compare, and evaluates and
// formats nothing (the field expressions sit behind the check):
//
//   LogSpan span(LogLevel::Info, kHttpLogTarget, "http_request",
//                {{"method", "post"}, {"host", host}, {"attempt", 0}});
//   WELKO_LOG(LogLevel::Debug, kHttpLogTarget, &span, "request", {"url", url}, {"headers", n});
//
// Spans are explicit values, not thread-local state: coroutines move between worker threads, so an
// event names its enclosing span (or nullptr), and a span may name its parent. A span must outlive
// the events and child spans that point at it.
//
// Set-up happens once per process (init_logging_once, or auto_init_logging before a request); until
// then every site is disabled. Fork-safe: the logging path takes no lock that a fork could leave
// held, so a forked child logs even when other threads of its parent were logging at the fork.
// Header values are never logged by the library; bodies only through body_for_log, and only when
// log_body_enabled().

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace welko::core {

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

inline constexpr std::string_view kHttpLogTarget = "welko_provider_utils::http";
inline constexpr std::string_view kWsLogTarget = "welko_provider_utils::ws";
inline constexpr std::size_t kLogBodyLimit = 4096;

// One named field. Strings are borrowed: the field must not outlive the text it names (fields only
// live for the duration of one log call or span construction).
struct LogField {
  enum class Kind : std::uint8_t { I64, U64, F64, Bool, Str };
  std::string_view name;
  Kind kind;
  union {
    std::int64_t i64;
    std::uint64_t u64;
    double f64;
    bool b;
  };
  std::string_view str;

  LogField(std::string_view n, std::string_view v) : name(n), kind(Kind::Str), u64(0), str(v) {}
  LogField(std::string_view n, const std::string& v) : name(n), kind(Kind::Str), u64(0), str(v) {}
  LogField(std::string_view n, const char* v) : name(n), kind(Kind::Str), u64(0), str(v) {}
  LogField(std::string_view n, bool v) : name(n), kind(Kind::Bool), b(v) {}
  LogField(std::string_view n, double v) : name(n), kind(Kind::F64), f64(v) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogField(std::string_view n, T v) : name(n) {
    if constexpr (std::is_signed_v<T>) {
      kind = Kind::I64;
      i64 = static_cast<std::int64_t>(v);
    } else {
      kind = Kind::U64;
      u64 = static_cast<std::uint64_t>(v);
    }
  }
};

namespace log_detail {
// The most verbose level any directive enables; Off until set-up (or a capture) turns logging on.
extern std::atomic<std::uint8_t> g_min_enabled_level;
struct CaptureSink;
}  // namespace log_detail

// The cheap first check: may any target log at `level`? One relaxed load.
inline bool log_level_maybe_enabled(LogLevel level) {
  return static_cast<std::uint8_t>(level) >=
         log_detail::g_min_enabled_level.load(std::memory_order_relaxed);
}

// The full check of the installed filter for `target` (prefix match on directive targets, the
// longest matching directive wins). Thread-safe.
bool log_enabled(LogLevel level, std::string_view target);

class LogSpan;

// Writes one event when the filter lets it through. Prefer WELKO_LOG. Thread-safe.
void log_event(LogLevel level, std::string_view target, const LogSpan* span,
               std::string_view message, std::initializer_list<LogField> fields);

// A span: a name with fields that prefixes the events inside it ("http_request{method=post}:").
// Its fields are formatted once, at construction, and only when the span is enabled. Not
// thread-safe to record into while another thread logs under it.
class LogSpan {
 public:
  LogSpan(LogLevel level, std::string_view target, std::string_view name,
          std::initializer_list<LogField> fields, const LogSpan* parent = nullptr);
  LogSpan(const LogSpan&) = delete;
  LogSpan& operator=(const LogSpan&) = delete;

  bool enabled() const { return enabled_; }
  // Sets (or replaces) a field, e.g. the attempt number of a retry loop. No-op when disabled.
  void record(const LogField& field);
  // "parent{...}:name{a=1 b=\"x\"}" — the text that prefixes events, ancestors first.
  void append_context(std::string& out) const;

 private:
  const LogSpan* parent_;
  bool enabled_ = false;
  std::string name_;
  std::vector<std::pair<std::string, std::string>> fields_;  // name, formatted value
};

#define WELKO_LOG(level, target, span, message, ...)                                 \
  do {                                                                               \
    if (::welko::core::log_level_maybe_enabled(level))                               \
      ::welko::core::log_event((level), (target), (span), (message), {__VA_ARGS__}); \
  } while (0)

// ---- Set-up -------------------------------------------------------------------------------------

// The directive chosen from the environment and a caller's level: WELKO_LOG when it is not blank
// (used untrimmed); else "welko={level}" with WELKO_LOG_LEVEL when not blank (untrimmed), else
// `level` when given, else "warn". Arguments are the variables' values (nullopt: unset). Pure.
std::string choose_log_directive(std::optional<std::string_view> welko_log,
                                 std::optional<std::string_view> welko_log_level,
                                 std::optional<std::string_view> level);

// A parsed filter directive: comma-separated items, each "level", "target" (all levels) or
// "target=level"; levels trace, debug, info, warn, error, off (any case). Whitespace around items
// is ignored. nullopt when any item does not parse.
struct LogDirective {
  std::optional<LogLevel> default_level;  // a bare level item; Off when absent
  std::vector<std::pair<std::string, LogLevel>> targets;
};
std::optional<LogDirective> parse_log_directive(std::string_view text);

// Runs the set-up the first time any of these is called in the process; later calls do nothing.
// Set-up: choose_log_directive from WELKO_LOG, WELKO_LOG_LEVEL and `level`; an unparsable directive
// becomes "warn"; events then go to standard error, coloured unless NO_COLOR is non-empty.
// Thread-safe: concurrent first callers wait for the one that runs it.
void init_logging_once(std::optional<std::string_view> level);

// Before every request: runs init_logging_once(nullopt) when set-up has not run yet and WELKO_LOG
// or WELKO_LOG_LEVEL is set (to anything, even empty). After set-up: one atomic check.
void auto_init_logging();

// True exactly when WELKO_LOG_BODY is "1"; read at every call.
bool log_body_enabled();

// The text a body log event may carry: JSON bodies re-written compactly with every value whose
// lower-cased key contains "authorization", "api-key", "apikey", "key" or "token" replaced by "***"
// (at every depth); other text unchanged; then cut to at most 4096 bytes at a character boundary.
std::string body_for_log(std::string_view body);

// ---- Tests --------------------------------------------------------------------------------------

struct CapturedLogEvent {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, formatted value
  std::string spans;                                        // span context text, "" outside spans
};

// Test hook: while alive, the filter is `directive` and events are kept here instead of written
// to standard error. One at a time per process; not for library code.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::string_view directive);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  std::vector<CapturedLogEvent> events() const;
  // Events whose message is `message`.
  std::size_t count(std::string_view message) const;

 private:
  log_detail::CaptureSink* sink_;  // never freed (a late logger may still hold it)
};

}  // namespace welko::core
