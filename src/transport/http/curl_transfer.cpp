// The engine's side of a transfer, on either kind of engine: the easy handle (kept configured
// between transfers, or made), the options of each request, the header and write callbacks that
// hand the head and the body on, the restart on a fresh connection of a transfer that the
// reused-connection check stopped (curl_sockets.cpp), and the end of a transfer (finished, failed
// or cancelled).
//
// Threads: all of it runs on the engine's driving thread; what the consumer reads is handed over
// under Transfer::mu.
#include "transport/http/curl_transfer.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime/heap_trim.hpp"
#include "transport/http/curl_body_stream.hpp"
#include "transport/http/curl_callback.hpp"
#include "transport/http/curl_multi_engine.hpp"
#include "transport/http/curl_sockets.hpp"
#include "transport/http/http_client.hpp"
#include "transport/http/tls_roots.hpp"

namespace welko::transport::curl {

CoreError transport_error(std::string text) {
  core::ApiCallInfo info;
  info.message = std::move(text);
  info.is_retryable = true;
  return CoreError::api_call(std::move(info));
}

namespace {

// libcurl's read size, set once per handle: a large reply arrives in a sixteenth of the reads (and
// write callbacks) of libcurl's 16 KiB default; a small one reads what is there either way.
constexpr long kReadBufferBytes = 256 * 1024;

// libcurl takes time-outs as long; a larger value means "practically never".
long clamp_long(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(v);
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Sets an option whose text libcurl copies. A copy that cannot be had for lack of memory leaves
// the option unset, and the request would go out without it (a DELETE as a GET, no proxy):
// std::bad_alloc instead, before the transfer starts.
void set_text_option(CURL* e, CURLoption option, const char* text) {
  if (curl_easy_setopt(e, option, text) == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
}

}  // namespace

CURLcode Engine::on_ssl_ctx(CURL* easy, void* ssl_ctx, void*) {
  return guarded(
      [&] {
        return install_embedded_roots(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK
                                                                      : CURLE_SSL_CACERT_BADFILE;
      },
      [&] {
        mark_callback_failed(easy);
        return CURLE_OUT_OF_MEMORY;
      });
}

// The transfer an easy handle runs (CURLOPT_PRIVATE), marked as failed by one of its callbacks.
void Engine::mark_callback_failed(CURL* easy) noexcept {
  char* priv = nullptr;
  if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) != CURLE_OK ||
      priv == nullptr)
    return;
  reinterpret_cast<Transfer*>(priv)->callback_failed = true;
}

void Engine::add(std::shared_ptr<Transfer> t) noexcept {
  {
    std::lock_guard g(t->mu);
    if (t->cancelled) return;  // the caller gave up before the transfer started
  }
  // libcurl's books may be torn (broken_): nothing more joins them. The transport thread has a
  // new multi handle made before its next command; a caller's context gets a new engine.
  if (broken_) [[unlikely]] {
    fail_head(*t, [] { return out_of_memory_error(kRequestOutOfMemoryText); });
    return;
  }
  // libcurl would guess "http" for a URL without a scheme; such a URL is refused instead.
  const std::string& url = t->request.url;
  const bool http = url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0;
  const bool https = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
  if (!http && !https) {
    fail_head(*t, [] {
      return transport_error("URL rejected: only http:// and https:// URLs are fetched");
    });
    return;
  }
  // Everything that may fail to allocate comes before libcurl holds the handle: the easy handle,
  // its options and the transfer's slot in active_. Once curl_multi_add_handle has taken the
  // handle, libcurl points at the transfer, and only active_ keeps it alive and lets the engine
  // end it.
  std::shared_ptr<Transfer>* slot = nullptr;
  try {
    // curl_easy_init fails only when it cannot allocate.
    if (!take_easy(*t)) {
      fail_head(*t, [] { return out_of_memory_error(kRequestOutOfMemoryText); });
      return;
    }
    configure(*t);
    slot = &active_nodes_.at(active_, t->easy);
  } catch (...) {
    drop_unstarted(*t);
    fail_head(*t, [] { return out_of_memory_error(); });
    return;
  }
  CURL* easy = t->easy;
  *slot = t;
  // Adding asks for a time-out of zero ("act now"). Done here rather than posted: this is not a
  // libcurl callback, and a posted action costs the caller's context a round through its reactor
  // before the request can go out.
  unpark_timer();
  adding_ = true;
  const CURLMcode added = curl_multi_add_handle(multi_, easy);
  adding_ = false;
  if (added != CURLM_OK) {
    timeout_due_ = false;
    active_nodes_.erase(active_, easy);
    drop_unstarted(*t);
    if (added == CURLM_OUT_OF_MEMORY) {
      fail_head(*t, [] { return out_of_memory_error(); });
    } else {
      fail_head(*t, [] { return transport_error("libcurl could not start the transfer"); });
    }
    return;
  }
  if (timeout_due_) {
    timeout_due_ = false;
    drive(CURL_SOCKET_TIMEOUT, 0);
  }
  settle_failed_callbacks();
}

// Frees the easy handle of a transfer that libcurl never took (add() failed before or at
// curl_multi_add_handle). Allocates nothing.
void Engine::drop_unstarted(Transfer& t) noexcept {
  if (t.easy != nullptr) curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  t.easy_url = ParsedUrl();
  t.header_nodes.clear();
}

// Gives `t` an easy handle with the options every transfer shares: one kept from a finished
// transfer (with its parsed URL), or a new one. False when libcurl cannot make one.
bool Engine::take_easy(Transfer& t) {
  if (idle_easy_.capacity() < kIdleEasyHandles) idle_easy_.reserve(kIdleEasyHandles);
  if (!idle_easy_.empty()) {
    t.easy = idle_easy_.back().easy;
    t.easy_url = std::move(idle_easy_.back().url);
    idle_easy_.pop_back();
    return true;
  }
  CURL* e = curl_easy_init();
  if (e == nullptr) return false;
  t.easy = e;
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A proxy's CONNECT reply is not the response: keep its head out of the header callback.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBufferBytes);
  // TLS: the embedded roots only. With CAINFO/CAPATH null libcurl loads no system store, and the
  // context callback installs the store parsed once at start.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_ctx);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::on_prereq);
  return true;
}

// Takes back the handle of a transfer that is out of the multi handle. Only a transfer that ran
// its plain course (finished, never paused, not restarted) leaves a handle fit for another: its
// per-transfer options are all set again by configure(). Any other is freed.
void Engine::give_back_easy(CURL* e, ParsedUrl url, bool reusable) noexcept {
  // Kept only where the room is there already (take_easy reserves it): ending a transfer never
  // allocates.
  if (!reusable || idle_easy_.size() >= kIdleEasyHandles ||
      idle_easy_.size() >= idle_easy_.capacity()) {
    curl_easy_cleanup(e);
    return;  // `url` goes with it
  }
  // Nothing may point into the finished transfer while the handle waits.
  curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  idle_easy_.push_back(IdleEasy{e, std::move(url)});
}

// Points `e` at `url`. A handle that last ran with the same URL keeps it as it is; any other URL
// is parsed once into the handle's own CURLU, with the flags libcurl uses for a URL string.
//
// A handle keeps the URL text it derived from its CURLU and does not derive it again when given
// another CURLU; unsetting CURLOPT_URL drops that text, so the next transfer takes the new one.
// A URL that does not parse goes to libcurl as a string, which fails it with libcurl's own error.
//
// Throws std::bad_alloc when libcurl runs out of memory for the URL: the transfer would otherwise
// start with no URL, and fail with libcurl's "No URL set".
void Engine::set_url(CURL* e, ParsedUrl& parsed, const std::string& url) {
  if (!parsed.text.empty() && parsed.text == url) return;
  curl_easy_setopt(e, CURLOPT_URL, static_cast<const char*>(nullptr));
  if (parsed.handle == nullptr) parsed.handle = curl_url();
  if (parsed.handle == nullptr) throw std::bad_alloc();
  parsed.text.clear();
  const CURLUcode rc = curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(),
                                    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc == CURLUE_OK) {
    parsed.text = url;
    curl_easy_setopt(e, CURLOPT_CURLU, parsed.handle);
    return;
  }
  curl_easy_setopt(e, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  if (curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
}

// The options of one transfer. A handle may come from an earlier transfer (take_easy): every
// option that some transfer sets is set here each time, to its value or to libcurl's default.
void Engine::configure(Transfer& t) {
  CURL* e = t.easy;
  const ClientRequest& r = t.request;
  const HttpClient& c = *r.client;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  set_url(e, t.easy_url, r.url);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 0L);
  // Time-outs and pooling.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_long(c.connect_timeout_ms()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clamp_long(c.request_timeout_ms()));  // 0: none
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(c.settings().idle_timeout_s));
  if (c.settings().tcp_keepalive_s) {
    const long secs = static_cast<long>(*c.settings().tcp_keepalive_s);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  } else {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 0L);
  }
  // Proxy, chosen by the target's scheme. With explicit settings, a scheme without a proxy gets
  // "" so that libcurl does not fall back to the environment's variables; without them, null
  // leaves libcurl to the environment.
  const auto& p = c.proxies();
  if (p.explicit_settings) {
    const bool https = r.url.size() >= 8 && strncasecmp(r.url.c_str(), "https://", 8) == 0;
    const auto& chosen = https ? p.https : p.http;
    set_text_option(e, CURLOPT_PROXY, chosen ? chosen->c_str() : "");
    set_text_option(e, CURLOPT_NOPROXY,
                    chosen && p.no_proxy ? p.no_proxy->c_str() : static_cast<const char*>(nullptr));
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, static_cast<const char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_NOPROXY, static_cast<const char*>(nullptr));
  }
  // Method and body. A body is always handed over as POSTFIELDS (never the read callback, whose
  // default reads standard input).
  const char* custom = nullptr;
  switch (r.method) {
    case HttpMethod::Get:
      custom = r.body ? "GET" : nullptr;
      break;
    case HttpMethod::Post:
      break;
    case HttpMethod::Put:
      custom = "PUT";
      break;
    case HttpMethod::Delete:
      custom = "DELETE";
      break;
    case HttpMethod::Patch:
      custom = "PATCH";
      break;
  }
  if (r.body || r.method == HttpMethod::Post) {
    const std::string& body = r.body ? *r.body : empty_body_;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  set_text_option(e, CURLOPT_CUSTOMREQUEST, custom);
  // Headers: the caller's lines, then "Expect:" (no 100-continue round trip) and, for a body sent
  // without a Content-Type, "Content-Type:" so libcurl does not add its form type.
  //
  // The list is built from nodes of our own rather than curl_slist_append, which would copy
  // every line into two allocations of its own: libcurl only reads a CURLOPT_HTTPHEADER list
  // (it neither changes nor frees it), and the nodes and the lines they point at (the request's
  // header block, the fixed lines below) live in the transfer until release_handles takes the
  // list off the handle. The fixed lines are writable arrays only because curl_slist's `data`
  // is a plain char pointer.
  static char expect_line[] = "Expect:";
  static char no_content_type_line[] = "Content-Type:";
  bool has_content_type = false;
  std::string& block = t.request.header_block;
  // The room for the spare lists is made here, where a failure stops the transfer before it
  // starts, so that release_handles never allocates.
  if (spare_header_nodes_.capacity() < kSpareHeaderLists)
    spare_header_nodes_.reserve(kSpareHeaderLists);
  if (t.header_nodes.capacity() == 0 && !spare_header_nodes_.empty()) {
    t.header_nodes.swap(spare_header_nodes_.back());
    spare_header_nodes_.pop_back();
  }
  t.header_nodes.clear();
  t.header_nodes.reserve(static_cast<std::size_t>(std::count(block.begin(), block.end(), '\0')) +
                         2);
  for (std::size_t at = 0; at < block.size();) {
    char* line = block.data() + at;
    const std::size_t length = std::strlen(line);
    if (length >= 13 && (strncasecmp(line, "content-type:", 13) == 0 ||
                         strncasecmp(line, "content-type;", 13) == 0))
      has_content_type = true;
    t.header_nodes.push_back(curl_slist{line, nullptr});
    at += length + 1;
  }
  t.header_nodes.push_back(curl_slist{expect_line, nullptr});
  if (!has_content_type && (r.body || r.method == HttpMethod::Post))
    t.header_nodes.push_back(curl_slist{no_content_type_line, nullptr});
  for (std::size_t i = 0; i + 1 < t.header_nodes.size(); ++i)
    t.header_nodes[i].next = &t.header_nodes[i + 1];
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_nodes.data());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
}

