"""A live transcription session meets a failed allocation anywhere in the process: on the calling
thread (start, push, read) or on the runtime pool's threads (the driver, the WebSocket, Beast's
handlers). For N = 1, 1 + step, ... the Nth allocation of the whole process fails once during a
session (start, two audio pushes, read to the end, close); the session must then either give
every part, or fail with a form that says memory ran out (`APICallError` with the out-of-memory
text, or Python's `MemoryError`) well inside its total time-out, never end with nothing and no
error; the process must live, and the next two sessions must answer in full.

The failing allocator is tests/support/fail_nth_alloc.c, counting every thread (its process scope),
preloaded into child interpreters; the realtime server is a `websockets` server in a process of
its own. A child sweeps consecutive N in itself; one that dies (a signal, an abort, a hang that
its faulthandler ends) is noted against its N and replaced by a new child at the next N.

CI mode tries every STEP-th N; WELKO_ALLOC_SWEEP=full tries every N."""

import json
import os
import subprocess
import sys
import time

import pytest

from conftest import _child_env
from failing_allocator import children, death, grouped, report

FULL = os.environ.get("WELKO_ALLOC_SWEEP", "") == "full"
STEP = 1 if FULL else 5
# Seconds one session (armed or not) may take before its child is taken for hung: four times the
# total time-out, so that only a wait past the deadline counts.
WATCH_S = 20
TOTAL_MS = 5000

SERVER = r"""
import json, sys
from websockets.exceptions import ConnectionClosed
from websockets.sync.server import serve

COMMIT = '{"type":"input_audio_buffer.commit"}'
EVENTS = [json.dumps(e) for e in (
    {"type": "conversation.item.input_audio_transcription.delta", "item_id": "i1",
     "content_index": 0, "delta": "Hel"},
    {"type": "conversation.item.input_audio_transcription.delta", "item_id": "i1",
     "content_index": 0, "delta": "lo"},
    {"type": "conversation.item.input_audio_transcription.completed", "item_id": "i1",
     "content_index": 0, "transcript": "Hello"})]

def handler(ws):
    try:
        ws.recv(timeout=30)  # session.update
        while ws.recv(timeout=30) != COMMIT:
            pass
        for e in EVENTS:
            ws.send(e)
        ws.recv(timeout=30)  # the client's Close ends the connection
    except (ConnectionClosed, TimeoutError):
        pass

with serve(handler, "127.0.0.1", 0) as server:
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever()
"""

CHILD = r"""
import faulthandler, json, os, sys, time
import welko
from failing_allocator import PROCESS, Shim

port, n, step, watch_s, total_ms = map(int, sys.argv[1:])
shim = Shim()
model = welko.openai_transcription("sk-live", "gpt-realtime-whisper",
                                   base_url=f"http://127.0.0.1:{port}/v1/")
OPTS = json.dumps({"timeout": {"total_ms": total_ms}})

# A push refused because the session already ended is not the session's outcome: what ended it is
# read from next_part, and that must be a good end, since a push after a failure raises the
# failure itself. The parts are kept as text and read once the count has stopped.
def session():
    s = welko.start_transcription_session(model, OPTS)
    ended = False
    try:
        for chunk in (b"\x00\x01", b"\x02\x03"):
            try:
                s.push_audio(chunk)
            except welko.OtherError as e:
                if str(e) != "session ended":
                    raise
                ended = True
                break
        s.input_done()
        parts = []
        try:
            while (p := s.next_part()) is not None:
                parts.append(p)
        except welko.WelkoError as e:
            if ended:
                raise AssertionError(f"a push said 'session ended' of a session that failed: {e}")
            raise
        return parts
    finally:
        s.close()

# Two names for one session, so that a traceback says which of them a death or a hang was in.
def armed():
    return session()

def follow_up():
    return session()

def outcome(parts=None, error=None):
    if error is not None:
        return {"type": type(error).__name__, "message": str(error)[:300]}
    parts = [json.loads(p) for p in parts]
    if not parts or "Finish" not in parts[-1]:
        return {"type": "no-end", "message": ", ".join(next(iter(p)) for p in parts)}
    text = "".join(p["TranscriptDelta"]["delta"] for p in parts if "TranscriptDelta" in p)
    return {"type": "answer", "text": text}

def run(call):
    try:
        return outcome(parts=call())
    except BaseException as e:
        return outcome(error=e)

faulthandler.enable(all_threads=True)
outcome(parts=session())  # warm-up: the runtime, its threads, the module's state
shim.arm(0, PROCESS)
session()
print(json.dumps({"baseline": shim.disarm()[0]}), flush=True)
while True:
    print(json.dumps({"begin": n}), flush=True)
    faulthandler.dump_traceback_later(watch_s, exit=True)
    t0 = time.monotonic()
    shim.arm(n, PROCESS)
    try:
        raw, err = armed(), None
    except BaseException as e:
        raw, err = None, e
    counted, failed = shim.disarm()
    out = {"n": n, "counted": counted, "fired": failed > 0,
           "elapsed": round(time.monotonic() - t0, 3)}
    out["armed"] = outcome(raw, err)
    out["follow"] = [run(follow_up) for _ in range(2)]
    faulthandler.cancel_dump_traceback_later()
    print(json.dumps(out), flush=True)
    if not out["fired"]:
        break
    n += step
"""

