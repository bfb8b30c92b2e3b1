/*
 * Reads audio call options from JSON and writes speech, transcription and transcription-stream
 * results as JSON text. Each record's keys are described in constexpr tables and bound to members
 * with read_members. BinaryData is read as one of two tagged forms through read_either. The
 * from_text entry points apply these readers to whole texts. The writers externally tag variants,
 * write absent optionals as null through detail::member_or_null, and share helpers for segments,
 * request bodies and response info.
 */
#include "core/records/media_audio.hpp"

#include "core/records/media_write.hpp"
#include "core/records/member_fields.hpp"
#include "core/records/tool_reader.hpp"

namespace welko::core {

namespace {

using json::Field;
using json::StructDesc;
constexpr auto kOpt = json::Presence::Optional;

// Both variants wrap one value, {"Binary":...} or {"Base64":"..."}; Binary is index 0, matching
// the type order given to read_either.
constexpr json::Variant kBinaryVariants[] = {{"Binary", json::Shape::Newtype},
                                             {"Base64", json::Shape::Newtype}};
constexpr json::EnumDesc kBinaryData{kBinaryVariants};

// Only "text" carries no Optional flag; the other seven may be left out. Order must follow the
// member pointers in read(SpeechCallOptions).
constexpr Field kSpeechFields[] = {
    {"text"},        {"voice", kOpt},    {"output_format", kOpt},    {"instructions", kOpt},
    {"speed", kOpt}, {"language", kOpt}, {"provider_options", kOpt}, {"headers", kOpt}};
constexpr StructDesc kSpeech{"struct SpeechCallOptions", "struct SpeechCallOptions with 8 elements",
                             kSpeechFields};

// audio and media_type carry no Optional flag, unlike the two maps after them.
constexpr Field kTranscriptionFields[] = {
    {"audio"}, {"media_type"}, {"provider_options", kOpt}, {"headers", kOpt}};
constexpr StructDesc kTranscription{"struct TranscriptionCallOptions",
                                    "struct TranscriptionCallOptions with 4 elements",
                                    kTranscriptionFields};

// format_type has no Optional flag while rate does.
constexpr Field kFormatFields[] = {{"format_type"}, {"rate", kOpt}};
constexpr StructDesc kFormat{"struct InputAudioFormat", "struct InputAudioFormat with 2 elements",
                             kFormatFields};

// Each segment becomes {"text", "start_second", "end_second"} with the seconds as floating-point
// numbers; an empty vector gives [].
void write_segments(json::JsonWriter& w, const std::vector<TranscriptionSegment>& segments) {
  w.begin_array();
  for (const auto& s : segments) {
    w.begin_object();
    w.member_string("text", s.text);
    w.key("start_second");
    w.f64(s.start_second);
    w.key("end_second");
    w.f64(s.end_second);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

bool read(json::Reader& r, BinaryData& out) {
  // The first lambda reads the Binary payload as bytes and the second reads the Base64 payload as
  // a plain string.
  return read_either<BinaryData::Binary, BinaryData::Base64>(
      r, kBinaryData, out, [](json::Reader& c, auto& bin) { return json::read(c, bin.bytes); },
      [](json::Reader& c, auto& b64) { return c.read_string(b64.text); });
}

bool read(json::Reader& r, SpeechCallOptions& out) {
  using O = SpeechCallOptions;
  return read_members<kSpeech, &O::text, &O::voice, &O::output_format, &O::instructions, &O::speed,
                      &O::language, &O::provider_options, &O::headers>(r, out, ReadOptionsField{});
}

bool read(json::Reader& r, TranscriptionCallOptions& out) {
  using O = TranscriptionCallOptions;
  return read_members<kTranscription, &O::audio, &O::media_type, &O::provider_options, &O::headers>(
      r, out, ReadOptionsField{});
}

bool read(json::Reader& r, InputAudioFormat& out) {
  using O = InputAudioFormat;
  // Unlike the speech and transcription readers, no ReadOptionsField is passed; only format_type
  // and rate are read.
  return read_members<kFormat, &O::format_type, &O::rate>(r, out);
}

Result<SpeechCallOptions> read_speech_call_options(std::string_view text) {
  return json::from_text<SpeechCallOptions>(text);
}
Result<TranscriptionCallOptions> read_transcription_call_options(std::string_view text) {
  return json::from_text<TranscriptionCallOptions>(text);
}
Result<InputAudioFormat> read_input_audio_format(std::string_view text) {
  return json::from_text<InputAudioFormat>(text);
}

void write_binary_data(json::JsonWriter& w, const BinaryData& data) {
  w.begin_object();
  // Anything not Binary is taken as Base64 through std::get. Bytes go out as an array via
  // write_byte_array.
  if (const auto* bin = std::get_if<BinaryData::Binary>(&data.value)) {
    w.key("Binary");
    detail::write_byte_array(w, bin->bytes);
  } else {
    w.member_string("Base64", std::get<BinaryData::Base64>(data.value).text);
  }
  w.end_object();
}

void write_audio_response_info(json::JsonWriter& w, const AudioResponseInfo& info) {
  w.begin_object();
  detail::response_members(w, info);
  // body follows the shared response members and is null when absent.
  detail::member_or_null(w, "body", info.body);
  w.end_object();
}

namespace {

// "request": {"body"} of a speech or transcription result, or null.
template <class Request>
void write_request(json::JsonWriter& w, const std::optional<Request>& request) {
  // The key is always written. With no request the value is null; a request without a body gives
  // {"body":null}.
  w.key("request");
  if (request) {
    w.begin_object();
    detail::member_or_null(w, "body", request->body);
    w.end_object();
  } else {
    w.null();
  }
}

}  // namespace

std::string serialize_speech_result(const SpeechResult& result) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.key("audio");
  write_binary_data(w, result.audio);
  w.key("warnings");
  write_warnings(w, result.warnings);
  // write_request writes its own key, unlike the members around it.
  write_request(w, result.request);
  w.key("response");
  write_audio_response_info(w, result.response);
  detail::member_or_null(w, "provider_metadata", result.provider_metadata);
  w.end_object();
  return out;
}

std::string serialize_transcription_result(const TranscriptionResult& result) {
  std::string out;
  json::JsonWriter w(out);
  w.begin_object();
  w.member_string("text", result.text);
  w.key("segments");
  write_segments(w, result.segments);
  detail::member_or_null(w, "language", result.language);
  detail::member_or_null(w, "duration_in_seconds", result.duration_in_seconds);
  w.key("warnings");
  write_warnings(w, result.warnings);
  write_request(w, result.request);
  w.key("response");
  write_audio_response_info(w, result.response);
  detail::member_or_null(w, "provider_metadata", result.provider_metadata);
  w.end_object();
  return out;
}

std::string serialize_transcription_stream_part(const TranscriptionStreamPart& part) {
  using P = TranscriptionStreamPart;
  std::string out;
  json::JsonWriter w(out);
  // The outer object holds just the one tag key that each branch writes.
  w.begin_object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, P::StreamStart>) {
          w.key("StreamStart");
          w.begin_object();
          w.key("warnings");
          write_warnings(w, v.warnings);
          w.end_object();
        } else if constexpr (std::is_same_v<T, P::TranscriptDelta>) {
          w.key("TranscriptDelta");
          w.begin_object();
          detail::member_or_null(w, "id", v.id);
          w.member_string("delta", v.delta);
          detail::member_or_null(w, "provider_metadata", v.provider_metadata);
          w.end_object();
        } else if constexpr (std::is_same_v<T, P::TranscriptPartial> ||
                             std::is_same_v<T, P::TranscriptFinal>) {
          // The two differ only in how the span ends: a length so far, or the final end.
          constexpr bool kFinal = std::is_same_v<T, P::TranscriptFinal>;
          // kFinal is fixed at compile time, so each instantiation writes only its own tag and
          // span member.
          w.key(kFinal ? "TranscriptFinal" : "TranscriptPartial");
          w.begin_object();
          detail::member_or_null(w, "id", v.id);
          w.member_string("text", v.text);
          detail::member_or_null(w, "start_second", v.start_second);
          if constexpr (kFinal) {
            detail::member_or_null(w, "end_second", v.end_second);
          } else {
            detail::member_or_null(w, "duration_in_seconds", v.duration_in_seconds);
          }
          detail::member_or_null(w, "channel_index", v.channel_index);
          detail::member_or_null(w, "provider_metadata", v.provider_metadata);
          w.end_object();
        } else if constexpr (std::is_same_v<T, P::ResponseMetadata>) {
          w.key("ResponseMetadata");
          // The response info object is the tag's value directly, with no further wrapper.
          write_audio_response_info(w, v);
        } else if constexpr (std::is_same_v<T, P::Finish>) {
          w.key("Finish");
          w.begin_object();
          w.member_string("text", v.text);
          w.key("segments");
          write_segments(w, v.segments);
          detail::member_or_null(w, "language", v.language);
          detail::member_or_null(w, "duration_in_seconds", v.duration_in_seconds);
          detail::member_or_null(w, "provider_metadata", v.provider_metadata);
          w.end_object();
        } else if constexpr (std::is_same_v<T, P::Raw>) {
          w.key("Raw");
          w.begin_object();
          w.key("raw_value");
          // raw_value is written as the JSON value it holds.
          w.value(v.raw_value);
          w.end_object();
        } else {
          // This branch takes every alternative not matched above and writes it under the "Error"
          // tag.
          w.key("Error");
          w.begin_object();
          w.key("error");
          w.value(v.error);
          w.end_object();
        }
      },
      part.value);
  w.end_object();
  return out;
}

}  // namespace welko::core
