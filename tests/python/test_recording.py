"""Call recording, replay and sessions. Recorders, session stores and inferers are process-wide, so
every scenario that installs one runs in a fresh interpreter (run_python) against the mock server,
which lives in its own process. Python's json module is the independent reader of every line."""

import json
import os
import re
import subprocess
import textwrap
import time

import pytest

import welko
from conftest import (MockServer, chat_completion, chunk, run_python, sse_response,
                      text_stream_events)
from failing_allocator import EVERY

KEY = "sk-live-5ecret-key-do-not-leak"
OTHER_SECRET = "tok-0ther-5ecret"

RECORD_KEYS = ["schema", "call_id", "recorded_at", "input", "provider", "exchanges", "outcome",
               "complete", "transport_closed"]
RECORDED_AT = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$")


def run_process(code, env=None, timeout=60, **values):
    """Runs `code` in a fresh interpreter with `values` bound as globals (and `model` when a URL
    is given); returns the finished process."""
    preamble = "import json, os, sys, warnings, welko\n"
    preamble += "".join(f"{k} = {v!r}\n" for k, v in values.items())
    if "URL" in values:
        preamble += "model = welko.openai(KEY, 'gpt-4o-mini', base_url=URL + '/v1')\n"
    return run_python(preamble + textwrap.dedent(code), env=env, timeout=timeout)


def run(code, env=None, **values):
    """As run_process, for a run that must succeed; returns its stdout. Warnings are printed as
    errors so a test can see them."""
    result = run_process(code, env=env, **values)
    assert result.returncode == 0, result.stderr
    return result.stdout


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert text == "" or text.endswith("\n")
    return [json.loads(line) for line in text.splitlines()]


def test_whole_call_is_one_redacted_line(mock, tmp_path):
    mock.enqueue(chat_completion("recorded"))
    options = {"max_retries": 0, "temperature": 0.25,
               "headers": {"Authorization": "Bearer " + OTHER_SECRET, "x-api-key": OTHER_SECRET,
                           "api-key": OTHER_SECRET, "x-goog-api-key": OTHER_SECRET,
                           "x-amz-security-token": OTHER_SECRET, "X-Trace": "trace-1"},
               "body_overrides": {"mcp": [{"authorization_token": OTHER_SECRET}]}}
    run("""
        welko.init_recording(DIR)
        assert json.loads(model.generate_text('"hi"', OPTS))["text"] == "recorded"
        welko.recording_flush()
        """, KEY=KEY, URL=mock.url, DIR=str(tmp_path / "rec"), OPTS=json.dumps(options))
    path = tmp_path / "rec" / "recordings.jsonl"
    text = path.read_text()
    assert KEY not in text and OTHER_SECRET not in text
    assert oct(path.stat().st_mode & 0o777) == "0o600"
    [rec] = read_lines(path)
    assert list(rec) == RECORD_KEYS
    assert RECORDED_AT.match(rec["recorded_at"])
    assert rec["schema"] == 1 and rec["call_id"].startswith("call-")
    assert rec["complete"] is True and rec["transport_closed"] is True
    assert rec["outcome"]["status"] == "success" and rec["outcome"]["finish_reason"] == "stop"
    assert rec["provider"]["provider"].startswith("openai") and rec["provider"]["model_id"] == (
        "gpt-4o-mini")
    assert rec["input"]["prompt"][0]["content"] == [{"type": "text", "text": "hi"}]
    opts = rec["input"]["options"]
    assert list(opts)[0] == "prompt" and opts["temperature"] == 0.25
    assert opts["headers"]["Authorization"] == "[REDACTED]"
    assert opts["headers"]["X-Trace"] == "trace-1"
    assert opts["body_overrides"]["mcp"][0]["authorization_token"] == "[REDACTED]"
    [ex] = rec["exchanges"]
    assert ex["finalized"] is True and ex["error"] is None and ex["response"]["status"] == 200
    headers = dict((k.lower(), v) for k, v in ex["request"]["headers"])
    for name in ("authorization", "x-api-key", "api-key", "x-goog-api-key",
                 "x-amz-security-token"):
        assert headers[name] == "[REDACTED]", name
    assert headers["x-trace"] == "trace-1"
    body = json.loads(ex["request"]["body"])
    assert body["mcp"][0]["authorization_token"] == "[REDACTED]"
    assert json.loads(ex["response"]["body"])["choices"][0]["message"]["content"] == "recorded"


