import contextlib
import json
import os
import subprocess
import sys

import pytest

# The test command points WELKO_MODULE_DIR at the build directory holding welko.abi3.so;
# without it the installed module is used.
_module_dir = os.environ.get("WELKO_MODULE_DIR")
if _module_dir:
    _module_dir = os.path.abspath(_module_dir)
    sys.path.insert(0, _module_dir)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SUPPORT = os.path.join(ROOT, "tests", "support")
MOCK_SERVER = os.path.join(SUPPORT, "mock_server.py")
# The support modules that tests and their child interpreters import (failing_allocator).
sys.path.append(SUPPORT)

import failing_allocator  # noqa: E402 (found through the path above)

# Tests that cannot run under a sanitizer, by name, with the reason; scripts/sanitize.sh names the
# sanitizer in WELKO_SANITIZER.
_THREADS_AFTER_FORK = ("ThreadSanitizer ends a child of a multi-threaded process that starts a "
                       "thread, and the child starts its own transport and runtime threads")
_OWN_ALLOCATOR = ("the sanitizer's allocator keeps freed memory in quarantine and ignores the C "
                  "library's heap settings and trim")
_ADDRESS_SPACE_LIMIT = ("the sanitizer maps terabytes of shadow memory, which a limit on the "
                        "address space forbids")
_HEAP_TESTS = {f"test_big_replies.py::{name}": _OWN_ALLOCATOR for name in (
    "test_memory_a_big_reply_leaves_goes_back_after_a_quiet_while",
    "test_the_hosts_own_heap_settings_win[MALLOC_variables]",
    "test_the_hosts_own_heap_settings_win[GLIBC_TUNABLES]",
    "test_a_large_reply_of_any_kind_leaves_the_heap_as_glibc_sets_it[embeddings]",
    "test_a_large_reply_of_any_kind_leaves_the_heap_as_glibc_sets_it[stream]",
    "test_a_large_result_kept_past_the_quiet_period_is_given_back_when_dropped",
    "test_a_child_forked_during_the_quiet_period_starts_with_glibcs_defaults",
)}
# Every test that preloads the failing allocator (the shim_env fixture), by its name without its
# parameters. Under AddressSanitizer they run, with the allocator built to stand in front of the
# sanitizer's: the failure paths they take are where a use after free would hide.
_FAILING_ALLOCATOR_TESTS = {
    name: "the sanitizer brings its own allocator, and the failing one is built to stand in front "
          "of the C library's or AddressSanitizer's only"
    for name in ("test_allocation_failure.py::test_a_failed_allocation_fails_only_its_own_call",
                 "test_allocation_failure.py::"
                 "test_many_calls_failing_together_never_end_the_process",
                 "test_memory_forms.py::"
                 "test_dropping_a_stream_never_throws_nor_waits_when_memory_runs_out",
                 "test_memory_forms.py::"
                 "test_memory_that_runs_out_after_the_first_part_ends_the_stream_in_its_form",
                 "test_memory_forms.py::"
                 "test_memory_that_runs_out_after_the_last_part_adds_nothing",
                 "test_memory_forms.py::"
                 "test_a_drop_on_a_thread_new_to_welko_survives_memory_that_stays_short",
                 "test_moa.py::test_a_failed_allocation_fails_only_its_own_moa_call",
                 "test_recording.py::test_the_writer_thread_outlives_a_failed_allocation",
                 "test_thread_starts.py::"
                 "test_a_thread_that_finds_no_memory_for_its_data_does_not_start",
                 "test_transcription_session_memory.py::"
                 "test_a_failed_allocation_ends_only_its_own_session",
                 "test_transcription_session_memory.py::"
                 "test_an_audio_push_that_runs_out_of_memory_raises_and_leaves_the_session_live",
                 "test_transcription_session_memory.py::"
                 "test_a_push_after_the_session_ran_out_of_memory_raises_that_failure")}
_LITTLE_MEMORY_TESTS = {
    "test_reliability.py::test_little_memory_left_fails_only_the_call_that_meets_it"
    f"[{case}]": _ADDRESS_SPACE_LIMIT
    for case in ("declared-length-far-past-the-memory-left", "body-past-the-memory-left")}
_LITTLE_MEMORY_TESTS["test_reliability.py::"
                     "test_a_transport_build_that_ran_out_of_memory_is_built_again_by_the_next_call"] = (
    _ADDRESS_SPACE_LIMIT)
