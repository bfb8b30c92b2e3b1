#include "engine/recording/jsonl_recorder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/provider_record.hpp"
#include "core/records/call_options.hpp"
#include "engine/recording/recorded_input.hpp"
#include "engine/recording/recording.hpp"

namespace welko::engine {

namespace {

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
// The writer answers with the first write error (none: success).
using FlushReply = std::promise<std::optional<std::string>>;
struct FlushEv {
  std::shared_ptr<FlushReply> reply;
};

struct Event {
  std::string call_id;
  std::variant<BeginEv, SessionEv, ProviderEv, ExchangeEv, StreamExchangeEv, FinishEv, ClosedEv,
               FlushEv>
      payload;
};

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return std::string(strerror_r(err, buf, sizeof(buf)));
}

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

using Clock = std::chrono::steady_clock;

// Calls counted lost for a refused event are remembered so that a call's later events are not
// counted again; past this many the memory is dropped (a call may then count twice).
constexpr std::size_t kMaxRefusedCallsKept = 65536;

enum class Offer : std::uint8_t { Taken, Full, Closed };

}  // namespace

struct JsonlRecorder::Channel {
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

  // What the writer is doing, for waiters to judge it and to count what a give-up loses: the
  // clock (ns) when it last made progress inside a batch, 0 while it waits for events; the calls
  // begun in the batch it has taken and not yet handled; the records in flight after its last
  // batch; the lines of the write under way.
  std::atomic<std::int64_t> busy_since{0};
  std::atomic<std::uint64_t> in_batch{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> writing{0};

  mutable std::mutex error_mu;
  std::optional<std::string> first_error;  // guarded by error_mu; set once

  std::mutex loss_mu;
  RecordingLosses losses;                         // guarded by loss_mu
  std::unordered_set<std::string> refused_calls;  // guarded by loss_mu

  std::thread thread;

  void note_error(std::string text) {
    std::lock_guard lock(error_mu);
    if (!first_error) first_error = std::move(text);
  }
  std::optional<std::string> error() const {
    std::lock_guard lock(error_mu);
    return first_error;
  }

  void note_loss(std::uint64_t records, std::string cause) {
    if (records == 0) return;
    std::lock_guard lock(loss_mu);
    losses.records += records;
    losses.cause = std::move(cause);
  }

  // A refused event costs its call's record (or part of it): counted once per call.
  void note_refused(std::string_view call_id, Offer why) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(loss_mu);
    if (refused_calls.size() >= kMaxRefusedCallsKept) refused_calls.clear();
    if (!refused_calls.emplace(call_id).second) return;
    ++losses.records;
    losses.cause =
        path + (why == Offer::Full ? ": the recording queue is full (the writer is behind)"
                                   : ": the recorder was closed");
  }

  RecordingLosses take_losses() {
    std::lock_guard lock(loss_mu);
    refused_calls.clear();
    return std::exchange(losses, RecordingLosses{});
  }

  void mark_progress() {
    busy_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // True when the writer has been inside one step (a batch, a write) for the stall limit.
  bool stuck(Clock::time_point now) const {
    const std::int64_t since = busy_since.load(std::memory_order_relaxed);
    return since != 0 && now - Clock::time_point(Clock::duration(since)) >= stall_limit;
  }

  // Offers without waiting.
  Offer try_push(Event&& ev) {
    bool was_empty = false;
    {
      std::lock_guard lock(mu);
      if (closed) return Offer::Closed;
      if (queue.size() >= capacity) return Offer::Full;
      was_empty = queue.empty();
      queue.push_back(std::move(ev));
    }
    // The writer sleeps only on an empty queue.
    if (was_empty) not_empty.notify_one();
    return Offer::Taken;
  }

  // Leaves the writer behind: what it still holds is counted lost (the queued calls, the records
  // in flight, the lines of its write), and the recorder will neither join it nor close its
  // descriptor. Once only.
  void give_up(const std::string& reason) {
    if (given_up.exchange(true)) return;
    std::vector<std::string> queued_calls;
    {
      std::lock_guard lock(mu);
      for (const Event& ev : queue) {
        if (std::holds_alternative<BeginEv>(ev.payload)) queued_calls.push_back(ev.call_id);
      }
    }
    std::uint64_t lost = in_batch.load(std::memory_order_relaxed) +
                         in_flight.load(std::memory_order_relaxed) +
                         writing.load(std::memory_order_relaxed);
    std::lock_guard lock(loss_mu);
    // A queued call already counted for a refused event is not counted again.
    for (std::string& id : queued_calls) lost += refused_calls.insert(std::move(id)).second;
    if (lost == 0) return;
    losses.records += lost;
    losses.cause = path + ": " + reason;
  }

  void run();
};

namespace {

class Writer {
 public:
  explicit Writer(JsonlRecorder::Channel& ch) : ch_(ch) {}

  void handle(Event& ev) {
    std::visit([&](auto& p) { apply(ev.call_id, p); }, ev.payload);
  }