def test_stream_outcomes(mock, tmp_path):
    """A stream read to its end, one cut by the server, and one dropped by its reader."""
    mock.enqueue(sse_response(text_stream_events(["a", "b"])))
    mock.enqueue(sse_response([chunk({"content": "x"})], done=False, after="reset"))
    mock.enqueue(sse_response(text_stream_events(["p", "q", "r"]), delay_ms=200))
    out = run("""
        import time
        welko.init_recording(DIR)
        assert len(list(model.stream_text('"one"', NO_RETRY))) > 3
        list(model.stream_text('"two"', NO_RETRY))
        it = model.stream_text('"three"', NO_RETRY)
        next(it)
        del it
        path = os.path.join(DIR, "recordings.jsonl")
        for _ in range(400):  # the dropped stream's reports come from the runtime's threads
            welko.recording_flush()
            if sum(1 for _ in open(path)) >= 3:
                break
            time.sleep(0.05)
        welko.recording_stop()
        """, KEY=KEY, URL=mock.url, DIR=str(tmp_path), NO_RETRY=json.dumps({"max_retries": 0}))
    records = read_lines(tmp_path / "recordings.jsonl")
    by_prompt = {r["input"]["prompt"][0]["content"][0]["text"]: r for r in records
                 if r["input"]["prompt"]}
    assert by_prompt["one"]["outcome"]["status"] == "success"
    assert by_prompt["one"]["exchanges"][0]["response"]["stream_chunks"] >= 1
    assert "data: [DONE]" in by_prompt["one"]["exchanges"][0]["response"]["body"]
    # Read to the end of its body after "[DONE]": complete, not "abandoned".
    assert by_prompt["one"]["exchanges"][0]["error"] is None
    assert by_prompt["two"]["outcome"]["status"] == "error"
    assert by_prompt["three"]["outcome"]["status"] == "cancelled"
    for r in by_prompt.values():
        assert r["complete"] is True and all(e["finalized"] for e in r["exchanges"])
    # A stream's two late close reports leave no placeholder lines behind.
    assert len(records) == 3, out


def test_stream_body_kept_open_after_done_does_not_hold_the_stream(mock, tmp_path):
    mock.enqueue(sse_response(text_stream_events(["a"]), after="stall"))
    run("""
        welko.init_recording(DIR)
        assert len(list(model.stream_text('"hi"', NO_RETRY))) > 3
        welko.recording_flush()
        """, KEY=KEY, URL=mock.url, DIR=str(tmp_path), NO_RETRY=json.dumps({"max_retries": 0}))
    [rec] = read_lines(tmp_path / "recordings.jsonl")
    assert rec["outcome"]["status"] == "success"
    assert rec["exchanges"][0]["error"] == "abandoned"  # released after a short grace


def test_a_recorded_stream_reads_on_where_its_connection_closes_anyway(mock, tmp_path):
    # A connection that closes with the body keeps nothing for a later call, but a body read to its
    # end completes the recorded exchange: while recording, the read on still waits for an end
    # that comes a moment after the last event ("abandoned" would make the record useless to a
    # replay).
    reply = sse_response(text_stream_events(["a"]), after="close")
    reply["chunks"].append({"data": "\n", "delay_ms": 50})
    mock.enqueue(reply)
    run("""
        welko.init_recording(DIR)
        assert json.loads(model.consume_stream_text('"hi"', NO_RETRY))["text"] == "a"
        welko.recording_flush()
        """, KEY=KEY, URL=mock.url, DIR=str(tmp_path), NO_RETRY=json.dumps({"max_retries": 0}))
    [rec] = read_lines(tmp_path / "recordings.jsonl")
    assert rec["outcome"]["status"] == "success"
    assert rec["exchanges"][0]["error"] is None
    assert rec["exchanges"][0]["response"]["body"].endswith("data: [DONE]\n\n\n")


