#include "engine/recording/jsonl_recorder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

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

}  // namespace

struct JsonlRecorder::Channel {
  std::uint64_t generation = 0;
  int fd = -1;
  std::string path;
  std::size_t capacity = kRecorderQueueCapacity;
  std::function<void()> before_batch;

  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<Event> queue;  // guarded by mu
  bool closed = false;      // guarded by mu
  std::atomic<std::uint64_t> dropped{0};

  mutable std::mutex error_mu;
  std::optional<std::string> first_error;  // guarded by error_mu; set once

  std::thread thread;

  void note_error(std::string text) {
    std::lock_guard lock(error_mu);
    if (!first_error) first_error = std::move(text);
  }
  std::optional<std::string> error() const {
    std::lock_guard lock(error_mu);
    return first_error;
  }

  // Offers without waiting; false when refused (full or closed).
  bool try_push(Event&& ev) {
    bool was_empty = false;
    {
      std::lock_guard lock(mu);
      if (closed || queue.size() >= capacity) return false;
      was_empty = queue.empty();
      queue.push_back(std::move(ev));
    }
    // The writer sleeps only on an empty queue.
    if (was_empty) not_empty.notify_one();
    return true;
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

  // One write() per batch: the lines of a batch reach the file together, whole.
  void write_out() {
    std::string_view rest = pending_;
    while (!rest.empty()) {
      const ssize_t n = ::write(ch_.fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ch_.note_error("write " + ch_.path + ": " + os_error_text(errno));
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    pending_.clear();
  }

 private:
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
    pending_ += write_recording_line(record);
    pending_.push_back('\n');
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
    if (before_batch) before_batch();
    for (auto& ev : batch) writer.handle(ev);
    batch.clear();
    writer.write_out();
  }
  writer.drain();
}

namespace {

// Starts a channel's writer with every signal blocked, so that signals (SIGINT for Python) go to
// the application's own threads. Null when the thread cannot be started.
JsonlRecorder::Channel* start_channel(int fd, const std::string& path,
                                      const JsonlRecorderOptions& options) {
  auto ch = std::make_unique<JsonlRecorder::Channel>();
  ch->generation = core::fork_generation();
  ch->fd = fd;
  ch->path = path;
  ch->capacity = options.queue_capacity == 0 ? 1 : options.queue_capacity;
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
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) error = path + ": " + os_error_text(errno);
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
  if (c != nullptr && c->generation == core::fork_generation()) {
    {
      std::lock_guard lock(c->mu);
      c->closed = true;
    }
    c->not_empty.notify_all();
    c->not_full.notify_all();
    if (c->thread.joinable()) c->thread.join();
    delete c;
  }
  // A channel of an older generation belongs to the parent: its thread does not exist here and
  // its lock may be held, so it is leaked, never touched.
  if (fd_ >= 0) ::close(fd_);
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
  if (!c->try_push(Event{std::string(call_id), std::move(payload)})) {
    c->dropped.fetch_add(1, std::memory_order_relaxed);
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

FlushOutcome JsonlRecorder::flush_wait() {
  Channel* c = channel();
  if (c == nullptr) return FlushOutcome::NotRunning;
  auto reply = std::make_shared<FlushReply>();
  auto answer = reply->get_future();
  {
    std::unique_lock lock(c->mu);
    c->not_full.wait(lock, [&] { return c->closed || c->queue.size() < c->capacity; });
    if (c->closed) return FlushOutcome::NotRunning;
    const bool was_empty = c->queue.empty();
    c->queue.push_back(Event{std::string(), FlushEv{reply}});
    lock.unlock();
    if (was_empty) c->not_empty.notify_one();
  }
  if (answer.wait_for(options_.flush_timeout) != std::future_status::ready) {
    return FlushOutcome::TimedOut;
  }
  return answer.get() ? FlushOutcome::WriteFailed : FlushOutcome::Done;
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
