/*
 * Replays recorded calls as a fake language model. Recordings are read from JSONL text and
 * filtered to one provider and model, and each call's prompt picks the best-scoring recording.
 * That recording's last successful, finalized response body is turned back into a result: parsed
 * as an OpenAI chat.completions body for generate, or split into server-sent-event chunks for
 * streaming. Candidates are precomputed once per model, so each scoring pass reuses the first
 * message's role, text, hash and temperature. Streamed output is built in full before the stream
 * is returned, and PreparedStream only hands the parts out in order.
 */
#include "engine/recording/mock_replay_model.hpp"

#include <boost/json.hpp>
#include <functional>
#include <map>

#include "core/json/json_reader.hpp"
#include "core/records/choice_index.hpp"
#include "core/records/content_part.hpp"
#include "core/records/language_model_content.hpp"
#include "core/records/stream_part.hpp"

namespace welko::engine {

namespace {

using boost::json::value;

// Strips the six ASCII whitespace characters from both ends; the result views the same buffer, so
// it lives only as long as the data behind `s`.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The text a message is compared by: its first part's text, or its whole part list as JSON
// (written into `scratch`). A view: scoring runs over every recording, so no copy is made.
std::string_view message_text(const core::LanguageModelPromptMessage& m, std::string& scratch) {
  if (!m.content.empty()) {
    if (const auto* t = std::get_if<core::ContentPart::Text>(&m.content.front().value)) {
      return t->text;
    }
  }
  // scratch is reused across calls, so the returned view is only valid until the next call with
  // the same scratch.
  scratch.clear();
  core::serialize_content_parts(m.content, scratch);
  return scratch;
}

bool messages_equal(const core::LanguageModelPromptMessage& a,
                    const core::LanguageModelPromptMessage& b) {
  return a.role == b.role && core::content_parts_eq(a.content, b.content);
}

// Whether the first message is one text part without provider options; then two such messages
// are equal exactly when their roles and texts are.
bool simple_text(const std::vector<core::LanguageModelPromptMessage>& prompt, core::Role& role,
                 std::string_view& text) {
  // On false, role and text are left as they were, so callers must not rely on them then.
  if (prompt.empty() || prompt.front().content.size() != 1) return false;
  const auto* t = std::get_if<core::ContentPart::Text>(&prompt.front().content.front().value);
  if (t == nullptr || t->provider_options) return false;
  role = prompt.front().role;
  text = t->text;
  return true;
}

// Counts matching leading bytes: "abcd" against "abxy" gives 2; this is the text part of every
// score.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// Null unless v is an object holding key, so chained lookups stop at the first missing or
// non-object level.
const value* member(const value& v, std::string_view key) {
  const auto* obj = v.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

const boost::json::string* string_member(const value& v, std::string_view key) {
  const value* m = member(v, key);
  return m ? m->if_string() : nullptr;
}

// Keeps the raw text and maps the five known OpenAI reasons; any other text, empty included,
// becomes Other.
core::FinishReason map_finish_reason(std::string_view text) {
  core::FinishReason r;
  r.raw = std::string(text);
  if (text == "stop") {
    r.unified = core::UnifiedFinishReason::Stop;
  } else if (text == "length") {
    r.unified = core::UnifiedFinishReason::Length;
  } else if (text == "content_filter") {
    r.unified = core::UnifiedFinishReason::ContentFilter;
  } else if (text == "tool_calls") {
    r.unified = core::UnifiedFinishReason::ToolCalls;
  } else if (text == "error") {
    r.unified = core::UnifiedFinishReason::Error;
  } else {
    r.unified = core::UnifiedFinishReason::Other;
  }
  return r;
}

// One usage count: absent unless a non-negative integer; 2^32 or more fails.
core::Status read_count(const value& usage, std::string_view outer, std::string_view inner,
                        std::string_view path, std::optional<std::uint32_t>& out) {
  // With inner empty the count sits directly under outer; otherwise under outer.inner, as in
  // prompt_tokens_details.cached_tokens.
  const value* v = member(usage, outer);
  if (v != nullptr && !inner.empty()) v = member(*v, inner);
  if (v == nullptr) return core::ok_status();
  std::uint64_t n = 0;
  if (v->is_uint64()) {
    n = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() >= 0) {
    n = static_cast<std::uint64_t>(v->get_int64());
  } else {
    return core::ok_status();
  }
  // Example: 4294967296 fails here, while 4294967295 still fits.
  if (n > 0xFFFFFFFFull) {
    return core::CoreError::json_parse("mock replay: usage '" + std::string(path) +
                                       "' overflows u32: " + std::to_string(n));
  }
  out = static_cast<std::uint32_t>(n);
  return core::ok_status();
}

core::Result<core::Usage> read_usage(const value* usage) {
  core::Usage u;
  // A missing or null usage gives an empty Usage with no raw copy.
  if (usage == nullptr || usage->is_null()) return u;
  if (auto s = read_count(*usage, "prompt_tokens", "", "prompt_tokens", u.input_tokens.total);
      !s.ok()) {
    return s.error();
  }
  if (auto s = read_count(*usage, "prompt_tokens_details", "cached_tokens",
                          "prompt_tokens_details.cached_tokens", u.input_tokens.cache_read);
      !s.ok()) {
    return s.error();
  }
  if (auto s =
          read_count(*usage, "completion_tokens", "", "completion_tokens", u.output_tokens.total);
      !s.ok()) {
    return s.error();
  }
  if (auto s = read_count(*usage, "completion_tokens_details", "reasoning_tokens",
                          "completion_tokens_details.reasoning_tokens", u.output_tokens.reasoning);
      !s.ok()) {
    return s.error();
  }
  // The whole usage object is kept as raw, including fields not mapped above.
  u.raw = *usage;
  return u;
}

// Tool-call arguments: read as JSON, or kept as a JSON string when they are not JSON.
value tool_input(std::string_view args) {
  // Example: {"a":1} becomes an object, while {"a":1 with its brace left open is kept as that
  // string.
  auto parsed = core::json::parse_value(args);
  if (parsed.ok()) return std::move(parsed).value();
  return value(boost::json::string(args));
}

// A stream of parts prepared in advance.
class PreparedStream final : public core::StreamPartStream {
 public:
  explicit PreparedStream(std::vector<core::StreamPart> parts) : parts_(std::move(parts)) {}
  // Each part is moved out once; after the last, every call yields nullopt to end the stream, and
  // no error result is ever produced.
  boost::asio::awaitable<std::optional<core::Result<core::StreamPart>>> next() override {
    if (pos_ >= parts_.size()) co_return std::nullopt;
    co_return core::Result<core::StreamPart>(std::move(parts_[pos_++]));
  }

 private:
  std::vector<core::StreamPart> parts_;
  std::size_t pos_ = 0;
};

}  // namespace

// Keeps only recordings of this provider and model, in file order, and each candidate points into
// recordings, which must outlive the result.
std::vector<ReplayCandidate> replay_candidates(std::string_view provider, std::string_view model_id,
                                               const std::vector<Recording>& recordings) {
  std::vector<ReplayCandidate> out;
  for (const auto& r : recordings) {
    if (r.provider.provider != provider || r.provider.model_id != model_id) continue;
    ReplayCandidate c;
    c.recording = &r;
    c.prompt_size = r.input.prompt.size();
    // first_text views the recording's own text, so the candidate is valid only while recordings
    // is unchanged.
    c.simple_first = simple_text(r.input.prompt, c.first_role, c.first_text);
    // The hash lets scoring reject a differing first message without comparing its text.
    c.first_hash = std::hash<std::string_view>{}(c.first_text);
    if (const auto* obj = r.input.options.if_object()) {
      // Only a numeric temperature counts; integer forms are widened to double, so 1 and 1.0
      // compare equal.
      if (const value* t = obj->if_contains("temperature"); t != nullptr && t->is_number()) {
        c.temperature = t->is_int64()    ? static_cast<double>(t->get_int64())
                        : t->is_uint64() ? static_cast<double>(t->get_uint64())
                                         : t->get_double();
      }
    }
    out.push_back(c);
  }
  return out;
}

core::Result<const Recording*> score_candidates(const std::vector<ReplayCandidate>& candidates,
                                                const core::CallOptions& options) {
  const auto& prompt = options.prompt;
  core::Role call_role = core::Role::User;
  std::string_view call_text;
  const bool call_simple = simple_text(prompt, call_role, call_text);
  // call_hash only matters when call_simple holds, as maybe_equal_first checks that first.
  const std::size_t call_hash = std::hash<std::string_view>{}(call_text);
  std::string call_scratch;
  std::string scratch;

  // A candidate whose first message may equal the call's: scored in full in the first pass.
  const auto maybe_equal_first = [&](const ReplayCandidate& c) {
    // True unless both first messages are simple and differ in role, hash or length; a hash match
    // is only a filter, since the full score still compares the messages.
    return !c.simple_first || !call_simple ||
           (c.first_role == call_role && c.first_hash == call_hash &&
            c.first_text.size() == call_text.size());
  };
  const auto score_of = [&](const ReplayCandidate& c) -> std::uint64_t {
    const std::size_t n = std::min(c.prompt_size, prompt.size());
    // Example: a 3-message call against a 5-message recording compares n = 3 messages; an empty
    // prompt on either side scores 0, which can never win.
    if (n == 0) return 0;
    std::uint64_t score = 0;
    if (!maybe_equal_first(c)) {
      score = common_prefix(call_text, c.first_text);  // i = 0, d = 0
    } else {
      const auto& recorded = c.recording->input.prompt;
      std::size_t i = 0;
      while (i < n && messages_equal(recorded[i], prompt[i])) ++i;
      const std::size_t d = std::min(n - 1, i);
      score =
          100 * static_cast<std::uint64_t>(i) +
          common_prefix(message_text(prompt[d], call_scratch), message_text(recorded[d], scratch));
    }
    // A zero score stays zero, so the temperature bonus alone never makes a candidate win.
    if (score == 0) return 0;
    // Temperature bonus: a recorded number must equal the call's; otherwise the call has none.
    if (c.temperature ? (options.temperature && *options.temperature == *c.temperature)
                      : !options.temperature) {
      ++score;
    }
    return score;
  };

  // The highest score wins, the earlier recording on a tie. Two passes give the same winner as
  // one scan in file order, but the first finds the recordings that share the call's first
  // message, whose score then rules out nearly every other one by its length bound alone, without
  // touching its text (on a large file that is most of the time a call takes).
  std::uint64_t best_score = 0;
  std::size_t best = candidates.size();
  const auto offer = [&](std::size_t index, std::uint64_t score) {
    // Ties go to the lower index, so the result does not depend on the order candidates are
    // offered in; a zero score is never taken.
    if (score > best_score || (score == best_score && score > 0 && index < best)) {
      best_score = score;
      best = index;
    }
  };
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (maybe_equal_first(candidates[k])) offer(k, score_of(candidates[k]));
  }
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const ReplayCandidate& c = candidates[k];
    if (maybe_equal_first(c)) continue;
    // A known-different candidate scores at most its shared first-text prefix plus the temperature
    // point. Example: best 205 at index 2, and candidate 7 with first texts of 300 and 150 bytes
    // gets bound 151, so it is skipped.
    const std::uint64_t bound = std::min(call_text.size(), c.first_text.size()) + 1;
    if (bound < best_score || (bound == best_score && k > best)) continue;
    offer(k, score_of(c));
  }
  // No candidate scored above zero, which includes an empty candidate list.
  if (best == candidates.size()) {
    return core::CoreError::invalid_argument("mock replay: no scoring match for this input");
  }
  return candidates[best].recording;
}

