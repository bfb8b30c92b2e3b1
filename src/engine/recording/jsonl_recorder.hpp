#pragma once
// JsonlRecorder: the Recorder that appends every finished Recording as one line of compact JSON
// to "{dir}/recordings.jsonl".
//
// Callers never wait for the file: each operation copies its arguments into one event and offers
// it to a bounded queue (1024 events) without blocking; an event the queue refuses is dropped.
// One writer thread, "welko-recording", owns the records in flight, assembles each call's record
// from its events and appends the record the moment it is final. Each batch of lines reaches the
// file with one write() on a descriptor opened O_APPEND, so lines of several processes appending
// to one file never interleave inside a line. A write that fails part-way (a full disk) loses
// whole records only: the start of a line it left is cut off the file again, or, where that
// cannot be done (a pipe; another process appended since), the next record begins with a line
// feed that ends the torn line.
//
// A directory or file that cannot be opened gives the disabled form: it records nothing, and
// open_error() says why. The file is created 0600 and missing directories 0700 (before umask);
// the descriptor is close-on-exec.
//
// Fork: a recorder installed before fork() keeps recording in the child. The child's first use
// starts a fresh queue and writer thread there (the parent's are gone in the child and their lock
// may have been held at the fork); records the parent had in flight stay the parent's.
//
// Releasing the last reference closes the queue and waits until the writer has handled every
// queued event and written every record still in flight (forced: "pending" becomes "incomplete").
//
// Nothing waits on the writer without bound: a write can hang for good (a FIFO nobody reads, a
// dead network mount). Every wait (flush, close, release) ends at its own time-out, or as soon as
// the writer has been stuck in one step for that long, so a second wait on a writer already known
// stuck returns at once. A writer given up on is left behind with its queue and descriptor (a
// stuck write() must never land in a descriptor number reused for another file).
//
// Lost records are counted, never only dropped: lines whose write failed, calls with an event the
// full queue refused, what a writer given up on still held, and records that memory ran out for.
// take_losses() hands out the count since the last report with the latest cause, for the caller to
// warn about.
//
// Memory: an operation never fails nor throws for lack of memory, and the writer thread carries
// on. When the event's copy or its room in the queue cannot be had, or the writer cannot assemble
// or write out a record, that call's record is lost and counted (cause "{path}: out of memory: the
// record could not be made"), and its later events are dropped: no partial record is written as if
// whole, and no half line reaches the file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/recorder.hpp"
#include "core/runtime/fork_guard.hpp"

namespace welko::engine {

inline constexpr std::size_t kRecorderQueueCapacity = 1024;
inline constexpr std::chrono::seconds kRecorderFlushTimeout{30};
// How often a wait on the writer asks its caller whether to stop (Ctrl-C).
inline constexpr std::chrono::milliseconds kRecorderPollInterval{100};
inline constexpr std::string_view kRecordingsFileName = "recordings.jsonl";

struct JsonlRecorderOptions {
  std::size_t queue_capacity = kRecorderQueueCapacity;
  // Bounds every wait on the writer: flush, close and release.
  std::chrono::milliseconds flush_timeout = kRecorderFlushTimeout;
  // Runs on the writer thread before each batch of events (tests and benches stall it here).
  std::function<void()> before_batch;
};

// How a flush ended.
enum class FlushOutcome : std::uint8_t {
  Done,         // every event queued before the flush was handled and the file written
  NotRunning,   // disabled, or the writer thread has ended
  TimedOut,     // no answer within the flush time-out; the flush stays queued
  WriteFailed,  // a serialise or write failure happened at some point (first_write_error)
  Interrupted,  // the caller's interrupt check asked to stop; the flush stays queued
};

// How closing the recorder ended.
enum class CloseOutcome : std::uint8_t {
  Done,         // the writer drained the queue, wrote what was in flight and ended
  NotRunning,   // disabled, already closed, or started by another process before a fork
  TimedOut,     // given up on: what it still held is counted lost
  Interrupted,  // the caller's interrupt check asked to stop: given up on, counted lost as well
};

// Records lost since the last report, and the cause of the latest loss ("{path}: {reason}").
struct RecordingLosses {
  std::uint64_t records = 0;
  std::string cause;
};

// Asked every kRecorderPollInterval while a wait lasts; true ends the wait. Called without any
// lock of the recorder held (it may run a Python signal handler).
using InterruptCheck = std::function<bool()>;

class JsonlRecorder final : public core::Recorder {
 public:
  // Opens "{dir}/recordings.jsonl" (dir "" is the working directory), creating missing
  // directories, and starts the writer. Never fails: see open_error().
  static std::shared_ptr<JsonlRecorder> open(std::string_view dir,
                                             JsonlRecorderOptions options = {});
  ~JsonlRecorder() override;
  JsonlRecorder(const JsonlRecorder&) = delete;
  JsonlRecorder& operator=(const JsonlRecorder&) = delete;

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
  // Ignored by the writer for a call id not in flight (no placeholder for a late report).
  void close_transport(std::string_view call_id) override;
  void flush() override;
  // Other "recorder is not running", Timeout "recording flush timed out", or Other with the first
  // write error's text.
  core::Status flush_result() override;

  // The caller's side of a flush: waits for room in the queue and for the writer's answer, both
  // within one flush time-out from the call (less when the writer is already stuck). Blocks the
  // calling thread; `interrupted`, when given, is asked every kRecorderPollInterval.
  FlushOutcome flush_wait(const InterruptCheck& interrupted = {});

  // Closes the queue (later events are refused and counted lost) and waits, bounded like a flush,
  // for the writer to drain and end. A writer that does not end in time is given up on. Meant for
  // the last holder (recording_stop, process exit); calls still running lose their later events.
  CloseOutcome close_wait(const InterruptCheck& interrupted = {});

  // The losses since the last call, reset to none. Empty count when nothing was lost.
  RecordingLosses take_losses();

  bool enabled() const { return channel_.load(std::memory_order_acquire) != nullptr; }
  // Why the recorder is disabled ("{path}: {OS error}"); empty when enabled.
  const std::string& open_error() const { return open_error_; }
  // The recordings file path.
  const std::string& path() const { return path_; }
  // The first serialise or write failure of the current writer, if any.
  std::optional<std::string> first_write_error() const;
  // Events refused by a full (or closed) queue so far (this process).
  std::uint64_t dropped_events() const;

  struct Channel;  // the queue and its writer thread (one per fork generation)

 private:
  JsonlRecorder(std::string path, int fd, std::string open_error, JsonlRecorderOptions options);
  Channel* channel();
  Channel* restart_after_fork(Channel* stale);
  // Queues the event `make()` returns for `call_id`, or counts the call's record lost (refused,
  // or no memory for the event). Never throws.
  template <class MakePayload>
  void offer(std::string_view call_id, MakePayload make) noexcept;

  const std::string path_;
  const int fd_;            // -1 when disabled
  std::string open_error_;  // set once, in the constructor
  const JsonlRecorderOptions options_;
  std::atomic<Channel*> channel_{nullptr};
  core::ForkSafeSharedMutex restart_mu_;
};

}  // namespace welko::engine