// Takes the transfer's easy handle out of the multi handle and frees its header list. Removing
// an unfinished transfer closes its connection instead of returning it to the pool; the handle
// is kept for another transfer when `reusable` (see give_back_easy).
void Engine::release_handles(Transfer& t, bool reusable) noexcept {
  if (t.easy != nullptr) {
    curl_multi_remove_handle(multi_, t.easy);
    give_back_easy(t.easy, std::move(t.easy_url), reusable);
    t.easy = nullptr;
  }
  t.header_nodes.clear();
  // The emptied storage serves the next transfer's list (see spare_header_nodes_); kept only where
  // its room is there already (reserved by configure), so that ending a transfer never allocates.
  if (t.header_nodes.capacity() != 0 && spare_header_nodes_.size() < spare_header_nodes_.capacity())
    spare_header_nodes_.push_back(std::exchange(t.header_nodes, {}));
}

// A transfer stopped before its request went out because the reused connection had bytes waiting
// is started again, once, on a fresh connection. True when it was.
bool Engine::restart_on_fresh_connection(Transfer& t, CURLcode result) {
  if (result != CURLE_ABORTED_BY_CALLBACK || !t.dirty_connection || t.fresh_restart) return false;
  t.fresh_restart = true;
  t.dirty_connection = false;
  t.requests_out = 0;
  t.error_buffer[0] = '\0';
  curl_multi_remove_handle(multi_, t.easy);
  curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
  return curl_multi_add_handle(multi_, t.easy) == CURLM_OK;
}

