/*
 * Turns a model's stream of parts into OpenAI "chat.completion.chunk" records. ChunkStream pulls
 * one part at a time from the part stream and hands it to ChunkBuilder, which appends zero or more
 * chunks to a pending deque; next() hands out the front of that deque before it reads another
 * part. ChunkBuilder keeps the state that spans parts: the id and model stamped on every chunk,
 * whether the role chunk went out, tool-call indexes by id, and the finish reason and usage for
 * the final chunk. serialize_chat_completion_chunk then writes each chunk as compact JSON, using
 * write_delta for its delta.
 */
#include "engine/openai_output/openai_chunk_stream.hpp"

#include <deque>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/records/stream_part.hpp"

namespace welko::engine {

namespace {

using core::StreamPart;

constexpr std::size_t kChunkBufferBytes = 128;

// Every chunk it makes has exactly one choice, with index 0. Once finished_ is set, error_chunk
// and final_chunk make nothing, so a stream has at most one final chunk unless reopen() is called.
class ChunkBuilder {
 public:
  ChunkBuilder(std::string model, bool include_usage, bool include_reasoning)
      : id_(new_chat_completion_id()),
        model_(std::move(model)),
        created_(unix_seconds_now()),
        include_usage_(include_usage),
        include_reasoning_(include_reasoning) {}

  bool finished() const { return finished_; }
  // Lets the error and final chunks be made again, for a final chunk that was not delivered.
  void reopen() { finished_ = false; }

  // Appends the chunks for one part to `out`. Takes the part over: delta texts move into their
  // chunks instead of being copied (one per delta on the hot path).
  void chunks_for_part(StreamPart&& part, std::deque<ChatCompletionChunk>& out) {
    // Overload resolution picks the `on` for the part's alternative: the rvalue overloads move
    // their delta text, the const& overloads copy what they need, and the template catch-all takes
    // the alternatives that make no chunk.
    std::visit([&](auto&& p) { on(std::move(p), out); }, std::move(part.value));
  }

  // Sets role_sent_, so no role chunk is sent after the error text. The error chunk itself carries
  // no role.
  void error_chunk(const core::CoreError& error, std::deque<ChatCompletionChunk>& out) {
    if (finished_) return;
    role_sent_ = true;
    ChatCompletionDelta d;
    d.content = "[error] " + core::fmt_core_error(error);
    out.push_back(with_delta(std::move(d)));
  }

  // The finish reason comes from a Finish part when one arrived; otherwise it is "stop", as at the
  // end of the part stream or after an error item. Usage goes on only when include_usage_ is set
  // and a Finish part supplied it.
  void final_chunk(std::deque<ChatCompletionChunk>& out) {
    if (finished_) return;
    finished_ = true;
    role_sent_ = true;
    ChatCompletionChunk c = with_delta({});
    c.choices[0].finish_reason =
        finish_reason_ ? map_finish_reason_openai(*finish_reason_) : std::string("stop");
    if (include_usage_ && usage_) c.usage = map_usage_openai(*usage_);
    out.push_back(std::move(c));
  }

 private:
  // Reads id_ and model_ at the time it is called, so a ResponseMetadata part changes only the
  // chunks made after it, not those already queued.
  ChatCompletionChunk empty_chunk() const {
    ChatCompletionChunk c;
    c.id = id_;
    c.created = created_;
    c.model = model_;
    return c;
  }

  ChatCompletionChunk with_delta(ChatCompletionDelta delta) const {
    ChatCompletionChunk c = empty_chunk();
    c.choices.push_back(ChatCompletionChunkChoice{0, std::move(delta), std::nullopt, std::nullopt});
    return c;
  }

  // The first chunk with anything in it: role "assistant" with empty content. It is made at most
  // once per builder.
  void role_chunk(std::deque<ChatCompletionChunk>& out) {
    if (role_sent_) return;
    role_sent_ = true;
    ChatCompletionDelta d;
    d.role = "assistant";
    d.content = std::string();
    out.push_back(with_delta(std::move(d)));
  }

  void content_chunk(std::string text, std::deque<ChatCompletionChunk>& out) {
    ChatCompletionDelta d;
    d.content = std::move(text);
    out.push_back(with_delta(std::move(d)));
  }

  void tool_chunk(ChatCompletionToolCallDelta entry, std::deque<ChatCompletionChunk>& out) {
    ChatCompletionDelta d;
    d.tool_calls.emplace().push_back(std::move(entry));
    out.push_back(with_delta(std::move(d)));
  }

  // Indexes follow the order in which ids first appear: tool inputs started for "a" and then "b"
  // get 0 and 1. If an id is seen again here, its mapping is replaced by a fresh index.
  std::uint32_t new_index(const std::string& id) {
    const std::uint32_t index = next_index_++;
    index_of_[id] = index;
    return index;
  }
  // A delta whose id has not been seen yet gets a new index, and later parts with that id reuse
  // it.
  std::uint32_t index_for(const std::string& id) {
    auto it = index_of_.find(id);
    return it != index_of_.end() ? it->second : new_index(id);
  }

