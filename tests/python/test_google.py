"""The `google` (Gemini API) and `vertex` chat models against a local server: URLs, headers, exact
request bodies, whole answers, streams, and the canned answers checked by the google-genai SDK."""

import base64
import json
import os

import pytest

import welko
from conftest import ROOT, sse_response

NO_RETRY = json.dumps({"max_retries": 0})
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "google")


def fixture(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return json.load(f)


def json_reply(body, status=200, headers=()):
    return {"status": status,
            "headers": [["content-type", "application/json"], *headers],
            "body": body if isinstance(body, str) else json.dumps(body)}


def events_reply(events, **kw):
    return sse_response(events, done=False, **kw)


def headers_of(req):
    return [(k.lower(), v) for k, v in req["headers"]]


def kinds(items):
    return [next(iter(json.loads(i))) for i in items]


@pytest.fixture
def gemini(mock):
    return welko.google("g-key", "gemini-2.5-flash", base_url=mock.url + "/v1beta/")


# --- generate ---------------------------------------------------------------------------------------

def test_generate_text_request_and_result(mock, gemini):
    mock.enqueue(json_reply(fixture("generate_text.json")))
    out = json.loads(gemini.generate_text(json.dumps([
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": "Say hi"}]), json.dumps({"max_retries": 0, "temperature": 0.5,
                                                              "max_output_tokens": 64})))
    (req,) = mock.requests()
    assert req["method"] == "POST"
    assert req["path"] == "/v1beta/models/gemini-2.5-flash:generateContent"
    headers = headers_of(req)
    assert ("x-goog-api-key", "g-key") in headers and ("content-type", "application/json") in headers
    assert "g-key" not in req["path"] and not any(k == "authorization" for k, _ in headers)
    assert req["body"] == (
        '{"contents":[{"role":"user","parts":[{"text":"Say hi"}]}],'
        '"systemInstruction":{"parts":[{"text":"Be brief."}]},'
        '"generationConfig":{"maxOutputTokens":64,"temperature":0.5}}')

    assert out["text"] == "Hello there!"
    raw = out["raw"]
    assert raw["finish_reason"] == {"unified": "stop", "raw": "STOP"}
    assert raw["usage"]["input_tokens"] == {"total": 5, "no_cache": 5, "cache_read": 0}
    assert raw["usage"]["output_tokens"] == {"total": 3}
    assert raw["response"] == {"id": "resp-1", "timestamp": None, "model_id": "gemini-2.5-flash"}
    meta = raw["provider_metadata"]["google"]
    assert list(meta) == ["promptFeedback", "groundingMetadata", "urlContextMetadata",
                          "safetyRatings", "usageMetadata", "finishMessage"]
    assert meta["safetyRatings"] == [{"category": "HARM_CATEGORY_HARASSMENT",
                                      "probability": "NEGLIGIBLE"}]
    assert meta["usageMetadata"]["promptTokensDetails"] == [{"modality": "TEXT", "tokenCount": 5}]
    assert meta["promptFeedback"] is None and meta["finishMessage"] is None


def test_generate_whole_answer_parts(mock, gemini):
    mock.enqueue(json_reply(fixture("generate_parts.json")))
    raw = json.loads(gemini.generate_text('"go"', NO_RETRY))["raw"]
    assert raw["content"] == [
        {"Reasoning": {"text": "Let me think.",
                       "provider_metadata": {"google": {"thoughtSignature": "c2lnLTE="}}}},
        {"Text": {"text": "Here is the plan."}},
        {"ToolCall": {"tool_call_id": "call-2", "tool_name": "code_execution",
                      "input": {"language": "PYTHON", "code": "print(6 * 7)"}}},
        {"ToolResult": {"tool_call_id": "call-2", "tool_name": "code_execution",
                        "result": {"outcome": "OUTCOME_OK", "output": "42\n"}}},
        {"File": {"data": {"Data": {"data": {"Base64": "iVBORw0KGgo="}}}, "media_type": "image/png"}},
        {"ToolCall": {"tool_call_id": "fc-1", "tool_name": "get_weather", "input": {"city": "Paris"},
                      "thought_signature": "c2lnLTI=",
                      "provider_metadata": {"google": {"thoughtSignature": "c2lnLTI="}}}},
        {"Source": {"id": "0", "source_type": "url", "url": "https://example.com/a",
                    "title": "Example A"}},
        {"Source": {"id": "1", "source_type": "document", "url": None, "title": "Doc"}},
    ]
    assert raw["finish_reason"] == {"unified": "tool-calls", "raw": "STOP"}
    assert raw["usage"]["input_tokens"] == {"total": 100, "no_cache": 60, "cache_read": 40}
    assert raw["usage"]["output_tokens"] == {"total": 15}
    meta = raw["provider_metadata"]["google"]
    assert meta["finishMessage"] == "done" and meta["promptFeedback"] == {"safetyRatings": []}
    assert meta["groundingMetadata"]["webSearchQueries"] == ["weather paris"]
    assert meta["urlContextMetadata"]["urlMetadata"][0]["retrievedUrl"] == "https://example.com/a"
    assert meta["usageMetadata"]["trafficType"] == "ON_DEMAND"


@pytest.mark.parametrize("body,cls,text", [
    ("{}", welko.InvalidResponseDataError, "invalid response data: no candidates in response"),
    ('{"candidates":[],"promptFeedback":{"blockReason":"SAFETY"}}', welko.InvalidResponseDataError,
     "invalid response data: no candidates in response"),
    ('{"candidates":null}', welko.InvalidResponseDataError,
     "invalid response data: invalid type: null, expected a sequence at line 1 column 18"),
    ('{"candidates":[]}x', welko.JSONParseError,
     "JSON parse error: trailing characters at line 1 column 18"),
], ids=["empty", "blocked", "null-candidates", "trailing"])
def test_generate_unreadable_answers(mock, gemini, body, cls, text):
    mock.enqueue(json_reply(body))
    with pytest.raises(cls) as e:
        gemini.generate_text('"x"', NO_RETRY)
    assert str(e.value) == text


def test_error_body_and_retry_rule(mock, gemini):
    error = fixture("error_body.json")
    mock.enqueue(json_reply(error, status=429))
    with pytest.raises(welko.APICallError) as e:
        gemini.generate_text('"x"', NO_RETRY)
    assert e.value.status == 429 and e.value.retryable is True
    assert e.value.provider_code == "RESOURCE_EXHAUSTED"
    assert str(e.value) == "API call error: HTTP 429: Resource has been exhausted (e.g. check quota)."

    mock.clear()
    mock.enqueue(json_reply({"error": {"code": 400, "message": "bad", "status": "INVALID_ARGUMENT"}},
                            status=400))
    with pytest.raises(welko.APICallError) as e:
        gemini.generate_text('"x"', json.dumps({"max_retries": 2}))
    assert e.value.retryable is False and len(mock.requests()) == 1

    mock.clear()
    mock.enqueue(json_reply({"error": {"code": 503, "message": "later", "status": "UNAVAILABLE"}},
                            status=503))
    mock.enqueue(json_reply(fixture("generate_text.json")))
    out = json.loads(gemini.generate_text('"x"', json.dumps({"max_retries": 1})))
    assert out["text"] == "Hello there!" and len(mock.requests()) == 2


def test_call_headers_and_warnings(mock):
    model = welko.google("g-key", "gemini-1.5-pro", base_url=mock.url)
    mock.enqueue(json_reply(fixture("generate_text.json")))
    out = json.loads(model.generate_text('"x"', json.dumps({
        "max_retries": 0, "headers": {"x-goog-api-key": "override", "x-extra": "1"},
        "tools": [{"type": "provider", "id": "google.google_search", "name": "s", "args": {}}]})))
    (req,) = mock.requests()
    headers = headers_of(req)
    assert ("x-goog-api-key", "override") in headers and ("x-extra", "1") in headers
    assert not any(v == "g-key" for _, v in headers)
    names = [k for k, _ in headers]
    assert names.index("content-type") > max(names.index("x-goog-api-key"), names.index("x-extra"))
    assert out["warnings"] == [{"Unsupported": {
        "feature": "provider-defined tool google.google_search",
        "details": "Google Search requires Gemini 2.0 or newer."}}]
    assert "tools" not in json.loads(req["body"])


@pytest.mark.parametrize("model_id,path", [
    ("gemini-2.5-flash", "/models/gemini-2.5-flash:generateContent"),
    ("models/gemini-2.5-flash", "/models/gemini-2.5-flash:generateContent"),
    ("tunedModels/my-model-1", "/tunedModels/my-model-1:generateContent"),
    ("a b?c#d%e", "/models/a%20b%3Fc%23d%25e:generateContent"),
    ("models/x\u00e9", "/models/x%C3%A9:generateContent"),
], ids=["plain", "models-prefix", "tuned", "query-chars", "non-ascii"])
def test_model_path_is_encoded(mock, model_id, path):
    model = welko.google("k", model_id, base_url=mock.url)
    mock.enqueue(json_reply(fixture("generate_text.json")))
    model.generate_text('"x"', NO_RETRY)
    assert mock.requests()[0]["path"] == path


@pytest.mark.parametrize("model_id", ["..", "models/../files", "./x", "models/."])
def test_dot_segments_are_refused_before_sending(mock, model_id):
    model = welko.google("k", model_id, base_url=mock.url)
    with pytest.raises(welko.InvalidArgumentError):
        model.generate_text('"x"', NO_RETRY)
    with pytest.raises(welko.InvalidArgumentError):
        next(model.stream_text('"x"', NO_RETRY))
    assert mock.requests() == []


def test_factory_arguments():
    with pytest.raises(TypeError):
        welko.google("k", 5)
    with pytest.raises(TypeError):
        welko.vertex("t", "p", "us-central1")
    assert type(welko.google("k", "m", None)) is welko.Model


# --- stream -----------------------------------------------------------------------------------------

USAGE_3_2 = ('{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":null,'
             '"cachedContentTokenCount":null,"thoughtsTokenCount":null,"trafficType":null,'
             '"serviceTier":null,"promptTokensDetails":null,"candidatesTokensDetails":null}')


def test_stream_text_exact_parts_and_request(mock, gemini):
    mock.enqueue(events_reply(fixture("stream_text.json")))
    parts = list(gemini.stream_text('"hi"', NO_RETRY))
    assert parts == [
        '{"StreamStart":{"warnings":[]}}',
        '{"ResponseMetadata":{"id":"r1","timestamp":null,"model_id":"m1"}}',
        '{"TextStart":{"id":"0"}}',
        '{"TextDelta":{"id":"0","delta":"Hel"}}',
        '{"TextDelta":{"id":"0","delta":"lo"}}',
        '{"TextEnd":{"id":"0"}}',
        '{"Finish":{"finish_reason":{"unified":"stop","raw":"STOP"},"usage":{"input_tokens":'
        '{"total":3,"no_cache":3,"cache_read":0},"output_tokens":{"total":2},"raw":' + USAGE_3_2 +
        '},"provider_metadata":{"google":{"promptFeedback":null,"groundingMetadata":null,'
        '"urlContextMetadata":null,"safetyRatings":null,"usageMetadata":' + USAGE_3_2 +
        ',"finishMessage":null}}}}',
    ]
    (req,) = mock.requests()
    assert req["path"] == "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"
    assert "g-key" not in req["path"] and ("x-goog-api-key", "g-key") in headers_of(req)
    assert req["body"] == '{"contents":[{"role":"user","parts":[{"text":"hi"}]}]}'


def test_stream_parts_across_events(mock, gemini):
    mock.enqueue(events_reply(fixture("stream_parts.json")))
    items = [json.loads(p) for p in gemini.stream_text('"go"', NO_RETRY)]
    assert [next(iter(i)) for i in items] == [
        # A chunk's sources come before its parts: the reasoning block closes at the next text.
        "StreamStart", "ResponseMetadata", "ReasoningStart", "ReasoningDelta", "Source",
        "ReasoningEnd", "TextStart", "TextDelta", "ToolInputStart", "ToolInputDelta", "ToolInputEnd",
        "ToolCall", "TextDelta", "Source", "ToolCall", "ToolResult", "TextEnd", "File", "TextStart",
        "TextDelta", "TextEnd", "Finish"]
    by_kind = lambda k: [i[k] for i in items if k in i]
    assert by_kind("ReasoningStart")[0] == {"id": "0", "provider_metadata":
                                            {"google": {"thoughtSignature": "c2ln"}}}
    assert [s["id"] for s in by_kind("Source")] == ["0", "2"]  # the repeated URL is skipped
    assert [s["url"] for s in by_kind("Source")] == ["https://a.example", "https://b.example"]
    calls = by_kind("ToolCall")
    assert calls[0]["tool_call_id"] == "call-2" and calls[0]["input"] == {"a": 1}
    assert calls[1]["tool_call_id"] == "call-3" and calls[1]["tool_name"] == "code_execution"
    assert by_kind("ToolResult")[0]["tool_call_id"] == "call-3"
    assert [t["id"] for t in by_kind("TextStart")] == ["1", "4"]
    finish = items[-1]["Finish"]
    assert finish["finish_reason"] == {"unified": "tool-calls", "raw": "STOP"}
    assert finish["usage"]["output_tokens"] == {"total": 6}
    meta = finish["provider_metadata"]["google"]
    assert meta["finishMessage"] == "ok" and meta["safetyRatings"][0]["probability"] == "NEGLIGIBLE"
    assert meta["groundingMetadata"]["groundingChunks"][1]["web"]["uri"] == "https://b.example"


ERROR_FINISH = {"unified": "error", "raw": None}


@pytest.mark.parametrize("events,after,error", [
    (['{"candidates":[{"content":{"parts":[{"text":"a"}]}}]}', "not json",
      '{"candidates":[{"finishReason":"STOP"}]}'], "end",
     {"JsonParse": "expected ident at line 1 column 2"}),
    (['{"candidates":[{"content":{"parts":[{"text":"a"}]}}]}', "x" * (64 * 1024 * 1024 + 10)],
     "end", {"InvalidResponseData": "SSE frame exceeded maximum allowed size"}),
    (['{"candidates":[{"content":{"parts":[{"text":"a"}]}}]}'], "end",
     {"InvalidResponseData": "stream ended before the response was complete"}),
], ids=["non-json-event", "frame-over-64mib", "ended-without-finish"])
def test_stream_failures_are_one_error_then_finish(mock, gemini, events, after, error):
    mock.enqueue(events_reply(events, after=after))
    items = [json.loads(p) for p in gemini.stream_text('"x"', NO_RETRY)]
    assert kinds(json.dumps(i) for i in items) == [
        "StreamStart", "TextStart", "TextDelta", "Error", "TextEnd", "Finish"]
    assert items[3]["Error"]["error"] == error
    assert items[-1]["Finish"]["finish_reason"] == ERROR_FINISH
    assert items[-1]["Finish"]["usage"] == {"input_tokens": {"total": None},
                                            "output_tokens": {"total": None}}


def grow_image(image, chars):
    """Grows a recorded image's shortened Base64 by `chars` characters ("A"s, a multiple of 4)
    inserted before its last 28, which hold the PNG's closing chunk."""
    image["data"] = image["data"][:-28] + "A" * chars + image["data"][-28:]
    return image["data"]


# Image streams recorded by googleapis/dotnet-genai, Google.GenAI.E2E.Tests/Recordings/
# GenerateContentStreamResponseConfigTest.GenerateContentStreamResponseModalityImage{Gemini,Vertex}
# Test.json: stream_image.json (Gemini API) and vertex_stream_image.json (Vertex) keep the first
# and (Vertex) last bytes of their PNG; the tests grow the image back to its recorded size.
IMAGE_STREAMS = {"gemini": ("stream_image.json", 1325711, "A fluffy ginger tabby cat"),
                 "vertex": ("vertex_stream_image.json", 1263728, "I will generate an image")}


def image_stream_events(flavor):
    """The recorded events, the image's event grown back to its recorded size in bytes."""
    name, size, _ = IMAGE_STREAMS[flavor]
    events = fixture(name)
    image = events[3]["candidates"][0]["content"]["parts"][0]["inlineData"]
    short = len(json.dumps(events[3], separators=(",", ":")))
    data = grow_image(image, (size - short) // 4 * 4)
    texts = [json.dumps(e, separators=(",", ":")) for e in events]
    assert size - 4 < len(texts[3]) <= size
    return texts, data


def image_model(mock, flavor):
    return (welko.google("g-key", "gemini-2.0-flash-preview-image-generation",
                         base_url=mock.url + "/v1beta/")
            if flavor == "gemini" else vertex_model(mock))


@pytest.mark.parametrize("flavor", ["gemini", "vertex"])
def test_stream_image_event_over_one_mib(mock, flavor):
    # Both services send a generated image as one event: well over 1 MiB for one PNG. Both give
    # it as a File between the answer's text blocks.
    events, data = image_stream_events(flavor)
    mock.enqueue(events_reply(events))
    items = [json.loads(p) for p in image_model(mock, flavor).stream_text('"a cat"', NO_RETRY)]
    names = kinds(json.dumps(i) for i in items)
    assert "Error" not in names
    assert names.index("TextEnd") < names.index("File")
    files = [i["File"] for i in items if "File" in i]
    assert files == [{"data": {"Data": {"data": {"Base64": data}}}, "media_type": "image/png"}]
    text = "".join(i["TextDelta"]["delta"] for i in items if "TextDelta" in i)
    assert text.startswith(IMAGE_STREAMS[flavor][2])
    finish = items[-1]["Finish"]
    assert finish["finish_reason"] == {"unified": "stop", "raw": "STOP"}
    assert finish["usage"]["output_tokens"] == {"total": 1319 if flavor == "gemini" else 289}


@pytest.mark.parametrize("flavor", ["gemini", "vertex"])
def test_generate_image_output_is_a_file(mock, flavor):
    # vertex_generate_image.json: googleapis/dotnet-genai Google.GenAI.E2E.Tests/Recordings/
    # GenerateContentResponseConfigTest.GenerateContentResponseModalityImageVertexTest.json, its
    # PNG of 1,066,319 bytes (1,421,760 Base64 characters) kept as its first and last bytes and
    # grown back here. Both services read it as the same File.
    body = fixture("vertex_generate_image.json")
    image = body["candidates"][0]["content"]["parts"][1]["inlineData"]
    data = grow_image(image, 1421760 - len(image["data"]))
    assert len(base64.b64decode(data)) == 1066319
    mock.enqueue(json_reply(body))
    out = json.loads(image_model(mock, flavor).generate_text('"a cat"', NO_RETRY))
    assert out["text"].startswith("I will generate an image of a fluffy, ginger tabby cat")
    assert out["raw"]["content"][1:] == [
        {"File": {"data": {"Data": {"data": {"Base64": data}}}, "media_type": "image/png"}}]


@pytest.mark.parametrize("flavor", ["gemini", "vertex"])
def test_stream_blocked_prompt_is_a_complete_answer(mock, gemini, flavor):
    # stream_blocked_prompt.json: a prompt the service refused, in the GenerateContentResponse
    # shape of the Gemini API reference (https://ai.google.dev/api/generate-content, PromptFeedback
    # and its BlockReason): feedback and usage, no candidate. The same reply read whole fails with
    # "no candidates in response"; streamed, it is a finished answer, not a cut one.
    events = [json.dumps(e) for e in fixture("stream_blocked_prompt.json")]
    mock.enqueue(events_reply(events))
    model = gemini if flavor == "gemini" else vertex_model(mock)
    items = [json.loads(p) for p in model.stream_text('"x"', NO_RETRY)]
    assert kinds(json.dumps(i) for i in items) == ["StreamStart", "ResponseMetadata", "Finish"]
    finish = items[-1]["Finish"]
    assert finish["finish_reason"] == {"unified": "content-filter", "raw": "PROHIBITED_CONTENT"}
    assert finish["usage"]["input_tokens"]["total"] == 8
    key = "google" if flavor == "gemini" else "googleVertex"
    assert finish["provider_metadata"][key]["promptFeedback"] == {
        "blockReason": "PROHIBITED_CONTENT"}


def test_stream_connection_cut(mock, gemini):
    # The reset may overtake the last event's bytes: only the first is sure to arrive.
    events = ['{"candidates":[{"content":{"parts":[{"text":"a"}]}}]}',
              '{"candidates":[{"content":{"parts":[{"text":"b"}]}}]}']
    mock.enqueue(events_reply(events, delay_ms=100, after="reset"))
    items = [json.loads(p) for p in gemini.stream_text('"x"', NO_RETRY)]
    names = kinds(json.dumps(i) for i in items)
    assert names[:3] == ["StreamStart", "TextStart", "TextDelta"]
    assert names[-3:] == ["Error", "TextEnd", "Finish"] and names.count("Error") == 1
    assert "InvalidResponseData" in items[-3]["Error"]["error"]
    assert items[-1]["Finish"]["finish_reason"] == ERROR_FINISH


def test_stream_open_failure_raises(mock, gemini):
    mock.enqueue(json_reply(fixture("error_body.json"), status=429))
    it = gemini.stream_text('"x"', NO_RETRY)
    with pytest.raises(welko.APICallError) as e:
        next(it)
    assert e.value.status == 429 and e.value.provider_code == "RESOURCE_EXHAUSTED"


# --- Vertex -----------------------------------------------------------------------------------------

DATE = "Mon, 14 Dec 2026 10:00:00 GMT"


def vertex_model(mock, model_id="gemini-2.5-flash", base="/v1beta1/projects/p/locations/us-central1/"
                                                             "publishers/google"):
    return welko.vertex("v-token", "p", "us-central1", model_id, base_url=mock.url + base)


def test_vertex_generate_request_and_result(mock):
    model = vertex_model(mock)
    mock.enqueue(json_reply(fixture("generate_parts.json"), headers=[["date", DATE]]))
    out = json.loads(model.generate_text('"go"', json.dumps({
        "max_retries": 0, "headers": {"Authorization": "extra"},
        "tools": [{"type": "provider", "id": "google.google_search", "name": "s", "args": {}},
                  {"type": "function", "name": "f", "input_schema": {}}]})))
    (req,) = mock.requests()
    assert req["path"] == ("/v1beta1/projects/p/locations/us-central1/publishers/google/models/"
                           "gemini-2.5-flash:generateContent")
    headers = headers_of(req)
    assert ("authorization", "Bearer v-token") in headers and ("authorization", "extra") in headers
    assert not any(k == "x-goog-api-key" for k, _ in headers) and "v-token" not in req["path"]
    assert json.loads(req["body"])["tools"] == [{"googleSearch": {}}]
    raw = out["raw"]
    assert raw["warnings"] == [] and out["warnings"] == []
    assert raw["response"] == {"id": "resp-2", "timestamp": DATE, "model_id": "gemini-2.5-pro"}
    # Thoughts are plain text and only texts, function calls and inline data are mapped, without
    # metadata.
    assert raw["content"] == [
        {"Text": {"text": "Let me think."}}, {"Text": {"text": "Here is the plan."}},
        {"File": {"data": {"Data": {"data": {"Base64": "iVBORw0KGgo="}}}, "media_type": "image/png"}},
        {"ToolCall": {"tool_call_id": "fc-1", "tool_name": "get_weather",
                      "input": {"city": "Paris"}, "thought_signature": "c2lnLTI="}},
        {"Source": {"id": "0", "source_type": "url", "url": "https://example.com/a",
                    "title": "Example A"}},
        {"Source": {"id": "1", "source_type": "document", "url": None, "title": "Doc"}}]
    assert raw["finish_reason"] == {"unified": "tool-calls", "raw": "STOP"}
    assert list(raw["provider_metadata"]) == ["googleVertex"]


def test_vertex_tuned_endpoint_path(mock):
    model = vertex_model(mock, "endpoints/123")
    mock.enqueue(json_reply(fixture("generate_text.json")))
    model.generate_text('"x"', NO_RETRY)
    assert mock.requests()[0]["path"] == (
        "/v1beta1/projects/p/locations/us-central1/endpoints/123:generateContent")

    mock.clear()
    model = welko.vertex("t", "p", "us-central1", "endpoints/123", base_url=mock.url + "/custom")
    mock.enqueue(json_reply(fixture("generate_text.json")))
    model.generate_text('"x"', NO_RETRY)
    assert mock.requests()[0]["path"] == "/custom/endpoints/123:generateContent"


def test_vertex_stream_timestamp_from_date(mock):
    model = vertex_model(mock)
    reply = events_reply(fixture("stream_text.json"))
    reply["headers"].append(["date", DATE])
    mock.enqueue(reply)
    items = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    assert items[0] == {"StreamStart": {"warnings": []}}
    assert items[1] == {"ResponseMetadata": {"id": "r1", "timestamp": DATE, "model_id": "m1"}}
    assert list(items[-1]["Finish"]["provider_metadata"]) == ["googleVertex"]
    assert mock.requests()[0]["path"].endswith(
        "/publishers/google/models/gemini-2.5-flash:streamGenerateContent?alt=sse")


@pytest.mark.parametrize("location", ["", "evil.example/x", "us-central1.attacker.example#",
                                      "us central"],
                         ids=["empty", "host-and-path", "fragment", "space"])
def test_vertex_location_that_names_no_host(location):
    with pytest.raises(welko.InvalidArgumentError):
        welko.vertex("t", "p", location, "m")


def test_vertex_location_ignored_with_base_url(mock):
    model = welko.vertex("t", "p", "not a host", "m", base_url=mock.url)
    mock.enqueue(json_reply(fixture("generate_text.json")))
    model.generate_text('"x"', NO_RETRY)
    assert mock.requests()[0]["path"] == "/models/m:generateContent"


# --- faithful fixtures: the google-genai SDK's own types ---------------------------------------------

genai_types = pytest.importorskip("google.genai.types")


@pytest.mark.parametrize("name", sorted(n for n in os.listdir(FIXTURES) if n.endswith(".json")
                                        and n != "error_body.json"))
def test_fixtures_validate_with_the_sdk(name):
    # The recorded Vertex replies carry members the SDK's types leave out ("billablePromptUsage",
    # a candidate's "score"): they are read as the SDK reads a Vertex reply, through its converter
    # and its reader, which drops members it does not know.
    from google.genai.models import _GenerateContentResponse_from_vertex
    data = fixture(name)
    for response in data if isinstance(data, list) else [data]:
        if name.startswith("vertex_"):
            parsed = genai_types.GenerateContentResponse._from_response(
                response=_GenerateContentResponse_from_vertex(response), kwargs={})
            assert parsed.candidates[0].content.parts
        else:
            genai_types.GenerateContentResponse.model_validate(response)


def validate_request_body(body):
    """Every member the body carries is checked against the SDK's request types (unknown keys
    fail: the SDK's models forbid extra members)."""
    assert set(body) <= {"contents", "systemInstruction", "generationConfig", "tools", "toolConfig"}
    for content in body["contents"]:
        genai_types.Content.model_validate(content)
    if "systemInstruction" in body:
        genai_types.Content.model_validate(body["systemInstruction"])
    if "generationConfig" in body:
        genai_types.GenerationConfig.model_validate(body["generationConfig"])
    for tool in body.get("tools", []):
        genai_types.Tool.model_validate(tool)
    if "toolConfig" in body:
        genai_types.ToolConfig.model_validate(body["toolConfig"])


RICH_PROMPT = [
    {"role": "system", "content": "Be brief."},
    {"role": "user", "content": [{"type": "text", "text": "look"},
                                 {"type": "image", "image": [1, 2, 3], "media_type": "image/png"}]},
    {"role": "assistant", "content": [
        {"type": "reasoning", "text": "hmm", "signature": "c2ln"},
        {"type": "text", "text": "calling",
         "provider_options": {"google": {"thoughtSignature": "c2lnMg=="}}},
        {"type": "tool_call", "tool_call_id": "c1", "tool_name": "get_weather",
         "input": {"city": "Paris"}, "thought_signature": "c2lnMw=="},
        {"type": "tool_result", "tool_call_id": "s1", "result": {"r": 1},
         "provider_options": {"google": {"serverToolCallId": "s1",
                                         "serverToolType": "GOOGLE_SEARCH_WEB"}}}]},
    {"role": "tool", "content": [{"type": "tool_result", "tool_call_id": "c1",
                                  "tool_name": "get_weather", "result": {"temp": 21}}]},
]

RICH_OPTIONS = {
    "max_retries": 0, "max_output_tokens": 100, "temperature": 0.2, "top_p": 0.9, "top_k": 40,
    "presence_penalty": 0.1, "frequency_penalty": 0.2, "stop_sequences": ["END"], "seed": 7,
    "response_format": {"Json": {"schema": {
        "type": "object", "properties": {"a": {"type": ["string", "null"]},
                                         "b": {"anyOf": [{"type": "integer"}, {"type": "null"}]},
                                         "c": {"type": "array", "items": {"const": "x"}}},
        "required": ["a"], "additionalProperties": False}}},
}


@pytest.mark.parametrize("model_id,tools,choice", [
    ("gemini-2.5-flash", [{"type": "function", "name": "get_weather", "description": "d",
                           "input_schema": {"type": "object",
                                            "properties": {"city": {"type": "string"}}},
                           "strict": True}], "auto"),
    ("gemini-3-pro-preview", [{"type": "function", "name": "f", "input_schema": {}},
                              {"type": "provider", "id": "google.google_search", "name": "s",
                               "args": {}},
                              {"type": "provider", "id": "google.url_context", "name": "u",
                               "args": {}},
                              {"type": "provider", "id": "google.code_execution", "name": "c",
                               "args": {}}], {"type": "tool", "toolName": "f"}),
], ids=["function-only", "mixed"])
def test_captured_request_bodies_validate_with_the_sdk(mock, model_id, tools, choice):
    model = welko.google("k", model_id, base_url=mock.url)
    mock.enqueue(json_reply(fixture("generate_text.json")))
    model.generate_text(json.dumps(RICH_PROMPT),
                        json.dumps(dict(RICH_OPTIONS, tools=tools, tool_choice=choice)))
    body = json.loads(mock.requests()[0]["body"])
    assert [c["role"] for c in body["contents"]] == ["user", "model", "user"]
    validate_request_body(body)


# --- through the engine -----------------------------------------------------------------------------

def test_generate_object_sends_the_converted_schema(mock, gemini):
    answer = fixture("generate_text.json")
    answer["candidates"][0]["content"]["parts"] = [{"text": '{"name":"Ada","age":36}'}]
    mock.enqueue(json_reply(answer))
    schema = {"type": "object", "properties": {"name": {"type": "string"},
                                               "age": {"type": ["integer", "null"]}},
              "required": ["name"], "additionalProperties": False}
    out = json.loads(gemini.generate_object('"who?"', json.dumps(
        {"max_retries": 0, "response_format": {"Json": {"schema": schema}}})))
    assert out["object"] == {"name": "Ada", "age": 36}
    config = json.loads(mock.requests()[0]["body"])["generationConfig"]
    assert config == {"responseMimeType": "application/json", "responseSchema": {
        "required": ["name"], "type": "object",
        "properties": {"name": {"type": "string"},
                       "age": {"anyOf": [{"type": "integer"}], "nullable": True}}}}
    genai_types.GenerationConfig.model_validate(config)


def test_stream_as_openai_chunks(mock, gemini):
    chunk_type = pytest.importorskip("openai.types.chat").ChatCompletionChunk
    mock.enqueue(events_reply(fixture("stream_text.json")))
    chunks = [chunk_type.model_validate(json.loads(c))
              for c in gemini.stream_text_as_openai('"hi"', NO_RETRY)]
    assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == "Hello"
    assert [c.choices[0].finish_reason for c in chunks if c.choices][-1] == "stop"