// The error a transfer ends with: none for a success, "aborted" when cancelled (nullopt), else
// libcurl's text or ours. Where the text cannot be had for lack of memory, or memory is what the
// transfer failed for, it is the out-of-memory error. Never throws.
std::optional<CoreError> Engine::end_error(const Transfer& t,
                                           std::optional<CURLcode> result) noexcept {
  if (!result) return CoreError::aborted();
  if (*result == CURLE_OK && t.head_seen) return std::nullopt;
  // Memory ran out inside a callback or inside libcurl: the same request would most likely meet
  // the same, so it is not worth a retry. (A transfer that finished all the same is not failed.)
  // libcurl also says CURLE_OUT_OF_MEMORY, with no text, for a response header line over its
  // 100 KB cap: while the head is still coming, the two cannot be told apart, and the error names
  // both.
  if (*result != CURLE_OK && (t.callback_failed || *result == CURLE_OUT_OF_MEMORY)) {
    if (!t.callback_failed && !t.head_seen) return out_of_memory_error(kHeadOutOfMemoryText);
    return out_of_memory_error();
  }
  // "No URL set" on a handle given a parsed URL (CURLOPT_CURLU, see set_url) is libcurl 7.88's
  // own allocation failing: Curl_pretransfer says it, as CURLE_URL_MALFORMAT, when curl_url_get
  // cannot make the URL's text from the CURLU, and for a CURLU that holds a scheme and a host
  // (curl_url_set accepted the whole URL) curl_url_get fails only for memory. Without a CURLU the
  // same text means what it says.
  if (*result == CURLE_URL_MALFORMAT && !t.easy_url.text.empty() &&
      trim_blanks(t.error_buffer) == "No URL set") {
    return out_of_memory_error(kRequestOutOfMemoryText);
  }
  try {
    if (*result == CURLE_OK)
      return transport_error("connection closed before a response head was received");
    std::string text = t.resend_refused
                           ? std::string(
                                 "connection closed after the request was sent, before a "
                                 "response head was received")
                       : t.error_buffer[0] != '\0' ? std::string(t.error_buffer)
                                                   : std::string(curl_easy_strerror(*result));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return transport_error(std::move(text));
  } catch (...) {
    return out_of_memory_error();
  }
}

