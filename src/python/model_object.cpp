#include "python/model_object.hpp"

#include <string>
#include <variant>
#include <vector>

#include "core/language_model.hpp"
#include "core/records/text_results.hpp"
#include "core/runtime/driven_producer.hpp"
#include "core/runtime/heap_trim.hpp"
#include "engine/generation/object_generation.hpp"
#include "engine/generation/stream_aggregation.hpp"
#include "engine/generation/stream_tasks.hpp"
#include "engine/generation/text_generation.hpp"
#include "engine/openai_output/openai_output.hpp"
#include "engine/trace/trace_store.hpp"
#include "python/arg_binder.hpp"
#include "python/driven_stream_receiver.hpp"
#include "python/entry.hpp"
#include "python/exceptions.hpp"
#include "python/json_args.hpp"
#include "python/model_trace_methods.hpp"
#include "python/py_ref.hpp"
#include "python/runtime_waits.hpp"
#include "python/spliced_str.hpp"
#include "python/stream_iterator.hpp"

namespace welko::python {

namespace {

PyTypeObject* g_model_type = nullptr;

// The prompt and options of one text call, read from (prompt_json, opts_json=None).
struct TextCall {
  core::ModelPrompt prompt;
  core::GenerateTextOptions options;
};

constexpr const char* kTextParams[] = {"prompt_json", "opts_json"};

// Binds and reads the arguments; the prompt is read before the options, so a bad prompt wins.
// Returns false with the Python error set.
bool read_text_call(const char* display, PyObject* args, PyObject* kwargs, TextCall& call) {
  PyObject* bound[2];
  if (!bind_args(Signature{display, kTextParams, 2, 1}, args, kwargs, bound)) return false;
  std::string_view prompt_text;
  std::optional<std::string_view> opts_text;
  if (!arg_str("prompt_json", bound[0], prompt_text)) return false;
  if (!arg_opt_str("opts_json", bound[1], opts_text)) return false;
  auto prompt = parse_prompt_json(prompt_text);
  if (!prompt.ok()) {
    raise_core_error(prompt.error());
    return false;
  }
  auto options = parse_options_json(opts_text);
  if (!options.ok()) {
    raise_core_error(options.error());
    return false;
  }
  call.prompt = std::move(prompt).value();
  call.options = std::move(options).value();
  return true;
}

// A result from this length on is a large reply's (see core/runtime/heap_trim.hpp).
constexpr auto kLargeResultChars = static_cast<Py_ssize_t>(core::kLargeReplyBytes);

ModelObject* self_model(PyObject* self) { return reinterpret_cast<ModelObject*>(self); }

// Runs one whole-result engine operation with the interpreter lock held and returns its JSON.
template <class Op, class Write>
PyObject* run_text_method(const char* display, PyObject* self, PyObject* args, PyObject* kwargs,
                          Op op, Write write) {
  ModelObject* m = self_model(self);
  SharedBorrow borrow(m);
  TextCall call;
  if (!read_text_call(display, args, kwargs, call)) return nullptr;
  // The Python object (and so the model) stays alive: the call keeps the interpreter lock.
  const core::LanguageModel& model = *m->fields.inner_model;
  core::json::SplicedJson text;
  SplicedStrBuilder builder(text);
  {
    auto result = block_on_with_gil(op(model, std::move(call.prompt), std::move(call.options)));
    if (!result.ok()) return raise_core_error(result.error());
    // Whatever the write keeps beside the result backs the long texts until their first uses
    // are in the str.
    [[maybe_unused]] auto kept = write(model, result.value(), text);
    if (!builder.append_first_uses()) return nullptr;
  }
  // The records are gone before the rest is appended: a large reply's later uses are copied
  // from the str itself, which is then the only large thing alive (see SplicedStrBuilder).
  PyObject* out = builder.finish();
  // The heap pages a large reply leaves free serve the next one; the quiet period after which
  // they go back to the system counts from the end of the result, not of the body.
  if (out != nullptr && PyUnicode_GetLength(out) >= kLargeResultChars)
    core::prepare_heap_for_large_replies();
  return out;
}

PyObject* generate_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_text_method(
      "Model.generate_text()", self, args, kwargs,
      [](const core::LanguageModel& m, core::ModelPrompt p, core::GenerateTextOptions o) {
        return engine::core_generate_unfolded_text(m, std::move(p), std::move(o));
      },
      [](const core::LanguageModel&, const core::DoGenerateResult& raw,
         core::json::SplicedJson& out) {
        // Folded as it is written: the reply's text is not copied into the result's members.
        return engine::write_folded_generate_result(raw, out);
      });
}

PyObject* generate_object(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_text_method(
      "Model.generate_object()", self, args, kwargs,
      [](const core::LanguageModel& m, core::ModelPrompt p, core::GenerateTextOptions o) {
        return engine::core_generate_unfolded_object(m, std::move(p), std::move(o));
      },
      [](const core::LanguageModel&, const engine::UnfoldedObject& r,
         core::json::SplicedJson& out) {
        // Written from the answer itself: its text is not copied into the result's members.
        return engine::write_folded_object_result(r, out);
      });
}

PyObject* consume_stream_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_text_method(
      "Model.consume_stream_text()", self, args, kwargs,
      [](const core::LanguageModel& m, core::ModelPrompt p, core::GenerateTextOptions o) {
        return engine::core_consume_stream_text(m, std::move(p), std::move(o));
      },
      [](const core::LanguageModel&, const core::StreamTextResultAggregated& r,
         core::json::SplicedJson& out) {
        core::serialize_stream_text_result_aggregated(r, out);
        return std::monostate{};
      });
}

