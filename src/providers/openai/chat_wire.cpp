/*
 * Reads the chat-completions wire records from a parsed JSON tree through overloaded `read`
 * functions, one per type, each consuming its value and returning an error message or nothing.
 * Scalars, optionals and vectors have generic readers. Each record lists its fields in a Field
 * table and passes them to read_fields. read_fields pairs field i with the i-th member pointer and
 * lets read_record walk the object form or the positional array form. read_top wraps the first
 * message as an InvalidResponseData error for the three public entry points.
 */
#include "providers/openai/chat_wire.hpp"

#include <array>
#include <limits>
#include <span>
#include <string_view>

#include "core/json/read_messages.hpp"
#include "core/records/member_fields.hpp"

namespace welko::providers::openai {
namespace {

using core::JsonValue;
// A reader failure: the message, or nothing on success.
using Err = std::optional<std::string>;

// How a message names a value that was not expected; the JSON reader's own wording, so that
// every reader failure reads alike.
std::string describe(const JsonValue& v) {
  // Scalars are described with their value through the core::json helpers; arrays and objects by
  // kind alone.
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return core::json::unexpected_bool(v.get_bool());
    case boost::json::kind::int64:
      return core::json::unexpected_signed(v.get_int64());
    case boost::json::kind::uint64:
      return core::json::unexpected_unsigned(v.get_uint64());
    case boost::json::kind::double_:
      return core::json::unexpected_float(v.get_double());
    case boost::json::kind::string:
      return core::json::unexpected_string(std::string_view(v.get_string()));
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "map";
}

// Used when the JSON kind is wrong, for example a string where a number is expected.
Err invalid_type(const JsonValue& v, std::string_view expected) {
  std::string m = "invalid type: ";
  m += describe(v);
  m += ", expected ";
  m += expected;
  return m;
}

// Used when the kind is right but the value is out of range; only read_unsigned produces it.
Err invalid_value(const JsonValue& v, std::string_view expected) {
  std::string m = "invalid value: ";
  m += describe(v);
  m += ", expected ";
  m += expected;
  return m;
}

// Copies the bytes; the tree string itself is not moved out.
Err read(JsonValue& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  const boost::json::string& s = v.get_string();
  out.assign(s.data(), s.size());
  return {};
}

template <class U>
Err read_unsigned(JsonValue& v, U& out, std::string_view kind_name) {
  // Widened to u64 so both range checks compare unsigned values.
  constexpr std::uint64_t kMax = std::numeric_limits<U>::max();
  if (v.is_uint64()) {
    // For u32, 4294967296 arrives as an int64 or uint64 above kMax and fails as an invalid value,
    // not as an invalid type.
    if (v.get_uint64() > kMax) return invalid_value(v, kind_name);
    out = static_cast<U>(v.get_uint64());
    return {};
  }
  if (v.is_int64()) {
    std::int64_t i = v.get_int64();
    // The sign test comes before the cast, so -1 fails instead of wrapping to a huge unsigned. A
    // number written as 3.0 has the double kind and falls through to invalid type.
    if (i < 0 || static_cast<std::uint64_t>(i) > kMax) return invalid_value(v, kind_name);
    out = static_cast<U>(i);
    return {};
  }
  return invalid_type(v, kind_name);
}

Err read(JsonValue& v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
Err read(JsonValue& v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }

// Raw members move the subtree out, so the caller's document no longer holds it afterwards.
Err read(JsonValue& v, JsonValue& out) {
  out = std::move(v);
  return {};
}

// Record readers, declared ahead so lists and optionals can reach them.
Err read(JsonValue& v, FunctionCallResponse& out);
Err read(JsonValue& v, ToolCallResponse& out);
Err read(JsonValue& v, PromptTokensDetails& out);
Err read(JsonValue& v, CompletionTokensDetails& out);
Err read(JsonValue& v, UsageResponse& out);
Err read(JsonValue& v, MessageResponse& out);
Err read(JsonValue& v, Choice& out);
Err read(JsonValue& v, ChatCompletionResponse& out);
Err read(JsonValue& v, DeltaFunction& out);
Err read(JsonValue& v, DeltaToolCall& out);
Err read(JsonValue& v, Delta& out);
Err read(JsonValue& v, StreamChoice& out);
Err read(JsonValue& v, XGroq& out);
Err read(JsonValue& v, StreamChunk& out);

// Declared before the optional reader, whose unqualified call must already see it for members such
// as optional<vector<JsonValue>>.
template <class T>
Err read(JsonValue& v, std::vector<T>& out);

// Optional members: null (or a missing key, by never being called) means absent.
template <class T>
Err read(JsonValue& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Reads into a fresh value and assigns only on success, so a failed read leaves `out` unchanged.
  T t{};
  if (Err e = read(v, t)) return e;
  out = std::move(t);
  return {};
}

template <class T>
Err read(JsonValue& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  boost::json::array& a = v.get_array();
  // On a failing element, `out` keeps the elements read before it.
  out.clear();
  out.reserve(a.size());
  for (JsonValue& item : a) {
    T t{};
    if (Err e = read(item, t)) return e;
    out.push_back(std::move(t));
  }
  return {};
}

// One entry per record member, in member order; its index in the table is the index handed to the
// member callback.
struct Field {
  std::string_view name;
  bool required = false;        // a missing key fails
  bool array_required = false;  // a short array form fails at this position
  std::string_view alias = {};
  // Read by key only: the array form keeps the positions it had before the member was known.
  // Such fields come last.
  bool object_only = false;
};

// Walks a record in object or array form; `member(i, value)` reads field i. Fields not seen keep
// the defaults of the (value-initialised) record.
template <class F>
Err read_record(JsonValue& v, std::string_view record, std::span<const Field> fields, F&& member) {
  const std::size_t n = fields.size();
  if (v.is_object()) {
    // Fixed at eight flags, so a field table may have at most eight entries; the largest here has
    // seven.
    std::array<bool, 8> seen{};
    for (auto& kv : v.get_object()) {
      std::string_view key = kv.key();
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        // First match wins; an empty alias is skipped, so the default alias never matches an empty
        // key.
        if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key)) {
          idx = i;
          break;
        }
      }
      // Unknown keys are skipped without looking at their values.
      if (idx == n) continue;
      // A repeated key, or a name and its alias in one object, fails instead of letting the later
      // value overwrite the earlier one.
      if (seen[idx]) return "duplicate field `" + std::string(fields[idx].name) + "`";
      seen[idx] = true;
      if (Err e = member(idx, kv.value())) return e;
    }
    // Checked after the whole object, so key order does not matter.
    for (std::size_t i = 0; i < n; ++i) {
      if (fields[i].required && !seen[i])
        return "missing field `" + std::string(fields[i].name) + "`";
    }
    return {};
  }
  if (v.is_array()) {
    std::size_t positions = n;
    while (positions > 0 && fields[positions - 1].object_only) --positions;
    boost::json::array& a = v.get_array();
    for (std::size_t i = 0; i < positions; ++i) {
      if (i < a.size()) {
        if (Err e = member(i, a[i])) return e;
      } else if (fields[i].array_required) {
        return "invalid length " + std::to_string(i) + ", expected struct " + std::string(record) +
               " with " + std::to_string(positions) + " elements";
      }
    }
    // Checked after every position is read, so an element's own error is reported before an
    // overlong array.
    if (a.size() > positions) {
      return "invalid length " + std::to_string(a.size()) + ", expected fewer elements in array";
    }
    return {};
  }
  // Any other kind, null included, fails here with the record's name as the expectation.
  return invalid_type(v, "struct " + std::string(record));
}

