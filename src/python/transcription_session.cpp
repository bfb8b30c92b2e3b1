#include "python/transcription_session.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <mutex>

#include "core/json/json_reader.hpp"
#include "core/out_of_memory.hpp"
#include "core/records/generate_options_reader.hpp"
#include "core/records/media_audio.hpp"
#include "core/records/member_fields.hpp"
#include "core/records/tool_reader.hpp"
#include "core/runtime/bounded_channel.hpp"
#include "engine/transcription/session_driver.hpp"
#include "python/arg_binder.hpp"
#include "python/entry.hpp"
#include "python/exceptions.hpp"
#include "python/json_args.hpp"
#include "python/media_classes.hpp"
#include "python/py_class.hpp"

namespace welko::python {

namespace {

namespace asio = boost::asio;
using AudioSender = core::ChannelSender<core::DataContent>;

// How often a waiting next_part, or a refused push waiting for the session's end, looks for a
// pending signal (Ctrl-C).
constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// The options of start_transcription_session.
struct SessionOpts {
  std::optional<core::InputAudioFormat> input_audio_format;
  std::optional<core::ProviderOptionsMap> provider_options;
  std::optional<core::HeaderMap> headers;
  std::optional<bool> include_raw_chunks;
  std::optional<core::TimeoutConfiguration> timeout;
};

constexpr auto kOpt = core::json::Presence::Optional;
constexpr core::json::Field kSessionFields[] = {{"input_audio_format", kOpt},
                                                {"provider_options", kOpt},
                                                {"headers", kOpt},
                                                {"include_raw_chunks", kOpt},
                                                {"timeout", kOpt}};
constexpr core::json::StructDesc kSessionOpts{"struct SessionOpts",
                                              "struct SessionOpts with 5 elements", kSessionFields};

bool read(core::json::Reader& r, SessionOpts& out) {
  using O = SessionOpts;
  return core::read_members<kSessionOpts, &O::input_audio_format, &O::provider_options, &O::headers,
                            &O::include_raw_chunks, &O::timeout>(r, out, core::ReadOptionsField{});
}

// The audio channel's receiving end as the model's audio source. next() hands out the receive
// operation itself, which holds the channel state: the source may be destroyed while it waits.
class ChannelAudio final : public core::AsyncStream<core::DataContent> {
 public:
  explicit ChannelAudio(core::ChannelReceiver<core::DataContent> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<core::DataContent>> next() override { return rx_.receive(); }

 private:
  core::ChannelReceiver<core::DataContent> rx_;
};

struct SessionState {
  core::AbortSignal driver_token;
  std::mutex slot_mu;
  std::shared_ptr<AudioSender> audio;  // guarded by slot_mu; empty after input_done / close
  std::mutex push_mu;                  // one send at a time (the channel has one producer)
  std::mutex next_mu;                  // next_part callers one at a time, in arrival order
  std::shared_ptr<engine::SessionPartsQueue> parts;
  std::shared_ptr<core::DetachedProducer> driver;

