/*
 * Keeps a traced model's records in a deque capped at cap_, and alongside it a ring of cap_ prefix
 * slots that holds each request's block hashes for longest-prefix lookups. Block hashes are
 * indexed by (scope, low half of the hash), and every index entry stores its slot's generation.
 * When a slot is overwritten or emptied, its old entries stop matching and are counted as stale,
 * and the index is rebuilt once stale entries exceed a quarter of it. Records and slots are
 * evicted independently: records oldest first by count, slots by a round-robin cursor plus a
 * per-scope limit. sessions_ lists the call ids of each session for session_chain. Every public
 * method holds mu_ for its whole body.
 */
#include "engine/trace/trace_store.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "core/json/json_writer.hpp"

namespace welko::engine {

// The assert is active only in debug builds; reset_ring_locked sizes the ring to cap_ unoccupied
// slots.
TraceStore::TraceStore(std::size_t cap, std::size_t per_scope_cap)
    : cap_(cap), per_scope_cap_(per_scope_cap) {
  assert(cap > 0 && per_scope_cap > 0 && "trace store capacities must be positive");
  reset_ring_locked();
}

std::shared_ptr<TraceStore> trace_store_default() {
  return std::make_shared<TraceStore>(kTraceStoreCap, kTraceStorePerScopeCap);
}

// Slots go back to generation 0, which is only sound because the index is cleared in the same
// step, so no old entry can match a reset generation.
void TraceStore::reset_ring_locked() {
  slots_.assign(cap_, Slot{});
  block_index_.clear();
  index_entries_ = 0;
  scopes_.clear();
  write_seq_ = 0;
  stale_ = 0;
}

// Drops the slot's content from the scope counts; its index entries stay behind, counted stale
// now rather than when a lookup trips over them, so that entries of scopes no one looks up again
// are reclaimed too.
void TraceStore::empty_slot_locked(std::size_t i) {
  Slot& s = slots_[i];
  if (!s.occupied) return;
  auto it = scopes_.find(s.scope_key);
  if (it != scopes_.end()) {
    // Removes exactly the (sent_mono_ms, index) pair that ingest inserted for this slot.
    it->second.erase({s.sent_mono_ms, static_cast<std::uint32_t>(i)});
    if (it->second.empty()) scopes_.erase(it);
  }
  // One stale entry per block, matching the one entry per block that ingest added.
  stale_ += s.blocks.size();
  s.occupied = false;
  s.blocks.clear();
  s.blocks.shrink_to_fit();
  s.session_id.reset();
}

// The hex hashes are parsed and the record is moved into a shared pointer before locking, which
// keeps that work outside the mutex; scope is read first because record is moved from afterwards.
void TraceStore::ingest(TraceRecord record) {
  std::vector<Hash128> blocks;
  blocks.reserve(record.fingerprint.block_hashes.size());
  for (const auto& h : record.fingerprint.block_hashes) blocks.push_back(parse_hex128(h));
  const std::uint64_t scope = record.scope_key;
  auto shared = std::make_shared<const TraceRecord>(std::move(record));

  std::lock_guard lock(mu_);
  // A full scope gives up its oldest slot first (earliest send, then lowest index).
  if (auto it = scopes_.find(scope); it != scopes_.end() && it->second.size() >= per_scope_cap_) {
    const std::uint32_t oldest = it->second.begin()->second;
    empty_slot_locked(oldest);
    ++slots_[oldest].generation;
  }
  // Round-robin cursor. With cap 2048 and write_seq_ 2050, the slot is 2. Its previous occupant is
  // evicted whatever its scope.
  const std::size_t i = static_cast<std::size_t>(write_seq_ % cap_);
  ++write_seq_;
  empty_slot_locked(i);
  Slot& s = slots_[i];
  // The new generation makes any leftover index entries for this slot, which carry an older
  // generation, fail the check in match_prefix.
  s.generation += 1;
  s.occupied = true;
  s.blocks = std::move(blocks);
  s.session_id = shared->session_id;
  s.scope_key = scope;
  s.len_bytes = shared->fingerprint.len_bytes;
  s.sent_mono_ms = shared->sent_mono_ms;
  scopes_[scope].insert({s.sent_mono_ms, static_cast<std::uint32_t>(i)});
  // Each block gets an entry with its position. match_prefix only uses position 0, and still
  // compares full hashes because the key holds only the low half.
  for (std::size_t p = 0; p < s.blocks.size(); ++p) {
    block_index_[{scope, s.blocks[p].lo}].push_back(
        {static_cast<std::uint32_t>(i), s.generation, static_cast<std::uint32_t>(p)});
    ++index_entries_;
  }

  // The record deque has its own limit. The evicted record's call id is removed from its session
  // list, and the list is dropped when empty.
  if (records_.size() >= cap_) {
    const auto& old = records_.front();
    if (old->session_id) {
      if (auto it = sessions_.find(*old->session_id); it != sessions_.end()) {
        auto& ids = it->second;
        ids.erase(std::remove(ids.begin(), ids.end(), old->call_id), ids.end());
        if (ids.empty()) sessions_.erase(it);
      }
    }
    records_.pop_front();
  }
  if (shared->session_id) sessions_[*shared->session_id].push_back(shared->call_id);
  records_.push_back(std::move(shared));
  check_index_locked();
}

// An empty block list returns no match with expired false, before taking the lock.
PrefixLookup TraceStore::match_prefix(std::uint64_t scope_key, const std::vector<Hash128>& blocks,
                                      std::uint64_t block_size, std::uint64_t now_mono_ms,
                                      std::uint64_t ttl_ms) {
  PrefixLookup out;
  if (blocks.empty()) return out;
  std::lock_guard lock(mu_);
  auto it = block_index_.find({scope_key, blocks[0].lo});
  if (it == block_index_.end()) return out;
  const Slot* best = nullptr;
  std::uint32_t best_lcp = 0;
  for (const IndexEntry& e : it->second) {
    if (e.position != 0) continue;
    const Slot& s = slots_[e.slot];
    // Checks that the entry is not from an old generation, that the slot is still live and in the
    // same scope, and that the full 128-bit first hash matches, since the index key may collide.
    if (s.generation != e.generation || !s.occupied || s.scope_key != scope_key ||
        s.blocks.empty() || !(s.blocks[0] == blocks[0])) {
      continue;
    }
    // Age is clamped to 0 if now precedes the send. Example: sent at 1000, now 4000 and ttl 2000
    // give age 3000, so the slot is flagged expired and skipped. A ttl of kUnlimitedTtlMs never
    // expires.
    const std::uint64_t age = now_mono_ms > s.sent_mono_ms ? now_mono_ms - s.sent_mono_ms : 0;
    if (ttl_ms < age) {
      out.expired = true;
      continue;
    }
    const std::size_t n = std::min(s.blocks.size(), blocks.size());
    std::uint32_t lcp = 0;
    while (lcp < n && s.blocks[lcp] == blocks[lcp]) ++lcp;
    // Longer prefixes win; on equal length, the later send wins.
    if (best == nullptr || lcp > best_lcp ||
        (lcp == best_lcp && s.sent_mono_ms > best->sent_mono_ms)) {
      best = &s;
      best_lcp = lcp;
    }
  }
  if (best != nullptr) {
    // Bytes are computed with the query's block size: 3 blocks at 4096 give 12288.
    out.match = PriorMatch{best->session_id, best_lcp, best_lcp * block_size};
    // expired describes only the no-match case, so it is cleared once any slot matched.
    out.expired = false;
  }
  check_index_locked();
  return out;
}

void TraceStore::check_index_locked() {
  // The rebuild runs when stale entries exceed a quarter of all entries. With 100 entries, 26
  // stale gives 100 < 104 and a rebuild; 25 stale does not.
  if (index_entries_ > 0 && index_entries_ < 4 * stale_) rebuild_index_locked();
}

// Re-adds only occupied slots with their current generations, so afterwards nothing is stale.
void TraceStore::rebuild_index_locked() {
  block_index_.clear();
  index_entries_ = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (!s.occupied) continue;
    for (std::size_t p = 0; p < s.blocks.size(); ++p) {
      block_index_[{s.scope_key, s.blocks[p].lo}].push_back(
          {static_cast<std::uint32_t>(i), s.generation, static_cast<std::uint32_t>(p)});
      ++index_entries_;
    }
  }
  stale_ = 0;
}

