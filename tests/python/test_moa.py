"""moa(): references on their own local servers, the aggregator on another."""
import json
import subprocess
import sys
import time

import pytest

import welko
from conftest import MockServer, _child_env, chat_completion, sse_response, text_stream_events

NO_RETRY = json.dumps({"max_retries": 0})
DEFAULT_INSTRUCTIONS = (
    "You are an aggregation assistant. Synthesize the reference model responses below into a "
    "single high-quality answer. Resolve conflicts by preferring the most accurate reasoning; do "
    "not mention the reference models unless asked.")
TOOL_OPTS = {"max_retries": 0, "tools": [{"type": "function", "name": "lookup",
                                          "input_schema": {"type": "object"}}],
             "tool_choice": "required"}


@pytest.fixture(scope="module")
def servers():
    made = [MockServer() for _ in range(3)]
    yield made
    for s in made:
        s.close()


@pytest.fixture
def ref0(servers):
    servers[0].clear()
    return servers[0]


@pytest.fixture
def ref1(servers):
    servers[1].clear()
    return servers[1]


@pytest.fixture
def agg(servers):
    servers[2].clear()
    return servers[2]


def model(server, name):
    return welko.openai("sk-test", name, base_url=server.url + "/v1")


def usage(prompt, completion):
    return {"prompt_tokens": prompt, "completion_tokens": completion,
            "total_tokens": prompt + completion}


def last_user_text(request):
    content = json.loads(request["body"])["messages"][-1]["content"]
    return content if isinstance(content, str) else "".join(p["text"] for p in content)


def test_aggregation_message_usage_and_tools(ref0, ref1, agg):
    ref0.enqueue(chat_completion("answer zero", model="ref-model-0", usage=usage(10, 1)))
    ref1.enqueue(chat_completion("answer one", model="ref-model-1", usage=usage(20, 2)))
    agg.enqueue(chat_completion("final", model="agg-model", usage=usage(100, 3)))
    moa = welko.moa([model(ref0, "r0"), model(ref1, "r1")], model(agg, "a"))
    out = json.loads(moa.generate_text('"What is 2+2?"', json.dumps(TOOL_OPTS)))
    assert out["text"] == "final"
    assert out["usage"]["input_tokens"]["total"] == 130
    assert out["usage"]["output_tokens"]["total"] == 6
    assert out["response"]["model_id"] == "agg-model"
    assert last_user_text(agg.requests()[0]) == (
        DEFAULT_INSTRUCTIONS + "\n\n# Reference model responses\n"
        "\n## ref-model-0\nanswer zero\n\n## ref-model-1\nanswer one\n")
    # References lose the tools and the tool choice; the aggregator keeps them.
    for ref in (ref0, ref1):
        body = json.loads(ref.requests()[0]["body"])
        assert "tools" not in body and "tool_choice" not in body
        assert json.loads(ref.requests()[0]["body"])["messages"][-1]["content"] == "What is 2+2?"
    agg_body = json.loads(agg.requests()[0]["body"])
    assert agg_body["tools"][0]["function"]["name"] == "lookup"
    assert agg_body["tool_choice"] == "required"


def test_config_names_instructions_and_tools_kept(ref0, agg):
    ref0.enqueue(chat_completion("r"))
    agg.enqueue(chat_completion("a"))
    cfg = json.dumps({"provider_name": "mix", "model_id": "mix-1", "aggregator_instructions": "",
                      "strip_reference_tools": False})
    moa = welko.moa([model(ref0, "r0")], model(agg, "a"), cfg).trace()
    moa.generate_text('"q"', json.dumps(TOOL_OPTS))
    assert last_user_text(agg.requests()[0]) == "\n\n# Reference model responses\n\n## gpt-4o-mini\nr\n"
    assert "tools" in json.loads(ref0.requests()[0]["body"])
    rec = json.loads(moa.trace_export_jsonl())
    assert (rec["provider"], rec["model"]) == ("mix", "mix-1")


