#include "transport/http/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "core/json/json_writer.hpp"
#include "core/runtime/fork_guard.hpp"
#include "core/runtime/thread_owned.hpp"
#include "core/text/utf8.hpp"
#include "transport/http/curl_body_stream.hpp"
#include "transport/http/curl_callback.hpp"
#include "transport/http/curl_engine.hpp"
#include "transport/http/log_url.hpp"
#include "transport/request/exchange_text.hpp"

namespace welko::transport {

using core::CoreError;
using core::Result;

namespace {

// The header-name characters of RFC 9110 (tchar), by byte: every header of every request is
// checked, and a table costs one load per byte where a search of the punctuation list cost a call.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    if (!kTokenBytes[c]) return false;
  }
  return true;
}

// ASCII case folding: names and schemes are ASCII, and std::tolower would cost a call per byte
// (and follow the process locale).
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// One process-wide client: built by the first call, kept for the process's life, unless the build
// failed for lack of memory (the next call then builds again).
//
// The cell is fork-local. Its mutex is held for the whole build, and a mutex that another thread
// held at fork() stays held in the child for good (its holder does not exist there), so a child
// forked during the parent's first build would wait for ever on its first call. A child gets a
// fresh cell instead and builds a client of its own, once; the parent's is leaked there, as
// ForkLocal leaks every replaced value.
struct ClientCell {
  std::mutex mu;
  std::atomic<const Result<std::shared_ptr<HttpClient>>*> kept{nullptr};  // set once, under mu
  std::optional<Result<std::shared_ptr<HttpClient>>> outcome;
};

CoreError client_init_failed(const CoreError& cause) {
  core::ApiCallInfo info;
  info.message = "shared HTTP client initialization failed: " + cause.message();
  info.is_retryable = false;
  return CoreError::api_call(std::move(info));
}

Result<std::shared_ptr<HttpClient>> shared_client(core::ForkLocal<ClientCell>& local,
                                                  std::uint64_t request_timeout_ms) {
  ClientCell* cell = nullptr;
  try {
    cell = &local.get([] { return ClientCell{}; });
  } catch (...) {
    // Only the cell's own allocation can fail here; the next call makes it again.
    return client_init_failed(CoreError::other("out of memory"));
  }
  const auto* kept = cell->kept.load(std::memory_order_acquire);
  if (kept == nullptr) [[unlikely]] {
    std::lock_guard g(cell->mu);
    kept = cell->kept.load(std::memory_order_relaxed);
    if (kept == nullptr) {
      bool out_of_memory = false;
      Result<std::shared_ptr<HttpClient>> built = CoreError::other("out of memory");
      try {
        if (core::Status engine = detail::ensure_curl_engine(&out_of_memory); !engine.ok()) {
          built = engine.error();
        } else {
          built = build_http_client(ClientSettings{}, kConnectTimeoutMs, request_timeout_ms,
                                    proxy_config_snapshot());
        }
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      }
      if (out_of_memory) return client_init_failed(built.error());
      cell->outcome.emplace(std::move(built));
      kept = &*cell->outcome;
      cell->kept.store(kept, std::memory_order_release);
    }
  }
  if (kept->ok()) return kept->value();
  return client_init_failed(kept->error());
}

constinit core::ForkLocal<ClientCell> g_json_client_cell;
constinit core::ForkLocal<ClientCell> g_stream_client_cell;

}  // namespace

Result<std::shared_ptr<HttpClient>> build_http_client(const ClientSettings& settings,
                                                      std::uint64_t connect_timeout_ms,
                                                      std::uint64_t request_timeout_ms,
                                                      const ProxyConfig& proxy) {
  WELKO_TRY_STATUS(detail::ensure_curl_engine());
  HttpClient::Proxies proxies;
  const auto& http = proxy.http_url ? proxy.http_url : proxy.all_url;
  const auto& https = proxy.https_url ? proxy.https_url : proxy.all_url;
  if (http) proxies.http = usable_proxy_url(*http);
  if (https) proxies.https = usable_proxy_url(*https);
  proxies.explicit_settings = proxies.http.has_value() || proxies.https.has_value();
  if (proxies.explicit_settings) proxies.no_proxy = proxy.no_proxy;
  return std::make_shared<HttpClient>(settings, connect_timeout_ms, request_timeout_ms,
                                      std::move(proxies));
}

Result<std::shared_ptr<HttpClient>> shared_json_client() {
  return shared_client(g_json_client_cell, kJsonRequestTimeoutMs);
}

Result<std::shared_ptr<HttpClient>> shared_stream_client() {
  return shared_client(g_stream_client_cell, 0);
}

namespace {
// A header value may hold no control byte but tab: libcurl passes CR/LF through, so an unchecked
// value could inject header lines.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}
}  // namespace

