"""stream_text / stream_text_as_openai and StreamIterator against a local SSE server."""

import json
import os
import signal
import threading
import time

import pytest

import welko
from conftest import ROOT, MockServer, chat_completion, chunk, sse_response, text_stream_events
from test_text_methods import count_ticks_during

NO_RETRY = json.dumps({"max_retries": 0})


@pytest.fixture
def model(mock):
    return welko.openai("sk-test", "gpt-4o-mini", base_url=mock.url + "/v1")


def kinds(items):
    return [next(iter(json.loads(i))) for i in items]


EXPECTED_PARTS = [
    '{"StreamStart":{"warnings":[]}}',
    '{"ResponseMetadata":{"id":"chatcmpl-test1","timestamp":"2023-11-14T22:13:20+00:00",'
    '"model_id":"gpt-4o-mini"}}',
    '{"TextStart":{"id":"0"}}',
    '{"TextDelta":{"id":"0","delta":""}}',
    '{"TextDelta":{"id":"0","delta":"Hel"}}',
    '{"TextDelta":{"id":"0","delta":"lo"}}',
    '{"TextDelta":{"id":"0","delta":"!"}}',
    '{"TextEnd":{"id":"0"}}',
    '{"Finish":{"finish_reason":{"unified":"stop","raw":"stop"},"usage":{"input_tokens":'
    '{"total":5,"no_cache":5,"cache_read":0},"output_tokens":{"total":3,"text":3,"reasoning":0},'
    '"raw":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}},'
    '"provider_metadata":{"openai":{}}}}',
]


def test_parts_arrive_in_order_then_the_end(mock, model):
    mock.enqueue(sse_response(text_stream_events(["Hel", "lo", "!"])))
    it = model.stream_text('"hi"', NO_RETRY)
    assert type(it) is welko.StreamIterator and iter(it) is it
    assert list(it) == EXPECTED_PARTS
    # The iterator stays ended.
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    assert mock.requests()[0]["body"] == (
        '{"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}],"stream":true,'
        '"stream_options":{"include_usage":true}}')


def test_an_end_that_comes_after_the_finish_in_a_later_read(mock, model):
    # `[DONE]` 100 ms after the finish chunk: the channel closes in a later drive than the one that
    # delivered the last part, and the iterator releases the stream from inside that drive (a
    # use-after-free the sanitized build reports if the drive still uses what it released).
    reply = sse_response(text_stream_events(["Hel", "lo", "!"]), done=False)
    reply["chunks"].append({"data": "data: [DONE]\n\n", "delay_ms": 100})
    for _ in range(3):
        mock.enqueue(reply)
        assert list(model.stream_text('"hi"', NO_RETRY)) == EXPECTED_PARTS


def test_cut_after_three_parts_is_an_error_part_then_the_end(mock, model):
    # The chat adapter reports failures after the stream opened as Error parts: the iterator hands
    # them on as JSON like any part, and the parts after it still arrive.
    events = [chunk({"role": "assistant", "content": ""}), chunk({"content": "a"}),
              chunk({"content": "b"})]
    # Spaced out so the reset does not overtake data the client has not read yet.
    mock.enqueue(sse_response(events, delay_ms=50, after="reset", done=False))
    it = model.stream_text('"hi"', NO_RETRY)
    items = list(it)
    assert kinds(items) == ["StreamStart", "ResponseMetadata", "TextStart", "TextDelta", "TextDelta",
                            "TextDelta", "Error", "TextEnd", "Finish"]
    error = json.loads(items[6])["Error"]["error"]
    assert "Connection reset" in error["InvalidResponseData"]
    with pytest.raises(StopIteration):
        next(it)


def _cut_reply(how):
    events = [chunk({"role": "assistant", "content": ""}), chunk({"content": "a"}),
              chunk({"content": "b"})]
    if how == "reset":
        return sse_response(events, delay_ms=50, after="reset", done=False)
    if how == "not-json":
        return sse_response(events[:2] + ["{not json"] + events[2:])
    reply = sse_response(text_stream_events(["a", "b"]))
    reply["chunks"][0 if how == "first_chunk_ms" else 2]["delay_ms"] = 3000  # silent
    return reply


@pytest.mark.parametrize("how,limit,error_class,text", [
    ("reset", None, welko.InvalidResponseDataError, "Connection reset by peer"),
    ("chunk_ms", {"chunk_ms": 300}, welko.InvalidResponseDataError, "chunk idle timeout"),
    ("total_ms", {"total_ms": 700}, welko.InvalidResponseDataError, "total timeout"),
    ("first_chunk_ms", {"first_chunk_ms": 300}, welko.InvalidResponseDataError,
     "first chunk timeout"),
    ("not-json", None, welko.JSONParseError, "key must be a string"),
])
def test_a_failure_after_the_start_ends_the_loop_without_raising(mock, model, how, limit,
                                                                 error_class, text):
    # What the docs promise a stream's reader: after the first part, a cut, a time-out or an
    # unreadable event is an Error part, then Finish "error", and the loop simply ends; only
    # consume_stream_text raises it.
    opts = json.dumps({"max_retries": 0, "timeout": limit})
    mock.enqueue(_cut_reply(how))
    items = list(model.stream_text('"hi"', opts))
    assert kinds(items)[0] == "StreamStart" and kinds(items)[-1] == "Finish", items
    errors = [json.loads(i)["Error"]["error"] for i in items if "Error" in i]
    assert len(errors) == 1 and text in json.dumps(errors[0]), items
    assert json.loads(items[-1])["Finish"]["finish_reason"]["unified"] == "error"
    mock.enqueue(_cut_reply(how))
    with pytest.raises(error_class, match=text):
        model.consume_stream_text('"hi"', opts)


