#include "python/recording_functions.hpp"

#include <string>
#include <utility>

#include "engine/recording/jsonl_recorder.hpp"
#include "engine/recording/mock_replay_model.hpp"
#include "engine/recording/recorder_slot.hpp"
#include "engine/recording/ring_recorder.hpp"
#include "engine/recording/session_registry.hpp"
#include "python/arg_binder.hpp"
#include "python/entry.hpp"
#include "python/exceptions.hpp"
#include "python/model_object.hpp"

namespace welko::python {

namespace {

constexpr const char* kEnabledParams[] = {"enabled"};
constexpr const char* kSessionIdParams[] = {"session_id"};
constexpr const char* kDirParams[] = {"dir"};
constexpr const char* kCapParams[] = {"cap"};
constexpr const char* kJsonlParams[] = {"recordings_jsonl"};

PyObject* str_result(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Waits on the file writer answer Ctrl-C like every other wait: the handler runs here, with the
// interpreter lock held, and its exception ends the wait.
bool signal_raised() { return PyErr_CheckSignals() != 0; }

bool warn(const std::string& text) {
  return PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) == 0;
}

bool warn_lost(const engine::RecordingLosses& lost) {
  if (lost.records == 0) return true;
  return warn("welko recording lost " + std::to_string(lost.records) +
              (lost.records == 1 ? " record: " : " records: ") + lost.cause);
}

// Losses of a recorder given up on by a Ctrl-C that could not be reported beside the interrupt
// (the warnings filter turned the warning into an exception). The next recording call reports
// them. Guarded by the interpreter lock.
engine::RecordingLosses g_unreported;

// Reports the losses left by an interrupted call. False with an exception set.
bool warn_unreported() { return warn_lost(std::exchange(g_unreported, engine::RecordingLosses{})); }

// The end of a recording call that did its work: None, after the losses an earlier interrupted
// call left unreported.
PyObject* none_after_unreported() {
  if (!warn_unreported()) return nullptr;
  Py_RETURN_NONE;
}

// Reports the records the file recorder lost since the last report, in the form of the warning
// for a path that cannot be opened. False with an exception set when the warning was turned
// into one.
bool warn_losses(engine::JsonlRecorder& recorder) { return warn_lost(recorder.take_losses()); }

// Reports `lost` while the interrupt that caused it is set: the interrupt stays the call's
// exception. A warning the filter turns into an exception is kept for the next recording call.
void warn_beside_interrupt(engine::RecordingLosses lost) {
  if (lost.records == 0) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!warn_lost(lost)) {
    PyErr_Clear();
    g_unreported.records += lost.records;
    g_unreported.cause = std::move(lost.cause);
  }
  PyErr_Restore(type, value, tb);
}

// Lets go of a recorder taken out of the slot. A file recorder that nothing else holds is closed
// here, where the wait is bounded and answers Ctrl-C, and what it lost is reported, with the
// interrupt when Ctrl-C ended the wait; one still held by running calls is closed by the last of
// them. False with an exception set.
bool retire(std::shared_ptr<core::Recorder> old) {
  auto jsonl = std::dynamic_pointer_cast<engine::JsonlRecorder>(std::move(old));
  if (!jsonl) return true;
  if (jsonl.use_count() == 1 &&
      jsonl->close_wait(signal_raised) == engine::CloseOutcome::Interrupted) {
    // Given up on: what its writer still held is counted lost. Releasing it does not wait again.
    warn_beside_interrupt(jsonl->take_losses());
    return false;
  }
  return warn_losses(*jsonl);
}

// Runs at interpreter exit (registered with atexit by the first init_recording): the installed
// file recorder is closed so that what is queued reaches the file, within the flush bound even
// when its writer is stuck.
PyObject* recording_at_exit(PyObject*) {
  if (!retire(engine::exchange_global_recorder(nullptr))) return nullptr;
  return none_after_unreported();
}

PyMethodDef kAtExitDef = {"_welko_recording_at_exit", WELKO_NOARGS_METH(recording_at_exit),
                          METH_NOARGS, nullptr};

bool register_at_exit() {
  static bool registered = false;
  if (registered) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* fn = PyCFunction_New(&kAtExitDef, nullptr);
  PyObject* done = fn == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "O", fn);
  Py_XDECREF(fn);
  Py_DECREF(atexit);
  if (done == nullptr) return false;
  Py_DECREF(done);
  registered = true;
  return true;
}

}  // namespace