def test_install_rules(mock, tmp_path):
    mock.default(chat_completion("ok"))
    (tmp_path / "old").mkdir()
    (tmp_path / "old" / "recordings.jsonl").write_text('{"kept":true}\n')
    (tmp_path / "taken").write_text("a regular file")
    (tmp_path / "cwd").mkdir()
    out = run("""
        def call():
            model.generate_text('"hi"', NO_RETRY)
        welko.init_recording(os.path.join(BASE, "old"))          # appends
        call()
        os.chdir(os.path.join(BASE, "cwd"))
        welko.init_recording("")                                 # the working directory
        call()
        welko.recording_flush()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert welko.init_recording(os.path.join(BASE, "taken")) is None
        print(json.dumps([(w.category.__name__, str(w.message)) for w in caught]))
        call()                                                   # records nothing, fails nothing
        welko.recording_flush()
        welko.recording_stop()
        welko.recording_flush()                                  # nothing installed: no-op
        call()
        """, KEY=KEY, URL=mock.url, BASE=str(tmp_path), NO_RETRY=json.dumps({"max_retries": 0}))
    [(category, message)] = json.loads(out)
    assert category == "RuntimeWarning" and str(tmp_path / "taken") in message
    old = read_lines(tmp_path / "old" / "recordings.jsonl")
    assert old[0] == {"kept": True} and len(old) == 2 and old[1]["complete"] is True
    assert len(read_lines(tmp_path / "cwd" / "recordings.jsonl")) == 1
    assert (tmp_path / "taken").read_text() == "a regular file"


def test_ring_capacity_rules():
    out = run("""
        welko.init_recording_ring()
        welko.init_recording_ring(None)
        welko.init_recording_ring(cap=1)
        results = []
        for cap in (0, 2**64 - 1, -1, 2**64, "3"):
            try:
                welko.init_recording_ring(cap)
                results.append("ok")
            except Exception as e:
                results.append(type(e).__name__ + ": " + str(e))
        print(json.dumps(results))
        """)
    results = json.loads(out)
    assert results[0] == (
        "InvalidArgumentError: invalid argument: init_recording_ring: cap must be > 0")
    assert results[1].startswith("InvalidArgumentError: invalid argument: init_recording_ring: cap")
    assert results[2].startswith("OverflowError") and results[3].startswith("OverflowError")
    assert results[4].startswith("TypeError: argument 'cap'")


def record_then_replay_script():
    return """
        welko.init_recording(DIR)
        g = json.loads(model.generate_text(json.dumps("What is 2+2?"), NO_RETRY))
        s = list(model.stream_text(json.dumps("Count to three"), NO_RETRY))
        welko.recording_flush()
        welko.recording_stop()
        print(json.dumps({"generate": g["text"], "stream": s}))
        """


def test_replay_answers_recorded_calls_without_the_server(tmp_path):
    server = MockServer()
    try:
        server.enqueue(chat_completion("Four."))
        server.enqueue(sse_response(text_stream_events(["one, ", "two, ", "three"])))
        live = json.loads(run(record_then_replay_script(), KEY=KEY, URL=server.url,
                              DIR=str(tmp_path), NO_RETRY=json.dumps({"max_retries": 0})))
    finally:
        server.close()
    text = (tmp_path / "recordings.jsonl").read_text()
    assert len(read_lines(tmp_path / "recordings.jsonl")) == 2
    model = welko.mock_replay(text)
    assert isinstance(model, welko.Model)
    assert json.loads(model.generate_text(json.dumps("What is 2+2?"), "{}"))["text"] == "Four."
    parts = [json.loads(p) for p in model.stream_text(json.dumps("Count to three"), "{}")]
    deltas = "".join(p["TextDelta"]["delta"] for p in parts if "TextDelta" in p)
    assert deltas == "one, two, three"
    assert next(iter(parts[0])) == "StreamStart" and next(iter(parts[-1])) == "Finish"
    assert parts[-1]["Finish"]["finish_reason"]["unified"] == "stop"
    live_deltas = "".join(json.loads(p).get("TextDelta", {}).get("delta", "")
                          for p in live["stream"])
    assert live_deltas == deltas
    # A call that matches nothing of this model.
    with pytest.raises(welko.InvalidArgumentError, match="mock replay: no scoring match"):
        model.generate_text(json.dumps([]), "{}")


@pytest.mark.parametrize("text, message", [
    ("", "no recordings"),
    ("\n  \r\n\t\n", "no recordings"),
    ('\n{"schema":1}\n', "recordings line 2: missing field `call_id`"),
    ("{}\r\n", "recordings line 1: missing field `schema`"),
    ("not json", "recordings line 1: expected ident"),
], ids=["empty", "blank", "missing-field", "crlf", "not-json"])
def test_replay_reader_errors(text, message):
    with pytest.raises(welko.InvalidArgumentError) as e:
        welko.mock_replay(text)
    assert str(e.value).startswith("invalid argument: " + message), str(e.value)


