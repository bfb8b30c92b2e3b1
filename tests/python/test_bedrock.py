"""The `bedrock` model against a local server: SigV4 checked by botocore, Converse bodies and
answers, ConverseStream bodies of application/vnd.amazon.eventstream frames."""

import base64
import binascii
import datetime
import hashlib
import json
import pathlib
import struct
from unittest import mock as umock

import pytest
from botocore import auth as botocore_auth
from botocore import parsers as botocore_parsers
from botocore import session as botocore_session
from botocore.awsrequest import AWSRequest, HeadersDict
from botocore.credentials import Credentials
from botocore.eventstream import EventStream, EventStreamBuffer
from botocore.validate import ParamValidator

import welko
from conftest import MockServer

NO_RETRY = json.dumps({"max_retries": 0})
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "bedrock"
# botocore's own model of the service: request shapes, reply and event-stream parsers.
RUNTIME = botocore_session.get_session().get_service_model("bedrock-runtime")
AK, SK, REGION = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-west-2"


# --- AWS event-stream frames -----------------------------------------------------------------

def _string_header(name, value):
    name, value = name.encode(), value.encode()
    return bytes([len(name)]) + name + b"\x07" + struct.pack(">H", len(value)) + value


def frame(headers, payload):
    """One event-stream message with string headers (a dict, in order)."""
    head = b"".join(_string_header(k, v) for k, v in headers.items())
    payload = payload.encode() if isinstance(payload, str) else payload
    prelude = struct.pack(">II", 16 + len(head) + len(payload), len(head))
    msg = prelude + struct.pack(">I", binascii.crc32(prelude)) + head + payload
    return msg + struct.pack(">I", binascii.crc32(msg))


def event(event_type, payload):
    return frame({":event-type": event_type, ":content-type": "application/json",
                  ":message-type": "event"}, json.dumps(payload, separators=(",", ":")))


def exception(exception_type, message):
    return frame({":exception-type": exception_type, ":content-type": "application/json",
                  ":message-type": "exception"}, json.dumps({"message": message}))


def test_frame_encoder_agrees_with_botocore():
    data = event("contentBlockDelta", {"delta": {"text": "Hi"}}) + exception("throttlingException", "x")
    buf = EventStreamBuffer()
    buf.add_data(data)
    messages = list(buf)
    assert [m.headers for m in messages] == [
        {":event-type": "contentBlockDelta", ":content-type": "application/json",
         ":message-type": "event"},
        {":exception-type": "throttlingException", ":content-type": "application/json",
         ":message-type": "exception"}]
    assert json.loads(messages[0].payload) == {"delta": {"text": "Hi"}}


def stream_response(frames, chunk_size=None, headers=()):
    body = b"".join(frames)
    head = [["content-type", "application/vnd.amazon.eventstream"],
            ["x-amzn-requestid", "req-s"]] + [list(h) for h in headers]
    if chunk_size is None:
        return {"status": 200, "headers": head, "body_b64": base64.b64encode(body).decode()}
    # Chunks cut across frame boundaries: the body is gathered whole before decoding.
    return {"status": 200, "headers": head, "chunks": [
        {"data_b64": base64.b64encode(body[i:i + chunk_size]).decode()}
        for i in range(0, len(body), chunk_size)]}


# --- signature check -------------------------------------------------------------------------

def assert_signed_by_botocore(req, port, secret=SK, region=REGION):
    """Recomputes Authorization with botocore over the captured request (clock frozen at
    X-Amz-Date) and compares; also checks the body hash and that no header is doubled."""
    headers = req["headers"]
    lower = [k.lower() for k, _ in headers]
    assert lower.count("authorization") == 1 and lower.count("host") == 1
    values = {k.lower(): v for k, v in headers}
    body = base64.b64decode(req["body_b64"])
    assert values["x-amz-content-sha256"] == hashlib.sha256(body).hexdigest()
    signed = values["authorization"].split("SignedHeaders=")[1].split(",")[0].split(";")
    aws_req = AWSRequest(method=req["method"], url=f"http://127.0.0.1:{port}{req['path']}",
                         data=body)
    for name, value in headers:
        if name.lower() in signed:
            aws_req.headers[name.lower()] = value  # repeated names stay repeated
    when = datetime.datetime.strptime(values["x-amz-date"], "%Y%m%dT%H%M%SZ")
    with umock.patch.object(botocore_auth, "get_current_datetime", return_value=when):
        botocore_auth.SigV4Auth(Credentials(AK, secret), "bedrock", region).add_auth(aws_req)
    assert values["authorization"] == aws_req.headers["Authorization"]
    return values


