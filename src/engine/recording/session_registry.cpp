/*
 * Keeps per-process session bookkeeping. A memory store gives each call registered under a session
 * a step number and keeps a bounded history of calls for each of a bounded number of sessions,
 * evicting the least recently used session. A prompt-based inferer assigns a call without an
 * explicit session id to the session whose remembered prompt is a prefix of the call's prompt. The
 * store and the inferer each guard their state with their own mutex, and the query functions read
 * whichever store is installed, returning empty results when it is not a MemorySessionStore.
 */
#include "engine/recording/session_registry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "core/json/json_writer.hpp"
#include "engine/recording/recording.hpp"

namespace welko::engine {

namespace {
// Process-wide counter that keeps generated ids distinct even when two calls read the same clock
// value.
std::atomic<std::uint64_t> g_session_counter{0};
}  // namespace

std::string_view session_source_name(SessionSource source) {
  return source == SessionSource::Inferred ? "Inferred" : "Explicit";
}

// Builds "call-<ns>-<n>"; a clock before the epoch is clamped to 0, so ns 5 and counter 0 give
// "call-5-0".
std::string new_session_call_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::uint64_t n = g_session_counter.fetch_add(1, std::memory_order_relaxed);
  return "call-" + std::to_string(ns > 0 ? static_cast<std::uint64_t>(ns) : 0) + "-" +
         std::to_string(n);
}

// --- Store --------------------------------------------------------------------------------------

void MemorySessionStore::touch_locked(const std::string& id) {
  // Linear search, so each touch costs time in proportion to the number of sessions held.
  auto it = std::find(recency_.begin(), recency_.end(), id);
  if (it != recency_.end()) recency_.erase(it);
  recency_.push_back(id);
}

// Adapts the bool form to register_session_call: true means Inferred, false means Explicit.
SessionCallEntry MemorySessionStore::register_call(std::string_view session_id,
                                                   std::optional<std::string_view> call_id,
                                                   bool inferred) {
  SessionCall call = register_session_call(
      session_id, call_id, inferred ? SessionSource::Inferred : SessionSource::Explicit);
  return SessionCallEntry{std::move(call.call_id), call.step};
}

SessionCall MemorySessionStore::register_session_call(std::string_view session_id,
                                                      std::optional<std::string_view> call_id,
                                                      SessionSource source) {
  const std::string id(session_id);
  SessionCall call;
  // The id and timestamp are made before the lock so that clock reads stay outside it.
  call.call_id = call_id ? std::string(*call_id) : new_session_call_id();
  call.recorded_at = recorded_at_now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    // Evict before the new id joins the recency order, so the new session is never the victim.
    while (sessions_.size() >= kMaxSessions && !recency_.empty()) {
      sessions_.erase(recency_.front());
      recency_.pop_front();
    }
    it = sessions_.emplace(id, Entry{}).first;
    it->second.source = source;
  }
  touch_locked(id);
  Entry& e = it->second;
  // The step is the number of calls registered to this session before this one, starting at 0 and
  // saturating at the uint32 maximum; e.g. the third call gets step 2.
  call.step = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(e.counter, std::numeric_limits<std::uint32_t>::max()));
  ++e.counter;
  // Only the most recent kMaxCallsPerSession calls are kept, while the counter keeps rising, so
  // steps continue past dropped history.
  if (e.calls.size() >= kMaxCallsPerSession) e.calls.pop_front();
  e.calls.push_back(call);
  return call;
}

std::vector<SessionView> MemorySessionStore::list() const {
  std::lock_guard lock(mu_);
  std::vector<SessionView> out;
  out.reserve(sessions_.size());
  // Listing does not touch the recency order, unlike calls().
  for (const auto& [id, e] : sessions_) {
    out.push_back(SessionView{id, e.source, {e.calls.begin(), e.calls.end()}});
  }
  return out;
}