def test_best_effort_turns_failure_into_warning(ref0, ref1, agg):
    ref0.enqueue({"status": 400, "body": '{"error":{"message":"ref zero down"}}'})
    ref1.enqueue(chat_completion("only", model="m1"))
    agg.enqueue(chat_completion("final"))
    out = json.loads(welko.moa([model(ref0, "r0"), model(ref1, "r1")], model(agg, "a"))
                     .generate_text('"q"', NO_RETRY))
    warnings = [w for w in out["warnings"] if "moa reference" in json.dumps(w)]
    assert len(warnings) == 1
    assert "moa reference 0 failed: API call error: HTTP 400: ref zero down" in json.dumps(warnings[0])
    assert "\n## m1\nonly\n" in last_user_text(agg.requests()[0])
    assert "ref zero down" not in last_user_text(agg.requests()[0])


@pytest.mark.parametrize("cfg,cls,text", [
    ('{"fail_mode":"fail_fast"}', welko.APICallError, "API call error: HTTP 400: ref zero down"),
    ('{"fail_mode":{"fail_fast":null}}', welko.APICallError,
     "API call error: HTTP 400: ref zero down"),
    (None, welko.OtherError, "moa: all reference models failed"),
], ids=["fail-fast", "fail-fast-object-form", "all-failed"])
def test_failures(ref0, ref1, agg, cfg, cls, text):
    ref0.enqueue({"status": 400, "body": '{"error":{"message":"ref zero down"}}'})
    if cfg is None:
        ref1.enqueue({"status": 401, "body": '{"error":{"message":"ref one down"}}'})
    else:
        ref1.enqueue(chat_completion("fine"))
    with pytest.raises(cls) as e:
        welko.moa([model(ref0, "r0"), model(ref1, "r1")], model(agg, "a"), cfg).generate_text(
            '"q"', NO_RETRY)
    assert str(e.value) == text
    assert agg.requests() == []


def test_no_references_and_default_names(agg):
    agg.enqueue(chat_completion("alone", usage=usage(4, 2)))
    moa = welko.moa([], model(agg, "a"))
    out = json.loads(moa.generate_text('"q"', NO_RETRY))
    assert out["text"] == "alone" and out["usage"]["input_tokens"]["total"] == 4
    assert json.loads(agg.requests()[0]["body"])["messages"] == [{"role": "user", "content": "q"}]
    traced = moa.trace()
    agg.enqueue(chat_completion("again"))
    traced.generate_text('"q"', NO_RETRY)
    rec = json.loads(traced.trace_export_jsonl())
    assert (rec["provider"], rec["model"]) == ("moa", "moa")


def test_streamed_form(ref0, ref1, agg):
    ref0.enqueue({"status": 500, "body": '{"error":{"message":"boom"}}'})
    ref1.enqueue(chat_completion("ref", usage=usage(10, 1)))
    agg.enqueue(sse_response(text_stream_events(["a", "b"], usage=usage(5, 2))))
    it = welko.moa([model(ref0, "r0"), model(ref1, "r1")], model(agg, "a")).stream_text(
        '"q"', NO_RETRY)
    parts = [json.loads(p) for p in it]
    names = [next(iter(p)) for p in parts]
    assert names[0] == "StreamStart" and names.count("StreamStart") == 1
    assert "moa reference 0 failed" in json.dumps(parts[0])
    finish = [p["Finish"] for p in parts if "Finish" in p]
    assert len(finish) == 1 and finish[0]["usage"]["input_tokens"]["total"] == 15
    assert "".join(p["TextDelta"]["delta"] for p in parts if "TextDelta" in p) == "ab"
    # References answered as whole results.
    assert json.loads(ref1.requests()[0]["body"]).get("stream") in (None, False)