  ~SessionState() {
    // A session dropped without close(): stop the driver and the model's stream (its socket). A
    // start that failed half-way disposes of a state whose queue or driver was never made.
    driver_token.cancel();
    if (parts) parts->close_receiver();
    if (driver) driver->cancel();
  }
};

struct SessionObject : ObjectBase {
  struct Fields {
    std::shared_ptr<SessionState> state;
  } fields;
};

PyTypeObject* g_session_type = nullptr;

SessionObject* self_session(PyObject* self) { return reinterpret_cast<SessionObject*>(self); }

PyObject* raise_other(const char* message) {
  return raise_core_error(core::CoreError::other(message));
}

// Holds the interpreter lock released for its scope.
class Unlocked {
 public:
  Unlocked() : state_(PyEval_SaveThread()) {}
  ~Unlocked() { PyEval_RestoreThread(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

// Raises the session's failure, once it has failed, as next_part reports it (the failing item's
// error; the out-of-memory error for a driver that memory ran out for), and returns true; false
// while it runs or once it ended well. What ended a session is what its other calls report, not
// a mere end. Taking the failure allocates nothing (it was kept when it happened, and the
// out-of-memory error never fails to be made); only the Python exception may.
bool raise_session_failure(const SessionState& st) {
  const engine::SessionPartsQueue::Failure failure = st.parts->failure();
  if (failure.item) {
    raise_core_error(failure.item->error());
    return true;
  }
  if (failure.abandoned) {
    raise_core_error(core::out_of_memory_error());
    return true;
  }
  return false;
}

asio::awaitable<void> send_one(AudioSender* sender, core::DataContent item, bool* accepted) {
  *accepted = co_await sender->send(std::move(item));
}

// Sends on a private io_context run by this (foreign) thread: the channel posts its completion
// there, so the wait costs no runtime thread. A send that failed (std::bad_alloc: the channel
// could not make room for the item) is rethrown here, never taken for a session that ended: the
// item was not queued, and the caller must learn so. The context is run until it has no work
// left, also after a handler threw, since the channel may still hold the send's completion.
bool send_blocking(AudioSender& sender, core::DataContent item) {
  asio::io_context ctx(1);
  bool accepted = false;
  std::exception_ptr failed;
  asio::co_spawn(ctx, send_one(&sender, std::move(item), &accepted),
                 [&failed](std::exception_ptr e) {
                   if (e) failed = e;
                 });
  for (;;) {
    try {
      ctx.run();
      break;
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
  return accepted;
}

constexpr const char* kPushParams[] = {"data"};
// How long a refused push waits for the session's driver to say how the session ended (it ends
// within moments of its audio side).
constexpr std::chrono::milliseconds kRefusedPushSettleLimit{1000};

// Waits, without the interpreter lock, until the driver has said how the session ended (or the
// limit passed), in slices so that Ctrl-C is answered between them. False with the signal
// handler's exception set when one raised; true otherwise, however the wait ended.
bool wait_session_settled(SessionState& st) {
  const auto deadline = std::chrono::steady_clock::now() + kRefusedPushSettleLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    bool settled = false;
    {
      Unlocked unlocked;
      settled = st.parts->wait_settled(
          std::clamp(left, std::chrono::milliseconds(0), kSignalCheckInterval));
    }
    if (settled || std::chrono::steady_clock::now() >= deadline) return true;
    if (PyErr_CheckSignals() != 0) return false;
  }
}

PyObject* push_audio(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"TranscriptionSession.push_audio()", kPushParams, 1, 1}, args, kwargs,
                 bound)) {
    return nullptr;
  }
  std::string_view data;
  if (!arg_bytes("data", bound[0], data)) return nullptr;
  SessionObject* obj = self_session(self);
  SharedBorrow borrow(obj);
  std::shared_ptr<SessionState> st = obj->fields.state;
  std::shared_ptr<AudioSender> sender;
  {
    std::lock_guard g(st->slot_mu);
    sender = st->audio;
  }
  if (!sender) return raise_other("audio input already finished");
  // A session that failed takes no more audio, even while its model's audio source still stands.
  if (raise_session_failure(*st)) return nullptr;
  core::DataContent item;
  item.value = core::BinaryData::Binary{core::Bytes(data.begin(), data.end())};
  bool accepted = false;
  {
    Unlocked unlocked;
    std::lock_guard g(st->push_mu);
    accepted = send_blocking(*sender, std::move(item));
    // The last copy of the sending end may be this one (after input_done): dropping it here,
    // without the interpreter lock, ends the audio.
    sender.reset();
  }
  if (!accepted) {
    // Refused: the session ended, or failed, maybe while the push waited. Its audio side closes a
    // moment before the driver keeps the failure that closed it: the driver's word is waited for,
    // briefly, so that a failure is never reported as a mere end.
    if (!wait_session_settled(*st)) return nullptr;
    if (raise_session_failure(*st)) return nullptr;
    return raise_other("session ended");
  }
  Py_RETURN_NONE;
}

PyObject* input_done(PyObject* self) {
  SessionObject* obj = self_session(self);
  SharedBorrow borrow(obj);
  std::shared_ptr<AudioSender> taken;
  {
    std::lock_guard g(obj->fields.state->slot_mu);
    taken = std::move(obj->fields.state->audio);
  }
  Py_RETURN_NONE;
}

constexpr const char* kNextParams[] = {"timeout_ms"};

PyObject* next_part(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"TranscriptionSession.next_part()", kNextParams, 1, 0}, args, kwargs,
                 bound)) {
    return nullptr;
  }
  std::optional<std::chrono::milliseconds> limit;
  if (bound[0] != nullptr) {
    std::int64_t ms = 0;
    if (!arg_i64("timeout_ms", bound[0], ms)) return nullptr;
    if (ms >= 0) limit = std::chrono::milliseconds(ms);
  }
  SessionObject* obj = self_session(self);
  SharedBorrow borrow(obj);
  std::shared_ptr<SessionState> st = obj->fields.state;
  std::optional<engine::SessionPartItem> item;
  engine::SessionPartsQueue::Pop got = engine::SessionPartsQueue::Pop::TimedOut;
  // Callers are served one at a time, in arrival order; the lock is taken without the interpreter
  // lock, so a caller waiting for it never blocks the one holding it.
  std::unique_lock<std::mutex> turn;
  {
    Unlocked unlocked;
    turn = std::unique_lock<std::mutex>(st->next_mu);
  }
  const bool bounded = limit.has_value();
  const auto deadline =
      std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  // The wait runs in slices so that Ctrl-C (a pending signal handler) is answered between them.
  for (;;) {
    auto slice = kSignalCheckInterval;
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(0), slice);
    }
    {
      Unlocked unlocked;
      got = st->parts->pop_wait(slice, item);
    }
    if (got != engine::SessionPartsQueue::Pop::TimedOut) break;
    if (bounded && std::chrono::steady_clock::now() >= deadline) break;
    if (PyErr_CheckSignals() != 0) return nullptr;
  }
  turn.unlock();
  switch (got) {
    case engine::SessionPartsQueue::Pop::TimedOut:
      return raise_core_error(core::CoreError::timeout("no transcription part within timeout"));
    case engine::SessionPartsQueue::Pop::End:
      Py_RETURN_NONE;
    case engine::SessionPartsQueue::Pop::Abandoned:
      return raise_core_error(core::out_of_memory_error());
    case engine::SessionPartsQueue::Pop::Item:
      break;
  }
  if (!item->ok()) return raise_core_error(item->error());
  const std::string& text = item->value();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* close_session(PyObject* self) {
  SessionObject* obj = self_session(self);
  SharedBorrow borrow(obj);
  std::shared_ptr<AudioSender> taken;
  {
    std::lock_guard g(obj->fields.state->slot_mu);
    taken = std::move(obj->fields.state->audio);
  }
  obj->fields.state->driver_token.cancel();
  Py_RETURN_NONE;
}