  // Writes every record still in flight, forced.
  void drain() {
    for (auto& [id, record] : in_flight_) {
      emit_forced(record);
      append_line(record);
    }
    in_flight_.clear();
    write_out();
  }

  std::size_t in_flight() const { return in_flight_.size(); }

  // One write() per batch: the lines of a batch reach the file together, whole. A write that
  // fails loses whole records only: the part of a line it left in the file is cut off again
  // (cut_torn_line), or, where that cannot be done, the next batch begins with a line feed that
  // ends the torn line, so the next record starts a line of its own. Every record whose line did
  // not reach the file whole is counted lost for the next report.
  void write_out() {
    if (pending_.empty()) return;
    ch_.writing.store(pending_lines_, std::memory_order_relaxed);
    const std::string_view all = pending_;
    const bool ends_torn_line = torn_line_;  // pending_ begins with that line feed
    std::size_t done = 0;
    while (done < all.size()) {
      const ssize_t n = ::write(ch_.fd, all.data() + done, all.size() - done);
      ch_.mark_progress();
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      ch_.note_error("write " + ch_.path + ": " + os_error_text(err));
      const std::string_view rest = all.substr(done);
      std::uint64_t lost = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n'));
      if (ends_torn_line && done == 0) --lost;  // that line feed is no record
      ch_.note_loss(lost, ch_.path + ": " + os_error_text(err));
      break;
    }
    if (done > 0 && all[done - 1] == '\n') {
      torn_line_ = false;  // every line begun is whole, and so is a torn one before them
    } else if (done > 0) {
      const std::size_t line_feed = all.rfind('\n', done - 1);
      const std::size_t begin = line_feed == std::string_view::npos ? 0 : line_feed + 1;
      torn_line_ = !cut_torn_line(all.substr(begin, done - begin));
    }  // nothing written: the file ends as it did
    pending_.clear();
    pending_lines_ = 0;
    ch_.writing.store(0, std::memory_order_relaxed);
  }

