"""welko under a limit on the process's address space (RLIMIT_AS, what `ulimit -v` sets): a child
interpreter sets the limit before it imports welko, then runs one order of steps (a live
transcription session, a blocking call, a stream) against local peers, at limits from 56 to 296 MB.
Every step must answer, and nothing may end the process.

Under such a limit address space counts, not memory in use: each thread's stack, and the malloc
arena of 64 MB that glibc reserves for a thread at its first allocation. With a pool of one thread
per CPU and glibc's default stack (8 MiB) for every thread, a session took 760 MB of address space
and 24 of these 124 runs answered every step; a later step then found no room for a thread that it
needed, and failed for memory.

The peers are tests/support/alloc_sweep_server.py (an HTTP server for the calls and streams, and
the realtime WebSocket server for sessions), in a process of their own. CI tries every fifth
limit of each order (a different fifth for each); WELKO_ALLOC_SWEEP=full tries them all."""

import json
import os
import subprocess
import sys

import pytest

from conftest import SUPPORT, run_python

FULL = os.environ.get("WELKO_ALLOC_SWEEP", "") == "full"
LIMITS_MB = list(range(56, 297, 8))
ORDERS = {
    "session-call-stream-call": ("session", "call", "stream", "call"),
    "call-session-stream-call": ("call", "session", "stream", "call"),
    "stream-session-call-call": ("stream", "session", "call", "call"),
    "session-session-call": ("session", "session", "call"),
}

# Each step prints its outcome as it ends, so that a child that ends early still says how far it
# got: {"step": name, "answer": text} or {"step": name, "error": "Type: message"}.
CHILD = r"""
import json, os, resource
limit = int(os.environ["LIMIT_MB"]) * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import welko

http, ws, steps = os.environ["HTTP_URL"], os.environ["WS_URL"], os.environ["STEPS"].split(",")
OPTS = json.dumps({"max_retries": 0, "timeout": {"total_ms": 5000}})
model = welko.openai("sk-test", "gpt-4o-mini", base_url=http + "/v1")
live = welko.openai_transcription("sk-test", "gpt-realtime-whisper", base_url=ws + "/v1")

def call():
    return json.loads(model.generate_text('"hi"', OPTS))["text"]

def stream():
    text = ""
    for raw in model.stream_text('"hi"', OPTS):
        (name, body), = json.loads(raw).items()
        if name == "Error":
            raise RuntimeError(f"an Error part: {json.dumps(body)[:300]}")
        if name == "TextDelta":
            text += body["delta"]
    return text

def session():
    s = welko.start_transcription_session(live, OPTS)
    try:
        s.push_audio(b"\x00\x01" * 240)
        s.input_done()
        last = None
        while (p := s.next_part(10000)) is not None:
            last = json.loads(p)
        return last["Finish"]["text"] if last and "Finish" in last else f"ended with {last}"
    finally:
        s.close()

for step in steps:
    try:
        out = {"step": step, "answer": {"call": call, "stream": stream, "session": session}[step]()}
    except BaseException as e:
        out = {"step": step, "error": f"{type(e).__name__}: {str(e)[:300]}"}
    print(json.dumps(out), flush=True)
"""

ANSWERS = {"call": "ok", "stream": "ok", "session": "Hello"}


@pytest.fixture(scope="module")
def peers():
    proc = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "alloc_sweep_server.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().split()
    assert first[:1] == ["PORT"] and first[2:3] == ["WS"], first
    yield f"http://127.0.0.1:{first[1]}", f"http://127.0.0.1:{first[3]}"
    proc.stdin.close()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_order(peers, steps, limit_mb):
    """(verdict, what) for one child: "answered", "step failed" (each step ran, one or more did not
    answer), "aborted" (the process ended before its last step) or "hung"."""
    http, ws = peers
    env = {"LIMIT_MB": str(limit_mb), "HTTP_URL": http, "WS_URL": ws, "STEPS": ",".join(steps)}
    try:
        child = run_python(CHILD, env=env, timeout=120)
    except subprocess.TimeoutExpired:
        return "hung", "no end within 120 s"
    outs = [json.loads(line) for line in child.stdout.splitlines() if line.startswith("{")]
    if child.returncode != 0 or len(outs) != len(steps):
        tail = " | ".join(child.stderr.strip().splitlines()[-2:])
        return "aborted", f"exit {child.returncode} after {len(outs)} of {len(steps)} steps: {tail}"
    wrong = [f"{o['step']}: {o.get('error') or o['answer']!r}" for o in outs
             if o.get("answer") != ANSWERS[o["step"]]]
    return ("step failed", "; ".join(wrong)) if wrong else ("answered", None)


@pytest.mark.parametrize("order", list(ORDERS))
def test_every_step_answers_under_an_address_space_limit(peers, order):
    k = list(ORDERS).index(order)
    limits = LIMITS_MB if FULL else LIMITS_MB[k::5]
    # verdict -> what happened -> the limits (MB) where it did
    seen = {}
    for mb in limits:
        verdict, what = run_order(peers, ORDERS[order], mb)
        seen.setdefault(verdict, {}).setdefault(what, []).append(mb)
    answered = sum(map(len, seen.pop("answered", {}).values()))
    assert not seen, f"{answered} of {len(limits)} limits answered; " + "; ".join(
        f"{verdict} at {mbs} MB: {what}" for verdict, whats in seen.items()
        for what, mbs in whats.items())
