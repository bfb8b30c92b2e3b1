/*
 * Tests parsing the catalogue document into per-provider model specs and writing them back as
 * JSON. Helpers parse text, run parse_catalogue, and serialise either the whole catalogue or one
 * model spec with its raw member removed, so that expectations are plain strings. Cases cover the
 * document-level checks and updated_at parsing, provider name aliases and merging, the
 * normalisation of each model member, and the verbatim copy kept as raw.
 */
#include "providers/catalogue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.hpp"

namespace welko::providers {
namespace {

// Returns a null value when the text does not parse, which parse_catalogue then rejects, so a bad
// fixture also fails through the EXPECT.
boost::json::value parse(std::string_view text) {
  auto v = core::json::parse_value(text);
  EXPECT_TRUE(v.ok()) << v.error().message();
  return v.ok() ? *v : boost::json::value();
}

// Turns either outcome into one string: the error message behind an "error: " prefix, or the
// written catalogue.
std::string catalogue_json(std::string_view document) {
  auto c = parse_catalogue(parse(document));
  if (!c.ok()) return "error: " + c.error().message();
  std::string out;
  write_catalogue(out, *c);
  return out;
}

// The model spec record written for one catalogue entry E (provider "p", id "m"), without its "raw"
// member.
std::string spec_json(std::string_view model_members) {
  // Wraps the members in a single entry with id m under provider p; an empty member list gives an
  // entry with only the id.
  std::string doc = R"({"providers":{"p":{"models":[{"id":"m")";
  if (!model_members.empty()) doc += "," + std::string(model_members);
  doc += "}]}}}";
  auto c = parse_catalogue(parse(doc));
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return "";
  ModelSpec spec = c->specs.at("p").at("m");
  // Every parsed entry keeps raw; clearing it keeps the expected text short.
  EXPECT_TRUE(spec.raw);
  spec.raw.reset();
  std::string out;
  core::json::JsonWriter w(out);
  write_model_spec(w, spec);
  return out;
}

// What an entry with only an id writes: type Chat, empty limits and modalities, every capability
// false, and no reasoning or cost member.
constexpr const char* kPlainChat =
    R"({"type":"Chat","limits":{},"modalities":{},"capabilities":{"tool_call":false,)"
    R"("structured_output":false,"temperature":false,"attachment":false},"source":"Tirsel"})";

TEST(Catalogue, DocumentLevel) {
  // updated_at is read only from a string of decimal digits with an optional plus sign. A number,
  // a lone +, a minus sign, trailing letters or a value past 2^64 - 1 all give 0. Provider names
  // turn hyphens into underscores, as c-d becomes c_d.
  static const struct {
    const char* doc;
    const char* out;
  } kCases[] = {
      {"[]", "error: tirsel all.json missing 'providers' object"},
      {R"({"providers":[]})", "error: tirsel all.json missing 'providers' object"},
      {R"({"providers":{}})", R"({"updated_at":0,"specs":{}})"},
      {R"({"updated_at":"815","providers":{}})", R"({"updated_at":815,"specs":{}})"},
      {R"({"updated_at":"+42","providers":{}})", R"({"updated_at":42,"specs":{}})"},
      {R"({"updated_at":815,"providers":{}})", R"({"updated_at":0,"specs":{}})"},
      {R"({"updated_at":"+","providers":{}})", R"({"updated_at":0,"specs":{}})"},
      {R"({"updated_at":"-1","providers":{}})", R"({"updated_at":0,"specs":{}})"},
      {R"({"updated_at":"12a","providers":{}})", R"({"updated_at":0,"specs":{}})"},
      {R"({"updated_at":"18446744073709551616","providers":{}})", R"({"updated_at":0,"specs":{}})"},
      // No "models" array: skipped; an empty one still lists the provider; ids must be strings.
      {R"({"providers":{"a":{},"b":{"models":{}},"c-d":{"models":[]},"e":{"models":[{"id":7},3]}}})",
       R"({"updated_at":0,"specs":{"c_d":{},"e":{}}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(catalogue_json(c.doc), c.out);
  }
  // The error for a missing providers object is of kind JsonParse.
  auto err = parse_catalogue(parse("[]"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind(), core::ErrorKind::JsonParse);
}

TEST(Catalogue, AliasesMergeProvidersAndLaterEntriesWin) {
  auto c = parse_catalogue(parse(
      R"({"providers":{"moonshot-ai":{"models":[{"id":"k2","display_name":"first"},{"id":"only-a"}]},)"
      R"("moonshot":{"models":[{"id":"k2","display_name":"second"}]}}})"));
  ASSERT_TRUE(c.ok());
  // moonshot-ai is an alias of moonshot, so both merge into one provider. The later entry for k2
  // replaces the earlier one while only-a stays, giving two models.
  ASSERT_EQ(c->specs.size(), 1u);
  const auto& models = c->specs.at("moonshot");
  EXPECT_EQ(models.size(), 2u);
  EXPECT_EQ(models.at("k2").display_name, "second");

  static const struct {
    const char* id;
    const char* name;
  } kAliases[] = {
      {"anthropic-aws", "anthropic_aws"},
      {"deepseek", "deepseek"},
      {"fireworks-ai", "fireworks"},
      {"google-vertex-anthropic", "vertex"},
      {"zhipuai", "zhipu"},
      {"thinkingmachines", "thinkingmachines"},
      {"Moonshot-AI", "Moonshot_AI"},
      {"", ""},
  };
  // Names without an alias have each hyphen turned into an underscore. Matching is case-sensitive,
  // so Moonshot-AI is not aliased, and an empty id stays empty.
  for (const auto& a : kAliases) {
    SCOPED_TRACE(a.id);
    EXPECT_EQ(catalogue_provider_aliases(a.id), a.name);
  }
}

TEST(Catalogue, ModelSpecNormalisation) {
  // Each row's spec is either the whole expected output (nullptr meaning kPlainChat) or a fragment
  // that must appear in it. The string Chat is not a known type and becomes Other; a non-string
  // type keeps the default. Limits truncate fractions, clamp negatives to 0 and too-large numbers
  // to 2^64 - 1, and drop non-numbers. Modalities map unknown names, such as Image, to Other and
  // drop non-strings.
  static const struct {
    const char* members;
    const char* spec;  // nullptr: kPlainChat
  } kCases[] = {
      {"", nullptr},
      {R"("type":"Chat")", R"({"type":"Other",)"},
      {R"("type":"reranker","display_name":"R")", R"({"display_name":"R","type":"Rerank",)"},
      {R"("type":"image-generation")", R"({"type":"ImageGen",)"},
      {R"("type":7)", nullptr},
      {R"("limit":{"context":128000.9,"output":-5,"input":1e30})",
       R"({"type":"Chat","limits":{"context":128000,"output":0,"input":18446744073709551615},)"},
      {R"("limit":{"context":"8k","output":-0.5})", R"({"type":"Chat","limits":{"output":0},)"},
      {R"("modalities":{"input":["text",7,"Image"],"output":"text"})",
       R"({"type":"Chat","limits":{},"modalities":{"input":["Text","Other"]},)"},
      {R"("tool_call":true,"attachment":"yes")",
       R"({"type":"Chat","limits":{},"modalities":{},"capabilities":{"tool_call":true,)"
       R"("structured_output":false,"temperature":false,"attachment":false},"source":"Tirsel"})"},
      {R"("reasoning":true)",
       R"("reasoning":{"supported":true,"default_enabled":false,"mode":null,"interleaved":false,)"
       R"("visibility":null},"source")"},
      {R"("reasoning":false,"reasoning_options":[{"type":"x","min":5},{"type":"budget_tokens","min":1024}])",
       R"("reasoning":{"supported":false,"default_enabled":false,"mode":null,"budget_min":1024,)"
       R"("interleaved":false,"visibility":null},"source")"},
      {R"("reasoning":false,"reasoning_options":[{"type":"budget_tokens","min":1024.0}])", nullptr},
      {R"("reasoning":{"supported":true,"default":true},"extra_capabilities":{"reasoning":{)"
       R"("mode":"effort","effort":"medium","effort_options":["low",1,"high"],"budget":{"min":0},)"
       R"("interleaved":true,"visibility":"Summary"}})",
       R"("reasoning":{"supported":true,"default_enabled":true,"mode":"Effort","effort_default":"medium",)"
       R"("effort_options":["low","high"],"budget_min":0,"interleaved":true,"visibility":"Other"},)"},
      {R"("extra_capabilities":{"reasoning":null})",
       R"("reasoning":{"supported":false,"default_enabled":false,"mode":null,"interleaved":false,)"
       R"("visibility":null},"source")"},
      {R"("cost":null)", nullptr},
      {R"("cost":{})", R"("attachment":false},"cost":{},"source")"},
      {R"("cost":"free")", R"("attachment":false},"cost":{},"source")"},
      {R"("cost":{"input":3,"output":0.5,"cache_read":"x","cache_write":1e-7})",
       R"("cost":{"input":3.0,"output":0.5,"cache_write":1e-7},"source")"},
  };
  // Capabilities count only boolean true. budget_min comes from the budget_tokens option's integer
  // min; with reasoning false, a float min such as 1024.0 sets nothing.
  // extra_capabilities.reasoning fills mode, effort and budget, dropping non-string options. A
  // null cost is omitted, a non-object cost is written empty, non-number costs are dropped, and
  // integers are written as doubles, so 3 becomes 3.0.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.members);
    const std::string got = spec_json(c.members);
    if (c.spec == nullptr) {
      EXPECT_EQ(got, kPlainChat);
    } else {
      // On a fragment mismatch, the whole output is printed.
      EXPECT_NE(got.find(c.spec), std::string::npos) << got;
    }
  }
}

TEST(Catalogue, RawRepeatsTheEntryExactly) {
  const char* entry = R"({"id":"m","unknown":{"z":1,"a":[null,true]},"limit":{"context":5}})";
  // Appended, not joined with operator+ (g++ 12 flags that with a false -Warray-bounds).
  std::string doc = R"({"providers":{"p":{"models":[)";
  doc += entry;
  doc += "]}}}";
  auto c = parse_catalogue(parse(doc));
  ASSERT_TRUE(c.ok());
  const ModelSpec& spec = c->specs.at("p").at("m");
  ASSERT_TRUE(spec.raw);
  // Written back, raw must match the entry text exactly, member order and unknown members
  // included.
  EXPECT_EQ(core::json::value_to_string(*spec.raw), entry);
  EXPECT_EQ(spec.source, SpecSource::Tirsel);
  // provider stays unset for an entry read from the catalogue.
  EXPECT_FALSE(spec.provider);
}

}  // namespace
}  // namespace welko::providers
