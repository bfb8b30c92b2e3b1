#include "providers/cohere/chat_wire.hpp"

#include <cstdint>

#include "core/json/json_reader.hpp"
#include "core/json/read_messages.hpp"
#include "core/records/member_fields.hpp"
#include "providers/cohere/whole_count.hpp"

namespace welko::providers::cohere {
namespace {

using core::json::Field;
using core::json::Presence;
using core::json::Reader;
using core::json::StructDesc;

// Optional members read as absent also when a short array form does not reach them.
constexpr Presence kOpt = Presence::Default;

constexpr Field kTokenPairFields[] = {{"input_tokens"}, {"output_tokens"}};
constexpr StructDesc kTokenPair{"struct TokenPair", "struct TokenPair with 2 elements",
                                kTokenPairFields};

constexpr Field kUsageFields[] = {{"billed_units", kOpt}, {"tokens"}};
constexpr StructDesc kUsage{"struct UsageResponse", "struct UsageResponse with 2 elements",
                            kUsageFields};

constexpr Field kFunctionFields[] = {{"name"}, {"arguments"}};
constexpr StructDesc kFunction{"struct FunctionCallResponse",
                               "struct FunctionCallResponse with 2 elements", kFunctionFields};

constexpr Field kToolCallFields[] = {{"id"}, {"function"}};
constexpr StructDesc kToolCall{"struct ToolCallResponse", "struct ToolCallResponse with 2 elements",
                               kToolCallFields};

constexpr std::string_view kContentTags[] = {"text", "thinking"};
constexpr core::json::TaggedDesc kContentItem{"type", "internally tagged enum ContentItem",
                                              kContentTags};
constexpr Field kTextFields[] = {{"text"}};
constexpr StructDesc kText{"struct variant ContentItem::Text",
                           "struct variant ContentItem::Text with 1 element", kTextFields};
constexpr Field kThinkingFields[] = {{"thinking"}};
constexpr StructDesc kThinking{"struct variant ContentItem::Thinking",
                               "struct variant ContentItem::Thinking with 1 element",
                               kThinkingFields};

constexpr Field kMessageFields[] = {
    {"role"}, {"content", kOpt}, {"tool_plan", kOpt}, {"tool_calls", kOpt}, {"citations", kOpt}};
constexpr StructDesc kMessage{"struct MessageResponse", "struct MessageResponse with 5 elements",
                              kMessageFields};

constexpr Field kResponseFields[] = {
    {"generation_id", kOpt}, {"message"}, {"finish_reason"}, {"usage"}, {"id", kOpt}};
constexpr StructDesc kResponse{"struct ChatResponse", "struct ChatResponse with 5 elements",
                               kResponseFields};

constexpr Field kStreamUsageFields[] = {{"tokens"}};
constexpr StructDesc kStreamUsage{"struct StreamUsage", "struct StreamUsage with 1 element",
                                  kStreamUsageFields};

constexpr Field kStreamMessageFields[] = {{"content", kOpt},
                                          {"tool_calls", kOpt},
                                          {"tool_plan", kOpt},
                                          {"role", kOpt},
                                          {"citations", kOpt}};
constexpr StructDesc kStreamMessage{"struct StreamMessage", "struct StreamMessage with 5 elements",
                                    kStreamMessageFields};

constexpr Field kStreamDeltaFields[] = {
    {"message", kOpt}, {"finish_reason", kOpt}, {"usage", kOpt}};
constexpr StructDesc kStreamDelta{"struct StreamDelta", "struct StreamDelta with 3 elements",
                                  kStreamDeltaFields};

constexpr Field kEventFields[] = {{"type"}, {"index", kOpt}, {"id", kOpt}, {"delta", kOpt}};
constexpr StructDesc kEvent{"struct StreamEvent", "struct StreamEvent with 4 elements",
                            kEventFields};

}  // namespace

namespace {

// A token count, by the shared whole-count rule (whole_count.hpp). Anything else fails as an
// integer count does, with the same texts at the same place: a fraction or "-0.0" is the wrong
// type, a negative or too large integer the wrong value.
bool read_count(Reader& r, std::uint32_t& out) {
  if (r.peek() != core::json::Kind::Number) return r.read_u32(out);
  boost::json::value v;
  if (!r.read_value(v)) return false;
  if (auto count = whole_count(v)) {
    out = *count;
    return true;
  }
  if (v.is_uint64()) {
    return r.fail(
        core::json::invalid_value(core::json::unexpected_unsigned(v.get_uint64()), "u32"));
  }
  if (v.is_int64()) {
    return r.fail(core::json::invalid_value(core::json::unexpected_signed(v.get_int64()), "u32"));
  }
  return r.fail(core::json::invalid_type(core::json::unexpected_float(v.get_double()), "u32"));
}

struct CountField : core::ReadField {
  using core::ReadField::operator();
  bool operator()(Reader& r, std::uint32_t& count) const { return read_count(r, count); }
};

}  // namespace

// Found by argument-dependent lookup from the reader helpers.
bool read(Reader& r, TokenPair& out) {
  return core::read_members<kTokenPair, &TokenPair::input_tokens, &TokenPair::output_tokens>(
      r, out, CountField{});
}

bool read(Reader& r, UsageResponse& out) {
  return core::read_members<kUsage, &UsageResponse::billed_units, &UsageResponse::tokens>(r, out);
}

bool read(Reader& r, FunctionCallResponse& out) {
  return core::read_members<kFunction, &FunctionCallResponse::name,
                            &FunctionCallResponse::arguments>(r, out);
}

bool read(Reader& r, ToolCallResponse& out) {
  return core::read_members<kToolCall, &ToolCallResponse::id, &ToolCallResponse::function>(r, out);
}

bool read(Reader& r, ContentItem& out) {
  return core::json::read_tagged(r, kContentItem, [&](Reader& c, std::size_t tag) {
    if (tag == 0) {
      ContentText t;
      if (!core::read_members<kText, &ContentText::text>(c, t)) return false;
      out = std::move(t);
      return true;
    }
    ContentThinking t;
    if (!core::read_members<kThinking, &ContentThinking::thinking>(c, t)) return false;
    out = std::move(t);
    return true;
  });
}

bool read(Reader& r, MessageResponse& out) {
  return core::read_members<kMessage, &MessageResponse::role, &MessageResponse::content,
                            &MessageResponse::tool_plan, &MessageResponse::tool_calls,
                            &MessageResponse::citations>(r, out);
}

bool read(Reader& r, ChatResponse& out) {
  return core::read_members<kResponse, &ChatResponse::generation_id, &ChatResponse::message,
                            &ChatResponse::finish_reason, &ChatResponse::usage, &ChatResponse::id>(
      r, out);
}

bool read(Reader& r, StreamUsage& out) {
  return core::read_members<kStreamUsage, &StreamUsage::tokens>(r, out);
}

bool read(Reader& r, StreamMessage& out) {
  return core::read_members<kStreamMessage, &StreamMessage::content, &StreamMessage::tool_calls,
                            &StreamMessage::tool_plan, &StreamMessage::role,
                            &StreamMessage::citations>(r, out);
}

bool read(Reader& r, StreamDelta& out) {
  return core::read_members<kStreamDelta, &StreamDelta::message, &StreamDelta::finish_reason,
                            &StreamDelta::usage>(r, out);
}

bool read(Reader& r, StreamEvent& out) {
  return core::read_members<kEvent, &StreamEvent::type, &StreamEvent::index, &StreamEvent::id,
                            &StreamEvent::delta>(r, out);
}

core::Result<ChatResponse> read_cohere_chat_response(std::string_view text) {
  return core::json::from_text<ChatResponse>(text);
}

core::Result<StreamEvent> read_cohere_stream_event(std::string_view text) {
  return core::json::from_text<StreamEvent>(text);
}

core::JsonValue token_pair_to_value(const TokenPair& pair) {
  boost::json::object out;
  out.reserve(2);
  out.emplace("input_tokens", pair.input_tokens);
  out.emplace("output_tokens", pair.output_tokens);
  return out;
}

}  // namespace welko::providers::cohere