ANSWER = {"type": "answer", "text": "Hello"}


def says_memory_ran_out(result):
    if result["type"] == "MemoryError":
        return True
    return result["type"] == "APICallError" and "out of memory" in result["message"]


def verdict(record):
    """One N's record from the child -> (verdict, detail)."""
    armed, follow = record["armed"], record["follow"]
    if any(f != ANSWER for f in follow):
        return "follow-up-failed", f"armed {armed}; then {follow}"
    if armed == ANSWER:
        return "held", ""
    if armed["type"] == "no-end":
        return "no-part-no-error", armed["message"]
    if not says_memory_ran_out(armed):
        return "unclear-error", f"{armed['type']}: {armed['message']}"
    # Memory ran out at once: waiting for the total time-out means something missed the failure.
    if record["elapsed"] * 1000 >= TOTAL_MS / 2:
        return "waited", f"{record['elapsed']} s: {armed}"
    return "held", ""


@pytest.fixture
def realtime_server():
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
    try:
        yield int(server.stdout.readline())
    finally:
        server.kill()
        server.wait()


def sweep(shim_env, port, tmp):
    """Children over N = 1, 1 + STEP, ... until the failure no longer fires. Returns
    ({n: (verdict, detail)}, the allocations of a session when none fails)."""
    verdicts, baseline = {}, None
    for record in children(
            lambda n: [sys.executable, "-c", CHILD, str(port), str(n), str(STEP), str(WATCH_S),
                       str(TOTAL_MS)],
            _child_env(shim_env), os.path.join(tmp, "child.stderr"), STEP):
        if "baseline" in record:
            baseline = record["baseline"]
        elif "died" in record:
            verdicts[record["n"]] = death(record)
        elif not record["fired"]:
            return verdicts, baseline
        else:
            verdicts[record["n"]] = verdict(record)


# Guards, each seen at points of its own: SIGSEGV when the start failed half-way (the session's
# state disposed with its queue never made); std::terminate when an exception left a handler on a
# pool thread (the WebSocket's connect, a race's operands, Beast's read); a session that ended
# with no part and no error when its driver's coroutine was torn down by a throw; a session that
# waited out its total time-out.
def test_a_failed_allocation_ends_only_its_own_session(shim_env, realtime_server, tmp_path):
    started = time.monotonic()
    verdicts, baseline = sweep(shim_env, realtime_server, str(tmp_path))
    # A shim that does not stand in front of the allocator would pass every N vacuously.
    assert baseline and baseline >= 100, f"the session counted {baseline} allocations"
    by_verdict = grouped(verdicts)
    summary = (f"{len(verdicts)} Ns tried of ~{baseline} allocations in "
               f"{time.monotonic() - started:.0f} s: "
               + ", ".join(f"{v} {len(items)}" for v, items in sorted(by_verdict.items())))
    print(summary)
    faults = by_verdict.keys() - {"held"}
    assert not faults, f"{summary}\n{report(by_verdict, faults)}"