  void on(const StreamPart::StreamStart&, auto& out) { role_chunk(out); }
  void on(const StreamPart::TextStart&, auto& out) { role_chunk(out); }
  void on(StreamPart::TextDelta&& p, auto& out) {
    role_chunk(out);
    content_chunk(std::move(p.delta), out);
  }
  void on(StreamPart::ReasoningDelta&& p, auto& out) {
    if (!include_reasoning_) return;
    role_chunk(out);
    ChatCompletionDelta d;
    d.reasoning_content = std::move(p.delta);
    out.push_back(with_delta(std::move(d)));
  }
  // Opens a streamed tool call with its id, type "function", name and empty arguments. started_
  // makes the later ToolCall part for the same id produce nothing.
  void on(const StreamPart::ToolInputStart& p, auto& out) {
    role_chunk(out);
    const std::uint32_t index = index_for(p.id);
    started_.insert(p.id);
    tool_chunk({index, p.id, "function", {p.tool_name, std::string()}}, out);
  }
  // Carries only the index and one piece of the arguments; a client joins the pieces by index.
  void on(StreamPart::ToolInputDelta&& p, auto& out) {
    role_chunk(out);
    tool_chunk({index_for(p.id), std::nullopt, std::nullopt, {std::nullopt, std::move(p.delta)}},
               out);
  }
  // A tool call whose input was not streamed gets one chunk with its whole arguments, and a JSON
  // null input becomes "{}". It takes new_index, not index_for.
  void on(const StreamPart::ToolCall& p, auto& out) {
    if (started_.contains(p.tool_call_id)) return;
    role_chunk(out);
    const std::uint32_t index = new_index(p.tool_call_id);
    started_.insert(p.tool_call_id);
    std::string args = p.input.is_null() ? std::string("{}") : core::json::value_to_string(p.input);
    tool_chunk({index, p.tool_call_id, "function", {p.tool_name, std::move(args)}}, out);
  }
  // The tool result is shown as content text "[tool result: <name>] " followed by the result's
  // JSON.
  void on(const StreamPart::ToolResult& p, auto& out) {
    role_chunk(out);
    std::string text = "[tool result: ";
    text.append(p.tool_name);
    text.append("] ");
    core::json::write_value(text, p.result);
    content_chunk(std::move(text), out);
  }
  void on(const StreamPart::File& p, auto& out) {
    role_chunk(out);
    content_chunk(data_url(p.data, p.media_type), out);
  }
  // A source adds content only when it has a non-empty URL. The role chunk is sent either way.
  void on(const StreamPart::Source& p, auto& out) {
    role_chunk(out);
    if (p.url && !p.url->empty()) content_chunk(*p.url, out);
  }
  // Makes no chunk. The provider's id and model replace the generated id and the requested model
  // on later chunks.
  void on(const StreamPart::ResponseMetadata& p, auto&) {
    if (p.id) id_ = *p.id;
    if (p.model_id) model_ = *p.model_id;
  }
  void on(const StreamPart::Error& p, auto& out) { error_chunk(p.error, out); }
  void on(const StreamPart::Finish& p, auto& out) {
    finish_reason_ = p.finish_reason;
    usage_ = p.usage;
    final_chunk(out);
  }
  // TextEnd, ToolInputEnd, ReasoningStart, ReasoningEnd, Raw.
  template <class P>
  void on(const P&, auto&) {}

  // Starts as a generated id and changes only through ResponseMetadata. created_ is fixed when the
  // builder is made.
  std::string id_;
  std::string model_;
  std::uint64_t created_;
  const bool include_usage_;
  const bool include_reasoning_;
  std::optional<core::FinishReason> finish_reason_;
  std::optional<core::Usage> usage_;
  std::unordered_map<std::string, std::uint32_t> index_of_;
  // The ids of tool calls that already have an opening chunk.
  std::unordered_set<std::string> started_;
  std::uint32_t next_index_ = 0;
  bool role_sent_ = false;
  bool finished_ = false;
};

// Adapts the part stream to the chunk stream. The builder is created on the first next() or
// fail(), so the id and creation time are taken then and not in the factory.
class ChunkStream final : public ChatCompletionChunkStream {
 public:
  ChunkStream(core::StreamPartStreamPtr parts, std::string model, bool include_usage,
              bool include_reasoning)
      : parts_(std::move(parts)),
        model_(std::move(model)),
        include_usage_(include_usage),
        include_reasoning_(include_reasoning) {}

