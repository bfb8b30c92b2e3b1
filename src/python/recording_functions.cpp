#include "python/recording_functions.hpp"

#include <string>

#include "engine/recording/jsonl_recorder.hpp"
#include "engine/recording/mock_replay_model.hpp"
#include "engine/recording/recorder_slot.hpp"
#include "engine/recording/ring_recorder.hpp"
#include "engine/recording/session_registry.hpp"
#include "python/arg_binder.hpp"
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
  auto recorder = engine::JsonlRecorder::open(dir);
  std::string warning;
  if (!recorder->enabled()) warning = "welko recording disabled: " + recorder->open_error();
  engine::set_global_recorder(std::move(recorder));
  // Still installed (a recorder that records nothing) and still None: only a warning says so.
  if (!warning.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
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
  engine::set_global_recorder(std::move(ring).value());
  Py_RETURN_NONE;
}

PyObject* recording_stop(PyObject*) {
  engine::set_global_recorder(nullptr);
  Py_RETURN_NONE;
}

PyObject* recording_flush(PyObject*) {
  auto recorder = engine::current_recorder();
  if (!recorder) Py_RETURN_NONE;
  // The writer thread never takes the interpreter lock, so waiting with it held cannot deadlock.
  if (auto* jsonl = dynamic_cast<engine::JsonlRecorder*>(recorder.get())) {
    if (jsonl->flush_wait() == engine::FlushOutcome::TimedOut) {
      const std::string warning =
          "welko recording_flush timed out waiting for the writer of " + jsonl->path();
      if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0) return nullptr;
    }
  } else {
    recorder->flush();
  }
  Py_RETURN_NONE;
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
