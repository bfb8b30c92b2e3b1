"""The module surface: exception classes, registration order, class properties."""

import json
import re
import struct

import pytest

import welko

EXCEPTIONS = [
    ("WelkoError", "Engine or binding failure"),
    ("APICallError", "API call failure"),
    ("JSONParseError", "JSON parse/serialize failure"),
    ("InvalidResponseDataError", "Invalid response data"),
    ("ToolError", "Tool-related failure"),
    ("InvalidArgumentError", "Invalid argument"),
    ("InvalidPromptError", "Invalid prompt"),
    ("TokenExpiredError", "Access token expired"),
    ("UnsupportedFunctionalityError", "Unsupported functionality"),
    ("NoSuchModelError", "No such model in registry"),
    ("NoSuchProviderError", "No such provider in registry"),
    ("APITimeoutError", "Request timed out"),
    ("RequestAbortedError", "Request aborted"),
    ("OtherError", "Unclassified failure"),
]


def test_exception_hierarchy_and_docs():
    assert welko.__all__[:16] == [n for n, _ in EXCEPTIONS] + ["Model", "StreamIterator"]
    assert welko.WelkoError.__bases__ == (Exception,)
    for name, doc in EXCEPTIONS:
        cls = getattr(welko, name)
        assert cls.__name__ == name and cls.__module__ == "welko"
        assert cls.__doc__ == doc
        if name != "WelkoError":
            assert cls.__bases__ == (welko.WelkoError,)

    class Mine(welko.APICallError):  # ordinary exception classes may be subclassed
        pass

    assert issubclass(Mine, welko.WelkoError)


def test_all_lists_every_registered_name_once():
    assert len(welko.__all__) == len(set(welko.__all__))
    for name in welko.__all__:
        assert hasattr(welko, name), name
    assert welko.__all__.index("ProviderHandle") > welko.__all__.index("StreamIterator")


@pytest.mark.parametrize("name", ["Model", "StreamIterator", "ProviderHandle", "EmbeddingModel", "SpeechModel",
                                  "ImageModel", "TranscriptionModel", "TranscriptionSession",
                                  "RerankingModel", "VideoModel", "SearchModel", "Files"])
def test_classes_have_no_constructor_and_are_final(name):
    cls = getattr(welko, name)
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__module__ == "welko"
    assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)



# The module's whole surface in registration order: every name, none added, none missing.
REGISTRATION_ORDER = [n for n, _ in EXCEPTIONS] + [
    "Model", "StreamIterator",
    "init_logging", "init_session_store", "init_session_infer", "session_calls", "list_sessions",
    "init_recording", "init_recording_ring", "recording_stop", "recording_flush", "mock_replay",
    "router", "start_transcription_session", "moa", "register_providers", "init_proxy", "openai",
    "anthropic", "deepseek", "google", "cohere", "mistral", "xai", "bedrock", "vertex",
    "anthropic_aws", "azure", "provider", "create_provider", "get_model_specs",
    "ProviderHandle", "EmbeddingModel", "SpeechModel", "ImageModel", "TranscriptionModel",
    "TranscriptionSession", "RerankingModel", "VideoModel", "SearchModel", "Files",
    "openai_embedding", "openai_speech", "openai_image", "openai_transcription", "openai_files",
    "cohere_embedding", "cohere_reranking", "google_embedding", "google_image", "google_video",
    "tavily_search",
]


def test_all_follows_the_registration_order():
    assert len(REGISTRATION_ORDER) == 66
    assert welko.__all__ == REGISTRATION_ORDER
    assert welko.__doc__ == "" and welko.Model.__doc__ is None


