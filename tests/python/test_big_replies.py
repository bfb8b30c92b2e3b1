"""Replies of megabytes: a long text member comes back whole through every text method and
through a stream of big events, whatever the body's framing; a body cut short of its declared
length is an error, never a shorter answer. And what they do to the host's heap: its thresholds
raised only for a quiet while, never over the host's own settings, and the memory given back.

Every test runs in an interpreter of its own (own_process, conftest): a large reply changes the C
library's heap settings for a while, and the rest of the suite runs with glibc's defaults. Each
server runs in its own process too."""

import ctypes
import json
import os
import time

import pytest

import welko
from conftest import chat_completion, sse_response, text_stream_events

NO_RETRY = json.dumps({"max_retries": 0})
SIZE = 5_000_000

pytestmark = pytest.mark.own_process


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


# --- The host's heap ------------------------------------------------------------------------------

class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_thresholds_are_low():
    """Whether the heap's mapping threshold is low (glibc's default 128 KiB, or the host's) rather
    than raised to 32 MiB: a block larger than all the free memory of the heap, which only a new
    mapping or a grown heap can serve, then gets a mapping of its own. None when such a block would
    be 32 MiB or more, which tells nothing."""
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        pytest.skip("needs glibc 2.33 or later (mallinfo2)")
    libc.mallinfo2.restype = Mallinfo2
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    before = libc.mallinfo2()
    size = max(8 << 20, before.fordblks + (2 << 20))
    if size >= 32 << 20:
        return None
    block = libc.malloc(size)
    try:
        return libc.mallinfo2().hblkhd - before.hblkhd >= size
    finally:
        libc.free(block)


def wait_for(condition, timeout_s=15):
    """Polls `condition` until it holds or `timeout_s` passes (the quiet period is two seconds);
    its last value."""
    deadline = time.monotonic() + timeout_s
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.25)
    return condition()


def thread_count():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


HOST_SETTINGS = {
    "MALLOC_variables": {"MALLOC_MMAP_THRESHOLD_": "131072", "MALLOC_TRIM_THRESHOLD_": "131072"},
    "GLIBC_TUNABLES": {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072:"
                                         "glibc.malloc.trim_threshold=131072"},
}


@pytest.mark.parametrize("env", [pytest.param(env, id=name, marks=pytest.mark.own_process(env=env))
                                 for name, env in HOST_SETTINGS.items()])
def test_the_hosts_own_heap_settings_win(mock, model, env):
    mock.default(chat_completion(big_text("plain", 8_000_000)))
    for _ in range(3):
        model.generate_text('"hi"', NO_RETRY)
    assert heap_thresholds_are_low() is True


def embeddings_reply(count=300, dims=1536):
    """An embeddings reply of about 11 MB."""
    data = [{"object": "embedding", "index": i,
             "embedding": [round((i * dims + j) % 997 / 997 - 0.5, 9) for j in range(dims)]}
            for i in range(count)]
    body = json.dumps({"object": "list", "data": data, "model": "text-embedding-3-small",
                       "usage": {"prompt_tokens": count, "total_tokens": count}})
    return {"headers": [["content-type", "application/json"]], "body": body}


def embed(mock):
    """An embeddings call of about 11 MB; the call."""
    mock.enqueue(embeddings_reply())
    model = welko.openai_embedding("sk-test", "text-embedding-3-small", base_url=mock.url + "/v1")
    return lambda: len(model.embed(json.dumps(["x"] * 300)))


def stream(mock):
    """A stream of five events of 1 MiB; the call."""
    mock.enqueue(sse_response(text_stream_events([big_text("plain", 1 << 20)] * 5)))
    model = welko.openai("sk-test", "gpt-4o-mini", base_url=mock.url + "/v1")
    return lambda: sum(len(p) for p in model.stream_text('"hi"', NO_RETRY))


# Whatever the model kind, the thresholds a large reply raises go back to glibc's defaults once
# the quiet period ends, and the pages it leaves free go back to the system.
@pytest.mark.parametrize("call", [embed, stream], ids=["embeddings", "stream"])
def test_a_large_reply_of_any_kind_leaves_the_heap_as_glibc_sets_it(mock, model, call):
    mock.enqueue(chat_completion("warm"))
    model.generate_text('"hi"', NO_RETRY)
    run = call(mock)
    before = rss_mb()
    assert run() > SIZE
    assert wait_for(lambda: heap_thresholds_are_low() is True)
    assert wait_for(lambda: rss_mb() - before <= 2)


def test_a_large_result_kept_past_the_quiet_period_is_given_back_when_dropped(mock, model):
    mock.enqueue(chat_completion("warm"))
    model.generate_text('"hi"', NO_RETRY)
    mock.enqueue(chat_completion(big_text("plain", 8_000_000)))
    before = rss_mb()
    kept = model.generate_text('"hi"', NO_RETRY)
    time.sleep(3)  # past the quiet period: the heap was trimmed while the result lived
    del kept
    assert wait_for(lambda: rss_mb() - before <= 2, timeout_s=5)


def test_large_blocking_replies_start_no_pool_of_threads(mock, model):
    mock.enqueue(chat_completion("small"))
    model.generate_text('"hi"', NO_RETRY)
    after_small = thread_count()
    mock.default(chat_completion(big_text("plain")))
    for _ in range(3):
        model.generate_text('"hi"', NO_RETRY)
        model.generate_text_as_openai('"hi"', NO_RETRY)
    # At most the one thread that times the quiet period.
    assert thread_count() <= after_small + 1


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_child_forked_during_the_quiet_period_starts_with_glibcs_defaults(mock, model):
    mock.enqueue(chat_completion(big_text("plain")))
    model.generate_text('"hi"', NO_RETRY)
    assert heap_thresholds_are_low() is False  # raised in the parent
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if heap_thresholds_are_low() is True else 1
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
