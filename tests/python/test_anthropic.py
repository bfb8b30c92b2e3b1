"""The Anthropic Messages adapters, direct and hosted on AWS, end to end against the mock server:
request bodies and headers, whole answers, streams, errors. Canned answers live in
tests/fixtures/anthropic/ and are validated with the anthropic SDK's own types, as are the request
bodies the adapter sends."""

import base64
import datetime
import json
import pathlib

import pytest

import welko

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "anthropic"
NO_RETRY = json.dumps({"max_retries": 0})

anthropic_types = pytest.importorskip("anthropic.types")
beta_types = pytest.importorskip("anthropic.types.beta")
pydantic = pytest.importorskip("pydantic")


def fixture(name):
    return json.loads((FIXTURES / name).read_text())


def message_response(body, status=200):
    return {"status": status, "headers": [["content-type", "application/json"],
                                          ["request-id", "req_1"]],
            "body": body if isinstance(body, str) else json.dumps(body)}


def sse(events, after="end"):
    """Server-sent events framed as the service frames them ("event:" then "data:")."""
    chunks = []
    for e in events:
        if isinstance(e, str):
            chunks.append({"data": e})
        else:
            chunks.append({"data": f"event: {e['type']}\ndata: {json.dumps(e)}\n\n"})
    return {"status": 200, "headers": [["content-type", "text/event-stream"]], "chunks": chunks,
            "after": after}


def parts(iterator):
    return [json.loads(item) for item in iterator]


def headers_of(request):
    return [(k, v) for k, v in request["headers"]
            if k.lower() not in ("host", "accept", "content-length")]


_MESSAGE_PARAMS = None


def validate_request_body(body):
    """The body the adapter sent, checked against the SDK's request parameter types."""
    global _MESSAGE_PARAMS
    if _MESSAGE_PARAMS is None:
        from anthropic.types.beta import message_create_params as beta_params
        _MESSAGE_PARAMS = pydantic.TypeAdapter(beta_params.MessageCreateParamsNonStreaming
                                               | beta_params.MessageCreateParamsStreaming)
    _MESSAGE_PARAMS.validate_python(body)


# --- Fixtures are real wire shapes ---------------------------------------------------------------

@pytest.mark.parametrize("path", sorted(FIXTURES.glob("*.json")), ids=lambda p: p.name)
def test_fixture_validates_with_the_sdk(path):
    data = json.loads(path.read_text())
    if path.name.startswith("message_"):
        beta_types.BetaMessage.model_validate(data)
        if "mcp" not in path.read_text():
            anthropic_types.Message.model_validate(data)
    elif path.name.startswith("error_"):
        pydantic.TypeAdapter(anthropic_types.ErrorResponse).validate_python(data)
    elif path.name.startswith("stream_"):
        events = pydantic.TypeAdapter(beta_types.BetaRawMessageStreamEvent)
        errors = pydantic.TypeAdapter(anthropic_types.ErrorResponse)
        for e in data:
            if e["type"] == "ping":
                continue
            (errors if e["type"] == "error" else events).validate_python(e)
    else:
        assert path.name == "aws_sigv4_vector.json"


# --- Direct model: requests ----------------------------------------------------------------------

def test_generate_sends_body_and_headers(mock):
    model = welko.anthropic("sk-ant", "claude-sonnet-4-5", base_url=mock.url + "/v1//")
    mock.enqueue(message_response(fixture("message_thinking.json")))
    opts = {"max_retries": 0, "temperature": 0.5, "headers": {"x-extra": "1"},
            "tools": [{"type": "provider", "id": "anthropic.text_editor_20250124",
                       "name": "edit", "args": {}},
                      {"type": "provider", "id": "anthropic.bash_20241022", "name": "sh",
                       "args": {}}]}
    model.generate_text(json.dumps([{"role": "system", "content": "Be brief."},
                                    {"role": "user", "content": "2+2?"}]), json.dumps(opts))
    (req,) = mock.requests()
    assert req["method"] == "POST" and req["path"] == "/v1/messages"
    assert headers_of(req) == [
        ("anthropic-beta", "computer-use-2024-10-22,computer-use-2025-01-24"),
        ("anthropic-version", "2023-06-01"), ("x-api-key", "sk-ant"), ("x-extra", "1"),
        ("Content-Type", "application/json")]
    assert req["body"] == (
        '{"model":"claude-sonnet-4-5","messages":[{"role":"user","content":[{"type":"text",'
        '"text":"2+2?"}]}],"max_tokens":64000,"stream":false,"system":[{"type":"text",'
        '"text":"Be brief."}],"temperature":0.5,"tools":[{"name":"str_replace_editor",'
        '"type":"text_editor_20250124"},{"name":"bash","type":"bash_20241022"}],'
        '"tool_choice":{"type":"auto"}}')
    validate_request_body(json.loads(req["body"]))


