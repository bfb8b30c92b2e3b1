#pragma once
// RingRecorder: the in-memory Recorder. It assembles each call's Recording by the shared rules and
// keeps the most recent emitted recordings in a bounded FIFO, counting what it throws away:
// `dropped` counts recordings pushed out of a full FIFO, `forced` counts records emitted before
// they were final because the set in flight reached its limit (twice the capacity), so calls that
// never end cannot make it grow without bound. One mutex guards everything; each operation holds
// it for its whole run and never calls out while holding it. Thread-safe.
//
// Storage grows on demand: a large capacity reserves nothing up front.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/recorder.hpp"
#include "core/result.hpp"
#include "engine/recording/recording.hpp"

namespace welko::engine {

inline constexpr std::uint64_t kDefaultRingCapacity = 2048;

class RingRecorder final : public core::Recorder {
 public:
  // `capacity` must be at least 1 (asserted); use make_ring_recorder for outside input.
  explicit RingRecorder(std::uint64_t capacity = kDefaultRingCapacity);

  void begin_call(std::string_view call_id, const core::CallOptions& options,
                  std::string_view provider_id, std::string_view model_id) override;
  void attach_session(std::string_view call_id, std::string_view session_id,
                      std::uint32_t step) override;
  void set_provider_record(std::string_view call_id, const core::ProviderRecord& record) override;
  void record_exchange(std::string_view call_id, core::HttpExchange exchange) override;
  void finish_stream_exchange(std::string_view call_id, std::uint32_t attempt,
                              core::ResponseRecord response,
                              std::optional<std::string> error) override;
  void finish_call(std::string_view call_id, const core::OutcomeRecord& outcome) override;
  // A call id that is not in flight is ignored: a stream's second close_transport (from the tap
  // and from the transport) would otherwise leave an empty placeholder behind for every call.
  void close_transport(std::string_view call_id) override;
  // Moves every final record in flight to the FIFO; the others stay.
  void flush() override;
  core::Status flush_result() override;  // flush, then success

  std::uint64_t capacity() const { return capacity_; }
  // Copies of the FIFO, oldest first.
  std::vector<Recording> recordings() const;
  std::uint64_t dropped() const;
  std::uint64_t forced() const;
  std::size_t in_flight() const;

 private:
  Recording& find_locked(std::string_view call_id);
  void final_check_locked(std::string_view call_id);
  void push_locked(Recording record);

  const std::uint64_t capacity_;
  const std::uint64_t in_flight_limit_;
  mutable std::mutex mu_;
  std::deque<Recording> fifo_;                            // guarded by mu_
  std::unordered_map<std::string, Recording> in_flight_;  // guarded by mu_
  std::deque<std::string> creation_order_;                // guarded by mu_; may hold stale ids
  std::uint64_t dropped_ = 0;                             // guarded by mu_
  std::uint64_t forced_ = 0;                              // guarded by mu_
};

// A ring of `capacity` recordings. InvalidArgument "init_recording_ring: cap must be > 0" for 0,
// and "init_recording_ring: cap {} is too large" for a capacity no address space could hold.
core::Result<std::shared_ptr<RingRecorder>> make_ring_recorder(std::uint64_t capacity);

}  // namespace welko::engine
