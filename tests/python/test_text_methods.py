"""Model text methods against a local OpenAI-compatible server: exact JSON out, exact request in."""

import json
import threading
import time

import pytest

import welko
from conftest import chat_completion, sse_response, text_stream_events

NO_RETRY = json.dumps({"max_retries": 0})


@pytest.fixture
def model(mock):
    return welko.openai("sk-test", "gpt-4o-mini", base_url=mock.url + "/v1/")


def test_generate_text_exact_result_and_request(mock, model):
    mock.enqueue(chat_completion("Hello there!"))
    out = model.generate_text(json.dumps("Say hi"), json.dumps({"max_retries": 0, "temperature": 0.5}))
    assert out == EXPECTED_GENERATE_TEXT
    (req,) = mock.requests()
    assert req["method"] == "POST" and req["path"] == "/v1/chat/completions"
    headers = {k.lower(): v for k, v in req["headers"]}
    assert headers["authorization"] == "Bearer sk-test"
    assert headers["content-type"] == "application/json"
    assert req["body"] == ('{"model":"gpt-4o-mini","messages":[{"role":"user","content":"Say hi"}],'
                           '"temperature":0.5}')


def test_a_retried_call_sends_the_same_body_and_reports_it(mock, model):
    mock.enqueue({"status": 503, "headers": [["retry-after-ms", "1"]],
                  "body": '{"error":{"message":"busy"}}'})
    mock.enqueue(chat_completion("Hello there!"))
    out = json.loads(model.generate_text(json.dumps("Say hi"),
                                          json.dumps({"max_retries": 1, "temperature": 0.5})))
    first, second = mock.requests()
    assert first["body"] == second["body"]
    assert out["raw"]["request_body"] == json.loads(first["body"])
    assert out["text"] == "Hello there!"


@pytest.mark.parametrize("body, response_id, text", [
    # A plain reply, and replies only the general route reads: a repeated member (the last value
    # counts) and a record written as an array of its members.
    ('{"id":"a","model":"m","choices":[{"message":{"role":"assistant","content":"hi"}}],"usage":{}}',
     "a", "hi"),
    ('{"id":"a","model":"m","id":"b","choices":[{"message":{"role":"assistant","content":"hi"}}],'
     '"usage":{}}', "b", "hi"),
    ('{"id":"a","model":"m","choices":[[{"role":"assistant","content":"yo"}]],"usage":{}}', "a", "yo"),
], ids=["plain", "repeated-member", "array-record"])
def test_reply_shapes_read_alike(mock, model, body, response_id, text):
    mock.enqueue({"status": 200, "headers": [["content-type", "application/json"]], "body": body})
    out = json.loads(model.generate_text(json.dumps("Say hi"), NO_RETRY))
    assert out["response"]["id"] == response_id
    assert out["text"] == text


USAGE = ('{"input_tokens":{"total":5,"no_cache":5,"cache_read":0},'
         '"output_tokens":{"total":2,"text":2,"reasoning":0},'
         '"raw":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}}')
RESPONSE = '{"id":"chatcmpl-test1","timestamp":"2023-11-14T22:13:20+00:00","model_id":"gpt-4o-mini"}'
EXPECTED_GENERATE_TEXT = (
    '{"text":"Hello there!","tool_calls":[],"finish_reason":{"unified":"stop","raw":"stop"},'
    '"usage":' + USAGE + ',"warnings":[],'
    '"raw":{"content":[{"Text":{"text":"Hello there!"}}],'
    '"finish_reason":{"unified":"stop","raw":"stop"},"usage":' + USAGE + ',"warnings":[],'
    '"provider_metadata":{"openai":{}},"response":' + RESPONSE + ','
    '"request_body":{"model":"gpt-4o-mini","messages":[{"role":"user","content":"Say hi"}],'
    '"temperature":0.5},'
    '"response_headers":{"content-length":"287","content-type":"application/json",'
    '"x-request-id":"req-1"}},'
    '"reasoning":[],"reasoning_text":"","sources":[],"files":[],'
    '"response_messages":[{"role":"assistant","content":[{"type":"text","text":"Hello there!"}]}],'
    '"raw_finish_reason":"stop","provider_metadata":{"openai":{}},"response":' + RESPONSE + ','
    '"total_usage":' + USAGE + '}')