def assert_valid_request(body, operation="Converse"):
    """The body as botocore's model of the operation's input takes it (modelId travels in the
    path); Base64 text stands where the model has a blob."""
    params = dict(json.loads(body), modelId="m")
    report = ParamValidator().validate(params, RUNTIME.operation_model(operation).input_shape)
    assert not report.has_errors(), report.generate_report()


# --- generate ----------------------------------------------------------------------------------

CONVERSE_ANSWER = {
    "output": {"message": {"role": "assistant", "content": [
        {"reasoningContent": {"reasoningText": {"text": "think", "signature": "sig"}}},
        {"text": "Hello!"},
        {"toolUse": {"toolUseId": "tu1", "name": "weather", "input": {"city": "Oslo"}}}]}},
    "stopReason": "tool_use",
    "usage": {"inputTokens": 10, "outputTokens": 5, "totalTokens": 15, "cacheReadInputTokens": 3},
    "metrics": {"latencyMs": 12},
}


def json_response(body, status=200, headers=()):
    return {"status": status,
            "headers": [["content-type", "application/json"]] + [list(h) for h in headers],
            "body": json.dumps(body)}


def test_generate_exact_request_result_and_signature(mock):
    model = welko.bedrock(AK, SK, REGION, "anthropic.claude-3-5-sonnet-20240620-v1:0",
                          base_url=mock.url + "/")
    mock.enqueue(json_response(CONVERSE_ANSWER, headers=[
        ["x-amzn-requestid", "rid-1"], ["date", "Mon, 14 Dec 2026 10:00:00 GMT"]]))
    opts = {"max_retries": 0, "max_output_tokens": 100, "top_k": 40, "temperature": 0.5,
            "headers": {"X-Custom": "  a  b  ", "Authorization": "Bearer nope", "Host": "evil"},
            "provider_options": {"bedrock": {
                "reasoningConfig": {"type": "enabled", "budgetTokens": 1024}}},
            "tools": [{"type": "function", "name": "weather", "description": "Get weather",
                       "input_schema": {"type": "object"}}],
            "tool_choice": "required"}
    prompt = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]
    out = json.loads(model.generate_text(json.dumps(prompt), json.dumps(opts)))

    (req,) = mock.requests()
    # The colon stays in the path that is sent; the signature covers it as %3A (botocore agrees).
    assert req["method"] == "POST"
    assert req["path"] == "/model/anthropic.claude-3-5-sonnet-20240620-v1:0/converse"
    headers = assert_signed_by_botocore(req, mock.port)
    assert headers["host"] == f"127.0.0.1:{mock.port}"
    assert headers["x-custom"] == "a  b"
    assert headers["content-type"] == "application/json"
    assert "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-custom," in headers["authorization"]
    # Converse has no topK: it is left out, with a warning.
    assert req["body"] == (
        '{"messages":[{"role":"user","content":[{"text":"Hi"}]}],"system":[{"text":"Be brief."}],'
        '"inferenceConfig":{"maxTokens":1124,"temperature":0.5},'
        '"additionalModelRequestFields":{"thinking":{"type":"enabled","budget_tokens":1024}},'
        '"toolConfig":{"tools":[{"toolSpec":{"name":"weather","description":"Get weather",'
        '"inputSchema":{"json":{"type":"object"}}}}],"toolChoice":{"any":{}}}}')

    raw = out["raw"]
    assert raw["content"] == [
        {"Reasoning": {"text": "think", "provider_metadata": {
            "amazonBedrock": {"signature": "sig"}, "bedrock": {"signature": "sig"}}}},
        {"Text": {"text": "Hello!"}},
        {"ToolCall": {"tool_call_id": "tu1", "tool_name": "weather", "input": {"city": "Oslo"}}}]
    assert raw["finish_reason"] == {"unified": "tool-calls", "raw": "tool_use"}
    assert raw["usage"] == {
        "input_tokens": {"total": 13, "no_cache": 10, "cache_read": 3, "cache_write": 0},
        "output_tokens": {"total": 5, "text": 5},
        "raw": {"inputTokens": 10, "outputTokens": 5, "totalTokens": 15,
                "cacheReadInputTokens": 3, "cacheWriteInputTokens": None}}
    assert raw["response"] == {"id": "rid-1", "timestamp": "Mon, 14 Dec 2026 10:00:00 GMT",
                               "model_id": "anthropic.claude-3-5-sonnet-20240620-v1:0"}
    assert raw["warnings"] == [{"Unsupported": {"feature": "topK", "details": None}}]
    assert raw["provider_metadata"] is None
    assert out["text"] == "Hello!" and out["reasoning_text"] == "think"
    assert_valid_request(req["body"])