def test_open_failure_raises_at_first_next(mock, model):
    mock.enqueue({"status": 401, "headers": [["content-type", "application/json"]],
                  "body": json.dumps({"error": {"message": "bad key", "type": "auth"}})})
    it = model.stream_text('"hi"', NO_RETRY)  # returns at once, before any request
    with pytest.raises(welko.APICallError) as e:
        next(it)
    assert e.value.status == 401 and str(e.value) == "API call error: HTTP 401: bad key"
    with pytest.raises(StopIteration):
        next(it)


def test_bad_options_raise_at_the_call_before_any_request(mock, model):
    with pytest.raises(welko.JSONParseError):
        model.stream_text('"hi"', "{")
    assert mock.requests() == []


def test_next_releases_the_interpreter_lock(mock, model):
    mock.enqueue(sse_response(text_stream_events(["x"]), delay_ms=150))
    it = model.stream_text('"hi"', NO_RETRY)
    # Waiting in __next__ lets another Python thread run many times.
    assert count_ticks_during(lambda: list(it)) > 20


def test_second_concurrent_next_is_already_borrowed(mock, model):
    mock.enqueue(sse_response(text_stream_events(["x"]), delay_ms=800))
    it = model.stream_text('"hi"', NO_RETRY)
    first = {}
    waiting = threading.Event()

    def reader():
        waiting.set()
        first["item"] = next(it)

    t = threading.Thread(target=reader)
    t.start()
    waiting.wait()
    mock.wait_requests(1)
    with pytest.raises(RuntimeError) as e:
        next(it)
    assert str(e.value) == "Already borrowed"
    t.join()
    assert "item" in first  # the first call was not disturbed


def test_dropping_the_iterator_closes_a_stalled_connection():
    # A server of its own, so that no pooled connection of other tests counts as open.
    server = MockServer()
    try:
        model = welko.openai("sk-test", "gpt-4o-mini", base_url=server.url + "/v1")
        events = [chunk({"role": "assistant", "content": ""}), chunk({"content": "a"})]
        server.enqueue(sse_response(events, after="stall", done=False))
        it = model.stream_text('"hi"', NO_RETRY)
        next(it)
        del it
        # The call is cancelled: the connection closes although the server never ends the body.
        assert server.wait_closed(timeout_ms=10000) == 0
    finally:
        server.close()


def test_openai_chunks_validate_with_the_sdk(mock, model):
    from openai.types.chat import ChatCompletionChunk

    mock.enqueue(sse_response(text_stream_events(["Hel", "lo"])))
    chunks = [json.loads(c) for c in model.stream_text_as_openai('"hi"', NO_RETRY)]
    parsed = [ChatCompletionChunk.model_validate(c) for c in chunks]
    assert parsed[0].choices[0].delta.role == "assistant"
    text = "".join(p.choices[0].delta.content or "" for p in parsed if p.choices)
    assert text == "Hello"
    assert parsed[-1].choices[0].finish_reason == "stop"
    assert parsed[-1].usage is not None and parsed[-1].usage.completion_tokens == 2
    assert parsed[-1].id == "chatcmpl-test1"  # adopted from the response once it names one


# The answer a piece names by "index", as services and gateways write it: any value but a number
# other than zero, bare or as a string's whole text, is the first answer (the stream); another
# answer's pieces are left out. The string rows guard the fault where "1" was read as the first
# answer, so an n=2 stream indexed "0" and "1" spliced both answers into one text.
FIRST_ANSWER_INDEXES = ["0", 0.0, -0.0, None, True, {"n": 1}, "-0", "0.0", " 1", "+1", "01", ""]
OTHER_ANSWER_INDEXES = [1, -1, 0.5, 1e300, "1", "-1", "1.0", "2e0"]


def loose_index_events():
    events = [{"id": "c", "model": "m", "choices": [
        {"index": i, "delta": {"content": str(n)}} for n, i in enumerate(FIRST_ANSWER_INDEXES)]}]
    events.append({"id": "c", "choices": [{"index": i, "delta": {"content": "X"}}
                                          for i in OTHER_ANSWER_INDEXES]})
    events.append({"id": "c", "choices": [{"delta": {"content": "!"}, "finish_reason": "stop"}]})
    return events