@pytest.mark.parametrize("call_headers,expected", [
    ({"x-api-key": "call-key"}, [("anthropic-version", "2023-06-01"), ("x-api-key", "call-key")]),
    ({"X-Api-Key": "other"}, [("X-Api-Key", "other"), ("anthropic-version", "2023-06-01"),
                              ("x-api-key", "k")]),
    ({"anthropic-beta": "mine"}, [("anthropic-beta", "mine"), ("anthropic-version", "2023-06-01"),
                                  ("x-api-key", "k")]),
], ids=["call-key-wins", "other-case-is-another-entry", "call-beta-kept-without-betas"])
def test_call_header_precedence(mock, call_headers, expected):
    model = welko.anthropic("k", "claude-haiku-4-5", base_url=mock.url)
    mock.enqueue(message_response(fixture("message_thinking.json")))
    model.generate_text('"hi"', json.dumps({"max_retries": 0, "headers": call_headers}))
    assert headers_of(mock.requests()[0])[:-1] == expected


def test_empty_key_is_sent_empty(mock):
    model = welko.anthropic("", "claude-haiku-4-5", base_url=mock.url)
    mock.enqueue(message_response(fixture("message_thinking.json")))
    model.generate_text('"hi"', NO_RETRY)
    assert ("x-api-key", "") in headers_of(mock.requests()[0])


def test_thinking_and_tool_round_trip_body_validates(mock):
    model = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    mock.enqueue(message_response(fixture("message_tools.json")))
    prompt = [
        {"role": "user", "content": [{"type": "text", "text": "weather?"},
                                     {"type": "image", "image": list(b"\x89PNG"),
                                      "media_type": "image/png"}]},
        {"role": "assistant", "content": [
            {"type": "reasoning", "text": "hm", "signature": "sig"},
            {"type": "tool_call", "tool_call_id": "toolu_1", "tool_name": "get_weather",
             "input": {"city": "Paris"}}]},
        {"role": "tool", "content": [{"type": "tool_result", "tool_call_id": "toolu_1",
                                      "tool_name": "get_weather",
                                      "result": {"type": "json", "value": {"t": 20}}}]},
    ]
    opts = {"max_retries": 0, "reasoning": "low",
            "tools": [{"type": "function", "name": "get_weather",
                       "input_schema": {"type": "object",
                                        "properties": {"city": {"type": "string"}}}}]}
    model.generate_text(json.dumps(prompt), json.dumps(opts))
    body = json.loads(mock.requests()[0]["body"])
    assert body["thinking"] == {"type": "enabled", "budget_tokens": 6400}
    assert body["max_tokens"] == 70400
    assert body["messages"][1]["content"][0] == {"type": "thinking", "thinking": "hm",
                                                 "signature": "sig"}
    assert body["messages"][2]["content"][0]["content"] == '{"t":20}'
    validate_request_body(body)


DOCS_PROMPT = [  # docs/usage.md's multi-turn example
    {"role": "system", "content": "Answer in one sentence."},
    {"role": "user", "content": [
        {"type": "text", "text": "What does this picture show?"},
        {"type": "file_url", "url": "https://example.com/cat.png", "media_type": "image/png"}]},
    {"role": "assistant", "content": [
        {"type": "tool_call", "tool_call_id": "call-1", "tool_name": "weather",
         "input": {"city": "Oslo"}}]},
    {"role": "tool", "content": [
        {"type": "tool_result", "tool_call_id": "call-1", "tool_name": "weather",
         "result": {"celsius": 3}}]},
]


