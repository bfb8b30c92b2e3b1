/*
 * Tests how a provider name becomes OpenAISettings. Built-in rows and externally registered
 * entries are looked up, and the API key comes from the argument, the entry or an environment
 * variable. Templated base URLs are refused, and caller ProviderOptions override entry fields.
 * External entries go into a registry shared by the whole process through register_providers_json;
 * nothing here removes one, so each test keeps its names distinct. Environment changes go through
 * ScopedEnv, and the last test registers and resolves from several threads at once.
 */
#include "providers/openai_compatible/provider_resolution.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json_reader.hpp"
#include "providers/openai_compatible/external_registry.hpp"
#include "providers/openai_compatible/registry_readers.hpp"

namespace welko::providers {
namespace {

// Sets or unsets one environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  // Saves any previous value before overwriting or removing the variable; a null value means the
  // variable is removed.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Restores the state found at construction: the saved value if there was one, otherwise the
  // variable is removed even if the test set it.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  // Copying is disabled so that only one destructor restores each variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Empty when the variable did not exist at construction.
  std::optional<std::string> old_;
};

// Parses options for a test. On bad JSON it records a failure and returns default options so the
// caller can still run.
ProviderOptions options_from(const char* json) {
  auto o = core::json::from_text<ProviderOptions>(json);
  EXPECT_TRUE(o.ok()) << o.error().message();
  return o.ok() ? *o : ProviderOptions{};
}

// ASSERT_FALSE returns only from this helper, so the calling test carries on after a failed check.
// Both kind and full message must match.
void expect_error(const core::Result<OpenAISettings>& r, core::ErrorKind kind,
                  const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
}

TEST(ProviderResolution, BuiltinRowKeyFromArgumentOrVariable) {
  {
    ScopedEnv unset("GROQ_API_KEY", nullptr);
    // With neither an argument nor the variable, the error names the row's display name and its
    // variable.
    expect_error(resolve_registry_settings("groq", std::nullopt, std::nullopt),
                 core::ErrorKind::InvalidArgument,
                 "No API key found for Groq. Please provide it via the `api_key` parameter or set "
                 "the `GROQ_API_KEY` environment variable.");
    // An argument is used even with the variable unset, and its source reads "explicit".
    auto explicit_key = resolve_registry_settings("groq", std::string("k1"), std::nullopt);
    ASSERT_TRUE(explicit_key.ok());
    EXPECT_EQ(explicit_key->api_key, "k1");
    EXPECT_EQ(explicit_key->api_key_source, "explicit");
  }
  {
    ScopedEnv set("GROQ_API_KEY", "from-env");
    auto s = resolve_registry_settings("groq", std::nullopt, std::nullopt);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->api_key, "from-env");
    EXPECT_EQ(s->api_key_source, "env:GROQ_API_KEY");
    // Everything except the key comes from the built-in row, and the optional members stay unset.
    EXPECT_EQ(s->provider, "groq");
    EXPECT_EQ(s->base_url, "https://api.groq.com/openai/v1");
    EXPECT_FALSE(s->profile.supports_top_k);
    EXPECT_EQ(s->retry.max_retries, 2u);
    EXPECT_FALSE(s->headers || s->organization || s->project || s->body_overrides);
  }
  {
    // A set but empty variable is a key; the explicit empty key wins without reading anything.
    ScopedEnv empty("DEEPSEEK_API_KEY", "");
    // A variable that is set but empty still counts as found, giving an empty key with an env
    // source.
    auto s = resolve_registry_settings("deepseek", std::nullopt, std::nullopt);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->api_key, "");
    EXPECT_EQ(s->api_key_source, "env:DEEPSEEK_API_KEY");
  }
  {
    ScopedEnv env("DEEPSEEK_API_KEY", "from-env");
    auto s = resolve_registry_settings("deepseek", std::string(), std::nullopt);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->api_key, "");
    EXPECT_EQ(s->api_key_source, "explicit");
  }
}

