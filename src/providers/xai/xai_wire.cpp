/*
 * Reads xAI chat replies, stream chunks and usage records out of parsed JSON into wire structs,
 * and writes a usage record back. Each record has a Field table and a StructDesc, which its read
 * overload passes to core::read_members together with the member pointers in the same order. The
 * message, choice, delta and stream choice readers peek at the value's kind, and an array uses a
 * description cut to the leading fields, so members known only by key never take a position.
 * read_value runs one Reader over a value and turns a failed read into a core error; the three
 * read_xai_ functions are its public entries.
 */
#include "providers/xai/xai_wire.hpp"

#include "core/json/json_reader.hpp"
#include "core/records/member_fields.hpp"
#include "providers/json_members.hpp"

namespace welko::providers::xai {
namespace {

using core::JsonValue;
using core::json::Field;
using core::json::Presence;
using core::json::Reader;
using core::json::StructDesc;

// Optional members take Default presence: missing by key or beyond the end of a short array
// form, they stay absent.
constexpr Presence kOpt = Presence::Default;

}  // namespace

// Record readers. They live in this namespace, not an unnamed one, so that the reader's templates
// for lists and optionals find them by argument-dependent lookup.
bool read(Reader& r, XaiFunctionCallResponse& out);
bool read(Reader& r, XaiToolCallResponse& out);
bool read(Reader& r, XaiMessageResponse& out);
bool read(Reader& r, XaiChoice& out);
bool read(Reader& r, XaiPromptTokensDetails& out);
bool read(Reader& r, XaiCompletionTokensDetails& out);
bool read(Reader& r, XaiUsageResponse& out);
bool read(Reader& r, XaiChatResponse& out);
bool read(Reader& r, XaiDeltaFunction& out);
bool read(Reader& r, XaiDeltaToolCall& out);
bool read(Reader& r, XaiDelta& out);
bool read(Reader& r, XaiStreamChoice& out);
bool read(Reader& r, XaiStreamChunk& out);

// Both members are listed without kOpt, unlike the stream's XaiDeltaFunction, whose name and
// arguments are each optional.
constexpr Field kFunctionFields[] = {{"name"}, {"arguments"}};
constexpr StructDesc kFunction{"struct XaiFunctionCallResponse",
                               "struct XaiFunctionCallResponse with 2 elements", kFunctionFields};
bool read(Reader& r, XaiFunctionCallResponse& out) {
  return core::read_members<kFunction, &XaiFunctionCallResponse::name,
                            &XaiFunctionCallResponse::arguments>(r, out);
}

// id and function are also listed without kOpt, like the function's own members.
constexpr Field kToolCallFields[] = {{"id"}, {"function"}};
constexpr StructDesc kToolCall{"struct XaiToolCallResponse",
                               "struct XaiToolCallResponse with 2 elements", kToolCallFields};
bool read(Reader& r, XaiToolCallResponse& out) {
  return core::read_members<kToolCall, &XaiToolCallResponse::id, &XaiToolCallResponse::function>(
      r, out);
}

// "refusal" is known by key only: a record in array form keeps the positions it always had, so
// the object form reads one field more than the array form.
constexpr Field kMessageFields[] = {{"role"},
                                    {"content", kOpt},
                                    {"reasoning_content", kOpt},
                                    {"tool_calls", kOpt},
                                    {"refusal", kOpt}};
// The object form reads all five fields, while kMessageArray spans only the first four, role
// through tool_calls; both descriptions give that count of four elements.
constexpr StructDesc kMessage{"struct XaiMessageResponse",
                              "struct XaiMessageResponse with 4 elements", kMessageFields};
constexpr StructDesc kMessageArray{"struct XaiMessageResponse",
                                   "struct XaiMessageResponse with 4 elements",
                                   std::span<const Field>(kMessageFields, 4)};
bool read(Reader& r, XaiMessageResponse& out) {
  // Any kind other than an array, an object included, takes the five-field path.
  if (r.peek() != core::json::Kind::Array) {
    return core::read_members<kMessage, &XaiMessageResponse::role, &XaiMessageResponse::content,
                              &XaiMessageResponse::reasoning_content,
                              &XaiMessageResponse::tool_calls, &XaiMessageResponse::refusal>(r,
                                                                                             out);
  }
  return core::read_members<kMessageArray, &XaiMessageResponse::role, &XaiMessageResponse::content,
                            &XaiMessageResponse::reasoning_content,
                            &XaiMessageResponse::tool_calls>(r, out);
}

// "logprobs" is known by key only, as "refusal" in the message.
constexpr Field kChoiceFields[] = {{"message"}, {"finish_reason", kOpt}, {"logprobs", kOpt}};
// message has no kOpt, while finish_reason and logprobs do; the array form spans only message and
// finish_reason, two positions.
constexpr StructDesc kChoice{"struct XaiChoice", "struct XaiChoice with 2 elements", kChoiceFields};
constexpr StructDesc kChoiceArray{"struct XaiChoice", "struct XaiChoice with 2 elements",
                                  std::span<const Field>(kChoiceFields, 2)};
// As with messages, only an array takes the two-field table, so a choice in array form never
// carries logprobs.
bool read(Reader& r, XaiChoice& out) {
  if (r.peek() != core::json::Kind::Array) {
    return core::read_members<kChoice, &XaiChoice::message, &XaiChoice::finish_reason,
                              &XaiChoice::logprobs>(r, out);
  }
  return core::read_members<kChoiceArray, &XaiChoice::message, &XaiChoice::finish_reason>(r, out);
}

// Every detail count is optional, so an object with none of these keys still reads.
constexpr Field kPromptDetailsFields[] = {
    {"text_tokens", kOpt}, {"audio_tokens", kOpt}, {"image_tokens", kOpt}, {"cached_tokens", kOpt}};
constexpr StructDesc kPromptDetails{"struct XaiPromptTokensDetails",
                                    "struct XaiPromptTokensDetails with 4 elements",
                                    kPromptDetailsFields};
bool read(Reader& r, XaiPromptTokensDetails& out) {
  return core::read_members<
      kPromptDetails, &XaiPromptTokensDetails::text_tokens, &XaiPromptTokensDetails::audio_tokens,
      &XaiPromptTokensDetails::image_tokens, &XaiPromptTokensDetails::cached_tokens>(r, out);
}

constexpr Field kCompletionDetailsFields[] = {{"reasoning_tokens", kOpt},
                                              {"audio_tokens", kOpt},
                                              {"accepted_prediction_tokens", kOpt},
                                              {"rejected_prediction_tokens", kOpt}};
constexpr StructDesc kCompletionDetails{"struct XaiCompletionTokensDetails",
                                        "struct XaiCompletionTokensDetails with 4 elements",
                                        kCompletionDetailsFields};
bool read(Reader& r, XaiCompletionTokensDetails& out) {
  return core::read_members<kCompletionDetails, &XaiCompletionTokensDetails::reasoning_tokens,
                            &XaiCompletionTokensDetails::audio_tokens,
                            &XaiCompletionTokensDetails::accepted_prediction_tokens,
                            &XaiCompletionTokensDetails::rejected_prediction_tokens>(r, out);
}

// All five usage members are optional: a usage of {} reads with every count absent.
constexpr Field kUsageFields[] = {{"prompt_tokens", kOpt},
                                  {"completion_tokens", kOpt},
                                  {"total_tokens", kOpt},
                                  {"prompt_tokens_details", kOpt},
                                  {"completion_tokens_details", kOpt}};
constexpr StructDesc kUsage{"struct XaiUsageResponse", "struct XaiUsageResponse with 5 elements",
                            kUsageFields};
bool read(Reader& r, XaiUsageResponse& out) {
  return core::read_members<kUsage, &XaiUsageResponse::prompt_tokens,
                            &XaiUsageResponse::completion_tokens, &XaiUsageResponse::total_tokens,
                            &XaiUsageResponse::prompt_tokens_details,
                            &XaiUsageResponse::completion_tokens_details>(r, out);
}

// All eight members are optional, "code" and "error" among them, so an error body reads as this
// same struct, and a body without "choices" reads with none.
constexpr Field kResponseFields[] = {{"id", kOpt},      {"model", kOpt}, {"created", kOpt},
                                     {"choices", kOpt}, {"usage", kOpt}, {"citations", kOpt},
                                     {"code", kOpt},    {"error", kOpt}};
constexpr StructDesc kResponse{"struct XaiChatResponse", "struct XaiChatResponse with 8 elements",
                               kResponseFields};
bool read(Reader& r, XaiChatResponse& out) {
  return core::read_members<kResponse, &XaiChatResponse::id, &XaiChatResponse::model,
                            &XaiChatResponse::created, &XaiChatResponse::choices,
                            &XaiChatResponse::usage, &XaiChatResponse::citations,
                            &XaiChatResponse::code, &XaiChatResponse::error>(r, out);
}

// Both are optional, so a stream piece may carry a name, argument text, either or neither.
constexpr Field kDeltaFunctionFields[] = {{"name", kOpt}, {"arguments", kOpt}};
constexpr StructDesc kDeltaFunction{
    "struct XaiDeltaFunction", "struct XaiDeltaFunction with 2 elements", kDeltaFunctionFields};
bool read(Reader& r, XaiDeltaFunction& out) {
  return core::read_members<kDeltaFunction, &XaiDeltaFunction::name, &XaiDeltaFunction::arguments>(
      r, out);
}

// index is optional here; the stream state files a piece without one under index 0.
constexpr Field kDeltaToolCallFields[] = {{"index", kOpt}, {"id", kOpt}, {"function", kOpt}};
constexpr StructDesc kDeltaToolCall{
    "struct XaiDeltaToolCall", "struct XaiDeltaToolCall with 3 elements", kDeltaToolCallFields};
// A missing id or function leaves that member absent, and the stream state then uses an empty id
// or name for a new call.
bool read(Reader& r, XaiDeltaToolCall& out) {
  return core::read_members<kDeltaToolCall, &XaiDeltaToolCall::index, &XaiDeltaToolCall::id,
                            &XaiDeltaToolCall::function>(r, out);
}

// Five fields, all optional, with "refusal" known only by key, as in the whole reply's message.
constexpr Field kDeltaFields[] = {{"role", kOpt},
                                  {"content", kOpt},
                                  {"reasoning_content", kOpt},
                                  {"tool_calls", kOpt},
                                  {"refusal", kOpt}};
constexpr StructDesc kDelta{"struct XaiDelta", "struct XaiDelta with 4 elements", kDeltaFields};
constexpr StructDesc kDeltaArray{"struct XaiDelta", "struct XaiDelta with 4 elements",
                                 std::span<const Field>(kDeltaFields, 4)};
// Non-array values take the five-field table; an array fills role, content, reasoning_content and
// tool_calls by position and never a refusal.
bool read(Reader& r, XaiDelta& out) {
  if (r.peek() != core::json::Kind::Array) {
    return core::read_members<kDelta, &XaiDelta::role, &XaiDelta::content,
                              &XaiDelta::reasoning_content, &XaiDelta::tool_calls,
                              &XaiDelta::refusal>(r, out);
  }
  return core::read_members<kDeltaArray, &XaiDelta::role, &XaiDelta::content,
                            &XaiDelta::reasoning_content, &XaiDelta::tool_calls>(r, out);
}

// "logprobs" is known by key only, as in XaiChoice.
constexpr Field kStreamChoiceFields[] = {
    {"delta", kOpt}, {"finish_reason", kOpt}, {"index", kOpt}, {"logprobs", kOpt}};
// The array form spans delta, finish_reason and index; logprobs comes only from an object.
constexpr StructDesc kStreamChoice{"struct XaiStreamChoice",
                                   "struct XaiStreamChoice with 3 elements", kStreamChoiceFields};
constexpr StructDesc kStreamChoiceArray{"struct XaiStreamChoice",
                                        "struct XaiStreamChoice with 3 elements",
                                        std::span<const Field>(kStreamChoiceFields, 3)};
bool read(Reader& r, XaiStreamChoice& out) {
  if (r.peek() != core::json::Kind::Array) {
    return core::read_members<kStreamChoice, &XaiStreamChoice::delta,
                              &XaiStreamChoice::finish_reason, &XaiStreamChoice::index,
                              &XaiStreamChoice::logprobs>(r, out);
  }
  return core::read_members<kStreamChoiceArray, &XaiStreamChoice::delta,
                            &XaiStreamChoice::finish_reason, &XaiStreamChoice::index>(r, out);
}

// There is no "error" or "code" here: the stream state checks an object's "error" member before it
// reads a chunk.
constexpr Field kChunkFields[] = {{"id", kOpt},      {"model", kOpt}, {"created", kOpt},
                                  {"choices", kOpt}, {"usage", kOpt}, {"citations", kOpt}};
constexpr StructDesc kChunk{"struct XaiStreamChunk", "struct XaiStreamChunk with 6 elements",
                            kChunkFields};
bool read(Reader& r, XaiStreamChunk& out) {
  return core::read_members<kChunk, &XaiStreamChunk::id, &XaiStreamChunk::model,
                            &XaiStreamChunk::created, &XaiStreamChunk::choices,
                            &XaiStreamChunk::usage, &XaiStreamChunk::citations>(r, out);
}

namespace {

// T starts value-initialized, so members the read leaves untouched keep their defaults; on failure
// the Reader's stored error becomes the result's core error.
template <class T>
core::Result<T> read_value(const JsonValue& value) {
  Reader r(value);
  T out{};
  if (read(r, out)) return out;
  return core::core_error_from_json(r.take_error());
}

}  // namespace

// Reads a whole generate reply from an already parsed value.
core::Result<XaiChatResponse> read_xai_chat_response(const JsonValue& value) {
  return read_value<XaiChatResponse>(value);
}

// Reads one stream event's data; XaiStreamState calls this only after its own "error" check.
core::Result<XaiStreamChunk> read_xai_stream_chunk(const JsonValue& value) {
  return read_value<XaiStreamChunk>(value);
}

// Reads a usage record on its own, outside a reply or chunk.
core::Result<XaiUsageResponse> read_xai_usage(const JsonValue& value) {
  return read_value<XaiUsageResponse>(value);
}

// Always writes the five keys, each count through count_or_null; a present details object is
// written with all four of its keys, and an absent one as null.
JsonValue write_xai_usage(const XaiUsageResponse& usage) {
  boost::json::object out;
  // Exactly the five keys emplaced below.
  out.reserve(5);
  out.emplace("prompt_tokens", count_or_null(usage.prompt_tokens));
  out.emplace("completion_tokens", count_or_null(usage.completion_tokens));
  out.emplace("total_tokens", count_or_null(usage.total_tokens));
  if (const auto& d = usage.prompt_tokens_details) {
    out.emplace("prompt_tokens_details",
                boost::json::object{{"text_tokens", count_or_null(d->text_tokens)},
                                    {"audio_tokens", count_or_null(d->audio_tokens)},
                                    {"image_tokens", count_or_null(d->image_tokens)},
                                    {"cached_tokens", count_or_null(d->cached_tokens)}});
  } else {
    // The key stays present with a null value, so every written usage has the same five keys.
    out.emplace("prompt_tokens_details", nullptr);
  }
  if (const auto& d = usage.completion_tokens_details) {
    out.emplace("completion_tokens_details",
                boost::json::object{
                    {"reasoning_tokens", count_or_null(d->reasoning_tokens)},
                    {"audio_tokens", count_or_null(d->audio_tokens)},
                    {"accepted_prediction_tokens", count_or_null(d->accepted_prediction_tokens)},
                    {"rejected_prediction_tokens", count_or_null(d->rejected_prediction_tokens)}});
  } else {
    out.emplace("completion_tokens_details", nullptr);
  }
  return out;
}

}  // namespace welko::providers::xai
