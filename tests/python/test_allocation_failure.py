"""A failed allocation fails at most the call that meets it, at once: never the process, never the
next call. For one operation, the Nth allocation is made to fail, for N = 1, 2, ... until N is past
the operation's last allocation by a margin; after each N, two more operations must answer.

Rows, one per kind of operation, with the allocations that count (the shim's scope):
  - a warm blocking call, a warm stream, the first call on a new thread of a process that has made
    calls, the first call of a process (on a new thread too), a mixture-of-agents call, a router's
    call that falls back from its first child, generate_object, stream_text_as_openai (its text
    put back together from the chunks), an embedding call, a call recorded in the in-memory ring,
    a call under the session store read back after, a traced call read back after, a call with
    every log line and body logged, and Anthropic, Bedrock and Cohere streams: the calling
    thread's allocations;
  - a stream of about 6 MB, paused and resumed as it is read: only allocations made inside
    libcurl's curl_easy_pause, on any thread (the resume, and the write callbacks that it replays
    held data into);
  - a stream dropped while its server holds it open, by `del` after its first part (on a new
    thread per N, whose first stream it is) and by a `break` out of its loop (on a warm thread):
    the dropping thread's allocations from the drop on;
  - a call and a stream on the transport thread's engine (their thread refused a multi handle of
    its own), a warm call with file recording on (until the recorder's thread has written it), a
    live transcription session over a WebSocket: every thread's allocations;
  - many threads, each with a call in flight (streams whose rest arrives while memory fails,
    silent streams, flowing streams, blocking calls), failing together: every thread's
    allocations, in the persistent mode only (the last test here).

Each row runs in two modes. "once" fails the Nth allocation alone: memory comes back at once.
"persistent" fails the Nth and every later allocation of every thread until the armed operation
has returned, as under an address-space limit (RLIMIT_AS) or strict overcommit, where the path
that handles the first failure finds no memory either; then memory is back for the follow-ups. In
that mode a stream's reader may get MemoryError after its first part, since neither the next part
nor an Error part can be made into a Python object.

For every N: no death, no hang, no time-out; a failure reaches the caller as APICallError with a
message that says memory ran out, or as MemoryError (never another class, never PanicException);
once a stream has handed out its first part, as its Error part, never raised, followed by the end
of every block the stream left open and then its Finish part; an operation that
answers answers whole (a stream its whole text); the operation ends within half its total_ms (a
drop within 2 s); the two follow-ups answer; with recording on, every line written reads as JSON.
The two ends the README puts outside welko's reach are reported, not failed: glibc's abort for a
thread's storage, and libcurl's own memory failures reported as another error.

The failing allocator is tests/support/fail_nth_alloc.c (the shim_env fixture builds it, as C++ in
front of AddressSanitizer's allocator under scripts/sanitize.sh), preloaded into child interpreters
(tests/support/alloc_sweep_child.py), which call tests/support/alloc_sweep_server.py, a peer in a
process of its own. A child sweeps N = n, n + step, ... in itself until its time is up or it dies;
one that dies (signal, glibc's own abort, a hang its faulthandler ends) is noted against its N and
replaced by a new child at the next N. For the first call of a process, the child forks a process
per N. A sweep ends at the first N that does not fire past 1.2 times the most allocations an
operation counted, plus 20 (counts vary from run to run).

In CI mode every row stops after a few faults and the larger rows try every Kth N (ROWS), a
persistent row every PERSISTENT_CI_STEP-th of those. The full
sweep tries every N of every row, with every fault listed in the failure message (a JSON line per N
goes to WELKO_ALLOC_SWEEP_LOG=<file> when set):

    WELKO_MODULE_DIR=<build> WELKO_ALLOC_SWEEP=full python3 -m pytest -q \
        tests/python/test_allocation_failure.py
"""

import json
import os
import subprocess
import sys
import time
import warnings

import pytest

from conftest import SUPPORT, _child_env
from failing_allocator import children, death, grouped, report

