// The whole chat-completions reply, and one stream chunk, read straight from their text, without
// building the JSON tree that read_chat_completion_response and read_stream_chunk read from. Only
// the plain shape is taken: every record an object, every named member once. Anything else (a
// record in array form, a repeated member, a type or syntax failure anywhere) declines, and the
// caller takes the tree route, which gives the same records for such a text or the error it has
// always given. So this route must never accept a text the tree route refuses, nor read a text
// differently:
//   - members it does not name are read whole (into a scratch arena; a string only scanned, by
//     the same scan), not skipped: skipping checks less than parsing (UTF-8, number ranges,
//     escapes), and a reply with a broken unknown member must still fail as before;
//   - the tree keeps the last of repeated keys in the first one's place, so a named member seen
//     twice declines rather than guessing;
//   - the same tokenizer and nesting budget read every value, so the values are the tree's own.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/json/json_reader.hpp"
#include "providers/openai/chat_wire.hpp"

namespace welko::providers::openai {
namespace {

using core::JsonValue;
using core::json::Reader;

// One object's members in order: `member(key, index)` reads the member named by names[index];
// members not named are read whole into `scratch`. False on any failure, on a repeated named
// member, when a required one is missing, or when the value is not an object.
template <std::size_t N, class F>
bool read_object(Reader& r, const std::string_view (&names)[N], unsigned required,
                 JsonValue& scratch, F&& member) {
  static_assert(N <= 32);
  if (r.peek() != core::json::Kind::Object) return false;
  core::json::Iter it;
  if (!r.begin_object(it, "")) return false;
  unsigned seen = 0;
  std::string_view key;
  while (r.next_key(it, key)) {
    std::size_t i = 0;
    while (i < N && names[i] != key) ++i;
    if (i == N) {
      // A string is checked by the same scan either way; only its copy into the arena is saved.
      std::string_view ignored;
      if (r.peek() == core::json::Kind::String ? !r.read_str(ignored) : !r.read_value(scratch))
        return false;
      continue;
    }
    const unsigned bit = 1u << i;
    if (seen & bit) return false;
    seen |= bit;
    if (!member(i)) return false;
  }
  return r.ok() && (seen & required) == required;
}

template <class F>
bool read_list(Reader& r, F&& element) {
  if (r.peek() != core::json::Kind::Array) return false;
  core::json::Iter it;
  if (!r.begin_array(it, "")) return false;
  while (r.next_element(it)) {
    if (!element()) return false;
  }
  return r.ok();
}

// An optional list member: null leaves it absent; `element(e)` reads each element into `e`.
template <class E, class F>
bool read_optional_list(Reader& r, std::optional<std::vector<E>>& out, F&& element) {
  if (r.take_null()) return true;
  auto& items = out.emplace();
  return read_list(r, [&] { return element(items.emplace_back()); });
}

bool read_function(Reader& r, FunctionCallResponse& out, JsonValue& scratch) {
  static constexpr std::string_view kNames[] = {"name", "arguments"};
  return read_object(r, kNames, 0b1, scratch, [&](std::size_t i) {
    return r.read_string(i == 0 ? out.name : out.arguments);
  });
}

bool read_tool_call(Reader& r, ToolCallResponse& out, JsonValue& scratch) {
  static constexpr std::string_view kNames[] = {"id", "function"};
  return read_object(r, kNames, 0b11, scratch, [&](std::size_t i) {
    return i == 0 ? r.read_string(out.id) : read_function(r, out.function, scratch);
  });
}

bool read_message(Reader& r, MessageResponse& out, JsonValue& scratch) {
  static constexpr std::string_view kNames[] = {
      "role", "content", "reasoning", "reasoning_content", "tool_calls", "annotations", "refusal"};
  return read_object(r, kNames, 0b1, scratch, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_string(out.role);
      case 1:
        return core::json::read(r, out.content);
      case 2:
        return core::json::read(r, out.reasoning);
      case 3:
        return core::json::read(r, out.reasoning_content);
      case 4:
        return read_optional_list(
            r, out.tool_calls, [&](ToolCallResponse& c) { return read_tool_call(r, c, scratch); });
      case 5:
        return read_optional_list(r, out.annotations,
                                  [&](JsonValue& v) { return r.read_value(v); });
      default:
        return core::json::read(r, out.refusal);
    }
  });
}

bool read_choice(Reader& r, Choice& out, JsonValue& scratch) {
  static constexpr std::string_view kNames[] = {"message", "finish_reason", "logprobs"};
  return read_object(r, kNames, 0b1, scratch, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_message(r, out.message, scratch);
      case 1:
        return core::json::read(r, out.finish_reason);
      default:
        return core::json::read(r, out.logprobs);
    }
  });
}