@pytest.mark.parametrize("prompt", [json.dumps("Say hi"), json.dumps({"prompt": "Say hi"}),
                                    ' {"prompt" : "Say hi"} ',
                                    json.dumps([{"role": "user", "content": "Say hi"}])],
                         ids=["string", "prompt-object", "spaced", "messages"])
def test_prompt_forms_give_the_same_request(mock, model, prompt):
    mock.enqueue(chat_completion())
    model.generate_text(prompt, NO_RETRY)
    body = json.loads(mock.requests()[0]["body"])
    assert body["messages"] == [{"role": "user", "content": "Say hi"}]


@pytest.mark.parametrize("prompt,prefix", [
    ("Say hi", "JSON parse error: invalid prompt JSON: "),
    ("", "JSON parse error: invalid prompt JSON: "),
    ("null", "JSON parse error: invalid prompt: "),
    ('{"prompt":"a","x":1}', "JSON parse error: invalid prompt: "),
    ('{"text":"a"}', "JSON parse error: invalid prompt: "),
    ("42", "JSON parse error: invalid prompt: data did not match any variant of untagged enum ModelPrompt"),
], ids=["bare-text", "empty", "null", "prompt-and-more", "other-member", "number"])
def test_bad_prompts(model, prompt, prefix):
    with pytest.raises(welko.JSONParseError) as e:
        model.generate_text(prompt, "not json either")  # the prompt is read first
    assert str(e.value).startswith(prefix)
    assert e.value.status is None and e.value.retryable is False
    assert json.loads(e.value.error_value) == {"JsonParse": str(e.value)[len("JSON parse error: "):]}


@pytest.mark.parametrize("opts", [None, "", "   ", "null", " null\n", "\u3000null\u00a0", "{}"],
                         ids=["none", "empty", "blank", "null", "null-spaced", "null-unicode-spaces", "empty-object"])
def test_default_options(mock, model, opts):
    mock.enqueue(chat_completion())
    model.generate_text('"hi"', opts)
    assert json.loads(mock.requests()[0]["body"]) == {
        "model": "gpt-4o-mini", "messages": [{"role": "user", "content": "hi"}]}


@pytest.mark.parametrize("opts", ["NULL", "Null", "{", '{"temperature":"hot"}'])
def test_bad_options(model, opts):
    with pytest.raises(welko.JSONParseError) as e:
        model.generate_text('"hi"', opts)
    assert str(e.value).startswith("JSON parse error: invalid options JSON: ")


def test_api_error_attributes(mock, model):
    mock.enqueue({"status": 429, "headers": [["content-type", "application/json"],
                                             ["retry-after-ms", "1500"], ["x-request-id", "req-429"]],
                  "body": json.dumps({"error": {"message": "slow down", "type": "rate_limit",
                                                "code": "rate_limit_exceeded"}})})
    with pytest.raises(welko.APICallError) as e:
        model.generate_text('"hi"', NO_RETRY)
    err = e.value
    assert isinstance(err, welko.WelkoError)
    assert str(err) == "API call error: HTTP 429: slow down"
    assert err.args == (str(err),)
    assert err.status == 429 and err.retryable is True and err.retry_ms == 1500
    assert err.request_id == "req-429"
    assert err.provider_code == "rate_limit"  # the error object's "type"
    assert json.loads(err.response_body)["error"]["message"] == "slow down"
    value = json.loads(err.error_value)
    assert list(value) == ["ApiCall"]
    assert list(value["ApiCall"]) == ["status_code", "provider_code", "message", "response_body",
                                      "request_id", "retry_after_ms", "is_retryable"]
    assert value["ApiCall"]["status_code"] == 429


MODEL_ERROR_CASES = [
    ("not-json", {"status": 200, "headers": [["content-type", "application/json"]], "body": "not json"},
     welko.JSONParseError, "JSON parse error: expected ident at line 1 column 2",
     '{"JsonParse":"expected ident at line 1 column 2"}', None, False),
    ("wrong-shape", {"status": 200, "headers": [["content-type", "application/json"]],
                     "body": '{"id":"x","created":1,"choices":[]}'},
     welko.InvalidResponseDataError, "invalid response data: missing field `model`",
     '{"InvalidResponseData":"missing field `model`"}', None, False),
    ("server-error", {"status": 500, "body": "oops"}, welko.APICallError, "API call error: HTTP 500: oops",
     '{"ApiCall":{"status_code":500,"provider_code":null,"message":"oops","response_body":"oops",'
     '"request_id":null,"retry_after_ms":null,"is_retryable":true}}', 500, True),
]