TEST(ProviderResolution, VariableThatIsNotTextCountsAsUnset) {
  // Bytes the resolver does not accept as text make the variable count as absent, giving the usual
  // missing-key error.
  ScopedEnv bad("GROQ_API_KEY", "\xff\xfe");
  auto r = resolve_registry_settings("groq", std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::InvalidArgument);
  // rfind from position 0 checks only that the message starts with this text.
  EXPECT_EQ(r.error().message().rfind("No API key found for Groq.", 0), 0u);
}

// A variable name with a NUL byte names no variable: read as a C string it would name the variable
// of its prefix, and a registered entry could pick up any other variable as its key.
TEST(ProviderResolution, VariableNameWithNulNamesNoVariable) {
  // The prefix variable is set, so a lookup that stopped at the NUL would find this value and the
  // test would fail.
  ScopedEnv prefix("RES_NUL_VAR", "must-not-leak");
  ASSERT_TRUE(register_providers_json(R"({"providers":[
      {"name":"nul_env_var","base_url":"http://h","env_var":"RES_NUL_VAR\u0000x"},
      {"name":"nul_env_ref","base_url":"http://h","api_key":"env:RES_NUL_VAR\u0000"}]})")
                  .ok());
  // The length is given explicitly because the embedded NUL would end a plain C string; the error
  // message keeps the full name, NUL included.
  const std::string var_with_nul("RES_NUL_VAR\0x", 13);
  expect_error(resolve_registry_settings("nul_env_var", std::nullopt, std::nullopt),
               core::ErrorKind::InvalidArgument,
               "No API key found for nul_env_var. Please provide it via the `api_key` parameter "
               "or set the `" +
                   var_with_nul + "` environment variable.");
  // For an "env:" reference, a name ending in NUL likewise counts as unset.
  expect_error(resolve_registry_settings("nul_env_ref", std::nullopt, std::nullopt),
               core::ErrorKind::InvalidArgument,
               "external provider 'nul_env_ref' references env var `" +
                   std::string("RES_NUL_VAR\0", 12) + "` via api_key, but it is not set");
}

