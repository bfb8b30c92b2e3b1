#include "engine/recording/jsonl_recorder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/runtime/thread_start.hpp"
#include "engine/recording/jsonl_channel.hpp"
#include "engine/recording/recorded_input.hpp"

namespace welko::engine {

using jsonl::Clock;
using jsonl::Offer;
using jsonl::os_error_text;

namespace {

// mkdir -p with 0700 for every directory it creates. Empty text on success, else the failure.
std::string make_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return dir + ": " + os_error_text(ENOTDIR);
  }
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (std::string err = make_dirs(parent.substr(0, slash)); !err.empty()) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return dir + ": " + os_error_text(errno);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return dir + ": " + os_error_text(ENOTDIR);
  }
  return {};
}

enum class WaitEnd : std::uint8_t { Ready, TimedOut, Interrupted };

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                               : std::to_string(d.count()) + " ms";
}

// Waits on the writer in slices of kRecorderPollInterval: `ready(slice_end)` waits at most until
// slice_end and says whether the awaited thing happened. Ends at `deadline`, when the writer has
// been stuck for its stall limit, or when `interrupted` says so (asked between slices, with no
// lock held).
template <class Ready>
WaitEnd wait_on_writer(const JsonlRecorder::Channel& c, Clock::time_point deadline,
                       const InterruptCheck& interrupted, Ready ready) {
  for (;;) {
    if (ready(std::min(deadline, Clock::now() + kRecorderPollInterval))) return WaitEnd::Ready;
    const auto now = Clock::now();
    if (now >= deadline || c.stuck(now)) return WaitEnd::TimedOut;
    if (interrupted && interrupted()) return WaitEnd::Interrupted;
  }
}

// Closes the queue and waits, like a flush, for the writer to end; gives it up when it does not.
WaitEnd close_channel(JsonlRecorder::Channel& c, std::chrono::milliseconds timeout,
                      const InterruptCheck& interrupted) {
  {
    std::lock_guard lock(c.mu);
    c.closed = true;
  }
  c.not_empty.notify_all();
  c.not_full.notify_all();
  if (c.given_up.load()) return WaitEnd::TimedOut;
  const WaitEnd end =
      wait_on_writer(c, Clock::now() + timeout, interrupted, [&](Clock::time_point until) {
        std::unique_lock lock(c.mu);
        return c.writer_ended.wait_until(lock, until, [&] { return c.ended; });
      });
  if (end != WaitEnd::Ready) {
    // The reason is made where it can be (this runs in the recorder's destructor too); without
    // it the losses still count.
    std::string reason;
    try {
      reason = end == WaitEnd::TimedOut
                   ? "the writer did not finish within " + duration_text(timeout)
                   : "interrupted while waiting for the writer";
    } catch (...) {
    }
    c.give_up(std::move(reason));
  }
  return end;
}

// What start_channel says when its thread could not start: text in place, as there may be no
// memory for a string.
struct StartFailure {
  char text[200] = "";
};

// Inside the handler of the writer's failed start: says why in `f`.
void describe_start_failure(StartFailure& f) noexcept {
  try {
    throw;
  } catch (const core::ThreadStartFailure& e) {
    std::snprintf(f.text, sizeof f.text, "%s", e.what());  // says what ran out
  } catch (const std::bad_alloc&) {
    std::snprintf(f.text, sizeof f.text, "out of memory: the writer thread could not start");
  } catch (const std::exception& e) {
    std::snprintf(f.text, sizeof f.text, "the writer thread could not start: %s", e.what());
  } catch (...) {
    std::snprintf(f.text, sizeof f.text, "the writer thread could not start");
  }
}