def loose_index_model(mock, family):
    if family == "replay":
        from test_recording import REPLAY_LINE
        line = json.loads(REPLAY_LINE)
        line["exchanges"][0]["response"]["body"] = "".join(
            "data: " + json.dumps(e) + "\n\n" for e in loose_index_events()) + "data: [DONE]\n\n"
        return welko.mock_replay(json.dumps(line))
    mock.enqueue(sse_response(loose_index_events()))
    return {"openai": lambda: welko.openai("k", "gpt-4o", base_url=mock.url + "/v1"),
            "azure": lambda: welko.azure("k", "", "dep", base_url=mock.url + "/openai"),
            "xai": lambda: welko.xai("k", "grok-4", base_url=mock.url + "/v1"),
            "mistral": lambda: welko.mistral("k", "m", base_url=mock.url + "/v1")}[family]()


@pytest.mark.parametrize("family", ["openai", "azure", "xai", "mistral", "replay"])
def test_a_loosely_written_choice_index_still_gives_the_text(mock, family):
    model = loose_index_model(mock, family)
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    assert not [p for p in parts if "Error" in p]
    first_text = "".join(str(n) for n in range(len(FIRST_ANSWER_INDEXES))) + "!"
    assert "".join(p["TextDelta"]["delta"] for p in parts if "TextDelta" in p) == first_text
    assert parts[-1]["Finish"]["finish_reason"]["raw"] == "stop"


STREAM_FLAG_CASES = [
    ("include_usage", False, False, True),
    ("include_usage", "false", True, True),
    ("include_usage", None, True, True),
    ("include_reasoning", False, True, False),
    ("include_reasoning", "false", True, True),
    ("include_reasoning", None, True, True),
]


@pytest.mark.parametrize("flag,value,usage_expected,reasoning_expected", STREAM_FLAG_CASES,
                         ids=[f"{f}-{v}" for f, v, _, _ in STREAM_FLAG_CASES])
def test_openai_stream_option_flags(mock, model, flag, value, usage_expected, reasoning_expected):
    # Each flag counts only as a JSON boolean, read apart from the other; anything else means true.
    opts = {"max_retries": 0}
    if value is not None:
        opts["provider_options"] = {"openai": {"stream_options": {flag: value}}}
    events = text_stream_events(["a"])
    events.insert(1, chunk({"reasoning_content": "think"}))
    mock.enqueue(sse_response(events))
    chunks = [json.loads(c) for c in model.stream_text_as_openai('"hi"', json.dumps(opts))]
    assert ("usage" in chunks[-1]) is usage_expected
    deltas = [c["choices"][0]["delta"] for c in chunks if c["choices"]]
    assert ({"reasoning_content": "think"} in deltas) is reasoning_expected


def test_openai_stream_error_becomes_chunks(mock, model):
    from openai.types.chat import ChatCompletionChunk

    events = [chunk({"role": "assistant", "content": ""}), chunk({"content": "a"})]
    mock.enqueue(sse_response(events, delay_ms=50, after="reset", done=False))
    chunks = [json.loads(c) for c in model.stream_text_as_openai('"hi"', NO_RETRY)]
    for c in chunks:
        ChatCompletionChunk.model_validate(c)
    contents = [c["choices"][0]["delta"].get("content") for c in chunks]
    assert any(x and x.startswith("[error] ") for x in contents)
    assert chunks[-1]["choices"][0]["finish_reason"] is not None