@pytest.mark.parametrize("reply,cls,message,error_value,status,retryable",
                         [c[1:] for c in MODEL_ERROR_CASES], ids=[c[0] for c in MODEL_ERROR_CASES])
def test_model_errors_by_kind(mock, model, reply, cls, message, error_value, status, retryable):
    # The class follows the error's kind; every attribute is set, the API-call ones None elsewhere.
    mock.enqueue(reply)
    with pytest.raises(cls) as e:
        model.generate_text('"hi"', NO_RETRY)
    err = e.value
    assert type(err) is cls and err.args == (message,) and err.error_value == error_value
    assert (err.status, err.retryable) == (status, retryable)
    assert err.retry_ms is None and err.provider_code is None and err.request_id is None
    assert err.response_body == ("oops" if cls is welko.APICallError else None)


def test_error_leaves_model_usable_and_non_retryable_status(mock, model):
    mock.enqueue({"status": 400, "body": "plain failure"})
    with pytest.raises(welko.APICallError) as e:
        model.generate_text('"hi"', NO_RETRY)
    assert e.value.status == 400 and e.value.retryable is False and e.value.retry_ms is None
    mock.enqueue(chat_completion("again"))
    assert json.loads(model.generate_text('"hi"', NO_RETRY))["text"] == "again"


def test_timeout_raises_api_timeout_error(mock, model):
    mock.enqueue(chat_completion(), delay_ms=3000)
    with pytest.raises(welko.APITimeoutError) as e:
        model.generate_text('"hi"', json.dumps({"max_retries": 0, "timeout": {"total_ms": 200}}))
    assert str(e.value).startswith("request timed out: ")
    assert e.value.status is None and e.value.retryable is False
    assert list(json.loads(e.value.error_value)) == ["Timeout"]


def test_generate_object_repairs_and_parses(mock, model):
    mock.enqueue(chat_completion('{"name": "Ada", "tags": ["x"'))
    out = model.generate_object('"give json"', NO_RETRY)
    assert out.startswith(
        '{"object":{"name":"Ada","tags":["x"]},"finish_reason":{"unified":"stop","raw":"stop"},'
        '"raw_finish_reason":"stop","usage":' + USAGE + ',"warnings":[],"reasoning":null,'
        '"provider_metadata":{"openai":{}},"response":' + RESPONSE + ','
        '"raw":{"text":"{\\"name\\": \\"Ada\\", \\"tags\\": [\\"x\\"","tool_calls":[],')
    assert list(json.loads(out)) == ["object", "finish_reason", "raw_finish_reason", "usage",
                                     "warnings", "reasoning", "provider_metadata", "response", "raw"]


def test_generate_object_unrepairable_output(mock, model):
    mock.enqueue(chat_completion("no json here at all"))
    with pytest.raises(welko.JSONParseError) as e:
        model.generate_object('"give json"', NO_RETRY)
    assert str(e.value).startswith(
        "JSON parse error: generateObject: model output is not valid JSON after repair: ")


def test_consume_stream_text_aggregates(mock, model):
    mock.enqueue(sse_response(text_stream_events(["Hel", "lo", "!"])))
    usage = ('{"input_tokens":{"total":5,"no_cache":5,"cache_read":0},'
             '"output_tokens":{"total":3,"text":3,"reasoning":0},'
             '"raw":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}}')
    assert model.consume_stream_text('"hi"', NO_RETRY) == (
        '{"text":"Hello!","reasoning":[],"reasoning_text":"","tool_calls":[],"sources":[],'
        '"files":[],"finish_reason":{"unified":"stop","raw":"stop"},"raw_finish_reason":"stop",'
        '"usage":' + usage + ',"total_usage":' + usage + ',"warnings":[],'
        '"provider_metadata":{"openai":{}},"response":' + RESPONSE + ','
        '"response_messages":[{"role":"assistant","content":[{"type":"text","text":"Hello!"}]}]}')
    assert mock.requests()[0]["body"] == (
        '{"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}],"stream":true,'
        '"stream_options":{"include_usage":true}}')