@pytest.mark.parametrize("make", [
    lambda url: welko.anthropic("k", "claude-sonnet-4-5", base_url=url),
    lambda url: welko.anthropic_aws("k", "us-east-1", "claude-sonnet-4-5", base_url=url),
], ids=["anthropic", "anthropic_aws"])
@pytest.mark.parametrize("result,content", [
    ({"celsius": 3}, '{"celsius":3}'),
    (3.5, "3.5"),
    (False, "false"),
    ({"type": "text", "value": {"celsius": 3}}, '{"celsius":3}'),
    ("3 degrees", "3 degrees"),
], ids=["object", "number", "boolean", "text-form-object", "string"])
def test_tool_result_values_go_as_text_or_blocks(mock, make, result, content):
    """The Messages API takes a tool result's content as a string or a list of blocks only."""
    model = make(mock.url)
    prompt = json.loads(json.dumps(DOCS_PROMPT))
    prompt[3]["content"][0]["result"] = result
    mock.enqueue(message_response(fixture("message_thinking.json")))
    model.generate_text(json.dumps(prompt), NO_RETRY)
    body = json.loads(mock.requests()[0]["body"])
    assert body["messages"][2]["content"] == [
        {"type": "tool_result", "tool_use_id": "call-1", "content": content}]
    validate_request_body(body)


# --- Direct model: whole answers -----------------------------------------------------------------

def test_generate_maps_thinking_text_and_usage(mock):
    model = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    mock.enqueue(message_response(fixture("message_thinking.json")))
    result = json.loads(model.generate_text('"2+2?"', NO_RETRY))
    assert result["text"] == "The answer is 4."
    assert result["raw"]["content"][:2] == [
        {"Reasoning": {"text": "Let me think.",
                       "provider_metadata": {"anthropic": {"signature": "sig-abc"}}}},
        {"Reasoning": {"text": "", "provider_metadata": {"anthropic":
                                                         {"redactedData": "opaque-data"}}}}]
    assert result["finish_reason"] == {"unified": "stop", "raw": "end_turn"}
    assert result["usage"] == {
        "input_tokens": {"total": 215, "no_cache": 10, "cache_read": 200, "cache_write": 5},
        "output_tokens": {"total": 50},
        "raw": {"input_tokens": 10, "output_tokens": 50, "output_tokens_details": None,
                "cache_creation_input_tokens": 5, "cache_read_input_tokens": 200}}
    assert result["raw"]["response"] == {"id": "msg_01Think", "timestamp": None,
                                         "model_id": "claude-sonnet-4-5-20250929"}
    assert result["raw"]["response_headers"] is None


def test_generate_maps_tools_sources_and_mcp(mock):
    model = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    tools = {"max_retries": 0, "tools": [{"type": "provider", "id": "anthropic.web_search_20250305",
                                          "name": "search", "args": {"maxUses": 2}}]}
    numbers = []
    for _ in range(2):
        mock.enqueue(message_response(fixture("message_tools.json")))
        content = json.loads(model.generate_text('"w"', json.dumps(tools)))["raw"]["content"]
        kinds = [next(iter(c)) for c in content]
        assert kinds == ["Text", "ToolCall", "ToolResult", "Source", "Source", "ToolCall",
                         "ToolResult", "ToolCall"]
        call, result = content[1]["ToolCall"], content[2]["ToolResult"]
        assert call["tool_name"] == "search" and call["provider_executed"] is True
        assert result["tool_name"] == "search" and "is_error" not in result
        assert result["result"][0] == {"url": "https://a.example/1", "title": "One",
                                       "pageAge": "2 days", "encryptedContent": "enc1",
                                       "type": "web_search_result"}
        s1, s2 = content[3]["Source"], content[4]["Source"]
        assert (s1["url"], s1["title"], s1["provider_metadata"]) == (
            "https://a.example/1", "One", {"anthropic": {"pageAge": "2 days"}})
        assert s2["provider_metadata"] == {"anthropic": {"pageAge": None}}
        numbers += [int(s["id"].rsplit("-", 1)[1]) for s in (s1, s2)]
        assert content[5]["ToolCall"]["dynamic"] is True
        assert content[5]["ToolCall"]["provider_metadata"] == {
            "anthropic": {"type": "mcp-tool-use", "serverName": "kb"}}
        mcp_result = content[6]["ToolResult"]
        assert (mcp_result["tool_name"], mcp_result["is_error"], mcp_result["dynamic"]) == (
            "lookup", False, True)
        assert content[7]["ToolCall"]["tool_name"] == "get_weather"
    # The source numbering runs on across calls in one process.
    assert numbers == list(range(numbers[0], numbers[0] + 4))
    body = json.loads(mock.requests()[0]["body"])
    assert body["tools"] == [{"type": "web_search_20250305", "name": "web_search", "max_uses": 2}]
    validate_request_body(body)


