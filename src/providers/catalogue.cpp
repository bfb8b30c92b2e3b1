#include "providers/catalogue.hpp"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <limits>
#include <utility>

namespace welko::providers {

namespace bj = boost::json;

std::string_view model_type_name(ModelType v) {
  static constexpr std::array<std::string_view, 9> kNames = {"Chat",   "Completion", "Embedding",
                                                             "Rerank", "ImageGen",   "ImageEdit",
                                                             "Video",  "Audio",      "Other"};
  return kNames[static_cast<std::size_t>(v)];
}
std::string_view modality_name(Modality v) {
  static constexpr std::array<std::string_view, 8> kNames = {"Text", "Image",     "Audio", "Video",
                                                             "Pdf",  "Embedding", "Score", "Other"};
  return kNames[static_cast<std::size_t>(v)];
}
std::string_view reasoning_mode_name(ReasoningMode v) {
  static constexpr std::array<std::string_view, 7> kNames = {"Budget", "Effort", "Level", "Fixed",
                                                             "Mixed",  "Toggle", "Other"};
  return kNames[static_cast<std::size_t>(v)];
}
std::string_view reasoning_visibility_name(ReasoningVisibility v) {
  static constexpr std::array<std::string_view, 6> kNames = {"Hidden", "Summary", "Full",
                                                             "Mixed",  "Omitted", "Other"};
  return kNames[static_cast<std::size_t>(v)];
}
std::string_view spec_source_name(SpecSource v) {
  static constexpr std::array<std::string_view, 3> kNames = {"Tirsel", "ModelsDev", "Manual"};
  return kNames[static_cast<std::size_t>(v)];
}

namespace {

struct Alias {
  std::string_view catalogue_id;
  std::string_view registry_name;
};

// Catalogue ids whose registry name is not the id with "-" turned into "_". Searched in order.
constexpr Alias kAliases[] = {
    {"fireworks-ai", "fireworks"},
    {"google-vertex", "vertex"},
    {"google-vertex-anthropic", "vertex"},
    {"amazon-bedrock", "bedrock"},
    {"azure-cognitive-services", "azure_ai"},
    {"moonshot-ai", "moonshot"},
    {"moonshot", "moonshot"},
    {"stepfun-ai", "stepfun"},
    {"siliconflow-com", "siliconflow"},
    {"tencent-tokenhub", "tencent_tokenhub"},
    {"alibaba-cn", "alibaba"},
    {"minimax-cn", "minimax"},
    {"xiaomi-token-plan-ams", "xiaomi"},
    {"xiaomi-token-plan-cn", "xiaomi"},
    {"xiaomi-token-plan-sgp", "xiaomi"},
    {"zhipuai", "zhipu"},
    {"zhipuai-coding-plan", "zhipu_coding_plan"},
    {"zai-coding-plan", "zai_coding_plan"},
    {"opencode-go", "opencode"},
    {"tencent-coding-plan", "tencent_coding_plan"},
    {"umans-ai-coding-plan", "umans_ai_coding_plan"},
    {"alibaba-coding-plan-cn", "alibaba_coding_plan_cn"},
    {"alibaba-coding-plan", "alibaba_coding_plan"},
    {"alibaba-token-plan-cn", "alibaba_token_plan_cn"},
    {"alibaba-token-plan", "alibaba_token_plan"},
    {"stepfun-ai-step-plan", "stepfun"},
    {"stepfun-step-plan", "stepfun"},
    {"minimax-cn-coding-plan", "minimax_coding_plan"},
    {"minimax-coding-plan", "minimax_coding_plan"},
    {"kimi-for-coding", "kimi"},
    {"cloudflare-ai-gateway", "cloudflare_ai_gateway"},
    {"cloudflare-workers-ai", "cloudflare_workers_ai"},
    {"google-pse", "google_pse"},
    {"model-oracle-ai", "model_oracle_ai"},
    {"regolo-ai", "regolo_ai"},
    {"sapphire-ai", "sapphire"},
    {"umans-ai", "umans_ai"},
    {"thinkingmachines", "thinkingmachines"},
};

// Member `key` of `v`; nullptr when `v` is not an object or has no such member.
const bj::value* member(const bj::value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const bj::object* o = v->if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(bj::string_view(key.data(), key.size()));
  return it == o->end() ? nullptr : &it->value();
}

std::optional<std::string> string_of(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const bj::string& s = v->get_string();
  return std::string(s.data(), s.size());
}

std::optional<bool> bool_of(const bj::value* v) {
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// Any JSON number as an unsigned count: negatives to 0, fractions truncated toward zero, values
// beyond the range to the largest count.
std::optional<std::uint64_t> count_of(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case bj::kind::uint64:
      return v->get_uint64();
    case bj::kind::int64:
      return v->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->get_int64());
    case bj::kind::double_: {
      double d = v->get_double();
      if (std::isnan(d) || d <= 0) return 0;
      // 2^64 is exactly representable; anything at or past it saturates.
      if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

// A JSON integer of at least 0 (a number written with a fraction or exponent does not count).
std::optional<std::uint64_t> nonnegative_integer_of(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<double> double_of(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case bj::kind::uint64:
      return static_cast<double>(v->get_uint64());
    case bj::kind::int64:
      return static_cast<double>(v->get_int64());
    case bj::kind::double_:
      return v->get_double();
    default:
      return std::nullopt;
  }
}

// Digits only, one leading "+" allowed, not empty, no overflow; else 0.
std::uint64_t parse_updated_at(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return 0;
  std::string_view s(v->get_string().data(), v->get_string().size());
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

ModelType parse_model_type(const bj::value* v) {
  auto s = string_of(v);
  if (!s) return ModelType::Chat;
  if (*s == "chat") return ModelType::Chat;
  if (*s == "completion") return ModelType::Completion;
  if (*s == "embedding") return ModelType::Embedding;
  if (*s == "rerank" || *s == "reranker") return ModelType::Rerank;
  if (*s == "imageGeneration" || *s == "image-generation") return ModelType::ImageGen;
  if (*s == "image-edit") return ModelType::ImageEdit;
  if (*s == "video") return ModelType::Video;
  if (*s == "audio") return ModelType::Audio;
  return ModelType::Other;
}

std::vector<Modality> parse_modalities(const bj::value* v) {
  std::vector<Modality> out;
  if (v == nullptr || !v->is_array()) return out;
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    if (auto m = parse_modality(e)) out.push_back(*m);
  }
  return out;
}

ReasoningMode parse_reasoning_mode(std::string_view s) {
  if (s == "budget") return ReasoningMode::Budget;
  if (s == "effort") return ReasoningMode::Effort;
  if (s == "level") return ReasoningMode::Level;
  if (s == "fixed") return ReasoningMode::Fixed;
  if (s == "mixed") return ReasoningMode::Mixed;
  if (s == "toggle") return ReasoningMode::Toggle;
  return ReasoningMode::Other;
}

ReasoningVisibility parse_visibility(std::string_view s) {
  if (s == "hidden") return ReasoningVisibility::Hidden;
  if (s == "summary") return ReasoningVisibility::Summary;
  if (s == "full") return ReasoningVisibility::Full;
  if (s == "mixed") return ReasoningVisibility::Mixed;
  if (s == "omitted") return ReasoningVisibility::Omitted;
  return ReasoningVisibility::Other;
}

std::optional<ReasoningSpec> parse_reasoning(const bj::value& e) {
  const bj::value* r = member(&e, "reasoning");
  const bj::value* extra = member(&e, "extra_capabilities");
  const bj::value* x = member(extra, "reasoning");

  ReasoningSpec spec;
  if (auto b = bool_of(r)) {
    spec.supported = *b;
  } else if (auto b2 = bool_of(member(r, "supported"))) {
    spec.supported = *b2;
  }
  spec.default_enabled = bool_of(member(r, "default")).value_or(false);
  if (auto m = string_of(member(x, "mode"))) spec.mode = parse_reasoning_mode(*m);
  spec.effort_default = string_of(member(x, "effort"));
  if (const bj::value* opts = member(x, "effort_options"); opts && opts->is_array()) {
    for (const auto& o : opts->get_array()) {
      if (o.is_string())
        spec.effort_options.emplace_back(o.get_string().data(), o.get_string().size());
    }
  }
  spec.budget_min = nonnegative_integer_of(member(member(x, "budget"), "min"));
  if (!spec.budget_min) {
    if (const bj::value* ro = member(&e, "reasoning_options"); ro && ro->is_array()) {
      for (const auto& o : ro->get_array()) {
        const bj::value* type = member(&o, "type");
        if (type == nullptr || !type->is_string() || type->get_string() != "budget_tokens")
          continue;
        if (auto min = nonnegative_integer_of(member(&o, "min"))) {
          spec.budget_min = min;
          break;
        }
      }
    }
  }
  spec.interleaved = bool_of(member(x, "interleaved")).value_or(false);
  if (auto vis = string_of(member(x, "visibility"))) spec.visibility = parse_visibility(*vis);

  if (x != nullptr || spec.supported || spec.budget_min) return spec;
  return std::nullopt;
}

std::optional<ModelCost> parse_cost(const bj::value& e) {
  const bj::value* c = member(&e, "cost");
  if (c == nullptr || c->is_null()) return std::nullopt;
  ModelCost cost;
  cost.input = double_of(member(c, "input"));
  cost.output = double_of(member(c, "output"));
  cost.cache_read = double_of(member(c, "cache_read"));
  cost.cache_write = double_of(member(c, "cache_write"));
  return cost;
}

ModelSpec build_model_spec(const bj::value& e) {
  ModelSpec spec;
  spec.display_name = string_of(member(&e, "display_name"));
  spec.type = parse_model_type(member(&e, "type"));
  const bj::value* limit = member(&e, "limit");
  spec.limits.context = count_of(member(limit, "context"));
  spec.limits.output = count_of(member(limit, "output"));
  spec.limits.input = count_of(member(limit, "input"));
  const bj::value* modalities = member(&e, "modalities");
  spec.modalities.input = parse_modalities(member(modalities, "input"));
  spec.modalities.output = parse_modalities(member(modalities, "output"));
  spec.capabilities.tool_call = bool_of(member(&e, "tool_call")).value_or(false);
  spec.capabilities.structured_output = bool_of(member(&e, "structured_output")).value_or(false);
  spec.capabilities.temperature = bool_of(member(&e, "temperature")).value_or(false);
  spec.capabilities.attachment = bool_of(member(&e, "attachment")).value_or(false);
  spec.reasoning = parse_reasoning(e);
  spec.cost = parse_cost(e);
  spec.source = SpecSource::Tirsel;
  spec.raw = e;
  return spec;
}

}  // namespace

std::string catalogue_provider_aliases(std::string_view id) {
  for (const auto& a : kAliases) {
    if (a.catalogue_id == id) return std::string(a.registry_name);
  }
  std::string out(id);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

std::optional<Modality> parse_modality(const bj::value& v) {
  if (!v.is_string()) return std::nullopt;
  const bj::string& s = v.get_string();
  if (s == "text") return Modality::Text;
  if (s == "image") return Modality::Image;
  if (s == "audio") return Modality::Audio;
  if (s == "video") return Modality::Video;
  if (s == "pdf") return Modality::Pdf;
  if (s == "embedding") return Modality::Embedding;
  if (s == "score") return Modality::Score;
  return Modality::Other;
}

core::Result<Catalogue> parse_catalogue(const bj::value& document) {
  const bj::value* providers = member(&document, "providers");
  if (providers == nullptr || !providers->is_object()) {
    return core::CoreError::json_parse("tirsel all.json missing 'providers' object");
  }
  Catalogue catalogue;
  catalogue.updated_at = parse_updated_at(member(&document, "updated_at"));
  for (const auto& kv : providers->get_object()) {
    const bj::value* models = member(&kv.value(), "models");
    if (models == nullptr || !models->is_array()) continue;
    auto& by_id =
        catalogue
            .specs[catalogue_provider_aliases(std::string_view(kv.key().data(), kv.key().size()))];
    for (const auto& e : models->get_array()) {
      const bj::value* id = member(&e, "id");
      if (id == nullptr || !id->is_string()) continue;
      by_id.insert_or_assign(std::string(id->get_string().data(), id->get_string().size()),
                             build_model_spec(e));
    }
  }
  return catalogue;
}

void write_model_spec(core::json::JsonWriter& w, const ModelSpec& s) {
  w.begin_object();
  if (s.display_name) w.member_string("display_name", *s.display_name);
  w.member_string("type", model_type_name(s.type));

  w.key("limits");
  w.begin_object();
  auto count = [&](std::string_view key, const std::optional<std::uint64_t>& v) {
    if (!v) return;
    w.key(key);
    w.u64(*v);
  };
  count("context", s.limits.context);
  count("output", s.limits.output);
  count("input", s.limits.input);
  w.end_object();

  w.key("modalities");
  w.begin_object();
  auto modality_list = [&](std::string_view key, const std::vector<Modality>& list) {
    if (list.empty()) return;
    w.key(key);
    w.begin_array();
    for (Modality m : list) w.string(modality_name(m));
    w.end_array();
  };
  modality_list("input", s.modalities.input);
  modality_list("output", s.modalities.output);
  w.end_object();

  w.key("capabilities");
  w.begin_object();
  w.key("tool_call");
  w.boolean(s.capabilities.tool_call);
  w.key("structured_output");
  w.boolean(s.capabilities.structured_output);
  w.key("temperature");
  w.boolean(s.capabilities.temperature);
  w.key("attachment");
  w.boolean(s.capabilities.attachment);
  w.end_object();

  if (s.reasoning) {
    const ReasoningSpec& r = *s.reasoning;
    w.key("reasoning");
    w.begin_object();
    w.key("supported");
    w.boolean(r.supported);
    w.key("default_enabled");
    w.boolean(r.default_enabled);
    w.key("mode");
    if (r.mode)
      w.string(reasoning_mode_name(*r.mode));
    else
      w.null();
    if (r.effort_default) w.member_string("effort_default", *r.effort_default);
    if (!r.effort_options.empty()) {
      w.key("effort_options");
      w.begin_array();
      for (const auto& o : r.effort_options) w.string(o);
      w.end_array();
    }
    count("budget_min", r.budget_min);
    w.key("interleaved");
    w.boolean(r.interleaved);
    w.key("visibility");
    if (r.visibility)
      w.string(reasoning_visibility_name(*r.visibility));
    else
      w.null();
    w.end_object();
  }

  if (s.cost) {
    w.key("cost");
    w.begin_object();
    auto price = [&](std::string_view key, const std::optional<double>& v) {
      if (!v) return;
      w.key(key);
      w.f64(*v);
    };
    price("input", s.cost->input);
    price("output", s.cost->output);
    price("cache_read", s.cost->cache_read);
    price("cache_write", s.cost->cache_write);
    w.end_object();
  }

  w.member_string("source", spec_source_name(s.source));
  if (s.provider) w.member_string("provider", *s.provider);
  if (s.raw) {
    w.key("raw");
    w.value(*s.raw);
  }
  w.end_object();
}

void write_catalogue(std::string& out, const Catalogue& catalogue) {
  core::json::JsonWriter w(out);
  w.begin_object();
  w.key("updated_at");
  w.u64(catalogue.updated_at);
  w.key("specs");
  w.begin_object();
  for (const auto& [provider, models] : catalogue.specs) {
    w.key(provider);
    w.begin_object();
    for (const auto& [id, spec] : models) {
      w.key(id);
      write_model_spec(w, spec);
    }
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

}  // namespace welko::providers