REPLAY_LINE = json.dumps({
    "schema": 1, "call_id": "c", "recorded_at": "2026-01-01T00:00:00.000Z",
    "input": {"prompt": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}],
              "options": None},
    "provider": {"provider": "p", "model_id": "m", "api_key_source": "unknown"},
    "exchanges": [{"attempt": 0, "request": {"method": "post", "url": "u", "headers": []},
                   "response": {"status": 200, "headers": [],
                                "body": json.dumps({"choices": [{"message": {"content": "ok"},
                                                                 "finish_reason": "stop"}]})},
                   "timing": {"latency_ms": 1}}],
    "outcome": {"status": "success"}})


def test_replay_of_a_stream_with_two_answers_gives_the_first():
    # Recorded with n = 2: the second answer is not spliced into the first, as the whole reply
    # keeps its first choice too.
    events = [{"id": "r", "choices": [{"index": 0, "delta": {"content": "Bon"}},
                                      {"index": 1, "delta": {"content": "Sal"}}]},
              {"id": "r", "choices": [{"index": 1, "delta": {"content": "ut"},
                                       "finish_reason": "length"}]},
              {"id": "r", "choices": [{"index": 0, "delta": {"content": "jour"},
                                       "finish_reason": "stop"}]}]
    body = "".join("data: " + json.dumps(e) + "\n\n" for e in events) + "data: [DONE]\n\n"
    line = json.loads(REPLAY_LINE)
    line["exchanges"][0]["response"]["body"] = body
    parts = [json.loads(p) for p in welko.mock_replay(json.dumps(line)).stream_text('"hi"', "{}")]
    assert "".join(p["TextDelta"]["delta"] for p in parts if "TextDelta" in p) == "Bonjour"
    assert parts[-1]["Finish"]["finish_reason"]["raw"] == "stop"


def test_sessions_explicit_steps_and_recorded_step():
    out = run("""
        welko.init_session_store()
        welko.init_recording_ring()
        model = welko.mock_replay(LINE)
        for _ in range(3):
            model.generate_text('"hi"', json.dumps({"session_id": "s-1"}))
        model.generate_text('"hi"', "{}")   # no session: not registered
        print(welko.session_calls("s-1"))
        print(welko.list_sessions())
        print(welko.session_calls("unknown"))
        """, LINE=REPLAY_LINE)
    calls, views, unknown = out.splitlines()
    calls = json.loads(calls)
    assert [c["step"] for c in calls] == [0, 1, 2]
    assert all(list(c) == ["call_id", "step", "recorded_at"] for c in calls)
    assert all(RECORDED_AT.match(c["recorded_at"]) and c["call_id"].startswith("call-")
               for c in calls)
    [view] = json.loads(views)
    assert list(view) == ["session_id", "source", "calls"]
    assert view["session_id"] == "s-1" and view["source"] == "Explicit" and view["calls"] == calls
    assert unknown == "[]"


def test_sessions_without_store_are_empty():
    out = run("""
        model = welko.mock_replay(LINE)
        model.generate_text('"hi"', json.dumps({"session_id": "s"}))
        print(welko.list_sessions(), welko.session_calls("s"))
        """, LINE=REPLAY_LINE)
    assert out.split() == ["[]", "[]"]


INFER_SCRIPT = """
    welko.init_session_store()
    SETUP
    model = welko.mock_replay(LINE)
    def msgs(*texts):
        return json.dumps([{"role": "user" if i % 2 == 0 else "assistant", "content": t}
                           for i, t in enumerate(texts)])
    model.generate_text(msgs("hi"), "{}")
    model.generate_text(msgs("hi", "there", "again"), "{}")
    model.generate_text(msgs("hey"), "{}")   # a new session, still answered
    model.generate_text(msgs("hi"), json.dumps({"session_id": "named"}))
    print(welko.list_sessions())
    """


