/*
 * Declares the upload and search records, their JSON readers and their appending writers.
 * UploadFileData reuses BinaryData from the audio records for raw content. SearchResult reuses
 * SearchResponseInfo from the shared response records.
 */
#pragma once
// File-upload and search records: UploadFileCallOptions and SearchCallOptions (read),
// UploadFileResult and SearchResult (written). Reader rules as in media_embedding.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records/media_audio.hpp"
#include "core/records/response_info.hpp"

namespace welko::core {

// {"Data":{"data":BinaryData}} or {"Text":{"text":"..."}}.
struct UploadFileData {
  // Raw content, either bytes or Base64 text in the form BinaryData holds.
  struct Data {
    BinaryData data;
  };
  struct Text {
    std::string text;
  };
  // A default-constructed value holds Data, the first alternative, whose BinaryData holds empty
  // Binary bytes.
  std::variant<Data, Text> value;
};

struct UploadFileCallOptions {
  UploadFileData data;
  std::string media_type;
  std::optional<std::string> filename;
  std::optional<ProviderOptionsMap> provider_options;
  std::optional<AbortSignal> abort_signal;  // never read from JSON
};

struct SearchCallOptions {
  std::string query;
  // No default is filled in on read; an absent max_results stays std::nullopt.
  std::optional<std::uint32_t> max_results;
  std::optional<bool> include_raw_content;
  std::optional<std::string> time_range;
  std::optional<std::vector<std::string>> include_domains;
  std::optional<std::vector<std::string>> exclude_domains;
  std::optional<ProviderOptionsMap> provider_options;
  std::optional<HeaderMap> headers;
  std::optional<AbortSignal> abort_signal;  // never read from JSON
};

struct UploadFileResult {
  // Not optional, so the writer always emits it as an object.
  std::map<std::string, std::string> provider_reference;
  std::optional<std::string> media_type;
  std::optional<std::string> filename;
  std::optional<ProviderOptionsMap> provider_metadata;
  std::vector<Warning> warnings;
};

struct SearchResultItem {
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> content;
  std::optional<std::string> raw_content;
  // Written as a JSON number when set, and as null otherwise.
  std::optional<double> score;
  std::optional<ProviderOptionsMap> provider_metadata;
};

struct SearchResult {
  std::vector<SearchResultItem> results;
  std::optional<std::string> answer;
  std::optional<ProviderOptionsMap> provider_metadata;
  std::vector<Warning> warnings;
  // Written as null when absent, otherwise as the whole response metadata object.
  std::optional<SearchResponseInfo> response;
};

bool read(json::Reader& r, UploadFileData& out);
bool read(json::Reader& r, UploadFileCallOptions& out);
bool read(json::Reader& r, SearchCallOptions& out);

Result<UploadFileCallOptions> read_upload_file_call_options(std::string_view text);
Result<SearchCallOptions> read_search_call_options(std::string_view text);

// Append the compact JSON text of the record to `out`. Cannot fail.
void serialize_upload_file_result(const UploadFileResult& result, std::string& out);
void serialize_search_result(const SearchResult& result, std::string& out);

}  // namespace welko::core
