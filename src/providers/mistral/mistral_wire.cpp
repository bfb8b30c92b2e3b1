/*
 * Binds each Mistral wire record to a key table and a matching list of member pointers, which
 * core::read_members walks. Each key table and its member-pointer list are written in the same
 * order, and each descriptor string states the member count, so adding a member means updating all
 * three together. Whole answers are read from body text and stream chunks from an already parsed
 * value. write_mistral_usage turns a usage record back into JSON for the raw usage of a result.
 */
#include "providers/mistral/mistral_wire.hpp"

#include "core/json/json_reader.hpp"
#include "core/records/member_fields.hpp"
#include "providers/json_members.hpp"

namespace welko::providers::mistral {
namespace {

using core::JsonValue;
using core::json::Field;
using core::json::Presence;
using core::json::Reader;
using core::json::StructDesc;

// Optional members and members with a default: missing by key or beyond the end of a short array
// form, they keep their constructed value.
constexpr Presence kOpt = Presence::Default;

}  // namespace

// Record readers. They live in this namespace, not an unnamed one, so that the reader's templates
// for lists and optionals find them by argument-dependent lookup.
bool read(Reader& r, PromptTokensDetails& out);
// The readers call one another through the reader's templates, for example usage through its
// details records, so all of them are declared before any is defined.
bool read(Reader& r, UsageResponse& out);
bool read(Reader& r, FunctionCallResponse& out);
bool read(Reader& r, ToolCallResponse& out);
bool read(Reader& r, MessageResponse& out);
bool read(Reader& r, Choice& out);
bool read(Reader& r, ChatCompletionResponse& out);
bool read(Reader& r, DeltaFunction& out);
bool read(Reader& r, DeltaToolCall& out);
bool read(Reader& r, Delta& out);
bool read(Reader& r, StreamChoice& out);
bool read(Reader& r, StreamChunk& out);

constexpr Field kDetailsFields[] = {{"cached_tokens", kOpt}};
constexpr StructDesc kDetails{"struct PromptTokensDetails",
                              "struct PromptTokensDetails with 1 element", kDetailsFields};
bool read(Reader& r, PromptTokensDetails& out) {
  return core::read_members<kDetails, &PromptTokensDetails::cached_tokens>(r, out);
}

// Every usage member is optional, so an empty {} reads as a usage with nothing set.
constexpr Field kUsageFields[] = {{"prompt_tokens", kOpt},         {"completion_tokens", kOpt},
                                  {"total_tokens", kOpt},          {"num_cached_tokens", kOpt},
                                  {"prompt_tokens_details", kOpt}, {"prompt_token_details", kOpt}};
constexpr StructDesc kUsage{"struct UsageResponse", "struct UsageResponse with 6 elements",
                            kUsageFields};
bool read(Reader& r, UsageResponse& out) {
  return core::read_members<
      kUsage, &UsageResponse::prompt_tokens, &UsageResponse::completion_tokens,
      &UsageResponse::total_tokens, &UsageResponse::num_cached_tokens,
      &UsageResponse::prompt_tokens_details, &UsageResponse::prompt_token_details>(r, out);
}

// A function without "name" fails the whole answer; a missing "arguments" keeps "".
constexpr Field kFunctionFields[] = {{"name"}, {"arguments", kOpt}};
constexpr StructDesc kFunction{"struct FunctionCallResponse",
                               "struct FunctionCallResponse with 2 elements", kFunctionFields};
bool read(Reader& r, FunctionCallResponse& out) {
  return core::read_members<kFunction, &FunctionCallResponse::name,
                            &FunctionCallResponse::arguments>(r, out);
}

// Both id and function are required, so one incomplete tool call fails the whole answer.
constexpr Field kToolCallFields[] = {{"id"}, {"function"}};
constexpr StructDesc kToolCall{"struct ToolCallResponse", "struct ToolCallResponse with 2 elements",
                               kToolCallFields};
bool read(Reader& r, ToolCallResponse& out) {
  return core::read_members<kToolCall, &ToolCallResponse::id, &ToolCallResponse::function>(r, out);
}

// Content stays an untyped JsonValue because it may be a string or a list of items;
// mistral_content_text and mistral_content_reasoning interpret it later.
constexpr Field kMessageFields[] = {{"role"}, {"content", kOpt}, {"tool_calls", kOpt}};
constexpr StructDesc kMessage{"struct MessageResponse", "struct MessageResponse with 3 elements",
                              kMessageFields};
bool read(Reader& r, MessageResponse& out) {
  return core::read_members<kMessage, &MessageResponse::role, &MessageResponse::content,
                            &MessageResponse::tool_calls>(r, out);
}

constexpr Field kChoiceFields[] = {{"message"}, {"finish_reason", kOpt}};
constexpr StructDesc kChoice{"struct Choice", "struct Choice with 2 elements", kChoiceFields};
bool read(Reader& r, Choice& out) {
  return core::read_members<kChoice, &Choice::message, &Choice::finish_reason>(r, out);
}

// "usage" has no kOpt, so a generate answer without usage fails with a missing-field error; in a
// stream chunk usage is optional.
constexpr Field kResponseFields[] = {
    {"id", kOpt}, {"model", kOpt}, {"created", kOpt}, {"choices"}, {"usage"}};
constexpr StructDesc kResponse{"struct ChatCompletionResponse",
                               "struct ChatCompletionResponse with 5 elements", kResponseFields};
bool read(Reader& r, ChatCompletionResponse& out) {
  return core::read_members<kResponse, &ChatCompletionResponse::id, &ChatCompletionResponse::model,
                            &ChatCompletionResponse::created, &ChatCompletionResponse::choices,
                            &ChatCompletionResponse::usage>(r, out);
}

// Both members are required here, so a streamed tool call lacking "arguments" fails the whole
// chunk.
constexpr Field kDeltaFunctionFields[] = {{"name"}, {"arguments"}};
constexpr StructDesc kDeltaFunction{"struct DeltaFunction", "struct DeltaFunction with 2 elements",
                                    kDeltaFunctionFields};
bool read(Reader& r, DeltaFunction& out) {
  return core::read_members<kDeltaFunction, &DeltaFunction::name, &DeltaFunction::arguments>(r,
                                                                                             out);
}

constexpr Field kDeltaToolCallFields[] = {{"id"}, {"function"}};
constexpr StructDesc kDeltaToolCall{"struct DeltaToolCall", "struct DeltaToolCall with 2 elements",
                                    kDeltaToolCallFields};
bool read(Reader& r, DeltaToolCall& out) {
  return core::read_members<kDeltaToolCall, &DeltaToolCall::id, &DeltaToolCall::function>(r, out);
}

constexpr Field kDeltaFields[] = {{"content", kOpt}, {"tool_calls", kOpt}};
constexpr StructDesc kDelta{"struct Delta", "struct Delta with 2 elements", kDeltaFields};
bool read(Reader& r, Delta& out) {
  return core::read_members<kDelta, &Delta::content, &Delta::tool_calls>(r, out);
}

// All three members are optional: a choice with only a finish_reason reads, with an empty delta.
constexpr Field kStreamChoiceFields[] = {{"delta", kOpt}, {"finish_reason", kOpt}, {"index", kOpt}};
constexpr StructDesc kStreamChoice{"struct StreamChoice", "struct StreamChoice with 3 elements",
                                   kStreamChoiceFields};
bool read(Reader& r, StreamChoice& out) {
  return core::read_members<kStreamChoice, &StreamChoice::delta, &StreamChoice::finish_reason,
                            &StreamChoice::index>(r, out);
}

// Every chunk member is optional, so a chunk holding only usage, or only unknown keys, still reads
// successfully.
constexpr Field kChunkFields[] = {
    {"id", kOpt}, {"model", kOpt}, {"created", kOpt}, {"choices", kOpt}, {"usage", kOpt}};
constexpr StructDesc kChunk{"struct StreamChunk", "struct StreamChunk with 5 elements",
                            kChunkFields};
bool read(Reader& r, StreamChunk& out) {
  return core::read_members<kChunk, &StreamChunk::id, &StreamChunk::model, &StreamChunk::created,
                            &StreamChunk::choices, &StreamChunk::usage>(r, out);
}

// from_text both parses and maps, so a syntax error and a wrong shape come back as different error
// kinds.
core::Result<ChatCompletionResponse> read_chat_completion_response(std::string_view text) {
  return core::json::from_text<ChatCompletionResponse>(text);
}

core::Result<StreamChunk> read_stream_chunk(const JsonValue& value) {
  return core::json::from_value<StreamChunk>(value);
}

namespace {

// An absent details record writes null, while a present record with no count writes
// {"cached_tokens": null}; the two cases stay distinguishable in the raw usage.
JsonValue details(const std::optional<PromptTokensDetails>& d) {
  if (!d) return nullptr;
  return boost::json::object{{"cached_tokens", count_or_null(d->cached_tokens)}};
}

}  // namespace

// All six keys are always written, giving raw usage a fixed shape: a usage with only prompt_tokens
// 12 becomes
// {"prompt_tokens":12,"completion_tokens":null,"total_tokens":null,"num_cached_tokens":null,"prompt_tokens_details":null,"prompt_token_details":null}.
JsonValue write_mistral_usage(const UsageResponse& usage) {
  boost::json::object out;
  out.reserve(6);
  out.emplace("prompt_tokens", count_or_null(usage.prompt_tokens));
  out.emplace("completion_tokens", count_or_null(usage.completion_tokens));
  out.emplace("total_tokens", count_or_null(usage.total_tokens));
  out.emplace("num_cached_tokens", count_or_null(usage.num_cached_tokens));
  out.emplace("prompt_tokens_details", details(usage.prompt_tokens_details));
  out.emplace("prompt_token_details", details(usage.prompt_token_details));
  return out;
}

}  // namespace welko::providers::mistral