@pytest.mark.parametrize("setup, env, inferred", [
    ("welko.init_session_infer(True)", None, True),
    ("pass", {"WELKO_SESSION_INFER": "1"}, True),
    ("welko.init_session_infer(False)", {"WELKO_SESSION_INFER": "1"}, False),
    ("pass", {"WELKO_SESSION_INFER": "true"}, False),
    ("pass", {"WELKO_SESSION_INFER": " 1"}, False),
    ("pass", {"WELKO_SESSION_INFER": "01"}, False),
], ids=["init-true", "env-1", "init-false-wins", "env-true", "env-space", "env-01"])
def test_session_inference(setup, env, inferred):
    out = run(INFER_SCRIPT.replace("SETUP", setup), env=env, LINE=REPLAY_LINE)
    views = json.loads(out)
    auto = sorted((v for v in views if v["session_id"].startswith("auto-call-")),
                  key=lambda v: v["calls"][0]["recorded_at"] + v["calls"][0]["call_id"])
    named = [v for v in views if v["session_id"] == "named"]
    assert len(named) == 1 and named[0]["source"] == "Explicit"
    if inferred:
        assert sorted(len(v["calls"]) for v in auto) == [1, 2]
        assert all(v["source"] == "Inferred" for v in auto)
    else:
        assert auto == []


def test_session_bounds():
    out = run("""
        welko.init_session_store()
        model = welko.mock_replay(LINE)
        def call(session):
            model.generate_text('"hi"', json.dumps({"session_id": session}))
        for _ in range(65):
            call("long")
        steps = [c["step"] for c in json.loads(welko.session_calls("long"))]
        for i in range(255):
            call(f"s{i}")
        welko.session_calls("long")     # a query counts as use: "s0" is now the oldest
        call("s-new")
        ids = {v["session_id"] for v in json.loads(welko.list_sessions())}
        print(json.dumps({"steps": steps, "count": len(ids), "long": "long" in ids,
                          "s0": "s0" in ids, "s1": "s1" in ids}))
        """, LINE=REPLAY_LINE)
    r = json.loads(out)
    assert r["steps"] == list(range(1, 65))
    assert r["count"] == 256 and r["long"] and not r["s0"] and r["s1"]


def test_recorder_installed_before_fork_records_in_the_child(mock, tmp_path):
    mock.default(chat_completion("ok"))
    out = run("""
        welko.init_recording(DIR)
        model.generate_text('"parent-before"', NO_RETRY)
        welko.recording_flush()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                for i in range(20):
                    model.generate_text(json.dumps(f"child-{i}"), NO_RETRY)
                welko.recording_flush()
                code = 0
            finally:
                os._exit(code)
        for i in range(20):
            model.generate_text(json.dumps(f"parent-{i}"), NO_RETRY)
        _, status = os.waitpid(pid, 0)
        welko.recording_flush()
        print(os.waitstatus_to_exitcode(status))
        """, KEY=KEY, URL=mock.url, DIR=str(tmp_path), NO_RETRY=json.dumps({"max_retries": 0}))
    assert out.strip() == "0"
    records = read_lines(tmp_path / "recordings.jsonl")  # every line whole: no interleaving
    texts = sorted(r["input"]["prompt"][0]["content"][0]["text"] for r in records)
    assert texts == sorted(["parent-before"] + [f"child-{i}" for i in range(20)] +
                           [f"parent-{i}" for i in range(20)])
    assert all(r["complete"] for r in records)
    assert len({r["call_id"] for r in records}) == len(records)


def test_write_failures_are_counted_and_reported(mock, tmp_path):
    """A full disk (the file is /dev/full): every line is lost, and recording_flush says so
    rather than returning as if all were written. Each report counts the records lost since the
    one before, with the path and the error."""
    mock.default(chat_completion("ok"))
    (tmp_path / "full").mkdir()
    os.symlink("/dev/full", tmp_path / "full" / "recordings.jsonl")
    out = run("""
        reports = []
        def step(action):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                action()
            reports.append([(w.category.__name__, str(w.message)) for w in caught])
        def calls(n):
            for _ in range(n):
                model.generate_text('"hi"', NO_RETRY)
        welko.init_recording(DIR)
        calls(3)
        step(welko.recording_flush)
        step(welko.recording_flush)     # nothing lost since: silent
        calls(1)
        step(welko.recording_stop)
        print(json.dumps(reports))
        """, KEY=KEY, URL=mock.url, DIR=str(tmp_path / "full"),
        NO_RETRY=json.dumps({"max_retries": 0}))
    path = str(tmp_path / "full" / "recordings.jsonl")
    assert json.loads(out) == [
        [["RuntimeWarning", f"welko recording lost 3 records: {path}: No space left on device"]],
        [],
        [["RuntimeWarning", f"welko recording lost 1 record: {path}: No space left on device"]],
    ]


