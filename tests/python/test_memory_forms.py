"""What a caller sees when memory runs out: an APICallError that says so where a call's request or
response ran out, Python's own MemoryError anywhere else, and, once a stream has handed out a part,
an Error part of the stream (never an exception); dropping a stream never throws nor waits.

The failing allocator is tests/support/fail_nth_alloc.c (see test_allocation_failure.py), preloaded
into a child interpreter that sweeps N itself: the Nth allocation of the reading thread fails, for
N = 1, 2, ... until the failure no longer fires. A child that dies fails the test with its output.
"""

import json
import os
import subprocess
import sys
import threading

import pytest

from conftest import MockServer, _child_env, chat_completion, chunk, run_python, sse_response, \
    text_stream_events

# The sweep over N, run in the child with the shim preloaded: `one(n)` makes one armed attempt
# and returns its record, with "fired" telling whether the Nth allocation came. The sweep ends
# once the failure has not fired for a few N in a row (allocation counts vary a little).
SWEEP = r"""
import faulthandler, json, os, sys, time
import welko
from failing_allocator import Shim
shim = Shim()
arm = shim.arm
def disarm():
    return shim.disarm()[1] > 0
faulthandler.enable()
faulthandler.dump_traceback_later(60, exit=True)
OPTS = json.dumps({"max_retries": 0, "timeout": {"total_ms": 5000}})
url, answer_url = sys.argv[1], sys.argv[2]
model = welko.openai("sk-test", "gpt-4o-mini", base_url=url + "/v1")
def sweep(one):
    records, quiet, n = [], 0, 1
    while quiet < 5 and n < 400:
        record = one(n)
        records.append(record)
        quiet = 0 if record["fired"] else quiet + 1
        n += 1
    return records
"""


@pytest.fixture
def servers():
    held, answers = MockServer(), MockServer()
    yield held, answers
    held.close()
    answers.close()


def start_sweep(shim_env, code, held, answers, env=None, pass_fds=()):
    return subprocess.Popen(
        [sys.executable, "-c", SWEEP + code, held.url, answers.url],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=_child_env(dict(shim_env, **(env or {}))), cwd="/", pass_fds=pass_fds)


def read_result(child):
    line = child.stdout.readline()
    if not line:
        child.wait(timeout=30)
        pytest.fail(f"the child died (exit {child.returncode}):\n{child.stderr.read()[-4000:]}")
    return json.loads(line)


DROP = r"""
how = sys.argv[3]
answers = welko.openai("sk-test", "gpt-4o-mini", base_url=answer_url + "/v1")
def one(n):
    if how == "del":
        it = model.stream_text('"hi"', OPTS)
        next(it)
        t0 = time.monotonic()
        arm(n)
        del it
    else:
        for _ in model.stream_text('"hi"', OPTS):
            t0 = time.monotonic()
            arm(n)
            break
    return {"n": n, "fired": disarm(), "elapsed": time.monotonic() - t0}
records = sweep(one)
follow = [json.loads(answers.generate_text('"hi"', OPTS))["text"] for _ in range(2)]
print(json.dumps({"records": records, "follow": follow}), flush=True)
sys.stdin.readline()  # lives on while the parent looks at the connections
"""


# Guards: a drop that ran out of memory while it cancelled its call ended the process
# (std::bad_alloc out of a destructor), or waited the stream's two-second drain for a server
# that held the stream open.
@pytest.mark.parametrize("how", ["del", "break"])
def test_dropping_a_stream_never_throws_nor_waits_when_memory_runs_out(shim_env, servers, how):
    held, answers = servers
    # The first part comes at once; the server holds the rest back for good (its gate is never
    # opened), so the drop cancels a read.
    events = [chunk({"role": "assistant", "content": ""}), chunk({"content": "a"})]
    reply = sse_response(events, done=False, after="stall")
    reply["chunks"][1]["gate"] = True
    held.default(reply)
    answers.default(chat_completion("ok"))
    child = start_sweep(shim_env, DROP.replace("sys.argv[3]", repr(how)), held, answers)
    try:
        out = read_result(child)
        fired = [r for r in out["records"] if r["fired"]]
        print(f"{how}: {len(fired)} Ns fired")
        assert len(fired) >= 5, out["records"]
        slow = [r for r in out["records"] if r["elapsed"] > 1.0]
        assert not slow, slow
        assert out["follow"] == ["ok", "ok"]
        # Every dropped stream's connection is closed, not kept for a later call.
        assert held.wait_closed(timeout_ms=15000) == 0
    finally:
        child.stdin.close()
        child.wait(timeout=30)
        child.stdout.close()
        child.stderr.close()


