#pragma once
// Result<T>: a value or a CoreError. Every fallible library call returns one. Reading the
// alternative a Result does not hold (value() on an error, error() on a value) is a bug in the
// caller: it asserts in debug builds and is undefined in release builds.

#include <cassert>
#include <utility>
#include <variant>

#include "core/core_error.hpp"

namespace welko::core {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  // By reference, not by value: a parameter taken by value costs a second move of the whole value
  // on every `return value;`, and some values (a generation result with its texts, JSON trees and
  // header map) take hundreds of instructions to move.
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok() && "value() on a Result holding an error");
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    assert(ok() && "value() on a Result holding an error");
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    assert(ok() && "value() on a Result holding an error");
    return std::move(*std::get_if<0>(&v_));
  }
  T* operator->() {
    assert(ok() && "value() on a Result holding an error");
    return std::get_if<0>(&v_);
  }
  const T* operator->() const {
    assert(ok() && "value() on a Result holding an error");
    return std::get_if<0>(&v_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(value()); }

  CoreError& error() & {
    assert(!ok() && "error() on a Result holding a value");
    return *std::get_if<1>(&v_);
  }
  const CoreError& error() const& {
    assert(!ok() && "error() on a Result holding a value");
    return *std::get_if<1>(&v_);
  }
  CoreError&& error() && {
    assert(!ok() && "error() on a Result holding a value");
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  std::variant<T, CoreError> v_;
};

struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace welko::core

// Propagates the error of a Result expression; otherwise yields nothing.
#define WELKO_TRY_STATUS(expr)                                      \
  do {                                                              \
    auto welko_try_r_ = (expr);                                     \
    if (!welko_try_r_.ok()) return std::move(welko_try_r_).error(); \
  } while (0)
