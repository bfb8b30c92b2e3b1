/*
 * Turns the server-sent events of a chat-completions chunk stream into stream parts. "[DONE]"
 * closes the stream, text that is not JSON fails it, and each parsed chunk goes to the adapter's
 * on_chunk_value. Every failure goes through fail(), and on_body_end checks that the stream closed
 * properly.
 */
#include "providers/chat_chunk_state.hpp"

#include <utility>

#include "core/json/json_reader.hpp"

namespace welko::providers {

bool ChatChunkStreamState::on_event(std::string_view data, std::vector<core::StreamPart>& out) {
  if (data == "[DONE]") {
    saw_done_ = true;
    return false;
  }
  auto parsed = core::json::parse_value(data);
  if (!parsed.ok()) {
    fail(std::move(parsed).error(), out);
    return false;
  }
  return on_chunk_value(*parsed, data, out);
}

void ChatChunkStreamState::on_decoder_error(std::string message,
                                            std::vector<core::StreamPart>& out) {
  fail(core::CoreError::invalid_response_data(std::move(message)), out);
}

void ChatChunkStreamState::on_body_end(std::vector<core::StreamPart>& out) {
  // A finish reason or "[DONE]" means the body ended normally; only otherwise is the stream
  // reported as cut.
  if (saw_finish_reason_ || saw_done_) return;
  fail(core::CoreError::invalid_response_data(std::string(kStreamEndedEarly)), out);
}

void ChatChunkStreamState::fail(core::CoreError error, std::vector<core::StreamPart>& out) {
  failed_ = true;
  out.emplace_back(core::StreamPart::Error{std::move(error)});
}

}  // namespace welko::providers
