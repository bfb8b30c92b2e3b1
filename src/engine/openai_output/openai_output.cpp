/*
 * Holds the OpenAI output pieces shared by whole completions and chunk streams: ids, timestamps,
 * finish-reason and usage mapping, data URLs, and the JSON writers for the common envelope.
 * chat_completion_of walks the model's answer once, gathering content text, reasoning, tool calls
 * and citation annotations. It then fills one choice and the top-level fields.
 * begin_chat_completion_object and end_chat_choice open and close the envelope and each choice, so
 * callers write the choice bodies in between and close the choices array themselves. A completion
 * can be written either to a string or to SplicedJson through the same writer.
 */
#include "engine/openai_output/openai_output.hpp"

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "core/text/base64.hpp"

namespace welko::engine {

namespace {

// Process-wide. Relaxed ordering is enough because only the distinctness of the values fetched
// matters.
std::atomic<std::uint64_t> g_chat_completion_counter{0};

// Lower-case hex, zero-padded on the left to at least 12 digits.
void append_hex12(std::string& out, std::uint64_t v) {
  // A 64-bit value needs at most 16 hex digits, so the buffer fits it and its terminator. For
  // example, 255 is written as "0000000000ff", and n excludes the terminator.
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

// Tool-call arguments: the input's compact JSON text, "{}" for a JSON null.
std::string arguments_text(const core::JsonValue& input) {
  if (input.is_null()) return "{}";
  return core::json::value_to_string(input);
}

// Puts a newline only between pieces, so the first piece has no leading newline.
void append_line(std::string& content, std::string_view piece) {
  if (!content.empty()) content.push_back('\n');
  content.append(piece);
}

}  // namespace

// A clock set before the epoch gives 0 instead of a wrapped huge value.
std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// The id is "chatcmpl-", then the current seconds in hex, then the counter in hex. For example,
// counter 5 ends the id in "000000000005". Two calls in one process never share a counter value.
std::string new_chat_completion_id() {
  const std::uint64_t counter = g_chat_completion_counter.fetch_add(1, std::memory_order_relaxed);
  std::string id = "chatcmpl-";
  append_hex12(id, unix_seconds_now());
  append_hex12(id, counter);
  return id;
}

// An Error reason is reported as "stop". Other passes the provider's own raw reason through when
// there is one. The return after the switch covers values outside the listed cases.
std::string map_finish_reason_openai(const core::FinishReason& reason) {
  using U = core::UnifiedFinishReason;
  switch (reason.unified) {
    case U::Stop:
      return "stop";
    case U::Length:
      return "length";
    case U::ContentFilter:
      return "content_filter";
    case U::ToolCalls:
      return "tool_calls";
    case U::Error:
      return "stop";
    case U::Other:
      return reason.raw ? *reason.raw : "stop";
  }
  return "stop";
}

// Inline data becomes "data:<type>;base64,...". A string payload is appended as it is, and bytes
// are base64-encoded. A URL or a text is returned unchanged, and a reference is written as a JSON
// object of its string pairs.
std::string data_url(const core::FileData& data, std::string_view media_type) {
  return std::visit(
      [&](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, core::FileData::Data>) {
          std::string out = "data:";
          out.append(media_type);
          out.append(";base64,");
          if (const auto* b64 = std::get_if<std::string>(&d.data)) {
            out.append(*b64);
          } else {
            const auto& bytes = std::get<core::Bytes>(d.data);
            core::append_base64(out, bytes.data(), bytes.size());
          }
          return out;
        } else if constexpr (std::is_same_v<D, core::FileData::Url>) {
          return d.url;
        } else if constexpr (std::is_same_v<D, core::FileData::Text>) {
          return d.text;
        } else {
          std::string out;
          core::json::JsonWriter w(out);
          w.begin_object();
          for (const auto& [k, v] : d.reference) w.member_string(k, v);
          w.end_object();
          return out;
        }
      },
      data.value);
}

// Missing totals count as 0. Both detail objects are always set; cached_tokens is 0 when the cache
// read is unknown.
ChatCompletionUsage map_usage_openai(const core::Usage& usage) {
  ChatCompletionUsage u;
  u.prompt_tokens = usage.input_tokens.total.value_or(0);
  u.completion_tokens = usage.output_tokens.total.value_or(0);
  // Saturates rather than wrapping: a wrapped total would report a tiny count for a huge call.
  const std::uint64_t total = std::uint64_t{u.prompt_tokens} + u.completion_tokens;
  // For example, 4,000,000,000 prompt tokens plus 500,000,000 completion tokens exceed UINT32_MAX,
  // so the total is reported as UINT32_MAX.
  u.total_tokens = total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total);
  u.prompt_tokens_details = ChatPromptTokensDetails{usage.input_tokens.cache_read.value_or(0),
                                                    usage.input_tokens.cache_write};
  u.completion_tokens_details = ChatCompletionTokensDetails{usage.output_tokens.reasoning};
  return u;
}

