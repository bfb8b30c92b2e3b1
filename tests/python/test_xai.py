"""The xAI chat model end to end against a local server: exact requests, results, stream parts
and errors."""

import json
import re
import textwrap

import pytest

import welko
from conftest import run_python, sse_response

NO_RETRY = json.dumps({"max_retries": 0})
SOURCE_ID = re.compile(r"^xai-source-(\d+)$")


@pytest.fixture
def model(mock):
    return welko.xai("xai-key", "grok-4", base_url=mock.url + "/v1/")


def reply(body, status=200, content_type="application/json"):
    return {"status": status, "headers": [["content-type", content_type]],
            "body": body if isinstance(body, str) else json.dumps(body)}


def completion(message, finish="stop", **extra):
    body = {"id": "resp-1", "object": "chat.completion", "created": 1700000000, "model": "grok-4-0709",
            "choices": [{"index": 0, "message": dict({"role": "assistant"}, **message),
                         "finish_reason": finish}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 4, "total_tokens": 14,
                      "prompt_tokens_details": {"cached_tokens": 2},
                      "completion_tokens_details": {"reasoning_tokens": 3}}}
    body.update(extra)
    return body


def source_numbers(content):
    return [int(SOURCE_ID.match(c["Source"]["id"]).group(1)) for c in content if "Source" in c]


def test_generate_exact_request_and_result(mock, model):
    mock.enqueue(reply(completion(
        {"content": "Paris.", "reasoning_content": "The capital...",
         "tool_calls": [{"id": "call_1", "type": "function",
                         "function": {"name": "lookup", "arguments": "{\"city\":\"Paris\"}"}}]},
        citations=["https://a.example", "https://b.example"])))
    opts = {"max_retries": 0, "temperature": 0.2, "top_k": 3, "headers": {"X-Trace": "t1"},
            "provider_options": {"xai": {"searchParameters": {"mode": "on", "returnCitations": True}}}}
    out = json.loads(model.generate_text(json.dumps("Capital of France?"), json.dumps(opts)))

    (req,) = mock.requests()
    assert req["method"] == "POST" and req["path"] == "/v1/chat/completions"
    headers = {k.lower(): v for k, v in req["headers"]}
    assert headers["authorization"] == "Bearer xai-key"
    assert headers["x-trace"] == "t1" and headers["content-type"] == "application/json"
    assert req["body"] == (
        '{"model":"grok-4","messages":[{"role":"user","content":"Capital of France?"}],'
        '"temperature":0.2,"search_parameters":{"mode":"on","return_citations":true}}')

    raw = out["raw"]
    assert [next(iter(c)) for c in raw["content"]] == ["Text", "Reasoning", "ToolCall", "Source",
                                                       "Source"]
    assert raw["content"][2] == {"ToolCall": {"tool_call_id": "call_1", "tool_name": "lookup",
                                              "input": {"city": "Paris"}}}
    first, second = source_numbers(raw["content"])
    assert second == first + 1
    assert raw["content"][3]["Source"]["url"] == "https://a.example"
    assert raw["warnings"] == [{"Unsupported": {"feature": "topK", "details": None}}]
    assert raw["finish_reason"] == {"unified": "stop", "raw": "stop"}
    assert raw["usage"]["input_tokens"] == {"total": 10, "no_cache": 8, "cache_read": 2}
    assert raw["usage"]["output_tokens"] == {"total": 7, "text": 4, "reasoning": 3}
    assert raw["response"] == {"id": "resp-1", "timestamp": "2023-11-14T22:13:20+00:00",
                               "model_id": "grok-4-0709"}
    assert raw["provider_metadata"] is None


def test_source_ids_run_on_across_calls(mock, model):
    body = completion({"content": "x"}, citations=["https://a", "https://b"])
    mock.enqueue(reply(body), times=2)
    ids = []
    for _ in range(2):
        out = json.loads(model.generate_text('"q"', NO_RETRY))
        ids += source_numbers(out["raw"]["content"])
    assert len(ids) == 4 and ids == sorted(ids) and len(set(ids)) == 4


ERRORS = [
    ("error status", reply({"error": {"message": "bad model", "type": "invalid_request"}}, 400),
     welko.APICallError, 400, "invalid_request", "API call error: HTTP 400: bad model"),
    ("error text on a success status", reply({"error": "quota exceeded", "code": "rate"}),
     welko.APICallError, 200, "rate", "API call error: HTTP 200: quota exceeded"),
    ("no choices", reply({"id": "x", "choices": []}), welko.InvalidResponseDataError, None, None,
     "invalid response data: no choices in response"),
    ("not JSON", reply("<html>"), welko.JSONParseError, None, None, None),
]


