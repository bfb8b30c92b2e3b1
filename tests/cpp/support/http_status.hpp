#pragma once
// Test helper: one GET through `client`, the body read to its end, and the response status (or
// the error the request ended with). Blocks the calling thread.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "support/run_coro.hpp"
#include "transport/http/http_client.hpp"

namespace welko::testing {

inline core::Result<int> get_status(const std::shared_ptr<transport::HttpClient>& client,
                                    const std::string& url) {
  return run_coro([](std::shared_ptr<transport::HttpClient> c,
                     std::string url) -> boost::asio::awaitable<core::Result<int>> {
    transport::HttpRequest r;
    r.url = url;
    auto built = transport::build_request(c, r);
    auto resp = co_await transport::send_request(std::move(*built));
    if (!resp.ok()) co_return resp.error();
    while (auto item = co_await resp->body->next()) {
    }
    co_return static_cast<int>(resp->status);
  }(client, url));
}

}  // namespace welko::testing
