/*
 * Tests the realtime transcription helpers: the websocket URL built from a base URL, the JSON text
 * of the session.update message, and the input_audio_buffer.append message for audio given as raw
 * bytes or as base64 text.
 */
#include "providers/openai/realtime_transcription.hpp"

#include <gtest/gtest.h>

namespace welko::providers::openai {
namespace {

TEST(RealtimeTranscription, Url) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.openai.com/v1", "wss://api.openai.com/v1/realtime?intent=transcription"},
      {"http://127.0.0.1:8080/v1/", "ws://127.0.0.1:8080/v1/realtime?intent=transcription"},
      {"https://h//", "wss://h/realtime?intent=transcription"},
      {"wss://h/v1", "wss://h/v1/realtime?intent=transcription"},
      {"HTTPS://h", "HTTPS://h/realtime?intent=transcription"},
  };
  for (const auto& [base, url] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(realtime_transcription_url(base), url);
  }
}

TEST(RealtimeTranscription, SessionUpdateAndAudioMessages) {
  // With no rate, language or include, those members are left out entirely, while turn_detection
  // is written as null in both cases.
  EXPECT_EQ(session_update_text("gpt-realtime-whisper", {"audio/pcm", std::nullopt}, std::nullopt,
                                std::nullopt),
            R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{)"
            R"("format":{"type":"audio/pcm"},"transcription":{"model":"gpt-realtime-whisper"},)"
            R"("turn_detection":null}}}})");
  EXPECT_EQ(
      session_update_text("m", {"audio/pcmu", 8000u}, "de", std::vector<std::string>{"a", "b"}),
      R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{)"
      R"("format":{"type":"audio/pcmu","rate":8000},"transcription":{"model":"m",)"
      R"("language":"de"},"turn_detection":null}},"include":["a","b"]}})");
  core::DataContent bin;
  // Bytes 0, 1, 2 encode to "AAEC" in base64.
  bin.value = core::BinaryData::Binary{{0, 1, 2}};
  EXPECT_EQ(audio_append_text(bin), R"({"type":"input_audio_buffer.append","audio":"AAEC"})");
  core::DataContent text;
  // Base64 input is passed through as given, only JSON-escaped (the quote becomes \"), with no
  // check that it is valid base64.
  text.value = core::BinaryData::Base64{"QQ\"=="};
  EXPECT_EQ(audio_append_text(text), R"({"type":"input_audio_buffer.append","audio":"QQ\"=="})");
  // The commit message is a fixed text of 36 bytes.
  EXPECT_EQ(kAudioCommitText.size(), 36u);
}

}  // namespace
}  // namespace welko::providers::openai