_LITTLE_MEMORY_TESTS["test_memory_forms.py::"
                     "test_memory_that_runs_out_at_an_entry_point_is_a_memory_error"] = (
    _ADDRESS_SPACE_LIMIT)
_LITTLE_MEMORY_TESTS["test_address_space_limit.py::"
                     "test_every_step_answers_under_an_address_space_limit"] = _ADDRESS_SPACE_LIMIT
SANITIZER_SKIPS = {
    "address": {**_HEAP_TESTS, **_LITTLE_MEMORY_TESTS},
    "thread": {
        **_HEAP_TESTS,
        **_LITTLE_MEMORY_TESTS,
        **_FAILING_ALLOCATOR_TESTS,
        "test_fork.py::test_forked_child_calls_work_on_its_own_connections": _THREADS_AFTER_FORK,
        "test_fork.py::test_stream_started_before_fork_fails_in_child_instead_of_hanging":
            _THREADS_AFTER_FORK,
        "test_fork.py::test_a_child_forked_during_a_shared_clients_first_build_builds_its_own":
            _THREADS_AFTER_FORK,
        "test_recording.py::test_recorder_installed_before_fork_records_in_the_child":
            _THREADS_AFTER_FORK,
    },
}


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "own_process(env=None): the test runs in a fresh interpreter of its own (a "
        "pytest of that one test), with `env` applied to the environment it starts with; for what "
        "changes the whole process, such as the C library's heap settings")


# Names the one test that a child pytest started by own_process runs itself.
_OWN_PROCESS_TEST = "WELKO_OWN_PROCESS_TEST"


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    mark = pyfuncitem.get_closest_marker("own_process")
    if mark is None or os.environ.get(_OWN_PROCESS_TEST) == pyfuncitem.nodeid:
        return None
    env = dict(mark.kwargs.get("env") or {}, **{_OWN_PROCESS_TEST: pyfuncitem.nodeid})
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
                          pyfuncitem.nodeid], capture_output=True, text=True, env=_child_env(env),
                         cwd=str(pyfuncitem.config.rootpath), timeout=300)
    # Exit 5 (nothing collected) is a failure too: the child must have run this very test.
    if out.returncode != 0:
        pytest.fail(f"in its own process (exit {out.returncode}):\n{out.stdout[-8000:]}"
                    f"{out.stderr[-4000:]}", pytrace=False)
    summary = out.stdout.strip().splitlines()[-1:]
    if summary and " skipped" in summary[0] and " passed" not in summary[0]:
        pytest.skip(f"in its own process: {out.stdout[-2000:]}")
    return True


def pytest_collection_modifyitems(config, items):
    skips = SANITIZER_SKIPS.get(os.environ.get("WELKO_SANITIZER", ""), {})
    for item in items:
        # A name without parameters stands for every case of the test.
        file = os.path.basename(item.fspath)
        reason = skips.get(f"{file}::{item.name}") or skips.get(f"{file}::{item.originalname}")
        if reason:
            item.add_marker(pytest.mark.skip(reason=f"under {os.environ['WELKO_SANITIZER']}: {reason}"))


class MockServer:
    """Drives tests/support/mock_server.py, a scriptable HTTP server in its own process."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, MOCK_SERVER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        assert first and first[0] == "PORT", first
        self.port = int(first[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def _cmd(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def enqueue(self, response=None, times=1, **fields):
        self._cmd(cmd="enqueue", response=dict(response or {}, **fields), times=times)

    def default(self, response=None, **fields):
        self._cmd(cmd="default", response=dict(response or {}, **fields))

    def requests(self):
        return self._cmd(cmd="requests")["requests"]

    def wait_requests(self, count, timeout_ms=10000):
        return self._cmd(cmd="wait_requests", count=count, timeout_ms=timeout_ms)["count"]

    def connections(self):
        return self._cmd(cmd="connections")["count"]

    def wait_closed(self, timeout_ms=10000):
        return self._cmd(cmd="wait_closed", timeout_ms=timeout_ms)["open"]

    def release(self):
        """Opens the next gate (a chunk with "gate": true waits at one; mock_server.py says how)."""
        self._cmd(cmd="release")

    def wait_sent(self, count, timeout_ms=10000):
        """Waits until `count` responses were written whole; how many were."""
        return self._cmd(cmd="wait_sent", count=count, timeout_ms=timeout_ms)["count"]

    def clear(self):
        self._cmd(cmd="clear")

    def close(self):
        try:
            self._cmd(cmd="quit")
        except (BrokenPipeError, ValueError, OSError):
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


@pytest.fixture(scope="session")
def shim_env(tmp_path_factory):
    """The environment that preloads the failing allocator (tests/support/fail_nth_alloc.c) into a
    child interpreter, built once for the session in front of the allocator the children have."""
    env = failing_allocator.build(str(tmp_path_factory.mktemp("shim")),
                                  os.environ.get("WELKO_SANITIZER"))
    if env is None:
        pytest.skip("gcc and g++ are needed to build the failing allocator")
    return env


@pytest.fixture(scope="module")
def mock_server():
    server = MockServer()
    yield server
    server.close()


@pytest.fixture
def mock(mock_server):
    """The module's mock server with its queue, requests and counts cleared for one test."""
    mock_server.clear()
    yield mock_server


