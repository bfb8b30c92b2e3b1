#include "transport/stream/stream_timeouts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "core/runtime/race.hpp"
#include "core/time/deadline.hpp"

namespace welko::transport {

namespace {

using Clock = std::chrono::steady_clock;
using core::race_operators::operator||;

constexpr std::string_view kFirstChunk = "first chunk timeout";
constexpr std::string_view kIdle = "chunk idle timeout";
constexpr std::string_view kTotal = "total timeout";

// validate_timeouts has checked these from the start instant; saturate anyway so a misuse cannot
// wrap into the past.
Clock::time_point add_ms(Clock::time_point base, std::uint64_t ms) {
  if (auto d = core::checked_deadline(base, ms)) return *d;
  return Clock::time_point::max();
}

}  // namespace

std::optional<StreamTimeouts::Deadline> StreamTimeouts::current_deadline(
    Clock::time_point now) const {
  const Clock::duration undriven = core::undriven_time(pauses_, now);
  std::optional<Deadline> chunk_limit;
  if (awaiting_first_chunk_) {
    if (timeouts_.first_chunk_ms)
      chunk_limit = Deadline{
          core::later_by(add_ms(start_, *timeouts_.first_chunk_ms), undriven - undriven_at_start_),
          kFirstChunk};
  } else if (timeouts_.chunk_ms) {
    chunk_limit = Deadline{
        core::later_by(add_ms(idle_from_, *timeouts_.chunk_ms), undriven - undriven_at_idle_from_),
        kIdle};
  }
  std::optional<Deadline> total;
  if (timeouts_.total_ms) total = Deadline{add_ms(start_, *timeouts_.total_ms), kTotal};
  if (chunk_limit && total) return total->at < chunk_limit->at ? total : chunk_limit;
  return chunk_limit ? chunk_limit : total;
}

std::optional<ByteChunk> StreamTimeouts::on_inner(std::optional<ByteChunk> item) {
  if (item && item->ok()) {
    awaiting_first_chunk_ = false;
  } else if (item && item->error().kind() == core::ErrorKind::Aborted) {
    // The inner read was cancelled from above (only a cancelled read yields Aborted there).
  } else {
    done_ = true;
  }
  return item;
}

ByteChunk StreamTimeouts::timed_out(std::string_view reason) {
  done_ = true;
  timer_.reset();
  return ByteChunk(core::CoreError::timeout(std::string(reason)));
}

bool StreamTimeouts::past_total() const {
  return timeouts_.total_ms && Clock::now() >= add_ms(start_, *timeouts_.total_ms);
}

core::WaitEnd StreamTimeouts::wait_until(Clock::time_point deadline) {
  if (done_) return core::WaitEnd::CannotWait;
  if (timeouts_.total_ms || timeouts_.first_chunk_ms || timeouts_.chunk_ms) {
    const Clock::time_point now = Clock::now();
    idle_from_ = now;
    undriven_at_idle_from_ = core::undriven_time(pauses_, now);
    if (auto own = current_deadline(now); own && own->at < deadline) deadline = own->at;
    waited_ = true;
  }
  return inner_->wait_until(deadline);
}

bool StreamTimeouts::try_next(std::optional<ByteChunk>& item) {
  if (done_) {
    item.reset();
    return true;
  }
  if (abort_ && abort_->cancelled()) {
    done_ = true;
    item.emplace(core::CoreError::aborted());
    return true;
  }
  std::optional<ByteChunk> taken;
  if (!inner_->try_next(taken)) {
    if (!waited_) return false;
    const Clock::time_point now = Clock::now();
    const std::optional<Deadline> own = current_deadline(now);
    if (!own || now < own->at) return false;
    item = timed_out(own->reason);
    return true;
  }
  waited_ = false;
  if (past_total()) {
    item = timed_out(kTotal);
    return true;
  }
  item = on_inner(std::move(taken));
  return true;
}

boost::asio::awaitable<std::optional<ByteChunk>> StreamTimeouts::next() {
  if (done_) co_return std::nullopt;
  waited_ = false;
  if (abort_ && abort_->cancelled()) {
    done_ = true;
    co_return ByteChunk(core::CoreError::aborted());
  }
  const bool limited = timeouts_.total_ms || timeouts_.first_chunk_ms || timeouts_.chunk_ms;
  Clock::time_point now{};
  if (limited) {
    auto ex = co_await boost::asio::this_coro::executor;
    if (!timer_ || timer_->get_executor() != ex) {
      timer_ = std::make_unique<boost::asio::steady_timer>(ex);
      armed_at_.reset();
      pauses_ = core::drive_pauses_of(ex);
    }
    now = Clock::now();
    // The reader asks now: the server's silence is counted from here, not from the last chunk
    // (the reader's own time between reads is not the server's).
    idle_from_ = now;
    undriven_at_idle_from_ = core::undriven_time(pauses_, now);
  }
  if (!limited || !current_deadline(now)) {
    if (!abort_) co_return on_inner(co_await inner_->next());
    // Named operands: g++ 12 mishandles temporaries inside a co_await expression.
    auto read = inner_->next();
    auto aborted = abort_->async_wait(boost::asio::use_awaitable);
    auto race = std::move(read) || std::move(aborted);
    auto r = co_await std::move(race);
    if (r.index() == 1 || abort_->cancelled()) {
      done_ = true;
      co_return ByteChunk(core::CoreError::aborted());
    }
    co_return on_inner(std::move(std::get<0>(r)));
  }
  for (;;) {
    // Present: whether there is a deadline depends on the settings and the first chunk only.
    const Deadline deadline = *current_deadline(now);
    if (now >= deadline.at) co_return timed_out(deadline.reason);
    if (armed_at_ != deadline.at) {
      timer_->expires_at(deadline.at);
      armed_at_ = deadline.at;
    }
    auto timer_wait = timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    bool timer_won = false;
    bool fired = false;
    std::optional<ByteChunk> item;
    if (abort_) {
      auto read = inner_->next();
      auto aborted = abort_->async_wait(boost::asio::use_awaitable);
      auto race = std::move(read) || std::move(timer_wait) || std::move(aborted);
      auto r = co_await std::move(race);
      if (r.index() == 2 || abort_->cancelled()) {
        done_ = true;
        timer_.reset();
        co_return ByteChunk(core::CoreError::aborted());
      }
      if (r.index() == 1) {
        timer_won = true;
        fired = std::get<0>(std::get<1>(r)) != boost::asio::error::operation_aborted;
      } else {
        item = std::move(std::get<0>(r));
      }
    } else {
      auto read = inner_->next();
      auto race = std::move(read) || std::move(timer_wait);
      auto r = co_await std::move(race);
      if (r.index() == 1) {
        timer_won = true;
        fired = std::get<0>(std::get<1>(r)) != boost::asio::error::operation_aborted;
      } else {
        item = std::move(std::get<0>(r));
      }
    }
    if (timer_won) {
      // Our timer cancelled: this read itself was cancelled from above. Like the client's body,
      // answer a cancelled read with an Aborted item and change nothing.
      if (!fired) co_return ByteChunk(core::CoreError::aborted());
      // The timer fired. The deadline may have moved later meanwhile (the consumer paused the
      // stream's context: the server's bytes wait unread); the read it cancelled took nothing, so
      // it starts again. Otherwise the loop's first test ends the stream.
      now = Clock::now();
      continue;
    }
    // A chunk that arrived is handed on, even when the first-chunk or idle clock ran out as it
    // came: those limits stand for the server's silence, and it was not silent. The total limit
    // bounds the whole call: a read that completes past it yields the total time-out.
    const bool cancelled_read =
        item && !item->ok() && item->error().kind() == core::ErrorKind::Aborted;
    if (!cancelled_read && past_total()) co_return timed_out(kTotal);
    co_return on_inner(std::move(item));
  }
}

}  // namespace welko::transport