@pytest.mark.parametrize("count", [1, EVERY], ids=["one-allocation", "every-allocation-from-n"])
def test_the_writer_thread_outlives_a_failed_allocation(mock, tmp_path, shim_env, count):
    """The recorder's writer thread is made to fail its Nth allocation (and, in the second row,
    every one after it until the call is written), for N = 1, 2, ... over a warm recorded call.
    A bad_alloc there ended the process. Now the call answers as if nothing happened, its record
    is lost and counted by the RuntimeWarning, the writer goes on with the next calls, and every
    line of the file is a whole record: lines and losses together are the calls made."""
    mock.default(chat_completion("ok"))
    out = run("""
        import re
        from failing_allocator import NAMED, Shim
        shim = Shim()
        calls, lost, causes = 0, 0, set()
        def report(action):
            global lost
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                action()
            for w in caught:
                m = re.fullmatch(r"welko recording lost (\\d+) records?: (.*)", str(w.message))
                lost += int(m.group(1))
                causes.add(m.group(2))
        def call():
            global calls
            calls += 1
            return json.loads(model.generate_text('"hi"', NO_RETRY))["text"]
        welko.init_recording(DIR)
        call()
        report(welko.recording_flush)
        n = 1
        while True:
            shim.arm(n, NAMED, COUNT, b"welko-recording")
            answers = [call()]
            report(welko.recording_flush)   # the writer handles the call's events by now
            _, failed = shim.disarm()
            answers += [call(), call()]
            report(welko.recording_flush)
            assert answers == ["ok"] * 3, (n, answers)
            if failed == 0:
                break
            n += 1
        report(welko.recording_stop)
        print(json.dumps({"calls": calls, "lost": lost, "causes": sorted(causes), "n": n}))
        """, env=shim_env, KEY=KEY, URL=mock.url, DIR=str(tmp_path),
        NO_RETRY=json.dumps({"max_retries": 0}), COUNT=count)
    summary = json.loads(out)
    assert summary["n"] > 10, "the shim counted too few of the writer's allocations"
    path = tmp_path / "recordings.jsonl"
    records = read_lines(path)
    assert len({r["call_id"] for r in records}) == len(records)
    assert all(r["complete"] and r["input"]["prompt"] for r in records)
    assert len(records) + summary["lost"] == summary["calls"]
    assert summary["causes"] == [f"{path}: out of memory: the record could not be made"]


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 64 KB tmpfs, for a disk that fills up; skipped when it cannot be mounted (not root)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mnt = tmp_path / "small"
    mnt.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mnt)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs: " + done.stderr.strip())
    try:
        yield mnt
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def test_a_full_disk_loses_whole_records_only(mock, small_tmpfs):
    """The disk fills up in the middle of a line, one page left; the record is lost whole and the
    file keeps whole lines only, so the call recorded once there is room again is read back."""
    mock.default(chat_completion("ok"))
    out = run("""
        filler = os.path.join(DIR, "filler")
        reports = []
        def step(action):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                action()
            reports.append([str(w.message) for w in caught])
        def call(prompt):
            model.generate_text(json.dumps(prompt), NO_RETRY)
        welko.init_recording(DIR)
        call("first")
        step(welko.recording_flush)
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"f" * 4096)
        except OSError:
            pass
        os.ftruncate(fd, os.fstat(fd).st_size - 4096)   # one page left
        os.close(fd)
        call("x" * 6000)                                 # recorded three times over: no room
        step(welko.recording_flush)
        os.unlink(filler)
        call("after")
        step(welko.recording_flush)
        step(welko.recording_stop)
        print(json.dumps(reports))
        """, KEY=KEY, URL=mock.url, DIR=str(small_tmpfs), NO_RETRY=json.dumps({"max_retries": 0}))
    path = small_tmpfs / "recordings.jsonl"
    assert json.loads(out) == [
        [], [f"welko recording lost 1 record: {path}: No space left on device"], [], []]
    records = read_lines(path)
    assert [r["input"]["prompt"][0]["content"][0]["text"] for r in records] == ["first", "after"]
    model = welko.mock_replay(path.read_text())
    assert json.loads(model.generate_text(json.dumps("after"), "{}"))["text"] == "ok"


