#pragma once
// The inside of JsonlRecorder (jsonl_recorder.hpp), shared by its two sides: the events callers
// offer, and the Channel, one per fork generation, that holds the bounded queue of them, the
// writer thread that drains it (jsonl_writer.cpp) and the count of lost records. Not for use
// outside the recorder.
//
// Memory: a failed allocation never ends the writer thread nor fails a caller's operation. The
// record it concerns is lost and counted (note_unmade), and the call is remembered as lost so that
// its later events are dropped (LostCalls). Every loss is counted without allocating; the text of
// a loss to memory is made only when the losses are taken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "core/http_exchange.hpp"
#include "core/provider_record.hpp"
#include "core/recorder.hpp"
#include "core/records/call_options.hpp"
#include "core/runtime/thread_start.hpp"
#include "engine/recording/jsonl_recorder.hpp"
#include "engine/recording/lost_calls.hpp"

namespace welko::engine::jsonl {

// Event payloads: copies of the operation's arguments. Rendering and redaction happen on the
// writer thread, so a caller pays for one copy and one queue offer.
struct BeginEv {
  core::CallOptions options;  // detached: no recorder, no abort signal
  std::string provider_id;
  std::string model_id;
};
struct SessionEv {
  std::string session_id;
  std::uint32_t step = 0;
};
struct ProviderEv {
  core::ProviderRecord record;
};
struct ExchangeEv {
  core::HttpExchange exchange;
};
struct StreamExchangeEv {
  std::uint32_t attempt = 0;
  core::ResponseRecord response;
  std::optional<std::string> error;
};
struct FinishEv {
  core::OutcomeRecord outcome;
};
struct ClosedEv {};
// The writer answers whether a write has failed so far (its text: Channel::error()). A bool, so
// that answering needs no memory.
using FlushReply = std::promise<bool>;
struct FlushEv {
  std::shared_ptr<FlushReply> reply;
};

struct Event {
  std::string call_id;
  std::variant<BeginEv, SessionEv, ProviderEv, ExchangeEv, StreamExchangeEv, FinishEv, ClosedEv,
               FlushEv>
      payload;
};

using Clock = std::chrono::steady_clock;

// Calls counted lost for a refused event are remembered so that a call's later events are not
// counted again; past this many the memory is dropped (a call may then count twice).
inline constexpr std::size_t kMaxRefusedCallsKept = 65536;

enum class Offer : std::uint8_t { Taken, Full, Closed };

// "{strerror}" for an errno value.
std::string os_error_text(int err);

}  // namespace welko::engine::jsonl

namespace welko::engine {

struct JsonlRecorder::Channel {
  using Event = jsonl::Event;
  using Clock = jsonl::Clock;

  std::uint64_t generation = 0;
  int fd = -1;
  std::string path;
  std::size_t capacity = kRecorderQueueCapacity;
  Clock::duration stall_limit = kRecorderFlushTimeout;
  std::function<void()> before_batch;

  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::condition_variable writer_ended;
  std::deque<Event> queue;  // guarded by mu
  bool closed = false;      // guarded by mu
  bool ended = false;       // guarded by mu: the writer has drained and left
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> given_up{false};
  // The writer's batch, made with the channel: a deque allocates when it is built, and the writer
  // thread has no one to hand that failure to.
  std::deque<Event> batch;

  // What the writer is doing, for waiters to judge it and to count what a give-up loses: the
  // clock (ns) when it last made progress inside a batch, 0 while it waits for events; the calls
  // begun in the batch it has taken and not yet handled; the records in flight after its last
  // batch; the lines of the write under way.
  std::atomic<std::int64_t> busy_since{0};
  std::atomic<std::uint64_t> in_batch{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> writing{0};

  // Set at the first failed write; its text is kept when it could be made.
  std::atomic<bool> write_failed{false};
  mutable std::mutex error_mu;
  std::optional<std::string> first_error;  // guarded by error_mu; set once

  std::mutex loss_mu;
  RecordingLosses losses;                         // guarded by loss_mu
  std::unordered_set<std::string> refused_calls;  // guarded by loss_mu
  LostCalls lost_calls;                           // guarded by loss_mu
  // The latest loss was to memory: its cause is written when the losses are taken. Guarded by
  // loss_mu.
  bool cause_is_memory = false;
  // Some call was remembered lost: until then the writer skips the lookup and its lock.
  std::atomic<bool> any_lost{false};

  core::StartedThread thread;

  // Records the first write failure; `text` may be empty (it could not be made).
  void note_error(std::string text) noexcept;
  std::optional<std::string> error() const;

  // Counts `records` lost for `cause` ("{path}: {reason}"; empty: it could not be made, and memory
  // ran out). Allocates nothing.
  void note_loss(std::uint64_t records, std::string cause) noexcept;
  // A refused event costs its call's record (or part of it): counted once per call.
  void note_refused(std::string_view call_id, jsonl::Offer why);
  // The record of `call_id` could not be made for lack of memory: counted once, and the call's
  // later events are dropped. Allocates nothing.
  void note_unmade(std::string_view call_id) noexcept;
  // Whether the call's record was given up on (note_unmade).
  bool call_lost(std::string_view call_id) noexcept;
  // The losses since the last call, reset; their cause made here when memory caused the latest.
  RecordingLosses take_losses();

  void mark_progress() {
    busy_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // True when the writer has been inside one step (a batch, a write) for the stall limit.
  bool stuck(Clock::time_point now) const {
    const std::int64_t since = busy_since.load(std::memory_order_relaxed);
    return since != 0 && now - Clock::time_point(Clock::duration(since)) >= stall_limit;
  }

  // Offers without waiting. Throws std::bad_alloc (the queue could not grow), leaving it as it was.
  jsonl::Offer try_push(Event&& ev);

  // Leaves the writer behind: what it still holds is counted lost (the queued calls, the records
  // in flight, the lines of its write), and the recorder will neither join it nor close its
  // descriptor. Once only. `reason` may be empty (it could not be made).
  void give_up(std::string reason) noexcept;

  // The writer thread's function (jsonl_writer.cpp). Never throws.
  void run() noexcept;
};

}  // namespace welko::engine
