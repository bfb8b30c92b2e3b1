"""Replies of megabytes: a long text member comes back whole through every text method and
through a stream of big events, whatever the body's framing; a body cut short of its declared
length is an error, never a shorter answer. Each server runs in its own process (conftest)."""

import json
import time

import pytest

import welko
from conftest import chat_completion, sse_response, text_stream_events

NO_RETRY = json.dumps({"max_retries": 0})
SIZE = 5_000_000


def big_text(kind, size=SIZE):
    base = "Hello from a long answer! "
    if kind == "escapes":
        base = 'Line "one"\\ and\ttab\n'
    elif kind == "non-ASCII":
        base = "héllo wörld 漢字 😀 "
    return (base * (size // len(base) + 1))[:size]


@pytest.fixture
def model(mock):
    return welko.openai("sk-test", "gpt-4o-mini", base_url=mock.url + "/v1")


def chunked(reply, piece=1 << 20):
    """The same reply sent chunked, without a Content-Length."""
    body = reply.pop("body")
    reply["chunks"] = [{"data": body[i:i + piece]} for i in range(0, len(body), piece)]
    return reply


@pytest.mark.parametrize("kind", ["plain", "escapes", "non-ASCII"])
@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_long_text_member_comes_back_whole(mock, model, kind, framing):
    text = big_text(kind)
    reply = chat_completion(text)
    mock.enqueue(chunked(reply) if framing == "chunked" else reply)
    out = json.loads(model.generate_text('"hi"', NO_RETRY))
    assert out["text"] == text
    assert out["raw"]["content"][0]["Text"]["text"] == text
    assert out["response_messages"][0]["content"][0]["text"] == text


# A result of 32 MiB or more is built in a mapping of its own, piece by piece, each cut falling
# between characters; generate_object writes its text four times from one answer.
@pytest.mark.parametrize("kind", ["plain", "escapes", "non-ASCII"])
def test_a_result_past_32_mib_comes_back_whole(mock, model, kind):
    text = big_text(kind, 12_000_000)
    mock.enqueue(chat_completion(text))
    out = json.loads(model.generate_text('"hi"', NO_RETRY))
    assert out["text"] == text
    assert out["raw"]["content"][0]["Text"]["text"] == text
    assert out["response_messages"][0]["content"][0]["text"] == text

    answer = json.dumps({"text": text, "n": [1, "two"]}, ensure_ascii=False)
    mock.enqueue(chat_completion(answer))
    opts = json.dumps({"max_retries": 0, "response_format": {"Json": {
        "schema": {"type": "object"}, "name": "big"}}})
    out = json.loads(model.generate_object('"hi"', opts))
    assert out["object"] == {"text": text, "n": [1, "two"]}
    assert out["raw"]["text"] == answer
    assert out["raw"]["response_messages"][0]["content"][0]["text"] == answer


def test_as_openai_and_object_keep_a_long_text(mock, model):
    text = big_text("non-ASCII")
    mock.enqueue(chat_completion(text))
    out = json.loads(model.generate_text_as_openai('"hi"', NO_RETRY))
    assert out["choices"][0]["message"]["content"] == text

    mock.enqueue(chat_completion(json.dumps({"text": text})))
    opts = json.dumps({"max_retries": 0, "response_format": {"Json": {
        "schema": {"type": "object"}, "name": "big"}}})
    out = json.loads(model.generate_object('"hi"', opts))
    assert out["object"] == {"text": text}


def test_big_stream_events_come_back_whole(mock, model):
    pieces = [big_text("plain"), big_text("non-ASCII")[:1_000_000], big_text("escapes")]
    mock.enqueue(sse_response(text_stream_events(pieces)))
    deltas = [p["TextDelta"]["delta"] for p in map(json.loads, model.stream_text('"hi"', NO_RETRY))
              if "TextDelta" in p]
    assert "".join(deltas) == "".join(pieces)


def test_a_body_short_of_its_declared_length_fails(mock, model):
    reply = chat_completion(big_text("plain"))
    body = reply.pop("body")
    # Half the body, then the connection closes: the answer is cut, whatever the length said,
    # and a length far past any cap reserves no more than the cap.
    for declared in (len(body), 1 << 50):
        mock.enqueue(dict(reply, body=body[:len(body) // 2], declared_length=declared,
                          after="close"))
        with pytest.raises(welko.APICallError):
            model.generate_text('"hi"', NO_RETRY)
    mock.enqueue(chat_completion("next"))
    assert json.loads(model.generate_text('"hi"', NO_RETRY))["text"] == "next"


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def test_memory_a_big_reply_leaves_goes_back_after_a_quiet_while(mock, model):
    mock.default(chat_completion(big_text("plain")))
    before = rss_mb()
    for _ in range(5):
        model.generate_text('"hi"', NO_RETRY)
    # The freed pages wait in the heap for the next big reply, and go back to the system once
    # none has come for a while (two seconds; waited for generously).
    deadline = time.monotonic() + 20
    while rss_mb() - before > SIZE / 2**20 and time.monotonic() < deadline:
        time.sleep(0.5)
    assert rss_mb() - before <= SIZE / 2**20