 private:
  // Cuts `torn`, the start of a line that a failed write left behind, off the end of the file,
  // and says whether it did. Only a regular file that still ends with exactly those bytes is cut:
  // on a pipe, or when another process (a forked child shares the descriptor) has appended since,
  // the file stays as it is. The check and the cut are two steps, so an append landing between
  // them is lost; on a full disk such an append fails as well.
  bool cut_torn_line(std::string_view torn) const {
    struct stat st {};
    if (::fstat(ch_.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < torn.size()) {
      return false;
    }
    // The descriptor is write-only (a FIFO must not find this process among its readers); the
    // bytes are read through a second descriptor on the same file.
    const int in =
        ::open(("/proc/self/fd/" + std::to_string(ch_.fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const off_t begin = st.st_size - static_cast<off_t>(torn.size());
    const bool ends_so = reads_back(in, begin, torn);
    ::close(in);
    if (!ends_so || ::fstat(ch_.fd, &st) != 0 ||
        st.st_size != begin + static_cast<off_t>(torn.size())) {
      return false;
    }
    while (::ftruncate(ch_.fd, begin) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  // True when the file read through `in` holds `bytes` at `offset`, compared in slices: a torn
  // line can be megabytes long.
  static bool reads_back(int in, off_t offset, std::string_view bytes) {
    char buf[8192];
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::pread(in, buf, std::min(sizeof(buf), bytes.size() - at),
                                offset + static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || std::memcmp(buf, bytes.data() + at, static_cast<std::size_t>(n)) != 0) {
        return false;
      }
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  Recording& find(const std::string& id) {
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) it = in_flight_.emplace(id, recording_placeholder(id)).first;
    return it->second;
  }

  void final_check(const std::string& id) {
    auto it = in_flight_.find(id);
    if (it == in_flight_.end() || !is_final(it->second)) return;
    emit_final(it->second);
    append_line(it->second);
    in_flight_.erase(it);
  }

  void append_line(const Recording& record) {
    if (pending_.empty() && torn_line_) pending_.push_back('\n');
    pending_ += write_recording_line(record);
    pending_.push_back('\n');
    ++pending_lines_;
  }

  void apply(const std::string& id, BeginEv& p) {
    InputRecord input = input_record_from_options(p.options);
    core::ProviderRecord provider = minimal_provider_record(p.provider_id, p.model_id);
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) {
      in_flight_.emplace(id, recording_new(id, std::move(input), std::move(provider)));
    } else {
      apply_begin(it->second, std::move(input), std::move(provider));
    }
  }
  void apply(const std::string& id, SessionEv& p) {
    apply_session(find(id), std::move(p.session_id), p.step);
    final_check(id);
  }
  void apply(const std::string& id, ProviderEv& p) {
    apply_provider(find(id), redacted_provider_record(std::move(p.record)));
  }
  void apply(const std::string& id, ExchangeEv& p) {
    merge_exchange(find(id), std::move(p.exchange));
    final_check(id);
  }
  void apply(const std::string& id, StreamExchangeEv& p) {
    complete_stream_exchange(find(id), p.attempt, std::move(p.response), std::move(p.error));
    final_check(id);
  }
  void apply(const std::string& id, FinishEv& p) {
    apply_outcome(find(id), std::move(p.outcome));
    final_check(id);
  }
  void apply(const std::string& id, ClosedEv&) {
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) return;  // late report of a written call: no placeholder
    apply_transport_closed(it->second);
    final_check(id);
  }
  void apply(const std::string&, FlushEv& p) {
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (!is_final(it->second)) {
        ++it;
        continue;
      }
      emit_final(it->second);
      append_line(it->second);
      it = in_flight_.erase(it);
    }
    write_out();
    p.reply->set_value(ch_.error());
  }

  JsonlRecorder::Channel& ch_;
  std::unordered_map<std::string, Recording> in_flight_;
  std::string pending_;
  std::uint64_t pending_lines_ = 0;
  // The file ends inside a line that a failed write left and that could not be cut off.
  bool torn_line_ = false;
};

}  // namespace

void JsonlRecorder::Channel::run() {
  pthread_setname_np(pthread_self(), "welko-recording");
  Writer writer(*this);
  std::deque<Event> batch;
  for (;;) {
    {
      std::unique_lock lock(mu);
      not_empty.wait(lock, [&] { return !queue.empty() || closed; });
      if (queue.empty() && closed) break;
      batch.swap(queue);
    }
    not_full.notify_all();
    mark_progress();
    in_batch.store(
        static_cast<std::uint64_t>(std::count_if(
            batch.begin(), batch.end(),
            [](const Event& ev) { return std::holds_alternative<BeginEv>(ev.payload); })),
        std::memory_order_relaxed);
    if (before_batch) before_batch();
    mark_progress();
    for (auto& ev : batch) writer.handle(ev);
    batch.clear();
    in_flight.store(writer.in_flight(), std::memory_order_relaxed);
    in_batch.store(0, std::memory_order_relaxed);
    writer.write_out();
    busy_since.store(0, std::memory_order_relaxed);
  }
  mark_progress();
  writer.drain();
  in_flight.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  writer_ended.notify_all();
}

namespace {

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
    c.give_up(end == WaitEnd::TimedOut
                  ? "the writer did not finish within " + duration_text(timeout)
                  : "interrupted while waiting for the writer");
  }
  return end;
}

// Starts a channel's writer with every signal blocked, so that signals (SIGINT for Python) go to
// the application's own threads. Null when the thread cannot be started.
JsonlRecorder::Channel* start_channel(int fd, const std::string& path,
                                      const JsonlRecorderOptions& options) {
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
    ch->thread = std::thread([c = ch.get()] { c->run(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
  channel_.store(start_channel(fd_, path_, options_), std::memory_order_release);
  if (channel_.load(std::memory_order_acquire) == nullptr) {
    open_error_ = path_ + ": the writer thread could not be started";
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

template <class Payload>
void JsonlRecorder::offer(std::string_view call_id, Payload payload) {
  Channel* c = channel();
  if (c == nullptr) return;
  if (const Offer o = c->try_push(Event{std::string(call_id), std::move(payload)});
      o != Offer::Taken) {
    c->note_refused(call_id, o);
  }
}

void JsonlRecorder::begin_call(std::string_view call_id, const core::CallOptions& options,
                               std::string_view provider_id, std::string_view model_id) {
  if (channel() == nullptr) return;
  offer(call_id,
        BeginEv{detached_call_options(options), std::string(provider_id), std::string(model_id)});
}

void JsonlRecorder::attach_session(std::string_view call_id, std::string_view session_id,
                                   std::uint32_t step) {
  offer(call_id, SessionEv{std::string(session_id), step});
}

void JsonlRecorder::set_provider_record(std::string_view call_id,
                                        const core::ProviderRecord& record) {
  if (channel() == nullptr) return;
  offer(call_id, ProviderEv{record});
}

void JsonlRecorder::record_exchange(std::string_view call_id, core::HttpExchange exchange) {
  offer(call_id, ExchangeEv{std::move(exchange)});
}

void JsonlRecorder::finish_stream_exchange(std::string_view call_id, std::uint32_t attempt,
                                           core::ResponseRecord response,
                                           std::optional<std::string> error) {
  offer(call_id, StreamExchangeEv{attempt, std::move(response), std::move(error)});
}

void JsonlRecorder::finish_call(std::string_view call_id, const core::OutcomeRecord& outcome) {
  offer(call_id, FinishEv{outcome});
}

void JsonlRecorder::close_transport(std::string_view call_id) { offer(call_id, ClosedEv{}); }

FlushOutcome JsonlRecorder::flush_wait(const InterruptCheck& interrupted) {
  Channel* c = channel();
  if (c == nullptr) return FlushOutcome::NotRunning;
  // One deadline for both waits: a full queue behind a stuck writer must not hold the caller
  // beyond the flush time-out (the interpreter lock is held meanwhile).
  const auto deadline = Clock::now() + options_.flush_timeout;
  auto reply = std::make_shared<FlushReply>();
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
    c->queue.push_back(Event{std::string(), FlushEv{reply}});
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
  return core::CoreError::other(first_write_error().value_or(std::string()));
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
