"""Hostile servers and careless callers: cut streams, bad settings, secrets in errors, Ctrl-C, and
bodies without end. Each server runs in its own process (conftest.MockServer)."""

import json
import os
import signal
import threading

import pytest

import welko
from conftest import (MockServer, chat_completion, chunk, python_child, run_python,
                      sse_response, text_stream_events)

NO_RETRY = json.dumps({"max_retries": 0})


@pytest.fixture
def model(mock):
    return welko.openai("sk-test", "gpt-4o-mini", base_url=mock.url + "/v1")


@pytest.fixture
def own_server():
    # A server of its own: pooled connections of this process to the shared one count as open.
    server = MockServer()
    yield server
    server.close()


def parts(it):
    return [json.loads(p) for p in it]


# --- A stream that ends before its protocol's end ---------------------------------------------------

CUT = {"InvalidResponseData": "stream ended before the response was complete"}


@pytest.mark.parametrize("reply,complete", [
    # Closed cleanly mid-answer: no finish reason, no "[DONE]".
    (sse_response([chunk({"role": "assistant", "content": ""}), chunk({"content": "half"})],
                  done=False), False),
    # A 200 reply that is plain JSON, not events.
    ({"status": 200, "headers": [["content-type", "application/json"]],
      "body": json.dumps({"choices": []})}, False),
    # An empty 200 body.
    ({"status": 200, "headers": [["content-type", "text/event-stream"]], "body": ""}, False),
    # Complete but for "[DONE]": a normal end with its usage.
    (sse_response(text_stream_events(["a", "b"]), done=False), True),
])
def test_a_stream_ends_complete_only_with_its_end(mock, model, reply, complete):
    mock.enqueue(reply)
    got = parts(model.stream_text('"hi"', NO_RETRY))
    finish = got[-1]["Finish"]
    errors = [p["Error"]["error"] for p in got if "Error" in p]
    if complete:
        assert errors == []
        assert finish["finish_reason"]["unified"] == "stop"
        assert finish["usage"]["output_tokens"]["total"] == 2
    else:
        assert errors == [CUT]
        assert finish["finish_reason"]["unified"] == "error"


def test_consume_stream_text_of_a_cut_stream_raises(mock, model):
    mock.enqueue(sse_response([chunk({"content": "half"})], done=False))
    with pytest.raises(welko.InvalidResponseDataError) as e:
        model.consume_stream_text('"hi"', NO_RETRY)
    assert "stream ended before the response was complete" in str(e.value)


# --- Settings that cannot be used --------------------------------------------------------------------

@pytest.mark.parametrize("config", [
    {"all_url": "http://[::1"},             # does not parse
    {"https_url": "ftp://proxy:21"},        # a scheme no proxy speaks
    {"http_url": "gopher://proxy"},
    {"all_url": "http://"},                 # no host
])
def test_init_proxy_refuses_an_unusable_proxy(config):
    code = (
        "import json, welko\n"
        f"config = {json.dumps(json.dumps(config))}\n"
        "try:\n"
        "    welko.init_proxy(config)\n"
        "except welko.InvalidArgumentError as e:\n"
        "    print('refused', e)\n"
        "else:\n"
        "    print('accepted')\n")
    r = run_python(code)
    assert r.stdout.startswith("refused invalid argument: invalid proxy URL in "), r.stdout + r.stderr


@pytest.mark.parametrize("base_url", [
    "http://127.0.0.1:9/v1?x=1",
    "http://127.0.0.1:9/v1#frag",
    "http://127.0.0.1:9/v1\0evil",
])
def test_a_base_url_that_paths_cannot_be_added_to_is_refused(mock, base_url):
    with pytest.raises(welko.InvalidArgumentError):
        welko.openai("sk-test", "gpt-4o-mini", base_url=base_url)
    with pytest.raises(welko.InvalidArgumentError):
        welko.provider("deepseek", "sk-test", "deepseek-chat", base_url=base_url)


@pytest.mark.parametrize("base_url", ["", "127.0.0.1:9/v1", "ftp://127.0.0.1/v1",
                                      "http://127.0.0.1:9/my v1"])
def test_an_unusable_url_is_the_callers_mistake_and_not_retried(mock, base_url):
    m = welko.openai("sk-test", "gpt-4o-mini", base_url=base_url)
    with pytest.raises(welko.InvalidArgumentError):
        m.generate_text('"hi"', json.dumps({"max_retries": 3}))
    assert mock.requests() == []


@pytest.mark.parametrize("where", ["call", "provider"])
@pytest.mark.parametrize("name,value", [("Content-Length", "0"), ("transfer-encoding", "chunked"),
                                        ("Connection", "close")])
def test_framing_headers_are_refused_before_sending(mock, where, name, value):
    mock.default({"status": 200, "body": "{}"})
    if where == "call":
        m = welko.openai("sk-test", "gpt-4o-mini", base_url=mock.url + "/v1")
        options = json.dumps({"max_retries": 0, "headers": {name: value}})
    else:
        m = welko.provider("deepseek", "sk-test", "deepseek-chat", base_url=mock.url + "/v1",
                           config_json=json.dumps({"headers": {name: value}}))
        options = NO_RETRY
    with pytest.raises(welko.InvalidArgumentError):
        m.generate_text('"hi"', options)
    assert mock.requests() == []


