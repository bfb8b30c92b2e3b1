#include "core/log/logging.hpp"

#include <unistd.h>

#include <boost/json/value.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/runtime/fork_guard.hpp"
#include "core/text/text_helpers.hpp"
#include "core/text/utf8.hpp"
#include "core/time/calendar.hpp"

namespace welko::core {

namespace log_detail {
std::atomic<std::uint8_t> g_min_enabled_level{static_cast<std::uint8_t>(LogLevel::Off)};

// A test capture's events. Shells are never freed: a thread that loaded the config naming one
// may still push into it after the capture ended (it then finds `closed`).
struct CaptureSink {
  core::ForkSafeSharedMutex mu;
  bool closed = false;                   // guarded by mu
  std::vector<CapturedLogEvent> events;  // guarded by mu
};
}  // namespace log_detail

namespace {

// Filter and sink state must survive fork(): a lock that another thread holds at the fork stays
// held in the child, whose first log line would then hang. So the logging path takes no lock that
// a fork could leave taken:
// - the filter is an immutable LogConfig behind an atomic pointer, replaced whole by set-up and by
//   test captures (a reader loads the pointer and needs no lock: an enabled site costs one load,
//   not a shared lock's atomic write on a line every logging thread shares);
// - a line goes out in one fwrite: stdio locks the stream for the whole call, so lines of
//   different threads never interleave, and the C library re-initialises its stream locks in a
//   forked child;
// - the few locks left (replacing the config, a test capture's event list) are fork-safe ones.

using log_detail::CaptureSink;
std::uint8_t min_level_of_filter(const LogDirective& d);

struct LogConfig {
  LogDirective installed;  // what set-up chose; nothing enabled before it runs
  bool colour = false;
  CaptureSink* capture = nullptr;  // tests only: events go here instead of standard error
  LogDirective capture_filter;     // in force while `capture` is set

