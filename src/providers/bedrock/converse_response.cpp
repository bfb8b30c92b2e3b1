#include "providers/bedrock/converse_response.hpp"

#include <boost/json/object.hpp>

namespace welko::providers::bedrock {
namespace {

namespace json = core::json;
using json::Presence;

constexpr json::Field kToolUseFields[] = {
    {"toolUseId", Presence::Default}, {"name", Presence::Default}, {"input", Presence::Default}};
constexpr json::StructDesc kToolUse{"struct BedrockToolUse", "struct BedrockToolUse",
                                    kToolUseFields};

constexpr json::Field kBlockFields[] = {{"text", Presence::Default},
                                        {"toolUse", Presence::Default},
                                        {"reasoningContent", Presence::Default},
                                        {"citationsContent", Presence::Default}};
constexpr json::StructDesc kBlock{"struct BedrockContentBlock", "struct BedrockContentBlock",
                                  kBlockFields};

constexpr json::Field kMessageFields[] = {{"role"}, {"content", Presence::Default}};
constexpr json::StructDesc kMessage{"struct BedrockMessage", "struct BedrockMessage",
                                    kMessageFields};

constexpr json::Field kOutputFields[] = {{"message", Presence::Default}};
constexpr json::StructDesc kOutput{"struct BedrockOutput", "struct BedrockOutput", kOutputFields};

constexpr json::Field kUsageFields[] = {{"inputTokens", Presence::Default},
                                        {"outputTokens", Presence::Default},
                                        {"totalTokens", Presence::Default},
                                        {"cacheReadInputTokens", Presence::Default},
                                        {"cacheWriteInputTokens", Presence::Default}};
constexpr json::StructDesc kUsage{"struct BedrockUsage", "struct BedrockUsage", kUsageFields};

constexpr json::Field kResponseFields[] = {{"output", Presence::Default},
                                           {"stopReason", Presence::Default},
                                           {"usage", Presence::Default},
                                           {"metrics", Presence::Default},
                                           {"additionalModelResponseFields", Presence::Default}};
constexpr json::StructDesc kResponse{"struct BedrockConverseResponse",
                                     "struct BedrockConverseResponse", kResponseFields};

// An "any JSON" member that may be null: null reads as absent.
bool read_any(json::Reader& r, std::optional<core::JsonValue>& out) {
  if (r.take_null()) return true;
  if (!r.ok()) return false;
  core::JsonValue v;
  if (!json::read(r, v)) return false;
  out = std::move(v);
  return true;
}

}  // namespace

bool read(json::Reader& r, BedrockToolUse& out) {
  return json::read_struct(r, kToolUse, [&](json::Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return json::read(f, out.toolUseId);
      case 1:
        return json::read(f, out.name);
      default:
        return json::read(f, out.input);
    }
  });
}

bool read(json::Reader& r, BedrockContentBlock& out) {
  return json::read_struct(r, kBlock, [&](json::Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return json::read(f, out.text);
      case 1:
        return json::read(f, out.toolUse);
      case 2:
        return read_any(f, out.reasoningContent);
      default:
        return read_any(f, out.citationsContent);
    }
  });
}

bool read(json::Reader& r, BedrockMessage& out) {
  return json::read_struct(r, kMessage, [&](json::Reader& f, std::size_t i) {
    return i == 0 ? json::read(f, out.role) : json::read(f, out.content);
  });
}

bool read(json::Reader& r, BedrockOutput& out) {
  return json::read_struct(
      r, kOutput, [&](json::Reader& f, std::size_t) { return json::read(f, out.message); });
}

bool read(json::Reader& r, BedrockUsage& out) {
  return json::read_struct(r, kUsage, [&](json::Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return json::read(f, out.inputTokens);
      case 1:
        return json::read(f, out.outputTokens);
      case 2:
        return json::read(f, out.totalTokens);
      case 3:
        return json::read(f, out.cacheReadInputTokens);
      default:
        return json::read(f, out.cacheWriteInputTokens);
    }
  });
}

bool read(json::Reader& r, BedrockConverseResponse& out) {
  return json::read_struct(r, kResponse, [&](json::Reader& f, std::size_t i) {
    switch (i) {
      case 0:
        return json::read(f, out.output);
      case 1:
        return json::read(f, out.stopReason);
      case 2:
        return json::read(f, out.usage);
      case 3:
        return read_any(f, out.metrics);
      default:
        return read_any(f, out.additionalModelResponseFields);
    }
  });
}

core::Result<BedrockConverseResponse> read_converse_response(std::string_view body) {
  return json::from_text<BedrockConverseResponse>(body);
}

core::JsonValue bedrock_usage_to_value(const BedrockUsage& usage) {
  const auto count = [](const std::optional<std::uint32_t>& v) {
    return v ? core::JsonValue(*v) : core::JsonValue(nullptr);
  };
  boost::json::object o;
  o["inputTokens"] = count(usage.inputTokens);
  o["outputTokens"] = count(usage.outputTokens);
  o["totalTokens"] = count(usage.totalTokens);
  o["cacheReadInputTokens"] = count(usage.cacheReadInputTokens);
  o["cacheWriteInputTokens"] = count(usage.cacheWriteInputTokens);
  return o;
}

}  // namespace welko::providers::bedrock