// Builds the candidates afresh on every call, unlike MockReplayModel, which builds them once in
// its constructor.
core::Result<const Recording*> score_recordings(std::string_view provider,
                                                std::string_view model_id,
                                                const core::CallOptions& options,
                                                const std::vector<Recording>& recordings) {
  return score_candidates(replay_candidates(provider, model_id, recordings), options);
}

MockReplayModel::MockReplayModel(std::string provider, std::string model_id,
                                 std::vector<Recording> recordings)
    : provider_(std::move(provider)),
      model_id_(std::move(model_id)),
      recordings_(std::move(recordings)),
      candidates_(replay_candidates(provider_, model_id_, recordings_)) {}

core::ProviderRecord MockReplayModel::provider_record() const {
  return minimal_provider_record(provider_, model_id_);
}

core::Result<const std::string*> MockReplayModel::response_body(
    const core::CallOptions& options) const {
  auto best = score_candidates(candidates_, options);
  if (!best.ok()) return best.error();
  const auto& exchanges = best.value()->exchanges;
  // Searched from the last exchange back, so a later successful retry wins over an earlier one;
  // failed, unfinished or non-2xx exchanges are passed over.
  for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it) {
    if (!it->finalized || it->error || !it->response) continue;
    if (it->response->status < 200 || it->response->status > 299) continue;
    // A 2xx exchange without a body ends the search with an error rather than trying an older
    // exchange.
    if (!it->response->body) {
      return core::CoreError::invalid_argument("mock replay: response has no body");
    }
    // The pointer refers into a recording held by this model, so it lives as long as the model.
    return &*it->response->body;
  }
  return core::CoreError::invalid_argument(
      "mock replay: recording has no successful (2xx, finalized, error-free) response");
}

