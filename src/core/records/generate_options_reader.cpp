#include "core/records/generate_options_reader.hpp"

#include <boost/json/value.hpp>

#include "core/records/tool_reader.hpp"

namespace welko::core {

namespace {

using json::Field;
using json::Presence;
using json::StructDesc;

constexpr Presence kOpt = Presence::Optional;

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
constexpr json::Variant kFormatVariants[] = {{"Text", json::Shape::Unit},
                                             {"Json", json::Shape::Struct}};
constexpr json::EnumDesc kResponseFormat{kFormatVariants};

constexpr json::Variant kEffortVariants[] = {{"provider-default"}, {"none"}, {"minimal"}, {"low"},
                                             {"medium"},           {"high"}, {"xhigh"}};
constexpr json::EnumDesc kReasoningEffort{kEffortVariants};

bool read_opt_map(json::Reader& r, std::optional<ProviderOptionsMap>& out) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  if (!r.ok()) return false;
  ProviderOptionsMap m;
  if (!read_provider_options_map(r, m)) return false;
  out = std::move(m);
  return true;
}

bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

bool read(json::Reader& r, TimeoutConfiguration& out) {
  using json::read;
  TimeoutConfiguration t;
  if (!json::read_struct(r, kTimeout, [&](json::Reader& f, std::size_t i) {
        switch (i) {
          case 0:
            return read(f, t.total_ms);
          case 1:
            return read(f, t.first_chunk_ms);
          default:
            return read(f, t.chunk_ms);
        }
      })) {
    return false;
  }
  out = t;
  return true;
}

bool read(json::Reader& r, ResponseFormat& out) {
  using json::read;
  ResponseFormat::Json json_format;
  std::size_t variant = 0;
  if (!json::read_enum(r, kResponseFormat, variant, [&](json::Reader& c, std::size_t) {
        return json::read_struct(c, kJsonFormat, [&](json::Reader& f, std::size_t i) {
          switch (i) {
            case 0:
              return read(f, json_format.schema);
            case 1:
              return read(f, json_format.name);
            default:
              return read(f, json_format.description);
          }
        });
      })) {
    return false;
  }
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
  using json::read;
  return json::read_struct(r, kOptions, [&](json::Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return read(f, o.max_output_tokens);
      case 1:
        return read(f, o.temperature);
      case 2:
        return read(f, o.stop_sequences);
      case 3:
        return read(f, o.top_p);
      case 4:
        return read(f, o.top_k);
      case 5:
        return read(f, o.presence_penalty);
      case 6:
        return read(f, o.frequency_penalty);
      case 7:
        return read(f, o.response_format);
      case 8:
        return read(f, o.seed);
      case 9:
        return read(f, o.tools);
      case 10:
        return read(f, o.tool_choice);
      case 11:
        return read(f, o.headers);
      case 12:
        return read_opt_map(f, o.provider_options);
      case 13:
        return read(f, o.reasoning);
      case 14:
        return read(f, o.instructions);
      case 15:
        return read(f, o.body_overrides);  // null means not given
      case 16:
        return read(f, o.max_retries);
      case 17:
        return read(f, o.timeout);
      case 18:
        return read(f, o.session_id);
      default:
        return read(f, o.include_raw_chunks);
    }
  });
}

Result<GenerateTextOptions> read_generate_text_options(std::string_view text) {
  if (is_blank(text)) return GenerateTextOptions{};
  json::Reader r(text);
  if (r.take_null()) {
    if (r.finish()) return GenerateTextOptions{};
    return core_error_from_json(r.take_error());
  }
  GenerateTextOptions o;
  if (r.ok() && read(r, o) && r.finish()) return o;
  return core_error_from_json(r.take_error());
}

}  // namespace welko::core
