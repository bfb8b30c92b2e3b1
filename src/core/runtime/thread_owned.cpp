#include "core/runtime/thread_owned.hpp"

#include <pthread.h>

namespace welko::core::thread_owned_detail {

namespace {

// The calling thread's objects, the last made first. Trivially destructible, so it can be read at
// any point of the thread's exit.
constinit thread_local Node* t_owned = nullptr;

// The key's destructor, run by glibc on an ending thread after its C++ thread_local destructors.
// Each object is unlinked before it is freed and the list is read again after, so that one made
// anew by a destructor here is freed in this same loop.
void free_thread_objects(void*) noexcept {
  while (Node* n = t_owned) {
    t_owned = n->next;
    n->free(n);
  }
}

struct ExitKey {
  pthread_key_t key{};
  bool made = false;
};

ExitKey make_exit_key() {
  ExitKey k;
  k.made = pthread_key_create(&k.key, &free_thread_objects) == 0;
  return k;
}

// Made as the library is loaded, before any thread of ours can exist: no guard, no lock, nothing a
// forked child could find held. Should every key be taken, threads' objects leak at their exit.
const ExitKey g_exit_key = make_exit_key();

}  // namespace

bool adopt(Node* n) noexcept {
  // The key's value only has to be non-null for glibc to call the destructor; it is set for the
  // thread's first object, and again for one made after the destructor emptied the list (glibc
  // clears the value before it calls the destructor, and runs it once more when it is set again).
  if (t_owned == nullptr && g_exit_key.made && pthread_setspecific(g_exit_key.key, &t_owned) != 0)
    return false;
  n->next = t_owned;
  t_owned = n;
  return true;
}

}  // namespace welko::core::thread_owned_detail