TEST(ProviderResolution, NamesAreExact) {
  // A key is supplied, yet the wrong case still fails with NoSuchProvider and a message that is
  // just the name asked for.
  auto r = resolve_registry_settings("GROQ", std::string("k"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::NoSuchProvider);
  EXPECT_EQ(r.error().message(), "GROQ");
}

TEST(ProviderResolution, TemplateBaseUrlNeedsTheCallersBaseUrl) {
  ScopedEnv unset("CLOUDFLARE_API_KEY", nullptr);
  // Refused before the key is looked at: neither a key nor the variable is there.
  for (auto key : {std::optional<std::string>("k"), std::optional<std::string>()}) {
    expect_error(
        resolve_registry_settings("cloudflare", key, std::nullopt),
        core::ErrorKind::InvalidArgument,
        "provider 'cloudflare' has a templated base_url "
        "\"https://api.cloudflare.com/client/v4/accounts/{CLOUDFLARE_ACCOUNT_ID}/ai/v1\" with "
        "an unexpanded placeholder; pass a concrete `base_url` via ProviderOptions to use it");
  }
  // Other caller options do not help; only a base_url avoids the refusal.
  expect_error(
      resolve_registry_settings("neon", std::string("k"), options_from(R"({"project":"p"})")),
      core::ErrorKind::InvalidArgument,
      "provider 'neon' has a templated base_url \"https://<branch-host>/ai-gateway/mlflow/v1\" "
      "with an unexpanded placeholder; pass a concrete `base_url` via ProviderOptions to use it");
  // A caller's base URL is never examined for placeholders.
  auto s = resolve_registry_settings("cloudflare", std::string("k"),
                                     options_from(R"({"base_url":"https://gw/{x}/v1/"})"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The caller's URL keeps its placeholder but still loses one trailing slash.
  EXPECT_EQ(s->base_url, "https://gw/{x}/v1");
}

TEST(ProviderResolution, TrailingSlashOfARowIsDropped) {
  // A row's own base URL ending in a slash is trimmed the same way as a caller's.
  auto s = resolve_registry_settings("cortecs", std::string("k"), std::nullopt);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->base_url, "https://api.cortecs.ai/v1");
}

TEST(ProviderResolution, ExternalEntryKeysAndOverrides) {
  // The six entries cover a literal key, an env reference, an empty reference, an empty literal
  // with no variable, and a variable entry with and without a display name.
  ASSERT_TRUE(register_providers_json(R"({"providers":[
      {"name":"res_literal","base_url":"http://127.0.0.1:1/v1","api_key":"lit","env_var":"RES_UNUSED",
       "headers":{"a":"1"},"organization":"o1","project":"p1","max_retries":5,"body_overrides":{"x":1},
       "profile":{"supports_tools":false}},
      {"name":"res_env_ref","base_url":"http://h","api_key":"env:RES_KEY_VAR"},
      {"name":"res_empty_ref","base_url":"http://h","api_key":"env:"},
      {"name":"res_no_source","base_url":"http://h","api_key":""},
      {"name":"res_env_var","display":"Res Display","base_url":"http://h","env_var":"RES_ENV_VAR"},
      {"name":"res_no_display","base_url":"http://h","env_var":"RES_ENV_VAR"}
  ]})")
                  .ok());

  // A literal entry key is taken even though the entry also names a variable, and its source is
  // "explicit".
  auto lit = resolve_registry_settings("res_literal", std::nullopt, std::nullopt);
  ASSERT_TRUE(lit.ok()) << lit.error().message();
  EXPECT_EQ(lit->api_key, "lit");
  EXPECT_EQ(lit->api_key_source, "explicit");
  EXPECT_EQ(lit->provider, "res_literal");
  EXPECT_EQ(lit->headers, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(lit->organization, "o1");
  EXPECT_EQ(lit->retry.max_retries, 5u);
  // Only the retry count comes from the entry; the initial delay stays at the two-second default.
  EXPECT_EQ(lit->retry.initial_delay, std::chrono::seconds(2));
  EXPECT_FALSE(lit->profile.supports_tools);

  // Options replace headers and body overrides whole; retries 0 over the entry's 5.
  auto over = resolve_registry_settings(
      "res_literal", std::nullopt,
      options_from(
          R"({"headers":{"b":"2"},"max_retries":0,"body_overrides":{"y":2},"project":"p2",)"
          R"("base_url":"http://other/"})"));
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->headers, (std::map<std::string, std::string>{{"b", "2"}}));
  EXPECT_EQ(over->retry.max_retries, 0u);
  EXPECT_EQ(core::json::value_to_string(*over->body_overrides), R"({"y":2})");
  // Members the options leave out keep the entry's values, as organization does here.
  EXPECT_EQ(over->organization, "o1");
  EXPECT_EQ(over->project, "p2");
  // The caller's base URL also loses its trailing slash.
  EXPECT_EQ(over->base_url, "http://other");
  // An empty header map given by the caller leaves no headers.
  auto no_headers =
      resolve_registry_settings("res_literal", std::nullopt, options_from(R"({"headers":{}})"));
  ASSERT_TRUE(no_headers.ok());
  // An empty map stays an empty map rather than unset, and it still replaces the entry's headers.
  EXPECT_EQ(no_headers->headers, (std::map<std::string, std::string>{}));

  {
    ScopedEnv unset("RES_KEY_VAR", nullptr);
    expect_error(
        resolve_registry_settings("res_env_ref", std::nullopt, std::nullopt),
        core::ErrorKind::InvalidArgument,
        "external provider 'res_env_ref' references env var `RES_KEY_VAR` via api_key, but it "
        "is not set");
  }
  {
    ScopedEnv set("RES_KEY_VAR", "ref-key");
    auto s = resolve_registry_settings("res_env_ref", std::nullopt, std::nullopt);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->api_key, "ref-key");
    EXPECT_EQ(s->api_key_source, "env:RES_KEY_VAR");
  }
  // "env:" with nothing after it is malformed, not merely unset.
  expect_error(
      resolve_registry_settings("res_empty_ref", std::nullopt, std::nullopt),
      core::ErrorKind::InvalidArgument,
      "external provider 'res_empty_ref' has malformed api_key reference \"env:\" (empty var "
      "name)");
  // An empty literal key counts as no key, and with no env_var there is nothing left to read.
  expect_error(
      resolve_registry_settings("res_no_source", std::nullopt, std::nullopt),
      core::ErrorKind::InvalidArgument,
      "provider 'res_no_source' has no api_key parameter, entry-level api_key, or env_var to "
      "read from");
  {
    ScopedEnv unset("RES_ENV_VAR", nullptr);
    expect_error(
        resolve_registry_settings("res_env_var", std::nullopt, std::nullopt),
        core::ErrorKind::InvalidArgument,
        "No API key found for Res Display. Please provide it via the `api_key` parameter or set "
        "the `RES_ENV_VAR` environment variable.");
    // Without a display name, the error falls back to the entry's name.
    expect_error(
        resolve_registry_settings("res_no_display", std::nullopt, std::nullopt),
        core::ErrorKind::InvalidArgument,
        "No API key found for res_no_display. Please provide it via the `api_key` parameter or "
        "set the `RES_ENV_VAR` environment variable.");
    // The explicit argument wins over every entry-level source.
    auto s = resolve_registry_settings("res_empty_ref", std::string("arg"), std::nullopt);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->api_key, "arg");
  }
}