DROP_ON_A_NEW_THREAD = r"""
import json, sys, threading
import welko
from failing_allocator import THREAD, Shim
shim = Shim()
model = welko.openai("sk-test", "gpt-4o-mini", base_url=sys.argv[1] + "/v1")
box = [model.stream_text('"hi"', json.dumps({"max_retries": 0}))]
next(box[0])
shim.persist(1)
out = {}
def drop():
    shim.arm(int(sys.argv[2]), THREAD)
    box.clear()  # the last reference
    out["failed"] = shim.disarm()[1]
t = threading.Thread(target=drop)
t.start()
t.join()
print(json.dumps(out), flush=True)
"""


# Guard: a welko object dropped on a thread that had never called welko, with memory short from
# then on, met the teardown's first exception with no exception data for the thread, and glibc
# ended the process ("cannot allocate memory for thread-local data"). The drop makes that data
# first, as every entry does; only the drop's first allocations, which are that data's own, cannot
# be helped.
def test_a_drop_on_a_thread_new_to_welko_survives_memory_that_stays_short(shim_env, servers):
    held, _ = servers
    events = [chunk({"role": "assistant", "content": ""}), chunk({"content": "a"})]
    held.default(sse_response(events, done=False, after="stall"))
    outcomes = {}
    for n in range(3, 12):
        child = subprocess.run([sys.executable, "-c", DROP_ON_A_NEW_THREAD, held.url, str(n)],
                               capture_output=True, text=True, env=_child_env(shim_env), cwd="/",
                               timeout=60)
        outcomes[n] = (child.returncode, child.stdout.strip() or child.stderr[-300:])
    assert all(code == 0 and json.loads(text)["failed"] > 0
               for code, text in outcomes.values()), outcomes


READ_REST = r"""
form = sys.argv[3]
write, RELEASE_FD, ONE_BYTE = os.write, int(os.environ["RELEASE_FD"]), b"r"
def one(n):
    it = (model.stream_text if form == "parts" else model.stream_text_as_openai)('"hi"', OPTS)
    items, raised = [next(it)], None
    arm(n)
    # Only now may the rest of the body come (the test relays the byte to the server): it is read
    # while armed. A plain write allocates nothing, so it takes no N of its own.
    write(RELEASE_FD, ONE_BYTE)
    try:
        for item in it:
            items.append(item)
    except BaseException as e:
        raised = f"{type(e).__name__}: {e}"
    return {"n": n, "fired": disarm(), "items": items, "raised": raised}
print(json.dumps({"records": sweep(one)}), flush=True)
"""


def ending(form, items):
    """('whole', text) for a stream that ended complete, ('error', message) for one that ended in
    its failure form; raises AssertionError for anything else."""
    parsed = [json.loads(i) for i in items]
    if form == "parts":
        errors = [p["Error"]["error"] for p in parsed if "Error" in p]
        finish = parsed[-1].get("Finish")
        assert finish is not None, items
        if errors:
            assert len(errors) == 1 and finish["finish_reason"]["unified"] == "error", items
            return "error", json.dumps(errors[0])
        return "whole", "".join(p["TextDelta"]["delta"] for p in parsed if "TextDelta" in p)
    contents = [c["choices"][0]["delta"].get("content") or "" for c in parsed]
    assert parsed[-1]["choices"][0]["finish_reason"] is not None, items
    errors = [c for c in contents if c.startswith("[error] ")]
    if errors:
        assert len(errors) == 1 and contents[-1] == "", items
        return "error", errors[0]
    return "whole", "".join(contents)


