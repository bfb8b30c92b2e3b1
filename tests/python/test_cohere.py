"""The Cohere v2 chat adapter from Python against a local server: exact request bodies, answers
mapped from canned fixtures (validated with the cohere SDK's own types), the streamed event
sequence from message-start to message-end, and the failures."""

import base64
import json
import pathlib
import typing

import pytest

import welko

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "cohere"
NO_RETRY = {"max_retries": 0}


def fixture(name):
    return (FIXTURES / name).read_text()


def json_reply(body, status=200):
    return {"status": status, "headers": [["content-type", "application/json"]], "body": body}


def sse(events, done=False, after="end", delay_ms=0):
    """Cohere's framing: an "event:" line naming the type, then the data line."""
    chunks = []
    for e in events:
        if isinstance(e, str):
            chunks.append({"data": f"data: {e}\n\n", "delay_ms": delay_ms})
        else:
            chunks.append({"data": f"event: {e.get('type')}\ndata: {json.dumps(e)}\n\n",
                           "delay_ms": delay_ms})
    if done:
        chunks.append({"data": "data: [DONE]\n\n", "delay_ms": delay_ms})
    return {"status": 200, "headers": [["content-type", "text/event-stream"]], "chunks": chunks,
            "after": after}


@pytest.fixture
def model(mock):
    return welko.cohere("co-key", "command-a-03-2025", base_url=mock.url + "/v2/")