@pytest.mark.parametrize("model_id,path", [
    ("a/b?c#d", "/model/a%2Fb%3Fc%23d/converse"),
    ("..", "/model/%2E%2E/converse"),
    ("100%", "/model/100%25/converse"),
    ("arn:aws:bedrock:us-west-2:123:inference-profile/us.x-v1:0",
     "/model/arn:aws:bedrock:us-west-2:123:inference-profile%2Fus.x-v1:0/converse"),
], ids=["slash-query-fragment", "dot-dot", "percent", "arn"])
def test_model_id_is_one_signed_path_segment(mock, model_id, path):
    model = welko.bedrock(AK, SK, REGION, model_id, base_url=mock.url)
    mock.enqueue(json_response({}))
    out = json.loads(model.generate_text('"hi"', NO_RETRY))
    (req,) = mock.requests()
    assert req["path"] == path
    assert_signed_by_botocore(req, mock.port)
    assert out["raw"]["finish_reason"] == {"unified": "other", "raw": None}
    assert out["raw"]["usage"] == {"input_tokens": {"total": None}, "output_tokens": {"total": None}}


def test_error_status_and_call_max_retries(mock):
    model = welko.bedrock(AK, SK, REGION, "m", base_url=mock.url)
    mock.enqueue(json_response({"message": "slow down"}, status=429,
                               headers=[("x-amzn-ErrorType", "ThrottlingException")]), times=2)
    with pytest.raises(welko.APICallError) as e:
        model.generate_text('"hi"', json.dumps({"max_retries": 1}))
    assert e.value.status == 429 and e.value.retryable is True
    assert e.value.provider_code == "ThrottlingException"
    assert str(e.value).endswith("slow down")
    reqs = mock.requests()
    assert len(reqs) == 2  # max_retries 1: two attempts, each one signed
    for req in reqs:
        assert_signed_by_botocore(req, mock.port)


@pytest.mark.parametrize("body,kind,message", [
    ('{"output":{"message":{"content":[]}}}', welko.InvalidResponseDataError,
     "missing field `role`"),
    ('{"stopReason":"a","stopReason":"b"}', welko.InvalidResponseDataError,
     "duplicate field `stopReason`"),
    ("not json", welko.JSONParseError, "expected ident"),
], ids=["no-role", "duplicate", "not-json"])
def test_unreadable_answers(mock, body, kind, message):
    model = welko.bedrock(AK, SK, REGION, "m", base_url=mock.url)
    mock.enqueue({"status": 200, "headers": [["content-type", "application/json"]], "body": body})
    with pytest.raises(kind) as e:
        model.generate_text('"hi"', NO_RETRY)
    assert message in str(e.value)


@pytest.mark.parametrize("region", ["", "evil.example/x", "us-east-1.attacker.net#"],
                         ids=["empty", "slash", "dots-hash"])
def test_region_that_would_pick_another_host_fails_before_sending(region):
    model = welko.bedrock(AK, SK, region, "m")
    with pytest.raises(welko.InvalidArgumentError) as e:
        model.generate_text('"hi"', NO_RETRY)
    assert "invalid AWS region" in str(e.value)


def test_region_with_base_url_only_enters_the_scope(mock):
    model = welko.bedrock(AK, SK, "anything goes", "m", base_url=mock.url)
    mock.enqueue(json_response({}))
    model.generate_text('"hi"', NO_RETRY)
    (req,) = mock.requests()
    assert "/anything goes/bedrock/aws4_request" in dict(
        (k.lower(), v) for k, v in req["headers"])["authorization"]
    assert_signed_by_botocore(req, mock.port, region="anything goes")


