#pragma once
// Speech and transcription records: SpeechCallOptions / SpeechResult, TranscriptionCallOptions /
// TranscriptionResult, InputAudioFormat, the live-transcription stream part, and the options and
// result of a live transcription stream. Options are read from JSON (rules as in
// media_embedding.hpp: object or full-length array, unknown keys skipped, repeated keys refused);
// results are written as compact JSON with every member present (absent ones as null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/records/generate_options.hpp"
#include "core/records/record_types.hpp"
#include "core/records/warning.hpp"
#include "core/result.hpp"
#include "core/runtime/abort_signal.hpp"
#include "core/runtime/async_stream.hpp"

namespace welko::core {

// Audio or file content held as bytes or as Base64 text (never checked when read).
// {"Binary":[bytes]} or {"Base64":"text"}.
struct BinaryData {
  struct Binary {
    Bytes bytes;
  };
  struct Base64 {
    std::string text;
  };
  std::variant<Binary, Base64> value;
};
using DataContent = BinaryData;

struct SpeechCallOptions {
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> output_format;
  std::optional<std::string> instructions;
  std::optional<double> speed;
  std::optional<std::string> language;
  std::optional<ProviderOptionsMap> provider_options;
  std::optional<HeaderMap> headers;
  std::optional<AbortSignal> abort_signal;  // never read from JSON
};

struct AudioResponseInfo {
  std::optional<std::string> timestamp;
  std::optional<std::string> model_id;
  std::optional<HeaderMap> headers;
  std::optional<JsonValue> body;
};

struct SpeechResult {
  BinaryData audio;
  std::vector<Warning> warnings;
  struct Request {
    std::optional<JsonValue> body;
  };
  std::optional<Request> request;
  AudioResponseInfo response;
  std::optional<ProviderOptionsMap> provider_metadata;
};

struct TranscriptionCallOptions {
  BinaryData audio;
  std::string media_type;
  std::optional<ProviderOptionsMap> provider_options;
  std::optional<HeaderMap> headers;
  std::optional<AbortSignal> abort_signal;  // never read from JSON
};

struct TranscriptionSegment {
  std::string text;
  double start_second = 0;
  double end_second = 0;
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  std::optional<std::string> language;
  std::optional<double> duration_in_seconds;
  std::vector<Warning> warnings;
  struct Request {
    std::optional<std::string> body;
  };
  std::optional<Request> request;
  AudioResponseInfo response;
  std::optional<ProviderOptionsMap> provider_metadata;
};

struct InputAudioFormat {
  std::string format_type;
  std::optional<std::uint32_t> rate;
};

// One event of a live transcription session.
struct TranscriptionStreamPart {
  struct StreamStart {
    std::vector<Warning> warnings;
  };
  struct TranscriptDelta {
    std::optional<std::string> id;
    std::string delta;
    std::optional<ProviderOptionsMap> provider_metadata;
  };
  struct TranscriptPartial {
    std::optional<std::string> id;
    std::string text;
    std::optional<double> start_second;
    std::optional<double> duration_in_seconds;
    std::optional<std::uint32_t> channel_index;
    std::optional<ProviderOptionsMap> provider_metadata;
  };
  struct TranscriptFinal {
    std::optional<std::string> id;
    std::string text;
    std::optional<double> start_second;
    std::optional<double> end_second;
    std::optional<std::uint32_t> channel_index;
    std::optional<ProviderOptionsMap> provider_metadata;
  };
  using ResponseMetadata = AudioResponseInfo;
  struct Finish {
    std::string text;
    std::vector<TranscriptionSegment> segments;
    std::optional<std::string> language;
    std::optional<double> duration_in_seconds;
    std::optional<ProviderOptionsMap> provider_metadata;
  };
  struct Raw {
    JsonValue raw_value;
  };
  struct Error {
    JsonValue error;
  };
  std::variant<StreamStart, TranscriptDelta, TranscriptPartial, TranscriptFinal, ResponseMetadata,
               Finish, Raw, Error>
      value;
};

// The input of a live transcription stream. The audio source ends when the audio ends; the
// stream is its only reader.
struct TranscriptionStreamOptions {
  AsyncStreamPtr<DataContent> audio;
  InputAudioFormat input_audio_format{"audio/pcm", std::nullopt};
  std::optional<ProviderOptionsMap> provider_options;
  std::optional<HeaderMap> headers;
  bool include_raw_chunks = false;
  std::optional<TimeoutConfiguration> timeout;
  std::optional<AbortSignal> abort_signal;
};

// An item of the part stream: a part, or the error that ends the stream.
using TranscriptionStreamItem = Result<TranscriptionStreamPart>;

struct TranscriptionStreamResult {
  AsyncStreamPtr<TranscriptionStreamItem> stream;
  std::optional<std::string> request_body;
  AudioResponseInfo response;
};

bool read(json::Reader& r, BinaryData& out);
bool read(json::Reader& r, SpeechCallOptions& out);
bool read(json::Reader& r, TranscriptionCallOptions& out);
bool read(json::Reader& r, InputAudioFormat& out);

Result<SpeechCallOptions> read_speech_call_options(std::string_view text);
Result<TranscriptionCallOptions> read_transcription_call_options(std::string_view text);
Result<InputAudioFormat> read_input_audio_format(std::string_view text);

void write_binary_data(json::JsonWriter& w, const BinaryData& data);
void write_audio_response_info(json::JsonWriter& w, const AudioResponseInfo& info);
std::string serialize_speech_result(const SpeechResult& result);
std::string serialize_transcription_result(const TranscriptionResult& result);
std::string serialize_transcription_stream_part(const TranscriptionStreamPart& part);

}  // namespace welko::core