TEST(ProviderResolution, ExternalEntryShadowsBuiltinRowAndIsReplacedWhole) {
  // Before any registration under this name, the built-in row answers.
  auto builtin = resolve_registry_settings("zeldoc", std::string("k"), std::nullopt);
  ASSERT_TRUE(builtin.ok());
  EXPECT_EQ(builtin->base_url, "https://api.zeldoc.ai/v1");

  ASSERT_TRUE(
      register_providers_json(
          R"({"providers":[{"name":"zeldoc","base_url":"http://127.0.0.1:9/v1","organization":"o"}]})")
          .ok());
  // An external entry with the same name takes priority over the built-in row.
  auto shadowed = resolve_registry_settings("zeldoc", std::string("k"), std::nullopt);
  ASSERT_TRUE(shadowed.ok());
  EXPECT_EQ(shadowed->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(shadowed->organization, "o");

  ASSERT_TRUE(register_providers_json(
                  R"({"providers":[{"name":"zeldoc","base_url":"http://127.0.0.1:10/v1"}]})")
                  .ok());
  // Registering the name again replaces the earlier entry entirely.
  auto replaced = resolve_registry_settings("zeldoc", std::string("k"), std::nullopt);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->base_url, "http://127.0.0.1:10/v1");
  EXPECT_FALSE(replaced->organization);  // fields are not merged across registrations
}

TEST(ExternalRegistration, EntryChecksAndTheirOrder) {
  static const struct {
    const char* entry;
    const char* error;  // nullptr: registers
  } kCases[] = {
      {R"({"name":"ext_min","base_url":"https://h"})", nullptr},
      {R"({"name":"ext_bare_scheme","base_url":"http://"})", nullptr},
      {R"({"name":"ext_proto","base_url":"https://h","protocol":"openai_compat","unknown":[1]})",
       nullptr},
      {R"({"name":"   ","base_url":"https://h"})", "external provider entry missing `name`"},
      {R"({"name":"\u3000\t","base_url":""})", "external provider entry missing `name`"},
      {R"({"name":"ext_a","base_url":" \n"})", "external provider 'ext_a' missing `base_url`"},
      {R"({"name":"ext_a","base_url":"HTTPS://h"})",
       "external provider 'ext_a' base_url must start with http(s)://, got \"HTTPS://h\""},
      {R"({"name":"ext_a","base_url":" https://h"})",
       "external provider 'ext_a' base_url must start with http(s)://, got \" https://h\""},
      {R"({"name":"ext_a","base_url":"ftp://\"q\"\\"})",
       "external provider 'ext_a' base_url must start with http(s)://, got "
       "\"ftp://\\\"q\\\"\\\\\""},
      {R"({"name":"ext_a","base_url":"https://h","protocol":"OpenAI_compat"})",
       "external provider 'ext_a' has unsupported protocol \"OpenAI_compat\"; only "
       "\"openai_compat\" is "
       "supported"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    // Each case is wrapped as a one-entry document.
    auto status = register_providers_json(std::string(R"({"providers":[)") + c.entry + "]}");
    if (!c.error) {
      EXPECT_TRUE(status.ok()) << status.error().message();
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), core::ErrorKind::InvalidArgument);
    EXPECT_EQ(status.error().message(), c.error);
  }
  auto min = find_external_provider("ext_min");
  ASSERT_TRUE(min);
  // A minimal entry defaults to protocol "openai_compat" and the default profile, with every
  // optional member unset.
  EXPECT_EQ(min->protocol, "openai_compat");
  EXPECT_EQ(min->profile, ProviderProfile{});
  EXPECT_FALSE(min->api_key || min->env_var || min->headers || min->body_overrides ||
               min->max_retries);
  // No ext_a case registered, so the name stays unknown.
  EXPECT_FALSE(find_external_provider("ext_a"));
}

TEST(ExternalRegistration, DocumentLevelBehaviour) {
  // An empty provider list is accepted; a missing providers member is a JsonParse error.
  EXPECT_TRUE(register_providers_json(R"({"providers":[]})").ok());

  auto missing = register_providers_json("{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), core::ErrorKind::JsonParse);
  EXPECT_EQ(
      missing.error().message(),
      "failed to parse external providers config: missing field `providers` at line 1 column 2");

  // A bad max_retries anywhere fails the whole document: nothing is registered.
  auto bad = register_providers_json(R"({"providers":[{"name":"doc_first","base_url":"http://h"},
      {"name":"doc_bad","base_url":"http://h","max_retries":-1}]})");
  ASSERT_FALSE(bad.ok());
  // A type error anywhere fails the parse of the whole document with kind JsonParse, while entry
  // checks report InvalidArgument.
  EXPECT_EQ(bad.error().kind(), core::ErrorKind::JsonParse);
  EXPECT_FALSE(find_external_provider("doc_first"));

  // The first invalid entry ends the call: earlier ones stay, later ones are not registered.
  auto partial = register_providers_json(R"({"providers":[
      {"name":"doc_one","base_url":"http://h"},
      {"name":"doc_two","base_url":"nope"},
      {"name":"doc_three","base_url":"http://h"}]})");
  // Entry checks run after the document parses and stop at the first failing entry.
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message(),
            "external provider 'doc_two' base_url must start with http(s)://, got \"nope\"");
  EXPECT_TRUE(find_external_provider("doc_one"));
  EXPECT_FALSE(find_external_provider("doc_three"));

  // Names are kept exactly, blanks included.
  ASSERT_TRUE(
      register_providers_json(R"({"providers":[{"name":" doc_spaced ","base_url":"http://h"}]})")
          .ok());
  EXPECT_TRUE(find_external_provider(" doc_spaced "));
  EXPECT_FALSE(find_external_provider("doc_spaced"));
}

TEST(ExternalRegistration, ConcurrentRegistrationsAndLookups) {
  // Writers register distinct names while readers resolve them and a built-in row; every entry
  // registered must be found afterwards and no reader may see a torn entry.
  constexpr int kThreads = 4, kPerThread = 50;
  // Each thread interleaves its own registrations with lookups of those names and of a built-in
  // row.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "conc_" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(
            register_providers_json(R"({"providers":[{"name":")" + name +
                                    R"(","base_url":"http://127.0.0.1:1/v1","api_key":"k"}]})")
                .ok());
        // Each thread resolves only a name it has just registered, so a failure here means a lost
        // or partial write.
        auto s = resolve_registry_settings(name, std::nullopt, std::nullopt);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s->provider, name);
        EXPECT_TRUE(resolve_registry_settings("groq", std::string("k"), std::nullopt).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // After every thread has joined, every name from every thread must still be present.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_TRUE(find_external_provider("conc_" + std::to_string(t) + "_" + std::to_string(i)));
    }
  }
}

}  // namespace
}  // namespace welko::providers
