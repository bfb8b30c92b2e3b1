// How the Beast seam ends a connection, against a hand-written peer (raw_ws_peer.hpp): Beast's
// own server answers every Close and never sends a bad frame, so it cannot show these.
#include "transport/ws/ws_socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/log/logging.hpp"
#include "support/run_coro.hpp"
#include "transport/ws/raw_ws_peer.hpp"
#include "transport/ws/ws_connection.hpp"

namespace welko::transport::ws {
namespace {

namespace asio = boost::asio;
using testing::close_payload;
using testing::RawWsPeer;

core::TimeoutConfiguration total_ms(std::uint64_t ms) {
  core::TimeoutConfiguration t;
  t.total_ms = ms;
  return t;
}

asio::awaitable<core::Result<std::optional<WsMessage>>> connect_and_receive(std::string url) {
  // The total bound only keeps a broken build from hanging; every case ends well before it.
  auto conn = co_await ws_connect(url, {}, {}, total_ms(5000), std::nullopt);
  if (!conn.ok()) co_return conn.error();
  co_return co_await ws_receive(*conn);
}

TEST(WsSocket, PeerCloseAndBadFramesEndAReceiveAtOnce) {
  // Beast answers a Close (or a bad frame) with its own Close, then waits for the peer to drop
  // TCP before it reports anything: a peer keeping the connection open held the receive, and a
  // peer resetting it replaced the protocol's error with "Connection reset by peer".
  enum class After { KeepOpen, ResetOnClientClose };
  struct Case {
    const char* name;
    std::string frame;
    After after;
    const char* message;
  };
  const std::string close_done = "\x88\x06" + close_payload(1000, "done");
  const std::string bad_opcode("\x83\x00", 2);
  const std::string masked("\x81\x81\x01\x02\x03\x04x", 7);  // a server must not mask
  const Case cases[] = {
      {"close 1000, TCP kept open", close_done, After::KeepOpen,
       "websocket closed by peer (code 1000: done)"},
      {"close 1000, then reset", close_done, After::ResetOnClientClose,
       "websocket closed by peer (code 1000: done)"},
      {"close without a code", std::string("\x88\x00", 2), After::KeepOpen,
       "websocket closed by peer"},
      {"reserved opcode, TCP kept open", bad_opcode, After::KeepOpen,
       "websocket error: The WebSocket frame contained an illegal opcode"},
      {"reserved opcode, then reset", bad_opcode, After::ResetOnClientClose,
       "websocket error: The WebSocket frame contained an illegal opcode"},
      {"masked server frame", masked, After::KeepOpen,
       "websocket error: The WebSocket frame was masked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWsPeer peer([&c](RawWsPeer& p) {
      p.send_raw(c.frame);
      if (c.after == After::ResetOnClientClose) {
        p.read_frame();  // the client's Close in answer
        p.reset();
        return;
      }
      p.discard_while_holding();
      p.hold();
    });
    auto r = welko::testing::run_coro(connect_and_receive(peer.url()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::ApiCall);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(WsSocket, ASendAfterThePeerEndedTheConnectionSaysHow) {
  // A send made while a receive is pending and the peer ends the connection, before anyone looks
  // at what the receive got (a session with audio queued): Beast fails the write with "Operation
  // canceled"; the send's error names the peer's Close or its reset instead.
  enum class End { Close, Reset };
  struct Case {
    const char* name;
    End end;
    const char* message;
  };
  const Case cases[] = {
      {"close frame", End::Close, "websocket closed by peer (code 1000: early)"},
      {"reset", End::Reset, "websocket send failed: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set once the client has taken the end in: its answer to the Close has come back (Beast
    // answers as its read takes the frame in), or the reset has gone out.
    std::atomic<bool> ended{false};
    RawWsPeer peer([&c, &ended](RawWsPeer& p) {
      if (!p.read_message()) return;
      if (c.end == End::Reset) {
        p.reset();
        ended = true;
        return;
      }
      p.send_frame(0x88, close_payload(1000, "early"));
      if (!p.read_frame()) return;
      ended = true;
      p.discard_while_holding();
      p.hold();
    });
    auto sent = welko::testing::run_coro(
        [](std::string url, std::atomic<bool>& ended) -> asio::awaitable<core::Status> {
          auto conn = co_await ws_connect(url, {}, {}, total_ms(5000), std::nullopt);
          if (!conn.ok()) co_return conn.error();
          auto ex = co_await asio::this_coro::executor;
          // A receive that reads the socket, then wakes for the sends.
          bool woken = false;
          asio::steady_timer wake_up(ex, std::chrono::milliseconds(50));
          wake_up.async_wait([&](boost::system::error_code) {
            woken = true;
            ws_wake(*conn);
          });
          const std::function<bool()> is_woken = [&] { return woken; };
          auto received = co_await ws_receive_or_wake(*conn, is_woken);
          if (!received.ok() || received->kind != WsReceived::Kind::Woken) {
            co_return core::CoreError::other("the receive did not wake");
          }
          if (auto s = co_await ws_send(*conn, "first"); !s.ok()) co_return s;
          // The peer ends the connection now; the pending read sees it. A fixed pause here lost to
          // a peer thread that was slow to run on a loaded machine: wait until the peer says so
          // (the bound only keeps a broken build from hanging).
          asio::steady_timer tick(ex);
          for (int i = 0; i < 1000 && !ended; ++i) {
            tick.expires_after(std::chrono::milliseconds(10));
            co_await tick.async_wait(asio::use_awaitable);
          }
          co_return co_await ws_send(*conn, "second");
        }(peer.url(), ended));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), core::ErrorKind::ApiCall);
    EXPECT_EQ(sent.error().message(), c.message);
  }
}

TEST(WsSocket, CloseWritesTheFrameWithoutAwaitingTheAnswer) {
  // A peer that reads the Close and never answers: ws_close returned only after its 5 seconds,
  // with the warning meant for a Close that cannot be written.
  core::ScopedLogCapture capture("warn");
  std::optional<RawWsPeer::Frame> got;
  std::promise<void> read;
  auto read_done = read.get_future();
  {
    RawWsPeer peer([&](RawWsPeer& p) {
      got = p.read_frame();
      read.set_value();
      p.hold();
    });
    const bool connected = welko::testing::run_coro([](std::string url) -> asio::awaitable<bool> {
      auto conn = co_await ws_connect(url, {}, {}, std::nullopt, std::nullopt);
      if (!conn.ok()) co_return false;
      co_await ws_close(*conn);
      co_return true;
    }(peer.url()));
    ASSERT_TRUE(connected);
    // The connection is dropped by now, so the peer's read ends with the frame or with the end
    // of the connection: wait for it instead of ending the peer while the frame may be in flight.
    read_done.wait();
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->opcode, 0x8);
  EXPECT_EQ(got->payload, close_payload(1000, "finished"));
  EXPECT_EQ(capture.count("welko: websocket close handshake timed out; abandoning socket"), 0u);
}

TEST(WsSocket, ASendThatLosesItsRaceLeavesTheConnectionOpen) {
  // The peer reads nothing until the send has timed out. The timed-out send closed the socket,
  // so the peer got a cut message; now the write goes on, and the Close follows it.
  const std::string big(16u << 20, 'a');
  std::atomic<bool> go{false};
  std::atomic<bool> message_read{false};
  std::vector<RawWsPeer::Frame> messages;
  core::Status sent = core::ok_status();
  {
    RawWsPeer peer({.answer_upgrade = true, .receive_buffer = 64 * 1024}, [&](RawWsPeer& p) {
      while (!go && !p.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (int i = 0; i < 2; ++i) {
        auto m = p.read_message();
        message_read = true;
        if (!m) break;
        messages.push_back(std::move(*m));
      }
      p.hold();
    });
    welko::testing::run_coro([](std::string url, const std::string& text, std::atomic<bool>& go,
                                std::atomic<bool>& message_read,
                                core::Status& sent) -> asio::awaitable<bool> {
      auto conn = co_await ws_connect(url, {}, {}, total_ms(300), std::nullopt);
      if (!conn.ok()) co_return false;
      sent = co_await ws_send(*conn, text);
      go = true;
      // Beast would slip the Close in between the message's fragments: wait for the message.
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (int i = 0; i < 1000 && !message_read; ++i) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_await ws_close(*conn);
      co_return true;
    }(peer.url(), big, go, message_read, sent));
  }
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "websocket send exceeded total timeout");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].opcode, 0x1);
  EXPECT_TRUE(messages[0].fin);
  EXPECT_EQ(messages[0].payload.size(), big.size());
  EXPECT_EQ(messages[1].opcode, 0x8);
  EXPECT_EQ(messages[1].payload, close_payload(1000, "finished"));
}

}  // namespace
}  // namespace welko::transport::ws
