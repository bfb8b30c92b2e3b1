"""A failed allocation fails at most the call that meets it, at once: never the process, never the
next call. For one call, the Nth allocation of its thread is made to fail, for N = 1, 2, ... until
N passes the call's last allocation; after each N, two more calls on the same thread must answer.
Rows: a warm blocking call, a warm stream, the first call on a new thread of a process that has
made calls, and the first call of a process (on a new thread too).

The failing allocator is tests/support/fail_nth_alloc.c, built here with gcc and preloaded into
child interpreters. For the warm rows and the new thread, a child sweeps consecutive N in itself
until its time is up or it dies; one that dies (signal, glibc's own abort, a hang its faulthandler
ends) is noted against its N and replaced by a new child at the next N. For the first call of a
process, the child forks a process per N.

In CI mode the first call of a process, with thousands of allocations (the process-wide set-up),
tries every 7th N and every row stops after a few faults; the other rows try every N. The full
sweep, every N of every row, with every fault listed in the failure message (under a minute when
nothing fails, minutes when calls time out; a JSON line per N goes to WELKO_ALLOC_SWEEP_LOG=<file>
when set):

    WELKO_MODULE_DIR=<build> WELKO_ALLOC_SWEEP=full python3 -m pytest -q \
        tests/python/test_allocation_failure.py
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import warnings

import pytest

from conftest import ROOT, MockServer, _child_env, chat_completion, sse_response, text_stream_events

SHIM_SOURCE = os.path.join(ROOT, "tests", "support", "fail_nth_alloc.c")
FULL = os.environ.get("WELKO_ALLOC_SWEEP", "") == "full"
# Seconds an armed call and its two follow-ups may take before the child is taken for hung: four
# times the 5 s total time-out, so that only a wait past the deadline counts.
WATCH_S = 20
# Seconds one child sweeps before it makes way for a fresh one (bounds what a leak can pile up).
CHILD_BUDGET_S = 60
# In CI mode a row stops after this many faulty Ns: enough to show a fault and its kind without
# letting a time-out per N run the suite for minutes.
CI_FAULT_CAP = 3
# Every child's line and every death, as JSON lines, when a path is given.
LOG = open(os.environ["WELKO_ALLOC_SWEEP_LOG"], "a", buffering=1) if os.environ.get(
    "WELKO_ALLOC_SWEEP_LOG") else None

CHILD = r"""
import ctypes, faulthandler, json, os, select, signal, sys, threading, time
import welko

kind, url, n, step, budget_s, watch_s = (sys.argv[1], sys.argv[2], *map(int, sys.argv[3:]))
shim = ctypes.CDLL(os.environ["FAIL_NTH_ALLOC_SO"])
arm = shim.fail_nth_alloc_arm
arm.argtypes, arm.restype = [ctypes.c_long], None
disarm = shim.fail_nth_alloc_disarm
disarm.argtypes, disarm.restype = [ctypes.POINTER(ctypes.c_int)], ctypes.c_long
fired = ctypes.c_int()
fired_ref = ctypes.byref(fired)
OPTS = json.dumps({"max_retries": 0, "timeout": {"total_ms": 5000}})
model = welko.openai("sk-test", "gpt-4o-mini", base_url=url + "/v1")

# The armed call only keeps what welko returns; reading it waits until the count is stopped, so
# that the interpreter's own work adds as few allocations as it can.
def call_generate():
    return model.generate_text('"hi"', OPTS)

def call_stream():
    return list(model.stream_text('"hi"', OPTS))

class Unanswered(Exception):
    def __init__(self, kind_name, message):
        super().__init__(message)
        self.kind_name = kind_name

def text_of(raw):
    if isinstance(raw, str):
        return json.loads(raw)["text"]
    parts = [json.loads(p) for p in raw]
    for p in parts:
        if "Error" in p:
            # The stream's error part: {"Kind": "message"}.
            (kind_name, message), = p["Error"]["error"].items()
            raise Unanswered("stream:" + kind_name, message)
    if not parts or "Finish" not in parts[-1]:
        raise Unanswered("stream:no-end", "the stream ended without its Finish part, after: "
                         + (", ".join(next(iter(p)) for p in parts) or "nothing"))
    return "".join(p["TextDelta"]["delta"] for p in parts if "TextDelta" in p)