bool read_delta_function(Reader& r, DeltaFunction& out, JsonValue& scratch) {
  static constexpr std::string_view kNames[] = {"name", "arguments"};
  return read_object(r, kNames, 0, scratch, [&](std::size_t i) {
    return core::json::read(r, i == 0 ? out.name : out.arguments);
  });
}

bool read_delta_tool_call(Reader& r, DeltaToolCall& out, JsonValue& scratch) {
  static constexpr std::string_view kNames[] = {"index", "id", "function"};
  return read_object(r, kNames, 0, scratch, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_u64(out.index);
      case 1:
        return core::json::read(r, out.id);
      default:
        return r.take_null() || read_delta_function(r, out.function.emplace(), scratch);
    }
  });
}

bool read_delta(Reader& r, Delta& out, JsonValue& scratch) {
  static constexpr std::string_view kNames[] = {"content",    "reasoning",   "reasoning_content",
                                                "tool_calls", "annotations", "refusal"};
  return read_object(r, kNames, 0, scratch, [&](std::size_t i) {
    switch (i) {
      case 0:
        return core::json::read(r, out.content);
      case 1:
        return core::json::read(r, out.reasoning);
      case 2:
        return core::json::read(r, out.reasoning_content);
      case 3:
        return read_optional_list(r, out.tool_calls, [&](DeltaToolCall& c) {
          return read_delta_tool_call(r, c, scratch);
        });
      case 4:
        return read_optional_list(r, out.annotations,
                                  [&](JsonValue& v) { return r.read_value(v); });
      default:
        return core::json::read(r, out.refusal);
    }
  });
}

bool read_stream_choice(Reader& r, StreamChoice& out, JsonValue& scratch) {
  static constexpr std::string_view kNames[] = {"delta", "finish_reason", "logprobs", "index"};
  return read_object(r, kNames, 0, scratch, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_delta(r, out.delta, scratch);
      case 1:
        return core::json::read(r, out.finish_reason);
      case 2:
        return core::json::read(r, out.logprobs);
      default:
        return core::json::read(r, out.index);
    }
  });
}

}  // namespace

std::optional<ChatCompletionText> read_chat_completion_text(std::string_view body) {
  // Members nobody reads land in an arena that goes with this call.
  alignas(std::max_align_t) unsigned char buffer[1024];
  boost::json::monotonic_resource arena(buffer, sizeof buffer);
  JsonValue scratch(&arena);

  ChatCompletionText out;
  Reader r(body);
  static constexpr std::string_view kNames[] = {"id", "model", "created", "choices", "usage"};
  const bool read = read_object(r, kNames, 0b11011, scratch, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.read_string(out.response.id);
      case 1:
        return r.read_string(out.response.model);
      case 2:
        return core::json::read(r, out.response.created);
      case 3: {
        auto& choices = out.response.choices;
        return read_list(r, [&] { return read_choice(r, choices.emplace_back(), scratch); });
      }
      default: {
        // The raw member is kept as it is; the record is read from it by the tree route's own
        // reader (it only reads numbers, so the value stays whole). Parsed in the arena and
        // copied out once, the copy is sized at once instead of growing member by member.
        JsonValue usage_value(&arena);
        if (!r.read_value(usage_value)) return false;
        auto usage = read_usage_response(usage_value);
        if (!usage.ok()) return false;
        out.response.usage = std::move(usage).value();
        out.raw_usage = JsonValue(usage_value, boost::json::storage_ptr());
        return true;
      }
    }
  });
  if (!read || !r.finish()) return std::nullopt;
  return out;
}

std::optional<StreamChunk> read_stream_chunk_text(std::string_view data) {
  alignas(std::max_align_t) unsigned char buffer[512];
  boost::json::monotonic_resource arena(buffer, sizeof buffer);
  JsonValue scratch(&arena);

  StreamChunk out;
  Reader r(data);
  static constexpr std::string_view kNames[] = {"id",    "model",  "created", "choices",
                                                "usage", "x_groq", "error"};
  const bool read = read_object(r, kNames, 0, scratch, [&](std::size_t i) {
    switch (i) {
      case 0:
        return core::json::read(r, out.id);
      case 1:
        return core::json::read(r, out.model);
      case 2:
        return core::json::read(r, out.created);
      case 3:
        return read_list(
            r, [&] { return read_stream_choice(r, out.choices.emplace_back(), scratch); });
      case 4:
        // The null that some services send with every chunk; a usage itself goes the tree route,
        // which keeps it as received.
        return r.take_null();
      default:
        return false;  // "x_groq" and "error": the tree route's
    }
  });
  if (!read || !r.finish()) return std::nullopt;
  return out;
}

}  // namespace welko::providers::openai
