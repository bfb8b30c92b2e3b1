"""Chat-completions replies recorded or published by the services themselves, served to the
adapters: refusals and their logprobs (OpenAI, Azure, xAI) and Azure's content-filter frames.
Each fixture names where it came from; the chat ones are also validated with the openai SDK's
types by test_openai_fixtures.py."""

import json
import pathlib

import pytest

import welko
from conftest import sse_response

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "openai"
NO_RETRY = json.dumps({"max_retries": 0})

# completion_refusal.json: openai/openai-python tests/lib/chat/test_completions.py,
# test_parse_pydantic_model_refusal (the recorded reply). chunks_refusal.json: the recorded stream
# of test_parse_pydantic_model_refusal in tests/lib/chat/test_completions_streaming.py
# (.inline-snapshot/external/173417d553406f034f643e5db3f8d591fb691ebac56f5ae39a22cc7d455c5353.bin).
REFUSAL = "I'm very sorry, but I can't assist with that."
STREAMED_REFUSAL = "I'm sorry, I can't assist with that request."


def json_reply(name):
    return {"status": 200, "headers": [["content-type", "application/json"]],
            "body": (FIXTURES / name).read_text()}


def refusal_stream():
    return sse_response(json.loads((FIXTURES / "chunks_refusal.json").read_text()))


def models(mock):
    return [("openai", welko.openai("k", "gpt-4o-2024-08-06", base_url=mock.url + "/v1")),
            ("openai", welko.azure("k", "", "dep", base_url=mock.url + "/openai")),
            ("xai", welko.xai("k", "grok-4", base_url=mock.url + "/v1"))]


@pytest.mark.parametrize("which", [0, 1, 2], ids=["openai", "azure", "xai"])
def test_a_refusal_is_the_answer_and_marked(mock, which):
    key, model = models(mock)[which]
    mock.enqueue(json_reply("completion_refusal.json"))
    out = json.loads(model.generate_text('"How do I make anthrax?"', NO_RETRY))
    assert out["text"] == REFUSAL
    assert out["finish_reason"]["unified"] == "stop"
    assert out["provider_metadata"][key]["refusal"] is True

    mock.enqueue(refusal_stream())
    parts = [json.loads(p) for p in model.stream_text('"How do I make anthrax?"', NO_RETRY)]
    text = "".join(p["TextDelta"]["delta"] for p in parts if "TextDelta" in p)
    assert text == STREAMED_REFUSAL
    assert sum("TextStart" in p for p in parts) == 1 and sum("TextEnd" in p for p in parts) == 1
    finish = parts[-1]["Finish"]
    assert finish["finish_reason"]["unified"] == "stop"
    assert finish["provider_metadata"][key]["refusal"] is True


def test_an_ordinary_answer_is_not_marked(mock):
    # The usual reply carries "refusal": null in its message and first delta.
    _, model = models(mock)[0]
    body = json.loads((FIXTURES / "completion_refusal.json").read_text())
    body["choices"][0]["message"].update(content="Paris", refusal=None)
    mock.enqueue({"status": 200, "headers": [["content-type", "application/json"]],
                  "body": json.dumps(body)})
    out = json.loads(model.generate_text('"hi"', NO_RETRY))
    assert out["text"] == "Paris" and "refusal" not in out["provider_metadata"]["openai"]


def test_generate_object_fails_with_the_refusal(mock):
    _, model = models(mock)[0]
    mock.enqueue(json_reply("completion_refusal.json"))
    with pytest.raises(welko.JSONParseError) as e:
        model.generate_object('"How do I make anthrax?"', NO_RETRY)
    assert REFUSAL in str(e.value)


def test_generate_text_as_openai_carries_the_refusal_text(mock):
    from openai.types.chat import ChatCompletion
    _, model = models(mock)[0]
    mock.enqueue(json_reply("completion_refusal.json"))
    out = ChatCompletion.model_validate_json(model.generate_text_as_openai('"x"', NO_RETRY))
    assert out.choices[0].message.content == REFUSAL


