"""router(): selection, fallback over real children on local servers, and the configuration."""
import json
import time

import pytest

import welko
from conftest import MockServer, chat_completion, sse_response, text_stream_events

NO_RETRY = json.dumps({"max_retries": 0})


@pytest.fixture(scope="module")
def second_server():
    server = MockServer()
    yield server
    server.close()


@pytest.fixture
def mock2(second_server):
    second_server.clear()
    yield second_server


def children(*servers):
    return [welko.openai("sk-test", f"model-{i}", base_url=s.url + "/v1")
            for i, s in enumerate(servers)]


SECOND = chat_completion("from second", model="second-model",
                         usage={"prompt_tokens": 11, "completion_tokens": 4, "total_tokens": 15})


@pytest.mark.parametrize("first,opts,first_requests", [
    ({"status": 503, "headers": [["retry-after-ms", "1"]], "body": '{"error":{"message":"busy"}}'},
     {"max_retries": 1}, 2),
    ({"before": "reset"}, {"max_retries": 0}, 1),
    # The second child gets what the first left of the caller's total time-out (a first child that
    # runs all of it out leaves none: see test_total_timeout_bounds_the_whole_routed_call).
    ({"delay_ms": 300, "status": 500, "body": '{"error":{"message":"slow"}}'},
     {"max_retries": 0, "timeout": {"total_ms": 5000}}, 1),
], ids=["503-after-own-retries", "connection-reset", "slow-failure-within-timeout"])
def test_generate_falls_back_to_second_child(mock, mock2, first, opts, first_requests):
    mock.default(first)
    mock2.enqueue(SECOND)
    model = welko.router(children(mock, mock2))
    out = json.loads(model.generate_text('"hi"', json.dumps(opts)))
    assert out["text"] == "from second"
    assert out["response"]["model_id"] == "second-model"
    assert out["usage"]["input_tokens"]["total"] == 11
    assert out["usage"]["output_tokens"]["total"] == 4
    # The first child's own retries happen (bounded by max_retries) before the fallback.
    assert mock.wait_requests(first_requests) >= first_requests
    n = len(mock.requests())
    if "before" in first:
        # curl itself re-sends once when a pooled connection dies before any response byte (a
        # transport matter, uncounted by the retry loop): one or two requests, never more.
        assert n in (1, 2)
    else:
        assert n == first_requests
    assert len(mock2.requests()) == 1


