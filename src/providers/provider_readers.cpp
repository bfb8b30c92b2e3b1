/*
 * The same records are read through read_struct with a callback. read_struct matches each object
 * key, or each array position, against the table and calls back with that field's index. The
 * switch in each reader maps the index to a member. Case numbers must follow table order, and the
 * default case takes the last field.
 */
#include "providers/provider_readers.hpp"

namespace welko::providers {

namespace json = core::json;
using json::Field;
using json::Presence;

namespace {

// The flags and keys use Default presence, so a profile with none of these keys reads as all true
// with no key overrides.
constexpr Field kProfileFields[] = {
    {"supports_top_k", Presence::Default},           {"supports_tools", Presence::Default},
    {"supports_response_format", Presence::Default}, {"stream_usage_key", Presence::Default},
    {"max_tokens_key", Presence::Default},
};
constexpr json::StructDesc kProfile{"struct ProviderProfile",
                                    "struct ProviderProfile with 5 elements", kProfileFields};

// name, display, base_url and env_var have no presence, so they are required.
constexpr Field kEntryFields[] = {
    {"name"}, {"display"}, {"base_url"}, {"env_var"}, {"profile", Presence::Default},
};
constexpr json::StructDesc kEntry{"struct RegistryEntry", "struct RegistryEntry with 5 elements",
                                  kEntryFields};

// The index of each entry here is the case number used in the ExternalProviderEntry reader below:
// 0 is name, 5 is protocol, and the default case is comment.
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

// The index passed for this single field is always 0, which is why the callback below ignores it.
constexpr Field kConfigFields[] = {{"providers"}};
constexpr json::StructDesc kConfig{"struct ProvidersConfig",
                                   "struct ProvidersConfig with 1 element", kConfigFields};

// Positions 0 to 5 match cases 0 to 4 and the default case in the ProviderOptions reader.
constexpr Field kOptionsFields[] = {
    {"base_url", Presence::Optional},     {"headers", Presence::Optional},
    {"organization", Presence::Optional}, {"project", Presence::Optional},
    {"max_retries", Presence::Optional},  {"body_overrides", Presence::Optional},
};
constexpr json::StructDesc kOptions{"struct ProviderOptions",
                                    "struct ProviderOptions with 6 elements", kOptionsFields};

}  // namespace

bool read(json::Reader& r, ProviderProfile& out) {
  // i indexes kProfileFields: 0 is supports_top_k, 1 supports_tools, 2 supports_response_format, 3
  // stream_usage_key, and the default case is max_tokens_key at index 4.
  return json::read_struct(r, kProfile, [&](json::Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return json::read(f, out.supports_top_k);
      case 1:
        return json::read(f, out.supports_tools);
      case 2:
        return json::read(f, out.supports_response_format);
      case 3:
        return json::read(f, out.stream_usage_key);
      default:
        return json::read(f, out.max_tokens_key);
    }
  });
}

bool read(json::Reader& r, RegistryEntry& out) {
  return json::read_struct(r, kEntry, [&](json::Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return json::read(f, out.name);
      case 1:
        return json::read(f, out.display);
      case 2:
        return json::read(f, out.base_url);
      case 3:
        return json::read(f, out.env_var);
      default:
        // The unqualified read resolves to this file's ProviderProfile reader, so a nested profile
        // follows its own field table instead of a generic json::read.
        return read(f, out.profile);
    }
  });
}

bool read(json::Reader& r, ExternalProviderEntry& out) {
  return json::read_struct(r, kExternal, [&](json::Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return json::read(f, out.name);
      case 1:
        return json::read(f, out.display);
      case 2:
        return json::read(f, out.base_url);
      case 3:
        return json::read(f, out.env_var);
      case 4:
        return json::read(f, out.api_key);
      case 5:
        return json::read(f, out.protocol);
      case 6:
        // The profile is read with this file's reader, so its missing flags default to true here
        // as well.
        return read(f, out.profile);
      case 7:
        return json::read(f, out.headers);
      case 8:
        return json::read(f, out.organization);
      case 9:
        return json::read(f, out.project);
      case 10:
        // max_retries is an optional u32, so a present value must fit that type to read.
        return json::read(f, out.max_retries);
      case 11:
        return json::read(f, out.body_overrides);
      default:
        return json::read(f, out.comment);
    }
  });
}

bool read(json::Reader& r, ProvidersConfig& out) {
  // Each array element is appended as a default entry before it is read into. Entries already in
  // out.providers are kept, and new ones go after them.
  return json::read_struct(r, kConfig, [&](json::Reader& f, std::size_t) {
    return json::read_seq(f,
                          [&](json::Reader& e) { return read(e, out.providers.emplace_back()); });
  });
}

// The index follows kOptionsFields. Every case reads an optional, so null or an absent key leaves
// the member empty.
bool read(json::Reader& r, ProviderOptions& out) {
  return json::read_struct(r, kOptions, [&](json::Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return json::read(f, out.base_url);
      case 1:
        return json::read(f, out.headers);
      case 2:
        return json::read(f, out.organization);
      case 3:
        return json::read(f, out.project);
      case 4:
        return json::read(f, out.max_retries);
      default:
        return json::read(f, out.body_overrides);
    }
  });
}

}  // namespace welko::providers