  boost::asio::awaitable<std::optional<ChatCompletionChunk>> next() override {
    if (!builder_) builder_.emplace(std::move(model_), include_usage_, include_reasoning_);
    // Loops because one part can make no chunk at all, for example ReasoningEnd, or a reasoning
    // delta when reasoning is left out.
    while (pending_.empty()) {
      // The part stream is done and nothing is pending, so this call and every later call return
      // the end.
      if (!parts_) co_return std::nullopt;
      if (finished_) {
        // The read after Finish, which yields nothing more: it lets the part stream read its
        // response to the end, so that the connection is kept (sse_part_stream.hpp).
        auto rest = co_await parts_->next();
        (void)rest;
        parts_.reset();
        co_return std::nullopt;
      }
      std::optional<core::Result<StreamPart>> item = co_await parts_->next();
      // The part stream ended without an error item. final_chunk makes nothing if a Finish part
      // already made one.
      if (!item) {
        parts_.reset();
        builder_->final_chunk(pending_);
      } else if (!item->ok()) {
        parts_.reset();
        builder_->error_chunk(item->error(), pending_);
        builder_->final_chunk(pending_);
      } else {
        // Set before the chunks are built, so that once they are drained the branch above does the
        // last read.
        finished_ = std::holds_alternative<StreamPart::Finish>(item->value().value);
        builder_->chunks_for_part(std::move(*item).value(), pending_);
      }
    }
    ChatCompletionChunk out = std::move(pending_.front());
    pending_.pop_front();
    co_return out;
  }

  // Pending chunks are dropped. reopen() lets the error and final chunks be made again even if an
  // earlier final chunk was already queued, and finished_ is cleared so no read-on follows them.
  void fail(const core::CoreError& error) override {
    parts_.reset();
    finished_ = false;
    pending_.clear();
    if (!builder_) builder_.emplace(std::move(model_), include_usage_, include_reasoning_);
    builder_->reopen();
    builder_->error_chunk(error, pending_);
    builder_->final_chunk(pending_);
  }

 private:
  core::StreamPartStreamPtr parts_;  // null once the part stream is done with
  std::string model_;
  const bool include_usage_;
  const bool include_reasoning_;
  std::optional<ChunkBuilder> builder_;
  std::deque<ChatCompletionChunk> pending_;
  bool finished_ = false;  // the Finish part was taken: nothing follows but the read-on
};

// Members are written only when set. Each tool-call entry always gets a "function" object, which
// may be {}.
void write_delta(core::json::JsonWriter& w, const ChatCompletionDelta& d) {
  w.begin_object();
  if (d.role) w.member_string("role", *d.role);
  if (d.content) w.member_string("content", *d.content);
  if (d.reasoning_content) w.member_string("reasoning_content", *d.reasoning_content);
  if (d.tool_calls) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto& tc : *d.tool_calls) {
      w.begin_object();
      w.key("index");
      w.u64(tc.index);
      if (tc.id) w.member_string("id", *tc.id);
      if (tc.type) w.member_string("type", *tc.type);
      w.key("function");
      w.begin_object();
      if (tc.function.name) w.member_string("name", *tc.function.name);
      if (tc.function.arguments) w.member_string("arguments", *tc.function.arguments);
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

}  // namespace

ChatCompletionChunkStreamPtr chat_completion_chunks(core::StreamPartStreamPtr parts,
                                                    std::string model_id, bool include_usage,
                                                    bool include_reasoning) {
  return std::make_unique<ChunkStream>(std::move(parts), std::move(model_id), include_usage,
                                       include_reasoning);
}

// A fresh builder: a new id, no usage, and finish reason "stop", because it never stores a finish
// reason.
void append_error_end_chunks(const core::CoreError& error, std::string model_id,
                             std::deque<ChatCompletionChunk>& out) {
  ChunkBuilder builder(std::move(model_id), false, false);
  builder.error_chunk(error, out);
  builder.final_chunk(out);
}

// begin_chat_completion_object leaves the object and its "choices" array open; end_chat_choice
// closes each choice; end_array below closes the array.
std::string serialize_chat_completion_chunk(const ChatCompletionChunk& c) {
  std::string out;
  // Each chunk text goes into a fresh buffer (the channel takes it over); starting at 128 bytes
  // spares the small regrowths of an empty string, a chunk being 150-200 bytes.
  out.reserve(kChunkBufferBytes);
  core::json::JsonWriter w(out);
  begin_chat_completion_object(w, c.id, c.object, c.created, c.model);
  for (const auto& ch : c.choices) {
    w.begin_object();
    w.key("index");
    w.u64(ch.index);
    w.key("delta");
    write_delta(w, ch.delta);
    end_chat_choice(w, ch.finish_reason, ch.logprobs);
  }
  w.end_array();
  if (c.usage) {
    w.key("usage");
    write_chat_completion_usage(w, *c.usage);
  }
  w.end_object();
  return out;
}

}  // namespace welko::engine
