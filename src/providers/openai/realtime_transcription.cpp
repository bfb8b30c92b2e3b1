/*
 * Runs a live transcription over one WebSocket. do_stream connects, sends the session.update and
 * returns a RealtimeStream over a shared RealtimeState. Each next() first drains the queued parts.
 * It then alternates between forwarding audio items, fetched one at a time by a detached
 * fetch_audio task that wakes the socket wait, and turning server JSON events into parts. A
 * completion or error event, a failed send or receive, a lost fetch or a closed socket queues a
 * last item and ends the state; next() then returns what is queued, and after that nothing.
 */
#include "providers/openai/realtime_transcription.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/out_of_memory.hpp"
#include "core/text/base64.hpp"
#include "providers/openai/media_common.hpp"
#include "providers/openai/transcription_model.hpp"
#include "providers/openai/transcription_options.hpp"
#include "transport/ws/ws_connection.hpp"

namespace welko::providers::openai {

namespace asio = boost::asio;
using Part = core::TranscriptionStreamPart;

std::string realtime_transcription_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  constexpr std::string_view kSuffix = "/realtime?intent=transcription";
  if (base_url.substr(0, 8) == "https://") {
    return "wss://" + std::string(base_url.substr(8)) + std::string(kSuffix);
  }
  if (base_url.substr(0, 7) == "http://") {
    return "ws://" + std::string(base_url.substr(7)) + std::string(kSuffix);
  }
  return std::string(base_url) + std::string(kSuffix);
}

std::string session_update_text(std::string_view model_id, const core::InputAudioFormat& format,
                                const std::optional<std::string>& language,
                                const std::optional<std::vector<std::string>>& include) {
  std::string out;
  core::json::JsonWriter w(out);
  // Layout: the session holds its type, audio.input (format, transcription, turn_detection set to
  // null) and the optional include array. The stream marks the end of the audio itself, with an
  // explicit commit.
  w.begin_object();
  w.member_string("type", "session.update");
  w.key("session");
  w.begin_object();
  w.member_string("type", "transcription");
  w.key("audio");
  w.begin_object();
  w.key("input");
  w.begin_object();
  w.key("format");
  w.begin_object();
  w.member_string("type", format.format_type);
  // The rate is written only when the format carries one.
  if (format.rate) {
    w.key("rate");
    w.u64(*format.rate);
  }
  w.end_object();
  w.key("transcription");
  w.begin_object();
  w.member_string("model", model_id);
  if (language) w.member_string("language", *language);
  w.end_object();
  w.member_null("turn_detection");
  w.end_object();
  w.end_object();
  if (include) {
    w.key("include");
    w.begin_array();
    for (const auto& s : *include) w.string(s);
    w.end_array();
  }
  w.end_object();
  w.end_object();
  return out;
}

std::string audio_append_text(const core::DataContent& chunk) {
  std::string out = R"({"type":"input_audio_buffer.append","audio":")";
  if (const auto* bin = std::get_if<core::BinaryData::Binary>(&chunk.value)) {
    // Raw bytes are base64-encoded in place after the opening quote. Base64 output needs no JSON
    // escaping, so the closing quote is appended directly.
    core::append_base64(out, bin->bytes.data(), bin->bytes.size());
    out += "\"}";
    return out;
  }
  // Base64 text is sent as it is, escaped as any JSON string.
  out.resize(out.size() - 1);
  // The opening quote was dropped just above because this call writes the quoted string itself.
  core::json::write_escaped_string(out, std::get<core::BinaryData::Base64>(chunk.value).text);
  out += "}";
  return out;
}

namespace {

core::CoreError socket_closed_error() {
  core::ApiCallInfo info;
  info.message = "realtime transcription socket closed before completion";
  return core::CoreError::api_call(std::move(info));
}

std::optional<std::string> str_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// What the part stream holds; shared with the audio fetch in flight, which writes its item here.
struct RealtimeState {
  // This is set until end() and reset by every end. next() touches the socket only while ended is
  // false.
  std::optional<transport::ws::WsConnection> conn;
  core::AsyncStreamPtr<core::DataContent> audio;
  std::optional<std::string> language;
  bool include_raw = false;
  // Set once the StreamStart part has been returned, so that part comes out exactly once.
  bool started = false;
  bool ended = false;
  // Set when the source yields no item; no fetch is started after that.
  bool audio_finished = false;
  bool commit_sent = false;
  // Set while a fetch task is in flight, which keeps fetches to one at a time.
  bool fetching = false;
  // Set while audio_item holds a fetch result that next() has not yet consumed.
  bool audio_ready = false;
  bool audio_lost = false;  // the fetch in flight ended unfinished (memory ran out)
  // When empty while audio_ready is set, the audio source has ended.
  std::optional<core::DataContent> audio_item;
  // Parts and errors waiting for next(). The queue is drained before ended is checked, so items
  // queued when the stream ends still reach the consumer.
  std::deque<core::TranscriptionStreamItem> queue;