# --- stream ------------------------------------------------------------------------------------

STREAM_FRAMES = [
    event("messageStart", {"role": "assistant"}),
    event("contentBlockDelta", {"contentBlockIndex": 0,
                                "delta": {"reasoningContent": {"text": "hmm"}}}),
    event("contentBlockDelta", {"contentBlockIndex": 0,
                                "delta": {"reasoningContent": {"signature": "s1"}}}),
    event("contentBlockDelta", {"contentBlockIndex": 0,
                                "delta": {"reasoningContent": {"signature": "s2"}}}),
    event("contentBlockStop", {"contentBlockIndex": 0}),
    event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"text": "Hel"}}),
    event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"text": "lo"}}),
    event("contentBlockStop", {"contentBlockIndex": 1}),
    event("contentBlockStart", {"contentBlockIndex": 2,
                                "start": {"toolUse": {"toolUseId": "t1", "name": "w"}}}),
    event("contentBlockDelta", {"contentBlockIndex": 2, "delta": {"toolUse": {"input": '{"c":'}}}),
    event("contentBlockDelta", {"contentBlockIndex": 2, "delta": {"toolUse": {"input": '"x"}'}}}),
    event("contentBlockStop", {"contentBlockIndex": 2}),
    event("messageStop", {"stopReason": "tool_use"}),
    event("metadata", {"usage": {"inputTokens": 4, "outputTokens": 6, "totalTokens": 10},
                       "metrics": {"latencyMs": 1}, "trace": {"t": 1}}),
]

STREAM_PARTS = [
    {"StreamStart": {"warnings": []}},
    {"ResponseMetadata": {"id": "req-s", "timestamp": None, "model_id": "m:0"}},
    {"ReasoningStart": {"id": "0", "provider_metadata": None}},
    {"ReasoningDelta": {"id": "0", "delta": "hmm", "provider_metadata": None}},
    {"ReasoningEnd": {"id": "0", "provider_metadata": {"amazonBedrock": {"signature": "s1s2"},
                                                       "bedrock": {"signature": "s1s2"}}}},
    {"TextStart": {"id": "1"}},
    {"TextDelta": {"id": "1", "delta": "Hel"}},
    {"TextDelta": {"id": "1", "delta": "lo"}},
    {"TextEnd": {"id": "1"}},
    {"ToolInputStart": {"id": "t1", "tool_name": "w"}},
    {"ToolInputDelta": {"id": "t1", "delta": '{"c":'}},
    {"ToolInputDelta": {"id": "t1", "delta": '"x"}'}},
    {"ToolInputEnd": {"id": "t1"}},
    {"ToolCall": {"tool_call_id": "t1", "tool_name": "w", "input": {"c": "x"}}},
    {"Finish": {"finish_reason": {"unified": "tool-calls", "raw": "tool_use"},
                "usage": {"input_tokens": {"total": 4, "no_cache": 4, "cache_read": 0,
                                           "cache_write": 0},
                          "output_tokens": {"total": 6, "text": 6},
                          "raw": {"inputTokens": 4, "outputTokens": 6, "totalTokens": 10,
                                  "cacheReadInputTokens": None, "cacheWriteInputTokens": None}},
                "provider_metadata": {"amazonBedrock": {"trace": {"t": 1}},
                                      "bedrock": {"trace": {"t": 1}}}}},
]


@pytest.mark.parametrize("chunk_size", [None, 7], ids=["whole", "chunks-of-7"])
def test_stream_exact_parts_and_signed_request(mock, chunk_size):
    model = welko.bedrock(AK, SK, REGION, "m:0", base_url=mock.url)
    mock.enqueue(stream_response(STREAM_FRAMES, chunk_size))
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    assert parts == STREAM_PARTS
    (req,) = mock.requests()
    assert req["path"] == "/model/m:0/converse-stream"
    assert req["body"] == '{"messages":[{"role":"user","content":[{"text":"hi"}]}]}'
    assert_signed_by_botocore(req, mock.port)


def kinds(parts):
    return [next(iter(p)) for p in parts]


