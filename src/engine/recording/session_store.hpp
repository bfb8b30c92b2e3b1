#pragma once
// Sessions as the engine sees them: the session store and session inferer interfaces, their
// process-wide slots, and the two steps every text call runs (resolve, then register).
// The concrete store (at most 256 sessions of 64 calls) and inferer live with the recorders; until
// one is installed these hooks do nothing. Slots are guarded by fork-safe read-write locks (a
// forked child never finds one held); every function here is callable from any thread and takes
// only short locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/prompt.hpp"

namespace welko::engine {

// One call's place in its session.
struct SessionCallEntry {
  std::optional<std::string> call_id;  // absent when the call was not recorded
  std::uint32_t step = 0;              // counted per session
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Registers a call in `session_id` (creating the session when new) and returns its entry.
  // Runs under the store's own lock; never fails.
  virtual SessionCallEntry register_call(std::string_view session_id,
                                         std::optional<std::string_view> call_id,
                                         bool inferred) = 0;
};

// A resolved session: its id, and whether it was inferred rather than given by the caller.
struct ResolvedSession {
  std::string session_id;
  bool inferred = false;
};

class SessionInferer {
 public:
  virtual ~SessionInferer() = default;
  // Decides the session of a call: an explicit id is remembered and returned (not inferred);
  // otherwise, when inference is on, the session of an earlier prompt this one extends, or a new
  // id (inferred). None when inference is off and no id was given. Guards its memory itself.
  virtual std::optional<ResolvedSession> resolve(
      const std::optional<std::string>& explicit_id,
      const std::vector<core::LanguageModelPromptMessage>& prompt) = 0;
};

// The installed store (shared), or null.
std::shared_ptr<SessionStore> current_session_store();
// Installs `store`, replacing the previous one (null removes it).
void set_session_store(std::shared_ptr<SessionStore> store);

// The installed inferer (shared), or null.
std::shared_ptr<SessionInferer> current_session_inferer();
// Installs `inferer`, replacing the previous one (null removes it).
void set_session_inferer(std::shared_ptr<SessionInferer> inferer);

// With an inferer installed, its decision; without one, the explicit id (not inferred) or none.
// The first call of the process reads WELKO_SESSION_INFER once: exactly "1" installs an enabled
// inferer unless one (enabled or not) is installed already.
std::optional<ResolvedSession> resolve_session_id(
    const std::optional<std::string>& explicit_id,
    const std::vector<core::LanguageModelPromptMessage>& prompt);

// Registers the call in `store`; the engine uses only the entry's step.
SessionCallEntry register_session_call(SessionStore& store, std::string_view session_id,
                                       std::optional<std::string_view> call_id, bool inferred);

}  // namespace welko::engine