# Guard: memory that ran out in a stream's task after its first part was raised from __next__
# (OtherError "out of memory"), where the docs promise that nothing is raised after the first part.
# The server holds the body after its first event until the child has armed, so the rest is read
# while armed however the threads are scheduled: had it all arrived with the first part, every N
# would fall where the stream ends whole.
@pytest.mark.parametrize("form", ["parts", "openai"])
def test_memory_that_runs_out_after_the_first_part_ends_the_stream_in_its_form(shim_env, servers,
                                                                               form):
    held, answers = servers
    reply = sse_response(text_stream_events(["Hel", "lo", "!"]))
    reply["chunks"][1]["gate"] = True
    held.default(reply)
    release_r, release_w = os.pipe()

    def relay():  # one release of the server's gate for each byte the child writes
        with os.fdopen(release_r, "rb", buffering=0) as r:
            while r.read(1):
                held.release()

    relay_thread = threading.Thread(target=relay)
    relay_thread.start()
    try:
        child = start_sweep(shim_env, READ_REST.replace("sys.argv[3]", repr(form)), held,
                            answers, env={"RELEASE_FD": str(release_w)}, pass_fds=(release_w,))
    finally:
        os.close(release_w)  # the child's copy is the only one left: its exit ends the relay
    try:
        records = read_result(child)["records"]
    finally:
        child.wait(timeout=60)
        child.stdout.close()
        child.stderr.close()
        relay_thread.join()
    raised = [r for r in records if r["raised"]]
    assert not raised, raised[:3]
    outcomes = [ending(form, r["items"]) for r in records]
    print(f"{form}: {sum(r['fired'] for r in records)} Ns fired, "
          f"{sum(kind == 'error' for kind, _ in outcomes)} ended in the error form")
    for kind, text in outcomes:
        if kind == "whole":
            assert text == "Hello!"
        else:
            assert "out of memory" in text
    assert any(kind == "error" for kind, _ in outcomes), "no N ended the stream in its error form"


READ_ON = r"""
form = sys.argv[3]
def final(item):
    p = json.loads(item)
    return "Finish" in p if form == "parts" else bool(p["choices"]) and \
        p["choices"][0]["finish_reason"] is not None
def one(n):
    it = (model.stream_text if form == "parts" else model.stream_text_as_openai)('"hi"', OPTS)
    for item in it:
        if final(item):
            break
    rest, raised = [], None
    arm(n)
    try:
        for item in it:
            rest.append(item)
    except BaseException as e:
        raised = f"{type(e).__name__}: {e}"
    return {"n": n, "fired": disarm(), "rest": rest, "raised": raised}
print(json.dumps({"records": sweep(one)}), flush=True)
"""


# Guard: a failure that reached the reader after the final chunk (the read on to the body's end
# ran out of memory) appended an "[error]" chunk and a second final chunk to a whole stream.
@pytest.mark.parametrize("form", ["parts", "openai"])
def test_memory_that_runs_out_after_the_last_part_adds_nothing(shim_env, servers, form):
    held, answers = servers
    # The body's end comes a moment after [DONE]: the final chunk is handed out first, and the
    # read on after the arm waits for the end and reads it. (Should the end come with [DONE], the
    # read on has nothing to do and every N passes: never a false failure.)
    reply = sse_response(text_stream_events(["Hel", "lo", "!"]))
    reply["chunks"].append({"data": ": tail\n\n", "delay_ms": 30})
    held.default(reply)
    child = start_sweep(shim_env, READ_ON.replace("sys.argv[3]", repr(form)), held, answers)
    try:
        records = read_result(child)["records"]
    finally:
        child.wait(timeout=60)
        child.stdout.close()
        child.stderr.close()
    fired = [r for r in records if r["fired"]]
    print(f"{form}: {len(fired)} Ns fired")
    assert fired, "the read on allocated nothing"
    wrong = [r for r in records if r["rest"] or r["raised"]]
    assert not wrong, wrong[:3]


# Guard: a std::bad_alloc that reached an entry point was raised as welko.PanicException, a
# BaseException that a host's `except Exception` does not catch.
MEMORY_ERROR_CHILD = r"""
import json, resource
import welko
def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
big = "m" * 300_000_000
big_prompt = json.dumps(big)
model = welko.openai("sk-test", "m", base_url="http://127.0.0.1:9/v1")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 100 * 1024 * 1024, hard))
out = {}
for name, call in [("factory", lambda: welko.openai("sk-test", big)),
                   ("method", lambda: model.stream_text(big_prompt))]:
    try:
        call()
        out[name] = "no error"
    except Exception as e:
        out[name] = type(e).__name__
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
out["after"] = type(welko.openai("sk-test", "m")).__name__
print(json.dumps(out))
"""


def test_memory_that_runs_out_at_an_entry_point_is_a_memory_error():
    child = run_python(MEMORY_ERROR_CHILD)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == {"factory": "MemoryError", "method": "MemoryError",
                                        "after": "Model"}
