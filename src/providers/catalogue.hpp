#pragma once
// The community model catalogue: what the services' models are (kind, limits, modalities,
// capabilities, reasoning options, prices), normalised from the catalogue project's "all.json"
// document, keyed by registry provider name and model id. Nothing is cached: every fetch fetches
// and parses anew. Plain values; the functions here are pure and callable from any thread.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_writer.hpp"
#include "core/result.hpp"

namespace welko::providers {

enum class ModelType : std::uint8_t {
  Chat,
  Completion,
  Embedding,
  Rerank,
  ImageGen,
  ImageEdit,
  Video,
  Audio,
  Other
};
enum class Modality : std::uint8_t { Text, Image, Audio, Video, Pdf, Embedding, Score, Other };
enum class ReasoningMode : std::uint8_t { Budget, Effort, Level, Fixed, Mixed, Toggle, Other };
enum class ReasoningVisibility : std::uint8_t { Hidden, Summary, Full, Mixed, Omitted, Other };
enum class SpecSource : std::uint8_t { Tirsel, ModelsDev, Manual };

// The texts the variants are written as ("Chat", "ImageGen", "Pdf", ...).
std::string_view model_type_name(ModelType v);
std::string_view modality_name(Modality v);
std::string_view reasoning_mode_name(ReasoningMode v);
std::string_view reasoning_visibility_name(ReasoningVisibility v);
std::string_view spec_source_name(SpecSource v);

struct ModelLimits {
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> input;
  bool operator==(const ModelLimits&) const = default;
};

struct ModelModalities {
  std::vector<Modality> input;
  std::vector<Modality> output;
  bool operator==(const ModelModalities&) const = default;
};

struct ModelCapabilities {
  bool tool_call = false;
  bool structured_output = false;
  bool temperature = false;
  bool attachment = false;
  bool operator==(const ModelCapabilities&) const = default;
};

struct ReasoningSpec {
  bool supported = false;
  bool default_enabled = false;
  std::optional<ReasoningMode> mode;
  std::optional<std::string> effort_default;
  std::vector<std::string> effort_options;
  std::optional<std::uint64_t> budget_min;
  bool interleaved = false;
  std::optional<ReasoningVisibility> visibility;
  bool operator==(const ReasoningSpec&) const = default;
};

struct ModelCost {
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> cache_read;
  std::optional<double> cache_write;
  bool operator==(const ModelCost&) const = default;
};

struct ModelSpec {
  std::optional<std::string> display_name;
  ModelType type = ModelType::Chat;
  ModelLimits limits;
  ModelModalities modalities;
  ModelCapabilities capabilities;
  std::optional<ReasoningSpec> reasoning;
  std::optional<ModelCost> cost;
  SpecSource source = SpecSource::Tirsel;
  std::optional<std::string> provider;
  std::optional<boost::json::value> raw;  // the catalogue's entry, unchanged
  bool operator==(const ModelSpec&) const = default;
};

// Provider name -> model id -> spec. The order of both maps carries no meaning (sorted here, so
// output is reproducible).
using ModelSpecsByProvider = std::map<std::string, std::map<std::string, ModelSpec>>;

struct Catalogue {
  std::uint64_t updated_at = 0;  // 0 when missing or unusable
  ModelSpecsByProvider specs;
  bool operator==(const Catalogue&) const = default;
};

// Where the catalogue is fetched from when the caller names no source.
inline constexpr std::string_view kDefaultCatalogueUrl = "https://tirsel.dev/dist/all.json";

// The registry name for a catalogue service id: a fixed alias table first, else the id with every
// "-" replaced by "_".
std::string catalogue_provider_aliases(std::string_view id);

// A modality from a JSON string (unknown text: Other); nothing for a value that is not a string.
std::optional<Modality> parse_modality(const boost::json::value& v);

// Normalises a parsed catalogue document. Fails only with JsonParse "tirsel all.json missing
// 'providers' object" when the document has no "providers" object; entries of unexpected shape
// are skipped or take defaults.
core::Result<Catalogue> parse_catalogue(const boost::json::value& document);

// Compact JSON {"updated_at":N,"specs":{provider:{model_id:spec}}}. Never fails.
void write_catalogue(std::string& out, const Catalogue& catalogue);
void write_model_spec(core::json::JsonWriter& w, const ModelSpec& spec);

}  // namespace welko::providers