  asio::any_io_executor ex;  // the connection's

  // Drops the audio source (its feeders see the receiving side gone) and the socket. With
  // `handshake`, the socket is first closed with a Close frame by a detached task, so that the
  // parts already queued reach the consumer without waiting for the peer's answer.
  void end(bool handshake = false);
};

asio::awaitable<void> close_and_drop(transport::ws::WsConnection conn) {
  co_await transport::ws::ws_close(conn);
}

void RealtimeState::end(bool handshake) {
  ended = true;
  if (handshake && conn) {
    // The connection is moved into the detached task, which owns it until the Close exchange is
    // over; the reset below destroys only the moved-from object.
    asio::co_spawn(ex, close_and_drop(std::move(*conn)), asio::detached);
  }
  conn.reset();
  audio.reset();
}

// One audio item fetched on the connection's executor; the receive waits on it and on the socket
// at once through ws_wake. A fetch that ends unfinished (its frame destroyed by an exception, or
// by Asio dropping the handler that was to resume it, when memory ran out) says so the same way:
// the stream would otherwise wait for audio that never comes, and the server for its commit.
asio::awaitable<void> fetch_audio(std::shared_ptr<RealtimeState> st) {
  // The guard runs when the frame is destroyed. done is still false only if the awaited next()
  // never returned; the guard then flags the audio as lost and wakes the receive. The wake is
  // wrapped because a destructor must not throw.
  struct LostUnlessDone {
    RealtimeState* st;
    bool done = false;
    ~LostUnlessDone() {
      if (done) return;
      st->fetching = false;
      st->audio_lost = true;
      try {
        if (st->conn) transport::ws::ws_wake(*st->conn);
      } catch (...) {
      }
    }
  } guard{st.get()};
  // A null source, already dropped by end, finishes at once with nothing to report.
  core::AsyncStream<core::DataContent>* source = st->audio.get();
  if (source == nullptr) {
    guard.done = true;
    co_return;
  }
  auto item = co_await source->next();
  guard.done = true;
  // fetching is cleared before the ended check, so a late fetch leaves no stale flag. After an
  // end, the item is simply discarded.
  st->fetching = false;
  if (st->ended) co_return;
  st->audio_item = std::move(item);
  st->audio_ready = true;
  // Wakes the pending ws_receive_or_wake so that next() sees audio_ready.
  if (st->conn) transport::ws::ws_wake(*st->conn);
}

class RealtimeStream final : public core::AsyncStream<core::TranscriptionStreamItem> {
 public:
  explicit RealtimeStream(std::shared_ptr<RealtimeState> st) : st_(std::move(st)) {}
  // Ends without a Close handshake: the socket and the audio source are dropped at once. A fetch
  // still in flight finds ended set and discards its item.
  ~RealtimeStream() override { st_->end(); }

  asio::awaitable<std::optional<core::TranscriptionStreamItem>> next() override {
    // The local copy keeps the shared state alive across the awaits below.
    auto st = st_;
    for (;;) {
      if (!st->queue.empty()) {
        auto item = std::move(st->queue.front());
        st->queue.pop_front();
        co_return item;
      }
      if (st->ended) co_return std::nullopt;
      if (!st->started) {
        st->started = true;
        // StreamStart is returned before any audio is forwarded.
        co_return core::TranscriptionStreamItem(Part{Part::StreamStart{}});
      }
      if (st->audio_lost) {
        fail(core::out_of_memory_error());
        // fail queues the error and ends the state, so the next pass returns the error and the
        // pass after that returns nullopt.
        continue;
      }
      // Starts at most one fetch at a time: none while an earlier fetch is in flight or its result
      // waits to be sent, and none once the source has run dry.
      if (!st->audio_finished && !st->fetching && !st->audio_ready) {
        st->fetching = true;
        asio::co_spawn(co_await asio::this_coro::executor, fetch_audio(st), asio::detached);
      }
      // The predicate lets the receive return Woken as soon as audio is ready or the fetch is
      // lost, instead of waiting only for a frame.
      const std::function<bool()> woken = [st] { return st->audio_ready || st->audio_lost; };
      auto r = co_await transport::ws::ws_receive_or_wake(*st->conn, woken);
      if (!r.ok()) {
        fail(r.error());
        continue;
      }
      using Kind = transport::ws::WsReceived::Kind;
      if (r->kind == Kind::Woken) {
        // A lost fetch is handled at the top of the loop, which fails with an out-of-memory error.
        if (st->audio_lost) continue;
        st->audio_ready = false;
        std::optional<core::DataContent> item = std::move(st->audio_item);
        st->audio_item.reset();
        core::Status sent = core::ok_status();
        if (item) {
          const std::string message = audio_append_text(*item);
          sent = co_await transport::ws::ws_send(*st->conn, message);
        } else {
          // An empty item means the source is exhausted. The source is released and the commit is
          // sent once; after that, only server events are awaited.
          st->audio_finished = true;
          st->audio.reset();
          if (!st->commit_sent) {
            st->commit_sent = true;
            sent = co_await transport::ws::ws_send(*st->conn, kAudioCommitText);
          }
        }
        if (!sent.ok()) fail(sent.error());
        continue;
      }
      // The socket closed before any completion or error event, so the transcript is incomplete
      // and the stream fails.
      if (r->kind == Kind::End) {
        fail(socket_closed_error());
        continue;
      }
      // Binary frames and text that does not parse as JSON are skipped without ending the stream.
      if (r->message.binary) continue;
      auto parsed = core::json::parse_value(r->message.data);
      if (!parsed.ok()) continue;
      handle_event(std::move(parsed).value());
    }
  }

