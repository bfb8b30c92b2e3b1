"""router(): selection, fallback over real children on local servers, and the configuration."""
import json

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
    ({"delay_ms": 3000, **chat_completion("too late")}, {"max_retries": 0, "timeout": {"total_ms": 300}}, 1),
], ids=["503-after-own-retries", "connection-reset", "no-answer-within-timeout"])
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

