#pragma once
// Record readers as member lists: a reader names its record's members once, in the order of its
// field table, and the field index picks the member, instead of one switch per record.
//
// Header-only so that each use inlines into its reader as the switch it replaces did; reading
// costs the same (records_bench, openai_bench). Pure; callable from any thread.

#include <cstddef>
#include <utility>

#include "core/json/json_reader.hpp"

namespace welko::core {

// Calls `fn(out.*M)` for the `i`-th of the member pointers and returns its result. The last
// member takes every index past the others, as the `default:` of a switch did: the field table
// must have exactly as many entries as there are members (callers check that at compile time).
template <auto First, auto... Rest, class T, class F>
decltype(auto) apply_member(T& out, std::size_t i, F&& fn) {
  if constexpr (sizeof...(Rest) == 0) {
    return fn(out.*First);
  } else {
    if (i == 0) return fn(out.*First);
    return apply_member<Rest...>(out, i - 1, std::forward<F>(fn));
  }
}

// Reads one member by the `read` overload for its type, found by argument-dependent lookup as in a
// hand-written reader (core records by their namespace, scalars and containers by json's).
struct ReadField {
  template <class M>
  bool operator()(json::Reader& f, M& m) const {
    using json::read;
    return read(f, m);
  }
};

// Reads `out` with json::read_struct over `Desc`, field i into the i-th member by `read_one`
// (derive from ReadField to read a member type that lookup cannot reach). Writes into `out` as it
// goes: read into a local and move it out on success where a failure must leave the target
// untouched. Same failures and texts as read_struct.
template <const json::StructDesc& Desc, auto... Members, class T, class ReadOne = ReadField>
bool read_members(json::Reader& r, T& out, ReadOne read_one = {}) {
  static_assert(Desc.fields.size() == sizeof...(Members), "one member per field, in field order");
  return json::read_struct(r, Desc, [&](json::Reader& f, std::size_t i) {
    return apply_member<Members...>(out, i, [&](auto& m) { return read_one(f, m); });
  });
}

// Reads a two-variant externally tagged enum over `desc` into `out.value`: variant 0 into an A by
// `read_a(reader, a)`, variant 1 into a B by `read_b(reader, b)`. `out` is set only on success.
template <class A, class B, class Out, class ReadA, class ReadB>
bool read_either(json::Reader& r, const json::EnumDesc& desc, Out& out, ReadA read_a,
                 ReadB read_b) {
  A a;
  B b;
  std::size_t variant = 0;
  if (!json::read_enum(r, desc, variant, [&](json::Reader& c, std::size_t v) {
        return v == 0 ? read_a(c, a) : read_b(c, b);
      })) {
    return false;
  }
  if (variant == 0) {
    out.value = std::move(a);
  } else {
    out.value = std::move(b);
  }
  return true;
}

}  // namespace welko::core