# --- Errors of get_model_specs ---------------------------------------------------------------------

def test_get_model_specs_errors_do_not_quote_secrets_of_the_url(mock):
    mock.enqueue({"status": 404, "body": "nope"})
    host = mock.url.split("://", 1)[1]
    with pytest.raises(welko.APICallError) as e:
        welko.get_model_specs(f"http://user:PASS@{host}/c.json?token=SECRET")
    assert e.value.status == 404
    text = str(e.value)
    assert "PASS" not in text and "SECRET" not in text and "user" not in text
    assert f"http://{host}/c.json" in text


# --- Bodies without end ------------------------------------------------------------------------------

ENDLESS_EVENTS = "data: " + json.dumps(chunk({"content": "x" * 60000})) + "\n\n"


@pytest.mark.parametrize("reply,call", [
    ({"status": 200, "endless": True}, lambda m, url: welko.get_model_specs(url + "/c.json")),
    ({"status": 200, "endless": True}, lambda m, url: m.generate_text('"hi"', NO_RETRY)),
    ({"status": 200, "headers": [["content-type", "text/event-stream"]], "endless": True,
      "endless_data": ENDLESS_EVENTS}, lambda m, url: m.consume_stream_text('"hi"', NO_RETRY)),
])
def test_a_body_held_whole_stops_at_the_limit(own_server, reply, call):
    own_server.enqueue(reply)
    m = welko.openai("sk-test", "gpt-4o-mini", base_url=own_server.url + "/v1")
    with pytest.raises(welko.APICallError) as e:
        call(m, own_server.url)
    assert "exceeds the 256 MiB limit (268435456 bytes)" in str(e.value)
    assert e.value.retryable is False
    assert own_server.wait_closed() == 0
    assert len(own_server.requests()) == 1


# A process with little address space left (a limit on it, as sandboxes set; strict overcommit): a
# server's length is only a hint, and a body that outgrows the memory left fails its own call with
# an error that says so. Neither may unwind through libcurl and leave the thread's engine wedged:
# the next call on the thread is answered, within its total time-out.
LITTLE_MEMORY_CHILD = r"""
import json, os, resource
import welko
bad_url, good_url = os.environ["BAD_URL"], os.environ["GOOD_URL"]
def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
limit = vm_size() + 150 * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
opts = json.dumps({"max_retries": 0, "timeout": {"total_ms": 5000}})
out = {}
try:
    welko.openai("sk-test", "m", base_url=bad_url).generate_text('"hi"', opts)
    out["first"] = "no error"
except BaseException as e:
    out["first"] = [type(e).__name__, str(e), getattr(e, "retryable", None)]
try:
    out["second"] = json.loads(welko.openai("sk-test", "m", base_url=good_url).generate_text(
        '"hi"', opts))["text"]
except BaseException as e:
    out["second"] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""


@pytest.mark.parametrize("reply,message,retryable", [
    # 200 MB declared, 6 bytes sent: nothing near the declared size is set aside.
    ({"declared_length": 200_000_000, "body": '{"a":1', "after": "close"},
     "transfer closed with 199999994 bytes remaining", True),
    # A body that really outgrows the memory left: the allocation fails inside libcurl's write
    # callback.
    ({"endless": True}, "out of memory: the response could not be received", False),
], ids=["declared-length-far-past-the-memory-left", "body-past-the-memory-left"])
def test_little_memory_left_fails_only_the_call_that_meets_it(own_server, mock, reply, message,
                                                               retryable):
    own_server.enqueue(reply)
    mock.enqueue(chat_completion("answered"))
    child = run_python(LITTLE_MEMORY_CHILD,
                       env={"BAD_URL": own_server.url + "/v1", "GOOD_URL": mock.url + "/v1"})
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout)
    assert out["first"][0] == "APICallError", out
    assert message in out["first"][1]
    assert out["first"][2] is retryable
    assert out["second"] == "answered"


def test_a_header_line_past_libcurls_cap_is_not_said_to_be_only_out_of_memory(mock, model):
    # libcurl fails a header line over 100 KB as it fails an allocation, with no text of its own:
    # the error names both causes, and the next call on the thread answers.
    mock.enqueue({"status": 200, "headers": [["x-big", "a" * 150_000]], "body": "{}"})
    mock.enqueue(chat_completion("answered"))
    with pytest.raises(welko.APICallError) as e:
        model.generate_text('"hi"', json.dumps({"max_retries": 0}))
    assert "out of memory, or a response header line over libcurl's 100 KB limit" in str(e.value)
    assert e.value.retryable is False
    assert json.loads(model.generate_text('"hi"', json.dumps({"max_retries": 0})))["text"] == \
        "answered"


# The process-wide transport is built by the first call. A build that fails for lack of memory
# (here its thread's stack cannot be mapped under a limit on the address space) fails that call
# only: it is not kept for the process's life, and the next call, with the memory back, builds it.
FIRST_BUILD_CHILD = r"""
import json, os, resource
import welko
def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
opts = json.dumps({"max_retries": 0, "timeout": {"total_ms": 5000}})
m = welko.openai("sk-test", "m", base_url=os.environ["URL"])
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
limit = vm_size() + 1024 * 1024  # less than a thread's stack (2 MiB)
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
out = {}
try:
    out["first"] = json.loads(m.generate_text('"hi"', opts))["text"]
