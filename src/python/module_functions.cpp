#include "python/module_functions.hpp"

#include "python/bedrock_factories.hpp"
#include "python/catalogue_functions.hpp"
#include "python/cohere_factories.hpp"
#include "python/entry.hpp"
#include "python/factory_functions.hpp"
#include "python/google_factories.hpp"
#include "python/module_registry.hpp"
#include "python/openai_media_factories.hpp"
#include "python/settings_functions.hpp"
#include "python/transcription_session.hpp"

namespace welko::python {

namespace {

// The module's functions in registration order, with their text signatures and docstrings. Each
// area's functions live in their own file; a new area adds its file and its rows here.
#define KW(name, body, doc) {name, WELKO_KW_METH(body), METH_VARARGS | METH_KEYWORDS, doc}

// Registration order is part of the module's surface (`__all__`).
PyMethodDef kFunctions[] = {
    KW("init_logging", init_logging,
       "init_logging(level)\n--\n\n"
       "初始化全局日志。幂等：重复调用不生效；宿主已安装自己的日志订阅器时为空操作。\n"
       "level 取值：off / error / warn / info / debug / trace；空文本回退为 warn。\n"
       "环境变量 WELKO_LOG 与 WELKO_LOG_LEVEL 优先于 level。\n"
       "日志写到标准错误输出。"),
    KW("start_transcription_session", start_transcription_session,
       "start_transcription_session(model, opts_json=None)\n--\n\n"
       "Start a streaming transcription session. `opts_json` (optional):\n"
       "`{\"input_audio_format\":{\"format_type\":...,\"rate\":...},\"provider_options\":...,\n"
       "\"headers\":...,\"include_raw_chunks\":...}`. Returned parts are JSON-serialized\n"
       "`TranscriptionStreamPart`s."),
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
    KW("bedrock", bedrock,
       "bedrock(access_key_id, secret_access_key, region, model_id, base_url=None)\n--\n\n"
       "Create an Amazon Bedrock chat model (Converse API, SigV4-signed). `base_url`\n"
       "replaces the regional endpoint."),
    KW("vertex", vertex,
       "vertex(access_token, project, location, model_id, base_url=None)\n--\n\n"
       "Create a Google Vertex AI chat model with a bearer access token. The location\n"
       "picks the host unless `base_url` replaces the whole base URL."),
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
       "Fetch the community model catalogue (RFC-0027) and return it as a JSON\n"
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
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_media_functions(PyObject* module) {
  for (PyMethodDef* def = kMediaFunctions; def->ml_name != nullptr; ++def) {
    if (add_function(module, def) != 0) return -1;
  }
  return 0;
}

int add_module_functions(PyObject* module) {
  for (PyMethodDef* def = kFunctions; def->ml_name != nullptr; ++def) {
    if (add_function(module, def) != 0) return -1;
  }
  return 0;
}

}  // namespace welko::python