def header(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


# --- Whole answers -------------------------------------------------------------------------------

CONVERSATION = [
    {"role": "system", "content": "Answer from the documents."},
    {"role": "user", "content": [
        {"type": "text", "text": "Which penguin is tallest?"},
        {"type": "file", "data": list(b"Emperor penguins are the tallest."),
         "media_type": "text/plain", "filename": "penguins.txt"},
        {"type": "file", "data": list(b"\x89PNG"), "media_type": "image/png"},
    ]},
    {"role": "assistant", "content": [
        {"type": "text", "text": "Let me look."},
        {"type": "tool_call", "tool_call_id": "c1", "tool_name": "search",
         "input": {"q": "tallest penguin"}},
    ]},
    {"role": "tool", "content": [
        {"type": "tool_result", "tool_call_id": "c1", "tool_name": "search",
         "result": {"hits": 1}},
    ]},
]

OPTIONS = {
    "max_retries": 0, "max_output_tokens": 300, "temperature": 0.3, "top_p": 0.75, "top_k": 40.5,
    "seed": 7, "stop_sequences": ["END"], "frequency_penalty": 0.1, "presence_penalty": 0.2,
    "reasoning": "high",
    "tools": [{"type": "function", "name": "search", "description": "Search the web",
               "input_schema": {"type": "object", "properties": {"q": {"type": "string"}}}},
              {"type": "provider", "id": "cohere.web_search", "name": "web", "args": {}}],
    "tool_choice": "required",
    "headers": {"X-Client-Name": "welko-tests"},
}

EXPECTED_BODY = (
    '{"model":"command-a-03-2025","messages":['
    '{"role":"system","content":"Answer from the documents."},'
    '{"role":"user","content":[{"type":"text","text":"Which penguin is tallest?"},'
    '{"type":"image_url","image_url":{"url":"data:image/png;base64,' +
    base64.b64encode(b"\x89PNG").decode() + '"}}]},'
    '{"role":"assistant","tool_calls":[{"id":"c1","type":"function",'
    '"function":{"name":"search","arguments":"{\\"q\\":\\"tallest penguin\\"}"}}]},'
    '{"role":"tool","content":"{\\"hits\\":1}","tool_call_id":"c1"}],'
    '"documents":[{"data":{"text":"Emperor penguins are the tallest.","title":"penguins.txt"}}],'
    '"max_tokens":300,"temperature":0.3,"p":0.75,"k":40.5,"seed":7,"stop_sequences":["END"],'
    '"frequency_penalty":0.1,"presence_penalty":0.2,'
    '"tools":[{"type":"function","function":{"name":"search","parameters":{"type":"object",'
    '"properties":{"q":{"type":"string"}}},"description":"Search the web"}}],'
    '"tool_choice":"REQUIRED","thinking":{"type":"enabled","token_budget":19661}}')


def validate_request_body(body):
    """Each member the SDK has a request model for must validate against it."""
    cohere = pytest.importorskip("cohere")
    pydantic = pytest.importorskip("pydantic")
    pydantic.TypeAdapter(typing.List[cohere.ChatMessageV2]).validate_python(body["messages"])
    if "documents" in body:
        pydantic.TypeAdapter(typing.List[cohere.V2ChatRequestDocumentsItem]).validate_python(
            body["documents"])
    if "tools" in body:
        pydantic.TypeAdapter(typing.List[cohere.ToolV2]).validate_python(body["tools"])
    if "thinking" in body:
        cohere.Thinking.model_validate(body["thinking"])
    if "response_format" in body:
        pydantic.TypeAdapter(cohere.ResponseFormatV2).validate_python(body["response_format"])


def test_generate_sends_the_exact_v2_body_and_maps_citations(mock, model):
    mock.enqueue(json_reply(fixture("chat_citations.json")))
    out = json.loads(model.generate_text(json.dumps(CONVERSATION), json.dumps(OPTIONS)))
    (req,) = mock.requests()
    assert req["method"] == "POST" and req["path"] == "/v2/chat"
    assert header(req, "Authorization") == ["Bearer co-key"]
    assert header(req, "X-Client-Name") == ["welko-tests"]
    assert header(req, "Content-Type") == ["application/json"]
    assert req["body"] == EXPECTED_BODY
    validate_request_body(json.loads(req["body"]))

    assert out["text"] == "The tallest penguin is the emperor penguin."
    assert out["warnings"] == [
        {"Unsupported": {"feature": "provider-defined tool cohere.web_search", "details": None}}]
    assert out["sources"] == [
        {"id": "citation-0", "source_type": "document", "title": "Penguins"},
        {"id": "citation-1", "source_type": "document", "title": "Document"}]
    first = out["raw"]["content"][1]["Source"]["provider_metadata"]["cohere"]
    assert list(first) == ["start", "end", "text", "sources", "citationType"]
    assert first["citationType"] == "TEXT_CONTENT" and first["start"] == 25
    assert out["finish_reason"] == {"unified": "stop", "raw": "COMPLETE"}
    # Counted from usage.tokens; billed_units never used.
    assert out["usage"] == {"input_tokens": {"total": 812, "no_cache": 812},
                            "output_tokens": {"total": 60},
                            "raw": {"input_tokens": 812, "output_tokens": 60}}
    # The v2 answer's id is "id" (it carries no "generation_id").
    assert out["response"] == {"id": "5a50480a-cf52-46f0-af01-53d18539bd31", "timestamp": None,
                               "model_id": None}


# chat_documents_v2.json and events_citations_v2.json: the /v2/chat x-fern-examples of
# cohere-ai/cohere-developer-experience (snippets/snippets/responses/chat-v2-post/documents.yaml,
# its first two citations kept, and stream-documents.yaml), as JSON.
def test_v2_reply_id_and_citations_whole_and_streamed(mock, model):
    whole = json.loads(fixture("chat_documents_v2.json"))
    mock.enqueue(json_reply(json.dumps(whole)))
    out = json.loads(model.generate_text('"Who is more popular?"', json.dumps(NO_RETRY)))
    assert out["response"]["id"] == "c14c80c3-18eb-4519-9460-6c92edd8cfb4"
    assert [s["title"] for s in out["sources"]] == [
        "CSPC: NSYNC Popularity Analysis - ChartMasters",
        "CSPC: Backstreet Boys Popularity Analysis - ChartMasters"]

    events = json.loads(fixture("events_citations_v2.json"))
    mock.enqueue(sse(events))
    got = parts(model.stream_text('"Who is more popular?"', json.dumps(NO_RETRY)))
    assert got[1]["ResponseMetadata"]["id"] == "8268c123-8264-4046-afd9-ae3d328f85f3"
    streamed = [p["Source"] for p in got if "Source" in p]
    assert [next(iter(p)) for p in got].index("Source") == 5  # after " Nsync", as it came
    # The stream's citation gives the Source a whole reply gives for it.
    whole["message"]["citations"] = [events[4]["delta"]["message"]["citations"]]
    mock.enqueue(json_reply(json.dumps(whole)))
    out = json.loads(model.generate_text('"Who is more popular?"', json.dumps(NO_RETRY)))
    assert streamed == [c["Source"] for c in out["raw"]["content"] if "Source" in c]
    assert streamed[0]["id"] == "citation-0" and streamed[0]["provider_metadata"]["cohere"][
        "text"] == "Nsync"


def test_generate_maps_tool_calls_and_thinking(mock, model):
    mock.enqueue(json_reply(fixture("chat_tool_calls.json")))
    out = json.loads(model.generate_text('"weather in Toronto?"', json.dumps(NO_RETRY)))
    assert out["finish_reason"] == {"unified": "tool-calls", "raw": "TOOL_CALL"}
    calls = [c["ToolCall"] for c in out["raw"]["content"]]
    assert calls == [
        {"tool_call_id": "get_weather_x8cxd9cb7c0e", "tool_name": "get_weather",
         "input": {"location": "Toronto"}},
        {"tool_call_id": "get_time_4n7d9ab2k1q5", "tool_name": "get_time", "input": {}}]
    assert out["text"] == ""  # the tool plan is not text

    mock.enqueue(json_reply(fixture("chat_thinking.json")))
    out = json.loads(model.generate_text('"17*3"', json.dumps(dict(NO_RETRY, reasoning="none"))))
    assert out["reasoning_text"] == "17 times 3 is 51." and out["text"] == "51"
    assert out["finish_reason"] == {"unified": "length", "raw": "MAX_TOKENS"}
    body = json.loads(mock.requests()[1]["body"])
    assert body["thinking"] == {"type": "disabled"}
    validate_request_body(body)


def test_thinking_budget_from_provider_options_wins(mock, model):
    mock.enqueue(json_reply(fixture("chat_thinking.json")))
    opts = dict(NO_RETRY, reasoning="low", response_format={"Json": {}},
                provider_options={"cohere": {"thinking": {"tokenBudget": 500}}})
    model.generate_text('"x"', json.dumps(opts))
    body = mock.requests()[0]["body"]
    assert body.endswith('"response_format":{"type":"json_object","json_schema":null},'
                         '"thinking":{"type":"enabled","token_budget":500}}')
    validate_request_body(json.loads(body))


@pytest.mark.parametrize("base_url,path", [("/v2", "/v2/chat"), ("/v2/", "/v2/chat"),
                                           ("/v2//", "/v2//chat")], ids=["plain", "slash", "two"])
def test_base_url_loses_one_trailing_slash(mock, base_url, path):
    m = welko.cohere("k", "command-r", mock.url + base_url)
    mock.enqueue(json_reply(fixture("chat_thinking.json")))
    m.generate_text('"x"', json.dumps(NO_RETRY))
    assert mock.requests()[0]["path"] == path


def test_factory_arguments():
    assert type(welko.cohere("", "m")) is welko.Model
    assert type(welko.cohere("k", "m", None)) is welko.Model
    with pytest.raises(TypeError) as e:
        welko.cohere("k", 5)
    assert str(e.value).startswith("argument 'model_id': ")
    with pytest.raises(TypeError):
        welko.cohere("k")


ERRORS = [
    ("status with message", json_reply(fixture("error_body.json"), 400), welko.APICallError,
     "invalid request: messages must not be empty"),
    ("status without JSON", {"status": 503, "body": "upstream down"}, welko.APICallError,
     "upstream down"),
    ("not JSON", json_reply("<html>"), welko.JSONParseError, "expected value at line 1 column 1"),
    ("wrong shape", json_reply('{"message":{"role":"assistant"},"usage":{}}'),
     welko.InvalidResponseDataError, "missing field `tokens` at line 1 column 42"),
    ("arguments object", json_reply(
        '{"message":{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"n",'
        '"arguments":{}}}]},"finish_reason":"TOOL_CALL","usage":{"tokens":'
        '{"input_tokens":1,"output_tokens":1}}}'),
     welko.InvalidResponseDataError, "invalid type: map, expected a string"),
]


@pytest.mark.parametrize("name,reply,cls,text", ERRORS, ids=[e[0] for e in ERRORS])
def test_generate_errors(mock, model, name, reply, cls, text):
    mock.enqueue(reply)
    with pytest.raises(cls) as e:
        model.generate_text('"hi"', json.dumps(NO_RETRY))
    assert text in str(e.value)
    assert len(mock.requests()) == 1  # max_retries 0: one attempt, also for a 503
    if cls is welko.APICallError:
        assert e.value.status == reply["status"]


@pytest.mark.parametrize("name,value", [("X-Bad", "a\r\nInjected: 1"), ("X-Nul", "a\x00b"),
                                        ("Bad Name", "v")], ids=["crlf", "nul", "name"])
def test_call_headers_go_through_the_transport_checks(mock, model, name, value):
    with pytest.raises(welko.InvalidArgumentError) as e:
        model.generate_text('"hi"', json.dumps(dict(NO_RETRY, headers={name: value})))
    assert "[REDACTED]" in str(e.value) or "invalid header name" in str(e.value)
    assert value not in str(e.value) or name == "Bad Name"
    with pytest.raises(welko.InvalidArgumentError):
        list(model.stream_text('"hi"', json.dumps(dict(NO_RETRY, headers={name: value}))))
    assert mock.requests() == []


# --- Streams -------------------------------------------------------------------------------------

def parts(iterator):
    return [json.loads(p) for p in iterator]


def kinds(items):
    return [next(iter(p)) for p in items]


FINISH_COMPLETE = {"Finish": {
    "finish_reason": {"unified": "stop", "raw": "COMPLETE"},
    "usage": {"input_tokens": {"total": 69, "no_cache": 69}, "output_tokens": {"total": 2},
              "raw": {"input_tokens": 69, "output_tokens": 2}},
    "provider_metadata": {"cohere": {}}}}
FINISH_ERROR = {"Finish": {
    "finish_reason": {"unified": "error", "raw": None},
    "usage": {"input_tokens": {"total": None}, "output_tokens": {"total": None}},
    "provider_metadata": {"cohere": {}}}}
ENDED_EARLY = {"Error": {"error": {
    "InvalidResponseData": "stream ended before the response was complete"}}}


def test_stream_from_message_start_to_message_end(mock, model):
    events = json.loads(fixture("events_text.json"))
    mock.enqueue(sse(events))
    got = parts(model.stream_text('"hi"', json.dumps(NO_RETRY)))
    assert got == [
        {"StreamStart": {"warnings": []}},
        {"ResponseMetadata": {"id": "29f14a5a-11de-4cae-9800-25e4747408ea", "timestamp": None,
                              "model_id": None}},
        {"TextStart": {"id": "0"}},
        {"TextDelta": {"id": "0", "delta": "Hello"}},
        {"TextDelta": {"id": "0", "delta": " there!"}},
        {"Source": {"id": "citation-0", "source_type": "document", "url": None,
                    "title": "Document", "provider_metadata": {"cohere": {
                        "start": 0, "end": 5, "text": "Hello",
                        "sources": events[4]["delta"]["message"]["citations"]["sources"],
                        "citationType": "TEXT_CONTENT"}}}},
        {"TextEnd": {"id": "0"}},
        FINISH_COMPLETE,
    ]
    body = mock.requests()[0]["body"]
    assert body == (
        '{"model":"command-a-03-2025","messages":[{"role":"user","content":"hi"}],"stream":true}')
    validate_request_body(json.loads(body))


def test_counts_written_as_whole_floats(mock, model):
    # The service's reference (the /v2/chat examples of cohere-ai/cohere-developer-experience's
    # OpenAPI file) writes token counts as floats, 1661.0, and the SDK types them as floats.
    mock.enqueue(json_reply(fixture("chat_float_counts.json")))
    out = json.loads(model.generate_text('"hi"', json.dumps(NO_RETRY)))
    assert out["text"] == "LLMs stand for Large Language Models."
    assert out["usage"]["input_tokens"]["total"] == 1661
    assert out["usage"]["output_tokens"]["total"] == 172
    events = json.loads(fixture("events_text.json"))
    events[-1]["delta"]["usage"] = {"billed_units": {"input_tokens": 17.0, "output_tokens": 2.0},
                                    "tokens": {"input_tokens": 1661.0, "output_tokens": 2.0}}
    mock.enqueue(sse(events))
    got = parts(model.stream_text('"hi"', json.dumps(NO_RETRY)))
    assert [next(iter(p)) for p in got if "Error" in p] == []
    assert got[-1]["Finish"]["usage"]["input_tokens"]["total"] == 1661
    # A fraction still fails, as an integer count out of range does.
    events[-1]["delta"]["usage"]["tokens"]["input_tokens"] = 1661.5
    mock.enqueue(sse(events))
    got = parts(model.stream_text('"hi"', json.dumps(NO_RETRY)))
    assert "floating point `1661.5`, expected u32" in json.dumps(got[-2]["Error"])


def test_stream_thinking_and_tool_call(mock, model):
    mock.enqueue(sse(json.loads(fixture("events_thinking_tools.json"))))
    got = parts(model.stream_text('"weather?"', json.dumps(NO_RETRY)))
    assert kinds(got) == ["StreamStart", "ResponseMetadata", "ReasoningStart", "ReasoningDelta",
                          "ReasoningEnd", "ToolInputStart", "ToolInputDelta", "ToolInputDelta",
                          "ToolInputEnd", "ToolCall", "Finish"]
    assert got[3]["ReasoningDelta"]["id"] == "reasoning-0"
    assert got[5]["ToolInputStart"] == {"id": "get_weather_1byjy32y4hvq",
                                        "tool_name": "get_weather"}
    assert got[9]["ToolCall"] == {"tool_call_id": "get_weather_1byjy32y4hvq",
                                  "tool_name": "get_weather", "input": {"location": "Toronto"}}
    assert got[10]["Finish"]["finish_reason"] == {"unified": "tool-calls", "raw": "TOOL_CALL"}


def test_done_line_after_message_end_ends_a_complete_stream(mock, model):
    events = json.loads(fixture("events_text.json"))
    mock.enqueue(sse(events, done=True))
    got = parts(model.stream_text('"hi"', json.dumps(NO_RETRY)))
    assert got[-1] == FINISH_COMPLETE and "Error" not in kinds(got)


CUT_STREAMS = [
    ("body ends without message-end", lambda ev: sse(ev[:4], after="close")),
    ("connection reset", lambda ev: sse(ev[:4], after="reset", delay_ms=50)),
    ("[DONE] before message-end", lambda ev: sse(ev[:4] + ["[DONE]"] + ev[4:])),
    ("no data at all", lambda ev: sse([])),
]


@pytest.mark.parametrize("name,script", CUT_STREAMS, ids=[c[0] for c in CUT_STREAMS])
def test_a_cut_stream_is_an_error_not_a_stop(mock, model, name, script):
    mock.enqueue(script(json.loads(fixture("events_text.json"))))
    got = parts(model.stream_text('"hi"', json.dumps(NO_RETRY)))
    assert got[-1] == FINISH_ERROR
    errors = [p for p in got if "Error" in p]
    assert len(errors) == 1
    if name != "connection reset":
        assert errors[0] == ENDED_EARLY
    else:
        assert "InvalidResponseData" in errors[0]["Error"]["error"]


def test_event_data_that_is_not_json_fails_the_stream(mock, model):
    events = json.loads(fixture("events_text.json"))
    mock.enqueue(sse(events[:2] + ["{oops"] + events[2:]))
    got = parts(model.stream_text('"hi"', json.dumps(NO_RETRY)))
    assert kinds(got) == ["StreamStart", "ResponseMetadata", "TextStart", "Error", "Finish"]
    assert got[3] == {"Error": {"error": {"JsonParse": "key must be a string at line 1 column 2"}}}
    assert got[4] == FINISH_ERROR


def test_stream_open_failure_raises_at_first_next(mock, model):
    mock.enqueue(json_reply(fixture("error_body.json"), 429))
    it = model.stream_text('"hi"', json.dumps(NO_RETRY))
    with pytest.raises(welko.APICallError) as e:
        next(it)
    assert e.value.status == 429
    assert "invalid request: messages must not be empty" in str(e.value)
    with pytest.raises(StopIteration):
        next(it)


def test_consume_stream_text_collects_the_stream(mock, model):
    mock.enqueue(sse(json.loads(fixture("events_text.json"))))
    out = json.loads(model.consume_stream_text('"hi"', json.dumps(NO_RETRY)))
    assert out["text"] == "Hello there!"
    assert out["finish_reason"] == {"unified": "stop", "raw": "COMPLETE"}


# --- The fixtures are answers the real service could give ----------------------------------------

FINISH_REASONS = {"COMPLETE", "STOP_SEQUENCE", "MAX_TOKENS", "TOOL_CALL", "ERROR", "TIMEOUT"}


@pytest.mark.parametrize("name", ["chat_citations.json", "chat_tool_calls.json",
                                  "chat_thinking.json", "chat_float_counts.json",
                                  "chat_documents_v2.json"])
def test_response_fixtures_are_v2_chat_responses(name):
    cohere = pytest.importorskip("cohere")
    pydantic = pytest.importorskip("pydantic")
    data = json.loads(fixture(name))
    response = pydantic.TypeAdapter(cohere.V2ChatResponse).validate_python(data)
    # The SDK's finish-reason type also admits any value: hold it to the known ones.
    assert response.finish_reason in FINISH_REASONS


EVENT_TYPES = {
    "message-start": "MessageStartV2ChatStreamResponse",
    "content-start": "ContentStartV2ChatStreamResponse",
    "content-delta": "ContentDeltaV2ChatStreamResponse",
    "content-end": "ContentEndV2ChatStreamResponse",
    "tool-plan-delta": "ToolPlanDeltaV2ChatStreamResponse",
    "tool-call-start": "ToolCallStartV2ChatStreamResponse",
    "tool-call-delta": "ToolCallDeltaV2ChatStreamResponse",
    "tool-call-end": "ToolCallEndV2ChatStreamResponse",
    "citation-start": "CitationStartV2ChatStreamResponse",
    "citation-end": "CitationEndV2ChatStreamResponse",
    "message-end": "MessageEndV2ChatStreamResponse",
}


@pytest.mark.parametrize("name", ["events_text.json", "events_thinking_tools.json",
                                  "events_citations_v2.json"])
def test_event_fixtures_are_v2_stream_events(name):
    cohere = pytest.importorskip("cohere")
    events = json.loads(fixture(name))
    assert events[0]["type"] == "message-start" and events[-1]["type"] == "message-end"
    for event in events:
        cls = getattr(cohere, EVENT_TYPES[event["type"]])
        cls.model_validate(event)
        if event["type"] == "message-end":
            assert event["delta"]["finish_reason"] in FINISH_REASONS


def test_error_fixture_has_a_message():
    assert isinstance(json.loads(fixture("error_body.json"))["message"], str)
