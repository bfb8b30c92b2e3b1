/*
 * Exercises the media record readers and writers. Each reader test checks a few accepted inputs on
 * the resulting struct, then runs a table of rejected inputs through expect_failures, which
 * compares each error with its expected message and kind. The readers take an object form or a
 * positional array form, skip unknown keys and enforce integer ranges. The writer tests build
 * result structs by hand and compare the serialized JSON exactly, including member order, null for
 * unset optionals and null for non-finite floats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/records/media_audio.hpp"
#include "core/records/media_embedding.hpp"
#include "core/records/media_image.hpp"
#include "core/records/media_upload_search.hpp"
#include "core/records/media_video.hpp"
#include "core/records/read_case.hpp"

namespace welko::core {
namespace {

using testing::kData;
using testing::kSyntax;
using testing::ReadFailure;

// Runs `reader` over every failure case of a table.
template <class F>
void expect_failures(F reader, std::initializer_list<ReadFailure> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = reader(c.input);
    // ASSERT_FALSE here returns only from this helper. A case that reads successfully skips the
    // rest of its table, but the calling test goes on to later tables.
    ASSERT_FALSE(r.ok());
    testing::expect_failure(r.error(), c);
  }
}

TEST(MediaRecordReaders, EmbeddingOptions) {
  // dimensions names no member here and is skipped. With no other keys given, provider_options,
  // headers and abort_signal all stay unset.
  auto a = read_embedding_call_options(R"({"values":["a"],"dimensions":8})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->values, std::vector<std::string>{"a"});
  EXPECT_FALSE(a->provider_options || a->headers || a->abort_signal);
  // Positional form with three slots; the third fills headers, and the repeated key keeps its
  // later value.
  auto b = read_embedding_call_options(R"([["a"],null,{"h":"1","h":"2"}])");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->headers->at("h"), "2");
  // An empty values list is accepted; only a missing, null or non-string values member fails.
  EXPECT_TRUE(read_embedding_call_options(R"({"values":[]})").ok());
  expect_failures(
      read_embedding_call_options,
      {{R"({"provider_options":{}})", "missing field `values`", true, kData},
       {R"([["a"]])", "invalid length 1, expected struct EmbeddingCallOptions with 3 elements",
        true, kData},
       {R"({"values":null})", "invalid type: null, expected a sequence", true, kData},
       {R"({"values":[1]})", "invalid type: integer `1`, expected a string", true, kData},
       {R"({"values":[],"values":[]})", "duplicate field `values`", true, kData},
       {"5", "invalid type: integer `5`, expected struct EmbeddingCallOptions", true, kData},
       {R"({"values":[]} x)", "trailing characters", true, kSyntax}});
}

TEST(MediaRecordReaders, RerankingOptionsAndDocuments) {
  // Object documents take any JSON values, here a string, a number and an object, and a top_n of
  // zero is accepted.
  auto a = read_reranking_call_options(
      R"({"documents":{"Object":{"values":["plain",3,{"k":1}]}},"query":"q","top_n":0})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::get<RerankingDocuments::Object>(a->documents.value).values.size(), 3u);
  EXPECT_EQ(a->top_n, 0u);
  // In positional form the Text variant is a one-element array holding the values list.
  auto d = read_reranking_documents(R"({"Text":[["a","b"]]})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<RerankingDocuments::Text>(d->value).values.size(), 2u);
  // documents must be an object with exactly one variant key. An array, or an object with two
  // keys, fails as syntax, and a bare variant name fails as a unit variant.
  expect_failures(
      read_reranking_call_options,
      {{"{}", "missing field `documents`", true, kData},
       {R"({"documents":{"Text":{"values":[]}}})", "missing field `query`", true, kData},
       {R"({"documents":"Text","query":"q"})",
        "invalid type: unit variant, expected struct variant", true, kData},
       {R"({"documents":{"Texts":{"values":[]}},"query":"q"})",
        "unknown variant `Texts`, expected `Text` or `Object`", true, kData},
       {R"({"documents":["a"],"query":"q"})", "expected value", true, kSyntax},
       {R"({"documents":{"Text":{"values":["a"]},"Object":{"values":[]}},"query":"q"})",
        "expected value", true, kSyntax},
       {R"({"documents":{"Text":{"values":[]}},"query":"q","top_n":-1})",
        "invalid value: integer `-1`, expected u32", true, kData},
       {R"({"documents":{"Text":{"values":[]}},"query":"q","top_n":1.0})",
        "invalid type: floating point `1.0`, expected u32", true, kData}});
  expect_failures(read_reranking_documents,
                  {{R"({"Text":{}})", "missing field `values`", true, kData},
                   {R"({"Text":[]})",
                    "invalid length 0, expected struct variant RerankingDocuments::Text with 1 "
                    "element",
                    true, kData},
                   {R"({"Text":{"values":[1]}})", "invalid type: integer `1`, expected a string",
                    true, kData}});
}

TEST(MediaRecordReaders, SpeechTranscriptionAndFormat) {
  // The integer speed reads as 1.0, the explicit null voice stays unset and the unknown key x is
  // skipped.
  auto s = read_speech_call_options(R"({"text":"hi","speed":1,"voice":null,"x":[1]})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->speed, 1.0);
  EXPECT_FALSE(s->voice);
  // The positional form needs all eight slots even when only the first is given.
  EXPECT_TRUE(read_speech_call_options(R"(["t",null,null,null,null,null,null,null])").ok());
  // Binary audio is a list of byte values, so 255 is the largest one accepted and 256 fails as out
  // of range for u8.
  auto t = read_transcription_call_options(R"({"audio":{"Binary":[1,255]},"media_type":"a/b"})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(std::get<BinaryData::Binary>(t->audio.value).bytes, (Bytes{1, 255}));
  EXPECT_TRUE(read_input_audio_format(R"({"format_type":"audio/pcm"})").ok());
  expect_failures(
      read_speech_call_options,
      {{"{}", "missing field `text`", true, kData},
       {R"(["t"])", "invalid length 1, expected struct SpeechCallOptions with 8 elements", true,
        kData}});
  expect_failures(read_transcription_call_options,
                  {{R"({"audio":{"Base64":"AA=="}})", "missing field `media_type`", true, kData},
                   {R"({"audio":"Base64","media_type":"m"})",
                    "invalid type: unit variant, expected newtype variant", true, kData},
                   {R"({"audio":{"Hex":"00"},"media_type":"m"})",
                    "unknown variant `Hex`, expected `Binary` or `Base64`", true, kData},
                   {R"({"audio":{"Binary":[256]},"media_type":"m"})",
                    "invalid value: integer `256`, expected u8", true, kData}});
  expect_failures(
      read_input_audio_format,
      {{R"({"format_type":"p","rate":24000.5})",
        "invalid type: floating point `24000.5`, expected u32", true, kData},
       {R"({"format_type":"p","rate":4294967296})",
        "invalid value: integer `4294967296`, expected u32", true, kData},
       {"true", "invalid type: boolean `true`, expected struct InputAudioFormat", true, kData}});
}

TEST(MediaRecordReaders, ImageOptions) {
  // Nine slots in member order. Besides n, the eighth slot must hold a map, since a null there
  // fails as the failure table shows.
  auto a = read_image_call_options("[null,1,null,null,null,null,null,{},null]");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->n, 1u);
  // The Base64 text "!!" is accepted, so its content is not decoded while reading. size reads from
  // a two-element array, and the Url file skips its unknown key z.
  auto b = read_image_call_options(
      R"({"n":2,"provider_options":{},"size":[1024,1024],"mask":null,)"
      R"("files":[{"File":{"media_type":"image/png","data":{"Base64":"!!"}}},)"
      R"({"Url":{"url":"u","z":0}}]})");
  ASSERT_TRUE(b.ok()) << b.error().message();
  // fmt_size joins width and height with x; fmt_aspect_ratio joins its two numbers with a colon.
  EXPECT_EQ(fmt_size(*b->size), "1024x1024");
  EXPECT_EQ(b->files->size(), 2u);
  EXPECT_EQ(fmt_aspect_ratio({21, 9}), "21:9");
  EXPECT_EQ(fmt_size({1, 1}), "1x1");
  expect_failures(
      read_image_call_options,
      {{"{}", "missing field `n`", true, kData},
       {R"({"n":2})", "missing field `provider_options`", true, kData},
       {R"({"n":2,"provider_options":null})", "invalid type: null, expected a map", true, kData},
       {R"({"n":4294967296,"provider_options":{}})",
        "invalid value: integer `4294967296`, expected u32", true, kData},
       {R"({"n":1,"provider_options":{},"size":{"width":1}})", "missing field `height`", true,
        kData},
       {R"({"n":1,"provider_options":{},"size":[1024]})",
        "invalid length 1, expected struct Size with 2 elements", true, kData},
       {R"({"n":1,"provider_options":{},"mask":"File"})",
        "invalid type: unit variant, expected struct variant", true, kData},
       {R"({"n":1,"provider_options":{},"files":[{"Path":{}}]})",
        "unknown variant `Path`, expected `File` or `Url`", true, kData},
       {"[null,1,null,null,null,null,null,{}]",
        "invalid length 8, expected struct ImageCallOptions with 9 elements", true, kData},
       {R"("x")", "invalid type: string \"x\", expected struct ImageCallOptions", true, kData}});
}

TEST(MediaRecordReaders, VideoOptions) {
  // frame_type reads from a bare name or from a one-key object holding null. A Url image reads
  // from an object or from a two-element array with the second slot null.
  auto a = read_video_call_options(
      R"({"n":1,"provider_options":{},"frame_images":[{"frame_type":"LastFrame",)"
      R"("image":{"Url":{"url":"u"}}},{"image":{"Url":["u",null]},"frame_type":{"FirstFrame":null}}]})");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ((*a->frame_images)[0].frame_type, VideoFrameType::LastFrame);
  EXPECT_EQ((*a->frame_images)[1].frame_type, VideoFrameType::FirstFrame);
  expect_failures(
      read_video_call_options,
      {{R"({"provider_options":{}})", "missing field `n`", true, kData},
       {R"({"n":1})", "missing field `provider_options`", true, kData},
       {R"({"n":1,"provider_options":{},"duration":5.5})",
        "invalid type: floating point `5.5`, expected u32", true, kData},
       {R"({"n":1,"provider_options":{},"generate_audio":1})",
        "invalid type: integer `1`, expected a boolean", true, kData},
       {R"({"n":1,"provider_options":{},"image":{"Url":["u"]}})",
        "invalid length 1, expected struct variant VideoFile::Url with 2 elements", true, kData},
       {R"({"n":1,"provider_options":{},"frame_images":[{"image":{"Url":{"url":"u"}},"frame_type":"Mid"}]})",
        "unknown variant `Mid`, expected `FirstFrame` or `LastFrame`", true, kData}});
}

TEST(MediaRecordReaders, UploadAndSearchOptions) {
  // Base64 content is not checked while reading here either, and filename and provider_options
  // stay unset when absent.
  auto u = read_upload_file_call_options(
      R"({"data":{"Data":{"data":{"Base64":"not base64"}}},"media_type":"application/pdf"})");
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->filename || u->provider_options);
  auto t = read_upload_file_call_options(R"({"data":{"Text":{"text":"x"}},"media_type":"t"})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(std::get<UploadFileData::Text>(t->data.value).text, "x");
  // The key include_raw_contents does not fill include_raw_content, which stays unset or false.
  auto s = read_search_call_options(R"({"query":"q","include_raw_contents":true})");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->include_raw_content);
  expect_failures(read_upload_file_call_options,
                  {{R"({"data":"Data","media_type":"m"})",
                    "invalid type: unit variant, expected struct variant", true, kData},
                   {R"({"data":{"Data":{"data":{"Binary":[256]}}},"media_type":"m"})",
                    "invalid value: integer `256`, expected u8", true, kData},
                   {R"({"data":{"Text":{"text":"x"}}})", "missing field `media_type`", true, kData},
                   {"{}", "missing field `data`", true, kData},
                   {R"({"data":{"File":{}},"media_type":"m"})",
                    "unknown variant `File`, expected `Data` or `Text`", true, kData}});
  expect_failures(
      read_search_call_options,
      {{R"({"max_results":1})", "missing field `query`", true, kData},
       {R"({"query":"q","max_results":4294967296})",
        "invalid value: integer `4294967296`, expected u32", true, kData},
       {R"({"query":"q","max_results":10.0})", "invalid type: floating point `10.0`, expected u32",
        true, kData},
       {R"(["q"])", "invalid length 1, expected struct SearchCallOptions with 8 elements", true,
        kData}});
}

TEST(MediaRecordWriters, ExactJson) {
  // Floats print in their shortest round-trip form, so 0.1f is written as 0.1. Infinity has no
  // JSON number and is written as null. Unset optionals print as null, while warnings is an empty
  // array by default.
  EmbeddingResult e;
  e.embeddings = {{0.5f, 1.0f}, {0.25f, -2.0f}};
  EXPECT_EQ(serialize_embedding_result(e),
            R"({"embeddings":[[0.5,1.0],[0.25,-2.0]],"usage":null,"provider_metadata":null,)"
            R"("response":null,"warnings":[]})");
  e.embeddings = {{0.1f, std::numeric_limits<float>::infinity()}};
  e.usage = EmbeddingUsage{12};
  // Response headers serialize as an object and the unset body as null.
  e.response = EmbeddingResponseInfo{HeaderMap{{"x-a", "1"}}, std::nullopt};
  EXPECT_EQ(serialize_embedding_result(e),
            R"({"embeddings":[[0.1,null]],"usage":{"tokens":12},"provider_metadata":null,)"
            R"("response":{"headers":{"x-a":"1"},"body":null},"warnings":[]})");

  RerankingResult rr;
  rr.ranking = {{2, 0.75}};
  EXPECT_EQ(serialize_reranking_result(rr),
            R"({"ranking":[{"index":2,"relevance_score":0.75}],"provider_metadata":null,)"
            R"("warnings":null,"response":null})");
  // Reranking warnings is optional: null while unset, an empty array once emplaced.
  rr.warnings.emplace();
  rr.response = RerankingResponseInfo{"r1", {}, {}, {}, {}};
  EXPECT_EQ(serialize_reranking_result(rr),
            R"({"ranking":[{"index":2,"relevance_score":0.75}],"provider_metadata":null,)"
            R"("warnings":[],"response":{"id":"r1","timestamp":null,"model_id":null,)"
            R"("headers":null,"body":null}})");

  SpeechResult sp;
  // A default speech response is written as an object of nulls, while the unset request stays
  // null.
  sp.audio.value = BinaryData::Binary{{1, 2, 3}};
  EXPECT_EQ(serialize_speech_result(sp),
            R"({"audio":{"Binary":[1,2,3]},"warnings":[],"request":null,)"
            R"("response":{"timestamp":null,"model_id":null,"headers":null,"body":null},)"
            R"("provider_metadata":null})");

  TranscriptionResult tr;
  tr.text = "hi";
  // A NaN end time is written as null, the same as an unset member.
  tr.segments = {{"hi", 0.0, std::nan("")}};
  // An emplaced request serializes as an object with a null body.
  tr.request.emplace();
  EXPECT_EQ(serialize_transcription_result(tr),
            R"({"text":"hi","segments":[{"text":"hi","start_second":0.0,"end_second":null}],)"
            R"("language":null,"duration_in_seconds":null,"warnings":[],"request":{"body":null},)"
            R"("response":{"timestamp":null,"model_id":null,"headers":null,"body":null},)"
            R"("provider_metadata":null})");

  ImageResult im;
  // Binary images are a list of byte lists, one inner list per image.
  im.images.value = GeneratedImages::Binary{{{1, 2, 3}}};
  EXPECT_EQ(serialize_image_result(im),
            R"({"images":{"Binary":[[1,2,3]]},"warnings":[],"provider_metadata":null,)"
            R"("response":{"timestamp":null,"model_id":null,"headers":null},"usage":null})");
  im.images.value = GeneratedImages::Base64{{"QQ=="}};
  // output_tokens is left unset, so it prints as null between the two set counts. The warning is
  // written as a one-key object named after its variant.
  im.usage = ImageUsage{1, std::nullopt, 3};
  im.warnings = {Warning::unsupported("seed")};
  EXPECT_EQ(serialize_image_result(im),
            R"({"images":{"Base64":["QQ=="]},"warnings":[{"Unsupported":{"feature":"seed",)"
            R"("details":null}}],"provider_metadata":null,"response":{"timestamp":null,)"
            R"("model_id":null,"headers":null},"usage":{"input_tokens":1,"output_tokens":null,)"
            R"("total_tokens":3}})");

  VideoResult vr;
  // A default VideoResult still writes an empty videos list and a response object.
  EXPECT_EQ(serialize_video_result(vr),
            R"({"videos":[],"warnings":[],"provider_metadata":null,)"
            R"("response":{"timestamp":null,"model_id":null,"headers":null}})");
  // Each video is tagged by its encoding, Base64 text or Binary bytes, with its media type next to
  // the data.
  vr.videos = {{GeneratedVideo::Base64{"AA==", "video/mp4"}}, {GeneratedVideo::Binary{{7}, "v"}}};
  EXPECT_EQ(serialize_video_result(vr),
            R"({"videos":[{"Base64":{"data":"AA==","media_type":"video/mp4"}},)"
            R"({"Binary":{"data":[7],"media_type":"v"}}],"warnings":[],"provider_metadata":null,)"
            R"("response":{"timestamp":null,"model_id":null,"headers":null}})");

  std::string out;
  UploadFileResult up;
  up.provider_reference = {{"openai", "file-1"}};
  up.provider_metadata = boost::json::object{{"openai", boost::json::object{}}};
  // The upload and search writers fill a caller-supplied string instead of returning one.
  serialize_upload_file_result(up, out);
  EXPECT_EQ(out, R"({"provider_reference":{"openai":"file-1"},"media_type":null,"filename":null,)"
                 R"("provider_metadata":{"openai":{}},"warnings":[]})");

  // Cleared so the search output is compared on its own.
  out.clear();
  SearchResult sr;
  // A NaN score is written as null.
  sr.results = {{"t", {}, {}, {}, std::numeric_limits<double>::quiet_NaN(), {}}};
  serialize_search_result(sr, out);
  EXPECT_EQ(out,
            R"({"results":[{"title":"t","url":null,"content":null,"raw_content":null,)"
            R"("score":null,"provider_metadata":null}],"answer":null,"provider_metadata":null,)"
            R"("warnings":[],"response":null})");
}

TEST(MediaRecordWriters, StreamParts) {
  using P = TranscriptionStreamPart;
  struct Case {
    P part;
    const char* json;
  };
  // Each stream part is written as a one-key object named after its variant. Every member is
  // present, unset optionals as null and empty lists such as warnings or segments as [].
  const Case cases[] = {
      {{P::StreamStart{}}, R"({"StreamStart":{"warnings":[]}})"},
      {{P::TranscriptDelta{{}, "he", {}}},
       R"({"TranscriptDelta":{"id":null,"delta":"he","provider_metadata":null}})"},
      {{P::TranscriptPartial{"i", "t", 0.5, {}, 1u, {}}},
       R"({"TranscriptPartial":{"id":"i","text":"t","start_second":0.5,)"
       R"("duration_in_seconds":null,"channel_index":1,"provider_metadata":null}})"},
      {{P::TranscriptFinal{"i", "t", {}, 2.0, {}, {}}},
       R"({"TranscriptFinal":{"id":"i","text":"t","start_second":null,"end_second":2.0,)"
       R"("channel_index":null,"provider_metadata":null}})"},
      {{P::ResponseMetadata{"ts", "m", {}, {}}},
       R"({"ResponseMetadata":{"timestamp":"ts","model_id":"m","headers":null,"body":null}})"},
      {{P::Finish{"t", {}, "en", {}, {}}},
       R"({"Finish":{"text":"t","segments":[],"language":"en","duration_in_seconds":null,)"
       R"("provider_metadata":null}})"},
      {{P::Raw{boost::json::object{{"type", "x"}}}}, R"({"Raw":{"raw_value":{"type":"x"}}})"},
      {{P::Error{"boom"}}, R"({"Error":{"error":"boom"}})"},
  };
  for (const auto& c : cases) {
    // The trace names the expected JSON, so a failure shows which part was being written.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(serialize_transcription_stream_part(c.part), c.json);
  }
}

}  // namespace
}  // namespace welko::core