core::Result<core::DoGenerateResult> MockReplayModel::generate_now(
    const core::CallOptions& options) const {
  auto body_text = response_body(options);
  if (!body_text.ok()) return body_text.error();
  auto parsed = core::json::parse_value(*body_text.value());
  if (!parsed.ok()) return core::CoreError::json_parse("mock replay: " + parsed.error().message());
  const value& body = parsed.value();
  const value* choices = member(body, "choices");
  const value* message = nullptr;
  // Only choices[0] is read; a missing or empty choices array, or a first choice without message,
  // is unsupported.
  if (choices != nullptr && choices->is_array() && !choices->get_array().empty()) {
    message = member(choices->get_array().front(), "message");
  }
  if (message == nullptr) {
    return core::CoreError::unsupported_functionality(
        "mock replay: response is not an OpenAI chat.completions body (no choices[0].message)");
  }
  core::DoGenerateResult result;
  // An empty or non-string content adds no text part.
  if (const auto* content = string_member(*message, "content"); content && !content->empty()) {
    result.content.emplace_back(core::LanguageModelContent::Text{std::string(*content), {}});
  }
  if (const value* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : calls->get_array()) {
      core::LanguageModelContent::ToolCall tc;
      // A missing id, name or arguments leaves that field empty, and the empty arguments still
      // pass through tool_input.
      if (const auto* id = string_member(call, "id")) tc.tool_call_id = std::string(*id);
      std::string_view args;
      if (const value* fn = member(call, "function")) {
        if (const auto* name = string_member(*fn, "name")) tc.tool_name = std::string(*name);
        if (const auto* a = string_member(*fn, "arguments")) args = *a;
      }
      tc.input = tool_input(args);
      result.content.emplace_back(std::move(tc));
    }
  }
  // choices is known to be a non-empty array here, since message was found in its first element.
  const auto* reason = string_member(choices->get_array().front(), "finish_reason");
  if (reason != nullptr) {
    result.finish_reason = map_finish_reason(*reason);
  } else {
    result.finish_reason = core::FinishReason{core::UnifiedFinishReason::Other, std::nullopt};
  }
  auto usage = read_usage(member(body, "usage"));
  if (!usage.ok()) return usage.error();
  result.usage = std::move(usage).value();
  // Response id and model come from the body's top level and stay unset when absent.
  if (const auto* id = string_member(body, "id")) result.response.id = std::string(*id);
  if (const auto* model = string_member(body, "model")) {
    result.response.model_id = std::string(*model);
  }
  return result;
}

