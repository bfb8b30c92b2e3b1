#pragma once
// LostCalls: the calls whose record a recorder gave up on because memory ran out, remembered
// without allocating, so that their later events are dropped: otherwise a later event would start
// a placeholder record, written as if it were the call's whole record.
//
// A fixed ring of the call ids' hashes, made with its owner: remembering allocates nothing. Once
// kLostCallsKept calls are remembered the oldest is forgotten (a late event of that call may then
// start a placeholder again), and a call whose id hashes like a remembered one's loses its record
// too (one chance in 2^64 per pair). Not thread-safe: its owner guards it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace welko::engine {

inline constexpr std::size_t kLostCallsKept = 1024;

class LostCalls {
 public:
  // Remembers `call_id`; false when it is remembered already.
  bool add(std::string_view call_id) noexcept;
  bool contains(std::string_view call_id) const noexcept;
  bool empty() const noexcept { return size_ == 0; }

 private:
  std::array<std::uint64_t, kLostCallsKept> hashes_{};
  std::size_t next_ = 0;  // where the next one goes: the oldest once the ring is full
  std::size_t size_ = 0;
};

}  // namespace welko::engine
