"""The module surface: exception classes, registration order, class properties."""

import json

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


@pytest.mark.parametrize("name", ["Model", "StreamIterator", "ProviderHandle"])
def test_classes_have_no_constructor_and_are_final(name):
    cls = getattr(welko, name)
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__module__ == "welko"
    assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)