def test_generate_text_as_openai_validates_with_the_sdk(mock, model):
    from openai.types.chat import ChatCompletion

    mock.enqueue(chat_completion("Hi!", model="gpt-4o-mini-2024"))
    out = json.loads(model.generate_text_as_openai('"hi"', NO_RETRY))
    cc = ChatCompletion.model_validate(out)
    assert cc.object == "chat.completion"
    assert cc.choices[0].message.content == "Hi!"
    assert cc.model == "gpt-4o-mini-2024"  # the response's own model id wins
    assert cc.choices[0].finish_reason == "stop"
    assert cc.usage.total_tokens == 7


def count_ticks_during(call):
    """Runs `call` while another Python thread counts; returns how often it counted meanwhile."""
    ticks = [0]
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    while ticks[0] < 3:
        time.sleep(0.001)
    before = ticks[0]
    call()
    during = ticks[0] - before
    stop.set()
    t.join()
    return during


def test_generate_text_keeps_the_interpreter_lock(mock, model):
    mock.enqueue(chat_completion(), delay_ms=500)
    # The ticker gets at most a switch or two around the call, never a run while it waits.
    assert count_ticks_during(lambda: model.generate_text('"hi"', NO_RETRY)) < 10


def compact(text):
    """The text as the module's writer lays it out (same escapes, UTF-8 kept raw)."""
    return json.dumps(json.loads(text), ensure_ascii=False, separators=(",", ":"))


# A long reply is built into the result str from one str of its own, however often the result
# repeats it: the joined text must be the one written whole, for every width of character.
LONG_REPLIES = {
    "ascii": "word " * 40_000,
    "escapes": 'say "hi"\\\n\t\x01\x1f\x7f/ ' * 10_000,
    "latin-1": "café " * 40_000,
    "bmp": "日本語 テキスト\n" * 20_000,
    "astral": "emoji \U0001F600 " * 20_000,
}


def check_long_reply_result(mock, model, reply):
    mock.enqueue(chat_completion(reply))
    out = model.generate_text('"hi"', NO_RETRY)
    # Equal strs are equal in kind too: a result left wider than its characters would differ.
    assert out == compact(out)
    r = json.loads(out)
    assert r["text"] == reply
    assert r["raw"]["content"] == [{"Text": {"text": reply}}]
    assert r["response_messages"][0]["content"] == [{"type": "text", "text": reply}]


@pytest.mark.parametrize("reply", LONG_REPLIES.values(), ids=LONG_REPLIES.keys())
def test_long_reply_results(mock, model, reply):
    check_long_reply_result(mock, model, reply)

    mock.enqueue(sse_response(text_stream_events([reply[:70_000], reply[70_000:]])))
    out = model.consume_stream_text('"hi"', NO_RETRY)
    assert out == compact(out)
    r = json.loads(out)
    assert r["text"] == reply
    assert r["response_messages"][0]["content"] == [{"type": "text", "text": reply}]


def test_long_reply_generate_object(mock, model):
    value = {"items": ["é \"x\"\n" * 2_000 for _ in range(10)]}
    mock.enqueue(chat_completion(json.dumps(value, ensure_ascii=False)))
    out = model.generate_object('"give json"', NO_RETRY)
    assert out == compact(out)
    r = json.loads(out)
    assert r["object"] == value
    assert json.loads(r["raw"]["text"]) == value


def test_long_reply_and_reasoning_of_other_widths(mock, model):
    reply, thought = "plain words " * 10_000, "deep \U0001F914 thought\n" * 5_000
    body = json.loads(chat_completion(reply)["body"])
    body["choices"][0]["message"]["reasoning_content"] = thought
    mock.enqueue(chat_completion(reply), body=json.dumps(body))
    out = model.generate_text('"hi"', NO_RETRY)
    assert out == compact(out)
    r = json.loads(out)
    assert (r["text"], r["reasoning_text"], r["reasoning"]) == (reply, thought, [{"text": thought}])
    assert r["raw"]["content"] == [{"Text": {"text": reply}},
                                   {"Reasoning": {"text": thought, "provider_metadata": None}}]
    assert r["response_messages"][0]["content"] == [
        {"type": "text", "text": reply}, {"type": "reasoning", "text": thought, "signature": None}]


