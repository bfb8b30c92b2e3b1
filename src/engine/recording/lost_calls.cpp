/*
 * Keeps a fixed ring of call-id hashes: add writes at next_ and wraps round, overwriting the
 * oldest, and contains scans the first size_ slots.
 */
#include "engine/recording/lost_calls.hpp"

#include <algorithm>
#include <functional>

namespace welko::engine {

namespace {

std::uint64_t hash_of(std::string_view call_id) noexcept {
  return std::hash<std::string_view>{}(call_id);
}

}  // namespace

bool LostCalls::add(std::string_view call_id) noexcept {
  if (contains(call_id)) return false;
  hashes_[next_] = hash_of(call_id);
  next_ = (next_ + 1) % hashes_.size();
  // size_ stops at the ring's length, so contains then scans the whole full ring.
  size_ = std::min(size_ + 1, hashes_.size());
  return true;
}

bool LostCalls::contains(std::string_view call_id) const noexcept {
  if (size_ == 0) return false;
  const std::uint64_t h = hash_of(call_id);
  return std::find(hashes_.begin(), hashes_.begin() + static_cast<std::ptrdiff_t>(size_), h) !=
         hashes_.begin() + static_cast<std::ptrdiff_t>(size_);
}

}  // namespace welko::engine