@pytest.mark.parametrize("name,response,cls,status,code,text", ERRORS, ids=[e[0] for e in ERRORS])
def test_generate_errors(mock, model, name, response, cls, status, code, text):
    mock.enqueue(response)
    with pytest.raises(cls) as e:
        model.generate_text('"q"', NO_RETRY)
    assert e.value.status == status and e.value.provider_code == code
    if text:
        assert str(e.value) == text


def test_call_headers_go_through_the_header_checks(mock, model):
    opts = {"max_retries": 0, "headers": {"X-Bad": "a\r\nX-Injected: 1"}}
    with pytest.raises(welko.InvalidArgumentError) as e:
        model.generate_text('"q"', json.dumps(opts))
    assert "invalid header value for X-Bad" in str(e.value)
    with pytest.raises(welko.InvalidArgumentError):
        next(model.stream_text('"q"', json.dumps(opts)))
    assert mock.requests() == []


def chunk(delta=None, finish=None, **extra):
    c = {"id": "c-1", "object": "chat.completion.chunk", "created": 1700000000,
         "model": "grok-4-0709",
         "choices": [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
    c.update(extra)
    return c


ZERO_USAGE = {"input_tokens": {"total": 0, "no_cache": 0, "cache_read": 0, "cache_write": 0},
              "output_tokens": {"total": 0, "text": 0, "reasoning": 0}}


def test_stream_exact_parts_and_request(mock, model):
    events = [
        chunk({"role": "assistant", "reasoning_content": "Think"}),
        chunk({"content": "Hel"}, citations=["https://a"]),
        chunk({"content": "lo"}),
        chunk({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                               "function": {"name": "f", "arguments": "{\"a\":"}}]}),
        chunk({"tool_calls": [{"index": 0, "function": {"arguments": "1}"}}]}),
        chunk({}, "tool_calls", usage={"prompt_tokens": 5, "completion_tokens": 2}),
    ]
    mock.enqueue(sse_response(events))
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    # The citation of the second chunk comes before that chunk's text.
    source = parts[4]["Source"]
    assert SOURCE_ID.match(source.pop("id"))
    assert parts[:4] + parts[5:] == [
        {"StreamStart": {"warnings": []}},
        {"ResponseMetadata": {"id": "c-1", "timestamp": "2023-11-14T22:13:20+00:00",
                              "model_id": "grok-4-0709"}},
        {"ReasoningStart": {"id": "reasoning-c-1", "provider_metadata": None}},
        {"ReasoningDelta": {"id": "reasoning-c-1", "delta": "Think", "provider_metadata": None}},
        {"ReasoningEnd": {"id": "reasoning-c-1", "provider_metadata": None}},
        {"TextStart": {"id": "text-c-1"}},
        {"TextDelta": {"id": "text-c-1", "delta": "Hel"}},
        {"TextDelta": {"id": "text-c-1", "delta": "lo"}},
        {"ToolInputStart": {"id": "call_1", "tool_name": "f"}},
        {"ToolInputDelta": {"id": "call_1", "delta": "{\"a\":"}},
        {"ToolInputDelta": {"id": "call_1", "delta": "1}"}},
        {"ToolInputEnd": {"id": "call_1"}},
        {"ToolCall": {"tool_call_id": "call_1", "tool_name": "f", "input": {"a": 1}}},
        {"TextEnd": {"id": "text-c-1"}},
        {"Finish": {"finish_reason": {"unified": "tool-calls", "raw": "tool_calls"},
                    "usage": {"input_tokens": {"total": 5, "no_cache": 5, "cache_read": 0},
                              "output_tokens": {"total": 2, "text": 2, "reasoning": 0},
                              "raw": {"prompt_tokens": 5, "completion_tokens": 2,
                                      "total_tokens": None, "prompt_tokens_details": None,
                                      "completion_tokens_details": None}},
                    "provider_metadata": None}},
    ]
    assert source == {"source_type": "url", "url": "https://a", "title": None}
    assert json.loads(mock.requests()[0]["body"]) == {
        "model": "grok-4", "messages": [{"role": "user", "content": "hi"}], "stream": True,
        "stream_options": {"include_usage": True}}