PyObject* generate_text_as_openai(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_text_method(
      "Model.generate_text_as_openai()", self, args, kwargs,
      [](const core::LanguageModel& m, core::ModelPrompt p, core::GenerateTextOptions o) {
        return engine::core_generate_unfolded_text(m, std::move(p), std::move(o));
      },
      [](const core::LanguageModel& m, core::DoGenerateResult& answer,
         core::json::SplicedJson& out) {
        // The answer's text becomes the content without a copy (the answer is not used after).
        // A long content is left out of the glue and decoded once, straight from the completion
        // (kept alive by the caller until then); moving the completion keeps its strings where
        // they are.
        engine::ChatCompletion completion =
            engine::build_chat_completion(std::move(answer), m.model_id());
        engine::serialize_chat_completion(completion, out);
        return completion;
      });
}

// A stream option flag from provider_options.openai.stream_options: the member's value when it is
// a JSON boolean, true otherwise.
bool openai_stream_flag(const core::GenerateTextOptions& options, std::string_view name) {
  if (!options.provider_options) return true;
  const auto* openai = options.provider_options->if_contains("openai");
  const auto* openai_obj = openai ? openai->if_object() : nullptr;
  const auto* so = openai_obj ? openai_obj->if_contains("stream_options") : nullptr;
  const auto* so_obj = so ? so->if_object() : nullptr;
  const auto* flag = so_obj ? so_obj->if_contains(name) : nullptr;
  if (flag && flag->is_bool()) return flag->get_bool();
  return true;
}

// Starts the stream's producer, driven by the iterator's reads (DrivenStreamReceiver), and returns
// the iterator; nothing here waits for the network (the request leaves at once on a kept-alive
// connection). `openai_form` selects the chunk producer.
PyObject* start_stream(const char* display, PyObject* self, PyObject* args, PyObject* kwargs,
                       bool openai_form) {
  ModelObject* m = self_model(self);
  SharedBorrow borrow(m);
  TextCall call;
  if (!read_text_call(display, args, kwargs, call)) return nullptr;
  bool include_usage = true, include_reasoning = true;
  if (openai_form) {
    include_usage = openai_stream_flag(call.options, "include_usage");
    include_reasoning = openai_stream_flag(call.options, "include_reasoning");
  }
  auto [tx, rx] = engine::make_stream_channel();
  std::shared_ptr<const core::LanguageModel> model = m->fields.inner_model;
  auto receiver = std::make_unique<DrivenStreamReceiver>(
      std::move(rx), openai_form ? engine::StreamForm::OpenAiChunks : engine::StreamForm::Parts,
      openai_form ? model : nullptr);
  DrivenStreamReceiver* receiver_ptr = receiver.get();
  PyRef it = PyRef::steal(new_stream_iterator_object(std::move(receiver)));
  if (!it) return nullptr;  // the receiver is gone: nothing was started
  // The iterator cannot be released before this returns (the interpreter lock is held), so
  // receiver_ptr stays valid here. Should the task or its producer find no memory (bad_alloc, a
  // MemoryError at the entry point), the iterator goes with `it`, and the call with it.
  receiver_ptr->set_producer(core::DrivenProducer::start(
      openai_form ? engine::stream_openai_chunks_task(std::move(model), std::move(call.prompt),
                                                      std::move(call.options), std::move(tx),
                                                      include_usage, include_reasoning)
                  : engine::stream_parts_task(std::move(model), std::move(call.prompt),
                                              std::move(call.options), std::move(tx))));
  return it.release();
}

PyObject* stream_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return start_stream("Model.stream_text()", self, args, kwargs, false);
}

PyObject* stream_text_as_openai(PyObject* self, PyObject* args, PyObject* kwargs) {
  return start_stream("Model.stream_text_as_openai()", self, args, kwargs, true);
}

#define WELKO_PROMPT_LINES                                        \
  "prompt_json: JSON string (bare prompt or {\"prompt\": ...})\n" \
  "opts_json: optional JSON-serialized GenerateTextOptions\n"

