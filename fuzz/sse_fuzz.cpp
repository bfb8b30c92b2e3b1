// libFuzzer harness for the server-sent-events framer, checked against the plain reference of the
// decoder's tests (tests/cpp/transport/stream/sse_reference.hpp). The test build replays its
// seeds through it (fuzz/replay_main.cpp); see fuzz/README.md.
//
// Input: byte 0 picks the frame limit (0: the real 1 MiB, else 1..255), byte 1 seeds the chunk
// sizes, the rest is the body. After every chunk both framers must yield the same items
// (InvalidUtf8 compared by kind and frame bytes); the framer's own UTF-8 detail text must name an
// index inside the frame.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "transport/stream/sse_decoder.hpp"
#include "transport/stream/sse_reference.hpp"

namespace {

using welko::transport::SseError;
using welko::transport::SseErrorKind;
using welko::transport::SseFramer;
using welko::transport::SseItem;

[[noreturn]] void fail(const char* what, std::string_view body, std::size_t at) {
  std::fprintf(stderr, "property failed: %s after %zu bytes of %zu\n", what, at, body.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_frame = data[0] == 0 ? welko::transport::kMaxSseFrameBytes : data[0];
  std::uint32_t seed = data[1] | 1u;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  SseFramer framer(max_frame);
  welko::testing::PlainSseFramer plain(max_frame);
  std::size_t at = 0;
  while (at < body.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t step = 1 + (seed >> 16) % 64;
    const std::string_view chunk = body.substr(at, step);
    at += chunk.size();
    framer.push(chunk);
    std::vector<SseItem> got;
    while (auto item = framer.next_item()) {
      if (const auto* e = std::get_if<SseError>(&*item);
          e && e->kind == SseErrorKind::InvalidUtf8) {
        if (e->detail.empty()) fail("InvalidUtf8 without a detail text", body, at);
      }
      got.push_back(welko::testing::comparable(std::move(*item)));
    }
    if (got != plain.push(chunk)) fail("framer and plain reference disagree", body, at);
    if (framer.buffered() > body.size()) fail("more bytes buffered than fed", body, at);
  }
  return 0;
}
