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
    ("wrong type", lambda: welko.openai("k", 5),
     "argument 'model_id': 'int' object cannot be converted to 'PyString'"),
    ("None for a required str", lambda: welko.openai(None, "m"),
     "argument 'api_key': 'NoneType' object cannot be converted to 'PyString'"),
    ("wrong type for an optional str", lambda: welko.openai("k", "m", base_url=b"x"),
     "argument 'base_url': 'bytes' object cannot be converted to 'PyString'"),
    ("method missing", lambda: MODEL.generate_text(),
     "Model.generate_text() missing 1 required positional argument: 'prompt_json'"),
    ("method too many", lambda: MODEL.stream_text('"a"', None, 3),
     "Model.stream_text() takes from 1 to 2 positional arguments but 3 were given"),
    ("method wrong options type", lambda: MODEL.generate_text('"a"', 5),
     "argument 'opts_json': 'int' object cannot be converted to 'PyString'"),
    ("level must be str", lambda: welko.init_logging(5),
     "argument 'level': 'int' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("call,message", [(c, m) for _, c, m in CASES], ids=[i for i, _, _ in CASES])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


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