def test_stream_exception_frame_is_an_error_not_a_clean_end(mock):
    model = welko.bedrock(AK, SK, REGION, "m", base_url=mock.url)
    frames = [event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "a"}}),
              exception("throttlingException", "Too many tokens"),
              event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "b"}})]
    mock.enqueue(stream_response(frames))
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    assert kinds(parts) == ["StreamStart", "ResponseMetadata", "TextStart", "TextDelta", "Error",
                            "TextEnd", "Finish"]
    error = parts[4]["Error"]["error"]["ApiCall"]
    assert error["message"] == "Too many tokens"
    assert error["provider_code"] == "throttlingException" and error["is_retryable"] is False
    assert parts[-1]["Finish"]["finish_reason"] == {"unified": "error", "raw": None}


def test_stream_damaged_body_is_an_error(mock):
    model = welko.bedrock(AK, SK, REGION, "m", base_url=mock.url)
    good = event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "a"}})
    bad = bytearray(event("messageStop", {"stopReason": "end_turn"}))
    bad[-6] ^= 1  # one flipped payload bit: the message checksum fails
    mock.enqueue(stream_response([good, bytes(bad)]))
    parts = [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]
    assert kinds(parts)[4:] == ["Error", "TextEnd", "Finish"]
    assert parts[4]["Error"]["error"] == {
        "InvalidResponseData":
            f"event stream decoding stopped at byte {len(good)} of {len(good) + len(bad)}"}
    assert parts[-1]["Finish"]["finish_reason"]["unified"] == "error"


def test_stream_cut_connection_fails_the_call_with_no_part(mock):
    model = welko.bedrock(AK, SK, REGION, "m", base_url=mock.url)
    response = stream_response(STREAM_FRAMES, chunk_size=64)
    response["after"] = "reset"
    mock.enqueue(response)
    it = model.stream_text('"hi"', NO_RETRY)
    with pytest.raises(welko.WelkoError):
        next(it)


@pytest.mark.parametrize("body,headers,code", [
    ({"message": "The provided model identifier is invalid."},
     [("x-amzn-ErrorType",
       "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/"),
      ("x-amzn-RequestId", "5e2f0c3a-req")], "ValidationException"),
    ({"Message": "User is not authorized to perform: bedrock:InvokeModel"},
     [("x-amzn-errortype", "AccessDeniedException"), ("x-amzn-requestid", "r-2")],
     "AccessDeniedException"),
    ({"message": "no type header"}, [("x-amzn-RequestId", "r-3")], None),
    ({"__type": "com.amazon.coral.service#UnrecognizedClientException", "message": "bad token"},
     [("x-amzn-RequestId", "r-4")], "UnrecognizedClientException"),
    ({"__type": "B", "code": "ModelNotReadyException", "Message": "warming"},
     [("x-amzn-RequestId", "r-5")], "ModelNotReadyException"),
], ids=["validation", "access-denied-capital-message", "no-type", "dunder-type", "code-wins"])
def test_errors_read_as_botocore_reads_them(mock, body, headers, code):
    """Bedrock's error answer in AWS's own form: the text under "message" (or "Message"), the kind
    in x-amzn-ErrorType (else the body's "code", then "__type") cut to its name, the request in
    x-amzn-RequestId; botocore's own parser, over the same answer, says what each is (without any
    kind, botocore names the status, welko nothing)."""
    response = json_response(body, status=400, headers=headers)
    sdk = botocore_parsers.RestJSONParser().parse(
        {"status_code": 400, "headers": HeadersDict(response["headers"]),
         "body": response["body"].encode()},
        RUNTIME.operation_model("Converse").output_shape)
    model = welko.bedrock(AK, SK, REGION, "m", base_url=mock.url)
    mock.enqueue(response, times=2)
    for call in (lambda: model.generate_text('"hi"', NO_RETRY),
                 lambda: next(model.stream_text('"hi"', NO_RETRY))):
        with pytest.raises(welko.APICallError) as e:
            call()
        assert str(e.value).endswith(sdk["Error"]["Message"])
        assert e.value.provider_code == code
        assert sdk["Error"]["Code"] == (code or "400")
        assert e.value.request_id == sdk["ResponseMetadata"]["RequestId"]
        assert e.value.status == 400 and e.value.retryable is False