// Reads a record with read_record, field i into the i-th of `Members` (the list in field order).
template <auto... Members, class T, std::size_t N>
Err read_fields(JsonValue& v, T& out, std::string_view record, const Field (&fields)[N]) {
  // Only the counts are checked; a table in a different order than the pointer list would read
  // keys into the wrong members.
  static_assert(N == sizeof...(Members), "one member per field, in field order");
  return read_record(v, record, fields, [&](std::size_t i, JsonValue& m) -> Err {
    // The generic lambda picks the read overload for each member's own type (string, optional,
    // vector or record) at compile time.
    return core::apply_member<Members...>(out, i, [&](auto& member) { return read(m, member); });
  });
}

Err read(JsonValue& v, FunctionCallResponse& out) {
  // `arguments` defaults to "" by key and by position alike: a short array does not fail on it.
  static constexpr Field kFields[] = {{"name", true, true}, {"arguments"}};
  return read_fields<&FunctionCallResponse::name, &FunctionCallResponse::arguments>(
      v, out, "FunctionCallResponse", kFields);
}

Err read(JsonValue& v, ToolCallResponse& out) {
  static constexpr Field kFields[] = {{"id", true, true}, {"function", true, true}};
  return read_fields<&ToolCallResponse::id, &ToolCallResponse::function>(v, out, "ToolCallResponse",
                                                                         kFields);
}

Err read(JsonValue& v, PromptTokensDetails& out) {
  static constexpr Field kFields[] = {
      {"cached_tokens"}, {"cache_write_tokens", false, false, "cache_creation_input_tokens"}};
  return read_fields<&PromptTokensDetails::cached_tokens, &PromptTokensDetails::cache_write_tokens>(
      v, out, "PromptTokensDetails", kFields);
}

Err read(JsonValue& v, CompletionTokensDetails& out) {
  static constexpr Field kFields[] = {
      {"reasoning_tokens"}, {"accepted_prediction_tokens"}, {"rejected_prediction_tokens"}};
  return read_fields<&CompletionTokensDetails::reasoning_tokens,
                     &CompletionTokensDetails::accepted_prediction_tokens,
                     &CompletionTokensDetails::rejected_prediction_tokens>(
      v, out, "CompletionTokensDetails", kFields);
}

