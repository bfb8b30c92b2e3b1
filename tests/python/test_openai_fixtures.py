"""The canned chat-completions answers the C++ adapter tests serve must be answers the real
service could give: each is validated with the openai SDK's own response types."""

import json
import pathlib

import pytest

openai_types = pytest.importorskip("openai.types.chat")

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "openai"
COMPLETIONS = sorted(FIXTURES.glob("completion_*.json"))
CHUNK_LISTS = sorted(FIXTURES.glob("chunks_*.json"))


def test_fixtures_are_present():
    assert COMPLETIONS and CHUNK_LISTS


@pytest.mark.parametrize("path", COMPLETIONS, ids=lambda p: p.name)
def test_completion_fixture_is_a_chat_completion(path):
    openai_types.ChatCompletion.model_validate(json.loads(path.read_text()))


@pytest.mark.parametrize("path", CHUNK_LISTS, ids=lambda p: p.name)
def test_chunk_fixture_holds_chat_completion_chunks(path):
    chunks = json.loads(path.read_text())
    assert isinstance(chunks, list) and chunks
    for chunk in chunks:
        openai_types.ChatCompletionChunk.model_validate(chunk)