def test_streams_in_several_threads_are_independent(mock, model):
    n = 4
    for _ in range(n):
        mock.enqueue(sse_response(text_stream_events(["x", "y"]), delay_ms=20))
    results = [None] * n

    def read(i):
        results[i] = list(model.stream_text('"hi"', NO_RETRY))

    threads = [threading.Thread(target=read, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for items in results:
        assert kinds(items)[-1] == "Finish" and kinds(items).count("TextDelta") == 3


def test_iterators_interleave_on_one_thread_and_move_between_threads(mock, model):
    # Each read runs its own stream's producer, whichever thread reads and in whatever order.
    for _ in range(2):
        mock.enqueue(sse_response(text_stream_events(["a", "b", "c"]), delay_ms=5))
    streams = [model.stream_text('"hi"', NO_RETRY), model.stream_text('"hi"', NO_RETRY)]
    got = [[], []]
    for _ in range(4):
        for i, it in enumerate(streams):
            got[i].append(next(it))

    def rest(i):
        got[i].extend(streams[i])

    t = threading.Thread(target=rest, args=(0,))
    t.start()
    t.join()
    rest(1)
    for items in got:
        assert kinds(items)[-1] == "Finish" and kinds(items).count("TextDelta") == 4
        assert "".join(json.loads(i)["TextDelta"]["delta"] for i in items
                       if "TextDelta" in i) == "abc"


@pytest.mark.parametrize("interleaved", [False, True])
def test_long_streams_keep_every_parts_text_across_batches(mock, model, interleaved):
    # Far more parts than the channel holds, of growing lengths and now and then too long for the
    # buffer pool: every part's text must survive the hand-back of item buffers to the producer
    # between batches, also when two streams read on one thread share that thread's buffers.
    pieces = [[f"{s}-{i}-" + "x" * (i % 150 if i % 50 else 3000) for i in range(300)] for s in "ab"]
    for p in pieces:
        mock.enqueue(sse_response(text_stream_events(p)))
    streams = [model.stream_text('"hi"', NO_RETRY) for _ in pieces]
    got = [[], []]
    if interleaved:
        done = [False, False]
        while not all(done):
            for i, it in enumerate(streams):
                item = None if done[i] else next(it, None)
                if item is not None:
                    got[i].append(item)
                done[i] = item is None
    else:
        got = [list(it) for it in streams]
    # The server answers the requests in the order they reach it, which is not the streams' order.
    deltas = sorted([json.loads(i)["TextDelta"]["delta"] for i in items if "TextDelta" in i][1:]
                    for items in got)
    assert deltas == pieces
    assert all(kinds(items)[-1] == "Finish" for items in got)


@pytest.mark.parametrize("limit,pieces,delay_ms,pause_at,pause_s", [
    # One long pause mid-stream, the rest of the body already sent.
    ("chunk_ms", ["a", "b", "c"], 20, "after_a", 1.0),
    # Every item read slowly from a reply sent at once, each pause past the idle limit.
    ("chunk_ms", ["a", "b", "c", "d"], 0, "every_item", 0.4),
    # A pause before the first item: the head and body wait in the socket.
    ("first_chunk_ms", ["a", "b"], 0, "before_first", 0.8),
], ids=["pause-mid-stream", "pause-every-item", "pause-before-first-item"])
def test_a_readers_pause_never_times_the_stream_out(mock, model, limit, pieces, delay_ms, pause_at,
                                                     pause_s):
    # The stream is read as its reader asks, but its time-outs stand for the server's silence: a
    # reader that pauses longer than chunk_ms (or first_chunk_ms) gets every part of a server that
    # finished long before, and no time-out.
    mock.enqueue(sse_response(text_stream_events(pieces), delay_ms=delay_ms))
    opts = json.dumps({"max_retries": 0, "timeout": {limit: 300 if pause_at == "after_a" else 200}})
    it = model.stream_text('"hi"', opts)
    items = []
    if pause_at == "before_first":
        time.sleep(pause_s)
    for item in it:
        items.append(item)
        if pause_at == "every_item" or (pause_at == "after_a" and '"delta":"a"' in item):
            time.sleep(pause_s)
    assert "Error" not in kinds(items), items
    assert kinds(items)[-1] == "Finish" and '"stop"' in items[-1]
    assert [json.loads(i)["TextDelta"]["delta"] for i in items if "TextDelta" in i][1:] == pieces


def test_a_readers_pause_still_counts_against_total_ms(mock, model):
    # A server that never answers, and a reader that first asks once total_ms has passed: the pause
    # moves first_chunk_ms later, but total_ms bounds the whole call, so the first read ends at once
    # with the total time-out rather than waiting out the moved first-chunk limit.
    mock.enqueue({"no_response": True, "after": "stall"})
    opts = json.dumps({"max_retries": 0, "timeout": {"first_chunk_ms": 400, "total_ms": 600}})
    it = model.stream_text('"hi"', opts)
    time.sleep(1.2)
    with pytest.raises(welko.APITimeoutError, match="total timeout after 600ms"):
        list(it)


@pytest.mark.parametrize("limit,silent_from", [
    ("chunk_ms", 1),        # silent after the first piece
    ("first_chunk_ms", 0),  # silent before any piece: the head comes, no event
], ids=["idle", "first-chunk"])
def test_a_silent_server_still_times_the_stream_out(mock, model, limit, silent_from):
    # The reader waits the whole time: the server's silence is what the limit counts.
    reply = sse_response(text_stream_events(["a", "b"]))
    reply["chunks"][silent_from + 1]["delay_ms"] = 3000
    if silent_from == 0:
        reply["chunks"][0]["delay_ms"] = 3000
    mock.enqueue(reply)
    opts = json.dumps({"max_retries": 0, "timeout": {limit: 300}})
    started = time.monotonic()
    items = list(model.stream_text('"hi"', opts))
    assert time.monotonic() - started < 2.5  # well before the server would go on
    want = "chunk idle timeout" if limit == "chunk_ms" else "first chunk timeout"
    errors = [i for i in items if "Error" in i]
    assert len(errors) == 1 and want in errors[0], items
    assert '"delta":"b"' not in "".join(items)


def test_an_iterator_dropped_after_its_last_part_keeps_the_connection():
    # Reading stopped at Finish leaves the end of the body unread; what has arrived is still read
    # when the iterator goes, so the connection returns to the pool instead of being closed.
    server = MockServer()
    try:
        model = welko.openai("sk-test", "gpt-4o-mini", base_url=server.url + "/v1")
        late_end = sse_response(text_stream_events(["a"]))
        # The body ends after "[DONE]", once the reader has its Finish part.
        late_end["chunks"].append({"data": "", "gate": True})
        server.enqueue(late_end)
        server.enqueue(sse_response(text_stream_events(["a"])))
        it = model.stream_text('"hi"', NO_RETRY)
        while "Finish" not in next(it):
            pass
        server.release()
        assert server.wait_sent(1) == 1  # the end of the body is in the socket now
        del it
        assert kinds(list(model.stream_text('"hi"', NO_RETRY)))[-1] == "Finish"
        assert server.connections() == 1
    finally:
        server.close()


def _fixture_events(path):
    with open(os.path.join(ROOT, "tests", "fixtures", path), encoding="utf-8") as f:
        return json.load(f)


def _data_lines(events):
    return ["data: " + (e if isinstance(e, str) else json.dumps(e)) + "\n\n" for e in events]


def _typed_events(events):
    return [f"event: {e['type']}\ndata: {json.dumps(e)}\n\n" for e in events]


# Streams that end at an event of their protocol's own, before the body's end: the model, and the
# body's chunks up to that event.
PROTOCOL_END_ROWS = {
    "openai": (lambda url: welko.openai("k", "gpt-4o-mini", base_url=url + "/v1"),
               lambda: _data_lines(text_stream_events(["a"]) + ["[DONE]"])),
    "anthropic": (lambda url: welko.anthropic("k", "claude-sonnet-4-5", base_url=url),
                  lambda: _typed_events(_fixture_events("anthropic/stream_text.json"))),
    "cohere": (lambda url: welko.cohere("k", "command-a-03-2025", base_url=url + "/v2/"),
               lambda: _typed_events(_fixture_events("cohere/events_text.json"))
               + _data_lines(["[DONE]"])),
    "mistral": (lambda url: welko.mistral("k", "mistral-small-latest", base_url=url + "/v1"),
                lambda: _data_lines(_fixture_events("mistral/chunks_text.json") + ["[DONE]"])),
    "xai": (lambda url: welko.xai("k", "grok-4", base_url=url + "/v1"),
            lambda: _data_lines(_fixture_events("xai/chunks_text_citations.json") + ["[DONE]"])),
}


@pytest.mark.parametrize("service", list(PROTOCOL_END_ROWS))
def test_a_stream_read_past_its_last_event_keeps_the_connection(mock, service):
    # Regression: a stream stopped reading at its protocol's last event and gave its response up
    # while the body's end was still to come, so every stream opened a connection of its own.
    make_model, body = PROTOCOL_END_ROWS[service]
    model = make_model(mock.url)
    reply = {"status": 200, "headers": [["content-type", "text/event-stream"]],
             "chunks": [{"data": d} for d in body()] + [{"data": "", "delay_ms": 50}]}
    mock.default(reply)
    for _ in range(10):
        parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
        assert "Finish" in parts[-1] and not [p for p in parts if "Error" in p], parts
    connections = {r["connection"] for r in mock.requests()}
    assert len(mock.requests()) == 10 and len(connections) == 1


# How the body's terminating chunk follows the protocol's last event.
BODY_END_ROWS = {
    "same write": ({"end_with_last": True}, []),
    "own write at once": ({}, []),
    "50 ms late": ({}, [{"data": "", "delay_ms": 50}]),
}


def _read_whole(entry, model):
    """Consumes one stream through `entry`, as a caller would; returns its text and whether it
    ended well."""
    if entry == "consume_stream_text":
        result = json.loads(model.consume_stream_text('"hi"', NO_RETRY))
        return result["text"], result["finish_reason"]["unified"] == "stop"
    items = [json.loads(i) for i in getattr(model, entry)('"hi"', NO_RETRY)]
    if entry == "stream_text":
        text = "".join(p["TextDelta"]["delta"] for p in items if "TextDelta" in p)
        return text, "Finish" in items[-1] and not [p for p in items if "Error" in p]
    text = "".join(c["choices"][0]["delta"].get("content") or "" for c in items if c["choices"])
    return text, items[-1]["choices"][0]["finish_reason"] == "stop"


@pytest.mark.parametrize("entry", ["stream_text", "stream_text_as_openai", "consume_stream_text"])
@pytest.mark.parametrize("end", list(BODY_END_ROWS))
@pytest.mark.parametrize("service", ["openai", "anthropic", "mistral"])
def test_every_consumer_of_a_finished_stream_keeps_the_connection(mock, service, end, entry):
    # Regression: the OpenAI-chunk form and the aggregating call stopped at the Finish part and
    # gave their response up before the body's end had been read, whenever that end came in a
    # write of its own: each call paid a new connection.
    make_model, body = PROTOCOL_END_ROWS[service]
    model = make_model(mock.url)
    fields, tail = BODY_END_ROWS[end]
    mock.default({"status": 200, "headers": [["content-type", "text/event-stream"]],
                  "chunks": [{"data": d} for d in body()] + tail, **fields})
    texts = {_read_whole(entry, model) for _ in range(10)}
    assert len(texts) == 1 and next(iter(texts))[1] and next(iter(texts))[0], texts
    connections = {r["connection"] for r in mock.requests()}
    assert len(mock.requests()) == 10 and len(connections) == 1


ENTRIES = ["stream_text", "stream_text_as_openai", "consume_stream_text"]
# The read on's grace after Finish (kDrainGrace): a bound "well under" it tells a stream that did
# not wait from one that waited the grace out.
GRACE_MS = 100
# How long the servers below keep the connection open after the stream's last event.
HOLD_MS = 400
# Responses whose connection ends with their body, in each way a server can say so; each row one
# way alone. The last piece of the body (a chunk, the last declared byte, the close) comes HOLD_MS
# after the last event.
CONNECTION_ENDS_ROWS = {
    "Connection: close": {"after": "close"},  # chunked, HTTP/1.1
    "HTTP/1.0": {"version": "1.0", "framing": "length"},  # no Connection header
    "ended by the close": {"framing": "close"},  # HTTP/1.1, neither length nor chunks
}


def _openai_stream(url, **fields):
    model = PROTOCOL_END_ROWS["openai"][0](url)
    reply = {"status": 200, "headers": [["content-type", "text/event-stream"]],
             "chunks": [{"data": d} for d in PROTOCOL_END_ROWS["openai"][1]()]
             + [{"data": "\n", "delay_ms": HOLD_MS}], **fields}
    return model, reply


def _longest_stall_during(call):
    """Runs `call` while another Python thread ticks every millisecond; returns the call's result,
    its duration and the longest gap between two ticks meanwhile, in ms."""
    ticks, stop = [], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    while len(ticks) < 3:
        time.sleep(0.001)
    start = time.monotonic()
    try:
        result = call()
        end = time.monotonic()
    finally:
        stop.set()
        t.join()
    marks = [start] + [x for x in ticks if start < x < end] + [end]
    return result, (end - start) * 1000, max(b - a for a, b in zip(marks, marks[1:])) * 1000


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("form", list(CONNECTION_ENDS_ROWS))
def test_a_connection_that_ends_with_the_body_is_not_waited_for(mock, form, entry):
    # Regression: a stream read on after its last event for the whole grace (250 ms then) though
    # its connection was to close at the body's end anyway; consume_stream_text held the
    # interpreter lock all the while, and every other Python thread stood still.
    model, reply = _openai_stream(mock.url, **CONNECTION_ENDS_ROWS[form])
    mock.default(reply)
    runs = [_longest_stall_during(lambda: _read_whole(entry, model)) for _ in range(3)]
    took = sorted(r[1] for r in runs)[1]
    stalled = sorted(r[2] for r in runs)[1]
    print(f"{form} / {entry}: median {took:.1f} ms, longest stall of another thread "
          f"{stalled:.1f} ms")
    assert all(r[0] == ("a", True) for r in runs), runs
    assert took < GRACE_MS / 2, runs
    assert stalled < GRACE_MS / 2, runs


def _interrupted(read, after_ms):
    """Calls `read` with SIGALRM due in `after_ms`; returns whether KeyboardInterrupt came from
    `read` itself (not from whatever code ran after it, where a signal a call left pending
    surfaces) and how many ms after the signal it came."""
    due = time.monotonic() + after_ms / 1000
    signal.setitimer(signal.ITIMER_REAL, after_ms / 1000)
    try:
        try:
            read()
        except KeyboardInterrupt:
            return True, (time.monotonic() - due) * 1000
        time.sleep(0.5)  # a signal the call left pending is handled here
    except KeyboardInterrupt:
        return False, (time.monotonic() - due) * 1000
    return False, None


@pytest.mark.parametrize("entry", ENTRIES)
def test_ctrl_c_during_the_read_on_raises_at_once(mock, entry):
    # Regression: a signal during the read on after Finish (a kept-alive body whose end is late)
    # was swallowed by the wait's poll, which went on to the end of the grace: KeyboardInterrupt
    # came about 185 ms after Ctrl-C, and not from the call. SIGALRM with the default SIGINT
    # handler takes Ctrl-C's path (the interpreter's C handler, then KeyboardInterrupt) from a
    # kernel timer: a Python thread could not send it while consume_stream_text holds the
    # interpreter lock.
    model, reply = _openai_stream(mock.url)
    mock.default(reply)
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    outcomes = []
    try:
        for _ in range(3):
            if entry == "consume_stream_text":
                # The response is in by then, and its read on waits.
                outcomes.append(_interrupted(
                    lambda: model.consume_stream_text('"hi"', NO_RETRY), 20))
                continue
            it = getattr(model, entry)('"hi"', NO_RETRY)
            for item in it:
                if '"Finish"' in item or '"finish_reason":"stop"' in item:
                    break
            outcomes.append(_interrupted(lambda: list(it), 10))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    late = sorted(ms for _, ms in outcomes)
    print(f"{entry}: KeyboardInterrupt {late[1]:.1f} ms after the signal (of {late})")
    assert all(from_call for from_call, _ in outcomes), outcomes
    assert late[1] < GRACE_MS / 2, outcomes
    assert _read_whole(entry, model) == ("a", True)  # the next call works


class HandlerRaised(Exception):
    pass


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("handler", ["no handler", "returns", "raises"])
def test_a_signal_during_the_read_on_costs_the_connection_only_when_its_handler_raises(
        handler, entry):
    # Regression: any signal with a Python handler ended the read on after Finish, so an interval
    # timer (a profiler's) cost every stream its connection. The server holds the body's end until
    # the reader's thread sleeps in the read on's poll, then signals it there (and the events
    # until the reader waits for them: a driven stream's start, which does not wait, would
    # otherwise read them all and begin the read on where it cannot poll). A handler that
    # returns lets the end go first and waits until it is sent, so the end is in whenever the read
    # on looks again: it is taken and the connection kept. One that raises lets nothing go: the
    # call raises its exception, from the read on itself, and the response is given up.
    server = MockServer()  # of its own: held responses must not meet another test's calls
    previous = signal.getsignal(signal.SIGALRM)
    calls, ran = 3, []
    try:
        if not server._cmd(cmd="can_watch", pid=os.getpid())["ok"]:
            pytest.skip("the server cannot see which system call this process waits in")
        end = {"data": "", "await_poll": os.getpid()}
        if handler != "no handler":
            end.update(signal=int(signal.SIGALRM), hold="end")
        events = [{"data": d} for d in PROTOCOL_END_ROWS["openai"][1]()]
        events[0]["await_epoll"] = os.getpid()
        server.default({"status": 200, "headers": [["content-type", "text/event-stream"]],
                        "chunks": events + [end]})
        model = PROTOCOL_END_ROWS["openai"][0](server.url)

        def on_signal(signum, frame):
            if handler == "raises":
                ran.append("raised")
                raise HandlerRaised()
            ran.append(server._cmd(cmd="open", hold="end")["sent"])

        signal.signal(signal.SIGALRM, on_signal)
        for _ in range(calls):
            if handler == "raises":
                with pytest.raises(HandlerRaised):
                    _read_whole(entry, model)
            else:
                assert _read_whole(entry, model) == ("a", True)
        signal.signal(signal.SIGALRM, previous)
        assert ran == {"no handler": [], "returns": [True] * calls,
                       "raises": ["raised"] * calls}[handler]
        connections = [r["connection"] for r in server.requests()]
        assert len(set(connections)) == (calls if handler == "raises" else 1), connections
    finally:
        signal.signal(signal.SIGALRM, previous)
        server.close()


@pytest.mark.parametrize("entry", ["stream_text", "stream_text_as_openai"])
def test_a_body_never_ended_after_the_last_event_is_given_up_after_the_grace(entry):
    # The server holds the body open after "[DONE]" for good: the reader has its last part, the
    # connection is left as it is until the reader reads on, and that read gives the body up
    # (closing the connection) once the grace has run out, instead of waiting for the server.
    server = MockServer()
    try:
        model = welko.openai("k", "gpt-4o-mini", base_url=server.url + "/v1")
        server.enqueue(sse_response(text_stream_events(["a"]), after="stall"))
        it = getattr(model, entry)('"hi"', NO_RETRY)
        for item in it:
            if '"Finish"' in item or '"finish_reason":"stop"' in item:
                break
        time.sleep(0.3)  # past the grace: the stream reads on only when its reader asks
        assert server._cmd(cmd="open_connections")["count"] == 1
        assert list(it) == []
        assert server.wait_closed(timeout_ms=10000) == 0  # the end never came: closed
    finally:
        server.close()


@pytest.mark.parametrize("entry", ["stream_text", "stream_text_as_openai", "consume_stream_text"])
def test_a_failed_stream_closes_its_connection_without_reading_on(entry):
    # A stream that failed has no use for the rest of its body: its connection closes at once,
    # though the server holds the body open after the service's error event.
    server = MockServer()
    try:
        model = PROTOCOL_END_ROWS["anthropic"][0](server.url)
        events = _fixture_events("anthropic/stream_text.json")[:3] + [
            {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}]
        server.enqueue({"status": 200, "headers": [["content-type", "text/event-stream"]],
                        "chunks": [{"data": d} for d in _typed_events(events)], "after": "stall"})
        if entry == "consume_stream_text":
            with pytest.raises(welko.WelkoError, match="Overloaded"):
                model.consume_stream_text('"hi"', NO_RETRY)
        else:
            items = list(getattr(model, entry)('"hi"', NO_RETRY))
            assert "Overloaded" in items[-2] or "Overloaded" in "".join(items), items
        assert server.wait_closed(timeout_ms=10000) == 0
    finally:
        server.close()


COMPOSITES = {
    "router": lambda m, ref: welko.router([m, m]),
    "moa": lambda m, ref: welko.moa([ref], m),
    "trace": lambda m, ref: m.trace(),
}


@pytest.mark.parametrize("entry", ["stream_text_as_openai", "consume_stream_text"])
@pytest.mark.parametrize("composite", list(COMPOSITES))
def test_a_composite_stream_keeps_the_connection(mock, composite, entry):
    # The composites hand on their child's stream: read after its Finish, it still reads its
    # response to the body's end, which comes late here.
    refs = MockServer()
    try:
        refs.default(chat_completion("a reference"))
        ref = welko.openai("k", "gpt-4o-mini", base_url=refs.url + "/v1")
        model = COMPOSITES[composite](PROTOCOL_END_ROWS["openai"][0](mock.url), ref)
        mock.default({"status": 200, "headers": [["content-type", "text/event-stream"]],
                      "chunks": [{"data": d} for d in PROTOCOL_END_ROWS["openai"][1]()]
                      + BODY_END_ROWS["50 ms late"][1]})
        for _ in range(5):
            assert _read_whole(entry, model) == ("a", True)
        assert len({r["connection"] for r in mock.requests()}) == 1
    finally:
        refs.close()


def test_a_finished_stream_lets_go_of_its_descriptors(mock, model):
    # A stream read to its end releases what it ran on (its event loop and transfer engine) at
    # once, although the iterator is still held: a program keeping many finished iterators does
    # not run out of descriptors.
    import os

    mock.enqueue(sse_response(text_stream_events(["a"])))
    list(model.stream_text('"hi"', NO_RETRY))  # a pooled connection, reused by the streams below
    before = len(os.listdir("/proc/self/fd"))
    held = []
    for _ in range(3):
        mock.enqueue(sse_response(text_stream_events(["a"])))
        it = model.stream_text('"hi"', NO_RETRY)
        assert kinds(list(it))[-1] == "Finish"
        held.append(it)
    assert len(os.listdir("/proc/self/fd")) == before


# Anthropic and Cohere end a failure with its Error part and, at once, the failed Finish part: the
# blocks open at that moment stay without their end parts (the other services end them in their
# own end sequences). Guard: every Error part was followed by the ends of the open blocks.
def _named(events, after="end"):
    """Server-sent events framed as both services frame them: "event:" naming the type, then the
    data line."""
    return {"status": 200, "headers": [["content-type", "text/event-stream"]],
            "chunks": [{"data": f"event: {e['type']}\ndata: {json.dumps(e)}\n\n", "delay_ms": 20}
                       for e in events], "after": after}


_ANTHROPIC_OPEN_TEXT = [
    {"type": "message_start", "message": {
        "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5",
        "content": [], "stop_reason": None, "usage": {"input_tokens": 3, "output_tokens": 1}}},
    {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
    {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hel"}},
]
_COHERE_OPEN_TEXT = [
    {"type": "message-start", "id": "c1", "delta": {"message": {"role": "assistant"}}},
    {"type": "content-start", "index": 0,
     "delta": {"message": {"content": {"type": "text", "text": ""}}}},
    {"type": "content-delta", "index": 0, "delta": {"message": {"content": {"text": "Hel"}}}},
]
_COHERE_OPEN_REASONING_AND_TEXT = _COHERE_OPEN_TEXT[:1] + [
    {"type": "content-start", "index": 0,
     "delta": {"message": {"content": {"type": "thinking", "thinking": ""}}}},
    {"type": "content-delta", "index": 0, "delta": {"message": {"content": {"thinking": "Hm"}}}},
] + [dict(e, index=1) for e in _COHERE_OPEN_TEXT[1:]]
_OVERLOADED = {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}
_OPEN_TEXT_THEN = ["StreamStart", "ResponseMetadata", "TextStart", "TextDelta"]

SERVICE_FAILURE_ENDINGS = [
    ("anthropic-error-event-in-a-text-block", "anthropic",
     _named(_ANTHROPIC_OPEN_TEXT + [_OVERLOADED, {"type": "message_stop"}]),
     _OPEN_TEXT_THEN + ["Error", "Finish"], "ApiCall"),
    ("anthropic-connection-cut-in-a-text-block", "anthropic",
     _named(_ANTHROPIC_OPEN_TEXT, after="reset"), _OPEN_TEXT_THEN + ["Error", "Finish"],
     "InvalidResponseData"),
    ("cohere-connection-cut-in-a-text-block", "cohere", _named(_COHERE_OPEN_TEXT, after="reset"),
     _OPEN_TEXT_THEN + ["Error", "Finish"], "InvalidResponseData"),
    ("cohere-cut-with-reasoning-and-text-open", "cohere",
     _named(_COHERE_OPEN_REASONING_AND_TEXT, after="close"),
     ["StreamStart", "ResponseMetadata", "ReasoningStart", "ReasoningDelta", "TextStart",
      "TextDelta", "Error", "Finish"], "InvalidResponseData"),
]


@pytest.mark.parametrize("service,reply,want,error_kind",
                         [c[1:] for c in SERVICE_FAILURE_ENDINGS],
                         ids=[c[0] for c in SERVICE_FAILURE_ENDINGS])
def test_anthropic_and_cohere_leave_open_blocks_open_when_they_fail(mock, service, reply, want,
                                                                    error_kind):
    model = (welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url) if service == "anthropic"
             else welko.cohere("k", "command-a-03-2025", base_url=mock.url + "/v2"))
    mock.enqueue(reply)
    got = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    assert [next(iter(p)) for p in got] == want
    assert error_kind in got[-2]["Error"]["error"]
    assert got[-1]["Finish"]["finish_reason"] == {"unified": "error", "raw": None}