namespace {

// build_chat_completion over the model's answer; from an answer given up (`Raw` not const), a
// text that starts the content is moved into it rather than copied.
template <class Raw>
ChatCompletion chat_completion_of(Raw& raw, std::string_view model_id) {
  // These collect content in the answer's order, and the text, source, file and tool-result items
  // all share `content`.
  std::string content;
  std::string reasoning;
  std::vector<ChatCompletionToolCall> tool_calls;
  std::vector<core::JsonValue> annotations;

  for (auto& item : raw.content) {  // const when `raw` is
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, core::LanguageModelContent::Text>) {
            // Only the first text is moved in, and later texts are appended. For example, "Hel"
            // and "lo" give "Hello" with a single copy.
            if constexpr (!std::is_const_v<Raw>) {
              if (content.empty()) {
                content = std::move(c.text);
                return;
              }
            }
            content.append(c.text);
          } else if constexpr (std::is_same_v<C, core::LanguageModelContent::Reasoning>) {
            reasoning.append(c.text);
          } else if constexpr (std::is_same_v<C, core::LanguageModelContent::ToolCall>) {
            tool_calls.push_back(ChatCompletionToolCall{
                c.tool_call_id, "function", {c.tool_name, arguments_text(c.input)}});
          } else if constexpr (std::is_same_v<C, core::LanguageModelContent::Source>) {
            // The annotation is {"type":"url_citation","url_citation":{"url":...,"title":...}}.
            // Its url is "" when absent, and the URL is added as a content line only when present.
            boost::json::object citation;
            citation["url"] = c.url ? *c.url : std::string();
            if (c.title) citation["title"] = *c.title;
            boost::json::object annotation;
            annotation["type"] = "url_citation";
            annotation["url_citation"] = std::move(citation);
            annotations.emplace_back(std::move(annotation));
            if (c.url) append_line(content, *c.url);
          } else if constexpr (std::is_same_v<C, core::LanguageModelContent::File>) {
            append_line(content, data_url(c.data, c.media_type));
          } else {  // ToolResult
            // Tool results are newline-separated, and those with is_error true are marked "[tool
            // error: ".
            if (!content.empty()) content.push_back('\n');
            content.append(c.is_error.value_or(false) ? "[tool error: " : "[tool result: ");
            content.append(c.tool_name);
            content.append("] ");
            core::json::write_value(content, c.result);
          }
        },
        item.value);
  }

  ChatCompletionChoice choice;
  // Content is null only when there is no content but there are tool calls. Otherwise it is at
  // least an empty string.
  if (!content.empty()) {
    choice.message.content = std::move(content);
  } else if (tool_calls.empty()) {
    choice.message.content = std::string();
  }
  if (!reasoning.empty()) choice.message.reasoning_content = std::move(reasoning);
  if (!tool_calls.empty()) choice.message.tool_calls = std::move(tool_calls);
  if (!annotations.empty()) choice.message.annotations = std::move(annotations);
  choice.finish_reason = map_finish_reason_openai(raw.finish_reason);
  // Logprobs are taken from provider_metadata.openai.logprobs, and only when both levels are JSON
  // objects.
  if (raw.provider_metadata) {
    if (const auto* meta = raw.provider_metadata->if_object()) {
      if (const auto* openai = meta->if_contains("openai"); openai && openai->is_object()) {
        if (const auto* lp = openai->get_object().if_contains("logprobs")) choice.logprobs = *lp;
      }
    }
  }

  ChatCompletion out;
  // Id and model come from the provider's response when given. created is always the current time.
  out.id = raw.response.id ? *raw.response.id : new_chat_completion_id();
  out.model = raw.response.model_id ? *raw.response.model_id : std::string(model_id);
  out.created = unix_seconds_now();
  out.usage = map_usage_openai(raw.usage);
  out.choices.push_back(std::move(choice));
  return out;
}

}  // namespace

// The answer is const here, so every text is copied.
ChatCompletion build_chat_completion(const core::GenerateTextResult& result,
                                     std::string_view model_id) {
  return chat_completion_of(result.raw, model_id);
}

