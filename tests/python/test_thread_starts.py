"""A thread of welko's that cannot start: the call that needed it fails in a form that says memory
or the thread limit ran out (an APICallError, not retryable, or a MemoryError), never a
PanicException; a thread that only tunes the heap fails nothing; and the next call, once threads
can start again, works.

Thread starts are refused by tests/support/refuse_thread_start.c, preloaded into a child
interpreter and armed there over ctypes: pthread_create then says EAGAIN, as it does when the
stack cannot be mapped or the limit on threads is reached. Each row warms up the threads it does
not test, arms, makes the call that starts its thread, and disarms."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import SUPPORT, chat_completion, run_python
from test_transcription_session_memory import SERVER as REALTIME_SERVER

CHILD = r"""
import ctypes, json, os, warnings
import welko
shim = ctypes.CDLL(os.environ["REFUSE_THREAD_START_SO"])
shim.refuse_thread_start_disarm.restype = ctypes.c_long
url, port, row, rec_dir = ARGS
OPTS = json.dumps({"max_retries": 0, "timeout": {"total_ms": 10000}})
SESSION_OPTS = json.dumps({"timeout": {"total_ms": 10000}})
model = welko.openai("sk-test", "gpt-4o-mini", base_url=url + "/v1")
live = welko.openai_transcription("sk-live", "gpt-realtime-whisper",
                                  base_url=f"http://127.0.0.1:{port}/v1/")
# A host name, not an address: its lookup needs the lookup thread.
live_by_name = welko.openai_transcription("sk-live", "gpt-realtime-whisper",
                                          base_url=f"http://localhost:{port}/v1/")

def text():
    return json.loads(model.generate_text('"hi"', OPTS))["text"]

def session(model=live):
    s = welko.start_transcription_session(model, SESSION_OPTS)
    try:
        s.push_audio(b"\x00\x01")
        s.input_done()
        parts = []
        while (p := s.next_part()) is not None:
            parts.append(json.loads(p))
        return "".join(p["TranscriptDelta"]["delta"] for p in parts if "TranscriptDelta" in p)
    finally:
        s.close()

def recording():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        welko.init_recording(rec_dir)
    welko.recording_stop()
    return [str(w.message) for w in caught]

# What each row calls with thread starts refused, and again once they are not.
CALL = {"transport": text, "runtime pool": session, "name lookup": lambda: session(live_by_name),
        "recording writer": recording, "heap-trim timer": text}[row]
# The transport thread, started before the arm by a small reply (the mock's first), and the
# runtime pool for the lookup's row.
if row != "transport":
    text()
if row == "name lookup":
    session()

def outcome(call):
    try:
        return {"value": call()}
    except BaseException as e:
        return {"type": type(e).__name__, "message": str(e),
                "retryable": getattr(e, "retryable", None)}