CHILD = os.path.join(SUPPORT, "alloc_sweep_child.py")
PEER = os.path.join(SUPPORT, "alloc_sweep_server.py")
FULL = os.environ.get("WELKO_ALLOC_SWEEP", "") == "full"
# Seconds an armed operation and its two follow-ups may take before the child is taken for hung:
# four times the 5 s total time-out, so that only a wait past the deadline counts.
WATCH_S = 20
# Seconds one child sweeps before it makes way for a fresh one (bounds what a leak can pile up).
CHILD_BUDGET_S = 60
# In CI mode a row stops after this many faulty Ns: enough to show a fault and its kind without
# letting a time-out per N run the suite for minutes.
CI_FAULT_CAP = 3
# In CI mode a persistent row samples every this-many-th N of its once row's step.
PERSISTENT_CI_STEP = 2
# The armed operation's total time-out (the child's TOTAL_MS): it must end well inside it.
TOTAL_S = 5.0
# Every child's line and every death, as JSON lines, when a path is given.
LOG = open(os.environ["WELKO_ALLOC_SWEEP_LOG"], "a", buffering=1) if os.environ.get(
    "WELKO_ALLOC_SWEEP_LOG") else None

# libcurl 7.88's own memory failure that it reports as another error, which welko cannot tell
# from the real one (the README names it). Its "No URL set" on a handle given a parsed URL is told
# apart, and must say memory ran out.
LIBCURL_OWN = ("Could not resolve host",)
# Tolerated, and reported as a warning all the same, as the README says: glibc's abort when the
# first touch of the library's thread-local block on a new thread finds no memory for it (a
# dlopen'ed library's block is allocated then, and cannot be done without), and libcurl's errors
# above.
TOLERATED = {"glibc-tls-data", "libcurl-own-error"}


class Row:
    """One kind of operation: the child's kind, its N step in CI mode, the fewest allocations its
    baseline must count (a shim that does not stand where it should would pass every N
    vacuously), whether its allocations must include other threads', the bound on the armed
    operation's time, and whether it is a session (which raises its failure from next_part)."""

    def __init__(self, kind, ci_step=1, least=20, elsewhere=False, bound_s=TOTAL_S / 2,
                 session=False):
        self.kind, self.ci_step, self.least, self.elsewhere = kind, ci_step, least, elsewhere
        self.bound_s, self.session = bound_s, session


# CI steps: every N where a point costs milliseconds; every 3rd N of the paused stream (three 6 MB
# streams a point), every 7th of the first call of a process (thousands of allocations, a fork a
# point), every 8th of the transcription session (three sessions a point). Timed point by point
# with nothing failing, the table takes about a minute in CI mode (two under AddressSanitizer) and
# about six in full mode (nine). The rows from the router on (every N too: 110 to 550 allocations,
# a few milliseconds a point) add about 25 s to the once mode and half that to the persistent one,
# on two cores.
ROWS = [
    pytest.param(Row("warm_call"), id="warm-blocking-call"),
    pytest.param(Row("warm_stream"), id="warm-stream"),
    pytest.param(Row("new_thread"), id="first-call-on-a-new-thread"),
    pytest.param(Row("new_process", ci_step=7), id="first-call-of-a-process"),
    pytest.param(Row("pause_resume", ci_step=3, least=1), id="stream-paused-and-resumed"),
    pytest.param(Row("drop", least=1, bound_s=2.0), id="stream-dropped"),
    pytest.param(Row("drop_by_break", least=1, bound_s=2.0), id="stream-left-by-break"),
    pytest.param(Row("transport_call", elsewhere=True), id="call-on-the-transport-thread"),
    pytest.param(Row("transport_stream", elsewhere=True), id="stream-on-the-transport-thread"),
    pytest.param(Row("recording", elsewhere=True), id="call-recorded-to-a-file"),
    pytest.param(Row("moa"), id="mixture-of-agents"),
    pytest.param(Row("transcription", ci_step=8, elsewhere=True, session=True),
                 id="live-transcription-session"),
    pytest.param(Row("router"), id="router-falling-back"),
    pytest.param(Row("object"), id="generate-object"),
    pytest.param(Row("as_openai"), id="stream-as-openai-chunks"),
    pytest.param(Row("embeddings"), id="embeddings"),
    pytest.param(Row("ring"), id="call-recorded-in-the-ring"),
    pytest.param(Row("sessions"), id="call-under-the-session-store"),
    pytest.param(Row("trace"), id="traced-call"),
    pytest.param(Row("body_logging"), id="call-with-body-logging"),
    pytest.param(Row("anthropic_stream"), id="anthropic-stream"),
    pytest.param(Row("bedrock_stream"), id="bedrock-stream"),
    pytest.param(Row("cohere_stream"), id="cohere-stream"),
]