@pytest.mark.parametrize("body,headers,message,code", [
    ({"error": {"message": "bad input", "type": "ValidationException"}}, [], "bad input",
     "ValidationException"),
    ({"error": {"message": "bad input", "type": "ValidationException"}},
     [("x-amzn-ErrorType", "ThrottlingException")], "bad input", "ValidationException"),
    ({"error": {"message": "upstream down"}}, [("x-amzn-ErrorType", "ServiceUnavailable:x")],
     "upstream down", "ServiceUnavailable"),
], ids=["nested", "nested-beats-header", "nested-message-header-code"])
def test_error_in_the_nested_form_of_gateways(mock, body, headers, message, code):
    """{"error": {"message", "type"}}, the form gateways in front of Bedrock send, gives its own
    message and kind, not the whole body."""
    model = welko.bedrock(AK, SK, REGION, "m", base_url=mock.url)
    mock.enqueue(json_response(body, status=400, headers=headers), times=2)
    for call in (lambda: model.generate_text('"hi"', NO_RETRY),
                 lambda: next(model.stream_text('"hi"', NO_RETRY))):
        with pytest.raises(welko.APICallError) as e:
            call()
        assert str(e.value).endswith(": " + message)
        assert (e.value.provider_code, e.value.status) == (code, 400)
        assert json.loads(e.value.response_body) == body


# --- settings Converse cannot carry ------------------------------------------------------------

def test_top_k_is_left_out_with_a_warning_on_both_paths(mock):
    model = welko.bedrock(AK, SK, REGION, "m", base_url=mock.url)
    opts = json.dumps({"max_retries": 0, "top_k": 40, "top_p": 0.9})
    mock.enqueue(json_response({}))
    out = json.loads(model.generate_text('"hi"', opts))
    mock.enqueue(stream_response([event("messageStop", {"stopReason": "end_turn"})]))
    parts = [json.loads(p) for p in model.stream_text('"hi"', opts)]

    warning = [{"Unsupported": {"feature": "topK", "details": None}}]
    assert out["raw"]["warnings"] == warning
    assert parts[0] == {"StreamStart": {"warnings": warning}}
    for req, operation in zip(mock.requests(), ["Converse", "ConverseStream"]):
        assert json.loads(req["body"])["inferenceConfig"] == {"topP": 0.9}
        assert_valid_request(req["body"], operation)


# --- redacted reasoning -----------------------------------------------------------------------

REPLY_FIXTURE = (FIXTURES / "converse_reasoning_reply.json").read_text()
STREAM_FIXTURE = json.loads((FIXTURES / "converse_stream_reasoning.json").read_text())
REDACTED_B64 = json.loads(REPLY_FIXTURE)["output"]["message"]["content"][1][
    "reasoningContent"]["redactedContent"]
REDACTED_META = {"amazonBedrock": {"redactedData": REDACTED_B64},
                 "bedrock": {"redactedData": REDACTED_B64}}


def test_fixtures_read_as_botocore_reads_the_service():
    parsed = botocore_parsers.RestJSONParser().parse(
        {"status_code": 200, "headers": {}, "body": REPLY_FIXTURE.encode()},
        RUNTIME.operation_model("Converse").output_shape)
    blocks = parsed["output"]["message"]["content"]
    assert blocks[1]["reasoningContent"]["redactedContent"] == base64.b64decode(REDACTED_B64)

    body = b"".join(event(t, p) for t, p in STREAM_FIXTURE)
    raw = type("Raw", (), {"stream": lambda self: iter([body])})()
    events = list(EventStream(raw, RUNTIME.operation_model("ConverseStream").output_shape
                              .members["stream"], botocore_parsers.EventStreamJSONParser(),
                              "ConverseStream"))
    pieces = [e["contentBlockDelta"]["delta"]["reasoningContent"]["redactedContent"]
              for e in events if "redactedContent" in
              e.get("contentBlockDelta", {}).get("delta", {}).get("reasoningContent", {})]
    # The stream's two pieces are the reply's one block, split.
    assert b"".join(pieces) == base64.b64decode(REDACTED_B64)


