#pragma once
// Aliases shared by the provider-neutral records: byte strings, header maps, provider option maps
// and "any JSON value" members.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace welko::core {

// Any JSON value, held as a tree; objects keep their members in the order read.
using JsonValue = boost::json::value;

// Owned raw bytes (written as a JSON array of decimal integers 0 to 255).
using Bytes = std::vector<std::uint8_t>;

// Header name to value. The format leaves the order open; a sorted map keeps output reproducible.
// A key read twice keeps the later value.
using HeaderMap = std::map<std::string, std::string>;

// Provider name ("openai", "anthropic", ...) to that provider's options or metadata, any JSON
// value by convention an object. A key read twice keeps the later value.
using ProviderOptionsMap = boost::json::object;

}  // namespace welko::core