def outcome(e):
    name = e.kind_name if isinstance(e, Unanswered) else type(e).__name__
    return {"type": name, "message": str(e)[:300]}

call = call_stream if kind == "warm_stream" else call_generate

# Two names for one call, so that a traceback says which of them a death or a hang was in.
def armed():
    return call()

def follow_up():
    return call()

def one(n):
    out = {"n": n}
    t0 = time.monotonic()
    arm(n)
    try:
        raw, err = armed(), None
    except BaseException as e:
        raw, err = None, e
    out["counted"] = disarm(fired_ref)
    out["fired"] = bool(fired.value)
    out["elapsed"] = round(time.monotonic() - t0, 3)
    if err is None:
        try:
            out["armed"] = {"type": "answer", "text": text_of(raw)}
        except BaseException as e:
            out["armed"] = outcome(e)
    else:
        out["armed"] = outcome(err)
    out["follow"] = []
    for _ in range(2):
        try:
            out["follow"].append({"type": "answer", "text": text_of(follow_up())})
        except BaseException as e:
            out["follow"].append(outcome(e))
    return out

def on_fresh_thread(n):
    box = {}
    t = threading.Thread(target=lambda: box.update(out=one(n)))
    t.start()
    t.join()
    return box.get("out") or {"n": n, "lost": True}

err_path = os.path.join(os.environ["FAIL_NTH_ALLOC_TMP"], f"{os.getpid()}.stderr")

def in_fresh_process(n):
    # A process of its own per N, forked from this one before it made any call: the armed call is
    # the first of its thread and of its process, and one that dies takes only its own N along.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(fd, 2)
            faulthandler.enable(all_threads=True)
            faulthandler.dump_traceback_later(watch_s, exit=True)
            os.write(w, json.dumps(on_fresh_thread(n)).encode())
        finally:
            os._exit(0)
    os.close(w)
    data, killed = b"", False
    # The child's own watch ends a hang; this one is for a child that the watch cannot end.
    until = time.monotonic() + watch_s + 10
    while True:
        ready, _, _ = select.select([r], [], [], max(0, until - time.monotonic()))
        if not ready:
            os.kill(pid, signal.SIGKILL)
            killed = True
            break
        chunk = os.read(r, 65536)
        if not chunk:
            break
        data += chunk
    os.close(r)
    _, status = os.waitpid(pid, 0)
    if data:
        return json.loads(data)
    with open(err_path, errors="replace") as f:
        return {"n": n, "died": os.waitstatus_to_exitcode(status), "killed": killed,
                "stderr": f.read()[-4000:]}

run_one = {"new_thread": on_fresh_thread, "new_process": in_fresh_process}.get(kind, one)
faulthandler.enable(all_threads=True)
if kind != "new_process":
    text_of(call())  # warm-up: the engine of this thread, its connection, the module's state
# How many allocations the call makes when none fails (arm(0) never fires).
print(json.dumps({"baseline": run_one(0)["counted"]}), flush=True)
deadline = time.monotonic() + budget_s
while time.monotonic() < deadline:
    print(json.dumps({"begin": n}), flush=True)
    # A forked process has its own watch: a watch thread here would be copied into it half alive,
    # and the child's own watch would wait for it for ever.
    if kind != "new_process":
        faulthandler.dump_traceback_later(watch_s, exit=True)
    out = run_one(n)
    faulthandler.cancel_dump_traceback_later()
    print(json.dumps(out), flush=True)
    if "died" not in out and not out["fired"]:
        break
    n += step
