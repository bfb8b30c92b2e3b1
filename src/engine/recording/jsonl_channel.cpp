#include "engine/recording/jsonl_channel.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/json_writer.hpp"
#include "engine/recording/recorded_input.hpp"
#include "engine/recording/recording.hpp"

namespace welko::engine {

namespace jsonl {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return std::string(strerror_r(err, buf, sizeof(buf)));
}

}  // namespace jsonl

using jsonl::Offer;

void JsonlRecorder::Channel::note_error(std::string text) noexcept {
  write_failed.store(true, std::memory_order_relaxed);
  if (text.empty()) return;
  std::lock_guard lock(error_mu);
  if (!first_error) first_error.emplace(std::move(text));  // a move: no allocation
}

std::optional<std::string> JsonlRecorder::Channel::error() const {
  std::lock_guard lock(error_mu);
  return first_error;
}

void JsonlRecorder::Channel::note_loss(std::uint64_t records, std::string cause) noexcept {
  if (records == 0) return;
  std::lock_guard lock(loss_mu);
  losses.records += records;
  cause_is_memory = cause.empty();
  if (!cause_is_memory) losses.cause = std::move(cause);
}

void JsonlRecorder::Channel::note_refused(std::string_view call_id, Offer why) {
  dropped.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(loss_mu);
  if (refused_calls.size() >= jsonl::kMaxRefusedCallsKept) refused_calls.clear();
  if (!refused_calls.emplace(call_id).second) return;
  ++losses.records;
  cause_is_memory = false;
  losses.cause = path + (why == Offer::Full ? ": the recording queue is full (the writer is behind)"
                                            : ": the recorder was closed");
}

void JsonlRecorder::Channel::note_unmade(std::string_view call_id) noexcept {
  std::lock_guard lock(loss_mu);
  any_lost.store(true, std::memory_order_release);
  if (!lost_calls.add(call_id)) return;
  ++losses.records;
  cause_is_memory = true;
}