  const LogDirective& filter() const { return capture != nullptr ? capture_filter : installed; }
};

// Null until set-up or a capture publishes one. Replaced configs are leaked, never freed: a reader
// holds one without a lock. That is one per process plus two per test capture.
constinit std::atomic<const LogConfig*> g_config{nullptr};
constinit core::ForkSafeSharedMutex g_config_writers;  // one replacement at a time

// Publishes a copy of the current config changed by `edit`, and the matching cheap-check level.
template <class Edit>
void publish_config(Edit&& edit) {
  std::unique_lock g(g_config_writers);
  const LogConfig* old = g_config.load(std::memory_order_acquire);
  auto* next = old != nullptr ? new LogConfig(*old) : new LogConfig();
  edit(*next);
  g_config.store(next, std::memory_order_release);
  log_detail::g_min_enabled_level.store(min_level_of_filter(next->filter()),
                                        std::memory_order_relaxed);
}

std::atomic<bool> g_setup_done{false};
std::once_flag g_setup_once;  // pthread_once: a set-up cut short by a fork runs again in the child

// A variable that is unset or not valid UTF-8 counts as unset.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  const std::string_view text(v);
  if (check_utf8(text)) return std::nullopt;
  return text;
}

// Empty or only Unicode White_Space (a variable holding a no-break space is as blank as one holding
// spaces). A byte that does not start a well-formed character counts as text.
bool blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<LogLevel> parse_level(std::string_view s) {
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  if (lower == "off") return LogLevel::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    if (!(std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

std::uint8_t min_level_of_filter(const LogDirective& d) {
  std::uint8_t m = static_cast<std::uint8_t>(d.default_level.value_or(LogLevel::Off));
  for (const auto& [target, level] : d.targets) m = std::min(m, static_cast<std::uint8_t>(level));
  return m;
}

bool filter_allows(const LogDirective& d, LogLevel level, std::string_view target) {
  // The longest matching target prefix decides; without one, the bare level.
  const std::pair<std::string, LogLevel>* best = nullptr;
  for (const auto& item : d.targets) {
    if (target.substr(0, item.first.size()) == item.first &&
        (best == nullptr || item.first.size() > best->first.size()))
      best = &item;
  }
  const LogLevel allowed = best ? best->second : d.default_level.value_or(LogLevel::Off);
  return allowed != LogLevel::Off && level >= allowed;
}

// How a level is shown, indexed by LogLevel: its name padded to five columns and its colour.
struct LevelStyle {
  std::string_view name;
  std::string_view colour;
};
constexpr LevelStyle kLevelStyles[] = {
    {"TRACE", "\x1b[35m"}, {"DEBUG", "\x1b[34m"}, {" INFO", "\x1b[32m"},
    {" WARN", "\x1b[33m"}, {"ERROR", "\x1b[31m"}, {"  OFF", ""},
};
static_assert(std::size(kLevelStyles) == static_cast<std::size_t>(LogLevel::Off) + 1);

const LevelStyle& level_style(LogLevel l) {
  const auto i = static_cast<std::size_t>(l);
  return kLevelStyles[i < std::size(kLevelStyles) ? i : std::size(kLevelStyles) - 1];
}

// Field values: numbers and booleans bare, strings quoted and escaped, so a value can never start
// a new log line.
void format_value(std::string& out, const LogField& f) {
  char buf[32];
  switch (f.kind) {
    case LogField::Kind::I64: {
      auto r = std::to_chars(buf, buf + sizeof buf, f.i64);
      out.append(buf, r.ptr);
      break;
    }
    case LogField::Kind::U64: {
      auto r = std::to_chars(buf, buf + sizeof buf, f.u64);
      out.append(buf, r.ptr);
      break;
    }
    case LogField::Kind::F64:
      core::json::write_f64(out, f.f64);
      break;
    case LogField::Kind::Bool:
      out.append(f.b ? "true" : "false");
      break;
    case LogField::Kind::Str:
      core::json::write_escaped_string(out, f.str);
      break;
  }
}

void append_rfc3339_micros(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  const CivilDate d = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
                static_cast<long long>(d.year), d.month, d.day, static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
                static_cast<long long>(frac));
  out.append(buf);
}

boost::json::value redact_json_for_log(const boost::json::value& v) {
  static constexpr std::string_view kSensitive[] = {"authorization", "api-key", "apikey", "key",
                                                    "token"};
  if (const auto* obj = v.if_object()) {
    boost::json::object out;
    out.reserve(obj->size());
    for (const auto& member : *obj) {
      std::string lower(member.key());
      for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      bool sensitive = false;
      for (auto frag : kSensitive) sensitive = sensitive || lower.find(frag) != std::string::npos;
      // emplace keeps a repeated key's first place; the value parsed for it is already the later
      // one.
      out.emplace(member.key(),
                  sensitive ? boost::json::value("***") : redact_json_for_log(member.value()));
    }
    return out;
  }
  if (const auto* arr = v.if_array()) {
    boost::json::array out;
    out.reserve(arr->size());
    for (const auto& e : *arr) out.push_back(redact_json_for_log(e));
    return out;
  }
  return v;
}

void install(const LogDirective& directive) {
  const std::optional<std::string_view> no_color = env("NO_COLOR");
  const bool colour = !(no_color && !no_color->empty());
  // While a test capture is active its filter stays in force; the set-up takes over at its end.
  publish_config([&](LogConfig& c) {
    c.installed = directive;
    c.colour = colour;
  });
}

}  // namespace

bool log_enabled(LogLevel level, std::string_view target) {
  if (!log_level_maybe_enabled(level)) return false;
  const LogConfig* c = g_config.load(std::memory_order_acquire);
  return c != nullptr && filter_allows(c->filter(), level, target);
}

void log_event(LogLevel level, std::string_view target, const LogSpan* span,
               std::string_view message, std::initializer_list<LogField> fields) {
  const LogConfig* c = g_config.load(std::memory_order_acquire);
  if (c == nullptr || !filter_allows(c->filter(), level, target)) return;
  if (c->capture != nullptr) {
    CapturedLogEvent e{level, std::string(target), std::string(message), {}, {}};
    for (const auto& f : fields) {
      std::string v;
      format_value(v, f);
      e.fields.emplace_back(std::string(f.name), std::move(v));
    }
    if (span != nullptr) span->append_context(e.spans);
    std::unique_lock g(c->capture->mu);
    if (!c->capture->closed) c->capture->events.push_back(std::move(e));
    return;
  }
  const bool colour = c->colour;
  std::string line;
  line.reserve(160);
  if (colour) line.append("\x1b[2m");
  append_rfc3339_micros(line, std::chrono::system_clock::now());
  if (colour) line.append("\x1b[0m");
  line.push_back(' ');
  if (colour) line.append(level_style(level).colour);
  line.append(level_style(level).name);
  if (colour) line.append("\x1b[0m");
  line.push_back(' ');
  if (span != nullptr && span->enabled()) {
    span->append_context(line);
    line.append(": ");
  }
  if (colour) line.append("\x1b[2m");
  line.append(target);
  line.append(":");
  if (colour) line.append("\x1b[0m");
  line.push_back(' ');
  line.append(message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.name);
    line.push_back('=');
    format_value(line, f);
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSpan::LogSpan(LogLevel level, std::string_view target, std::string_view name,
                 std::initializer_list<LogField> fields, const LogSpan* parent)
    : parent_(parent) {
  if (!log_level_maybe_enabled(level) || !log_enabled(level, target)) return;
  enabled_ = true;
  name_.assign(name);
  fields_.reserve(fields.size());
  for (const auto& f : fields) {
    std::string v;
    format_value(v, f);
    fields_.emplace_back(std::string(f.name), std::move(v));
  }
}

void LogSpan::record(const LogField& field) {
  if (!enabled_) return;
  std::string v;
  format_value(v, field);
  for (auto& [n, value] : fields_) {
    if (n == field.name) {
      value = std::move(v);
      return;
    }
  }
  fields_.emplace_back(std::string(field.name), std::move(v));
}

void LogSpan::append_context(std::string& out) const {
  if (parent_ != nullptr && parent_->enabled()) {
    parent_->append_context(out);
    if (enabled_) out.push_back(':');
  }
  if (!enabled_) return;
  out.append(name_);
  if (fields_.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& [n, v] : fields_) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(n).push_back('=');
    out.append(v);
  }
  out.push_back('}');
}

std::string choose_log_directive(std::optional<std::string_view> welko_log,
                                 std::optional<std::string_view> welko_log_level,
                                 std::optional<std::string_view> level) {
  if (welko_log && !blank(*welko_log)) return std::string(*welko_log);
  std::string_view chosen = "warn";
  if (welko_log_level && !blank(*welko_log_level)) {
    chosen = *welko_log_level;
  } else if (level) {
    chosen = *level;
  }
  return "welko=" + std::string(chosen);
}

std::optional<LogDirective> parse_log_directive(std::string_view text) {
  LogDirective d;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string_view item = trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) {
        d.default_level = *l;
      } else if (valid_target(item)) {
        d.targets.emplace_back(std::string(item), LogLevel::Trace);
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(item.substr(0, eq));
    const auto l = parse_level(trim(item.substr(eq + 1)));
    if (!l || !valid_target(target)) return std::nullopt;
    d.targets.emplace_back(std::string(target), *l);
  }
  return d;
}

void init_logging_once(std::optional<std::string_view> level) {
  std::call_once(g_setup_once, [&] {
    const std::string text = choose_log_directive(env("WELKO_LOG"), env("WELKO_LOG_LEVEL"), level);
    auto directive = parse_log_directive(text);
    if (!directive) {
      directive = LogDirective{};
      directive->default_level = LogLevel::Warn;
    }
    install(*directive);
    g_setup_done.store(true, std::memory_order_release);
  });
}

void auto_init_logging() {
  if (g_setup_done.load(std::memory_order_acquire)) return;
  if (env("WELKO_LOG") || env("WELKO_LOG_LEVEL")) init_logging_once(std::nullopt);
}

bool log_body_enabled() {
  const auto v = env("WELKO_LOG_BODY");
  return v && *v == "1";
}

std::string body_for_log(std::string_view body) {
  std::string text;
  if (auto parsed = core::json::parse_value(body); parsed.ok()) {
    core::json::write_value(text, redact_json_for_log(*parsed));
  } else {
    text.assign(body);
  }
  text.resize(truncate_at_char_boundary(text, kLogBodyLimit));
  return text;
}

ScopedLogCapture::ScopedLogCapture(std::string_view directive) : sink_(new CaptureSink()) {
  auto d = parse_log_directive(directive);
  LogDirective filter = d ? std::move(*d) : LogDirective{LogLevel::Warn, {}};
  publish_config([&](LogConfig& c) {
    c.capture = sink_;
    c.capture_filter = std::move(filter);
  });
}

ScopedLogCapture::~ScopedLogCapture() {
  publish_config([](LogConfig& c) {
    c.capture = nullptr;
    c.capture_filter = LogDirective{};
  });
  std::unique_lock g(sink_->mu);
  sink_->closed = true;
  std::vector<CapturedLogEvent>().swap(sink_->events);  // the shell stays (see CaptureSink)
}

std::vector<CapturedLogEvent> ScopedLogCapture::events() const {
  std::shared_lock g(sink_->mu);
  return sink_->events;
}

std::size_t ScopedLogCapture::count(std::string_view message) const {
  std::size_t n = 0;
  for (const auto& e : events()) n += e.message == message;
  return n;
}

}  // namespace welko::core