except BaseException as e:
    out["first"] = [type(e).__name__, str(e)]
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
try:
    out["second"] = json.loads(m.generate_text('"hi"', opts))["text"]
except BaseException as e:
    out["second"] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""


def test_a_transport_build_that_ran_out_of_memory_is_built_again_by_the_next_call(mock):
    mock.default(chat_completion("answered"))
    child = run_python(FIRST_BUILD_CHILD, env={"URL": mock.url + "/v1"})
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout)
    assert out["first"][0] == "APICallError", out
    # Either is what pthread_create's EAGAIN means: the message names both.
    assert "shared HTTP client initialization failed: out of memory, or the limit on threads " \
        "reached: the transport thread could not start" in out["first"][1]
    assert out["second"] == "answered", out


def test_an_endless_error_body_of_the_catalogue_is_read_no_further_than_kept(own_server):
    own_server.enqueue({"status": 503, "endless": True, "endless_data": "e"})
    with pytest.raises(welko.APICallError) as e:
        welko.get_model_specs(own_server.url + "/c.json")
    assert e.value.status == 503
    assert e.value.response_body.startswith("e" * 65536 + "…(truncated, full error body ")
    assert own_server.wait_closed() == 0


# --- Ctrl-C while welko waits ----------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    "next(m.stream_text('\"hi\"', '{\"max_retries\":0}'))",
    "m.generate_text('\"hi\"', '{\"max_retries\":0}')",
    "m.consume_stream_text('\"hi\"', '{\"max_retries\":0}')",
    "welko.get_model_specs(url + '/catalogue.json')",
])
def test_ctrl_c_interrupts_a_wait_and_closes_the_connection(own_server, call):
    mock = own_server
    mock.default({"no_response": True, "after": "stall"})
    # The child reports the interrupt, then stays alive until told to go: its connection must be
    # closed by the cancelled call, not by the process ending.
    code = (
        "import sys, welko\n"
        f"url = {mock.url!r}\n"
        "m = welko.openai('sk-test', 'gpt-4o-mini', base_url=url + '/v1')\n"
        "try:\n"
        f"    {call}\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
        "else:\n"
        "    print('returned', flush=True)\n"
        "sys.stdin.readline()\n")
    with python_child(code) as child:
        watchdog = threading.Timer(30, child.kill)  # a child that ignores the signal fails the test
        watchdog.start()
        try:
            assert mock.wait_requests(1, timeout_ms=20000) == 1
            os.kill(child.pid, signal.SIGINT)
            line = child.stdout.readline()
            assert line == "interrupted\n", line + child.stderr.read()
            assert mock.wait_closed() == 0
            child.stdin.write("\n")
            child.stdin.flush()
            assert child.wait(timeout=20) == 0
        finally:
            watchdog.cancel()


# --- Connections and threads --------------------------------------------------------------------


def test_each_thread_reuses_its_own_connection_and_no_other(own_server):
    # libcurl does not support a connection cache used by threads that run at the same time: a
    # thread's calls reuse the connection its earlier calls kept alive, never another thread's.
    from conftest import chat_completion

    model = welko.openai("sk-test", "gpt-4o-mini", base_url=own_server.url + "/v1")
    own_server.default(chat_completion("ok"))

    def two_calls():
        for _ in range(2):
            assert json.loads(model.generate_text('"hi"', NO_RETRY))["text"] == "ok"

    two_calls()
    other = threading.Thread(target=two_calls)
    other.start()
    other.join()
    two_calls()
    conns = [r["connection"] for r in own_server.requests()]
    here, there = conns[0], conns[2]
    assert conns == [here, here, there, there, here, here]
    assert there != here


def test_threads_that_made_calls_end_and_give_back_what_they_kept(own_server):
    # What a thread keeps for its calls (its event loop, its transfer engine with the connection it
    # kept alive) is freed as the thread ends. Sixteen threads live at once, more than glibc's cache
    # of thread stacks holds, so as they end it frees their stacks and thread-local blocks: the
    # thread exit that ThreadSanitizer must see through (scripts/sanitizers/tsan.supp).
    model = welko.openai("sk-test", "gpt-4o-mini", base_url=own_server.url + "/v1")
    own_server.default(chat_completion("ok"))
    threads = 16
    started, done = threading.Barrier(threads), threading.Barrier(threads)
    answers = []

    def calls():
        started.wait()
        for _ in range(3):
            answers.append(json.loads(model.generate_text('"hi"', NO_RETRY))["text"])
        done.wait()

    running = [threading.Thread(target=calls) for _ in range(threads)]
    for t in running:
        t.start()
    for t in running:
        t.join()
    assert answers == ["ok"] * 3 * threads
    assert len({r["connection"] for r in own_server.requests()}) == threads
    assert own_server.wait_closed() == 0