core::Result<std::vector<core::StreamPart>> MockReplayModel::stream_parts_now(
    const core::CallOptions& options) const {
  auto body_text = response_body(options);
  if (!body_text.ok()) return body_text.error();
  using SP = core::StreamPart;
  std::vector<SP> parts;
  // StreamStart always comes first; every later part comes from walking the SSE events.
  parts.emplace_back(SP::StreamStart{});

  struct OpenTool {
    std::string id;
    std::string name;
    std::string args;
  };
  // Tool calls are kept by stream index, and order records first appearance so they close in that
  // order rather than by index.
  std::map<std::uint64_t, OpenTool> tools;
  std::vector<std::uint64_t> order;
  bool chat_shaped = false;
  bool metadata_sent = false;
  bool reasoning_open = false;
  bool text_open = false;
  std::optional<core::FinishReason> finish;
  core::Usage usage;

  // Reasoning is closed as soon as text or a tool call arrives, but text stays open until a
  // finish_reason or the end of the body.
  const auto close_reasoning = [&] {
    if (reasoning_open) parts.emplace_back(SP::ReasoningEnd{"reasoning-0", {}});
    reasoning_open = false;
  };
  // Closing ends reasoning, then text, then each open tool with a ToolInputEnd followed by its
  // full ToolCall built from the concatenated argument pieces.
  const auto close_all = [&] {
    close_reasoning();
    if (text_open) parts.emplace_back(SP::TextEnd{"0", {}});
    text_open = false;
    for (auto index : order) {
      OpenTool& t = tools[index];
      parts.emplace_back(SP::ToolInputEnd{t.id, {}});
      SP::ToolCall call;
      call.tool_call_id = t.id;
      call.tool_name = t.name;
      call.input = tool_input(t.args);
      parts.emplace_back(std::move(call));
    }
    tools.clear();
    order.clear();
  };

  std::string_view rest = *body_text.value();
  while (!rest.empty()) {
    const auto cut = rest.find("\n\n");
    std::string_view piece = trim(rest.substr(0, cut));
    // Without another blank line the rest is one last piece, and the loop then ends.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    // Only a leading data: prefix is removed; a piece that is not valid JSON after that, such as a
    // comment or an event: line, is skipped silently.
    if (piece.starts_with("data:")) piece = trim(piece.substr(5));
    if (piece.empty() || piece == "[DONE]") continue;
    auto parsed = core::json::parse_value(piece);
    if (!parsed.ok()) continue;
    const value& chunk = parsed.value();
    const value* choices = member(chunk, "choices");
    // Any chunk with a choices array marks the body as a chat stream; without one the whole replay
    // fails once the body is read.
    if (choices != nullptr && choices->is_array()) chat_shaped = true;
    // Metadata is emitted once, from the first chunk carrying an id or a model.
    if (!metadata_sent) {
      const auto* id = string_member(chunk, "id");
      const auto* model = string_member(chunk, "model");
      if (id != nullptr || model != nullptr) {
        SP::ResponseMetadata meta;
        if (id) meta.id = std::string(*id);
        if (model) meta.model_id = std::string(*model);
        parts.emplace_back(std::move(meta));
        metadata_sent = true;
      }
    }
    // A later usage chunk replaces an earlier one, and a bad count fails the whole replay.
    if (const value* u = member(chunk, "usage"); u != nullptr && !u->is_null()) {
      auto read = read_usage(u);
      if (!read.ok()) return read.error();
      usage = std::move(read).value();
    }
    if (choices == nullptr || !choices->is_array()) continue;
    for (const auto& choice : choices->get_array()) {
      // Only the first answer is replayed, as the whole reply keeps its first choice: with n > 1
      // the other answers would be spliced into the same blocks.
      if (!core::is_first_choice(member(choice, "index"))) continue;
      // A choice without delta is read as null, so every lookup in it finds nothing.
      static const value kNull;
      const value* delta_ptr = member(choice, "delta");
      const value& delta = delta_ptr ? *delta_ptr : kNull;
      // reasoning_content is preferred; reasoning is read only when reasoning_content is not a
      // string.
      const auto* reasoning = string_member(delta, "reasoning_content");
      if (reasoning == nullptr) reasoning = string_member(delta, "reasoning");
      if (reasoning != nullptr && !reasoning->empty()) {
        if (!reasoning_open) parts.emplace_back(SP::ReasoningStart{"reasoning-0", {}});
        parts.emplace_back(SP::ReasoningDelta{"reasoning-0", std::string(*reasoning), {}});
        reasoning_open = true;
      }
      if (const auto* content = string_member(delta, "content"); content && !content->empty()) {
        close_reasoning();
        if (!text_open) parts.emplace_back(SP::TextStart{"0", {}});
        parts.emplace_back(SP::TextDelta{"0", std::string(*content), {}});
        text_open = true;
      }
      if (const value* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
        close_reasoning();
        for (const auto& tc : calls->get_array()) {
          // A tool call without a usable index counts as index 0, so it continues the tool already
          // at index 0.
          std::uint64_t index = 0;
          if (const value* ix = member(tc, "index")) {
            if (ix->is_uint64()) {
              index = ix->get_uint64();
            } else if (ix->is_int64() && ix->get_int64() >= 0) {
              index = static_cast<std::uint64_t>(ix->get_int64());
            }
          }
          const value* fn = member(tc, "function");
          // id and name are taken only from a tool's first chunk; later chunks add only arguments.
          bool started_before = tools.contains(index);
          if (!started_before) {
            OpenTool t;
            if (const auto* id = string_member(tc, "id")) t.id = std::string(*id);
            if (fn != nullptr) {
              if (const auto* name = string_member(*fn, "name")) t.name = std::string(*name);
            }
            SP::ToolInputStart start;
            start.id = t.id;
            start.tool_name = t.name;
            parts.emplace_back(std::move(start));
            tools.emplace(index, std::move(t));
            order.push_back(index);
          }
          const boost::json::string* args = fn ? string_member(*fn, "arguments") : nullptr;
          // An empty arguments string is skipped on the first chunk but still emitted as a delta
          // on later ones.
          if (args != nullptr && (!args->empty() || started_before)) {
            OpenTool& t = tools[index];
            t.args.append(args->data(), args->size());
            parts.emplace_back(SP::ToolInputDelta{t.id, std::string(*args), {}});
          }
        }
      }
      // A finish_reason closes every open block at once, so a tool index seen after it starts a
      // fresh tool; a later finish_reason replaces the earlier one.
      if (const auto* reason = string_member(choice, "finish_reason")) {
        close_all();
        finish = map_finish_reason(*reason);
      }
    }
  }
  // Blocks still open when the body ends are closed here as well.
  close_all();
  if (!chat_shaped) {
    return core::CoreError::unsupported_functionality(
        "mock replay: response is not an OpenAI chat.completions SSE stream");
  }
  SP::Finish end;
  // A stream that never gave a finish_reason ends as Stop, whereas generate uses Other in that
  // case.
  end.finish_reason = finish ? *finish : core::FinishReason{core::UnifiedFinishReason::Stop, {}};
  end.usage = std::move(usage);
  parts.emplace_back(std::move(end));
  return parts;
}

