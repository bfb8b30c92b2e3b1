/*
 * Parses the text-call options and their nested records from JSON through json::Reader. Constexpr
 * field and variant tables give each record's keys, display names and arity. read_members or
 * json::read_enum then binds those keys to the record's members. The top-level entry returns the
 * default record for blank text or a lone null, otherwise reads the object and requires the input
 * to finish.
 */
#include "core/records/generate_options_reader.hpp"

#include <boost/json/value.hpp>

#include "core/records/tool_reader.hpp"

namespace welko::core {

namespace {

using json::Field;
using json::Presence;
using json::StructDesc;

constexpr Presence kOpt = Presence::Optional;

// Order must match the member-pointer list in read(GenerateTextOptions), since positions pair each
// key with its member and give the order of the array form.
constexpr Field kOptionFields[] = {{"max_output_tokens", kOpt},
                                   {"temperature", kOpt},
                                   {"stop_sequences", kOpt},
                                   {"top_p", kOpt},
                                   {"top_k", kOpt},
                                   {"presence_penalty", kOpt},
                                   {"frequency_penalty", kOpt},
                                   {"response_format", kOpt},
                                   {"seed", kOpt},
                                   {"tools", kOpt},
                                   {"tool_choice", kOpt},
                                   {"headers", kOpt},
                                   {"provider_options", kOpt},
                                   {"reasoning", kOpt},
                                   {"instructions", kOpt},
                                   {"body_overrides", kOpt},
                                   {"max_retries", kOpt},
                                   {"timeout", kOpt},
                                   {"session_id", kOpt},
                                   {"include_raw_chunks", kOpt}};
// The second string states the member count, 20, which must stay equal to the size of
// kOptionFields.
constexpr StructDesc kOptions{"struct GenerateTextOptions",
                              "struct GenerateTextOptions with 20 elements", kOptionFields};

constexpr Field kTimeoutFields[] = {
    {"total_ms", kOpt}, {"first_chunk_ms", kOpt}, {"chunk_ms", kOpt}};
constexpr StructDesc kTimeout{"struct TimeoutConfiguration",
                              "struct TimeoutConfiguration with 3 elements", kTimeoutFields};

constexpr Field kJsonFormatFields[] = {{"schema", kOpt}, {"name", kOpt}, {"description", kOpt}};
constexpr StructDesc kJsonFormat{"struct variant ResponseFormat::Json",
                                 "struct variant ResponseFormat::Json with 3 elements",
                                 kJsonFormatFields};
// Index 0 is Text and 1 is Json; read(ResponseFormat&) tests the index against 0.
constexpr json::Variant kFormatVariants[] = {{"Text", json::Shape::Unit},
                                             {"Json", json::Shape::Struct}};
constexpr json::EnumDesc kResponseFormat{kFormatVariants};

// Listed in ReasoningEffort's order, so the index read casts straight to the enum; e.g. "low" is
// index 3, ReasoningEffort::Low.
constexpr json::Variant kEffortVariants[] = {{"provider-default"}, {"none"}, {"minimal"}, {"low"},
                                             {"medium"},           {"high"}, {"xhigh"}};
constexpr json::EnumDesc kReasoningEffort{kEffortVariants};

// Only space, tab, newline and carriage return count, and empty text is blank.
bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

bool read(json::Reader& r, TimeoutConfiguration& out) {
  using T = TimeoutConfiguration;
  // Filling a local and copying it only after success leaves `out` unchanged when any member
  // fails.
  T t;
  if (!read_members<kTimeout, &T::total_ms, &T::first_chunk_ms, &T::chunk_ms>(r, t)) return false;
  out = t;
  return true;
}

bool read(json::Reader& r, ResponseFormat& out) {
  using J = ResponseFormat::Json;
  J json_format;
  std::size_t variant = 0;
  // The callback ignores the index because Json is the only variant here that carries members.
  if (!json::read_enum(r, kResponseFormat, variant, [&](json::Reader& c, std::size_t) {
        return read_members<kJsonFormat, &J::schema, &J::name, &J::description>(c, json_format);
      })) {
    return false;
  }
  // The Json body is moved in only after the whole enum read succeeded, so a failure leaves `out`
  // as it was.
  if (variant == 0) {
    out.value = ResponseFormat::Text{};
  } else {
    out.value = std::move(json_format);
  }
  return true;
}

bool read(json::Reader& r, ReasoningEffort& out) {
  std::size_t variant = 0;
  if (!json::read_enum(r, kReasoningEffort, variant)) return false;
  out = static_cast<ReasoningEffort>(variant);
  return true;
}

bool read(json::Reader& r, GenerateTextOptions& o) {
  using O = GenerateTextOptions;
  // A null body_overrides means not given, as a missing one does.
  return read_members<kOptions, &O::max_output_tokens, &O::temperature, &O::stop_sequences,
                      &O::top_p, &O::top_k, &O::presence_penalty, &O::frequency_penalty,
                      &O::response_format, &O::seed, &O::tools, &O::tool_choice, &O::headers,
                      &O::provider_options, &O::reasoning, &O::instructions, &O::body_overrides,
                      &O::max_retries, &O::timeout, &O::session_id, &O::include_raw_chunks>(
      r, o, ReadOptionsField{});
}

Result<GenerateTextOptions> read_generate_text_options(std::string_view text) {
  // Checked before any reader is built, so "" or " \n" gives the default record without error.
  if (is_blank(text)) return GenerateTextOptions{};
  json::Reader r(text);
  // A lone null also gives the default record, but finish still rejects anything after it, e.g.
  // "null 1" is an error.
  if (r.take_null()) {
    if (r.finish()) return GenerateTextOptions{};
    return core_error_from_json(r.take_error());
  }
  GenerateTextOptions o;
  // Any failing step, including trailing text caught by finish, reports the reader's own error,
  // converted to a core error.
  if (r.ok() && read(r, o) && r.finish()) return o;
  return core_error_from_json(r.take_error());
}

}  // namespace welko::core