def test_beta_features_body_validates(mock):
    """MCP servers, skills, provider tools, cache breakpoints and documents, as the SDK's beta
    request types describe them; the beta names go out sorted in one header."""
    model = welko.anthropic("k", "claude-opus-4-6", base_url=mock.url)
    mock.enqueue(message_response(fixture("message_thinking.json")))
    cache = {"anthropic": {"cacheControl": {"type": "ephemeral", "ttl": "1h"}}}
    prompt = [
        {"role": "system", "content": [{"type": "text", "text": "sys", "provider_options": cache}]},
        {"role": "user", "content": [
            {"type": "file", "data": list(b"%PDF-1.4"), "media_type": "application/pdf",
             "filename": "a.pdf"},
            {"type": "file_reference", "media_type": "image/png",
             "reference": {"anthropic": "file_1"}},
            {"type": "text", "text": "read", "provider_options": cache}]},
        {"role": "assistant", "content": [
            {"type": "tool_call", "tool_call_id": "srv_1", "tool_name": "web_fetch",
             "input": {"url": "https://x"}},
            {"type": "tool_result", "tool_call_id": "srv_1", "tool_name": "web_fetch",
             "result": {"type": "web_fetch_result", "url": "https://x", "retrievedAt": "now",
                        "content": {"title": "T", "source": {"type": "text",
                                                             "mediaType": "text/plain",
                                                             "data": "d"}}}}]},
        {"role": "user", "content": "go on"},
    ]
    opts = {"max_retries": 0, "reasoning": "medium", "tool_choice": "required",
            "tools": [{"type": "provider", "id": "anthropic.code_execution_20250825",
                       "name": "code_execution", "args": {}},
                      {"type": "provider", "id": "anthropic.web_fetch_20250910",
                       "name": "web_fetch", "args": {"maxUses": 1}}],
            "provider_options": {"anthropic": {
                "disableParallelToolUse": True,
                "mcpServers": [{"type": "url", "name": "kb", "url": "https://mcp.example",
                                "authorizationToken": "t",
                                "toolConfiguration": {"enabled": True, "allowedTools": ["q"]}}],
                "container": {"skills": [{"type": "anthropic", "skillId": "pptx",
                                          "version": "latest"}]}}}}
    result = json.loads(model.generate_text(json.dumps(prompt), json.dumps(opts)))
    assert result["warnings"] == []
    (req,) = mock.requests()
    assert dict(headers_of(req))["anthropic-beta"] == (
        "code-execution-2025-08-25,files-api-2025-04-14,mcp-client-2025-04-04,pdfs-2024-09-25,"
        "skills-2025-10-02,web-fetch-2025-09-10")
    body = json.loads(req["body"])
    assert body["system"][0]["cache_control"] == {"type": "ephemeral", "ttl": "1h"}
    assert body["messages"][1]["content"][1]["type"] == "web_fetch_tool_result"
    assert body["tool_choice"] == {"type": "any", "disable_parallel_tool_use": True}
    validate_request_body(body)