def test_stream_done_first_gives_other_and_zero_usage(mock, model):
    mock.enqueue(sse_response([]))
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    assert parts == [{"StreamStart": {"warnings": []}},
                     {"Finish": {"finish_reason": {"unified": "other", "raw": None},
                                 "usage": ZERO_USAGE, "provider_metadata": None}}]


def test_stream_cut_short_is_an_error_not_a_success(mock, model):
    # Neither a finish reason nor "[DONE]": the body ended early.
    mock.enqueue(sse_response([chunk({"content": "Hel"})], done=False))
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    assert parts[-3:] == [
        {"Error": {"error": {"InvalidResponseData":
                             "stream ended before the response was complete"}}},
        {"TextEnd": {"id": "text-c-1"}},
        {"Finish": {"finish_reason": {"unified": "error", "raw": None}, "usage": ZERO_USAGE,
                    "provider_metadata": None}},
    ]


def test_stream_error_event_first_fails_the_call_later_is_a_part(mock, model):
    error = {"error": "model overloaded", "code": "overloaded"}
    mock.enqueue(sse_response([error]))
    it = model.stream_text('"hi"', NO_RETRY)
    with pytest.raises(welko.APICallError) as e:
        next(it)
    assert (e.value.status, e.value.provider_code, e.value.retryable) == (200, "overloaded", False)
    assert e.value.response_body == json.dumps(error)

    mock.enqueue(sse_response([chunk({"content": "a"}), error]))
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    assert [next(iter(p)) for p in parts] == ["StreamStart", "ResponseMetadata", "TextStart",
                                              "TextDelta", "Error", "TextEnd", "Finish"]
    assert parts[4]["Error"]["error"]["ApiCall"]["message"] == "model overloaded"
    assert parts[-1]["Finish"]["finish_reason"] == {"unified": "error", "raw": None}


JSON_REPLIES = [
    ("error text", {"error": "no stream for you", "code": "c1"}, welko.APICallError,
     "API call error: HTTP 200: no stream for you"),
    ("no error", {"id": "x"}, welko.InvalidResponseDataError,
     "invalid response data: expected SSE stream but got JSON response without an error object"),
]


@pytest.mark.parametrize("name,body,cls,text", JSON_REPLIES, ids=[r[0] for r in JSON_REPLIES])
def test_stream_answered_with_json(mock, model, name, body, cls, text):
    mock.enqueue(reply(body, content_type="application/json; charset=utf-8"))
    with pytest.raises(cls) as e:
        next(model.stream_text('"hi"', NO_RETRY))
    assert str(e.value) == text


def test_stream_json_reply_cut_reports_the_transport_failure(mock, model):
    # A JSON body that breaks off: the read failure is the error, not a parse error of the part read.
    mock.enqueue({"status": 200, "headers": [["content-type", "application/json"]],
                  "body": '{"error": "long', "declared_length": 400, "after": "reset"})
    with pytest.raises(welko.APICallError) as e:
        next(model.stream_text('"hi"', NO_RETRY))
    assert e.value.status is None


def test_stream_json_reply_stalled_keeps_the_timeout(mock, model):
    mock.enqueue({"status": 200, "headers": [["content-type", "application/json"]],
                  "chunks": [{"data": '{"error": "par'}], "after": "stall"})
    opts = {"timeout": {"chunk_ms": 300}}
    with pytest.raises(welko.APITimeoutError):
        next(model.stream_text('"hi"', json.dumps(opts)))


def test_default_endpoint_is_xai(mock):
    # Through an HTTPS proxy (the mock server), the tunnel shows the host the model talks to.
    code = textwrap.dedent(f"""
        import welko
        welko.init_proxy('{{"https_url": "{mock.url}"}}')
        m = welko.xai("k", "grok-4")
        try:
            m.generate_text('"hi"', '{{"timeout": {{"total_ms": 1500}}}}')
        except welko.WelkoError as e:
            print(type(e).__name__)
    """)
    mock.enqueue({"status": 403, "body": ""})
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert mock.requests()[0]["method"] == "CONNECT"
    assert mock.requests()[0]["path"] == "api.x.ai:443"


def test_factory_arguments():
    assert welko.xai.__text_signature__ == "(api_key, model_id, base_url=None)"
    with pytest.raises(TypeError) as e:
        welko.xai("k", 5)
    assert str(e.value).startswith("argument 'model_id'")
    welko.xai(api_key="", model_id="", base_url=None)
