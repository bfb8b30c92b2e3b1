/*
 * Reads file-upload and search call options from JSON and appends upload and search results as
 * compact JSON to a string the caller owns. Upload data is a tagged union of raw BinaryData or
 * plain text, read through read_either with one struct table per variant. The two option records
 * are read by read_members, whose member pointer lists follow the order of their field tables.
 * Both writers emit every member, using null for absent optional ones.
 */
#include "core/records/media_upload_search.hpp"

#include "core/records/media_write.hpp"
#include "core/records/member_fields.hpp"
#include "core/records/tool_reader.hpp"

namespace welko::core {

namespace {

using json::Field;
using json::StructDesc;
constexpr auto kOpt = json::Presence::Optional;

constexpr Field kDataFields[] = {{"data"}};
constexpr StructDesc kData{"struct variant UploadFileData::Data",
                           "struct variant UploadFileData::Data with 1 element", kDataFields};
constexpr Field kTextFields[] = {{"text"}};
constexpr StructDesc kText{"struct variant UploadFileData::Text",
                           "struct variant UploadFileData::Text with 1 element", kTextFields};
// Data comes first, matching the order of the two lambdas passed to read_either and of the
// alternatives in UploadFileData.
constexpr json::Variant kUploadVariants[] = {{"Data", json::Shape::Struct},
                                             {"Text", json::Shape::Struct}};
constexpr json::EnumDesc kUploadData{kUploadVariants};

// Only data and media_type are required. There is no headers entry, since UploadFileCallOptions
// has no such member, and abort_signal keeps its default.
constexpr Field kUploadFields[] = {
    {"data"}, {"media_type"}, {"filename", kOpt}, {"provider_options", kOpt}};
constexpr StructDesc kUpload{"struct UploadFileCallOptions",
                             "struct UploadFileCallOptions with 4 elements", kUploadFields};

// Every field except query is optional; the table length (8) must match the count in kSearch's
// text.
constexpr Field kSearchFields[] = {{"query"},
                                   {"max_results", kOpt},
                                   {"include_raw_content", kOpt},
                                   {"time_range", kOpt},
                                   {"include_domains", kOpt},
                                   {"exclude_domains", kOpt},
                                   {"provider_options", kOpt},
                                   {"headers", kOpt}};
constexpr StructDesc kSearch{"struct SearchCallOptions", "struct SearchCallOptions with 8 elements",
                             kSearchFields};

}  // namespace

bool read(json::Reader& r, UploadFileData& out) {
  using U = UploadFileData;
  return read_either<U::Data, U::Text>(
      r, kUploadData, out,
      [](json::Reader& c, U::Data& data) { return read_members<kData, &U::Data::data>(c, data); },
      [](json::Reader& c, U::Text& text) { return read_members<kText, &U::Text::text>(c, text); });
}

bool read(json::Reader& r, UploadFileCallOptions& out) {
  using O = UploadFileCallOptions;
  return read_members<kUpload, &O::data, &O::media_type, &O::filename, &O::provider_options>(
      r, out, ReadOptionsField{});
}

bool read(json::Reader& r, SearchCallOptions& out) {
  using O = SearchCallOptions;
  return read_members<kSearch, &O::query, &O::max_results, &O::include_raw_content, &O::time_range,
                      &O::include_domains, &O::exclude_domains, &O::provider_options, &O::headers>(
      r, out, ReadOptionsField{});
}

Result<UploadFileCallOptions> read_upload_file_call_options(std::string_view text) {
  return json::from_text<UploadFileCallOptions>(text);
}
Result<SearchCallOptions> read_search_call_options(std::string_view text) {
  return json::from_text<SearchCallOptions>(text);
}

void serialize_upload_file_result(const UploadFileResult& result, std::string& out) {
  json::JsonWriter w(out);
  w.begin_object();
  w.key("provider_reference");
  // provider_reference is a plain string-to-string map that is not optional, so it goes through
  // the header-map writer and is never written as null.
  detail::write_header_map(w, result.provider_reference);
  detail::member_or_null(w, "media_type", result.media_type);
  detail::member_or_null(w, "filename", result.filename);
  detail::member_or_null(w, "provider_metadata", result.provider_metadata);
  w.key("warnings");
  write_warnings(w, result.warnings);
  w.end_object();
}

void serialize_search_result(const SearchResult& result, std::string& out) {
  json::JsonWriter w(out);
  w.begin_object();
  w.key("results");
  w.begin_array();
  // Each item writes all six members, with null where a member is absent, so every item has the
  // same set of keys.
  for (const auto& item : result.results) {
    w.begin_object();
    detail::member_or_null(w, "title", item.title);
    detail::member_or_null(w, "url", item.url);
    detail::member_or_null(w, "content", item.content);
    detail::member_or_null(w, "raw_content", item.raw_content);
    detail::member_or_null(w, "score", item.score);
    detail::member_or_null(w, "provider_metadata", item.provider_metadata);
    w.end_object();
  }
  w.end_array();
  detail::member_or_null(w, "answer", result.answer);
  detail::member_or_null(w, "provider_metadata", result.provider_metadata);
  w.key("warnings");
  write_warnings(w, result.warnings);
  w.key("response");
  // An absent response writes null; a present one is written whole by write_response_metadata.
  if (result.response) {
    write_response_metadata(w, *result.response);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace welko::core