SIGNATURES = [
    ("init_logging", "(level)"),
    ("router", "(models, config_json=None)"),
    ("start_transcription_session", "(model, opts_json=None)"),
    ("moa", "(references, aggregator, config_json=None)"),
    ("register_providers", "(config_json)"),
    ("init_proxy", "(config)"),
    ("openai", "(api_key, model_id, base_url=None)"),
    ("anthropic", "(api_key, model_id, base_url=None)"),
    ("deepseek", "(api_key, model_id, base_url=None)"),
    ("google", "(api_key, model_id, base_url=None)"),
    ("cohere", "(api_key, model_id, base_url=None)"),
    ("mistral", "(api_key, model_id, base_url=None)"),
    ("xai", "(api_key, model_id, base_url=None)"),
    ("bedrock", "(access_key_id, secret_access_key, region, model_id, base_url=None)"),
    ("vertex", "(access_token, project, location, model_id, base_url=None)"),
    ("anthropic_aws", "(api_key, region, model_id, base_url=None)"),
    ("azure", "(api_key, resource_name, deployment, api_version=None, base_url=None)"),
    ("provider", "(name, api_key, model_id, base_url=None, config_json=None)"),
    ("create_provider", "(name, api_key=None, base_url=None, config_json=None)"),
    ("get_model_specs", "(source_url=None)"),
    ("openai_embedding", "(api_key, model_id, base_url=None)"),
    ("openai_speech", "(api_key, model_id, base_url=None)"),
    ("openai_image", "(api_key, model_id, base_url=None)"),
    ("openai_transcription", "(api_key, model_id, base_url=None)"),
    ("openai_files", "(api_key, base_url=None)"),
    ("Model.trace", "($self)"),
    ("Model.trace_audited", "($self, strict=False)"),
    ("Model.trace_aggregate", "($self, filter_json=None)"),
    ("Model.trace_session_chain", "($self, session_id)"),
    ("Model.trace_export_jsonl", "($self)"),
    ("Model.trace_clear", "($self)"),
    ("Model.generate_text", "($self, prompt_json, opts_json=None)"),
    ("Model.generate_object", "($self, prompt_json, opts_json=None)"),
    ("Model.consume_stream_text", "($self, prompt_json, opts_json=None)"),
    ("Model.stream_text", "($self, prompt_json, opts_json=None)"),
    ("Model.generate_text_as_openai", "($self, prompt_json, opts_json=None)"),
    ("Model.stream_text_as_openai", "($self, prompt_json, opts_json=None)"),
    ("ProviderHandle.list_models", "($self)"),
    ("ProviderHandle.model", "($self, model_id)"),
    ("EmbeddingModel.embed", "($self, values_json, opts_json=None)"),
    ("SpeechModel.generate", "($self, opts_json)"),
    ("ImageModel.generate", "($self, opts_json)"),
    ("TranscriptionModel.generate", "($self, audio_base64, media_type, opts_json=None)"),
    ("RerankingModel.rerank", "($self, query, docs_json, opts_json=None)"),
    ("VideoModel.generate", "($self, opts_json)"),
    ("SearchModel.search", "($self, query, opts_json=None)"),
    ("Files.upload_file", "($self, data_base64, media_type, opts_json=None)"),
    ("TranscriptionSession.push_audio", "($self, data)"),
    ("TranscriptionSession.input_done", "($self)"),
    ("TranscriptionSession.next_part", "($self, timeout_ms=...)"),
    ("TranscriptionSession.close", "($self)"),
]


@pytest.mark.parametrize("path,signature", SIGNATURES, ids=[p for p, _ in SIGNATURES])
def test_text_signatures(path, signature):
    obj = welko
    for part in path.split("."):
        obj = getattr(obj, part)
    assert obj.__text_signature__ == signature


def test_model_method_order():
    assert [k for k in vars(welko.Model) if not k.startswith("__")] == [
        "trace", "trace_audited", "trace_aggregate", "trace_session_chain", "trace_export_jsonl",
        "trace_clear", "generate_text", "generate_object", "consume_stream_text", "stream_text",
        "generate_text_as_openai", "stream_text_as_openai"]


def test_docstrings_cite_no_document_outside_the_project():
    # Every docstring of the module, its functions, classes and their methods: the text stands on
    # its own, with no reference to design notes or milestones the project does not ship.
    docs = {}
    for name in welko.__all__:
        obj = getattr(welko, name)
        docs[name] = obj.__doc__
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not attr.startswith("__"):
                    docs[f"{name}.{attr}"] = member.__doc__
    assert len(docs) > 60
    cited = {k: d for k, d in docs.items() if d and re.search(r"RFC-\d|\(M\d+[,)]|§", d)}
    assert cited == {}


def _dynamic_symbols(path):
    """The names in an ELF64 little-endian file's dynamic symbol table: (defined, undefined)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not an ELF64 LE file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]
    defined, undefined = set(), set()
    for _, sh_type, _, _, offset, size, link, _, _, entsize in sections:
        if sh_type != 11:  # SHT_DYNSYM
            continue
        strtab = sections[link][4]
        for at in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
            name_at, _, _, shndx = struct.unpack_from("<IBBH", data, at)
            name = data[strtab + name_at:data.index(b"\0", strtab + name_at)].decode()
            (defined if shndx != 0 else undefined).add(name)
    return defined, undefined


def test_the_module_exports_only_its_init_function():
    # Boost and the standard library declare their types visible, so without the linker's version
    # script the table held some ninety weak and unique symbols (Asio and Boost.System functions,
    # typeinfo of wrapexcept and of executors, std::_Rb_tree members) that a host loading another
    # Boost could bind to, or bind welko's to its own.
    defined, undefined = _dynamic_symbols(welko.__file__)
    assert defined == {"PyInit_welko"}
    # Asio's handler memory must reach welko's own aligned_alloc, which falls back on the handler
    # reserve; an import of the C library's would bypass the reserve without a sign.
    assert "aligned_alloc" not in undefined