// This overload takes the answer over, so its first text is moved.
ChatCompletion build_chat_completion(core::DoGenerateResult&& answer, std::string_view model_id) {
  return chat_completion_of(answer, model_id);
}

// Each details object is written when present. Inside it, cached_tokens is always written, and the
// cache-write and reasoning counts only when known.
void write_chat_completion_usage(core::json::JsonWriter& w, const ChatCompletionUsage& u) {
  w.begin_object();
  w.key("prompt_tokens");
  w.u64(u.prompt_tokens);
  w.key("completion_tokens");
  w.u64(u.completion_tokens);
  w.key("total_tokens");
  w.u64(u.total_tokens);
  if (u.prompt_tokens_details) {
    w.key("prompt_tokens_details");
    w.begin_object();
    w.key("cached_tokens");
    w.u64(u.prompt_tokens_details->cached_tokens);
    if (u.prompt_tokens_details->cache_write_tokens) {
      w.key("cache_write_tokens");
      w.u64(*u.prompt_tokens_details->cache_write_tokens);
    }
    w.end_object();
  }
  if (u.completion_tokens_details) {
    w.key("completion_tokens_details");
    w.begin_object();
    if (u.completion_tokens_details->reasoning_tokens) {
      w.key("reasoning_tokens");
      w.u64(*u.completion_tokens_details->reasoning_tokens);
    }
    w.end_object();
  }
  w.end_object();
}

// Leaves both the object and the "choices" array open, to be closed by the caller.
void begin_chat_completion_object(core::json::JsonWriter& w, std::string_view id,
                                  std::string_view object, std::uint64_t created,
                                  std::string_view model) {
  w.begin_object();
  w.member_string("id", id);
  w.member_string("object", object);
  w.key("created");
  w.u64(created);
  w.member_string("model", model);
  w.key("choices");
  w.begin_array();
}

// Closes the choice object that the caller opened. A missing finish reason is written as null, and
// logprobs are left out when absent.
void end_chat_choice(core::json::JsonWriter& w, const std::optional<std::string>& finish_reason,
                     const std::optional<core::JsonValue>& logprobs) {
  w.key("finish_reason");
  if (finish_reason) {
    w.string(*finish_reason);
  } else {
    w.null();
  }
  if (logprobs) {
    w.key("logprobs");
    w.value(*logprobs);
  }
  w.end_object();
}

namespace {

// Content is written even when absent, as null, and usage is always written. system_fingerprint
// appears only when set.
void write_chat_completion(core::json::JsonWriter& w, const ChatCompletion& c) {
  begin_chat_completion_object(w, c.id, c.object, c.created, c.model);
  for (const auto& ch : c.choices) {
    w.begin_object();
    w.key("index");
    w.u64(ch.index);
    w.key("message");
    w.begin_object();
    w.member_string("role", ch.message.role);
    w.key("content");
    if (ch.message.content) {
      w.string(*ch.message.content);
    } else {
      w.null();
    }
    if (ch.message.reasoning_content) {
      w.member_string("reasoning_content", *ch.message.reasoning_content);
    }
    if (ch.message.tool_calls) {
      w.key("tool_calls");
      w.begin_array();
      for (const auto& tc : *ch.message.tool_calls) {
        w.begin_object();
        w.member_string("id", tc.id);
        w.member_string("type", tc.type);
        w.key("function");
        w.begin_object();
        w.member_string("name", tc.function.name);
        w.member_string("arguments", tc.function.arguments);
        w.end_object();
        w.end_object();
      }
      w.end_array();
    }
    if (ch.message.annotations) {
      w.key("annotations");
      w.begin_array();
      for (const auto& a : *ch.message.annotations) w.value(a);
      w.end_array();
    }
    w.end_object();
    end_chat_choice(w, ch.finish_reason, ch.logprobs);
  }
  w.end_array();
  w.key("usage");
  write_chat_completion_usage(w, c.usage);
  if (c.system_fingerprint) w.member_string("system_fingerprint", *c.system_fingerprint);
  w.end_object();
}

}  // namespace

std::string serialize_chat_completion(const ChatCompletion& c) {
  std::string out;
  core::json::JsonWriter w(out);
  write_chat_completion(w, c);
  return out;
}

// Same JSON as the string overload, written into a SplicedJson.
void serialize_chat_completion(const ChatCompletion& c, core::json::SplicedJson& out) {
  core::json::JsonWriter w(out);
  write_chat_completion(w, c);
}

}  // namespace welko::engine