Err read(JsonValue& v, UsageResponse& out) {
  // No field is required, so a missing key leaves its member nullopt.
  static constexpr Field kFields[] = {{"prompt_tokens"},         {"completion_tokens"},
                                      {"total_tokens"},          {"cached_tokens"},
                                      {"prompt_tokens_details"}, {"completion_tokens_details"}};
  return read_fields<&UsageResponse::prompt_tokens, &UsageResponse::completion_tokens,
                     &UsageResponse::total_tokens, &UsageResponse::cached_tokens,
                     &UsageResponse::prompt_tokens_details,
                     &UsageResponse::completion_tokens_details>(v, out, "UsageResponse", kFields);
}

Err read(JsonValue& v, MessageResponse& out) {
  // `content` is optional by key but still required in the array form.
  static constexpr Field kFields[] = {{"role", true, true},
                                      {"content", false, true},
                                      {"reasoning"},
                                      {"reasoning_content"},
                                      {"tool_calls"},
                                      {"annotations"},
                                      {"refusal", false, false, {}, true}};
  return read_fields<&MessageResponse::role, &MessageResponse::content, &MessageResponse::reasoning,
                     &MessageResponse::reasoning_content, &MessageResponse::tool_calls,
                     &MessageResponse::annotations, &MessageResponse::refusal>(
      v, out, "MessageResponse", kFields);
}

Err read(JsonValue& v, Choice& out) {
  // Only message is required; a choice without it fails.
  static constexpr Field kFields[] = {{"message", true, true}, {"finish_reason"}, {"logprobs"}};
  return read_fields<&Choice::message, &Choice::finish_reason, &Choice::logprobs>(v, out, "Choice",
                                                                                  kFields);
}

Err read(JsonValue& v, ChatCompletionResponse& out) {
  static constexpr Field kFields[] = {{"id", true, true},
                                      {"model", true, true},
                                      {"created"},
                                      {"choices", true, true},
                                      {"usage", true, true}};
  return read_fields<&ChatCompletionResponse::id, &ChatCompletionResponse::model,
                     &ChatCompletionResponse::created, &ChatCompletionResponse::choices,
                     &ChatCompletionResponse::usage>(v, out, "ChatCompletionResponse", kFields);
}

Err read(JsonValue& v, DeltaFunction& out) {
  static constexpr Field kFields[] = {{"name"}, {"arguments"}};
  return read_fields<&DeltaFunction::name, &DeltaFunction::arguments>(v, out, "DeltaFunction",
                                                                      kFields);
}

Err read(JsonValue& v, DeltaToolCall& out) {
  // No field is required; a missing index stays 0.
  static constexpr Field kFields[] = {{"index"}, {"id"}, {"function"}};
  return read_fields<&DeltaToolCall::index, &DeltaToolCall::id, &DeltaToolCall::function>(
      v, out, "DeltaToolCall", kFields);
}

Err read(JsonValue& v, Delta& out) {
  static constexpr Field kFields[] = {{"content"},           {"reasoning"},
                                      {"reasoning_content"}, {"tool_calls"},
                                      {"annotations"},       {"refusal", false, false, {}, true}};
  return read_fields<&Delta::content, &Delta::reasoning, &Delta::reasoning_content,
                     &Delta::tool_calls, &Delta::annotations, &Delta::refusal>(v, out, "Delta",
                                                                               kFields);
}

Err read(JsonValue& v, StreamChoice& out) {
  // A missing delta leaves an empty Delta with every member nullopt.
  static constexpr Field kFields[] = {{"delta"}, {"finish_reason"}, {"logprobs"}, {"index"}};
  return read_fields<&StreamChoice::delta, &StreamChoice::finish_reason, &StreamChoice::logprobs,
                     &StreamChoice::index>(v, out, "StreamChoice", kFields);
}

Err read(JsonValue& v, XGroq& out) {
  static constexpr Field kFields[] = {{"usage"}};
  return read_fields<&XGroq::usage>(v, out, "XGroq", kFields);
}

Err read(JsonValue& v, StreamChunk& out) {
  // Nothing is required here, so even {} reads as a chunk with no choices.
  static constexpr Field kFields[] = {{"id"},      {"model"}, {"created"},
                                      {"choices"}, {"usage"}, {"x_groq"}};
  return read_fields<&StreamChunk::id, &StreamChunk::model, &StreamChunk::created,
                     &StreamChunk::choices, &StreamChunk::usage, &StreamChunk::x_groq>(
      v, out, "StreamChunk", kFields);
}

template <class T>
core::Result<T> read_top(JsonValue& v) {
  // Value-initialised, so fields never seen keep their declared defaults.
  T out{};
  // Only the message survives; a partly read record is discarded.
  if (Err e = read(v, out)) return core::CoreError::invalid_response_data(std::move(*e));
  return out;
}

}  // namespace

core::Result<ChatCompletionResponse> read_chat_completion_response(core::JsonValue& v) {
  return read_top<ChatCompletionResponse>(v);
}
core::Result<StreamChunk> read_stream_chunk(core::JsonValue& v) { return read_top<StreamChunk>(v); }
// The text route also reads its raw usage member through this.
core::Result<UsageResponse> read_usage_response(core::JsonValue& v) {
  return read_top<UsageResponse>(v);
}

}  // namespace welko::providers::openai
