/*
 * Builds the JSON readers for provider records from field tables. Each StructDesc holds the
 * record's name, the text used in messages, and its members as key and presence. read_members
 * binds the table entries, position by position, to the listed member pointers. The table order
 * and the pointer order must match, because position alone ties a key to its member.
 */
#include "providers/openai_compatible/registry_readers.hpp"

#include "core/records/member_fields.hpp"

namespace welko::providers {

namespace json = core::json;
using json::Field;
using json::Presence;

namespace {

// Default presence lets a key be left out, in which case the member keeps its initialiser: the
// flags stay true and the key names stay absent.
constexpr Field kProfileFields[] = {
    {"supports_top_k", Presence::Default},           {"supports_tools", Presence::Default},
    {"supports_response_format", Presence::Default}, {"stream_usage_key", Presence::Default},
    {"max_tokens_key", Presence::Default},
};
constexpr json::StructDesc kProfile{"struct ProviderProfile",
                                    "struct ProviderProfile with 5 elements", kProfileFields};

// The four entries given without a presence are required. Only profile may be left out.
constexpr Field kEntryFields[] = {
    {"name"}, {"display"}, {"base_url"}, {"env_var"}, {"profile", Presence::Default},
};
constexpr json::StructDesc kEntry{"struct RegistryEntry", "struct RegistryEntry with 5 elements",
                                  kEntryFields};

// There are thirteen entries, matching the count in the description text and the thirteen pointers
// passed to read_members below. protocol uses Default, so leaving it out keeps the struct's
// initialiser.
constexpr Field kExternalFields[] = {
    {"name"},
    {"display", Presence::Optional},
    {"base_url"},
    {"env_var", Presence::Optional},
    {"api_key", Presence::Optional},
    {"protocol", Presence::Default},
    {"profile", Presence::Default},
    {"headers", Presence::Optional},
    {"organization", Presence::Optional},
    {"project", Presence::Optional},
    {"max_retries", Presence::Optional},
    {"body_overrides", Presence::Optional},
    {"comment", Presence::Optional},
};
constexpr json::StructDesc kExternal{"struct ExternalProviderEntry",
                                     "struct ExternalProviderEntry with 13 elements",
                                     kExternalFields};

// The single member is required, so a document without "providers" fails to read.
constexpr Field kConfigFields[] = {{"providers"}};
constexpr json::StructDesc kConfig{"struct ProvidersConfig",
                                   "struct ProvidersConfig with 1 element", kConfigFields};

constexpr Field kOptionsFields[] = {
    {"base_url", Presence::Optional},     {"headers", Presence::Optional},
    {"organization", Presence::Optional}, {"project", Presence::Optional},
    {"max_retries", Presence::Optional},  {"body_overrides", Presence::Optional},
};
constexpr json::StructDesc kOptions{"struct ProviderOptions",
                                    "struct ProviderOptions with 6 elements", kOptionsFields};

}  // namespace

bool read(json::Reader& r, ProviderProfile& out) {
  using P = ProviderProfile;
  // The pointer list follows kProfileFields entry for entry.
  return core::read_members<kProfile, &P::supports_top_k, &P::supports_tools,
                            &P::supports_response_format, &P::stream_usage_key, &P::max_tokens_key>(
      r, out);
}

bool read(json::Reader& r, RegistryEntry& out) {
  using E = RegistryEntry;
  return core::read_members<kEntry, &E::name, &E::display, &E::base_url, &E::env_var, &E::profile>(
      r, out);
}

bool read(json::Reader& r, ExternalProviderEntry& out) {
  using E = ExternalProviderEntry;
  // The thirteen pointers here must stay in kExternalFields order. Adding a member means changing
  // the table, the description count and this list together.
  return core::read_members<kExternal, &E::name, &E::display, &E::base_url, &E::env_var,
                            &E::api_key, &E::protocol, &E::profile, &E::headers, &E::organization,
                            &E::project, &E::max_retries, &E::body_overrides, &E::comment>(r, out);
}

bool read(json::Reader& r, ProvidersConfig& out) {
  return core::read_members<kConfig, &ProvidersConfig::providers>(r, out);
}

bool read(json::Reader& r, ProviderOptions& out) {
  using O = ProviderOptions;
  // The six pointers follow kOptionsFields, and each member is optional.
  return core::read_members<kOptions, &O::base_url, &O::headers, &O::organization, &O::project,
                            &O::max_retries, &O::body_overrides>(r, out);
}

}  // namespace welko::providers