@pytest.mark.parametrize("status,body,cls,message,code,retryable", [
    (400, fixture("error_invalid_request.json"), welko.APICallError,
     "max_tokens: must be positive", "invalid_request_error", False),
    (529, fixture("error_overloaded.json"), welko.APICallError, "Overloaded", "overloaded_error",
     True),
    (200, "not json", welko.JSONParseError, None, None, None),
    (200, fixture("error_overloaded.json"), welko.InvalidResponseDataError, None, None, None),
    (200, {"id": "m", "content": [], "usage": {"output_tokens": -1}},
     welko.InvalidResponseDataError, None, None, None),
], ids=["400", "529-overloaded", "plain-text", "error-object-on-200", "negative-count"])
def test_generate_errors(mock, status, body, cls, message, code, retryable):
    model = welko.anthropic("k", "claude-haiku-4-5", base_url=mock.url)
    mock.enqueue(message_response(body, status=status))
    with pytest.raises(cls) as e:
        model.generate_text('"hi"', NO_RETRY)
    if cls is welko.APICallError:
        assert str(e.value).endswith(message)
        assert (e.value.provider_code, e.value.retryable, e.value.status) == (
            code, retryable, status)


def test_missing_member_texts(mock):
    model = welko.anthropic("k", "claude-haiku-4-5", base_url=mock.url)
    mock.enqueue(message_response('{"id":"m","content":[{"type":"text"}],"usage":{}}'))
    with pytest.raises(welko.InvalidResponseDataError) as e:
        model.generate_text('"hi"', NO_RETRY)
    assert "missing field `text`" in str(e.value)
    mock.enqueue(message_response('{"id":"m","content":[],"usage":{},"usage":{}}'))
    with pytest.raises(welko.InvalidResponseDataError) as e:
        model.generate_text('"hi"', NO_RETRY)
    assert "duplicate field `usage`" in str(e.value)


def test_builder_error_sends_nothing(mock):
    model = welko.anthropic("k", "claude-haiku-4-5", base_url=mock.url)
    prompt = [{"role": "user", "content": [{"type": "file_url", "url": "u",
                                            "media_type": "video/mp4"}]}]
    with pytest.raises(welko.UnsupportedFunctionalityError):
        model.generate_text(json.dumps(prompt), NO_RETRY)
    assert mock.requests() == []


# --- Direct model: streams -----------------------------------------------------------------------

def test_stream_text_part_sequence(mock):
    model = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    events = fixture("stream_text.json")
    mock.enqueue(sse(events[:1] + ["data: {not json\n\n"] + events[1:]))
    got = parts(model.stream_text('"hi"', NO_RETRY))
    assert got == [
        {"StreamStart": {"warnings": []}},
        {"ResponseMetadata": {"id": "msg_01Stream", "timestamp": None,
                              "model_id": "claude-sonnet-4-5-20250929"}},
        {"TextStart": {"id": "0"}},
        {"TextDelta": {"id": "0", "delta": "Hello"}},
        {"TextDelta": {"id": "0", "delta": " world"}},
        {"TextEnd": {"id": "0"}},
        {"Finish": {"finish_reason": {"unified": "stop", "raw": "end_turn"},
                    "usage": {"input_tokens": {"total": 15, "no_cache": 12, "cache_read": 3,
                                               "cache_write": 0},
                              "output_tokens": {"total": 7},
                              "raw": {"input_tokens": 12, "output_tokens": 1,
                                      "output_tokens_details": None,
                                      "cache_creation_input_tokens": None,
                                      "cache_read_input_tokens": 3}},
                    "provider_metadata": None}}]
    body = json.loads(mock.requests()[0]["body"])
    assert body["stream"] is True
    validate_request_body(body)


def sdk_final_message(mock, name):
    """The message the anthropic SDK's stream reads from a recorded SSE body in FIXTURES; the
    body stays queued once more for welko to read."""
    import anthropic
    body = (FIXTURES / name).read_text() + "\n"
    mock.enqueue(sse([body]), times=2)
    with anthropic.Anthropic(api_key="k", base_url=mock.url, max_retries=0).messages.stream(
            model="claude-sonnet-4-5", max_tokens=16,
            messages=[{"role": "user", "content": "hi"}]) as stream:
        return stream.get_final_message()