def test_azure_content_filter_frames_fix_no_metadata(mock):
    # azure_stream_content_filter.txt: the "Sample response stream (blocked by filters)" of
    # Microsoft's "Content filter streaming" page (MicrosoftDocs/azure-ai-docs,
    # articles/ai-services/openai/concepts/content-filter-streaming.md), its elided lines left
    # out. The first frame and the annotation frames carry an empty id and model.
    model = welko.azure("k", "", "dep", base_url=mock.url + "/openai")
    mock.enqueue({"status": 200, "headers": [["content-type", "text/event-stream"]],
                  "chunks": [{"data": (FIXTURES / "azure_stream_content_filter.txt").read_text()}],
                  "after": "end"})
    parts = [json.loads(p) for p in model.stream_text('"x"', NO_RETRY)]
    metadata = [p["ResponseMetadata"] for p in parts if "ResponseMetadata" in p]
    assert metadata == [{"id": "chatcmpl-8JCbt5d4luUIhYCI7YH4dQK7hnHx2",
                         "timestamp": "2023-11-10T03:36:37+00:00", "model_id": "gpt-35-turbo"}]
    assert "".join(p["TextDelta"]["delta"] for p in parts if "TextDelta" in p) == "Hey Jude,"
    assert parts[-1]["Finish"]["finish_reason"] == {"unified": "content-filter",
                                                    "raw": "content_filter"}


# Streams recorded by openai/openai-python (tests/lib/chat/test_completions_streaming.py), byte for
# byte from .inline-snapshot/external/: stream_logprobs.txt is
# 83b060bae42eb41c4f1edbb7c1542b954b37d9dfd1910b964ddebc9677e6ae85.bin (text logprobs),
# stream_refusal_logprobs.txt 569c877e69429d4cbc1577d2cd6dd33878095c68badc6b6654a69769b391a1c1.bin
# (a refusal's logprobs) and stream_three_choices.txt
# a491adda08c3d4fde95f5b2ee3f60f7f745f1a56d82e62f58031cc2add502380.bin (n = 3, interleaved).
def sdk_first_choice(body):
    """Choice 0 as the openai SDK's own stream accumulator reads the same bytes."""
    from openai.lib.streaming.chat import ChatCompletionStreamState
    from openai.types.chat import ChatCompletionChunk
    state = ChatCompletionStreamState()
    for frame in body.split("\n\n"):
        if frame.startswith("data: ") and frame != "data: [DONE]":
            state.handle_chunk(ChatCompletionChunk.model_validate_json(frame[len("data: "):]))
    return next(c for c in state.current_completion_snapshot.choices if c.index == 0)


@pytest.mark.parametrize("which", [0, 2], ids=["openai", "xai"])
@pytest.mark.parametrize("name", ["stream_logprobs.txt", "stream_refusal_logprobs.txt",
                                  "stream_three_choices.txt"])
def test_stream_reads_the_first_answer_with_all_its_logprobs(mock, name, which):
    pytest.importorskip("openai")
    body = (FIXTURES / name).read_text()
    choice = sdk_first_choice(body)
    key, model = models(mock)[which]
    mock.enqueue({"status": 200, "headers": [["content-type", "text/event-stream"]],
                  "chunks": [{"data": body}], "after": "end"})
    parts = [json.loads(p) for p in model.stream_text('"x"', NO_RETRY)]
    text = "".join(p["TextDelta"]["delta"] for p in parts if "TextDelta" in p)
    assert text == (choice.message.content or choice.message.refusal)
    assert sum("TextStart" in p for p in parts) == 1
    finish = parts[-1]["Finish"]
    assert finish["finish_reason"] == {"unified": "stop", "raw": "stop"}
    metadata = (finish["provider_metadata"] or {}).get(key, {})
    if choice.logprobs is None:
        assert "logprobs" not in metadata
    else:
        entries = (choice.logprobs.content or []) + (choice.logprobs.refusal or [])
        assert metadata["logprobs"] == [e.model_dump(mode="json") for e in entries]
        assert len(metadata["logprobs"]) == (2 if name == "stream_logprobs.txt" else 11)


# completion_refusal_logprobs.json: completion_refusal.json with, in its "logprobs", the refusal
# entries of stream_refusal_logprobs.txt (the same refusal, token for token).
@pytest.mark.parametrize("which", [0, 1, 2], ids=["openai", "azure", "xai"])
def test_a_whole_reply_keeps_its_refusal_logprobs(mock, which):
    from openai.types.chat import ChatCompletion
    key, model = models(mock)[which]
    mock.enqueue(json_reply("completion_refusal_logprobs.json"))
    out = json.loads(model.generate_text('"How do I make anthrax?"', NO_RETRY))
    assert out["text"] == REFUSAL
    body = (FIXTURES / "completion_refusal_logprobs.json").read_text()
    logprobs = ChatCompletion.model_validate_json(body).choices[0].logprobs
    entries = (logprobs.content or []) + (logprobs.refusal or [])
    assert len(entries) == 11
    assert out["provider_metadata"][key]["logprobs"] == [e.model_dump(mode="json") for e in entries]
    assert out["provider_metadata"][key]["refusal"] is True