std::size_t TraceStore::scope_count(std::uint64_t scope_key) const {
  std::lock_guard lock(mu_);
  auto it = scopes_.find(scope_key);
  return it == scopes_.end() ? 0 : it->second.size();
}

void TraceStore::clear() {
  std::lock_guard lock(mu_);
  reset_ring_locked();
  records_.clear();
  sessions_.clear();
}

// std::map keys the groups, so the output is in byte order of provider, then model. The lock is
// held only while summing; sorting and percentiles run outside it.
std::vector<TraceStats> TraceStore::aggregate(const TraceFilter& filter) const {
  struct Group {
    TraceStats stats;
    std::map<std::string, std::uint64_t> verdicts;
    std::vector<std::uint64_t> ttft;
    std::uint64_t upper = 0;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (!passes(filter, *r)) continue;
      Group& g = groups[{r->provider, r->model}];
      TraceStats& s = g.stats;
      ++s.requests;
      // Unknown counts add 0, so a record without usage still counts as a request.
      s.input_tokens_total += r->usage.input_total.value_or(0);
      s.claimed_cache_read_total += r->usage.cache_read.value_or(0);
      s.claimed_cache_write_total += r->usage.cache_write.value_or(0);
      if (r->verdict) ++g.verdicts[std::string(verdict_kind_name(r->verdict->kind))];
      if (r->error) ++s.errors;
      if (r->ttft_ms) g.ttft.push_back(*r->ttft_ms);
      g.upper += r->lcp_token_upper.value_or(0);
    }
  }
  // Nearest rank with halves away from zero, clamped to the last sample.
  auto pick = [](const std::vector<std::uint64_t>& sorted, double q) {
    const std::size_t n = sorted.size();
    // n is at least 1 here because empty samples are skipped below. Example: n=10 and q=0.95 give
    // 8.55, rounded to 9; q=0.5 gives 4.5, rounded away from zero to 5.
    const auto i = static_cast<std::size_t>(std::llround(static_cast<double>(n - 1) * q));
    return sorted[std::min(n - 1, i)];
  };
  std::vector<TraceStats> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) {
    TraceStats s = std::move(g.stats);
    s.provider = key.first;
    s.model = key.second;
    // Both rates stay empty for a group with 0 input tokens, which avoids dividing by zero; the
    // upper-bound rate also stays empty when no record carried lcp_token_upper.
    if (s.input_tokens_total > 0) {
      const auto total = static_cast<double>(s.input_tokens_total);
      s.reported_hit_rate = static_cast<double>(s.claimed_cache_read_total) / total;
      if (g.upper > 0) s.client_upper_bound_hit_rate = static_cast<double>(g.upper) / total;
    }
    // The verdict map is ordered, so counts come out in byte order of the kind name.
    for (auto& [kind, n] : g.verdicts) s.verdict_counts.emplace_back(kind, n);
    if (!g.ttft.empty()) {
      std::sort(g.ttft.begin(), g.ttft.end());
      s.ttft_p50_ms = pick(g.ttft, 0.5);
      s.ttft_p95_ms = pick(g.ttft, 0.95);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<SessionChainView> TraceStore::session_chain(std::string_view session_id) const {
  std::vector<std::shared_ptr<const TraceRecord>> chain;
  SessionChainView view;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(std::string(session_id));
    if (it == sessions_.end()) return std::nullopt;
    view.session_id = it->first;
    view.record_ids = it->second;
    // Maps each call id to the first record holding it, since try_emplace keeps the first. The
    // string_view keys point into records_, so the map is used only while the lock holds them.
    std::unordered_map<std::string_view, const std::shared_ptr<const TraceRecord>*> first;
    for (const auto& r : records_) first.try_emplace(r->call_id, &r);
    for (const auto& id : it->second) {
      if (auto f = first.find(id); f != first.end()) chain.push_back(*f->second);
    }
  }
  // With fewer than two records, the view has no breaks and keeps its default stability of 1.0.
  if (chain.size() < 2) return view;
  std::uint64_t total = 0, shared_sum = 0;
  for (std::size_t k = 1; k < chain.size(); ++k) {
    const TraceRecord& prev = *chain[k - 1];
    const TraceRecord& next = *chain[k];
    const auto& a = prev.fingerprint.block_hashes;
    const auto& b = next.fingerprint.block_hashes;
    const std::size_t m = std::min(a.size(), b.size());
    std::size_t lcp = 0;
    while (lcp < m && a[lcp] == b[lcp]) ++lcp;
    // Uses the previous record's block size, floored at 1.
    const std::uint64_t bs = prev.fingerprint.block_size > 1 ? prev.fingerprint.block_size : 1;
    const std::uint64_t shared = lcp * bs;
    // A break is any step where the next request does not repeat the whole previous block list.
    // Example: the previous request has 5 blocks and the next shares 3, giving a break with 3 ×
    // 4096 = 12288 bytes. Breaks made here are always unexpected and of kind Unknown.
    if (lcp < a.size()) {
      view.breaks.push_back(
          ChainBreak{next.call_id, prev.call_id, shared, false, BreakKind::Unknown});
    }
    total += prev.fingerprint.len_bytes;
    shared_sum += shared;
  }
  // Shared bytes count whole blocks and can exceed the real length. Three fully shared 4096-byte
  // blocks of a 10000-byte body give 12288, hence the clamp to 1.
  view.prefix_stability =
      total == 0 ? 1.0
                 : std::min(static_cast<double>(shared_sum) / static_cast<double>(total), 1.0);
  return view;
}

std::string TraceStore::export_jsonl() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    // A fresh writer per record appends to the same string, so each line is one complete object.
    core::json::JsonWriter line(out);
    write_trace_record(line, *r);
    out.push_back('\n');
  }
  return out;
}

std::size_t TraceStore::record_count() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::size_t TraceStore::index_entry_count() const {
  std::lock_guard lock(mu_);
  return index_entries_;
}

}  // namespace welko::engine
