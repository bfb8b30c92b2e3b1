#pragma once
// TraceStore: the in-memory store of one traced model's TraceRecords (at most `cap`, oldest
// evicted first) with a ring of prefix slots (`cap` slots, at most `per_scope_cap` live per cache
// scope) that answers "which earlier request of this scope shares the longest block prefix". It
// also answers the aggregate, session-chain and export reports.
//
// Threads: every operation takes the store's one mutex for its whole length and calls out of the
// store under none; any number of threads may use one store.
//
// Bounds: records, ring slots and live slots per scope stay within their capacities under any
// number of calls; the block index holds the live slots' entries plus stale ones, and is rebuilt
// once more than a quarter of it is stale, so it stays within a constant factor of the live
// entries.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "engine/trace/keyed_hash.hpp"
#include "engine/trace/trace_record.hpp"

namespace welko::engine {

inline constexpr std::size_t kTraceStoreCap = 2048;
inline constexpr std::size_t kTraceStorePerScopeCap = 512;

class TraceStore;

// Where a traced model hands its records. TraceStore is the only implementation; the traced
// model asks as_trace_store() for the store's own queries (prefix match, scope count).
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void ingest(TraceRecord record) = 0;
  virtual TraceStore* as_trace_store() { return nullptr; }
};

// The best earlier slot of a scope sharing the query's first block.
struct PriorMatch {
  std::optional<std::string> session_id;
  std::uint32_t lcp_blocks = 0;  // >= 1
  std::uint64_t lcp_bytes = 0;   // lcp_blocks * the query's block size
};

struct PrefixLookup {
  std::optional<PriorMatch> match;
  bool expired = false;  // only without a match: a slot shared the first block but was too old
};

class TraceStore final : public TraceSink {
 public:
  // Both capacities must be positive (asserted).
  TraceStore(std::size_t cap, std::size_t per_scope_cap);

  void ingest(TraceRecord record) override;
  TraceStore* as_trace_store() override { return this; }

  // Slots of `scope_key` whose first block equals blocks[0] and that are at most `ttl_ms` old at
  // `now_mono_ms`; the longest shared prefix wins, on a tie the later one.
  PrefixLookup match_prefix(std::uint64_t scope_key, const std::vector<Hash128>& blocks,
                            std::uint64_t block_size, std::uint64_t now_mono_ms,
                            std::uint64_t ttl_ms);
  // Live slots of the scope; 0 for an unknown scope.
  std::size_t scope_count(std::uint64_t scope_key) const;
  // Empties records, sessions and ring; the capacities stay.
  void clear();
  // Per (provider, model) group in byte order of provider then model, over the records `filter`
  // passes.
  std::vector<TraceStats> aggregate(const TraceFilter& filter) const;
  // The chain of a session, none when the store holds no record of it.
  std::optional<SessionChainView> session_chain(std::string_view session_id) const;
  // Every record, oldest first, one JSON object and a line feed each; "" when empty.
  std::string export_jsonl() const;

  std::size_t record_count() const;
  // Entries of the block index (live and stale); for the bounds test.
  std::size_t index_entry_count() const;

 private:
  struct Slot {
    bool occupied = false;
    std::vector<Hash128> blocks;
    std::optional<std::string> session_id;
    std::uint64_t scope_key = 0;
    std::uint64_t len_bytes = 0;
    std::uint64_t sent_mono_ms = 0;
    std::uint32_t generation = 0;
  };
  struct IndexEntry {
    std::uint32_t slot;
    std::uint32_t generation;
    std::uint32_t position;
  };
  struct KeyHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const {
      return std::hash<std::uint64_t>()(k.first * 0x9e3779b97f4a7c15ULL ^ k.second);
    }
  };
  using IndexKey = std::pair<std::uint64_t, std::uint64_t>;

  void reset_ring_locked();
  void empty_slot_locked(std::size_t i);
  void check_index_locked();
  void rebuild_index_locked();

  const std::size_t cap_;
  const std::size_t per_scope_cap_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  std::unordered_map<IndexKey, std::vector<IndexEntry>, KeyHash> block_index_;
  std::size_t index_entries_ = 0;
  // Live slots per scope as (sent_mono_ms, slot index): the count, and the oldest first. A scope
  // leaves the map when its last slot goes.
  std::unordered_map<std::uint64_t, std::set<std::pair<std::uint64_t, std::uint32_t>>> scopes_;
  std::uint64_t write_seq_ = 0;
  std::uint64_t stale_ = 0;
  std::deque<std::shared_ptr<const TraceRecord>> records_;
  std::unordered_map<std::string, std::vector<std::string>> sessions_;
};

std::shared_ptr<TraceStore> trace_store_default();

}  // namespace welko::engine
