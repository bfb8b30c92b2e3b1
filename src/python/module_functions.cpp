/*
 * Holds the module-level Python functions in two PyMethodDef tables, each ended by a sentinel row,
 * and adds them to the module. Each row pairs a public name with its C++ entry, a calling
 * convention and a docstring. CPython exposes the head of that docstring, up to the "\n--\n\n"
 * marker, as the function's __text_signature__, so keep that head in step with the parameters the
 * body binds. module.cpp's init_module calls add_module_functions after Model and StreamIterator
 * have been added. It calls add_media_functions last, once every media class exists. Both adders
 * walk their table in order and stop at the first row that add_function reports as failed.
 */
#include "python/module_functions.hpp"

#include "python/anthropic_factories.hpp"
#include "python/bedrock_factories.hpp"
#include "python/catalogue_functions.hpp"
#include "python/cohere_factories.hpp"
#include "python/composite_functions.hpp"
#include "python/entry.hpp"
#include "python/factory_functions.hpp"
#include "python/google_factories.hpp"
#include "python/media_factories_other.hpp"
#include "python/module_registry.hpp"
#include "python/openai_media_factories.hpp"
#include "python/recording_functions.hpp"
#include "python/settings_functions.hpp"
#include "python/transcription_session.hpp"
#include "python/xai_mistral_factories.hpp"