PyMethodDef kSessionMethods[] = {
    {"push_audio", WELKO_KW_METH(push_audio), METH_VARARGS | METH_KEYWORDS,
     "push_audio($self, data)\n--\n\n"
     "Push one binary audio chunk. Blocks while the internal channel is\n"
     "full (backpressure)."},
    {"input_done", WELKO_NOARGS_METH(input_done), METH_NOARGS,
     "input_done($self)\n--\n\n"
     "Signal end-of-audio (idempotent)."},
    {"next_part", WELKO_KW_METH(next_part), METH_VARARGS | METH_KEYWORDS,
     "next_part($self, timeout_ms=...)\n--\n\n"
     "Pull the next transcription part (JSON string). Returns None when the\n"
     "stream ended normally. Raises on error \xE2\x80\x94 including APITimeoutError\n"
     "(an WelkoError subclass) when no part arrives within `timeout_ms`\n"
     "(the session stays live, call again). `timeout_ms`: >0 wait at most;\n"
     "0 immediate poll; negative = wait indefinitely."},
    {"close", WELKO_NOARGS_METH(close_session), METH_NOARGS,
     "close($self)\n--\n\n"
     "Terminate the session (aborts the driver). Further push/next fail."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSessionSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A live streaming-transcription session. Push audio chunks with\n"
                    "`push_audio`, mark end-of-audio with `input_done`, then pull transcription\n"
                    "parts with `next_part`. Mirrors the C-ABI session shape, built natively on\n"
                    "core channels.")},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<SessionObject>)},
    {Py_tp_methods, kSessionMethods},
    {0, nullptr},
};

PyType_Spec kSessionSpec = {"welko.TranscriptionSession", sizeof(SessionObject), 0,
                            Py_TPFLAGS_DEFAULT, kSessionSlots};

constexpr const char* kStartParams[] = {"model", "opts_json"};

}  // namespace

int add_transcription_session_class(PyObject* module) {
  if (g_session_type == nullptr) {
    g_session_type = create_class(module, &kSessionSpec, "TranscriptionSession");
  }
  return g_session_type ? 0 : -1;
}

PyObject* start_transcription_session(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[2];
  if (!bind_args(Signature{"start_transcription_session()", kStartParams, 2, 1}, args, kwargs,
                 bound)) {
    return nullptr;
  }
  TranscriptionModelObject* model = as_transcription_model(bound[0]);
  if (model == nullptr) {
    fail_arg_type("model", "TranscriptionModel", bound[0]);
    return nullptr;
  }
  std::optional<std::string_view> opts_json;
  if (!arg_opt_str("opts_json", bound[1], opts_json)) return nullptr;
  SessionOpts opts;
  if (opts_json && !is_absent_json(*opts_json)) {
    auto parsed = core::json::from_text<SessionOpts>(*opts_json);
    if (!parsed.ok()) {
      return raise_core_error(
          core::CoreError::invalid_argument("invalid opts_json: " + parsed.error().message()));
    }
    opts = std::move(parsed).value();
  }
  auto [audio_tx, audio_rx] =
      core::make_bounded_channel<core::DataContent>(engine::kSessionAudioCapacity);
  core::TranscriptionStreamOptions stream_options;
  stream_options.audio = std::make_unique<ChannelAudio>(std::move(audio_rx));
  if (opts.input_audio_format) stream_options.input_audio_format = *opts.input_audio_format;
  stream_options.provider_options = std::move(opts.provider_options);
  stream_options.headers = std::move(opts.headers);
  stream_options.include_raw_chunks = opts.include_raw_chunks.value_or(false);
  stream_options.timeout = opts.timeout;

  auto state = std::make_shared<SessionState>();
  state->audio = std::make_shared<AudioSender>(std::move(audio_tx));
  state->parts = std::make_shared<engine::SessionPartsQueue>(engine::kSessionPartsCapacity);
  state->driver = engine::spawn_transcription_session(
      model->fields.model, std::move(stream_options), state->parts, state->driver_token);
  PyObject* o = new_instance<SessionObject>(g_session_type, std::move(state));
  if (o == nullptr) return raise_panic("failed to create a TranscriptionSession object");
  return o;
}

}  // namespace welko::python
