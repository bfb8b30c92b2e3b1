#pragma once
// The live transcription of the OpenAI realtime models ("gpt-realtime-whisper[-...]"): one
// WebSocket session of the realtime transcription protocol. The socket is configured with one
// "session.update", each audio item becomes one "input_audio_buffer.append", the end of the audio
// one "input_audio_buffer.commit"; server events become parts until the first completion.
// Pure helpers here; the operation is OpenAITranscriptionModel::do_stream.

#include <optional>
#include <string>
#include <string_view>

#include "core/records/media_audio.hpp"
#include "core/result.hpp"

namespace welko::providers::openai {

// "{base without trailing slashes}/realtime?intent=transcription" with https:// -> wss:// and
// http:// -> ws:// (case-sensitive); other text is kept as it is.
std::string realtime_transcription_url(std::string_view base_url);

// The "session.update" message as compact JSON text.
std::string session_update_text(std::string_view model_id, const core::InputAudioFormat& format,
                                const std::optional<std::string>& language,
                                const std::optional<std::vector<std::string>>& include);

// {"type":"input_audio_buffer.append","audio":"<base64>"}.
std::string audio_append_text(const core::DataContent& chunk);

inline constexpr std::string_view kAudioCommitText = R"({"type":"input_audio_buffer.commit"})";

}  // namespace welko::providers::openai
