#include "transport/http/response_headers.hpp"

#include <gtest/gtest.h>

namespace welko::transport {
namespace {

TEST(ResponseHeaders, MapAndRedactedList) {
  const HeaderList received = {{"set-cookie", "a=1"},  {"set-cookie", "b=2"},
                               {"x-request-id", "r1"}, {"x-odd", "caf\xc3\xa9"},
                               {"x-tab", "a\tb"},      {"authorization", "Bearer k"},
                               {"x-api-key", "secret"}};
  const HeaderMap map = response_headers_map(received);
  EXPECT_EQ(map.at("set-cookie"), "b=2");  // the last value wins
  EXPECT_EQ(map.at("x-odd"), "");          // not visible ASCII
  EXPECT_EQ(map.at("x-tab"), "a\tb");
  EXPECT_EQ(map.at("authorization"), "Bearer k");  // the map is for adapters: unredacted
  const HeaderList list = response_header_list(received);
  const HeaderList want = {{"set-cookie", "[REDACTED]"},
                           {"set-cookie", "[REDACTED]"},
                           {"x-request-id", "r1"},
                           {"x-odd", ""},
                           {"x-tab", "a\tb"},
                           {"authorization", "[REDACTED]"},
                           {"x-api-key", "[REDACTED]"}};
  EXPECT_EQ(list, want);
  // Taking the strings out of the list gives the same map.
  HeaderList taken = received;
  EXPECT_EQ(response_headers_map(std::move(taken)), map);
}

}  // namespace
}  // namespace welko::transport
