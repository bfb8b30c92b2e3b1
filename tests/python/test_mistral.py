"""The Mistral chat model end to end against a local server: exact requests, results, stream parts
and errors."""

import json
import re
import textwrap

import pytest

import welko
from conftest import run_python, sse_response

NO_RETRY = json.dumps({"max_retries": 0})
REASONING_ID = re.compile(r"^rc-\d+$")


@pytest.fixture
def model(mock):
    return welko.mistral("ms-key", "mistral-small-latest", base_url=mock.url + "/v1/")


def reply(body, status=200):
    return {"status": status, "headers": [["content-type", "application/json"]],
            "body": json.dumps(body)}


def completion(content, finish="stop", usage=None, **message):
    return {"id": "cmpl-1", "object": "chat.completion", "created": 1700000000,
            "model": "mistral-small-2409",
            "choices": [{"index": 0, "message": dict({"role": "assistant", "content": content},
                                                     **message),
                         "finish_reason": finish}],
            "usage": usage or {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}}


def test_generate_exact_request_and_result(mock, model):
    content = [{"type": "thinking", "thinking": [{"type": "text", "text": "Let me see."}]},
               {"type": "text", "text": "Bonjour"}]
    usage = {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17,
             "prompt_tokens_details": {"cached_tokens": 4}}
    mock.enqueue(reply(completion(content, usage=usage, tool_calls=[
        {"id": "abc123xyz", "type": "function",
         "function": {"name": "greet", "arguments": "{\"lang\":\"fr\"}"}}])))
    prompt = [{"role": "user", "content": "Say hello in French"},
              {"role": "assistant", "content": "Sure:"}]
    opts = {"max_retries": 0, "seed": 42, "max_output_tokens": 100, "top_k": 3,
            "headers": {"X-Trace": "t1"}}
    out = json.loads(model.generate_text(json.dumps(prompt), json.dumps(opts)))

    (req,) = mock.requests()
    assert req["method"] == "POST" and req["path"] == "/v1/chat/completions"
    headers = {k.lower(): v for k, v in req["headers"]}
    assert headers["authorization"] == "Bearer ms-key"
    assert headers["x-trace"] == "t1" and headers["content-type"] == "application/json"
    assert req["body"] == (
        '{"model":"mistral-small-latest","messages":['
        '{"role":"user","content":[{"type":"text","text":"Say hello in French"}]},'
        '{"role":"assistant","content":"Sure:","prefix":true}],"max_tokens":100,"random_seed":42}')

    raw = out["raw"]
    assert raw["content"] == [
        {"Reasoning": {"text": "Let me see.", "provider_metadata": None}},
        {"Text": {"text": "Bonjour"}},
        {"ToolCall": {"tool_call_id": "abc123xyz", "tool_name": "greet", "input": {"lang": "fr"}}},
    ]
    assert raw["finish_reason"] == {"unified": "stop", "raw": "stop"}
    assert raw["warnings"] == [] and raw["provider_metadata"] is None
    assert raw["usage"] == {
        "input_tokens": {"total": 12, "no_cache": 8, "cache_read": 4},
        "output_tokens": {"total": 5},
        "raw": {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17,
                "num_cached_tokens": None, "prompt_tokens_details": {"cached_tokens": 4},
                "prompt_token_details": None}}
    assert raw["response"] == {"id": "cmpl-1", "timestamp": "2023-11-14T22:13:20+00:00",
                               "model_id": "mistral-small-2409"}


def test_error_status_uses_top_level_message_and_type(mock, model):
    mock.enqueue(reply({"object": "error", "message": "Unauthorized", "type": "auth_error"}, 401))
    with pytest.raises(welko.APICallError) as e:
        model.generate_text('"q"', NO_RETRY)
    assert (e.value.status, e.value.provider_code) == (401, "auth_error")
    assert str(e.value) == "API call error: HTTP 401: Unauthorized"


def test_max_retries_zero_makes_one_attempt(mock, model):
    mock.enqueue(reply({"message": "down"}, 503), times=3)
    with pytest.raises(welko.APICallError) as e:
        model.generate_text('"q"', NO_RETRY)
    assert e.value.status == 503 and e.value.retryable
    assert len(mock.requests()) == 1


BAD_REPLIES = [
    ("no choices", {"choices": [], "usage": {}}, welko.InvalidResponseDataError,
     "invalid response data: no choices in response"),
    ("no usage", {"choices": []}, welko.InvalidResponseDataError,
     "invalid response data: missing field `usage` at line 1 column 15"),
]


@pytest.mark.parametrize("name,body,cls,text", BAD_REPLIES, ids=[b[0] for b in BAD_REPLIES])
def test_bad_replies(mock, model, name, body, cls, text):
    mock.enqueue(reply(body))
    with pytest.raises(cls) as e:
        model.generate_text('"q"', NO_RETRY)
    assert str(e.value) == text


def test_base_url_loses_one_trailing_slash_only(mock):
    m = welko.mistral("k", "m", base_url=mock.url + "/v1//")
    mock.enqueue(reply(completion("x")))
    m.generate_text('"q"', NO_RETRY)
    assert mock.requests()[0]["path"] == "/v1//chat/completions"


def test_call_headers_go_through_the_header_checks(mock, model):
    opts = {"max_retries": 0, "headers": {"X-Bad": "a\nX-Injected: 1"}}
    with pytest.raises(welko.InvalidArgumentError):
        model.generate_text('"q"', json.dumps(opts))
    assert mock.requests() == []


