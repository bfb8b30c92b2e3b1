#include "engine/recording/session_store.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/runtime/fork_guard.hpp"
#include "engine/recording/session_registry.hpp"

namespace welko::engine {

namespace {
// A fork-safe lock: a std::shared_mutex taken by another thread reading or replacing a slot at a
// fork stays taken in the child, and the child's next call would wait on it for ever.
template <class T>
struct Slot {
  core::ForkSafeSharedMutex mu;
  std::shared_ptr<T> value;  // guarded by mu

  std::shared_ptr<T> get() {
    std::shared_lock lock(mu);
    return value;
  }
  void set(std::shared_ptr<T> v) {
    {
      std::unique_lock lock(mu);
      v.swap(value);
    }
    // The previous value is released outside the lock.
  }
};

// Constant-initialised (no static guard that a fork could leave taken) and never destroyed, like
// the other process-wide singletons: calls may still read a slot while the process exits.
template <class T>
union SlotStorage {
  constexpr SlotStorage() : slot() {}
  ~SlotStorage() {}
  Slot<T> slot;
};
constinit SlotStorage<SessionStore> g_store_slot;
constinit SlotStorage<SessionInferer> g_inferer_slot;

Slot<SessionStore>& store_slot() { return g_store_slot.slot; }
Slot<SessionInferer>& inferer_slot() { return g_inferer_slot.slot; }
}  // namespace

std::shared_ptr<SessionStore> current_session_store() { return store_slot().get(); }
void set_session_store(std::shared_ptr<SessionStore> store) { store_slot().set(std::move(store)); }
std::shared_ptr<SessionInferer> current_session_inferer() { return inferer_slot().get(); }
void set_session_inferer(std::shared_ptr<SessionInferer> inferer) {
  inferer_slot().set(std::move(inferer));
}

namespace {
std::atomic<bool> g_env_checked{false};

// WELKO_SESSION_INFER is read once, at the first call of the process: exactly "1" turns inference
// on unless an inferer (on or off) was installed before. Later changes of the variable are not
// seen.
void apply_env_switch_once() {
  if (g_env_checked.load(std::memory_order_acquire)) return;
  if (g_env_checked.exchange(true, std::memory_order_acq_rel)) return;
  const char* v = std::getenv("WELKO_SESSION_INFER");
  if (v != nullptr && std::string_view(v) == "1" && !current_session_inferer()) {
    install_session_inferer(true);
  }
}
}  // namespace

std::optional<ResolvedSession> resolve_session_id(
    const std::optional<std::string>& explicit_id,
    const std::vector<core::LanguageModelPromptMessage>& prompt) {
  apply_env_switch_once();
  if (auto inferer = current_session_inferer()) return inferer->resolve(explicit_id, prompt);
  if (explicit_id) return ResolvedSession{*explicit_id, false};
  return std::nullopt;
}

SessionCallEntry register_session_call(SessionStore& store, std::string_view session_id,
                                       std::optional<std::string_view> call_id, bool inferred) {
  return store.register_call(session_id, call_id, inferred);
}

}  // namespace welko::engine