def test_cited_answer_text_is_kept_in_order(mock):
    """With citations on, Converse sends answer text in "citationsContent" blocks
    (converse_citations_reply.json, in botocore's ContentBlock shape, which botocore's parser and
    validator take): their "content" texts are the answer, in order with the plain blocks."""
    reply = (FIXTURES / "converse_citations_reply.json").read_text()
    shape = RUNTIME.operation_model("Converse").output_shape
    parsed = botocore_parsers.RestJSONParser().parse(
        {"status_code": 200, "headers": {}, "body": reply.encode()}, shape)
    parsed.pop("ResponseMetadata")
    report = ParamValidator().validate(parsed, shape)
    assert not report.has_errors(), report.generate_report()
    sdk_text = "".join(
        b.get("text", "") + "".join(c["text"] for c in b.get("citationsContent", {})
                                     .get("content", []))
        for b in parsed["output"]["message"]["content"])

    model = welko.bedrock(AK, SK, REGION, "m", base_url=mock.url)
    mock.enqueue(json_response(json.loads(reply)))
    out = json.loads(model.generate_text('"What happened to revenue?"', NO_RETRY))
    assert out["text"] == sdk_text
    assert out["text"] == "According to the report, revenue grew by 12% in 2024, driven by new markets."


def next_turn_request(mock, model, response_messages):
    prompt = [{"role": "user", "content": "Hi"}] + response_messages + [
        {"role": "user", "content": "And then?"}]
    mock.enqueue(json_response({}))
    model.generate_text(json.dumps(prompt), NO_RETRY)
    return mock.requests()[-1]["body"]


@pytest.mark.parametrize("path", ["generate", "stream"])
def test_redacted_reasoning_is_read_and_sent_back_on_the_next_turn(mock, path):
    model = welko.bedrock(AK, SK, REGION, "m", base_url=mock.url)
    if path == "generate":
        mock.enqueue(json_response(json.loads(REPLY_FIXTURE)))
        out = json.loads(model.generate_text('"Hi"', NO_RETRY))
        assert out["raw"]["content"][1] == {
            "Reasoning": {"text": "", "provider_metadata": REDACTED_META}}
    else:
        mock.enqueue(stream_response([event(t, p) for t, p in STREAM_FIXTURE]))
        parts = [json.loads(p) for p in model.stream_text('"Hi"', NO_RETRY)]
        assert {"ReasoningEnd": {"id": "1", "provider_metadata": REDACTED_META}} in parts
        mock.enqueue(stream_response([event(t, p) for t, p in STREAM_FIXTURE]))
        out = json.loads(model.consume_stream_text('"Hi"', NO_RETRY))

    body = next_turn_request(mock, model, out["response_messages"])
    assistant = json.loads(body)["messages"][1]
    assert assistant["role"] == "assistant"
    assert {"reasoningContent": {"redactedContent": REDACTED_B64}} in assistant["content"]
    assert [next(iter(b["reasoningContent"])) for b in assistant["content"]
            if "reasoningContent" in b] == ["reasoningText", "redactedContent"]
    assert_valid_request(body)


# --- bounds and base URLs ----------------------------------------------------------------------

def test_stream_body_held_whole_stops_at_the_limit():
    # Valid frames without end: the body is read whole before the first part, so it is bounded
    # like every body held whole.
    server = MockServer()  # its own: the connection must be seen closed
    try:
        one = event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "x" * 900}})
        server.enqueue({"status": 200, "endless": True,
                        "headers": [["content-type", "application/vnd.amazon.eventstream"]],
                        "endless_data_b64": base64.b64encode(one * 64).decode()})
        model = welko.bedrock(AK, SK, REGION, "m", base_url=server.url)
        with pytest.raises(welko.APICallError) as e:
            next(model.stream_text('"hi"', NO_RETRY))
        assert "exceeds the 256 MiB limit (268435456 bytes)" in str(e.value)
        assert e.value.retryable is False
        assert server.wait_closed() == 0
        assert len(server.requests()) == 1
    finally:
        server.close()


@pytest.mark.parametrize("base_url", ["{url}/%zz", "{url}/v1%4", "http://127.0.0.1:99999"],
                         ids=["zz", "cut-escape", "port"])
def test_base_url_the_signer_cannot_read_fails_before_sending(mock, base_url):
    model = welko.bedrock(AK, SK, REGION, "m", base_url=base_url.format(url=mock.url))
    for call in (lambda: model.generate_text('"hi"', NO_RETRY),
                 lambda: next(model.stream_text('"hi"', NO_RETRY))):
        with pytest.raises(welko.InvalidArgumentError) as e:
            call()
        assert "invalid base URL" in str(e.value)
    assert mock.requests() == []
