#pragma once
// The front half of a chat-completions chunk stream that xAI and Mistral share: "[DONE]" ends the
// stream, an event that is not JSON fails it, and a body that ends with neither a finish reason
// nor "[DONE]" was cut. The adapter reads each parsed chunk; a failure is one Error part and the
// stream closes. Not thread-safe: one stream, one consumer.

#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/stream_part.hpp"
#include "providers/sse_part_stream.hpp"

namespace welko::providers {

class ChatChunkStreamState : public SseChunkHandler {
 public:
  bool on_event(std::string_view data, std::vector<core::StreamPart>& out) final;
  // An InvalidResponseData Error part with the decoder's text.
  void on_decoder_error(std::string message, std::vector<core::StreamPart>& out) final;
  // A cut body: an InvalidResponseData Error part, kStreamEndedEarly.
  void on_body_end(std::vector<core::StreamPart>& out) final;

 protected:
  // One parsed chunk (`data` is its text): appends its parts; false closes the stream (after
  // fail()).
  virtual bool on_chunk_value(core::JsonValue& value, std::string_view data,
                              std::vector<core::StreamPart>& out) = 0;
  // Appends the Error part and marks the stream failed.
  void fail(core::CoreError error, std::vector<core::StreamPart>& out);

  bool failed_ = false;
  bool saw_finish_reason_ = false;  // set by the adapter when a chunk carried one
  bool saw_done_ = false;
};

}  // namespace welko::providers