// Starts a channel's writer with every signal blocked, so that signals (SIGINT for Python) go to
// the application's own threads. Null when the thread cannot be started, with why in `failure`.
JsonlRecorder::Channel* start_channel(int fd, const std::string& path,
                                      const JsonlRecorderOptions& options,
                                      StartFailure* failure = nullptr) {
  auto ch = std::make_unique<JsonlRecorder::Channel>();
  ch->generation = core::fork_generation();
  ch->fd = fd;
  ch->path = path;
  ch->capacity = options.queue_capacity == 0 ? 1 : options.queue_capacity;
  ch->stall_limit = options.flush_timeout;
  ch->before_batch = options.before_batch;
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    ch->thread = core::start_thread("the writer thread", [c = ch.get()] { c->run(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failure != nullptr) describe_start_failure(*failure);
    return nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ch.release();
}

}  // namespace

std::shared_ptr<JsonlRecorder> JsonlRecorder::open(std::string_view dir,
                                                   JsonlRecorderOptions options) {
  // Counted forks are what let a child see that its writer thread is gone.
  core::install_fork_handlers();
  const std::string d(dir);
  std::string path = d.empty() ? std::string(kRecordingsFileName)
                               : (d.back() == '/' ? d : d + "/") + std::string(kRecordingsFileName);
  std::string error = make_dirs(d);
  int fd = -1;
  if (error.empty()) {
    // O_NONBLOCK only for the open: a FIFO without a reader fails (ENXIO) instead of blocking
    // the caller for good; writes block as usual, on the writer thread.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
      error = path + ": " + os_error_text(errno);
    } else if (const int flags = ::fcntl(fd, F_GETFL);
               flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      error = path + ": " + os_error_text(errno);
      ::close(fd);
      fd = -1;
    }
  }
  auto rec = std::shared_ptr<JsonlRecorder>(
      new JsonlRecorder(std::move(path), fd, std::move(error), std::move(options)));
  return rec;
}

JsonlRecorder::JsonlRecorder(std::string path, int fd, std::string open_error,
                             JsonlRecorderOptions options)
    : path_(std::move(path)),
      fd_(fd),
      open_error_(std::move(open_error)),
      options_(std::move(options)) {
  if (fd_ < 0) return;
  StartFailure failure;
  channel_.store(start_channel(fd_, path_, options_, &failure), std::memory_order_release);
  if (channel_.load(std::memory_order_acquire) == nullptr) {
    open_error_ = path_ + ": " + failure.text;
  }
}

JsonlRecorder::~JsonlRecorder() {
  Channel* c = channel_.load(std::memory_order_acquire);
  bool keep_fd = false;
  if (c != nullptr && c->generation == core::fork_generation()) {
    if (close_channel(*c, options_.flush_timeout, {}) == WaitEnd::Ready) {
      if (c->thread.joinable()) c->thread.join();
      delete c;
    } else {
      // Given up on: the thread may still be inside write() on fd_, so both stay.
      c->thread.detach();
      keep_fd = true;
    }
  }
  // A channel of an older generation belongs to the parent: its thread does not exist here and
  // its lock may be held, so it is leaked, never touched.
  if (fd_ >= 0 && !keep_fd) ::close(fd_);
}

JsonlRecorder::Channel* JsonlRecorder::channel() {
  Channel* c = channel_.load(std::memory_order_acquire);
  if (c == nullptr || c->generation == core::fork_generation()) [[likely]]
    return c;
  return restart_after_fork(c);
}

JsonlRecorder::Channel* JsonlRecorder::restart_after_fork(Channel* stale) {
  std::unique_lock lock(restart_mu_);
  Channel* c = channel_.load(std::memory_order_acquire);
  if (c != stale) return c;  // another thread of this process restarted it
  Channel* fresh = start_channel(fd_, path_, options_);
  channel_.store(fresh, std::memory_order_release);  // the parent's channel is leaked
  return fresh;
}

template <class MakePayload>
void JsonlRecorder::offer(std::string_view call_id, MakePayload make) noexcept {
  Channel* c = nullptr;
  try {
    c = channel();
    if (c == nullptr) return;
    if (const Offer o = c->try_push(jsonl::Event{std::string(call_id), make()});
        o != Offer::Taken) {
      c->note_refused(call_id, o);
    }
  } catch (...) {
    // No memory for the event's copy, its room in the queue or its count as refused: the call's
    // record is lost, and counted, and the caller's operation goes on unaffected.
    if (c != nullptr) c->note_unmade(call_id);
  }
}

void JsonlRecorder::begin_call(std::string_view call_id, const core::CallOptions& options,
                               std::string_view provider_id, std::string_view model_id) {
  offer(call_id, [&] {
    return jsonl::BeginEv{detached_call_options(options), std::string(provider_id),
                          std::string(model_id)};
  });
}

void JsonlRecorder::attach_session(std::string_view call_id, std::string_view session_id,
                                   std::uint32_t step) {
  offer(call_id, [&] { return jsonl::SessionEv{std::string(session_id), step}; });
}

void JsonlRecorder::set_provider_record(std::string_view call_id,
                                        const core::ProviderRecord& record) {
  offer(call_id, [&] { return jsonl::ProviderEv{record}; });
}