namespace {

// Headers that frame the message on the connection. Sent as given, a wrong value desynchronises the
// connection: the body, or part of it, is read by the server as the start of the next request, and
// an innocent later call on the same connection fails.
bool is_framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
         iequals(name, "connection");
}

// Whether the URL can be sent at all: an http or https scheme, a host, and no blank or control byte
// (libcurl would refuse a space only when sending, and guess "http" for a URL without a scheme).
// Such a URL is the caller's mistake, not a failure worth a retry.
core::Status check_request_url(const std::string& url) {
  const auto refuse = [&](std::string_view why) {
    return CoreError::invalid_argument("invalid URL " + url_for_log(url) + ": " + std::string(why));
  };
  // Calls repeat the same few URLs: the last one found good on this thread skips the parse (the
  // verdict depends on the text alone). A ThreadOwned, not a thread_local std::string, whose
  // destructor glibc would have to register on each thread's first call (thread_owned.hpp).
  constinit thread_local core::ThreadOwned<std::string> t_last_good;
  const std::string* last_good = t_last_good.find();
  if (last_good != nullptr && !url.empty() && url == *last_good) return core::ok_status();
  if (url.empty()) return refuse("empty");
  for (unsigned char c : url) {
    if (c <= ' ' || c == 127) return refuse("blank or control character");
  }
  // libcurl's parser fails for lack of memory too: that is no verdict on the URL, and the caller
  // must not be told it is invalid (InvalidArgument is not retried, and points at their input).
  CURLU* u = curl_url();
  if (u == nullptr) return curl::out_of_memory_error(curl::kRequestOutOfMemoryText);
  core::Status st = core::ok_status();
  char* scheme = nullptr;
  char* host = nullptr;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  CURLUcode host_rc = CURLUE_OK;
  if (rc == CURLUE_OUT_OF_MEMORY) {
    st = curl::out_of_memory_error(curl::kRequestOutOfMemoryText);
  } else if (rc != CURLUE_OK) {
    st = refuse("not an absolute URL");
  } else if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
    st = refuse("only http:// and https:// URLs are fetched");
  } else if ((host_rc = curl_url_get(u, CURLUPART_HOST, &host, 0)) == CURLUE_OUT_OF_MEMORY) {
    st = curl::out_of_memory_error(curl::kRequestOutOfMemoryText);
  } else if (host_rc != CURLUE_OK || host[0] == '\0') {
    st = refuse("no host");
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (st.ok()) {
    // Only a cache: without room for it, the next call parses again.
    try {
      t_last_good.get() = url;
    } catch (const std::bad_alloc&) {
    }
  }
  return st;
}

}  // namespace

Result<ClientRequest> build_request(const std::shared_ptr<HttpClient>& client,
                                    const HttpRequest& request) {
  WELKO_TRY_STATUS(check_request_url(request.url));
  ClientRequest out;
  out.client = client;
  out.method = request.method;
  out.url = request.url;
  // One buffer for every line: sized for the caller's headers and a Content-Type line.
  std::size_t block_size = 32;
  for (const auto& [name, value] : request.headers) block_size += name.size() + value.size() + 3;
  out.header_block.reserve(block_size);
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return CoreError::invalid_argument("invalid header name: " + name);
    if (is_framing_header(name)) {
      return CoreError::invalid_argument("header " + name +
                                         " cannot be set: the HTTP client frames the message");
    }
    // The value never appears in the error: a secret may travel under a name no redaction list
    // knows.
    if (!valid_header_value(value)) {
      return CoreError::invalid_argument("invalid header value for " + name + ": [REDACTED]");
    }
    if (iequals(name, "content-type")) has_content_type = true;
    if (value.empty()) {
      // "Name:" would tell libcurl to drop the header; "Name;" sends it with an empty value.
      out.header_block.append(name).push_back(';');
    } else {
      out.header_block.append(name).append(": ").append(value);
    }
    out.header_block.push_back('\0');
  }
  if (const auto* json = std::get_if<JsonBody>(&request.body)) {
    // Room for a usual chat body at once: growing from empty reallocates it several times.
    std::string text;
    text.reserve(512);
    core::json::write_value(text, json->value());
    out.body = std::make_shared<const std::string>(std::move(text));
    if (!has_content_type)
      out.header_block.append("Content-Type: application/json").push_back('\0');
  } else if (const auto* bytes = std::get_if<BytesBody>(&request.body)) {
    // The media type may come from a caller (an upload's file type): it is a header value too.
    if (!valid_header_value(bytes->content_type)) {
      return CoreError::invalid_argument("invalid header value for Content-Type: [REDACTED]");
    }
    out.body = bytes->data.shared();
    // A caller's own Content-Type wins, as for JSON: the header must not go out twice.
    if (!has_content_type) {
      if (bytes->content_type.empty()) {
        out.header_block.append("Content-Type;");
      } else {
        out.header_block.append("Content-Type: ").append(bytes->content_type);
      }
      out.header_block.push_back('\0');
    }
  }
  return out;
}