def chunk(delta=None, finish=None, **extra):
    c = {"id": "cmpl-s", "object": "chat.completion.chunk", "created": 1700000000,
         "model": "magistral-small",
         "choices": [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
    c.update(extra)
    return c


def test_stream_exact_parts(mock, model):
    events = [
        chunk({"role": "assistant",
               "content": [{"type": "thinking", "thinking": [{"type": "text", "text": "Hmm"}]}]}),
        chunk({"content": "Hi"}),
        chunk({"content": " there"}),
        chunk({"tool_calls": [{"id": "tc1", "index": 0,
                               "function": {"name": "f", "arguments": "{\"a\":1}"}}]}),
        chunk({"content": ""}, "tool_calls",
              usage={"prompt_tokens": 8, "completion_tokens": 3, "total_tokens": 11}),
    ]
    mock.enqueue(sse_response(events))
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    rid = parts[2]["ReasoningStart"]["id"]
    assert REASONING_ID.match(rid)
    assert parts == [
        {"StreamStart": {"warnings": []}},
        {"ResponseMetadata": {"id": "cmpl-s", "timestamp": "2023-11-14T22:13:20+00:00",
                              "model_id": "magistral-small"}},
        {"ReasoningStart": {"id": rid, "provider_metadata": None}},
        {"ReasoningDelta": {"id": rid, "delta": "Hmm", "provider_metadata": None}},
        {"ReasoningEnd": {"id": rid, "provider_metadata": None}},
        {"TextStart": {"id": "0"}},
        {"TextDelta": {"id": "0", "delta": "Hi"}},
        {"TextDelta": {"id": "0", "delta": " there"}},
        {"ToolInputStart": {"id": "tc1", "tool_name": "f"}},
        {"ToolInputDelta": {"id": "tc1", "delta": "{\"a\":1}"}},
        {"ToolInputEnd": {"id": "tc1"}},
        {"ToolCall": {"tool_call_id": "tc1", "tool_name": "f", "input": {"a": 1}}},
        {"TextEnd": {"id": "0"}},
        {"Finish": {"finish_reason": {"unified": "tool-calls", "raw": "tool_calls"},
                    "usage": {"input_tokens": {"total": 8, "no_cache": 8},
                              "output_tokens": {"total": 3},
                              "raw": {"prompt_tokens": 8, "completion_tokens": 3,
                                      "total_tokens": 11, "num_cached_tokens": None,
                                      "prompt_tokens_details": None,
                                      "prompt_token_details": None}},
                    "provider_metadata": {"mistral": {}}}},
    ]
    body = json.loads(mock.requests()[0]["body"])
    assert list(body) == ["model", "messages", "stream"] and body["stream"] is True


ERROR_FINISH = {"Finish": {"finish_reason": {"unified": "error", "raw": None},
                           "usage": {"input_tokens": {"total": None},
                                     "output_tokens": {"total": None}},
                           "provider_metadata": {"mistral": {}}}}


def test_stream_errors_at_open(mock, model):
    mock.enqueue(reply({"message": "Invalid model", "type": "invalid_model"}, 400))
    with pytest.raises(welko.APICallError) as e:
        next(model.stream_text('"hi"', NO_RETRY))
    assert (e.value.status, e.value.provider_code) == (400, "invalid_model")

    mock.enqueue(sse_response([{"error": {"message": "Too many requests", "code": 429}}]))
    with pytest.raises(welko.APICallError) as e:
        next(model.stream_text('"hi"', NO_RETRY))
    assert (e.value.status, e.value.retryable) == (429, True)
    assert str(e.value) == "API call error: HTTP 429: Too many requests"


def test_stream_error_after_start(mock, model):
    mock.enqueue(sse_response([chunk({"content": "a"}, usage={"prompt_tokens": 2}),
                               {"error": {"message": "overloaded", "type": "server_error"}}]))
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    assert [next(iter(p)) for p in parts] == ["StreamStart", "ResponseMetadata", "TextStart",
                                              "TextDelta", "Error", "TextEnd", "Finish"]
    assert parts[4]["Error"]["error"]["ApiCall"]["message"] == "overloaded"
    assert parts[-1] == ERROR_FINISH


def test_stream_cut_short_is_an_error_not_a_success(mock, model):
    mock.enqueue(sse_response([chunk({"content": "a"})], done=False))
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    assert parts[-3:] == [
        {"Error": {"error": {"InvalidResponseData":
                             "stream ended before the response was complete"}}},
        {"TextEnd": {"id": "0"}},
        ERROR_FINISH,
    ]


def test_stream_connection_reset_is_one_error_part(mock, model):
    mock.enqueue(sse_response([chunk({"content": "a"})], delay_ms=50, after="reset", done=False))
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    kinds = [next(iter(p)) for p in parts]
    assert kinds == ["StreamStart", "ResponseMetadata", "TextStart", "TextDelta", "Error",
                     "TextEnd", "Finish"]
    assert "InvalidResponseData" in parts[4]["Error"]["error"]
    assert parts[-1] == ERROR_FINISH


def test_default_endpoint_is_mistral(mock):
    # Through an HTTPS proxy (the mock server), the tunnel shows the host the model talks to.
    code = textwrap.dedent(f"""
        import welko
        welko.init_proxy('{{"https_url": "{mock.url}"}}')
        m = welko.mistral("k", "mistral-small-latest")
        try:
            m.generate_text('"hi"', '{{"max_retries": 0}}')
        except welko.WelkoError as e:
            print(type(e).__name__)
    """)
    mock.enqueue({"status": 403, "body": ""})
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert (mock.requests()[0]["method"], mock.requests()[0]["path"]) == ("CONNECT",
                                                                          "api.mistral.ai:443")


def test_factory_arguments():
    assert welko.mistral.__text_signature__ == "(api_key, model_id, base_url=None)"
    with pytest.raises(TypeError) as e:
        welko.mistral(5, "m")
    assert str(e.value).startswith("argument 'api_key'")
    welko.mistral(api_key="", model_id="")