bool JsonlRecorder::Channel::call_lost(std::string_view call_id) noexcept {
  if (!any_lost.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(loss_mu);
  return lost_calls.contains(call_id);
}

RecordingLosses JsonlRecorder::Channel::take_losses() {
  // Made before anything is taken: should it fail, the losses stay for the next report.
  std::string memory_cause = path + ": out of memory: the record could not be made";
  std::lock_guard lock(loss_mu);
  refused_calls.clear();
  RecordingLosses out = std::exchange(losses, RecordingLosses{});
  if (std::exchange(cause_is_memory, false) && out.records != 0)
    out.cause = std::move(memory_cause);
  return out;
}

Offer JsonlRecorder::Channel::try_push(Event&& ev) {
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

void JsonlRecorder::Channel::give_up(std::string reason) noexcept {
  if (given_up.exchange(true)) return;
  // The calls still queued, listed to be counted once each with those counted for a refused
  // event; should the list find no memory, each is counted (a call may then count twice).
  std::vector<std::string> queued_calls;
  std::uint64_t queued_begins = 0;
  bool listed = true;
  {
    std::lock_guard lock(mu);
    for (const Event& ev : queue) {
      if (!std::holds_alternative<jsonl::BeginEv>(ev.payload)) continue;
      ++queued_begins;
      if (!listed) continue;
      try {
        queued_calls.push_back(ev.call_id);
      } catch (...) {
        listed = false;
      }
    }
  }
  std::uint64_t lost = in_batch.load(std::memory_order_relaxed) +
                       in_flight.load(std::memory_order_relaxed) +
                       writing.load(std::memory_order_relaxed);
  std::string cause;
  try {
    if (!reason.empty()) cause = path + ": " + reason;
  } catch (...) {
  }
  std::lock_guard lock(loss_mu);
  if (listed) {
    for (std::string& id : queued_calls) {
      // Remembered, so that its later (refused) events do not count it again; without memory to
      // remember it, it counts unless it counted already.
      try {
        lost += refused_calls.insert(std::move(id)).second;
      } catch (...) {
        lost += !refused_calls.contains(id);
      }
    }
  } else {
    lost += queued_begins;
  }
  if (lost == 0) return;
  losses.records += lost;
  cause_is_memory = cause.empty();
  if (!cause_is_memory) losses.cause = std::move(cause);
}

namespace {

// Assembles each call's record from its events on the writer thread and appends the records to
// the file. A record that memory runs out for is lost and counted (Channel::note_unmade): its
// half-made line is taken back, so every line of the file is whole.
class Writer {
 public:
  explicit Writer(JsonlRecorder::Channel& ch) : ch_(ch) {}

  void handle(jsonl::Event& ev) noexcept {
    if (auto* flush = std::get_if<jsonl::FlushEv>(&ev.payload)) {
      apply_flush(*flush);
      return;
    }
    if (ch_.call_lost(ev.call_id)) {
      in_flight_.erase(ev.call_id);
      return;
    }
    try {
      std::visit([&](auto& p) { apply(ev.call_id, p); }, ev.payload);
    } catch (...) {
      // Memory ran out (library code throws nothing else): the record as far as it got goes.
      in_flight_.erase(ev.call_id);
      ch_.note_unmade(ev.call_id);
    }
  }

  // Writes every record still in flight, forced, but those given up on since their last event.
  void drain() noexcept {
    for (auto& [id, record] : in_flight_) {
      if (ch_.call_lost(id)) continue;
      try {
        emit_forced(record);
        append_line(record);
      } catch (...) {
        ch_.note_unmade(id);
      }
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
  void write_out() noexcept {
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
      // The texts are made where they can be: without them, the failure and the loss still count.
      std::string error_text;
      std::string cause;
      try {
        const std::string reason = jsonl::os_error_text(err);
        cause = ch_.path + ": " + reason;
        error_text = "write " + cause;
      } catch (...) {
      }
      ch_.note_error(std::move(error_text));
      const std::string_view rest = all.substr(done);
      std::uint64_t lost = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n'));
      if (ends_torn_line && done == 0) --lost;  // that line feed is no record
      ch_.note_loss(lost, std::move(cause));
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
  // them is lost; on a full disk such an append fails as well. Allocates nothing.
  bool cut_torn_line(std::string_view torn) const noexcept {
    struct stat st {};
    if (::fstat(ch_.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < torn.size()) {
      return false;
    }
    // The descriptor is write-only (a FIFO must not find this process among its readers); the
    // bytes are read through a second descriptor on the same file.
    char fd_path[64];
    std::snprintf(fd_path, sizeof(fd_path), "/proc/self/fd/%d", ch_.fd);
    const int in = ::open(fd_path, O_RDONLY | O_CLOEXEC);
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
  static bool reads_back(int in, off_t offset, std::string_view bytes) noexcept {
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

  // Appends the record's line to the batch's text, or, should memory run out on the way, throws
  // with the text as it was: no half line is ever written.
  void append_line(const Recording& record) {
    const std::size_t mark = pending_.size();
    try {
      if (mark == 0 && torn_line_) pending_.push_back('\n');
      core::json::JsonWriter w(pending_);
      write_recording(w, record);
      pending_.push_back('\n');
    } catch (...) {
      pending_.resize(mark);  // shorter: no allocation
      throw;
    }
    ++pending_lines_;
  }

  void apply(const std::string& id, jsonl::BeginEv& p) {
    InputRecord input = input_record_from_options(p.options);
    core::ProviderRecord provider = minimal_provider_record(p.provider_id, p.model_id);
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) {
      in_flight_.emplace(id, recording_new(id, std::move(input), std::move(provider)));
    } else {
      apply_begin(it->second, std::move(input), std::move(provider));
    }
  }
  void apply(const std::string& id, jsonl::SessionEv& p) {
    apply_session(find(id), std::move(p.session_id), p.step);
    final_check(id);
  }
  void apply(const std::string& id, jsonl::ProviderEv& p) {
    apply_provider(find(id), redacted_provider_record(std::move(p.record)));
  }
  void apply(const std::string& id, jsonl::ExchangeEv& p) {
    merge_exchange(find(id), std::move(p.exchange));
    final_check(id);
  }
  void apply(const std::string& id, jsonl::StreamExchangeEv& p) {
    complete_stream_exchange(find(id), p.attempt, std::move(p.response), std::move(p.error));
    final_check(id);
  }
  void apply(const std::string& id, jsonl::FinishEv& p) {
    apply_outcome(find(id), std::move(p.outcome));
    final_check(id);
  }
  void apply(const std::string& id, jsonl::ClosedEv&) {
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) return;  // late report of a written call: no placeholder
    apply_transport_closed(it->second);
    final_check(id);
  }
  void apply(const std::string&, jsonl::FlushEv&) {}  // handled by apply_flush

  // Writes every final record, then answers. Never throws: the flush is answered whatever
  // happens on the way.
  void apply_flush(jsonl::FlushEv& p) noexcept {
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (!is_final(it->second)) {
        ++it;
        continue;
      }
      if (ch_.call_lost(it->first)) {
        it = in_flight_.erase(it);
        continue;
      }
      try {
        emit_final(it->second);
        append_line(it->second);
      } catch (...) {
        ch_.note_unmade(it->first);
      }
      it = in_flight_.erase(it);
    }
    write_out();
    p.reply->set_value(ch_.write_failed.load(std::memory_order_relaxed));
  }

  JsonlRecorder::Channel& ch_;
  std::unordered_map<std::string, Recording> in_flight_;
  std::string pending_;
  std::uint64_t pending_lines_ = 0;
  // The file ends inside a line that a failed write left and that could not be cut off.
  bool torn_line_ = false;
};

}  // namespace

void JsonlRecorder::Channel::run() noexcept {
  pthread_setname_np(pthread_self(), "welko-recording");
  Writer writer(*this);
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
            [](const Event& ev) { return std::holds_alternative<jsonl::BeginEv>(ev.payload); })),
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

}  // namespace welko::engine