def is_timeout(result):
    return "Timeout" in result["type"] or "timed out" in result.get("message", "").lower()


def says_memory_ran_out(result):
    # Every text of welko's out-of-memory error begins so (src/core/out_of_memory.hpp, and the
    # transport's own), the short stand-in for a text that found no memory too.
    return "out of memory" in result.get("message", "")


def armed_verdict(armed, expect, row, persistent=False):
    """The armed operation's outcome -> a fault's verdict, or None when it is sound."""
    kind = armed["type"]
    if kind == "answer":
        # A stream cut short by the failure must say so: an answer missing a part is a lie.
        return None if armed["text"] == expect else "lost-answer"
    if kind == "stream:no-end":
        return "lost-answer"
    if kind.startswith("unraisable:"):
        return "raised-in-destructor"
    if kind == "stream:open-block":
        return "open-block"
    if kind == "stream:second-end":
        return "second-end"
    if kind.startswith("stream:"):
        # The stream's Error part: the out-of-memory error of the request or response path, as
        # itself (the error's JSON form names its kind "ApiCall") or in the form in which a stream
        # reports every failure of its transfer after its start ("stream error: API call error:
        # out of memory: ...").
        message = armed.get("message", "")
        return None if (kind == "stream:ApiCall" and says_memory_ran_out(armed)) or (
            kind == "stream:InvalidResponseData" and "API call error: out of memory" in message
        ) else "form:" + kind
    if armed.get("after_parts", 0) > 0 and not row.session and not (
            persistent and kind == "MemoryError"):
        # While memory stays short the next part cannot be made into a Python object, nor can an
        # Error part: the reader's MemoryError is the one form left.
        return "raised-after-first-part"
    if kind == "MemoryError" or (kind == "APICallError" and says_memory_ran_out(armed)):
        return None
    if kind == "APICallError" and any(text in armed.get("message", "") for text in LIBCURL_OWN):
        return "libcurl-own-error"
    return "form:" + kind


def verdict(record, row, persistent=False):
    """One N's record from the child -> (verdict, detail)."""
    if "died" in record:
        return death(record)
    if record.get("lost"):
        return "lost", "the thread ended without a result"
    armed, follow = record["armed"], record["follow"]
    detail = f"armed {armed}; then {follow}"
    if is_timeout(armed) or any(is_timeout(f) for f in follow):
        return "timeout", detail
    if any(f.get("type") != "answer" or f.get("text") != f["expect"] for f in follow):
        return "follow-up-failed", detail
    bad = armed_verdict(armed, record["expect"], row, persistent)
    if bad:
        return bad, f"{armed['type']}: {armed.get('message', armed.get('text'))}"
    if record.get("bad_recording"):
        return "bad-recording", str(record["bad_recording"])
    if record["elapsed"] >= row.bound_s:
        return "slow", f"{record['elapsed']} s: {armed}"
    return "held", ""


def log(kind, record):
    if LOG:
        LOG.write(json.dumps(dict(record, kind=kind)) + "\n")


class Sweep:
    """What one row's sweep saw: per-N verdicts, the first baseline, the most allocations an
    operation counted."""

    def __init__(self):
        self.verdicts, self.baseline, self.most, self.fired = {}, None, 0, 0

    def limit(self):
        return int(1.2 * self.most) + 20


