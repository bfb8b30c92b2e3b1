"""The failing allocator (tests/support/fail_nth_alloc.c) from both sides.

In the test: `build` makes it and says how to preload it into a child interpreter; `children` runs
the child interpreters of a sweep over N and tells their deaths apart from their answers; `death`
and `grouped` / `report` turn what the children gave into verdicts and a failure message.

In the child: `Shim` arms and disarms it over ctypes. The child imports only this module's top,
which costs nothing of pytest's.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import threading

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fail_nth_alloc.c")

# The shim's counting scopes (fail_nth_alloc.c says what each counts).
THREAD, PROCESS, PAUSE, NAMED = 0, 1, 2, 3
# A count of failures with no end in any test: every allocation from N on fails.
EVERY = 2**62


# --- in the child ---------------------------------------------------------------------------------

class Shim:
    """The failing allocator preloaded into this process (its path in FAIL_NTH_ALLOC_SO). Make it
    after importing welko: libcurl's functions are looked up here, outside any count, and a lookup
    inside one would count its own allocations."""

    def __init__(self):
        lib = ctypes.CDLL(os.environ["FAIL_NTH_ALLOC_SO"])
        lib.fail_nth_alloc_arm.argtypes = [ctypes.c_int, ctypes.c_long, ctypes.c_long,
                                           ctypes.c_char_p]
        lib.fail_nth_alloc_arm.restype = None
        lib.fail_nth_alloc_disarm.argtypes = [ctypes.POINTER(ctypes.c_long)]
        for name in ("fail_nth_alloc_disarm", "fail_nth_alloc_counted_elsewhere",
                     "fail_nth_alloc_pauses", "fail_nth_alloc_multi_refused"):
            getattr(lib, name).restype = ctypes.c_long
        lib.fail_nth_alloc_refuse_multi.argtypes = [ctypes.c_int]
        lib.fail_nth_alloc_refuse_multi.restype = None
        lib.fail_nth_alloc_persist.argtypes = [ctypes.c_int]
        lib.fail_nth_alloc_persist.restype = None
        if not lib.fail_nth_alloc_bind():
            raise RuntimeError("fail_nth_alloc: libcurl's curl_easy_pause / curl_multi_init not "
                               "found (is welko imported?)")
        self._arm, self._disarm = lib.fail_nth_alloc_arm, lib.fail_nth_alloc_disarm
        # Made once: an object made while armed would be counted before the count stops.
        self._failed = ctypes.c_long()
        self._failed_ref = ctypes.byref(self._failed)
        self.counted_elsewhere = lib.fail_nth_alloc_counted_elsewhere
        self.pauses = lib.fail_nth_alloc_pauses
        self.refuse_multi = lib.fail_nth_alloc_refuse_multi
        # persist(1): from the next arm on, once the nth allocation has failed every later one of
        # every thread fails too, until disarm (memory that stays short, as under RLIMIT_AS).
        self.persist = lib.fail_nth_alloc_persist
        self.multi_refused = lib.fail_nth_alloc_multi_refused

    def arm(self, n, scope=THREAD, count=1, name=None):
        """Counting starts now over `scope`: the nth allocation counted and the `count` - 1 after
        it fail (n = 0 only counts). `name` (bytes) is the thread name of the NAMED scope."""
        self._arm(scope, n, count, name)

    def disarm(self):
        """Stops counting: (allocations counted, how many of them failed)."""
        counted = self._disarm(self._failed_ref)
        return counted, self._failed.value


# --- in the test ----------------------------------------------------------------------------------

def build(directory, sanitizer=None):
    """Builds the shim into `directory` for the allocator the children will have (AddressSanitizer's
    when `sanitizer` is "address") and returns the environment that preloads it; None without the
    compiler."""
    out = os.path.join(directory, "fail_nth_alloc.so")
    if sanitizer == "address":
        # In front of the sanitizer's allocator: built as C++ (the operator new family is
        # interposed too), preloaded before the sanitizer's runtime that scripts/sanitize.sh
        # preloads, which then must not insist on coming first.
        compiler, flags = shutil.which("g++"), ["-x", "c++", "-DFAIL_NTH_ALLOC_SANITIZER"]
        preload = f"{out} {os.environ.get('LD_PRELOAD', '')}".strip()
        extra = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
    else:
        compiler, flags, preload, extra = shutil.which("gcc"), [], out, {}
    if compiler is None:
        return None
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", *flags, "-o", out, SOURCE], check=True)
    return dict(extra, LD_PRELOAD=preload, FAIL_NTH_ALLOC_SO=out)


def tail(text, size=4000):
    """The last whole lines of `text` within `size` characters (all of it when it fits)."""
    if len(text) <= size:
        return text
    cut = text[-size:]
    return cut[cut.find("\n") + 1:]


def children(argv, env, stderr_path, step, n=1, kill_after_s=None):
    """Runs the child interpreters of a sweep and yields what they print, one JSON object a line.

    `argv(n)` starts a child that sweeps from N = n on; before each N it prints {"begin": N}
    (swallowed here), after it a record with "n". A child that dies inside an N is replaced by one
    that starts at that N + `step`, after this yields {"n", "died" (exit code), "killed", "pid",
    "stderr" (its tail)}; one that ends between Ns, by one that starts at the next N. A child still
    running after `kill_after_s` is killed ("killed" true): the child's own watches end a hang,
    this is for one they cannot end. Fails the test when a child ends before its first N, or
    without a record. Whoever stops iterating ends the sweep; the running child is killed then."""
    import pytest  # the test's side only: the children import this module too

    while True:
        with open(stderr_path, "w+") as err:
            child = subprocess.Popen(argv(n), stdout=subprocess.PIPE, stderr=err, text=True,
                                     env=env, cwd="/")
            overdue = threading.Event()
            timer = None
            if kill_after_s is not None:
                timer = threading.Timer(kill_after_s, lambda: (overdue.set(), child.kill()))
                timer.start()
            began, records = None, 0
            try:
                for line in child.stdout:
                    record = json.loads(line)
                    if "begin" in record:
                        began = record["begin"]
                        continue
                    if "n" in record:
                        began, records, n = None, records + 1, record["n"] + step
                    yield record
                child.wait()
            finally:
                if timer is not None:
                    timer.cancel()
                if child.poll() is None:  # left early: the sweep has what it needs
                    child.kill()
                    child.wait()
                child.stdout.close()
            err.seek(0)
            stderr = err.read()
        if began is not None:
            yield {"n": began, "died": child.returncode, "killed": overdue.is_set(),
                   "pid": child.pid, "stderr": tail(stderr)}
            n = began + step
        elif child.returncode != 0 or records == 0:
            # Nothing armed yet, or nothing swept: the set-up itself is broken.
            pytest.fail(f"child exited {child.returncode} before its first N:\n{stderr[-3000:]}")


# glibc's own ends when the memory for a thread's storage cannot be had: told apart from a crash
# of the library, since what avoids them is how welko keeps its thread-local state.
GLIBC_ENDS = {
    "cannot allocate memory for thread-local data": "glibc-tls-data",
    "failed to register TLS destructor": "glibc-tls-destructor",
}


# A line of welko's log on standard error, uncoloured (NO_COLOR): its time, then its level.
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\S+ +(TRACE|DEBUG|INFO|WARN|ERROR) ")


def sanitizer_report(pid):
    """The first lines of the report the sanitizer wrote for process `pid` (scripts/sanitize.sh
    sends reports to files, log_path), or None."""
    options = dict(o.split("=", 1) for o in os.environ.get("ASAN_OPTIONS", "").split(":")
                   if "=" in o)
    if not os.environ.get("WELKO_SANITIZER") or "log_path" not in options or pid is None:
        return None
    try:
        with open(f"{options['log_path']}.{pid}", errors="replace") as f:
            lines = [line.strip() for line in f.read().splitlines() if line.strip("= \n")]
    except OSError:
        return None
    where = next((line for line in lines if " in welko::" in line), "")
    return f"{lines[0] if lines else ''} {where}"


def death(record):
    """A child's record of a process that died at an N -> (verdict, detail). The children run
    their armed operation in a function named `armed` and their follow-ups in one named
    `follow_up`, so that the traceback of a death or a hang says which it was in."""
    returncode, stderr = record["died"], record["stderr"]
    report = sanitizer_report(record.get("pid"))
    if report is not None:
        return "sanitizer report", report
    # welko's own log lines (a child that logs every call) say nothing of the death.
    lines = [line for line in stderr.strip().splitlines() if not LOG_LINE.match(line)]
    where = ("in a follow-up" if "in follow_up" in stderr else
             "in the armed operation" if "in armed" in stderr else "")
    detail = f"{lines[0] if lines else '(no output)'} [{where or 'exit ' + str(returncode)}]"
    for text, name in GLIBC_ENDS.items():
        if text in stderr:
            return name, detail
    if record.get("killed") or "Timeout (0:" in stderr:
        return "hang", detail
    if returncode < 0:
        return f"crash ({signal.Signals(-returncode).name})", detail
    return f"died (exit {returncode})", detail


def grouped(verdicts):
    """{n: (verdict, detail)} -> {verdict: [(n, detail), ...]}, each list in the order of N."""
    by_verdict = {}
    for n, (v, detail) in sorted(verdicts.items()):
        by_verdict.setdefault(v, []).append((n, detail))
    return by_verdict


def report(by_verdict, names):
    """The Ns of each verdict in `names`, and the detail of its first."""
    return "\n".join(f"{v} at N={[n for n, _ in by_verdict[v]]}\n  first: "
                     f"N={by_verdict[v][0][0]}: {by_verdict[v][0][1]}" for v in sorted(names))