@pytest.mark.parametrize("cfg,text", [
    ("", "JSON parse error: moa config_json: EOF while parsing a value at line 1 column 0"),
    ("null", "JSON parse error: moa config_json: invalid type: null, expected struct MoaConfig"
             " at line 1 column 4"),
    ('{"fail_mode":"Fail_Fast"}', "JSON parse error: moa config_json: unknown variant "
     "`Fail_Fast`, expected `best_effort` or `fail_fast` at line 1 column 24"),
    ('{"strip_reference_tools":null}', "JSON parse error: moa config_json: invalid type: null,"
     " expected a boolean at line 1 column 29"),
])
def test_config_errors(agg, cfg, text):
    with pytest.raises(welko.JSONParseError) as e:
        welko.moa([], model(agg, "a"), cfg)
    assert str(e.value) == text


def test_total_timeout_covers_references_and_aggregator(ref0, agg):
    # The reference takes 1.5 s of the 2 s; the aggregator (1.5 s) gets only what is left.
    ref0.default({"delay_ms": 1500, **chat_completion("answer")})
    agg.default({"delay_ms": 1500, **chat_completion("final")})
    m = welko.moa([model(ref0, "r0")], model(agg, "agg"))
    started = time.monotonic()
    with pytest.raises(welko.APITimeoutError) as e:
        m.generate_text('"q"', json.dumps({"max_retries": 0, "timeout": {"total_ms": 2000}}))
    elapsed = time.monotonic() - started
    assert str(e.value).endswith("total timeout after 2000ms")
    assert elapsed < 2.8  # generous; reference and aggregator in a row take 3 s
    assert len(agg.requests()) == 1


# Fails the Nth allocation of the calling thread for N = 1, 2, ... (tests/support/fail_nth_alloc.c)
# over a warm moa call, until N passes the call's last allocation; prints a line per N.
OOM_SWEEP = r"""
import json, sys
import welko
from failing_allocator import Shim
shim = Shim()
m = welko.openai("sk-test", "gpt-4o-mini", base_url=sys.argv[1] + "/v1")
mixture = welko.moa([m, m], m)
OPTS = json.dumps({"max_retries": 0, "timeout": {"total_ms": 5000}})
def call():
    return json.loads(mixture.generate_text('"hi"', OPTS))["text"]
call()
n = 1
while True:
    print(json.dumps({"begin": n}), flush=True)
    shim.arm(n)
    try:
        out = {"answer": call()}
    except BaseException as e:
        out = {"error": type(e).__name__, "message": str(e)}
    _, failed = shim.disarm()
    out.update(n=n, follow=[call(), call()])
    print(json.dumps(out), flush=True)
    if not failed:
        break
    n += 1
"""


def says_memory_ran_out(out):
    kind, message = out["error"], out["message"]
    # PanicException("std::bad_alloc") until every entry point turns a bad_alloc into MemoryError.
    return (kind == "MemoryError" or (kind == "PanicException" and "bad_alloc" in message)
            or (kind == "APICallError" and "out of memory" in message))


def test_a_failed_allocation_fails_only_its_own_moa_call(agg, shim_env):
    """Every allocation of a warm moa call made to fail in turn. The references' join once built
    its results when the last reference answered, inside the system executor, and a failure there
    ended the process (std::terminate). Each call must answer or say that memory ran out (never
    that the references failed, which hides the cause), and the next two calls answer."""
    agg.default(chat_completion("ok"))
    child = subprocess.run([sys.executable, "-c", OOM_SWEEP, agg.url], capture_output=True,
                           text=True, timeout=300, cwd="/",
                           env=_child_env(shim_env))
    records = [json.loads(line) for line in child.stdout.splitlines()]
    began = [r["begin"] for r in records if "begin" in r]
    assert child.returncode == 0, (f"died at N={began[-1] if began else None}:\n"
                                   f"{child.stderr[-3000:]}")
    results = [r for r in records if "begin" not in r]
    assert len(results) > 100, "the shim counted too few allocations"
    for r in results:
        assert r.get("answer") == "ok" or says_memory_ran_out(r), r
        assert r["follow"] == ["ok", "ok"], r