def sweep(shim_env, tmp, row, step, peer, persistent):
    """Runs children over N = 1, 1 + step, ... until an N past the limit does not fire."""
    env = _child_env(dict(shim_env, FAIL_NTH_ALLOC_TMP=tmp))
    seen = Sweep()
    mode = "persistent" if persistent else "once"
    for record in children(
            lambda n: [sys.executable, CHILD, row.kind, peer["http"], peer["ws"], str(n),
                       str(step), str(CHILD_BUDGET_S), str(WATCH_S), mode],
            env, os.path.join(tmp, "child.stderr"), step,
            kill_after_s=CHILD_BUDGET_S + 3 * WATCH_S + 60):
        if "baseline" in record:
            log(row.kind, record)
            if seen.baseline is None:
                seen.baseline = record
            seen.most = max(seen.most, record["baseline"])
            continue
        seen.verdicts[record["n"]] = verdict(record, row, persistent)
        log(row.kind, dict(record, verdict=seen.verdicts[record["n"]]) if "died" in record else
            record)
        if "died" not in record:
            seen.most = max(seen.most, record.get("counted", 0))
            seen.fired += record.get("fired", False)
            if not record.get("fired") and record["n"] > seen.limit():
                return seen
        faults = sum(v not in ("held", *TOLERATED) for v, _ in seen.verdicts.values())
        if not FULL and faults >= CI_FAULT_CAP:
            return seen