 private:
  void fail(core::CoreError error) {
    st_->queue.emplace_back(std::move(error));
    st_->end();
  }

  void handle_event(boost::json::value event) {
    auto st = st_;
    // With include_raw, every parsed event is queued raw before its typed part, including events
    // of unknown type and events that are not objects.
    if (st->include_raw) st->queue.emplace_back(Part{Part::Raw{event}});
    const auto* obj = event.if_object();
    if (obj == nullptr) return;
    const auto type = str_member(*obj, "type");
    if (!type) return;
    if (*type == "conversation.item.input_audio_transcription.delta") {
      // A missing item_id stays empty, and a missing delta becomes "".
      st->queue.emplace_back(Part{Part::TranscriptDelta{
          str_member(*obj, "item_id"), str_member(*obj, "delta").value_or(""), std::nullopt}});
    } else if (*type == "conversation.item.input_audio_transcription.completed") {
      std::string text = str_member(*obj, "transcript").value_or("");
      // A completion gives two parts: the final transcript, then Finish with the same text and the
      // language from the options. The state then ends with a Close handshake, so later events are
      // never read.
      st->queue.emplace_back(
          Part{Part::TranscriptFinal{str_member(*obj, "item_id"), text, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt}});
      st->queue.emplace_back(
          Part{Part::Finish{std::move(text), {}, st->language, std::nullopt, std::nullopt}});
      st->end(true);
    } else if (*type == "error") {
      // This default message is kept when the event has no string error.message.
      std::string message = "realtime transcription error";
      if (const auto* e = obj->if_contains("error"); e && e->is_object()) {
        if (auto m = str_member(e->get_object(), "message")) message = std::move(*m);
      }
      core::ApiCallInfo info;
      info.message = std::move(message);
      st->queue.emplace_back(core::CoreError::api_call(std::move(info)));
      st->end(true);
    }
  }

  std::shared_ptr<RealtimeState> st_;
};

}  // namespace

boost::asio::awaitable<core::Result<core::TranscriptionStreamResult>>
OpenAITranscriptionModel::do_stream(core::TranscriptionStreamOptions&& options) const {
  core::TranscriptionStreamOptions owned = std::move(options);
  // Only realtime models stream; any other model fails before a connection is opened.
  if (!is_realtime_transcription_model(state_.model_id)) {
    co_return core::CoreError::unsupported_functionality(
        "streaming transcription is not supported by `" + state_.model_id +
        "` (realtime models such as gpt-realtime-whisper only)");
  }
  const auto o = openai_transcription_provider_options(owned.provider_options);
  const std::string url = realtime_transcription_url(state_.settings.base_url);
  std::string update =
      session_update_text(state_.model_id, owned.input_audio_format, o.language, o.include);
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& [name, value] : openai_transcription_headers(state_.settings, owned.headers)) {
    headers.emplace_back(name, value);
  }
  // Arguments are built first: g++ 12 mishandles temporaries with destructors inside an awaited
  // expression.
  auto connecting =
      transport::ws::ws_connect(url, std::move(headers), {}, owned.timeout, owned.abort_signal);
  // A failed connect or a failed session.update send is returned as an error, before any stream or
  // shared state exists.
  auto conn = co_await std::move(connecting);
  if (!conn.ok()) co_return conn.error();
  auto sent = co_await transport::ws::ws_send(*conn, update);
  if (!sent.ok()) co_return sent.error();
  auto st = std::make_shared<RealtimeState>();
  st->ex = co_await asio::this_coro::executor;
  // The state is built only after the update is sent. The stream owns it from here, and each fetch
  // task it spawns holds a share.
  st->conn.emplace(std::move(conn).value());
  st->audio = std::move(owned.audio);
  st->language = o.language;
  st->include_raw = owned.include_raw_chunks;
  core::TranscriptionStreamResult result;
  result.stream = std::make_unique<RealtimeStream>(std::move(st));
  // request_body reports the session.update text that was sent.
  result.request_body = std::move(update);
  result.response.timestamp = now_rfc3339();
  result.response.model_id = state_.model_id;
  co_return result;
}

}  // namespace welko::providers::openai