def test_stream_usage_counts_are_the_message_delta_totals(mock):
    # stream_message_delta_usage.txt is anthropics/anthropic-sdk-python
    # tests/lib/streaming/fixtures/message_delta_fields_response.txt: message_delta reports every
    # count again, input included, as running totals. The SDK's own stream, over the same bytes,
    # says what the totals are.
    sdk = sdk_final_message(mock, "stream_message_delta_usage.txt").usage
    model = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    usage = parts(model.stream_text('"hi"', NO_RETRY))[-1]["Finish"]["usage"]
    assert usage["input_tokens"] == {
        "total": sdk.input_tokens + sdk.cache_read_input_tokens + sdk.cache_creation_input_tokens,
        "no_cache": sdk.input_tokens, "cache_read": sdk.cache_read_input_tokens,
        "cache_write": sdk.cache_creation_input_tokens}
    assert usage["input_tokens"] == {"total": 59, "no_cache": 40, "cache_read": 7,
                                     "cache_write": 12}
    assert usage["output_tokens"] == {"total": sdk.output_tokens, "text": 5, "reasoning": 3}


def test_stream_thinking_and_tool_input(mock):
    model = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    mock.enqueue(sse(fixture("stream_thinking_tool.json")))
    got = parts(model.stream_text('"hi"', NO_RETRY))
    names = [next(iter(p)) for p in got]
    assert names == ["StreamStart", "ResponseMetadata", "ReasoningStart", "ReasoningDelta",
                     "ReasoningEnd",
                     "ToolInputStart", "ToolInputDelta", "ToolInputDelta", "ToolInputEnd",
                     "ToolCall",
                     "ToolInputStart", "ToolInputDelta", "ToolInputDelta", "ToolInputEnd",
                     "ToolCall",
                     "ToolInputStart", "ToolInputDelta", "ToolInputEnd", "ToolCall", "Finish"]
    assert got[4]["ReasoningEnd"] == {"id": "0", "provider_metadata":
                                      {"anthropic": {"signature": "sig-1"}}}
    calls = [p["ToolCall"] for p in got if "ToolCall" in p]
    assert [(c["tool_call_id"], c["input"]) for c in calls] == [
        ("toolu_9", {"city": "Paris"}), ("toolu_10", [1, 2]), ("toolu_11", {})]
    assert got[-1]["Finish"]["finish_reason"] == {"unified": "tool-calls", "raw": "tool_use"}
    assert got[-1]["Finish"]["usage"]["output_tokens"] == {"total": 30}


def test_stream_server_tools_mcp_and_redacted(mock):
    model = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    mock.enqueue(sse(fixture("stream_server_tools.json")))
    got = parts(model.stream_text('"hi"', NO_RETRY))
    names = [next(iter(p)) for p in got]
    assert names == ["StreamStart", "ResponseMetadata", "ToolCall", "ToolResult", "Source",
                     "ToolCall", "ToolResult", "ReasoningStart", "ReasoningEnd", "Finish"]
    # A server tool's input fragments are joined, as a client tool's are.
    assert got[2]["ToolCall"]["input"] == {"query": "x"}
    assert got[2]["ToolCall"]["tool_name"] == "web_search"
    assert got[5]["ToolCall"]["input"] == {"q": 1}  # no fragments: the input of its start
    assert got[3]["ToolResult"]["result"][0]["url"] == "https://c.example/"
    assert got[4]["Source"]["id"].startswith("anthropic-source-")
    assert got[6]["ToolResult"] == {
        "tool_call_id": "mcptoolu_2", "tool_name": "lookup",
        "result": [{"type": "text", "text": "no"}], "is_error": True, "dynamic": True,
        "provider_metadata": {"anthropic": {"type": "mcp-tool-use", "serverName": "kb"}}}
    assert got[7]["ReasoningStart"]["provider_metadata"] == {
        "anthropic": {"redactedData": "opaque"}}
    assert got[8]["ReasoningEnd"]["provider_metadata"] is None