// Ends a transfer: `result` when libcurl finished it, nullopt when it is cancelled. The error is
// made first: the books change only once nothing can fail any more.
void Engine::remove(Transfer* t, std::optional<CURLcode> result) noexcept {
  std::optional<CoreError> error = end_error(*t, result);
  auto it = t->easy != nullptr ? active_.find(t->easy) : active_.end();
  std::shared_ptr<Transfer> keep;
  if (it != active_.end()) {
    keep = std::move(it->second);
    active_nodes_.erase(active_, it);
  }
  release_handles(*t, result && *result == CURLE_OK && !t->was_paused && !t->fresh_restart);
  // The waiter is completed outside the lock (see Waiter::complete_noexcept).
  std::optional<Waiter<HeadSignature>> head;
  std::optional<Waiter<WakeSignature>> item;
  {
    std::lock_guard g(t->mu);
    // An ended transfer is never resumed: a reader that still finds it paused would ask for an
    // unpause that has nothing left to act on.
    t->paused = false;
    if (!t->head_done) {
      t->head_done = true;
      if (t->head_waiter) head.emplace(std::move(t->head_waiter));
    } else {
      t->ended = true;
      t->end_error = std::move(error);
      if (!result) t->end_error.reset();  // cancelled: the consumer is gone or asked for it
      if (t->item_waiter) item.emplace(std::move(t->item_waiter));
    }
  }
  if (head) head->complete_noexcept(Result<ClientResponse>(std::move(*error)));
  if (item) item->complete_noexcept();
}

