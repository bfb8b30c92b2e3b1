#pragma once
// One HTTP transfer of the curl engines and the body stream that reads it.
//
// A Transfer is made per request (send_request) and shared by the engine that drives it and the
// consumer: the coroutine awaiting the head, then the BodyStreamImpl handed out with the head.
// Threads: fields marked [T] belong to the thread that drives the engine (the transport thread, or
// the caller's thread for a blocking context's engine); every other field is guarded by `mu`. The
// engine's side of a transfer (its easy handle, options, header and write callbacks, its end) is
// in curl_transfer.cpp; the consumer's side (BodyStreamImpl) in curl_body_stream.cpp.
//
// ParsedUrl and IdleEasy are what an engine keeps of a finished transfer for the next one: its
// configured easy handle and the URL parsed for it.

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "transport/http/curl_waiter.hpp"
#include "transport/http/http_client.hpp"

namespace welko::transport::curl {

class Engine;

// A transport failure of a transfer (retryable), with libcurl's or our text.
core::CoreError transport_error(std::string text);

// A URL parsed by libcurl for one easy handle, handed to it as CURLOPT_CURLU. A handle kept for
// the next transfer keeps its parsed URL too: the next call to the same URL skips libcurl's
// parsing and re-assembly of it, about a sixth of libcurl's work per kept-alive call. Moves with
// its handle (take_easy, give_back_easy); the handle reads it only while a transfer runs.
struct ParsedUrl {
  ParsedUrl() = default;
  ParsedUrl(ParsedUrl&& o) noexcept
      : handle(std::exchange(o.handle, nullptr)), text(std::move(o.text)) {}
  ParsedUrl& operator=(ParsedUrl&& o) noexcept {
    std::swap(handle, o.handle);
    std::swap(text, o.text);
    return *this;
  }
  ~ParsedUrl() {
    if (handle != nullptr) curl_url_cleanup(handle);
  }

  CURLU* handle = nullptr;
  std::string text;  // the URL `handle` holds; empty when the handle was last given a URL string
};

// An easy handle kept configured between transfers, with the URL it last ran with.
struct IdleEasy {
  CURL* easy;
  ParsedUrl url;
};

// One request in flight (threads: see the top of this file).
struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(ClientRequest r, Engine* e) : request(std::move(r)), engine(e) {}

  ClientRequest request;  // [T] after submit: owns url, header lines and body
  Engine* const engine;   // the engine that drives it, for the callbacks
  CURL* easy = nullptr;   // [T]
  ParsedUrl easy_url;     // [T] the URL `easy` holds in parsed form (see ParsedUrl)
  // [T] The header list handed to libcurl: nodes of our own over request.header_block and two
  // fixed lines (see configure); empty when none is set.
  std::vector<curl_slist> header_nodes;
  char error_buffer[CURL_ERROR_SIZE] = {};  // [T]
  int head_status = 0;                      // [T] status of the head being read
  bool head_http10 = false;                 // [T] the head being read is an HTTP/1.0 one
  HeaderList head_headers;                  // [T]
  bool head_seen = false;                   // [T] the final head was handed on
  int requests_out = 0;                     // [T] times libcurl was about to send the request
  bool dirty_connection = false;            // [T] refused a reused connection with bytes waiting
  bool fresh_restart = false;               // [T] restarted once on a fresh connection
  bool resend_refused = false;              // [T] stopped libcurl from sending the request again
  bool was_paused = false;                  // [T] the write callback paused it at least once
  // [T] Memory ran out for this transfer: a callback of its could not do its work (an allocation
  // failed, curl_callback.hpp), or libcurl's books failed under it (Engine::fail_active). The
  // transfer fails, its error saying that memory ran out.
  bool callback_failed = false;
  // [T] The socket libcurl last asked a caller's engine to watch for this transfer (its socket
  // callback), for a wait that reads it without the reactor (Engine::wait_for_body).
  curl_socket_t socket = CURL_SOCKET_BAD;

  std::mutex mu;
  Waiter<HeadSignature> head_waiter;  // until the final head arrives
  bool head_done = false;             // the head waiter was completed (head, error or abort)
  Waiter<WakeSignature> item_waiter;  // a body next() waiting for data or the end
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool ended = false;  // the transfer finished; after `chunks`, error then end
  std::optional<CoreError> end_error;
  bool cancelled = false;  // no one wants the result: drop the transfer
  bool paused = false;     // the write callback returned PAUSE
  bool unpause_pending = false;
  // Whole-body mode (ClientRequest::whole_body, a 2xx head): the body is appended to `whole`
  // instead of `chunks`, up to `whole_limit` bytes; past it the write fails the transfer and
  // `whole_overflow` tells why.
  bool gathers_whole = false;
  std::string whole;
  std::size_t whole_limit = 0;
  bool whole_overflow = false;
};

}  // namespace welko::transport::curl