# The result of a long reply grows piece by piece: 64 KiB slices of UTF-8 for a string's first
# use, copies of the str itself for its later uses, and a first piece that runs up to the first
# character of the result's widest kind (the whole strings joined once when that character lies
# past 1 MiB into the first string, or elsewhere). Each case must decode to the text written whole.
SLICE = 64 * 1024
REACH = 1 << 20
PIECE_CASES = {
    "slice-1": "a" * (SLICE - 1),
    "slice": "a" * SLICE,
    "slice+1": "a" * (SLICE + 1),
    "two slices+1": "a" * (2 * SLICE + 1),
    "2-byte across the cut": "a" * (SLICE - 1) + "é" + "a" * 100,
    "3-byte across the cut": "a" * (SLICE - 2) + "語" + "a" * 100,
    "3-byte ends at the cut": "a" * (SLICE - 3) + "語" + "a" * 100,
    "4-byte across the cut": "a" * (SLICE - 1) + "\U0001F600" + "a" * 100,
    "escape at the cut": "a" * (SLICE - 1) + '"\n' + "a" * 100,
    "escapes grow a slice": "\x01" * (SLICE + 7),
    "latin-1 first": "é" + "a" * 200_000,
    "latin-1 last": "a" * 200_000 + "é",
    "bmp first": "語" + "a" * 200_000,
    "bmp in the middle": "a" * 100_000 + "語" + "a" * 100_000,
    "bmp last": "a" * 200_000 + "語",
    "astral in the middle": "a" * 100_000 + "\U0001F600" + "a" * 100_000,
    "astral last": "é" * 100_000 + "\U0001F600",
    "kinds rising": "é" + "a" * 100_000 + "語" + "b" * 100_000 + "\U0001F600" + "c" * 10,
    "widest at the reach": "a" * (REACH - 4) + "\U0001F600" + "é" * 10,
    "widest across the reach": "a" * (REACH - 2) + "\U0001F600" + "é" * 10,
    "widest past the reach": "a" * REACH + "語" + "é" * 10,
    "escapes and astral": '"q"\\' * 20_000 + "\U0001F600" + "\t" * 20_000,
}


@pytest.mark.parametrize("reply", PIECE_CASES.values(), ids=PIECE_CASES.keys())
def test_long_reply_pieces(mock, model, reply):
    check_long_reply_result(mock, model, reply)


# Several long strings, and the widest character outside the first one: in a later string, or in
# the glue after the last first use (the prompt, written back in the request body).
SEVERAL_CASES = [
    ("a" * 100_000, "語" * 70_000, "hi"),
    ("語" * 70_000, "a" * 100_000, "hi"),
    ("é" * 70_000, "\U0001F600" * 70_000, "hi"),
    ("\U0001F600" + "é" * 70_000, "a\n" * 50_000, "hi"),
    ("a" * 100_000, "b" * 100_000, "prompt \U0001F600"),
    ("ab" * 50_000, "short thought", "café"),
    ("short reply", "thought 語 " * 10_000, "hi"),
]


@pytest.mark.parametrize("reply,thought,prompt", SEVERAL_CASES,
                         ids=["bmp-thought", "bmp-reply", "astral-thought", "mixed",
                              "astral-prompt", "latin-1-prompt", "only-thought-long"])
def test_long_reply_reasoning_and_prompt_pieces(mock, model, reply, thought, prompt):
    body = json.loads(chat_completion(reply)["body"])
    body["choices"][0]["message"]["reasoning_content"] = thought
    mock.enqueue(chat_completion(reply), body=json.dumps(body))
    out = model.generate_text(json.dumps(prompt), NO_RETRY)
    assert out == compact(out)
    r = json.loads(out)
    assert (r["text"], r["reasoning_text"]) == (reply, thought)
    assert r["raw"]["content"] == [{"Text": {"text": reply}},
                                   {"Reasoning": {"text": thought, "provider_metadata": None}}]
    assert r["raw"]["request_body"]["messages"] == [{"role": "user", "content": prompt}]