namespace welko::python {

namespace {

// The module's functions in registration order, with their text signatures and docstrings. Each
// area's functions live in their own file; a new area adds its file and its rows here.
#define KW(name, body, doc) {name, WELKO_KW_METH(body), METH_VARARGS | METH_KEYWORDS, doc}
// KW rows are called with a positional tuple and a keyword dict (METH_VARARGS | METH_KEYWORDS),
// and their bodies bind both through bind_args. NOARGS rows are called with self and a null second
// argument, and the interpreter itself raises TypeError when any argument is passed, before the
// body runs. A body must be listed under the macro whose flags match the parameters it takes,
// because the interpreter chooses how to call the stored pointer from those flags alone.
#define NOARGS(name, body, doc) {name, WELKO_NOARGS_METH(body), METH_NOARGS, doc}

// Registration order is part of the module's surface (`__all__`).
PyMethodDef kFunctions[] = {
    KW("init_logging", init_logging,
       "init_logging(level)\n--\n\n"
       "初始化全局日志。幂等：重复调用不生效；宿主已安装自己的日志订阅器时为空操作。\n"
       "level 取值：off / error / warn / info / debug / trace；空文本回退为 warn。\n"
       "环境变量 WELKO_LOG 与 WELKO_LOG_LEVEL 优先于 level。\n"
       "日志写到标准错误输出。"),
    NOARGS("init_session_store", init_session_store,
           "init_session_store()\n--\n\n"
           "Register the global session store. Replaces any previous one.\n"
           "Until called, calls are not grouped and the query functions return empty\n"
           "results."),
    KW("init_session_infer", init_session_infer,
       "init_session_infer(enabled)\n--\n\n"
       "Enable/disable the global session inferer (opt-in, off by\n"
       "default). Explicit `session_id` values always win regardless."),
    KW("session_calls", session_calls,
       "session_calls(session_id)\n--\n\n"
       "Query: all calls of a session, as a JSON-serialized\n"
       "`SessionCall[]` (ordered by step). Empty array if unknown / no store."),
    NOARGS("list_sessions", list_sessions,
           "list_sessions()\n--\n\n"
           "Query: all known sessions, as a JSON-serialized `SessionView[]`."),
    KW("init_recording", init_recording,
       "init_recording(dir)\n--\n\n"
       "初始化 JSONL 文件录制器：每个完成的调用作为一条完整的 Recording 追加写入\n"
       "{dir}/recordings.jsonl（目录自动创建）。再次调用会替换当前录制器。"),
    KW("init_recording_ring", init_recording_ring,
       "init_recording_ring(cap=None)\n--\n\n"
       "初始化内存环形录制器：有界先进先出，保留最近的 cap 条录制。\n"
       "省略 cap 时使用默认容量；cap 为 0 时报错。"),
    NOARGS("recording_stop", recording_stop,
           "recording_stop()\n--\n\n"
           "停止录制：全局录制器置空，之后的新调用不再录制。"),
    NOARGS("recording_flush", recording_flush,
           "recording_flush()\n--\n\n"
           "刷新录制器：阻塞直到 JSONL 文件写入完成。"),
    KW("mock_replay", mock_replay,
       "mock_replay(recordings_jsonl)\n--\n\n"
       "从录制的 JSONL 文本构建回放模型：按输入匹配录制的响应作答，不发送真实请求；\n"
       "可用于 generate_text 与 stream_text。"),
    KW("router", router,
       "router(models, config_json=None)\n--\n\n"
       "Build a router over a list of Models. `config_json` (RouterFfiConfig):\n"
       "{\"router\": \"weighted\"|other, \"weights\": [..], \"fallback\": \"none\"|other,\n"
       "\"provider_name\", \"model_id\"}. generate_text falls back to the other\n"
       "models in list order on error; stream_text never falls back."),
    KW("start_transcription_session", start_transcription_session,
       "start_transcription_session(model, opts_json=None)\n--\n\n"
       "Start a streaming transcription session. `opts_json` (optional):\n"
       "`{\"input_audio_format\":{\"format_type\":...,\"rate\":...},\"provider_options\":...,\n"
       "\"headers\":...,\"include_raw_chunks\":...}`. Returned parts are JSON-serialized\n"
       "`TranscriptionStreamPart`s."),
    KW("moa", moa,
       "moa(references, aggregator, config_json=None)\n--\n\n"
       "Build a mixture-of-agents model: the references answer concurrently and the\n"
       "aggregator answers the prompt extended by their answers. `config_json`\n"
       "(MoaConfig): {\"provider_name\", \"model_id\", \"aggregator_instructions\",\n"
       "\"strip_reference_tools\", \"fail_mode\": \"best_effort\"|\"fail_fast\"}."),
    KW("register_providers", register_providers,
       "register_providers(config_json)\n--\n\n"
       "Register external OpenAI-compatible providers from a JSON configuration text.\n"
       "Entries override same-named built-in providers or add new ones.\n"
       "Shape: {\"providers\": [{\"name\": ..., \"base_url\": ..., ...}, ...]}.\n"
       "Raises WelkoError on invalid JSON or a validation failure."),
    KW("init_proxy", init_proxy,
       "init_proxy(config)\n--\n\n"
       "Set the global proxy configuration. Call it before the first generate_text or\n"
       "stream_text call: once the shared HTTP client exists it is a no-op.\n"
       "JSON shape: {\"http_url\"?, \"https_url\"?, \"all_url\"?, \"no_proxy\"?}.\n"
       "Raises WelkoError on invalid JSON."),
    KW("openai", openai,
       "openai(api_key, model_id, base_url=None)\n--\n\n"
       "Create an OpenAI chat model. `base_url` replaces the public endpoint."),
    KW("anthropic", anthropic,
       "anthropic(api_key, model_id, base_url=None)\n--\n\n"
       "Create an Anthropic Messages model. `base_url` replaces the public endpoint\n"
       "(trailing slashes and one trailing \"/v1\" are dropped)."),
    KW("deepseek", deepseek,
       "deepseek(api_key, model_id, base_url=None)\n--\n\n"
       "Create a DeepSeek chat model (the \"deepseek\" registry entry)."),
    KW("google", google,
       "google(api_key, model_id, base_url=None)\n--\n\n"
       "Create a Google Gemini API chat model. The key is sent in `x-goog-api-key`;\n"
       "`base_url` replaces the public endpoint "
       "(\"https://generativelanguage.googleapis.com/v1beta\")."),
    KW("cohere", cohere,
       "cohere(api_key, model_id, base_url=None)\n--\n\n"
       "Create a Cohere chat model (v2 chat API). `base_url` replaces the public endpoint."),
    KW("mistral", mistral,
       "mistral(api_key, model_id, base_url=None)\n--\n\n"
       "Create a Mistral chat model. `base_url` replaces the public endpoint."),
    KW("xai", xai,
       "xai(api_key, model_id, base_url=None)\n--\n\n"
       "Create an xAI (Grok) chat model. `base_url` replaces the public endpoint."),
    KW("bedrock", bedrock,
       "bedrock(access_key_id, secret_access_key, region, model_id, base_url=None)\n--\n\n"
       "Create an Amazon Bedrock chat model (Converse API, SigV4-signed). `base_url`\n"
       "replaces the regional endpoint."),
    KW("vertex", vertex,
       "vertex(access_token, project, location, model_id, base_url=None)\n--\n\n"
       "Create a Google Vertex AI chat model with a bearer access token. The location\n"
       "picks the host unless `base_url` replaces the whole base URL."),
    KW("anthropic_aws", anthropic_aws,
       "anthropic_aws(api_key, region, model_id, base_url=None)\n--\n\n"
       "Create an Anthropic Messages model hosted on AWS in `region`, authenticated\n"
       "with an API key. `base_url` replaces the regional endpoint (it carries its\n"
       "own version path)."),
    KW("azure", azure,
       "azure(api_key, resource_name, deployment, api_version=None, base_url=None)\n--\n\n"
       "Create an Azure OpenAI chat model for one deployment. Needs `resource_name`\n"
       "or `base_url`; `api_version` defaults to \"2024-10-21\"."),
    KW("provider", provider,
       "provider(name, api_key, model_id, base_url=None, config_json=None)\n--\n\n"
       "Create a chat model of a registered OpenAI-compatible provider by name.\n"
       "`api_key` None reads the provider's key variable; `config_json` holds\n"
       "ProviderOptions (`base_url`, `headers`, `organization`, `project`,\n"
       "`max_retries`, `body_overrides`)."),
    KW("create_provider", create_provider,
       "create_provider(name, api_key=None, base_url=None, config_json=None)\n--\n\n"
       "Create a ProviderHandle for a registered OpenAI-compatible provider."),
    KW("get_model_specs", get_model_specs,
       "get_model_specs(source_url=None)\n--\n\n"
       "Fetch the community model catalogue and return it as a JSON\n"
       "string (serialized `Catalogue`). `source_url` defaults to the tirsel\n"
       "`dist/all.json`."),
    {nullptr, nullptr, 0, nullptr},
};

// The media factories, registered after the media classes.
PyMethodDef kMediaFunctions[] = {
    KW("openai_embedding", openai_embedding,
       "openai_embedding(api_key, model_id, base_url=None)\n--\n\n"
       "Create an OpenAI embedding model instance."),
    KW("openai_speech", openai_speech,
       "openai_speech(api_key, model_id, base_url=None)\n--\n\n"
       "Create an OpenAI speech (TTS) model instance."),
    KW("openai_image", openai_image,
       "openai_image(api_key, model_id, base_url=None)\n--\n\n"
       "Create an OpenAI image model instance."),
    KW("openai_transcription", openai_transcription,
       "openai_transcription(api_key, model_id, base_url=None)\n--\n\n"
       "Create an OpenAI transcription model instance."),
    KW("openai_files", openai_files,
       "openai_files(api_key, base_url=None)\n--\n\n"
       "Create OpenAI files manager."),
    KW("cohere_embedding", cohere_embedding,
       "cohere_embedding(api_key, model_id, base_url=None)\n--\n\n"
       "Create a Cohere embedding model instance."),
    KW("cohere_reranking", cohere_reranking,
       "cohere_reranking(api_key, model_id, base_url=None)\n--\n\n"
       "Create a Cohere reranking model instance."),
    KW("google_embedding", google_embedding,
       "google_embedding(api_key, model_id, base_url=None)\n--\n\n"
       "Create a Google embedding model instance."),
    KW("google_image", google_image,
       "google_image(api_key, model_id, base_url=None)\n--\n\n"
       "Create a Google image model instance."),
    KW("google_video", google_video,
       "google_video(api_key, model_id, base_url=None)\n--\n\n"
       "Create a Google video model instance."),
    KW("tavily_search", tavily_search,
       "tavily_search(api_key, base_url=None)\n--\n\n"
       "Create a Tavily search model instance."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the OpenAI, Cohere, Google and Tavily media factories in table order. init_module runs this
// last, after every add_*_model_class call and add_files_class, so all the media classes are
// already in the module when these names are added.
int add_media_functions(PyObject* module) {
  // The row with a null ml_name ends the walk. A table without that sentinel row would be read
  // past its end, so new rows go above it.
  for (PyMethodDef* def = kMediaFunctions; def->ml_name != nullptr; ++def) {
    // The first failure returns -1 at once. Rows after it are never added, and rows before it are
    // not removed. init_module then returns -1, and PyInit_welko returns nullptr without keeping
    // the module.
    if (add_function(module, def) != 0) return -1;
  }
  // Reached only when every row of the table was added.
  return 0;
}

// Adds the logging, session, recording, replay, router, transcription-session, mixture-of-agents,
// provider-registry, proxy, chat-factory and catalogue functions in table order. init_module runs
// this after Model and StreamIterator and before ProviderHandle and the media classes.
int add_module_functions(PyObject* module) {
  // The row with a null ml_name ends the walk, as in add_media_functions. A new function's row
  // must sit above that sentinel row, or the walk never reaches it.
  for (PyMethodDef* def = kFunctions; def->ml_name != nullptr; ++def) {
    // Stops at the first row add_function reports as failed. The functions added so far stay on
    // the module object, which PyInit_welko then drops by returning nullptr.
    if (add_function(module, def) != 0) return -1;
  }
  // 0 tells init_module to go on to add_provider_handle_class.
  return 0;
}

}  // namespace welko::python