PyObject* init_session_store(PyObject*) {
  engine::install_session_store();
  Py_RETURN_NONE;
}

PyObject* init_session_infer(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"init_session_infer()", kEnabledParams, 1, 1}, args, kwargs, bound)) {
    return nullptr;
  }
  bool enabled = false;
  if (!arg_bool("enabled", bound[0], enabled)) return nullptr;
  engine::install_session_inferer(enabled);
  Py_RETURN_NONE;
}

PyObject* session_calls(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"session_calls()", kSessionIdParams, 1, 1}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view id;
  if (!arg_str("session_id", bound[0], id)) return nullptr;
  return str_result(engine::write_session_calls(engine::query_session_calls(id)));
}

PyObject* list_sessions(PyObject*) {
  return str_result(engine::write_session_views(engine::query_list_sessions()));
}

PyObject* init_recording(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"init_recording()", kDirParams, 1, 1}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view dir;
  if (!arg_str("dir", bound[0], dir)) return nullptr;
  if (!register_at_exit()) return nullptr;
  auto recorder = engine::JsonlRecorder::open(dir);
  std::string warning;
  if (!recorder->enabled()) warning = "welko recording disabled: " + recorder->open_error();
  if (!retire(engine::exchange_global_recorder(std::move(recorder)))) return nullptr;
  // Still installed (a recorder that records nothing) and still None: only a warning says so.
  if (!warning.empty() && !warn(warning)) return nullptr;
  return none_after_unreported();
}

PyObject* init_recording_ring(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"init_recording_ring()", kCapParams, 1, 0}, args, kwargs, bound)) {
    return nullptr;
  }
  std::uint64_t cap = engine::kDefaultRingCapacity;
  if (bound[0] != nullptr && bound[0] != Py_None && !arg_u64("cap", bound[0], cap)) {
    return nullptr;
  }
  auto ring = engine::make_ring_recorder(cap);
  if (!ring.ok()) return raise_core_error(ring.error());
  if (!retire(engine::exchange_global_recorder(std::move(ring).value()))) return nullptr;
  return none_after_unreported();
}

PyObject* recording_stop(PyObject*) {
  if (!retire(engine::exchange_global_recorder(nullptr))) return nullptr;
  return none_after_unreported();
}

PyObject* recording_flush(PyObject*) {
  auto recorder = engine::current_recorder();
  if (!recorder) return none_after_unreported();
  // The writer thread never takes the interpreter lock, so waiting with it held cannot deadlock.
  if (auto* jsonl = dynamic_cast<engine::JsonlRecorder*>(recorder.get())) {
    switch (jsonl->flush_wait(signal_raised)) {
      case engine::FlushOutcome::Interrupted:
        return nullptr;
      case engine::FlushOutcome::TimedOut:
        if (!warn("welko recording_flush timed out waiting for the writer of " + jsonl->path())) {
          return nullptr;
        }
        break;
      default:
        break;
    }
    if (!warn_losses(*jsonl)) return nullptr;
  } else {
    recorder->flush();
  }
  return none_after_unreported();
}

PyObject* mock_replay(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* bound[1];
  if (!bind_args(Signature{"mock_replay()", kJsonlParams, 1, 1}, args, kwargs, bound)) {
    return nullptr;
  }
  std::string_view text;
  if (!arg_str("recordings_jsonl", bound[0], text)) return nullptr;
  auto model = engine::mock_replay_model_from_jsonl(text);
  if (!model.ok()) return raise_core_error(model.error());
  return new_model_object(std::move(model).value());
}

}  // namespace welko::python