@pytest.fixture(scope="module")
def peer():
    proc = subprocess.Popen([sys.executable, PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    first = proc.stdout.readline().split()
    assert first[:1] == ["PORT"] and first[2:3] == ["WS"], first
    yield {"http": f"http://127.0.0.1:{first[1]}", "ws": f"http://127.0.0.1:{first[3]}",
           "gate": first[5]}
    proc.stdin.close()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# Guards, each seen at N of its own: the next call crashing (SIGSEGV, SIGFPE) after a failed
# allocation just after a transfer joined the thread's multi handle, or inside a resume that left
# libcurl's books torn; a warm call waiting its whole total time-out, or past it, after a failure
# inside a libcurl callback; a resumed stream that stalls until its total time-out, or waits on
# itself; glibc ending the process for a thread's storage; a stream ending without its text, its
# error or its end; a failed shared client set-up failing every later call of the process; a drop
# that waits out its drain limit; bad_alloc out of a stream's drop, the recorder's thread, the
# mixture's join or a session's handlers on the pool (std::terminate); a half-made session's
# destructor on a null lock; a session that ends with neither its end nor an error; a call after a
# failed one on the transport thread crashing in a completion of the failed call's; a failure that
# reaches the caller as PanicException or OtherError, or raised from a stream that had begun.
@pytest.mark.parametrize("persistent", [False, True], ids=["once", "persistent"])
@pytest.mark.parametrize("row", ROWS)
def test_a_failed_allocation_fails_only_its_own_call(shim_env, peer, tmp_path, row, persistent):
    started = time.monotonic()
    step = 1 if FULL else row.ci_step * (PERSISTENT_CI_STEP if persistent else 1)
    seen = sweep(shim_env, str(tmp_path), row, step, peer, persistent)
    base = seen.baseline
    assert base is not None, "no child got as far as its baseline"
    # A shim that does not stand where it should would pass every N vacuously.
    assert base["baseline"] >= row.least, f"the operation counted {base['baseline']} allocations"
    if row.kind == "pause_resume":
        assert base["pauses"] > 0, "the stream was never paused and resumed"
    if row.elsewhere:
        assert base["elsewhere"] > 0, "no allocation of another thread was counted"
    by_verdict = grouped(seen.verdicts)
    summary = (f"{row.kind}{' (persistent)' if persistent else ''}: {len(seen.verdicts)} Ns tried ({seen.fired} fired) of "
               f"~{base['baseline']} allocations in {time.monotonic() - started:.0f} s: "
               + ", ".join(f"{v} {len(items)}" for v, items in sorted(by_verdict.items())))
    print(summary)
    log(row.kind, {"summary": summary})
    tolerated = TOLERATED & by_verdict.keys()
    if tolerated:
        warnings.warn(f"{row.kind}: {report(by_verdict, tolerated)}")
    faults = by_verdict.keys() - TOLERATED - {"held"}
    assert not faults, f"{summary}\n{report(by_verdict, faults)}"


# Many calls failing together: K threads each with a call in flight (a stream whose rest arrives
# while memory fails, a blocking call whose answer does, a stream whose server stays silent until
# memory is back, a stream of about 1 MB flowing), memory failing for every thread at once from
# the Nth allocation of any thread until every call but the silent ones has ended
# (tests/support/alloc_sweep_threads.py). The teardowns of the failed calls run together, each on
# its caller's thread, and must not end the process; every call fails in its decided form or
# answers whole, and every thread's next call answers. N counts every thread's allocations, so a
# given N does not name the same allocation from run to run: the points spread the moment the
# failure starts over the calls' reading. Past THREADS_SPAN allocations (about 0.2 million with
# K = 64, nearly all of them the flowing streams') the held streams and the calls have ended
# before the failure fires, and what is left, the flowing streams failing, every earlier point
# already meets. In CI, K = 64 and THREADS_CI_POINTS points (each about a second); the full sweep
# tries a point every THREADS_STEP allocations of the span at several K.
THREAD_COUNTS = [8, 24, 48, 64] if FULL else [64]
THREADS_SPAN = 15000
THREADS_CI_POINTS = 5
THREADS_STEP = 149 if FULL else 2503
# A point starts K threads and their calls, and their follow-ups after.
THREADS_WATCH_S = 60


def threads_verdict(record):
    """One point's record -> (verdict, detail): the first thread's fault, or "held"."""
    if "died" in record:
        return death(record)
    row = Row("threads", session=False)
    for i, t in enumerate(record["threads"]):
        one = {"armed": t["armed"], "follow": [t["follow"]], "expect": t["expect"], "elapsed": 0}
        v, detail = verdict(one, row, persistent=True)
        if v != "held":
            return v, f"thread {i} ({t['kind']}): {detail}"
    return "held", ""


@pytest.mark.parametrize("k", THREAD_COUNTS, ids=lambda k: f"{k}-threads")
def test_many_calls_failing_together_never_end_the_process(shim_env, peer, tmp_path, k):
    env = _child_env(dict(shim_env, FAIL_NTH_ALLOC_TMP=str(tmp_path)))
    seen = Sweep()
    for record in children(
            lambda n: [sys.executable, CHILD, f"threads:{k}:{peer['gate']}", peer["http"],
                       peer["ws"], str(n), str(THREADS_STEP), str(CHILD_BUDGET_S),
                       str(THREADS_WATCH_S), "persistent"],
            env, os.path.join(str(tmp_path), "child.stderr"), THREADS_STEP,
            kill_after_s=CHILD_BUDGET_S + 3 * THREADS_WATCH_S + 60):
        if "baseline" in record:
            seen.baseline = seen.baseline or record
            seen.most = max(seen.most, record["baseline"])
            continue
        seen.verdicts[record["n"]] = threads_verdict(record)
        log(f"threads:{k}", dict(record, verdict=seen.verdicts[record["n"]]))
        if "died" not in record:
            seen.most = max(seen.most, record.get("counted", 0))
            seen.fired += record.get("fired", False)
            if not record.get("fired") and record["n"] > seen.limit():
                break
        if record["n"] + THREADS_STEP > THREADS_SPAN or (
                not FULL and len(seen.verdicts) >= THREADS_CI_POINTS):
            break
    assert seen.baseline is not None, "no child got as far as its baseline"
    assert seen.fired > 0, "no point's failure fired"
    by_verdict = grouped(seen.verdicts)
    summary = (f"{k} threads: {len(seen.verdicts)} Ns tried ({seen.fired} fired) of "
               f"~{seen.baseline['baseline']} allocations: "
               + ", ".join(f"{v} {len(items)}" for v, items in sorted(by_verdict.items())))
    print(summary)
    log(f"threads:{k}", {"summary": summary})
    tolerated = TOLERATED & by_verdict.keys()
    if tolerated:
        warnings.warn(f"threads:{k}: {report(by_verdict, tolerated)}")
    faults = by_verdict.keys() - TOLERATED - {"held"}
    assert not faults, f"{summary}\n{report(by_verdict, faults)}"
