#pragma once
// The stream types of a streamed response: ByteChunkStream (chunks of body bytes or one CoreError,
// then the end) and HttpStreamResponse, what send_streaming hands back.
//
// A ByteChunkStream has one consumer, which owns it; destroying it releases every layer and the
// connection (a transfer in flight is cancelled). After an error item a layer yields only the end.

#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "core/runtime/async_stream.hpp"
#include "transport/http/http_request.hpp"

namespace welko::transport {

using ByteChunk = core::Result<std::string>;
using ByteChunkStream = core::AsyncStreamPtr<ByteChunk>;

struct HttpStreamResponse {
  std::uint16_t status = 0;  // 2xx
  HeaderMap headers;         // response_headers_map
  ByteChunkStream body;
};

}  // namespace welko::transport