// libcurl replays the data it held during the pause through the write callback before
// curl_easy_pause returns, and drops what that callback refuses: a write that failed there (memory
// ran out), or libcurl's own allocation for holding data back again, fails the call, and a
// transfer let go on would reach its end with part of its body missing, as if complete. Its result
// is read, and any failure ends the transfer. CURLE_ABORTED_BY_CALLBACK is how libcurl 7.88 says
// that its socket books could not be updated (an allocation failed in them, or the timer callback
// refused): they may be left torn, so the engine is broken (see broken_) and every transfer on it
// fails.
void Engine::resume(Transfer& t) noexcept {
  {
    std::lock_guard g(t.mu);
    t.unpause_pending = false;
    if (!t.paused || t.easy == nullptr) return;
    t.paused = false;
  }
  // May call the write callback at once, on this thread: no lock may be held here.
  const CURLcode rc = curl_easy_pause(t.easy, CURLPAUSE_CONT);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    broken_ = true;
    fail_active();
  } else if (rc != CURLE_OK) {
    remove(&t, rc);
  }
  settle_failed_callbacks();
}

// Called from the header or the write callback. Everything that may fail to allocate is made
// before the head is marked handed on: should it throw, the head is still pending, and the
// callback's failure ends the transfer with its error (remove).
void Engine::deliver_head(Transfer& t) {
  t.head_seen = true;
  // A body read whole is sized from its declared length, up to a modest cap and only when the
  // room can be had (reserve_for_declared_length): a server's word is a hint, and a body longer
  // than the room made grows as it arrives.
  std::string whole;
  const bool gathers_whole = t.request.whole_body && t.head_status >= 200 && t.head_status <= 299;
  if (gathers_whole) {
    if (auto declared = declared_content_length(t.head_headers)) {
      const auto size = static_cast<std::size_t>(
          std::min<std::uint64_t>(*declared, std::uint64_t{kWholeBodyLimit}));
      // Before the first large buffer is made, so that it already comes from the heap.
      if (size >= core::kLargeReplyBytes) core::prepare_heap_for_large_replies();
      reserve_for_declared_length(whole, size);
    }
  }
  ClientResponse response;
  response.status = static_cast<std::uint16_t>(t.head_status);
  // Asked of a body read on after its reader has what it wants (a stream's): a body gathered
  // whole is read to its end anyway, and a blocking call does not pay for the look.
  const bool connection_ends =
      !gathers_whole && connection_ends_with_body(t.head_http10, t.head_status, t.head_headers);
  response.body = std::make_unique<BodyStreamImpl>(t.shared_from_this(), this, connection_ends);
  std::optional<Waiter<HeadSignature>> head;
  {
    std::lock_guard g(t.mu);
    if (t.head_done) return;  // cancelled meanwhile; the cancel command is on its way
    response.headers = std::move(t.head_headers);
    t.head_done = true;
    t.gathers_whole = gathers_whole;
    t.whole = std::move(whole);
    t.whole_limit = kWholeBodyLimit;
    if (t.head_waiter) head.emplace(std::move(t.head_waiter));
  }
  // Outside the lock: should the completion be dropped for lack of memory, the body stream goes
  // with it, and its destructor takes the lock.
  if (head) head->complete_or_defer(deferred_, Result<ClientResponse>(std::move(response)));
}