shim.refuse_thread_start_arm()
refused = outcome(CALL)
starts = shim.refuse_thread_start_disarm()
print(json.dumps({"refused": refused, "starts": starts, "then": outcome(CALL)}))
"""

BIG = "Hello from a long answer! " * 60_000  # past the 1 MiB that tunes the heap
NO_THREAD = "out of memory, or the limit on threads reached: "
EAGAIN = " could not start (Resource temporarily unavailable)"


@pytest.fixture(scope="module")
def refuse_thread_start(tmp_path_factory):
    """The preload that refuses thread starts (tests/support/refuse_thread_start.c)."""
    compiler = shutil.which("gcc")
    if compiler is None:
        pytest.skip("gcc is needed to build the thread-start refusal")
    out = str(tmp_path_factory.mktemp("refuse") / "refuse_thread_start.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", out,
                    os.path.join(SUPPORT, "refuse_thread_start.c"), "-ldl"], check=True)
    return out


@pytest.fixture(scope="module")
def realtime_server():
    server = subprocess.Popen([sys.executable, "-c", REALTIME_SERVER], stdout=subprocess.PIPE,
                              text=True)
    try:
        yield int(server.stdout.readline())
    finally:
        server.kill()
        server.wait()


# Row -> (the refused call's outcome, the later call's value).
ROWS = {
    "transport": ({"type": "APICallError", "retryable": False,
                   "message": "API call error: shared HTTP client initialization failed: "
                              + NO_THREAD + "the transport thread" + EAGAIN}, "answer"),
    "runtime pool": ({"type": "APICallError", "retryable": False,
                      "message": "API call error: " + NO_THREAD + "the runtime pool" + EAGAIN},
                     "Hello"),
    # The lookup's start fails inside the WebSocket's open, which says only that memory ran out.
    "name lookup": ({"type": "APICallError", "retryable": False,
                     "message": "API call error: out of memory: the response could not be received"},
                    "Hello"),
    # Recording is not the call's work: its writer that cannot start is a warning, and the
    # recorder stays off.
    "recording writer": ({"value": ["welko recording disabled: {dir}/recordings.jsonl: "
                                    + NO_THREAD + "the writer thread" + EAGAIN]}, []),
    # The heap stays as glibc has it, and the reply is the caller's all the same.
    "heap-trim timer": ({"value": BIG}, BIG),
}


@pytest.mark.parametrize("row", list(ROWS))
def test_a_thread_that_cannot_start_fails_its_call_in_an_out_of_memory_form(
        mock, refuse_thread_start, realtime_server, row, tmp_path):
    mock.enqueue(chat_completion("answer"))
    mock.default(chat_completion(BIG if row == "heap-trim timer" else "answer"))
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), refuse_thread_start) if p)
    # The host's own heap settings would keep the heap-trim timer from ever being wanted.
    env = {k: None for k in os.environ if k.startswith("MALLOC_") or k == "GLIBC_TUNABLES"}
    rec_dir = str(tmp_path / "rec")
    child = run_python(CHILD.replace("ARGS", repr((mock.url, realtime_server, row, rec_dir))),
                       env=dict(env, LD_PRELOAD=preload,
                                REFUSE_THREAD_START_SO=refuse_thread_start))
    assert child.returncode == 0, child.stderr[-3000:]
    out = json.loads(child.stdout)
    expected, then = ROWS[row]
    assert out["refused"] == json.loads(json.dumps(expected).replace("{dir}", rec_dir))
    # A row whose thread was never asked for would pass vacuously.
    assert out["starts"] >= 1, out
    assert out["then"] == {"value": then}, out


# The allocations of a recorder's start, failed one at a time (every thread's, in one count) up to
# the new writer thread's first: that one is the check for the memory of its thread-local data,
# and a failure there refuses the start. Without the check, memory that is not there is first met
# by the thread's first use of that data, which glibc answers by ending the process.
PROBE_CHILD = r"""
import json, tempfile, warnings
import welko
from failing_allocator import PROCESS, Shim

shim = Shim()
rec_dir = tempfile.mkdtemp()

def start():
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            welko.init_recording(rec_dir)
        return [str(w.message) for w in caught]
    except BaseException as e:
        return [f"{type(e).__name__}: {e}"]

start()  # the module's first-use state
welko.recording_stop()
seen = []
for n in range(1, 200):
    shim.arm(n, PROCESS)
    out = start()
    shim.disarm()
    welko.recording_stop()
    seen.append(out)
    if any("thread-local data" in w for w in out):
        break
print(json.dumps({"seen": seen, "then": start()}))
"""


def test_a_thread_that_finds_no_memory_for_its_data_does_not_start(shim_env):
    child = run_python(PROBE_CHILD, env=shim_env)
    assert child.returncode == 0, child.stderr[-3000:]
    out = json.loads(child.stdout)
    *before, probe = out["seen"]
    assert probe == [f"welko recording disabled: {probe[0].split(': ')[1]}: out of memory: the "
                     "writer thread could not start (no memory for its thread-local data)"], out
    # Each allocation of the start before it failed the start in a form that says memory ran out,
    # or took nothing from it.
    for warnings in before:
        assert warnings == [] or (
            len(warnings) == 1 and ("MemoryError" in warnings[0] or "out of memory" in warnings[0])
        ), out
    assert out["then"] == [], out
