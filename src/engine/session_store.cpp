#include "engine/session_store.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace welko::engine {

namespace {
// Heap-allocated and never destroyed, like the other process-wide singletons.
template <class T>
struct Slot {
  std::shared_mutex mu;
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

Slot<SessionStore>& store_slot() {
  static auto* s = new Slot<SessionStore>;
  return *s;
}
Slot<SessionInferer>& inferer_slot() {
  static auto* s = new Slot<SessionInferer>;
  return *s;
}
}  // namespace

std::shared_ptr<SessionStore> current_session_store() { return store_slot().get(); }
void set_session_store(std::shared_ptr<SessionStore> store) { store_slot().set(std::move(store)); }
std::shared_ptr<SessionInferer> current_session_inferer() { return inferer_slot().get(); }
void set_session_inferer(std::shared_ptr<SessionInferer> inferer) {
  inferer_slot().set(std::move(inferer));
}

std::optional<ResolvedSession> resolve_session_id(
    const std::optional<std::string>& explicit_id,
    const std::vector<core::LanguageModelPromptMessage>& prompt) {
  if (auto inferer = current_session_inferer()) return inferer->resolve(explicit_id, prompt);
  if (explicit_id) return ResolvedSession{*explicit_id, false};
  return std::nullopt;
}

SessionCallEntry register_session_call(SessionStore& store, std::string_view session_id,
                                       std::optional<std::string_view> call_id, bool inferred) {
  return store.register_call(session_id, call_id, inferred);
}

}  // namespace welko::engine