# Sets up a writer stuck inside write(): the file is a FIFO whose reader never reads, its buffer
# filled beforehand. Then 300 calls fill the recorder's queue (about five events a call) behind
# it, which is what made recording_flush wait for room without bound.
STUCK_WRITER = """
    import signal, subprocess, time
    fifo = os.path.join(DIR, "recordings.jsonl")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    filler = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(filler, b"x" * 65536)
    except BlockingIOError:
        pass
    welko.init_recording(DIR)
    for _ in range(300):
        model.generate_text('"hi"', NO_RETRY)
    """


def stuck_writer_run(mock, tmp_path, code, timeout):
    mock.default(chat_completion("ok"))
    return run_process(textwrap.dedent(STUCK_WRITER) + textwrap.dedent(code), timeout=timeout,
                       KEY=KEY, URL=mock.url, DIR=str(tmp_path),
                       NO_RETRY=json.dumps({"max_retries": 0}))


def test_ctrl_c_ends_a_flush_stuck_behind_the_writer(mock, tmp_path):
    """A flush waiting for room in the queue, the interpreter lock held, ends on SIGINT. The
    signal comes from a child: no thread of this interpreter runs while the flush holds the
    lock."""
    result = stuck_writer_run(mock, tmp_path, """
        subprocess.Popen(["sh", "-c", f"sleep 1; kill -INT {os.getpid()}"])
        start = time.monotonic()
        try:
            welko.recording_flush()
            print("returned")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start)
        sys.stdout.flush()
        os._exit(0)   # the exit's own bounded wait is the next test's
        """, timeout=60)
    assert result.returncode == 0, result.stderr
    word, elapsed = result.stdout.split()
    assert word == "interrupted" and float(elapsed) < 20


def test_flush_and_exit_are_bounded_by_a_stuck_writer(mock, tmp_path):
    """Slow: waits out the whole 30 s flush bound once. The flush returns at its bound with the
    time-out warning, and reports the calls whose events the full queue refused; the exit that
    follows gives the stuck writer up at once (it has already been stuck for the bound) and says
    what that lost."""
    result = stuck_writer_run(mock, tmp_path, """
        start = time.monotonic()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            welko.recording_flush()
        print(json.dumps({"flush_s": time.monotonic() - start,
                          "warnings": [str(w.message) for w in caught],
                          "end": time.monotonic()}))
        """, timeout=120)
    exit_s = time.monotonic()
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    exit_s -= out["end"]
    path = str(tmp_path / "recordings.jsonl")
    timed_out, lost = out["warnings"]
    assert timed_out == f"welko recording_flush timed out waiting for the writer of {path}"
    assert re.fullmatch(rf"welko recording lost \d+ records: {re.escape(path)}: the recording "
                        r"queue is full \(the writer is behind\)", lost), lost
    assert out["flush_s"] < 60
    assert exit_s < 15
    assert re.search(rf"welko recording lost \d+ records?: {re.escape(path)}: the writer did not "
                     r"finish", result.stderr), result.stderr


@pytest.mark.parametrize("stop, filter", [
    ("welko.recording_stop()", "always"),
    ("welko.init_recording_ring()", "always"),
    ("welko.recording_stop()", "error"),
], ids=["stop", "replaced", "warnings-are-errors"])
def test_ctrl_c_while_closing_reports_what_it_lost(mock, tmp_path, stop, filter):
    """Ctrl-C while the stuck writer is waited for: the writer is given up on, and the records it
    still held are reported beside the KeyboardInterrupt, or, when the warnings filter makes the
    warning an exception, by the next recording call."""
    result = stuck_writer_run(mock, tmp_path, f"""
        subprocess.Popen(["sh", "-c", f"sleep 1; kill -INT {{os.getpid()}}"])
        events = []
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("{filter}")
            try:
                {stop}
                events.append("returned")
            except KeyboardInterrupt:
                events.append("interrupted")
            try:
                welko.recording_flush()
            except RuntimeWarning as w:
                events.append(str(w))
            welko.recording_flush()
        events += [str(w.message) for w in caught]
        print(json.dumps(events))
        sys.stdout.flush()
        os._exit(0)
        """, timeout=60)
    assert result.returncode == 0, result.stderr
    interrupted, lost = json.loads(result.stdout)
    assert interrupted == "interrupted"
    path = str(tmp_path / "recordings.jsonl")
    assert re.fullmatch(rf"welko recording lost \d+ records: {re.escape(path)}: interrupted while "
                        r"waiting for the writer", lost), lost