void JsonlRecorder::record_exchange(std::string_view call_id, core::HttpExchange exchange) {
  offer(call_id, [&] { return jsonl::ExchangeEv{std::move(exchange)}; });
}

void JsonlRecorder::finish_stream_exchange(std::string_view call_id, std::uint32_t attempt,
                                           core::ResponseRecord response,
                                           std::optional<std::string> error) {
  offer(call_id,
        [&] { return jsonl::StreamExchangeEv{attempt, std::move(response), std::move(error)}; });
}

void JsonlRecorder::finish_call(std::string_view call_id, const core::OutcomeRecord& outcome) {
  offer(call_id, [&] { return jsonl::FinishEv{outcome}; });
}

void JsonlRecorder::close_transport(std::string_view call_id) {
  offer(call_id, [] { return jsonl::ClosedEv{}; });
}

FlushOutcome JsonlRecorder::flush_wait(const InterruptCheck& interrupted) {
  Channel* c = channel();
  if (c == nullptr) return FlushOutcome::NotRunning;
  // One deadline for both waits: a full queue behind a stuck writer must not hold the caller
  // beyond the flush time-out (the interpreter lock is held meanwhile).
  const auto deadline = Clock::now() + options_.flush_timeout;
  auto reply = std::make_shared<jsonl::FlushReply>();
  auto answer = reply->get_future();
  bool closed = false;
  WaitEnd end = wait_on_writer(*c, deadline, interrupted, [&](Clock::time_point until) {
    std::unique_lock lock(c->mu);
    if (!c->not_full.wait_until(lock, until,
                                [&] { return c->closed || c->queue.size() < c->capacity; })) {
      return false;
    }
    closed = c->closed;
    if (closed) return true;
    const bool was_empty = c->queue.empty();
    c->queue.push_back(jsonl::Event{std::string(), jsonl::FlushEv{reply}});
    lock.unlock();
    if (was_empty) c->not_empty.notify_one();
    return true;
  });
  if (closed) return FlushOutcome::NotRunning;
  if (end == WaitEnd::Ready) {
    end = wait_on_writer(*c, deadline, interrupted, [&](Clock::time_point until) {
      return answer.wait_until(until) == std::future_status::ready;
    });
  }
  switch (end) {
    case WaitEnd::Ready:
      break;
    case WaitEnd::TimedOut:
      return FlushOutcome::TimedOut;
    case WaitEnd::Interrupted:
      return FlushOutcome::Interrupted;
  }
  return answer.get() ? FlushOutcome::WriteFailed : FlushOutcome::Done;
}

CloseOutcome JsonlRecorder::close_wait(const InterruptCheck& interrupted) {
  Channel* c = channel_.load(std::memory_order_acquire);
  if (c == nullptr || c->generation != core::fork_generation()) return CloseOutcome::NotRunning;
  switch (close_channel(*c, options_.flush_timeout, interrupted)) {
    case WaitEnd::Ready:
      return CloseOutcome::Done;
    case WaitEnd::TimedOut:
      return CloseOutcome::TimedOut;
    case WaitEnd::Interrupted:
      break;
  }
  return CloseOutcome::Interrupted;
}

RecordingLosses JsonlRecorder::take_losses() {
  Channel* c = channel_.load(std::memory_order_acquire);
  if (c == nullptr || c->generation != core::fork_generation()) return {};
  return c->take_losses();
}

void JsonlRecorder::flush() { (void)flush_wait(); }

core::Status JsonlRecorder::flush_result() {
  switch (flush_wait()) {
    case FlushOutcome::Done:
      return core::ok_status();
    case FlushOutcome::NotRunning:
      return core::CoreError::other("recorder is not running");
    case FlushOutcome::TimedOut:
      return core::CoreError::timeout("recording flush timed out");
    case FlushOutcome::Interrupted:
      return core::CoreError::aborted();
    case FlushOutcome::WriteFailed:
      break;
  }
  return core::CoreError::other(first_write_error().value_or(path_ + ": a write failed"));
}

std::optional<std::string> JsonlRecorder::first_write_error() const {
  Channel* c = channel_.load(std::memory_order_acquire);
  if (c == nullptr || c->generation != core::fork_generation()) return std::nullopt;
  return c->error();
}

std::uint64_t JsonlRecorder::dropped_events() const {
  Channel* c = channel_.load(std::memory_order_acquire);
  if (c == nullptr || c->generation != core::fork_generation()) return 0;
  return c->dropped.load(std::memory_order_relaxed);
}

}  // namespace welko::engine
