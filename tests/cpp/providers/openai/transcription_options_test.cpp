/*
 * Checks helpers on the transcription path. They cover how per-call headers combine with settings
 * headers and how the provider-options object is read from a JSON tree while keeping only
 * well-typed members. They also cover the small pure functions for realtime model ids, upload file
 * names, number text and language codes. Each test builds its input inline and compares exact
 * results, so no shared state or call order is involved.
 */
#include "providers/openai/transcription_options.hpp"

#include <gtest/gtest.h>

#include "providers/openai/transcription_model.hpp"
#include "support/json_text.hpp"

namespace welko::providers::openai {
namespace {

// Call headers override by exact, case-sensitive name. "Authorization" from the call replaces the
// bearer header built from the key, while "authorization" stays as a separate entry beside it.
TEST(TranscriptionHeaders, CallHeadersReplaceExactNamesOnly) {
  OpenAISettings s = openai_settings_new("k");
  // With no organization or extra headers, the only header is the bearer one built from key "k".
  EXPECT_EQ(openai_transcription_headers(s, std::nullopt),
            (ChatHeaderMap{{"Authorization", "Bearer k"}}));
  s.organization = "org";
  s.headers = std::map<std::string, std::string>{{"X-A", "settings"}};
  auto h = openai_transcription_headers(
      s, core::HeaderMap{{"Authorization", "Bearer c"}, {"authorization", "x"}, {"X-A", "call"}});
  EXPECT_EQ(h, (ChatHeaderMap{{"Authorization", "Bearer c"},
                              {"OpenAI-Organization", "org"},
                              {"X-A", "call"},
                              {"authorization", "x"}}));
}

// Non-string items are dropped from include, the integer 0 is accepted as the temperature, and a
// numeric language is ignored rather than rejected.
TEST(TranscriptionProviderOptions, KeepsOnlyWellTypedMembers) {
  auto o = openai_transcription_provider_options(
      test::json(R"({"openai":{"include":["a",1,null],"temperature":0,"language":5}})")
          .as_object());
  EXPECT_EQ(o.include, (std::vector<std::string>{"a"}));
  EXPECT_EQ(o.temperature, 0.0);
  EXPECT_FALSE(o.language || o.prompt || o.timestamp_granularities);
  // Options are read only from the "openai" member, so another provider's block leaves everything
  // unset.
  auto other = openai_transcription_provider_options(
      test::json(R"({"groq":{"language":"en"}})").as_object());
  EXPECT_FALSE(other.language);
  EXPECT_FALSE(openai_transcription_provider_options(std::nullopt).include);
}

TEST(TranscriptionModelRules, RealtimeIdsNamesAndNumbers) {
  // A realtime id is the exact prefix alone, or the prefix followed by a hyphen and at least one
  // more character.
  for (auto id : {"gpt-realtime-whisper", "gpt-realtime-whisper-1", "gpt-realtime-whisper-x-y"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_realtime_transcription_model(id));
  }
  for (auto id : {"gpt-realtime-whisper-", "gpt-realtime-whisperx", "gpt-realtime-whisper ",
                  "GPT-REALTIME-WHISPER", "gpt-realtime-whisp", "whisper-1"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_realtime_transcription_model(id));
  }
  // The extension is whatever follows "audio/". Any other media type is appended whole, and
  // "audio/" alone gives an empty extension.
  EXPECT_EQ(transcription_file_name("audio/wav"), "audio.wav");
  EXPECT_EQ(transcription_file_name("video/mp4"), "audio.video/mp4");
  EXPECT_EQ(transcription_file_name("audio/"), "audio.");
  // Numbers print without exponent notation or trailing zeros: 1e-7 becomes seven decimal places
  // and 1e21 becomes twenty-two digits.
  EXPECT_EQ(plain_number(1.0), "1");
  EXPECT_EQ(plain_number(0.25), "0.25");
  EXPECT_EQ(plain_number(1e-7), "0.0000001");
  EXPECT_EQ(plain_number(1e21), "1000000000000000000000");
  // Names map to codes only when given in lower case, so a capitalized name gives no code.
  EXPECT_EQ(language_code("english"), "en");
  EXPECT_EQ(language_code("welsh"), "cy");
  EXPECT_FALSE(language_code("English"));
}

}  // namespace
}  // namespace welko::providers::openai
