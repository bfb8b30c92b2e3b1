#pragma once
// One content part of a user, tool or assistant message as one Messages API content block.
// Parts the service cannot take are dropped with a warning; media types and file references it
// cannot take fail the call. Pure apart from the beta set, warnings and tracker it appends to.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/records/content_part.hpp"
#include "core/result.hpp"
#include "core/text/base64.hpp"
#include "providers/anthropic/cache_control.hpp"
#include "providers/anthropic/provider_tools.hpp"

namespace welko::providers::anthropic {

using core::base64_decode;
using core::base64_encode;

// Where one part sits: what the cache-control rules and the part conversion need of its message.
struct PartContext {
  bool thinking = false;  // the request enables thinking
  BetaSet* betas = nullptr;
  std::vector<core::Warning>* warnings = nullptr;
  CacheControlTracker* tracker = nullptr;
  bool is_last = false;
  const core::JsonValue* message_options = nullptr;
  std::string_view part_context;     // "user message part", ...
  std::string_view message_context;  // "user message", ...
};

// The part's cache control, else (for the last part) the message's; shared with the
// provider-executed results, which look inside the tool output in between.
std::optional<core::JsonValue> block_cache_control(const core::JsonValue* part_options,
                                                   const PartContext& ctx);
// The provider options a tool output carries: its "providerOptions", or for a "content" output the
// first element of "value" that has one. Nothing when there are none.
const core::JsonValue* tool_output_provider_options(const core::JsonValue& output);

// The media type to send for file bytes: the declared one when it names a subtype other than "*",
// else recognised from the bytes (PDF, GIF, PNG, JPEG, BMP, TIFF, WebP). UnsupportedFunctionality
// "file of media type \"{}\" must specify subtype since it could not be auto-detected" otherwise.
core::Result<std::string> resolve_media_type(std::string_view declared, std::string_view bytes);

// The block, nothing (dropped with a warning), or UnsupportedFunctionality "media type: {}",
// InvalidArgument "No provider reference found for provider 'anthropic'. Available providers: {}",
// InvalidArgument for a text/plain Base64 file whose data does not decode, or the error of
// resolve_media_type.
core::Result<std::optional<boost::json::object>> convert_anthropic_part(
    const core::ContentPart& part, const PartContext& ctx);

}  // namespace welko::providers::anthropic
