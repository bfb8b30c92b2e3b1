"""The OpenAI-format output checked against the openai SDK's own types.

The engine's GoogleTest binary writes "chat.completion" objects and "chat.completion.chunk" streams
into a temporary directory (OpenAiShapes.WriteFixturesForSdkCheck); each is validated here with
ChatCompletion / ChatCompletionChunk.
"""

import glob
import json
import os
import subprocess

import pytest

openai_chat = pytest.importorskip("openai.types.chat")
ChatCompletion = openai_chat.ChatCompletion
ChatCompletionChunk = openai_chat.ChatCompletionChunk
ValidationError = pytest.importorskip("pydantic").ValidationError


@pytest.fixture(scope="module")
def shapes(tmp_path_factory):
    build = os.environ.get("WELKO_MODULE_DIR", "")
    binary = os.path.join(build, "welko_engine_tests")
    if not build or not os.path.exists(binary):
        pytest.skip("welko_engine_tests not built in WELKO_MODULE_DIR")
    out = tmp_path_factory.mktemp("openai_shapes")
    env = dict(os.environ, WELKO_OPENAI_SHAPES_DIR=str(out))
    subprocess.run([binary, "--gtest_filter=OpenAiShapes.*"], env=env, check=True,
                   capture_output=True, timeout=120)
    return str(out)


def _load(shapes, pattern):
    files = sorted(glob.glob(os.path.join(shapes, pattern)))
    assert files, pattern
    return files


def _name(path, prefix):
    return os.path.basename(path).split(".")[0][len(prefix):]


def test_completions_validate(shapes):
    checked = 0
    for path in _load(shapes, "completion_*.json"):
        name = _name(path, "completion_")
        if name.startswith("sdk_rejects_"):
            continue
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        c = ChatCompletion.model_validate(data)
        assert c.object == "chat.completion"
        assert c.id.startswith("chatcmpl-")
        assert len(c.choices) == 1 and c.choices[0].index == 0
        assert "system_fingerprint" not in data
        checked += 1
    assert checked == 5


def test_completion_contents(shapes):
    def load(name):
        with open(os.path.join(shapes, f"completion_{name}.json"), encoding="utf-8") as f:
            return ChatCompletion.model_validate(json.load(f))

    text = load("text_usage")
    assert text.id == "chatcmpl-provider" and text.model == "provider-model"
    assert text.choices[0].message.content == "Hello world"
    assert text.choices[0].finish_reason == "length"
    assert text.usage.total_tokens == 150
    assert text.usage.prompt_tokens_details.cached_tokens == 100
    assert text.usage.completion_tokens_details.reasoning_tokens == 12

    tools = load("tool_calls")
    msg = tools.choices[0].message
    assert msg.content is None and tools.choices[0].finish_reason == "tool_calls"
    assert [json.loads(t.function.arguments) for t in msg.tool_calls] == [{"city": "Paris"}, {}]

    empty = load("empty")
    assert empty.choices[0].message.content == ""
    assert empty.usage.prompt_tokens == 0 and empty.model == "model-arg"

    assert load("logprobs").choices[0].logprobs.content[0].token == "Hi"


@pytest.mark.parametrize(
    "name,location",
    [("annotation", ("choices", 0, "message", "annotations", 0, "url_citation", "end_index")),
     ("raw_finish", ("choices", 0, "finish_reason"))],
    ids=["annotation-without-indices", "provider-finish-reason-passed-through"])
def test_documented_differences_from_sdk(shapes, name, location):
    # Annotations carry no text offsets, and an "other" finish reason keeps the provider's own word:
    # both are this library's output form, which the SDK's stricter types refuse.
    with open(os.path.join(shapes, f"completion_sdk_rejects_{name}.json"), encoding="utf-8") as f:
        data = json.load(f)
    with pytest.raises(ValidationError) as info:
        ChatCompletion.model_validate(data)
    assert location in [tuple(e["loc"]) for e in info.value.errors()]


def test_chunk_streams_validate(shapes):
    streams = {}
    for path in _load(shapes, "chunks_*.jsonl"):
        with open(path, encoding="utf-8") as f:
            streams[_name(path, "chunks_")] = [
                ChatCompletionChunk.model_validate(json.loads(line)) for line in f if line.strip()]
    for chunks in streams.values():
        assert all(c.object == "chat.completion.chunk" and len(c.choices) == 1 for c in chunks)
        assert chunks[-1].choices[0].finish_reason is not None
        assert all(c.choices[0].finish_reason is None for c in chunks[:-1])

    full = streams["full"]
    assert full[0].choices[0].delta.role == "assistant"
    assert all(c.id == "chatcmpl-stream" for c in full[1:])
    text = "".join(c.choices[0].delta.content or "" for c in full)
    assert "Hello" in text and "[error] provider hiccup" in text
    calls = [tc for c in full for tc in (c.choices[0].delta.tool_calls or [])]
    assert [tc.index for tc in calls] == [0, 0, 0, 1]
    assert "".join(tc.function.arguments or "" for tc in calls if tc.index == 0) == '{"city":"Paris"}'
    assert full[-1].choices[0].finish_reason == "tool_calls"
    assert full[-1].usage.total_tokens == 150

    assert streams["error_item"][-2].choices[0].delta.content == "[error] request timed out: chunk gap"
    assert len(streams["empty"]) == 1 and streams["empty"][0].usage is None
