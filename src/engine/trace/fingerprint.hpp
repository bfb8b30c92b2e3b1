#pragma once
// Request fingerprints: the canonical text of a request body, cut into 4096-byte blocks, each
// hashed under a key chained from the previous block's hash, so that two requests share their
// first n block hashes exactly when they share their first n blocks (up to collisions). Lets the
// trace layer compare request prefixes without keeping bodies. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/record_types.hpp"
#include "engine/trace/keyed_hash.hpp"

namespace welko::engine {

inline constexpr std::uint64_t kFingerprintBlockSize = 4096;

struct FingerprintConfig {
  std::uint64_t block_size = kFingerprintBlockSize;  // must be > 0
  std::uint64_t seed = 0;
};

struct RawFingerprint {
  Hash128 whole;
  std::vector<Hash128> blocks;
  std::uint64_t len_bytes = 0;
  std::uint64_t block_size = kFingerprintBlockSize;
};

// The canonical form of a request body at `depth` (0 for the body itself): objects keep their
// member order but drop "nonce", "requestId", "timestamp" and "request_id" at depth 0 and
// "requestId" / "request_id" deeper (exact names); arrays and objects put their contents one level
// deeper; scalars stay as they are.
core::JsonValue canonical_json(const core::JsonValue& value, int depth = 0);
// The compact text of canonical_json(body) in one pass, without building the copy.
std::string canonical_body_text(const core::JsonValue& body);

// Blocks of config.block_size bytes (the last holds the rest; no input, no blocks), block i
// hashed under fin(seed ^ low half of block i-1's hash) (0 before the first), and the whole input
// under fin(seed ^ 0x517cc1b727220a95).
RawFingerprint fingerprint_blocks(const FingerprintConfig& config, std::string_view bytes);

}  // namespace welko::engine
