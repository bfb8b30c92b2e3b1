#pragma once
// An object each thread owns, made on the thread's first use and freed when the thread ends,
// without a C++ thread_local destructor.
//
// Why not a plain `thread_local T` for a T with a destructor: the first touch of one on a thread
// registers its destructor with glibc (__cxa_thread_atexit_impl), which allocates, and glibc ends
// the whole process ("failed to register TLS destructor") when that allocation fails, before any
// code of ours could fail just the call. Here the thread-local part is one pointer, constant-
// initialised and trivially destructible: nothing is registered and nothing runs for it at exit.
// The object is made with `new`, so no memory is an ordinary std::bad_alloc that fails one call,
// and a thread's objects are freed by the destructor of one process-wide pthread key, made as the
// library is loaded (pthread_setspecific needs no allocation for the process's first 32 keys; past
// them it may fail for want of memory, and the object is then not made either).
//
// What glibc may still refuse with an abort: the first touch of any of the library's thread-local
// variables on a thread allocates the library's block of them when it was loaded with dlopen (a
// Python extension is), "cannot allocate memory for thread-local data". Keeping the variables few
// and small (pointers, flags) keeps that block small; it cannot be avoided here.
//
// Order at thread exit (glibc): the C++ thread_local destructors run first (__call_tls_dtors),
// the pthread key destructors after them. So an object here outlives every plain thread_local of
// its thread that has a destructor, and must not use one then, but through a trivially
// destructible flag that such a destructor sets. A thread's objects are freed last made, first
// freed, as C++ destroys its thread_locals. An object whose destructor uses another of the same
// thread already freed finds it gone (find() null), and get() makes it anew; that one is freed in
// the same pass, or in glibc's next round of key destructors (of at most
// PTHREAD_DESTRUCTOR_ITERATIONS, 4), past which it is leaked. Two objects whose destructors each
// make the other anew would never end: do not build such a pair.
//
// Never freed: the objects of a thread that ends otherwise than by returning from its function or
// by pthread_exit (the main thread at exit(): the process is ending), and every thread's when no
// pthread key could be made at load (all taken): they leak at thread exit instead of aborting.
// A forked child's one thread keeps the forking thread's objects (copies, as all its memory).
// The key's destructor is the library's code: the library must not be unloaded while a thread that
// used it lives (CPython never unloads an extension module).
//
// Use: `constinit thread_local ThreadOwned<T> t_name;` at namespace or block scope, then
// t_name.get() or t_name.find() on the thread whose object is wanted.

#include <new>

namespace welko::core {

namespace thread_owned_detail {

// One object of a thread's list, freed at the thread's exit by `free`.
struct Node {
  Node* next = nullptr;
  void (*free)(Node*) noexcept = nullptr;
};

// Puts `n` at the head of the calling thread's list, freed when the thread ends. False when the
// thread cannot be registered with the key (no memory); `n` is then not taken. Never throws.
bool adopt(Node* n) noexcept;

}  // namespace thread_owned_detail

template <class T>
class ThreadOwned {
 public:
  constexpr ThreadOwned() = default;
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  // This thread's object, made (value-initialised) on its first call on the thread. Throws
  // std::bad_alloc when it cannot be made (or whatever T's constructor throws); nothing is kept
  // then, and a later call tries again. Fast path: one load and one compare.
  T& get() {
    if (T* p = object_) [[likely]]
      return *p;
    return make();
  }

  // As get(), but null instead of an exception. For code that may not throw (a destructor): a
  // cache that is not there is simply not used.
  T* try_get() noexcept {
    if (T* p = object_) [[likely]]
      return p;
    try {
      return &make();
    } catch (...) {
      return nullptr;
    }
  }

  // This thread's object, or null when it has none: not made yet, or freed at the thread's exit.
  // Never makes one.
  T* find() const noexcept { return object_; }

 private:
  struct Holder final : thread_owned_detail::Node {
    T value{};
    ThreadOwned* owner = nullptr;  // the thread's own instance: freed on that thread only
  };

  static void free_holder(thread_owned_detail::Node* n) noexcept {
    auto* h = static_cast<Holder*>(n);
    // Cleared first: the object's destructor may look for itself, and must not find itself.
    h->owner->object_ = nullptr;
    delete h;
  }

  T& make() {
    auto* h = new Holder();
    h->owner = this;
    h->free = &free_holder;
    if (!thread_owned_detail::adopt(h)) {
      delete h;
      throw std::bad_alloc();
    }
    object_ = &h->value;
    return h->value;
  }

  T* object_ = nullptr;
};

}  // namespace welko::core
