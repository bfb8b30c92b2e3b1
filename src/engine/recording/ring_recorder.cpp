/*
 * Implements the in-memory recorder: each report takes the mutex, finds or creates the call's
 * in-flight record, applies the shared assembly rule to it, then checks whether the record has
 * become final and, if so, moves it into the bounded FIFO. Records that never finish are pushed
 * out as forced once the in-flight map reaches its limit, oldest first by arrival order in
 * creation_order_. Ids in that order whose record has already left are skipped as they are met
 * rather than removed at once.
 */
#include "engine/recording/ring_recorder.hpp"

#include <cassert>
#include <limits>

#include "engine/recording/recorded_input.hpp"

namespace welko::engine {

// Twice the capacity, saturating at the largest uint64 when doubling would overflow; capacity 2048
// gives a limit of 4096.
RingRecorder::RingRecorder(std::uint64_t capacity)
    : capacity_(capacity),
      in_flight_limit_(capacity > std::numeric_limits<std::uint64_t>::max() / 2
                           ? std::numeric_limits<std::uint64_t>::max()
                           : capacity * 2) {
  assert(capacity > 0 && "RingRecorder capacity must be > 0");
}

// Checks outside input and returns an error instead of reaching the constructor's assert, which
// only fires in debug builds.
core::Result<std::shared_ptr<RingRecorder>> make_ring_recorder(std::uint64_t capacity) {
  if (capacity == 0) {
    return core::CoreError::invalid_argument("init_recording_ring: cap must be > 0");
  }
  // Storage grows on demand, so any capacity is accepted that a FIFO could ever hold.
  if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(Recording)) {
    return core::CoreError::invalid_argument("init_recording_ring: cap " +
                                             std::to_string(capacity) + " is too large");
  }
  return std::make_shared<RingRecorder>(capacity);
}

// Returns the call's record, creating a placeholder when the id is not in flight. Creating one may
// first force out the oldest records to stay under the limit; the returned reference is used only
// while the caller still holds the lock.
Recording& RingRecorder::find_locked(std::string_view call_id) {
  const std::string key(call_id);
  if (auto it = in_flight_.find(key); it != in_flight_.end()) return it->second;
  // Drops leading ids whose record already left (final or forced), so a live record sits at the
  // front when eviction starts; stale ids further back stay until they reach the front.
  while (!creation_order_.empty() && !in_flight_.contains(creation_order_.front())) {
    creation_order_.pop_front();
  }
  // With capacity 1 the limit is 2: a third new call id forces the older of the two in flight
  // before its placeholder is added.
  while (in_flight_.size() >= in_flight_limit_ && !creation_order_.empty()) {
    std::string oldest = std::move(creation_order_.front());
    creation_order_.pop_front();
    auto node = in_flight_.extract(oldest);
    // A stale id that was not at the front when the cleanup ran; its record is gone, so nothing is
    // forced for it.
    if (node.empty()) continue;
    // Marks it not complete and turns a pending outcome into incomplete; pushing it may in turn
    // drop the FIFO's oldest entry.
    emit_forced(node.mapped());
    ++forced_;
    push_locked(std::move(node.mapped()));
  }
  creation_order_.push_back(key);
  return in_flight_.emplace(key, recording_placeholder(key)).first->second;
}

void RingRecorder::push_locked(Recording record) {
  // Keeps the FIFO at no more than capacity entries by discarding the oldest and counting it.
  if (fifo_.size() >= capacity_) {
    fifo_.pop_front();
    ++dropped_;
  }
  fifo_.push_back(std::move(record));
}

void RingRecorder::final_check_locked(std::string_view call_id) {
  auto it = in_flight_.find(std::string(call_id));
  // An unknown id or a record still waiting on some piece stays where it is.
  if (it == in_flight_.end() || !is_final(it->second)) return;
  Recording record = std::move(it->second);
  in_flight_.erase(it);
  emit_final(record);
  push_locked(std::move(record));
}

void RingRecorder::begin_call(std::string_view call_id, const core::CallOptions& options,
                              std::string_view provider_id, std::string_view model_id) {
  // Input and provider record are built before the lock, so that work does not hold up other
  // calls.
  InputRecord input = input_record_from_options(options);
  core::ProviderRecord provider = minimal_provider_record(provider_id, model_id);
  std::lock_guard lock(mu_);
  // apply_begin keeps a provider record that set_provider_record already stored for this call.
  apply_begin(find_locked(call_id), std::move(input), std::move(provider));
}

void RingRecorder::attach_session(std::string_view call_id, std::string_view session_id,
                                  std::uint32_t step) {
  std::lock_guard lock(mu_);
  apply_session(find_locked(call_id), std::string(session_id), step);
}

void RingRecorder::set_provider_record(std::string_view call_id,
                                       const core::ProviderRecord& record) {
  core::ProviderRecord copy = redacted_provider_record(record);
  std::lock_guard lock(mu_);
  apply_provider(find_locked(call_id), std::move(copy));
}

void RingRecorder::record_exchange(std::string_view call_id, core::HttpExchange exchange) {
  std::lock_guard lock(mu_);
  merge_exchange(find_locked(call_id), std::move(exchange));
  // Any report may supply the last missing piece, so every update that can complete a record is
  // followed by a final check.
  final_check_locked(call_id);
}

void RingRecorder::finish_stream_exchange(std::string_view call_id, std::uint32_t attempt,
                                          core::ResponseRecord response,
                                          std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  // When the attempt matches no exchange, or several, the record is unchanged, but the final check
  // still runs.
  complete_stream_exchange(find_locked(call_id), attempt, std::move(response), std::move(error));
  final_check_locked(call_id);
}

void RingRecorder::finish_call(std::string_view call_id, const core::OutcomeRecord& outcome) {
  std::lock_guard lock(mu_);
  apply_outcome(find_locked(call_id), outcome);
  final_check_locked(call_id);
}

void RingRecorder::close_transport(std::string_view call_id) {
  std::lock_guard lock(mu_);
  auto it = in_flight_.find(std::string(call_id));
  // Looks up directly instead of through find_locked, so a late close creates no placeholder.
  if (it == in_flight_.end()) return;
  apply_transport_closed(it->second);
  final_check_locked(call_id);
}

void RingRecorder::flush() {
  std::lock_guard lock(mu_);
  // erase returns the next iterator, which keeps the loop valid while final records are removed.
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (!is_final(it->second)) {
      ++it;
      continue;
    }
    Recording record = std::move(it->second);
    it = in_flight_.erase(it);
    emit_final(record);
    push_locked(std::move(record));
  }
}

// flush cannot fail, so the status is always success.
core::Status RingRecorder::flush_result() {
  flush();
  return core::ok_status();
}

std::vector<Recording> RingRecorder::recordings() const {
  std::lock_guard lock(mu_);
  // Copies under the lock, giving the caller a snapshot that later pushes do not change.
  return {fifo_.begin(), fifo_.end()};
}

std::uint64_t RingRecorder::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t RingRecorder::forced() const {
  std::lock_guard lock(mu_);
  return forced_;
}

std::size_t RingRecorder::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_.size();
}

}  // namespace welko::engine