"""

# glibc's own ends when the memory for a thread's storage cannot be had: told apart from a crash
# of the library, since what avoids them is how welko keeps its thread-local state.
GLIBC_ENDS = {
    "cannot allocate memory for thread-local data": "glibc-tls-data",
    "failed to register TLS destructor": "glibc-tls-destructor",
}
# Verdicts reported (as a warning, and in the summary) without failing the test. An error that
# does not say memory ran out (a failed allocation read as a bad URL, say) misleads its caller
# but harms nothing else.
# One more is tolerated, and shown all the same: glibc's abort when the first touch of the
# library's thread-local block on a new thread finds no memory for it (a dlopen'ed library's block
# is allocated then, and cannot be done without).
TOLERATED = {"unclear-error", "glibc-tls-data"}


def is_timeout(result):
    return "Timeout" in result["type"] or "timed out" in result.get("message", "").lower()


def says_memory_ran_out(result):
    kind = result["type"]
    if kind in ("MemoryError", "PanicException"):
        return True
    # A stream's error part, or a stream task that failed (OtherError), may carry it under another
    # kind, with the cause in its text.
    return (kind in ("APICallError", "OtherError") or kind.startswith("stream:")) and \
        "memory" in result.get("message", "").lower()


def verdict(record):
    """One N's record from the child -> (verdict, detail)."""
    if "died" in record:
        return death(record["died"], record["stderr"], record["killed"])
    if record.get("lost"):
        return "lost", "the thread ended without a result"
    armed, follow = record["armed"], record["follow"]
    if is_timeout(armed) or any(is_timeout(f) for f in follow):
        return "timeout", f"armed {armed}; then {follow}"
    if any(f != {"type": "answer", "text": "ok"} for f in follow):
        return "follow-up-failed", f"armed {armed}; then {follow}"
    if armed["type"] == "answer":
        # A stream cut short by the failure must say so: an answer missing a part is a lie.
        return ("held", "") if armed["text"] == "ok" else ("lost-answer", str(armed))
    if armed["type"] == "stream:no-end":
        return "lost-answer", armed["message"]
    if not says_memory_ran_out(armed):
        return "unclear-error", f"{armed['type']}: {armed['message']}"
    return "held", ""


def death(returncode, stderr, killed=False):
    """A process that died at an N -> (verdict, detail)."""
    lines = stderr.strip().splitlines()
    where = ("in a follow-up call" if "in follow_up" in stderr else
             "in the armed call" if "in armed" in stderr else "")
    detail = f"{lines[0] if lines else '(no output)'} [{where or 'exit ' + str(returncode)}]"
    for text, name in GLIBC_ENDS.items():
        if text in stderr:
            return name, detail
    if killed or "Timeout (0:" in stderr:
        return "hang", detail
    if returncode < 0:
        return f"crash ({signal.Signals(-returncode).name})", detail
    return f"died (exit {returncode})", detail


def log(kind, record):
    if LOG:
        LOG.write(json.dumps(dict(record, kind=kind)) + "\n")


