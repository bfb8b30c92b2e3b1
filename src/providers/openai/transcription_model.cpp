/*
 * Builds and sends a whole-file OpenAI transcription and turns the reply into a
 * TranscriptionResult. do_generate refuses realtime model ids and gets the audio bytes, either
 * viewed in place from Binary data or decoded from Base64. transcription_form lays them out as
 * multipart fields, and the form is posted to {base_url}/audio/transcriptions through send_json.
 * read_transcription_reply then reads the 2xx body into the private response structs, using the
 * field descriptors and read overloads in the anonymous namespace. It maps segments or words to
 * result segments and maps the language name to a code through kLanguages, and the raw body is
 * also kept on the result as parsed JSON.
 */
#include "providers/openai/transcription_model.hpp"

#include <charconv>

#include "core/json/json_reader.hpp"
#include "core/records/member_fields.hpp"
#include "core/text/base64.hpp"
#include "providers/openai/media_common.hpp"
#include "providers/openai/transcription_options.hpp"
#include "transport/request/send_json.hpp"

namespace welko::providers::openai {

namespace {

// One entry of the reply's segments array; text, start and end are copied unchanged into a result
// segment.
struct OpenAISegment {
  std::string text;
  double start = 0;
  double end = 0;
};
// One entry of the reply's words array, used only when the reply carries no segments.
struct OpenAIWord {
  std::string word;
  double start = 0;
  double end = 0;
};
// The reply as read: text must be present, while the other four members stay empty when their keys
// are missing.
struct OpenAITranscriptionResponse {
  std::string text;
  std::optional<std::string> language;
  std::optional<double> duration;
  std::optional<std::vector<OpenAISegment>> segments;
  std::optional<std::vector<OpenAIWord>> words;
};

constexpr auto kOpt = core::json::Presence::Optional;
constexpr core::json::Field kSegmentFields[] = {{"text"}, {"start"}, {"end"}};
constexpr core::json::StructDesc kSegment{"struct OpenAISegment",
                                          "struct OpenAISegment with 3 elements", kSegmentFields};
constexpr core::json::Field kWordFields[] = {{"word"}, {"start"}, {"end"}};
constexpr core::json::StructDesc kWord{"struct OpenAIWord", "struct OpenAIWord with 3 elements",
                                       kWordFields};
// Each field list is written in the same order as the member pointers passed to read_members
// below; only text lacks kOpt, so it is the one key the reply must carry.
constexpr core::json::Field kResponseFields[] = {
    {"text"}, {"language", kOpt}, {"duration", kOpt}, {"segments", kOpt}, {"words", kOpt}};
constexpr core::json::StructDesc kResponse{"struct OpenAITranscriptionResponse",
                                           "struct OpenAITranscriptionResponse with 5 elements",
                                           kResponseFields};

bool read(core::json::Reader& r, OpenAISegment& out) {
  return core::read_members<kSegment, &OpenAISegment::text, &OpenAISegment::start,
                            &OpenAISegment::end>(r, out);
}
bool read(core::json::Reader& r, OpenAIWord& out) {
  return core::read_members<kWord, &OpenAIWord::word, &OpenAIWord::start, &OpenAIWord::end>(r, out);
}

// Adds read overloads for the two optional vectors to the default field readers, so read_members
// can read each segment or word element through the read overloads above.
struct ReadResponseField : core::ReadField {
  using core::ReadField::operator();
  bool operator()(core::json::Reader& r, std::optional<std::vector<OpenAISegment>>& out) const {
    return core::json::read(r, out);
  }
  bool operator()(core::json::Reader& r, std::optional<std::vector<OpenAIWord>>& out) const {
    return core::json::read(r, out);
  }
};

bool read(core::json::Reader& r, OpenAITranscriptionResponse& out) {
  using O = OpenAITranscriptionResponse;
  return core::read_members<kResponse, &O::text, &O::language, &O::duration, &O::segments,
                            &O::words>(r, out, ReadResponseField{});
}

struct Language {
  std::string_view name;
  std::string_view code;
};
// Lower-case English names as the reply may give them, each paired with its two-letter code;
// language_code scans them in order.
constexpr Language kLanguages[] = {
    {"afrikaans", "af"},  {"arabic", "ar"},    {"armenian", "hy"},  {"azerbaijani", "az"},
    {"belarusian", "be"}, {"bosnian", "bs"},   {"bulgarian", "bg"}, {"catalan", "ca"},
    {"chinese", "zh"},    {"croatian", "hr"},  {"czech", "cs"},     {"danish", "da"},
    {"dutch", "nl"},      {"english", "en"},   {"estonian", "et"},  {"finnish", "fi"},
    {"french", "fr"},     {"galician", "gl"},  {"german", "de"},    {"greek", "el"},
    {"hebrew", "he"},     {"hindi", "hi"},     {"hungarian", "hu"}, {"icelandic", "is"},
    {"indonesian", "id"}, {"italian", "it"},   {"japanese", "ja"},  {"kannada", "kn"},
    {"kazakh", "kk"},     {"korean", "ko"},    {"latvian", "lv"},   {"lithuanian", "lt"},
    {"macedonian", "mk"}, {"malay", "ms"},     {"maori", "mi"},     {"marathi", "mr"},
    {"nepali", "ne"},     {"norwegian", "no"}, {"persian", "fa"},   {"polish", "pl"},
    {"portuguese", "pt"}, {"romanian", "ro"},  {"russian", "ru"},   {"serbian", "sr"},
    {"slovak", "sk"},     {"slovenian", "sl"}, {"spanish", "es"},   {"swahili", "sw"},
    {"swedish", "sv"},    {"tagalog", "tl"},   {"tamil", "ta"},     {"thai", "th"},
    {"turkish", "tr"},    {"ukrainian", "uk"}, {"urdu", "ur"},      {"vietnamese", "vi"},
    {"welsh", "cy"}};

}  // namespace

// The strict > rejects the bare prefix: "gpt-realtime-whisper-mini" matches, but
// "gpt-realtime-whisper-" (exactly one character longer than the base) does not, and
// "gpt-realtime-whisperx" fails both tests.
bool is_realtime_transcription_model(std::string_view model_id) {
  constexpr std::string_view kBase = "gpt-realtime-whisper";
  return model_id == kBase || (model_id.size() > kBase.size() + 1 &&
                               model_id.substr(0, kBase.size() + 1) == "gpt-realtime-whisper-");
}

// Only a leading "audio/" is stripped: "audio/mpeg" gives "audio.mpeg", while "video/mp4" gives
// "audio.video/mp4".
std::string transcription_file_name(std::string_view media_type) {
  constexpr std::string_view kAudio = "audio/";
  if (media_type.substr(0, kAudio.size()) == kAudio) media_type.remove_prefix(kAudio.size());
  return "audio." + std::string(media_type);
}

std::string plain_number(double v) {
  char buf[400];
  // Fixed format with no precision asks to_chars for the shortest text that reads back to v, so
  // 0.25 gives "0.25" and 1e-5 gives "0.00001" rather than exponent form.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Exact, case-sensitive match: "english" gives "en", while "English" or an unlisted name gives
// nullopt, which leaves the result without a language.
std::optional<std::string> language_code(std::string_view name) {
  for (const auto& l : kLanguages) {
    if (l.name == name) return std::string(l.code);
  }
  return std::nullopt;
}

core::Result<MultipartBody> transcription_form(std::string_view model_id,
                                               const core::TranscriptionCallOptions& options,
                                               std::string_view audio) {
  // Options come only from provider_options.openai; a missing or wrongly typed member is simply
  // absent here, not an error.
  const auto o = openai_transcription_provider_options(options.provider_options);
  MultipartForm form = multipart_form_new();
  // Each add_* returns a status, and the first failure ends the function with that error before
  // any body is built.
  WELKO_TRY_STATUS(form.add_text("model", std::string(model_id)));
  WELKO_TRY_STATUS(form.add_file("file", transcription_file_name(options.media_type),
                                 options.media_type, audio));
  // Only these two ids get "json"; every other non-realtime id asks for "verbose_json", and
  // read_transcription_reply can read both because everything but text is optional.
  const bool plain_json = model_id == "gpt-4o-transcribe" || model_id == "gpt-4o-mini-transcribe";
  WELKO_TRY_STATUS(form.add_text("response_format", plain_json ? "json" : "verbose_json"));
  // Array options become one repeated field per element; for example, include ["a","b"] gives two
  // include[] fields in that order.
  if (o.include) {
    for (const auto& s : *o.include) WELKO_TRY_STATUS(form.add_text("include[]", s));
  }
  if (o.language) WELKO_TRY_STATUS(form.add_text("language", *o.language));
  if (o.prompt) WELKO_TRY_STATUS(form.add_text("prompt", *o.prompt));
  if (o.temperature) WELKO_TRY_STATUS(form.add_text("temperature", plain_number(*o.temperature)));
  if (o.timestamp_granularities) {
    for (const auto& s : *o.timestamp_granularities) {
      WELKO_TRY_STATUS(form.add_text("timestamp_granularities[]", s));
    }
  }
  // Whenever any provider options were passed but none held a usable temperature, "0" is sent,
  // even if the map has no openai entry; with no provider options at all, no temperature field is
  // sent.
  if (options.provider_options && !o.temperature) {
    WELKO_TRY_STATUS(form.add_text("temperature", "0"));
  }
  // finish consumes the form and yields the body bytes and content type; after this the body no
  // longer depends on the borrowed audio.
  return std::move(form).finish();
}

// Segments win over words: a reply carrying both yields only the segments, and one with neither
// yields no segments. An unknown language name leaves language empty, and duration passes through
// as given.
core::Result<core::TranscriptionResult> read_transcription_reply(std::string_view body) {
  auto reply = core::json::from_text<OpenAITranscriptionResponse>(body);
  if (!reply.ok()) return reply.error();
  core::TranscriptionResult out;
  out.text = std::move(reply->text);
  if (reply->segments) {
    for (auto& s : *reply->segments) out.segments.push_back({std::move(s.text), s.start, s.end});
  } else if (reply->words) {
    for (auto& w : *reply->words) out.segments.push_back({std::move(w.word), w.start, w.end});
  }
  if (reply->language) out.language = language_code(*reply->language);
  out.duration_in_seconds = reply->duration;
  return out;
}

boost::asio::awaitable<core::Result<core::TranscriptionResult>>
OpenAITranscriptionModel::do_generate(const core::TranscriptionCallOptions& options) const {
  // Checked first, so a realtime id fails before any decoding or request is made; those models are
  // served by do_stream.
  if (is_realtime_transcription_model(state_.model_id)) {
    co_return core::CoreError::unsupported_functionality("non-streaming transcription with " +
                                                         state_.model_id);
  }
  // The decoded audio is the one copy besides the form body.
  std::string decoded;
  std::string_view audio;
  // Binary audio is viewed in place without a copy; only Base64 input needs decoded, which must
  // live until the form is built because audio points into it.
  if (const auto* bin = std::get_if<core::BinaryData::Binary>(&options.audio.value)) {
    audio = std::string_view(reinterpret_cast<const char*>(bin->bytes.data()), bin->bytes.size());
  } else {
    auto d = core::base64_decode(std::get<core::BinaryData::Base64>(options.audio.value).text);
    if (!d.ok()) {
      co_return core::CoreError::invalid_argument("invalid base64: " + d.error().message());
    }
    decoded = std::move(d).value();
    audio = decoded;
  }
  auto form = transcription_form(state_.model_id, options, audio);
  if (!form.ok()) co_return form.error();
  // Frees the decoded buffer once the form body holds its own bytes, so the audio is not held
  // twice while the request runs; audio must not be read after this.
  std::string().swap(decoded);
  transport::HttpRequest request =
      media_post(state_.settings.base_url + "/audio/transcriptions",
                 header_list(openai_transcription_headers(state_.settings, options.headers)),
                 transport::BytesBody{std::move(form->body), std::move(form->content_type)},
                 options.abort_signal);
  // Retries follow the settings' RetryConfig, and any error from send_json is returned unchanged.
  auto response = co_await transport::send_json(std::move(request), state_.settings.retry,
                                                transport::kOpenAiErrorPaths);
  if (!response.ok()) co_return response.error();
  std::optional<core::JsonValue> parsed;
  // A body that is not valid JSON only leaves parsed empty here; read_transcription_reply below
  // then reports the failure.
  if (auto p = core::json::parse_value(response->body); p.ok()) parsed = std::move(p).value();
  auto result = read_transcription_reply(response->body);
  if (!result.ok()) co_return result.error();
  // Metadata is filled only after a successful read: an empty request record, the current time,
  // this model's id, the reply headers and the raw JSON.
  result->request = core::TranscriptionResult::Request{};
  result->response.timestamp = now_rfc3339();
  result->response.model_id = state_.model_id;
  result->response.headers = std::move(response->headers);
  result->response.body = std::move(parsed);
  co_return std::move(result).value();
}

}  // namespace welko::providers::openai