# A fallback that opens a new connection in the same event that closed the failed one: the new
# socket may get the closed one's descriptor number, and its readiness must still wake the call. A
# registration removed by the closed socket's late clean-up leaves the call waiting for a libcurl
# timer (about 200 ms a call); a loopback call takes about a millisecond.
@pytest.mark.parametrize("first", [
    {"before": "reset"},
    {"status": 500, "body": '{"error":{"message":"x"}}', "after": "close"},
], ids=["reset", "500-then-close"])
def test_a_fallback_on_a_fresh_connection_is_not_left_waiting(mock, mock2, first):
    mock.default(first)
    mock2.default(dict(SECOND, after="close"))
    model = welko.router(children(mock, mock2))
    took = []
    for _ in range(9):
        start = time.perf_counter()
        assert json.loads(model.generate_text('"hi"', NO_RETRY))["text"] == "from second"
        took.append(time.perf_counter() - start)
    # A generous bound (sanitized builds are slow too): half the stall a lost registration costs.
    assert sorted(took)[len(took) // 2] < 0.1, took


def test_every_child_fails_raises_last_error(mock, mock2):
    mock.default({"status": 400, "body": '{"error":{"message":"first bad"}}'})
    mock2.default({"status": 401, "body": '{"error":{"message":"second bad"}}'})
    with pytest.raises(welko.APICallError) as e:
        welko.router(children(mock, mock2)).generate_text('"hi"', NO_RETRY)
    assert e.value.status == 401 and "second bad" in str(e.value)


def test_fallback_none_raises_first_error(mock, mock2):
    mock.default({"status": 400, "body": '{"error":{"message":"first bad"}}'})
    with pytest.raises(welko.APICallError) as e:
        welko.router(children(mock, mock2), json.dumps({"fallback": "none"})).generate_text(
            '"hi"', NO_RETRY)
    assert e.value.status == 400
    assert mock2.requests() == []


def test_stream_has_no_fallback(mock, mock2):
    mock.default({"status": 503, "body": '{"error":{"message":"busy"}}'})
    mock2.default(sse_response(text_stream_events(["x"])))
    it = welko.router(children(mock, mock2)).stream_text('"hi"', NO_RETRY)
    with pytest.raises(welko.APICallError):
        list(it)
    assert mock2.requests() == []


@pytest.mark.parametrize("config,answered_by", [
    (None, 0),
    ('{"router":"weighted","weights":[0.5,2,2]}', 1),
    ('{"router":"weighted"}', 0),
    ('{"router":"Weighted","weights":[0,5,0]}', 0),
    ('{"router":"weighted","weights":[-1]}', 1),
    ('{"router":"weighted","weights":[-1,-2,-3]}', 0),
], ids=["rule", "largest-weight", "no-weights", "case-sensitive", "missing-weight-zero",
        "all-negative"])
def test_selection(mock, mock2, config, answered_by):
    # Three children: the second server twice, so index 1 and 2 both reach it.
    mock.default(chat_completion("zero"))
    mock2.default(chat_completion("other"))
    model = welko.router(children(mock, mock2, mock2), config)
    out = json.loads(model.generate_text('"hi"', NO_RETRY))
    assert out["text"] == ("zero" if answered_by == 0 else "other")


def test_same_model_may_appear_twice(mock):
    mock.default(chat_completion("x"))
    m = welko.openai("sk", "m", base_url=mock.url + "/v1")
    assert json.loads(welko.router((m, m)).generate_text('"hi"', NO_RETRY))["text"] == "x"


@pytest.mark.parametrize("models,config,cls,text", [
    ([], None, welko.InvalidArgumentError, "invalid argument: router: models must be non-empty"),
    ([], "{bad", welko.InvalidArgumentError, "invalid argument: router: models must be non-empty"),
    (None, "", welko.JSONParseError,
     "JSON parse error: router config_json: EOF while parsing a value at line 1 column 0"),
    (None, "null", welko.JSONParseError,
     "JSON parse error: router config_json: invalid type: null, expected struct RouterFfiConfig"
     " at line 1 column 4"),
    (None, '{"router":1}', welko.JSONParseError,
     "JSON parse error: router config_json: invalid type: integer `1`, expected a string"
     " at line 1 column 11"),
], ids=["empty", "empty-before-config", "empty-text", "null-text", "wrong-type"])
def test_errors(mock, models, config, cls, text):
    if models is None:
        models = children(mock)
    with pytest.raises(cls) as e:
        welko.router(models, config)
    assert str(e.value) == text


@pytest.mark.parametrize("call,name", [
    (lambda m: welko.router("ab"), "models"),
    (lambda m: welko.router([m, 3]), "models"),
    (lambda m: welko.router(5), "models"),
    (lambda m: welko.router([m], 5), "config_json"),
    (lambda m: welko.moa([m], "x"), "aggregator"),
    (lambda m: welko.moa("x", m), "references"),
])
def test_argument_types(mock, call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(children(mock)[0])



BUSY = {"status": 503, "body": '{"error":{"message":"busy"}}'}


@pytest.mark.parametrize("reply,started_children", [
    ({"delay_ms": 1500, **BUSY}, 2),
    ({"delay_ms": 10000, **chat_completion("too late")}, 1),
], ids=["each-fails-after-1.5s", "silent"])
def test_total_timeout_bounds_the_whole_routed_call(mock, reply, started_children):
    # Three children in a row must not get 2 s each: the caller's total_ms covers the routed call,
    # and once it is spent the call fails as a single model's does.
    mock.default(reply)
    model = welko.router(children(mock, mock, mock))
    started = time.monotonic()
    with pytest.raises(welko.APITimeoutError) as e:
        model.generate_text('"hi"', json.dumps({"max_retries": 0, "timeout": {"total_ms": 2000}}))
    elapsed = time.monotonic() - started
    assert str(e.value).endswith("total timeout after 2000ms")
    assert elapsed < 3.5  # generous; the children's own time-outs in a row would take 4.5-6 s
    assert len(mock.requests()) == started_children


NOT_SEQ = "expected a sequence of Model objects, not "


@pytest.mark.parametrize("call,text", [
    (lambda m: welko.router("ab"), "argument 'models': " + NOT_SEQ + "str"),
    (lambda m: welko.router(""), "argument 'models': " + NOT_SEQ + "str"),
    (lambda m: welko.router(b"ab"), "argument 'models': " + NOT_SEQ + "bytes"),
    (lambda m: welko.router(5), "argument 'models': " + NOT_SEQ + "int"),
    (lambda m: welko.router(m), "argument 'models': " + NOT_SEQ + "Model"),
    (lambda m: welko.router({m}), "argument 'models': " + NOT_SEQ + "set"),
    (lambda m: welko.router([m, "x"]),
     "argument 'models': expected Model, not str"),
    (lambda m: welko.moa("ab", m), "argument 'references': " + NOT_SEQ + "str"),
    (lambda m: welko.moa(None, m), "argument 'references': " + NOT_SEQ + "NoneType"),
], ids=["router-str", "router-empty-str", "router-bytes", "router-int", "router-model",
        "router-set", "router-item", "moa-str", "moa-none"])
def test_model_sequence_messages(mock, call, text):
    with pytest.raises(TypeError) as e:
        call(children(mock)[0])
    assert str(e.value) == text
