#pragma once
// The concrete session store and session inferer behind the engine's session slots, and the
// queries the module answers from them.
//
// MemorySessionStore keeps at most 256 sessions (the least recently used goes first; a query of a
// session counts as use) of at most 64 calls each (the oldest call goes first; steps keep
// counting). PromptSessionInferer remembers the last 64 resolved prompts with their session ids:
// an explicit id always wins and is remembered; with inference on, a call whose prompt extends a
// remembered one joins its session, and any other call starts "auto-call-{ns}-{n}". Each holds one
// mutex for a whole operation. Thread-safe.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records/prompt.hpp"
#include "engine/recording/session_store.hpp"

namespace welko::engine {

inline constexpr std::size_t kMaxSessions = 256;
inline constexpr std::size_t kMaxCallsPerSession = 64;
inline constexpr std::size_t kInfererMemory = 64;

enum class SessionSource : std::uint8_t { Explicit, Inferred };
std::string_view session_source_name(SessionSource source);  // "Explicit", "Inferred"

struct SessionCall {
  std::string call_id;  // the recorder's call id, or one made by the store
  std::uint32_t step = 0;
  std::string recorded_at;  // as a Recording's recorded_at
  bool operator==(const SessionCall&) const = default;
};

struct SessionView {
  std::string session_id;
  SessionSource source = SessionSource::Explicit;
  std::vector<SessionCall> calls;  // oldest first
};

// "call-{ns}-{n}" from the sessions' own counter (not the recorder's).
std::string new_session_call_id();

class MemorySessionStore final : public SessionStore {
 public:
  SessionCallEntry register_call(std::string_view session_id,
                                 std::optional<std::string_view> call_id, bool inferred) override;
  SessionCall register_session_call(std::string_view session_id,
                                    std::optional<std::string_view> call_id, SessionSource source);
  // Copies of every session's calls, in no defined order; recency unchanged.
  std::vector<SessionView> list() const;
  // A copy of the session's calls, oldest first (empty when unknown); the session becomes the
  // most recently used.
  std::vector<SessionCall> calls(std::string_view session_id);

 private:
  struct Entry {
    std::deque<SessionCall> calls;
    std::uint64_t counter = 0;
    SessionSource source = SessionSource::Explicit;
  };
  void touch_locked(const std::string& id);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;  // guarded by mu_
  std::deque<std::string> recency_;                  // guarded by mu_; least recent first
};

class PromptSessionInferer final : public SessionInferer {
 public:
  explicit PromptSessionInferer(bool enabled) : enabled_(enabled) {}
  std::optional<ResolvedSession> resolve(
      const std::optional<std::string>& explicit_id,
      const std::vector<core::LanguageModelPromptMessage>& prompt) override;
  bool enabled() const { return enabled_; }

 private:
  struct Remembered {
    std::vector<core::LanguageModelPromptMessage> prompt;
    std::string session_id;
  };
  void remember_locked(const std::vector<core::LanguageModelPromptMessage>& prompt,
                       const std::string& session_id);

  const bool enabled_;
  std::mutex mu_;
  std::deque<Remembered> memory_;  // guarded by mu_; newest first
};

// Installs a new store / a new inferer in the engine's slots, replacing the previous one.
void install_session_store();
void install_session_inferer(bool enabled);

// The installed store's sessions and one session's calls; empty without a store.
std::vector<SessionView> query_list_sessions();
std::vector<SessionCall> query_session_calls(std::string_view session_id);

// Compact JSON arrays: {"session_id","source","calls"} and {"call_id","step","recorded_at"}.
std::string write_session_views(const std::vector<SessionView>& views);
std::string write_session_calls(const std::vector<SessionCall>& calls);

}  // namespace welko::engine