size_t Engine::on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded([&] { return read_header_line(t, data, size * count); },
                 [&] {
                   t.callback_failed = true;
                   return size_t{0};  // any count but the line's fails the transfer
                 });
}

size_t Engine::read_header_line(Transfer& t, char* data, size_t total) {
  const std::string_view line(data, total);
  // Anything after the final head (trailers) is not a response header.
  if (t.head_seen) return total;
  if (line.size() >= 5 && line.compare(0, 5, "HTTP/") == 0) {
    // A status line starts a new head (a 1xx head is followed by another one).
    t.head_headers.clear();
    t.head_status = 0;
    t.head_http10 = line.compare(0, 8, "HTTP/1.0") == 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      size_t i = sp + 1;
      for (int n = 0; n < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++n, ++i)
        code = code * 10 + (line[i] - '0');
      t.head_status = code;
    }
    return total;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line ends a head: a final one is handed on, a 1xx one is forgotten.
    if (t.head_status >= 200) {
      t.engine->deliver_head(t);
    } else {
      t.head_headers.clear();
    }
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: a continuation of the previous value.
    if (!t.head_headers.empty()) {
      auto v = trim_blanks(line);
      if (!v.empty()) {
        auto& prev = t.head_headers.back().second;
        if (!prev.empty()) prev.push_back(' ');
        prev.append(v);
      }
    }
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name(line.substr(0, colon));
  for (auto& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Room for a usual head at once rather than growing one header at a time.
  if (t.head_headers.capacity() == 0) t.head_headers.reserve(12);
  t.head_headers.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
  return total;
}

size_t Engine::on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return guarded([&] { return take_body_bytes(t, data, size * count); },
                 [&] {
                   t.callback_failed = true;
                   return size_t{0};  // fails the transfer, which closes its connection
                 });
}

size_t Engine::take_body_bytes(Transfer& t, char* data, size_t total) {
  if (!t.head_seen) t.engine->deliver_head(t);
  std::unique_lock g(t.mu);
  if (t.cancelled) return 0;  // fails the transfer; the cancel command removes it
  if (total == 0) return 0;
  if (t.gathers_whole) {
    // The reader waits for the end only: nothing to wake.
    if (t.whole.size() > t.whole_limit || total > t.whole_limit - t.whole.size()) {
      t.whole_overflow = true;
      return 0;  // fails the transfer, which closes its connection
    }
    t.whole.append(data, total);
    return total;
  }
  if (t.buffered >= kBodyBufferLimit) {
    // The consumer is slow: stop reading the socket. libcurl keeps this data and offers it again
    // once the transfer is unpaused.
    t.paused = true;
    t.was_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.chunks.emplace_back(data, total);
  t.buffered += total;
  // On a caller's engine the reader resumes in place once libcurl has returned (a driven stream
  // then decodes the event without another round through its context), else by a post; in
  // either case from outside the lock (see deliver_head).
  std::optional<Waiter<WakeSignature>> wake;
  if (t.item_waiter) wake.emplace(std::move(t.item_waiter));
  g.unlock();
  if (wake) wake->complete_or_defer(t.engine->deferred_);
  return total;
}

}  // namespace welko::transport::curl