# --- OpenAI-shaped replies ------------------------------------------------------------------------

def chat_completion(content="Hello!", finish="stop", model="gpt-4o-mini", usage=None, **extra):
    body = {
        "id": "chatcmpl-test1",
        "object": "chat.completion",
        "created": 1700000000,
        "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                     "finish_reason": finish}],
        "usage": usage or {"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7},
    }
    body.update(extra)
    return {"status": 200, "headers": [["content-type", "application/json"],
                                       ["x-request-id", "req-1"]],
            "body": json.dumps(body)}


def chunk(delta, finish=None, usage=None, model="gpt-4o-mini"):
    c = {"id": "chatcmpl-test1", "object": "chat.completion.chunk", "created": 1700000000,
         "model": model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage is not None:
        c["usage"] = usage
    return c


def sse_response(events, delay_ms=0, after="end", done=True):
    """An SSE reply with one chunk per event (dicts are JSON-encoded)."""
    chunks = [{"data": "data: " + (json.dumps(e) if not isinstance(e, str) else e) + "\n\n",
               "delay_ms": delay_ms} for e in events]
    if done:
        chunks.append({"data": "data: [DONE]\n\n", "delay_ms": delay_ms})
    return {"status": 200, "headers": [["content-type", "text/event-stream"]],
            "chunks": chunks, "after": after}


def text_stream_events(pieces, usage=None):
    events = [chunk({"role": "assistant", "content": ""})]
    events += [chunk({"content": p}) for p in pieces]
    events.append(chunk({}, "stop", usage or {"prompt_tokens": 5, "completion_tokens": len(pieces),
                                              "total_tokens": 5 + len(pieces)}))
    return events


def _child_env(env):
    """The environment of a child interpreter that imports the module under test and the support
    modules: this one's, with `env` applied (None removes a variable)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        [p for p in (_module_dir, full_env.get("PYTHONPATH")) if p] + [SUPPORT])
    for k, v in (env or {}).items():
        if v is None:
            full_env.pop(k, None)
        else:
            full_env[k] = v
    return full_env


# Put before a child interpreter's code: Ctrl-C (SIGINT) raises KeyboardInterrupt there, as in an
# interpreter started from a terminal. A shell starts a background job with SIGINT ignored, that
# carries over into every process the job starts, and Python leaves an ignored SIGINT ignored; the
# tests that interrupt a child would then wait for an interrupt that never comes.
_SIGINT_AS_AT_A_TERMINAL = (
    "import signal as _signal; _signal.signal(_signal.SIGINT, _signal.default_int_handler); "
    "del _signal\n")


def run_python(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter that imports the module under test (process-wide
    settings are set once per process, so such tests get their own). In `env`, None removes a
    variable."""
    return subprocess.run([sys.executable, "-c", _SIGINT_AS_AT_A_TERMINAL + code],
                          capture_output=True, text=True, env=_child_env(env), timeout=timeout,
                          cwd="/")


@contextlib.contextmanager
def python_child(code, env=None):
    """Runs `code` beside the test in a fresh interpreter that imports the module under test (for
    what only a process of its own shows: a signal, time passing, a call waiting). Its standard
    input, output and error are text pipes; it is killed on the way out if still running."""
    child = subprocess.Popen([sys.executable, "-c", _SIGINT_AS_AT_A_TERMINAL + code],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=_child_env(env), cwd="/")
    try:
        yield child
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        for pipe in (child.stdin, child.stdout, child.stderr):
            pipe.close()
