"""Argument binding: the TypeError texts every entry point shares."""

import pytest

import welko

MODEL = welko.openai("sk-test", "gpt-4o-mini", base_url="http://127.0.0.1:9/v1")

CASES = [
    ("missing one", lambda: welko.openai("k"),
     "openai() missing 1 required positional argument: 'model_id'"),
    ("missing two", lambda: welko.openai(),
     "openai() missing 2 required positional arguments: 'api_key' and 'model_id'"),
    ("too many, with optional", lambda: welko.openai("k", "m", "u", "x"),
     "openai() takes from 2 to 3 positional arguments but 4 were given"),
    ("too many, all required", lambda: welko.init_proxy("{}", "{}"),
     "init_proxy() takes 1 positional arguments but 2 were given"),
    ("unexpected keyword", lambda: welko.openai("k", "m", foo=1),
     "openai() got an unexpected keyword argument 'foo'"),
    ("multiple values", lambda: welko.openai("k", "m", api_key="x"),
     "openai() got multiple values for argument 'api_key'"),
    ("method missing", lambda: MODEL.generate_text(),
     "Model.generate_text() missing 1 required positional argument: 'prompt_json'"),
    ("method too many", lambda: MODEL.stream_text('"a"', None, 3),
     "Model.stream_text() takes from 1 to 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("call,message", [(c, m) for _, c, m in CASES], ids=[i for i, _, _ in CASES])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# A value of the wrong type, in the interpreter's own words, across entry points and types.
WRONG_TYPES = [
    (lambda: welko.openai(None, "m"), "api_key", "expected str, not NoneType"),
    (lambda: welko.openai("k", 5), "model_id", "expected str, not int"),
    (lambda: welko.openai("k", "m", base_url=b"x"), "base_url", "expected str, not bytes"),
    (lambda: welko.bedrock("a", "s", 1.5, "m"), "region", "expected str, not float"),
    (lambda: welko.provider("groq", None, ["m"]), "model_id", "expected str, not list"),
    (lambda: welko.init_logging(5), "level", "expected str, not int"),
    (lambda: welko.init_proxy(None), "config", "expected str, not NoneType"),
    (lambda: welko.mock_replay({"a": 1}), "recordings_jsonl", "expected str, not dict"),
    (lambda: MODEL.generate_text(None), "prompt_json", "expected str, not NoneType"),
    (lambda: MODEL.stream_text('"a"', 5), "opts_json", "expected str, not int"),
    (lambda: MODEL.trace_audited(strict=None), "strict", "expected bool, not NoneType"),
    (lambda: MODEL.trace_audited(strict=1), "strict", "expected bool, not int"),
    (lambda: welko.init_session_infer("yes"), "enabled", "expected bool, not str"),
    (lambda: welko.router([MODEL, "x"]), "models", "expected Model, not str"),
    (lambda: welko.moa([MODEL], None), "aggregator", "expected Model, not NoneType"),
    (lambda: welko.start_transcription_session(MODEL), "model",
     "expected TranscriptionModel, not Model"),
    (lambda: welko.openai_embedding("k", "m").embed(7), "values_json", "expected str, not int"),
    (lambda: welko.init_recording_ring("3"), "cap",
     "'str' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("call,name,message", WRONG_TYPES,
                         ids=[f"{i}-{n}" for i, (_, n, _) in enumerate(WRONG_TYPES)])
def test_a_value_of_the_wrong_type_names_the_argument(call, name, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == f"argument '{name}': {message}"


def test_none_for_an_optional_parameter_is_absent():
    a = welko.openai("k", "m")
    b = welko.openai("k", "m", base_url=None)
    c = welko.openai(model_id="m", api_key="k")
    assert type(a) is type(b) is type(c) is welko.Model


def test_signatures_come_from_docstrings():
    import inspect

    assert str(inspect.signature(welko.openai)) == "(api_key, model_id, base_url=None)"
    assert str(inspect.signature(welko.Model.generate_text)) == "(self, /, prompt_json, opts_json=None)"
    assert welko.openai.__module__ == "welko"