PyMethodDef kMethods[] = {
    {"trace", WELKO_NOARGS_METH(model_trace), METH_NOARGS,
     "trace($self)\n--\n\n"
     "Wrap this model in a cache-probe layer WITHOUT an\n"
     "auditor (records fingerprints only; verdicts stay None)."},
    {"trace_audited", WELKO_KW_METH(model_trace_audited), METH_VARARGS | METH_KEYWORDS,
     "trace_audited($self, strict=False)\n--\n\n"
     "Wrap this model in a probe layer with the built-in rules auditor.\n"
     "`strict=True` = strict mode (self-hosted single instance);\n"
     "`strict=False` = shared mode (safe default)."},
    {"trace_aggregate", WELKO_KW_METH(model_trace_aggregate), METH_VARARGS | METH_KEYWORDS,
     "trace_aggregate($self, filter_json=None)\n--\n\n"
     "Aggregated probe statistics, filtered by an optional\n"
     "JSON `TraceFilter`. Returns a JSON `TraceStats[]` string."},
    {"trace_session_chain", WELKO_KW_METH(model_trace_session_chain), METH_VARARGS | METH_KEYWORDS,
     "trace_session_chain($self, session_id)\n--\n\n"
     "One session's chain view. Returns a JSON `SessionChainView` string."},
    {"trace_export_jsonl", WELKO_NOARGS_METH(model_trace_export_jsonl), METH_NOARGS,
     "trace_export_jsonl($self)\n--\n\n"
     "Export all probe records as JSONL (one `TraceRecord` per line)."},
    {"trace_clear", WELKO_NOARGS_METH(model_trace_clear), METH_NOARGS,
     "trace_clear($self)\n--\n\n"
     "Clear all probe records of this traced model."},
    {"generate_text", WELKO_KW_METH(generate_text), METH_VARARGS | METH_KEYWORDS,
     "generate_text($self, prompt_json, opts_json=None)\n--\n\n"
     "Generate text (non-streaming).\n\n" WELKO_PROMPT_LINES
     "Returns JSON-serialized GenerateTextResult."},
    {"generate_object", WELKO_KW_METH(generate_object), METH_VARARGS | METH_KEYWORDS,
     "generate_object($self, prompt_json, opts_json=None)\n--\n\n"
     "Generate a structured JSON object from the model.\n\n" WELKO_PROMPT_LINES
     "Returns JSON-serialized GenerateObjectResult. Pass\n"
     "`response_format: { \"Json\": { ... } }` via opts_json for schema\n"
     "control; the function applies JSON repair before parsing."},
    {"consume_stream_text", WELKO_KW_METH(consume_stream_text), METH_VARARGS | METH_KEYWORDS,
     "consume_stream_text($self, prompt_json, opts_json=None)\n--\n\n"
     "Consume a stream to completion and return the aggregated result.\n\n" WELKO_PROMPT_LINES
     "Returns JSON-serialized StreamTextResultAggregated."},
    {"stream_text", WELKO_KW_METH(stream_text), METH_VARARGS | METH_KEYWORDS,
     "stream_text($self, prompt_json, opts_json=None)\n--\n\n"
     "Stream text from the model.\n\n"
     "Returns a StreamIterator that yields StreamPart JSON strings."},
    {"generate_text_as_openai", WELKO_KW_METH(generate_text_as_openai),
     METH_VARARGS | METH_KEYWORDS,
     "generate_text_as_openai($self, prompt_json, opts_json=None)\n--\n\n"
     "Generate text as an OpenAI Chat Completion (non-streaming).\n\n" WELKO_PROMPT_LINES
     "Returns JSON-serialized ChatCompletion (OpenAI `chat.completion` object)."},
    {"stream_text_as_openai", WELKO_KW_METH(stream_text_as_openai), METH_VARARGS | METH_KEYWORDS,
     "stream_text_as_openai($self, prompt_json, opts_json=None)\n--\n\n"
     "Stream text as OpenAI Chat Completion chunks.\n\n"
     "Returns a StreamIterator that yields ChatCompletionChunk JSON strings.\n"
     "Stream options (`include_usage`, `include_reasoning`) are read from\n"
     "`opts.provider_options.openai.stream_options` (both default to `true`)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<ModelObject>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"welko.Model", sizeof(ModelObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

int add_model_class(PyObject* module) {
  if (g_model_type == nullptr) g_model_type = create_class(module, &kSpec, "Model");
  return g_model_type ? 0 : -1;
}

PyObject* new_model_object(std::shared_ptr<core::LanguageModel> model) {
  PyObject* o = new_instance<ModelObject>(g_model_type, std::move(model), nullptr);
  if (o == nullptr) return raise_panic("failed to create a Model object");
  return o;
}

PyObject* new_model_object(std::shared_ptr<core::LanguageModel> model,
                           std::shared_ptr<engine::TraceStore> trace_store) {
  PyObject* o = new_instance<ModelObject>(g_model_type, std::move(model), std::move(trace_store));
  if (o == nullptr) return raise_panic("failed to create a Model object");
  return o;
}

ModelObject* as_model(PyObject* obj) {
  if (g_model_type == nullptr || !PyObject_TypeCheck(obj, g_model_type)) return nullptr;
  return reinterpret_cast<ModelObject*>(obj);
}

}  // namespace welko::python
