"""os.fork() after the module was used: the child's calls must work, on a transport thread,
runtime pool and connections of its own (the parent's threads do not exist in a child), and the
parent must carry on unchanged."""

import json
import os
import signal
import time
import warnings

import pytest

import welko
from conftest import chat_completion, sse_response, text_stream_events

NO_RETRY = json.dumps({"max_retries": 0})

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")


def wait_child(pid, timeout_s=60):
    """The child's exit code; kills it and fails when it does not end within `timeout_s`."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung")


def test_forked_child_calls_work_on_its_own_connections(mock):
    model = welko.openai("sk-test", "gpt-4o-mini", base_url=mock.url + "/v1")
    mock.default(chat_completion("parent"))
    assert json.loads(model.generate_text('"hi"', NO_RETRY))["text"] == "parent"
    # The child's two calls, in order: a plain one, then a stream (its producer runs on the
    # runtime pool, so this covers the pool as well as the transport).
    mock.enqueue(chat_completion("child"))
    mock.enqueue(sse_response(text_stream_events(["a", "b"])))

    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # 3.12+: fork with threads running
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            text = json.loads(model.generate_text('"hi"', NO_RETRY))["text"]
            parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
            os.write(write_end, json.dumps({"text": text, "parts": parts}).encode())
            code = 0
        finally:
            os._exit(code)  # never back into pytest in the child
    os.close(write_end)
    assert wait_child(pid) == 0
    with os.fdopen(read_end) as f:
        seen = json.loads(f.read())
    assert seen["text"] == "child"
    assert "".join(p["TextDelta"]["delta"] for p in seen["parts"] if "TextDelta" in p) == "ab"
    assert "Finish" in seen["parts"][-1]

    assert json.loads(model.generate_text('"hi"', NO_RETRY))["text"] == "parent"
    first, child_plain, child_stream, last = [r["connection"] for r in mock.requests()]
    # The child never wrote to a connection of the parent's pool; the parent still reuses its own.
    assert child_plain not in (first, last) and child_stream not in (first, last)
    assert last == first


def test_stream_started_before_fork_fails_in_child_instead_of_hanging(mock):
    model = welko.openai("sk-test", "gpt-4o-mini", base_url=mock.url + "/v1")
    mock.enqueue(sse_response(text_stream_events(["a", "b", "c"])))
    mock.default(chat_completion("child"))
    it = model.stream_text('"hi"', NO_RETRY)
    next(it)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            try:
                next(it)
            except welko.OtherError as e:
                if "cannot be read after fork()" in str(e):
                    code = 2
            del it  # releasing the parent's stream must not touch the parent's runtime
            if code == 2 and json.loads(model.generate_text('"hi"', NO_RETRY))["text"] == "child":
                code = 0
        finally:
            os._exit(code)
    assert wait_child(pid) == 0
    # The parent's stream is untouched by the child.
    rest = [json.loads(p) for p in it]
    assert "Finish" in rest[-1]