std::vector<SessionCall> MemorySessionStore::calls(std::string_view session_id) {
  const std::string id(session_id);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {};
  // Reading a session's calls counts as a use and makes it the most recent, protecting it from
  // eviction.
  touch_locked(id);
  return {it->second.calls.begin(), it->second.calls.end()};
}

// --- Inferer ------------------------------------------------------------------------------------

void PromptSessionInferer::remember_locked(
    const std::vector<core::LanguageModelPromptMessage>& prompt, const std::string& session_id) {
  // Memory is kept newest first; when full, the oldest remembered prompt is dropped.
  if (memory_.size() >= kInfererMemory) memory_.pop_back();
  memory_.push_front(Remembered{prompt, session_id});
}

std::optional<ResolvedSession> PromptSessionInferer::resolve(
    const std::optional<std::string>& explicit_id,
    const std::vector<core::LanguageModelPromptMessage>& prompt) {
  std::lock_guard lock(mu_);
  // An explicit id always wins and is remembered even when inference is disabled, so a later call
  // without an id whose prompt extends this one can join it.
  if (explicit_id) {
    remember_locked(prompt, *explicit_id);
    return ResolvedSession{*explicit_id, false};
  }
  // With inference off, a call without an explicit id gets no session.
  if (!enabled_) return std::nullopt;
  std::string session;
  // Searches newest first; the first remembered prompt that has no more messages than the new one
  // and matches it message for message up to its own length wins, e.g. remembered [a, b] matches
  // new [a, b, c].
  for (const auto& m : memory_) {
    if (m.prompt.size() <= prompt.size() &&
        core::prompt_messages_eq(m.prompt, prompt, m.prompt.size())) {
      session = m.session_id;
      break;
    }
  }
  // No remembered prefix: a fresh "auto-call-..." id starts a new session.
  if (session.empty()) session = "auto-" + new_session_call_id();
  remember_locked(prompt, session);
  return ResolvedSession{std::move(session), true};
}

// --- Slots and queries --------------------------------------------------------------------------

void install_session_store() { set_session_store(std::make_shared<MemorySessionStore>()); }

void install_session_inferer(bool enabled) {
  set_session_inferer(std::make_shared<PromptSessionInferer>(enabled));
}

std::vector<SessionView> query_list_sessions() {
  // Any other installed store type, or none, yields an empty list instead of an error.
  auto store = std::dynamic_pointer_cast<MemorySessionStore>(current_session_store());
  return store ? store->list() : std::vector<SessionView>{};
}

std::vector<SessionCall> query_session_calls(std::string_view session_id) {
  auto store = std::dynamic_pointer_cast<MemorySessionStore>(current_session_store());
  return store ? store->calls(session_id) : std::vector<SessionCall>{};
}

namespace {

// Each call becomes an object with call_id, step written as a number, and recorded_at.
void write_calls(core::json::JsonWriter& w, const std::vector<SessionCall>& calls) {
  w.begin_array();
  for (const auto& c : calls) {
    w.begin_object();
    w.member_string("call_id", c.call_id);
    w.key("step");
    w.u64(c.step);
    w.member_string("recorded_at", c.recorded_at);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

// Writes an array of objects holding session_id, source ("Inferred" or "Explicit") and that
// session's calls array.
std::string write_session_views(const std::vector<SessionView>& views) {
  std::string out;
  core::json::JsonWriter w(out);
  w.begin_array();
  for (const auto& v : views) {
    w.begin_object();
    w.member_string("session_id", v.session_id);
    w.member_string("source", session_source_name(v.source));
    w.key("calls");
    write_calls(w, v.calls);
    w.end_object();
  }
  w.end_array();
  return out;
}

// Writes the calls as a bare JSON array, with no enclosing object.
std::string write_session_calls(const std::vector<SessionCall>& calls) {
  std::string out;
  core::json::JsonWriter w(out);
  write_calls(w, calls);
  return out;
}

}  // namespace welko::engine