def test_stream_server_tool_input_as_the_sdk_reads_it(mock):
    # server_tool_use_response.txt is anthropics/anthropic-sdk-python
    # tests/lib/streaming/fixtures/server_tool_use_response.txt, unchanged: the web search's input
    # comes as input_json_delta fragments after a start with "input": {}.
    sdk = [b for b in sdk_final_message(mock, "server_tool_use_response.txt").content
           if b.type == "server_tool_use"]
    model = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    calls = [p["ToolCall"] for p in parts(model.stream_text('"hi"', NO_RETRY)) if "ToolCall" in p]
    assert [(c["tool_call_id"], c["input"]) for c in calls] == [(b.id, b.input) for b in sdk]
    assert calls[0]["input"] == {"query": "weather in Paris"}


def test_stream_error_event_ends_the_stream(mock):
    model = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    events = fixture("stream_error.json")
    mock.enqueue(sse(events))
    got = parts(model.stream_text('"hi"', NO_RETRY))
    assert [next(iter(p)) for p in got] == ["StreamStart", "ResponseMetadata", "Error", "Finish"]
    assert got[2]["Error"]["error"] == {"ApiCall": {
        "status_code": None, "provider_code": "overloaded_error", "message": "Overloaded",
        "response_body": json.dumps(events[1]), "request_id": None, "retry_after_ms": None,
        "is_retryable": False}}
    assert got[3]["Finish"]["finish_reason"] == {"unified": "error", "raw": None}


@pytest.mark.parametrize("after", ["end", "reset"], ids=["body-ends", "connection-cut"])
def test_stream_without_message_stop_is_an_error(mock, after):
    model = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    mock.enqueue(sse(fixture("stream_text.json")[:4], after=after))
    got = parts(model.stream_text('"hi"', NO_RETRY))
    assert [next(iter(p)) for p in got][-2:] == ["Error", "Finish"]
    assert got[-1]["Finish"]["finish_reason"]["unified"] == "error"
    assert got[-1]["Finish"]["usage"] == {"input_tokens": {"total": None},
                                          "output_tokens": {"total": None}}
    if after == "end":
        assert "stream ended before the response was complete" in json.dumps(got[-2])


def test_consume_stream_aggregates(mock):
    model = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    mock.enqueue(sse(fixture("stream_text.json")))
    result = json.loads(model.consume_stream_text('"hi"', NO_RETRY))
    assert result["text"] == "Hello world"


# --- Anthropic on AWS ----------------------------------------------------------------------------

def test_aws_request_url_headers_and_body(mock):
    model = welko.anthropic_aws("ak", "us-east-1", "claude-sonnet-4-5", base_url=mock.url + "/v1/")
    mock.enqueue(message_response(fixture("message_thinking.json")))
    opts = {"max_retries": 0, "headers": {"anthropic-version": "x", "a-call": "1"},
            "tools": [{"type": "provider", "id": "anthropic.bash_20250124", "name": "sh",
                       "args": {}}]}
    result = json.loads(model.generate_text('"hi"', json.dumps(opts)))
    (req,) = mock.requests()
    assert req["path"] == "/v1/messages"
    assert headers_of(req) == [("Content-Type", "application/json"),
                               ("anthropic-version", "2023-06-01"), ("a-call", "1"),
                               ("anthropic-version", "x"), ("x-api-key", "ak")]
    # The body on the wire is the request body of the result, byte for byte.
    assert req["body"] == json.dumps(result["raw"]["request_body"], separators=(",", ":"))
    validate_request_body(json.loads(req["body"]))
    direct = welko.anthropic("k", "claude-sonnet-4-5", base_url=mock.url)
    mock.enqueue(message_response(fixture("message_thinking.json")))
    direct.generate_text('"hi"', json.dumps(opts))
    assert mock.requests()[1]["body"] == req["body"]


def test_aws_base_url_without_version_path(mock):
    model = welko.anthropic_aws("ak", "eu-west-1", "claude-sonnet-4-5", base_url=mock.url)
    mock.enqueue(sse(fixture("stream_text.json")))
    got = parts(model.stream_text('"hi"', NO_RETRY))
    assert mock.requests()[0]["path"] == "/messages"
    assert next(iter(got[-1])) == "Finish"