boost::asio::awaitable<core::Result<core::DoGenerateResult>> MockReplayModel::do_generate(
    const core::CallOptions& options) const {
  co_return generate_now(options);
}

boost::asio::awaitable<core::Result<core::DoStreamResult>> MockReplayModel::do_stream(
    const core::CallOptions& options) const {
  auto parts = stream_parts_now(options);
  if (!parts.ok()) co_return parts.error();
  core::DoStreamResult out;
  // Parts are built in full first, so any error is returned here rather than midway through the
  // stream.
  out.stream = std::make_unique<PreparedStream>(std::move(parts).value());
  co_return out;
}

core::Result<std::shared_ptr<MockReplayModel>> mock_replay_model_from_jsonl(std::string_view text) {
  std::vector<Recording> recordings;
  std::size_t line_no = 0;
  while (true) {
    ++line_no;
    const auto nl = text.find('\n');
    // Each line holds one recording; CR endings and surrounding whitespace are removed, and blank
    // lines are skipped but still counted in line_no.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) {
      auto rec = read_recording(line);
      // The first bad line fails the whole load, named by its 1-based line number.
      if (!rec.ok()) {
        return core::CoreError::invalid_argument("recordings line " + std::to_string(line_no) +
                                                 ": " + rec.error().message());
      }
      recordings.push_back(std::move(rec).value());
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (recordings.empty()) return core::CoreError::invalid_argument("no recordings");
  // Provider and model are those of the first recording; recordings of any other provider or model
  // are kept but never match a call.
  std::string provider = recordings.front().provider.provider;
  std::string model = recordings.front().provider.model_id;
  return std::make_shared<MockReplayModel>(std::move(provider), std::move(model),
                                           std::move(recordings));
}

}  // namespace welko::engine