PUSH_CHILD = r"""
import json, sys, time
import welko
from failing_allocator import THREAD, Shim

port, total_ms = map(int, sys.argv[1:])
shim = Shim()
model = welko.openai_transcription("sk-live", "gpt-realtime-whisper",
                                   base_url=f"http://127.0.0.1:{port}/v1/")
OPTS = json.dumps({"timeout": {"total_ms": total_ms}})

def read(s):
    parts = []
    while (p := s.next_part()) is not None:
        parts.append(json.loads(p))
    return "".join(p["TranscriptDelta"]["delta"] for p in parts if "TranscriptDelta" in p)

n = 1
while True:
    s = welko.start_transcription_session(model, OPTS)
    shim.arm(n, THREAD)
    try:
        s.push_audio(b"\x00\x01")
        push = None
    except BaseException as e:
        push = f"{type(e).__name__}: {e}"
    fired = shim.disarm()[1] > 0
    t0 = time.monotonic()
    try:
        s.push_audio(b"\x02\x03")
        s.input_done()
        rest = read(s)
    except BaseException as e:
        rest = f"{type(e).__name__}: {e}"
    s.close()
    print(json.dumps({"n": n, "fired": fired, "push": push, "rest": rest,
                      "elapsed": round(time.monotonic() - t0, 3)}), flush=True)
    if not fired:
        break
    n += 1
"""


# An audio push that meets a failed allocation on the caller's thread raises MemoryError and
# leaves the session as it was: a push that read as "session ended" left the session waiting for
# audio until its total time-out.
def test_an_audio_push_that_runs_out_of_memory_raises_and_leaves_the_session_live(
        shim_env, realtime_server):
    out = subprocess.run([sys.executable, "-c", PUSH_CHILD, str(realtime_server), str(TOTAL_MS)],
                         env=_child_env(shim_env), capture_output=True, text=True, timeout=120)
    records = [json.loads(line) for line in out.stdout.splitlines()]
    assert out.returncode == 0 and records, out.stderr[-3000:]
    assert records[-1]["fired"] is False and len(records) > 1, records
    bad = [r for r in records
           if not (r["push"] is None or r["push"].startswith("MemoryError"))
           or r["rest"] != "Hello" or r["elapsed"] * 1000 >= TOTAL_MS / 2]
    assert not bad, bad


PUSH_AFTER_FAILURE_CHILD = r"""
import json, sys, time
import welko
from failing_allocator import PROCESS, Shim

port, step, last, total_ms = map(int, sys.argv[1:])
shim = Shim()
model = welko.openai_transcription("sk-live", "gpt-realtime-whisper",
                                   base_url=f"http://127.0.0.1:{port}/v1/")
OPTS = json.dumps({"timeout": {"total_ms": total_ms}})

def outcome(call):
    try:
        return call()
    except BaseException as e:
        return {"type": type(e).__name__, "message": str(e),
                "retryable": getattr(e, "retryable", None)}

def read(s):
    parts = []
    while (p := s.next_part()) is not None:
        parts.append(json.loads(p))
    return "".join(p["TranscriptDelta"]["delta"] for p in parts if "TranscriptDelta" in p)

s = welko.start_transcription_session(model, OPTS)  # warm-up: the runtime and its threads
s.input_done()
read(s)
s.close()
for n in range(1, last + 1, step):
    s = welko.start_transcription_session(model, OPTS)
    # The session's driver connects and greets the server meanwhile, on the runtime's threads,
    # while this one sleeps: the failure falls on the driver's side.
    shim.arm(n, PROCESS)
    time.sleep(0.1)
    fired = shim.disarm()[1] > 0
    push = outcome(lambda: s.push_audio(b"\x00\x01"))
    s.input_done()
    rest = outcome(lambda: read(s))
    s.close()
    print(json.dumps({"n": n, "fired": fired, "push": push, "rest": rest}), flush=True)
"""


# A session whose driver memory ran out for refused the next push as "session ended", and only
# next_part said why: a push after the session failed raises the session's own failure, the same
# that next_part then raises.
def test_a_push_after_the_session_ran_out_of_memory_raises_that_failure(shim_env, realtime_server):
    out = subprocess.run([sys.executable, "-c", PUSH_AFTER_FAILURE_CHILD, str(realtime_server),
                          "4", "100", str(TOTAL_MS)],
                         env=_child_env(shim_env), capture_output=True, text=True, timeout=120)
    records = [json.loads(line) for line in out.stdout.splitlines()]
    assert out.returncode == 0 and records, out.stderr[-3000:]
    failed = [r for r in records if r["fired"] and isinstance(r["rest"], dict)]
    bad = [r for r in failed if r["push"] is not None and r["push"] != r["rest"]]
    assert not bad, bad
    # The failure must have fallen on the driver before the push at some N, or nothing was shown.
    assert any(r["push"] is not None and r["push"]["type"] == "APICallError"
               and "out of memory" in r["push"]["message"] and r["push"]["retryable"] is False
               for r in failed), records
