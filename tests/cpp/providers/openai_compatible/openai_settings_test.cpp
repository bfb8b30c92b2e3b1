/*
 * Covers the settings record used by OpenAI-compatible providers: its defaults, the builder
 * functions, deep cloning, and the JSON forms of the provider options and the provider record. It
 * also covers merging model-level body overrides with call-level ones. The builders take settings
 * by value and return the changed record, so callers chain them or move the old one in. The merge
 * leaves both inputs unchanged and returns new CallOptions whose abort signal is the original's,
 * while plain members such as session_id are separate.
 */
#include "providers/openai_compatible/openai_settings.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/records/call_options.hpp"
#include "providers/call_option_merge.hpp"
#include "providers/openai_compatible/openai_provider_record.hpp"
#include "providers/provider_options.hpp"

namespace welko::providers {
namespace {

// An empty key is accepted as is. Retries default to two, starting at two seconds and doubling,
// and the profile enables every capability with no key overrides.
TEST(OpenAISettings, FreshRecordHasTheDefaults) {
  OpenAISettings s = openai_settings_new("");
  EXPECT_EQ(s.api_key, "");
  EXPECT_EQ(s.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(s.provider, "openai");
  EXPECT_FALSE(s.api_key_source || s.organization || s.project || s.body_overrides || s.headers);
  EXPECT_EQ(s.retry.initial_delay, std::chrono::seconds(2));
  EXPECT_EQ(s.retry.max_retries, 2u);
  EXPECT_EQ(s.retry.multiplier, 2u);
  EXPECT_EQ(s.profile, ProviderProfile{});
  EXPECT_TRUE(s.profile.supports_top_k && s.profile.supports_tools &&
              s.profile.supports_response_format);
  EXPECT_FALSE(s.profile.stream_usage_key || s.profile.max_tokens_key);
}

// Exactly one trailing slash is removed, so a doubled slash keeps one and a lone "/" becomes the
// empty string.
TEST(OpenAISettings, BaseUrlLosesOneTrailingSlash) {
  static const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"http://h/v1/", "http://h/v1"},
      {"http://h/v1//", "http://h/v1/"},
      {"http://h/v1", "http://h/v1"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(openai_settings_with_base_url(openai_settings_new("k"), c.in).base_url, c.out);
  }
}

TEST(OpenAISettings, KeySourceCanBeRemovedAndClonesAreIndependent) {
  auto s = openai_settings_with_api_key_source(openai_settings_new("k"), "env:X");
  EXPECT_EQ(s.api_key_source, "env:X");
  // Passing nullopt clears a key source set earlier rather than keeping it.
  s = openai_settings_with_api_key_source(std::move(s), std::nullopt);
  EXPECT_FALSE(s.api_key_source);

  s.headers = std::map<std::string, std::string>{{"a", "1"}};
  // The clone owns its own header map and key, so changes to it leave the source settings
  // untouched.
  OpenAISettings copy = openai_settings_clone(s);
  copy.headers->emplace("b", "2");
  copy.api_key = "other";
  EXPECT_EQ(s.headers->size(), 1u);
  EXPECT_EQ(s.api_key, "k");

  // The model state pairs the model id with settings equal to those passed in.
  auto state = openai_model_state_new(s, "m");
  EXPECT_EQ(state.model_id, "m");
  EXPECT_EQ(state.settings, s);
}

// All six members are always written in a fixed order, with null for unset ones. The value form
// must serialize to the same text.
TEST(ProviderOptions, WritesAllSixMembersInOrder) {
  ProviderOptions o;
  o.project = "p";
  std::string out;
  core::json::JsonWriter w(out);
  write_provider_options(w, o);
  EXPECT_EQ(
      out,
      R"({"base_url":null,"headers":null,"organization":null,"project":"p","max_retries":null,)"
      R"("body_overrides":null})");
  EXPECT_EQ(core::json::value_to_string(provider_options_to_value(o)), out);
}

// A key passed directly is recorded as "explicit". The base URL sits at the record's top level, so
// provider_options.base_url stays null, and max_retries comes from the retry policy.
TEST(OpenAIProviderRecord, DefaultsOfTheOpenAIFactory) {
  auto s = openai_settings_new("sk");
  auto r = build_openai_provider_record(s.provider, "gpt-4o", s);
  EXPECT_EQ(
      core::provider_record_to_json(r),
      R"({"provider":"openai","model_id":"gpt-4o","base_url":"https://api.openai.com/v1",)"
      R"("api_key_source":"explicit","profile":{"supports_top_k":true,"supports_tools":true,)"
      R"("supports_response_format":true,"stream_usage_key":null,"max_tokens_key":null},)"
      R"("provider_options":{"base_url":null,"headers":null,"organization":null,"project":null,)"
      R"("max_retries":2,"body_overrides":null}})");
}

TEST(OpenAIProviderRecord, CarriesSourceProfileAndModelLevelOverrides) {
  auto s = openai_settings_new("sk");
  s.provider = "groq";
  s.api_key_source = "env:GROQ_API_KEY";
  s.profile.supports_top_k = false;
  s.profile.stream_usage_key = "x_groq";
  s.headers = std::map<std::string, std::string>{{"x-a", "1"}};
  s.organization = "org";
  s.retry.max_retries = 0;
  s.body_overrides = boost::json::parse(R"({"b":1,"a":[true]})");
  // The xAI model names itself, whatever provider its settings hold.
  auto r = build_openai_provider_record("xai.chat", "m", s);
  EXPECT_EQ(r.provider, "xai.chat");
  EXPECT_EQ(r.api_key_source, "env:GROQ_API_KEY");
  EXPECT_EQ(core::json::value_to_string(*r.profile),
            R"({"supports_top_k":false,"supports_tools":true,"supports_response_format":true,)"
            R"("stream_usage_key":"x_groq","max_tokens_key":null})");
  // Headers, organization, retry count and body overrides are carried into provider_options, with
  // the body overrides' member order kept as parsed.
  EXPECT_EQ(core::json::value_to_string(*r.provider_options),
            R"({"base_url":null,"headers":{"x-a":"1"},"organization":"org","project":null,)"
            R"("max_retries":0,"body_overrides":{"b":1,"a":[true]}})");
}

// Objects merge recursively with call values winning, and a null in the call deletes the key. A
// non-object call value replaces the model value whole, and when both sides are absent the result
// is absent.
TEST(CallOptionMerge, ModelAndCallOverrides) {
  static const struct {
    const char* name;
    const char* model;   // nullptr: absent
    const char* call;    // nullptr: absent
    const char* merged;  // nullptr: absent
  } kCases[] = {
      {"nested objects merge", R"({"temperature":0.2,"extra":{"a":1}})", R"({"extra":{"b":2}})",
       R"({"temperature":0.2,"extra":{"a":1,"b":2}})"},
      {"null removes a key", R"({"a":1,"b":2})", R"({"b":null,"c":3})", R"({"a":1,"c":3})"},
      {"array replaces", R"({"a":1})", R"([1,2])", R"([1,2])"},
      {"string replaces", R"({"a":1})", R"("x")", R"("x")"},
      {"model only", R"({"a":1})", nullptr, R"({"a":1})"},
      {"call only", nullptr, R"({"c":3})", R"({"c":3})"},
      {"neither", nullptr, nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    core::CallOptions options;
    if (c.call) options.body_overrides = boost::json::parse(c.call);
    std::optional<boost::json::value> model;
    if (c.model) model = boost::json::parse(c.model);
    // These snapshots confirm the merge modifies neither the call options nor the model value.
    const auto before_call = options.body_overrides;
    const auto before_model = model;

    core::CallOptions merged = merge_model_body_overrides(options, model);
    if (c.merged) {
      ASSERT_TRUE(merged.body_overrides);
      EXPECT_EQ(core::json::value_to_string(*merged.body_overrides), c.merged);
    } else {
      EXPECT_FALSE(merged.body_overrides);
    }
    EXPECT_EQ(options.body_overrides, before_call);
    EXPECT_EQ(model, before_model);
  }
}

TEST(CallOptionMerge, CopySharesOnlyRecorderAndAbortSignal) {
  core::CallOptions options;
  options.call_id = "call-1";
  options.recording = core::RecordingContext{"call-1", nullptr};
  options.abort_signal = core::AbortSignal();
  options.session_id = "s";
  core::CallOptions merged = merge_model_body_overrides(options, boost::json::parse("{}"));
  EXPECT_EQ(merged.call_id, "call-1");
  EXPECT_EQ(merged.recording->call_id, "call-1");
  ASSERT_TRUE(merged.abort_signal);
  EXPECT_TRUE(merged.abort_signal->same_as(*options.abort_signal));
  // Cancelling through the original is seen through the merged copy, because both refer to one
  // signal.
  options.abort_signal->cancel();
  EXPECT_TRUE(merged.abort_signal->cancelled());
  // session_id is a plain copy, so changing it in the merged options leaves the original as it
  // was.
  merged.session_id = "other";
  EXPECT_EQ(options.session_id, "s");
}

}  // namespace
}  // namespace welko::providers