def sweep(shim, tmp, kind, step, server, reply):
    """Runs children over N = 1, 1 + step, ... until the failure no longer fires (N past the
    call's allocations). Returns (per-N verdicts {n: (verdict, detail)}, allocations counted by
    the call when none fails)."""
    env = _child_env({"LD_PRELOAD": shim, "FAIL_NTH_ALLOC_SO": shim, "FAIL_NTH_ALLOC_TMP": tmp})
    verdicts, baseline, n = {}, None, 1
    while True:
        # A long sweep keeps no record of old requests; clearing drops the default reply too.
        server.clear()
        server.default(reply)
        with open(os.path.join(tmp, "child.stderr"), "w+") as err:
            child = subprocess.Popen(
                [sys.executable, "-c", CHILD, kind, server.url, str(n), str(step),
                 str(CHILD_BUDGET_S), str(WATCH_S)],
                stdout=subprocess.PIPE, stderr=err, text=True, env=env, cwd="/")
            # The child's own watches end a hang; this one is for a child they cannot end.
            overdue = threading.Event()
            timer = threading.Timer(CHILD_BUDGET_S + 3 * WATCH_S + 60,
                                    lambda: (overdue.set(), child.kill()))
            timer.start()
            began = None
            try:
                for line in child.stdout:
                    record = json.loads(line)
                    if "begin" in record:
                        began = record["begin"]
                        continue
                    began = None
                    log(kind, record)
                    if "baseline" in record:
                        baseline = record["baseline"]
                        continue
                    if "died" not in record and not record["fired"]:
                        return verdicts, baseline
                    verdicts[record["n"]] = verdict(record)
                    n = record["n"] + step
                    faults = sum(v not in ("held", *TOLERATED) for v, _ in verdicts.values())
                    if not FULL and faults >= CI_FAULT_CAP:
                        return verdicts, baseline
                child.wait()
            finally:
                timer.cancel()
                if child.poll() is None:  # left early: the sweep has what it needs
                    child.kill()
                    child.wait()
                child.stdout.close()
            err.seek(0)
            stderr = err.read()
        if began is not None:
            verdicts[began] = death(child.returncode, stderr, overdue.is_set())
            log(kind, {"n": began, "died": child.returncode, "verdict": verdicts[began]})
            n = began + step
        elif child.returncode != 0:
            # Died before its first N: nothing armed yet, so the set-up itself is broken.
            pytest.fail(f"child exited {child.returncode} before arming:\n{stderr[-3000:]}")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    gcc = shutil.which("gcc")
    if gcc is None:
        pytest.skip("gcc is needed to build the failing allocator")
    out = str(tmp_path_factory.mktemp("shim") / "fail_nth_alloc.so")
    subprocess.run([gcc, "-shared", "-fPIC", "-O2", "-o", out, SHIM_SOURCE], check=True)
    return out


@pytest.fixture
def own_server():
    server = MockServer()
    yield server
    server.close()


# (kind, default reply, N step in CI mode). The first call of a process has thousands of
# allocations, each N a process of its own: CI tries every Kth.
ROWS = [
    pytest.param("warm_call", chat_completion("ok"), 1, id="warm-blocking-call"),
    pytest.param("warm_stream", sse_response(text_stream_events(["o", "k"])), 1, id="warm-stream"),
    pytest.param("new_thread", chat_completion("ok"), 1, id="first-call-on-a-new-thread"),
    pytest.param("new_process", chat_completion("ok"), 7, id="first-call-of-a-process"),
]


# Guards, each seen at N of its own: the next call crashing (SIGSEGV, SIGFPE) after a failed
# allocation just after a transfer joined the thread's multi handle; a warm call waiting its whole
# total time-out, or past it, after a failure inside a libcurl callback; glibc ending the process
# for a thread's storage; a stream ending without its text, its error or its end; a failed shared
# client set-up failing every later call of the process.
@pytest.mark.parametrize("kind,reply,ci_step", ROWS)
def test_a_failed_allocation_fails_only_its_own_call(shim, own_server, tmp_path, kind, reply,
                                                     ci_step):
    started = time.monotonic()
    verdicts, baseline = sweep(shim, str(tmp_path), kind, 1 if FULL else ci_step, own_server,
                               reply)
    # A shim that does not stand in front of the allocator would pass every N vacuously.
    assert baseline and baseline >= 20, f"the call counted {baseline} allocations"
    by_verdict = {}
    for n, (v, detail) in sorted(verdicts.items()):
        by_verdict.setdefault(v, []).append((n, detail))
    summary = (f"{kind}: {len(verdicts)} Ns tried of ~{baseline} allocations in "
               f"{time.monotonic() - started:.0f} s: "
               + ", ".join(f"{v} {len(items)}" for v, items in sorted(by_verdict.items())))
    print(summary)

    def report(verdict_names):
        return "\n".join(f"{v} at N={[n for n, _ in by_verdict[v]]}\n  first: "
                         f"N={by_verdict[v][0][0]}: {by_verdict[v][0][1]}"
                         for v in sorted(verdict_names))

    tolerated = TOLERATED & by_verdict.keys()
    if tolerated:
        warnings.warn(f"{kind}: {report(tolerated)}")
    faults = by_verdict.keys() - TOLERATED - {"held"}
    assert not faults, f"{summary}\n{report(faults)}"