@pytest.mark.parametrize("region", ["", "us-east-1.evil.example#", "us east", "a/b"],
                         ids=["empty", "dot-hash", "space", "slash"])
def test_aws_region_outside_host_rules_fails_before_sending(region):
    model = welko.anthropic_aws("ak", region, "claude-sonnet-4-5")
    with pytest.raises(welko.InvalidArgumentError):
        model.generate_text('"hi"', NO_RETRY)


@pytest.mark.parametrize("base_url", ["{url}/%zz", "{url}/v1%4", "http://127.0.0.1:99999"],
                         ids=["zz", "cut-escape", "port"])
def test_aws_base_url_that_does_not_parse_fails_before_sending(mock, base_url):
    model = welko.anthropic_aws("ak", "us-east-1", "m", base_url=base_url.format(url=mock.url))
    for call in (lambda: model.generate_text('"hi"', NO_RETRY),
                 lambda: next(model.stream_text('"hi"', NO_RETRY))):
        with pytest.raises(welko.InvalidArgumentError, match="invalid base URL"):
            call()
    assert mock.requests() == []


@pytest.mark.parametrize("body,headers,message,code,request_id", [
    ({"message": "The security token included in the request is invalid."},
     [["x-amzn-ErrorType", "UnrecognizedClientException:http://internal.amazon.com/coral/"],
      ["x-amzn-RequestId", "9f2c-aws"]],
     "The security token included in the request is invalid.", "UnrecognizedClientException",
     "9f2c-aws"),
    ({"Message": "User is not authorized"}, [["x-amzn-errortype", "AccessDeniedException"]],
     "User is not authorized", "AccessDeniedException", None),
    (json.loads((FIXTURES / "error_invalid_request.json").read_text()),
     [["x-amzn-errortype", "ValidationException"], ["request-id", "req_011"]],
     "max_tokens: must be positive", "invalid_request_error", "req_011"),
], ids=["aws-shape", "aws-capital-message", "anthropic-shape-wins"])
def test_aws_errors_in_either_shape(mock, body, headers, message, code, request_id):
    model = welko.anthropic_aws("ak", "us-east-1", "claude-sonnet-4-5", base_url=mock.url)
    response = message_response(body, status=403)
    response["headers"] = [["content-type", "application/json"]] + headers
    mock.enqueue(response, times=2)
    for call in (lambda: model.generate_text('"hi"', NO_RETRY),
                 lambda: next(model.stream_text('"hi"', NO_RETRY))):
        with pytest.raises(welko.APICallError) as e:
            call()
        assert str(e.value).endswith(message)
        assert (e.value.status, e.value.provider_code, e.value.request_id) == (
            403, code, request_id)


def test_aws_sigv4_vector_matches_botocore():
    """The Authorization the C++ signer gives for the vector (the GoogleTest
    AnthropicAwsHeaders.SignsWithSigv4 checks it) is the one botocore's SigV4Auth computes for the
    same request, with botocore's clock frozen at the request's X-Amz-Date."""
    botocore_auth = pytest.importorskip("botocore.auth")
    import hashlib
    from unittest import mock as um
    from urllib.parse import urlsplit
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    v = fixture("aws_sigv4_vector.json")
    when = datetime.datetime.strptime(v["amz_date"], "%Y%m%dT%H%M%SZ")
    body = v["body"].encode()
    request = AWSRequest(method="POST", url=v["url"], data=body)
    request.headers["host"] = urlsplit(v["url"]).hostname
    request.headers["x-amz-content-sha256"] = hashlib.sha256(body).hexdigest()
    request.headers["anthropic-version"] = "2023-06-01"
    request.headers["anthropic-workspace-id"] = v["workspace_id"]
    for name, value in v["call_headers"]:
        request.headers[name] = value
    creds = Credentials(v["access_key_id"], v["secret_access_key"], v["session_token"])
    with um.patch.object(botocore_auth, "get_current_datetime", return_value=when):
        botocore_auth.SigV4Auth(creds, "aws-external-anthropic", v["region"]).add_auth(request)
    assert request.headers["X-Amz-Date"] == v["amz_date"]
    assert request.headers["Authorization"] == v["expected_authorization"]
