"""os.fork() after the module was used: the child's calls must work, on a transport thread,
runtime pool and connections of its own (the parent's threads do not exist in a child), and the
parent must carry on unchanged."""

import json
import os
import shutil
import signal
import subprocess
import time
import warnings

import pytest

import welko
from conftest import SUPPORT, chat_completion, run_python, sse_response, text_stream_events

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



# The stream client's first build is made on the thread of a stream's __next__, which runs the
# stream without the interpreter lock: a mixture's aggregator streams once its references (on the
# JSON client, built before) have answered. The build's check of the proxy is held there, and the
# main thread forks meanwhile; the child's first stream needs that same client.
FORK_DURING_BUILD = r"""
import ctypes, json, os, sys, threading, time
import welko

url, mark, stall, proxy = sys.argv[1:]
welko.init_proxy(json.dumps({"all_url": proxy, "no_proxy": "127.0.0.1"}))
model = welko.openai("sk-test", "gpt-4o-mini", base_url=url + "/v1")
opts = json.dumps({"max_retries": 0})  # no total time-out: the JSON client carries the call
model.generate_text('"hi"', opts)
ctypes.CDLL(stall).stall_url_parse_arm()
moa = welko.moa([model], model)
first = threading.Thread(target=lambda: list(moa.stream_text('"hi"', opts)))
first.start()
deadline = time.monotonic() + 20
while not os.path.exists(mark):
    if time.monotonic() > deadline:
        sys.exit("the build was never held")
    time.sleep(0.005)
pid = os.fork()
if pid == 0:
    text = None
    try:
        parts = [json.loads(p) for p in model.stream_text('"hi"', opts)]
        text = "".join(p["TextDelta"]["delta"] for p in parts if "TextDelta" in p)
    finally:
        os._exit(0 if text == "ab" else 3)
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done == pid:
        break
    time.sleep(0.05)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("the child hung")
    sys.exit(1)
first.join()
print("child", os.waitstatus_to_exitcode(status))
"""
PROXY = "http://127.0.0.1:9"


@pytest.fixture(scope="module")
def stall_url_parse(tmp_path_factory):
    """The preload that holds a parse of the proxy's URL (tests/support/stall_url_parse.c)."""
    compiler = shutil.which("gcc")
    if compiler is None:
        pytest.skip("gcc is needed to build the stall")
    out = str(tmp_path_factory.mktemp("stall") / "stall_url_parse.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", out,
                    os.path.join(SUPPORT, "stall_url_parse.c"), "-ldl"], check=True)
    return out


# A child forked while another thread of the parent holds a shared client's first build (a lock
# held at fork stays held in the child) builds its own and answers.
def test_a_child_forked_during_a_shared_clients_first_build_builds_its_own(
        mock, stall_url_parse, tmp_path):
    for response in (chat_completion("ref"), chat_completion("ref"),
                     sse_response(text_stream_events(["a", "b"])),
                     sse_response(text_stream_events(["a", "b"]))):
        mock.enqueue(response)
    mark = str(tmp_path / "building")
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), stall_url_parse) if p)
    out = run_python(FORK_DURING_BUILD.replace(
                         "sys.argv[1:]", repr([mock.url, mark, stall_url_parse, PROXY])),
                     env={"LD_PRELOAD": preload, "STALL_URL_TEXT": PROXY,
                          "STALL_URL_MARK": mark, "STALL_URL_MS": "1000"})
    assert out.stdout.strip() == "child 0", out.stdout + out.stderr[-3000:]
