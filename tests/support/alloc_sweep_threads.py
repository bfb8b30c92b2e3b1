"""The allocation sweep's many-threads row, run inside its child (tests/support/alloc_sweep_child.py,
kind "threads:<K>:<gate port>"): K threads each have a call in flight when memory stops coming back
for every thread at once, so that the calls fail together.

The threads' calls, by thread index modulo 4, the streams held at a gate of the peer
(alloc_sweep_server.py) until the child opens it:
  0  held     a stream whose first parts are read, and whose rest arrives while memory fails
  1  call     a blocking call made once memory has started failing (from its Nth allocation, any
              thread's: a call may be the one it starts in). A blocking call keeps the
              interpreter lock while it waits, so no other thread of the interpreter could open a
              gate while one waited at it: the calls are made one after another, each as soon as
              the interpreter lets it
  2  silent   a stream whose first parts are read, and whose server stays silent until memory is
              back
  3  flowing  a stream of about 1 MB, half of it read, the other half arriving while memory fails

One point N: the threads start their streams; once each stream has handed out its first part and
the peer holds every reply at its gate (each calling thread has made a first call, which its
thread-local storage needs), the shim is armed (every thread's allocations, the Nth and every
later one failing: persistent), the gate "held" opened and the blocking calls let go; once every
call but the silent ones has ended, memory is back (disarm) and the gate "silent" opened; once
those have ended too, every thread makes one more call (a stream for the streams' threads). Every
moment is an event: a thread's own flag, the peer's count of replies at a gate. The point's record, after the
baseline's {"baseline": counted} (N = 0, nothing failing):

    {"n", "counted", "fired", "elapsed", "threads": [{"kind", "armed", "follow", "expect"}, ...]}

with each outcome as the child gives one, "expect" the text of a whole answer.
"""

import os
import socket
import threading
import time

from alloc_sweep_server import flow_text, gated
from failing_allocator import PROCESS

KINDS = ("held", "call", "silent", "flowing")
EXPECT = {"held": "ok", "call": "ok", "silent": "ok", "flowing": "whole"}
# Each kind's gate (of two: "held" and "silent") and the shape of its reply.
GATED = {"held": ("held", "held"), "silent": ("silent", "held"), "flowing": ("held", "flow")}
# How often a waiting thread looks at its flags again: polling, not deciding (a moment is a flag).
POLL_S = 0.002
HI = '"hi"'
FLOW_TEXT = flow_text()


class Point:
    """One point's threads and what each gave. Slots are made before the arm, so that a thread
    that ends its call while memory fails stores into them without allocating."""

    def __init__(self, k, n):
        # Gates of the point's own: a reply that an earlier point (or child) left at a gate never
        # counts for this one.
        self.gates = {name: f"{name}_{os.getpid()}_{n}" for name in ("held", "silent")}
        self.prompts = {kind: gated(self.gates[gate], shape) for kind, (gate, shape) in
                        GATED.items()}
        # Made before the arm: an arm's process-wide failure must not meet the command's making.
        self.open = {name: f"open {gate}\n".encode() for name, gate in self.gates.items()}
        self.ready = [False] * k
        self.done = [False] * k
        self.raw = [None] * k
        self.follow = [None] * k
        self.phase = ["start"]
        # A stream's parts, room made beforehand (a flowing stream has about a thousand).
        self.parts = [[None] * 2048 for _ in range(k)]


def read_stream(point, i, it):
    """The stream's parts into its slots, the first before the thread says it is ready; (count,
    exception)."""
    parts, n, err = point.parts[i], 0, None
    try:
        for p in it:
            parts[n] = p
            n += 1
            point.ready[i] = True
    except BaseException as e:
        err = e
    point.ready[i] = True
    return n, err


def thread_body(point, i, model, opts, plain_call, plain_stream):
    kind = KINDS[i % len(KINDS)]
    try:
        if kind == "call":
            # The thread's first call, before the arm: glibc's abort for a thread's first touch of
            # welko's thread-local storage with no memory is outside welko's reach (the README).
            model.generate_text(HI, opts)
            point.ready[i] = True
            while point.phase[0] == "start":
                time.sleep(POLL_S)
            point.raw[i] = ("call", model.generate_text(HI, opts))
        else:
            point.raw[i] = ("stream",
                            read_stream(point, i, model.stream_text(point.prompts[kind], opts)))
    except BaseException as e:
        point.raw[i] = ("raised", e)
    point.ready[i] = True
    point.done[i] = True
    while point.phase[0] != "follow":
        time.sleep(POLL_S)
    point.follow[i] = plain_call() if kind == "call" else plain_stream()


def wait_for(flags, count):
    while flags.count(True) < count:
        time.sleep(POLL_S)


class Control:
    """The peer's gates (alloc_sweep_server.py), at its gate port."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.lines = self.sock.makefile("rb")

    def until(self, gate, k):
        self.sock.sendall(f"until {gate} {k}\n".encode())
        if self.lines.readline() != b"ok\n":
            raise RuntimeError("the peer's gate did not answer")

    def send(self, command):
        self.sock.sendall(command)


def run_point(shim, control, model, opts, k, n, helpers):
    """One point with K threads, the shim armed at N (0: counted only); its record."""
    plain_call, plain_stream, outcomes = helpers
    point = Point(k, n)
    threads = [threading.Thread(target=thread_body,
                                args=(point, i, model, opts, plain_call, plain_stream))
               for i in range(k)]
    for t in threads:
        t.start()
    kinds = [KINDS[i % len(KINDS)] for i in range(k)]
    silent = kinds.count("silent")
    wait_for(point.ready, k)
    control.until(point.gates["held"], kinds.count("held") + kinds.count("flowing"))
    control.until(point.gates["silent"], silent)
    out = {"n": n}
    t0 = time.monotonic()
    shim.arm(n, PROCESS)
    control.send(point.open["held"])
    point.phase[0] = "armed"
    # Every call but the silent ones ends while memory fails (or a call that ended before the arm).
    wait_for(point.done, k - silent)
    out["counted"], failed = shim.disarm()
    out["fired"] = failed > 0
    control.send(point.open["silent"])
    wait_for(point.done, k)
    out["elapsed"] = round(time.monotonic() - t0, 3)
    point.phase[0] = "follow"
    for t in threads:
        t.join()
    out["threads"] = [
        {"kind": KINDS[i % len(KINDS)], "expect": EXPECT[KINDS[i % len(KINDS)]],
         "armed": outcomes(point, i), "follow": point.follow[i]} for i in range(k)]
    return out


def armed_outcome(stream_outcome, call_outcome, raised):
    """Reads a thread's raw result once memory is back: the child's outcome of it."""
    def outcome(point, i):
        how, value = point.raw[i]
        if how == "raised":
            return raised(value)
        if how == "call":
            return call_outcome(value)
        n, err = value
        parts = point.parts[i][:n]
        got = stream_outcome(lambda: (parts, err))
        if KINDS[i % len(KINDS)] == "flowing" and got["type"] == "answer":
            got["text"] = "whole" if got["text"] == FLOW_TEXT else f"{len(got['text'])} characters"
        return got
    return outcome