std::uint64_t request_body_size(const HttpRequest& request) {
  if (const auto* json = std::get_if<JsonBody>(&request.body)) {
    std::string text;
    core::json::write_value(text, json->value());
    return text.size();
  }
  if (const auto* bytes = std::get_if<BytesBody>(&request.body)) return bytes->data.size();
  return 0;
}

core::CoreError body_limit_error(std::size_t limit) {
  core::ApiCallInfo info;
  info.message = "response body exceeds the " + std::to_string(limit / (1024 * 1024)) +
                 " MiB limit (" + std::to_string(limit) + " bytes)";
  info.is_retryable = false;
  return CoreError::api_call(std::move(info));
}

void reserve_for_declared_length(std::string& buffer, std::uint64_t hint) noexcept {
  const auto size = static_cast<std::size_t>(
      std::min<std::uint64_t>(hint, std::uint64_t{kDeclaredLengthReserve}));
  if (size <= buffer.capacity()) return;
  try {
    buffer.reserve(size);
  } catch (...) {
    // No room for the whole hint: the buffer grows with the bytes that really come.
  }
}

std::optional<std::uint64_t> declared_content_length(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    if (value.empty() || value.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

namespace {

// Whether the comma-separated list `value` holds `token`, compared without case (items trimmed of
// blanks).
bool has_token(std::string_view value, std::string_view token) {
  const auto same = [token](std::string_view item) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    return item.size() == token.size() && strncasecmp(item.data(), token.data(), token.size()) == 0;
  };
  for (std::size_t comma; (comma = value.find(',')) != std::string_view::npos;) {
    if (same(value.substr(0, comma))) return true;
    value.remove_prefix(comma + 1);
  }
  return same(value);
}

}  // namespace

bool connection_ends_with_body(bool http10, int status, const HeaderList& headers) {
  bool close = false;
  bool keep_alive = false;
  bool chunked = false;
  bool length = false;
  // By length first: most names are none of these, and are passed over at one comparison.
  for (const auto& [name, value] : headers) {
    switch (name.size()) {
      case 10:
        if (name == "connection") {
          close = close || has_token(value, "close");
          keep_alive = keep_alive || has_token(value, "keep-alive");
        }
        break;
      case 14:
        if (name == "content-length") length = true;
        break;
      case 17:
        if (name == "transfer-encoding") chunked = chunked || has_token(value, "chunked");
        break;
      default:
        break;
    }
  }
  if (close || (http10 && !keep_alive)) return true;
  // These have no body: their end is the head's.
  if (status < 200 || status == 204 || status == 304) return false;
  return !chunked && !length;
}

boost::asio::awaitable<core::Result<std::string>> read_whole_body(BodyStreamPtr body,
                                                                  std::size_t limit,
                                                                  std::size_t size_hint) {
  if (auto* gathered = dynamic_cast<curl::BodyStreamImpl*>(body.get());
      gathered != nullptr && gathered->gathers_whole()) {
    auto whole = gathered->read_whole(limit);
    co_return co_await std::move(whole);
  }
  std::string out;
  bool first = true;
  while (auto item = co_await body->next()) {
    if (!item->ok()) co_return std::move(*item).error();
    if (item->value().size() > limit - out.size()) co_return body_limit_error(limit);
    if (first) {
      // The first chunk's own buffer becomes the body: the whole reply when it came in one piece
      // (the usual case), with no buffer of our own. Room for the declared rest is made only when
      // more is to come.
      out = std::move(item->value());
      first = false;
      if (size_hint > out.size()) reserve_for_declared_length(out, std::min(size_hint, limit));
    } else {
      out.append(item->value());
    }
  }
  co_return out;
}

boost::asio::awaitable<std::string> read_error_body(ClientResponse response) {
  std::string kept;
  std::uint64_t total = 0;
  const std::optional<std::uint64_t> declared = declared_content_length(response.headers);
  if (response.body) {
    // One byte past the kept ones tells that there is more; nothing further is read.
    while (total <= kErrorBodyLimit) {
      auto item = co_await response.body->next();
      if (!item) break;
      if (!item->ok()) break;  // a failing body ends the reading with what came so far
      const std::string& chunk = item->value();
      total = chunk.size() > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + chunk.size();
      if (kept.size() < kErrorBodyLimit)
        kept.append(chunk, 0, std::min(chunk.size(), kErrorBodyLimit - kept.size()));
    }
  }
  if (declared && *declared > total) total = *declared;
  std::string text = core::utf8_lossy(kept);
  // Replacement characters can make the text longer than the kept bytes: cut the text either way.
  if (total > kErrorBodyLimit || text.size() > kErrorBodyLimit) {
    text.resize(core::truncate_at_char_boundary(text, kErrorBodyLimit));
    text.append("…(truncated, full error body ").append(std::to_string(total)).append(" bytes)");
  }
  co_return text;
}

}  // namespace welko::transport
