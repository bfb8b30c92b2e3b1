"""The canned xAI and Mistral answers the adapter tests serve must be answers the real services
could give: each is validated with the vendor SDK's own types (openai's for xAI, which speaks that
wire; mistralai's for Mistral), then served to the adapter. The request bodies the adapters send
are validated against the SDKs' request models."""

import json
import pathlib

import pytest

import welko
from conftest import sse_response

openai_chat = pytest.importorskip("openai.types.chat")
mistral_models = pytest.importorskip("mistralai.client.models")
pydantic = pytest.importorskip("pydantic")

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
NO_RETRY = json.dumps({"max_retries": 0})


def load(path):
    return json.loads(path.read_text())


def fixtures(service, kind):
    found = sorted((FIXTURES / service).glob(kind + "_*.json"))
    assert found, (service, kind)
    return found


@pytest.mark.parametrize("path", fixtures("xai", "completion"), ids=lambda p: p.name)
def test_xai_completion_is_a_chat_completion(path):
    openai_chat.ChatCompletion.model_validate(load(path))


@pytest.mark.parametrize("path", fixtures("xai", "chunks"), ids=lambda p: p.name)
def test_xai_chunks_are_chat_completion_chunks(path):
    for chunk in load(path):
        openai_chat.ChatCompletionChunk.model_validate(chunk)


@pytest.mark.parametrize("path", fixtures("mistral", "completion"), ids=lambda p: p.name)
def test_mistral_completion_is_a_chat_completion_response(path):
    mistral_models.ChatCompletionResponse.model_validate(load(path))


@pytest.mark.parametrize("path", fixtures("mistral", "chunks"), ids=lambda p: p.name)
def test_mistral_chunks_are_completion_events(path):
    for chunk in load(path):
        mistral_models.CompletionEvent.model_validate({"data": chunk})


def json_reply(path):
    return {"status": 200, "headers": [["content-type", "application/json"]],
            "body": path.read_text()}


def stream_parts(model, mock, path):
    mock.enqueue(sse_response(load(path)))
    return [json.loads(p) for p in model.stream_text('"hi"', NO_RETRY)]


def test_xai_full_completion_served(mock):
    model = welko.xai("k", "grok-4", base_url=mock.url + "/v1")
    mock.enqueue(json_reply(FIXTURES / "xai" / "completion_full.json"))
    raw = json.loads(model.generate_text('"hi"', NO_RETRY))["raw"]
    assert [next(iter(c)) for c in raw["content"]] == ["Text", "Reasoning", "ToolCall", "Source",
                                                       "Source"]
    assert raw["content"][2]["ToolCall"]["input"] == {"project": "welko", "channel": "stable"}
    assert [c["Source"]["url"] for c in raw["content"][3:]] == [
        "https://example.com/news/release-2-0", "https://x.com/welko/status/1942000000000000000"]
    assert raw["finish_reason"] == {"unified": "tool-calls", "raw": "tool_calls"}
    assert raw["usage"]["input_tokens"] == {"total": 812, "no_cache": 172, "cache_read": 640}
    assert raw["usage"]["output_tokens"] == {"total": 308, "text": 41, "reasoning": 267}
    assert raw["response"]["timestamp"] == "2025-07-08T18:40:00+00:00"


@pytest.mark.parametrize("name,text,finish", [
    ("chunks_text_citations.json", "Version 2.0 is out.", "stop"),
    ("chunks_tool_call.json", "", "tool-calls"),
    # n = 2, interleaved: the stream is the first answer, as a whole reply is its first choice.
    ("chunks_two_choices.json", "Version 2.0 is out.", "stop"),
])
def test_xai_chunks_served(mock, name, text, finish):
    model = welko.xai("k", "grok-4", base_url=mock.url + "/v1")
    parts = stream_parts(model, mock, FIXTURES / "xai" / name)
    kinds = [next(iter(p)) for p in parts]
    assert "Error" not in kinds and kinds[-1] == "Finish"
    assert "".join(p["TextDelta"]["delta"] for p in parts if "TextDelta" in p) == text
    assert parts[-1]["Finish"]["finish_reason"]["unified"] == finish


def test_xai_logprobs_reach_the_metadata(mock):
    # Asked for, the entries come in the OpenAI form: the text's then a refusal's, whole or joined
    # across the stream's pieces.
    model = welko.xai("k", "grok-3-mini", base_url=mock.url + "/v1")
    opts = json.dumps({"max_retries": 0, "provider_options": {"xai": {"logprobs": True}}})
    mock.enqueue(json_reply(FIXTURES / "xai" / "completion_logprobs.json"))
    out = json.loads(model.generate_text('"hi"', opts))
    assert json.loads(mock.requests()[0]["body"])["logprobs"] is True
    whole = load(FIXTURES / "xai" / "completion_logprobs.json")["choices"][0]["logprobs"]["content"]
    assert out["provider_metadata"] == {"xai": {"logprobs": whole}}

    mock.enqueue(sse_response(load(FIXTURES / "xai" / "chunks_logprobs.json")))
    parts = [json.loads(p) for p in model.stream_text('"hi"', opts)]
    pieces = [c["choices"][0]["logprobs"] for c in load(FIXTURES / "xai" / "chunks_logprobs.json")]
    joined = [e for lp in pieces if lp for e in lp["content"]]
    assert len(joined) == 2
    assert parts[-1]["Finish"]["provider_metadata"] == {"xai": {"logprobs": joined}}


def test_mistral_thinking_completion_served(mock):
    model = welko.mistral("k", "magistral-medium-latest", base_url=mock.url + "/v1")
    mock.enqueue(json_reply(FIXTURES / "mistral" / "completion_thinking_tools.json"))
    raw = json.loads(model.generate_text('"hi"', NO_RETRY))["raw"]
    assert raw["content"] == [
        {"Reasoning": {"text": "The user wants the weather in Paris; call the tool.",
                       "provider_metadata": None}},
        {"Text": {"text": "Let me check the weather."}},
        {"ToolCall": {"tool_call_id": "D681PevKs", "tool_name": "get_weather",
                      "input": {"city": "Paris"}}},
    ]
    assert raw["usage"]["input_tokens"] == {"total": 64, "no_cache": 48, "cache_read": 16}


@pytest.mark.parametrize("name,text,reasoning,finish", [
    ("chunks_text.json", "Bonjour !", "", "stop"),
    ("chunks_thinking_tools.json", "Checking.", "Need the weather for Oslo.", "tool-calls"),
    # n = 2, interleaved: the stream is the first answer, as a whole reply is its first choice.
    ("chunks_two_choices.json", "Bonjour !", "", "stop"),
])
def test_mistral_chunks_served(mock, name, text, reasoning, finish):
    model = welko.mistral("k", "m", base_url=mock.url + "/v1")
    parts = stream_parts(model, mock, FIXTURES / "mistral" / name)
    kinds = [next(iter(p)) for p in parts]
    assert "Error" not in kinds and kinds[-1] == "Finish"
    assert "".join(p["TextDelta"]["delta"] for p in parts if "TextDelta" in p) == text
    assert "".join(p["ReasoningDelta"]["delta"] for p in parts if "ReasoningDelta" in p) == reasoning
    assert parts[-1]["Finish"]["finish_reason"]["unified"] == finish


# --- Request bodies ---------------------------------------------------------------------------

PROMPT = [
    {"role": "system", "content": "Be brief."},
    {"role": "user", "content": [{"type": "text", "text": "What is on this page?"},
                                 {"type": "image", "image": [137, 80, 78, 71],
                                  "media_type": "image/png"}]},
    {"role": "assistant", "content": [{"type": "text", "text": "Let me look."},
                                      {"type": "tool_call", "tool_call_id": "c1",
                                       "tool_name": "lookup", "input": {"q": "a"}}]},
    {"role": "tool", "content": [{"type": "tool_result", "tool_call_id": "c1",
                                  "result": {"found": True}}]},
    {"role": "user", "content": "Thanks"},
]
TOOLS = [{"type": "function", "name": "lookup", "description": "Look things up",
          "input_schema": {"type": "object", "properties": {"q": {"type": "string"}},
                           "additionalProperties": False}}]
OPTION_SETS = [
    {"max_retries": 0},
    {"max_retries": 0, "temperature": 0.3, "top_p": 0.9, "max_output_tokens": 50, "seed": 7,
     "tools": TOOLS, "tool_choice": "required",
     "response_format": {"Json": {"schema": {"type": "object"}, "name": "answer"}}},
    {"max_retries": 0, "tools": TOOLS, "tool_choice": {"type": "tool", "toolName": "lookup"},
     "response_format": {"Json": {}}, "stop_sequences": ["END"],
     "provider_options": {"xai": {"reasoningEffort": "low", "topLogprobs": 2,
                                  "searchParameters": {"mode": "auto",
                                                       "sources": [{"type": "web"}]}}}},
]
# xAI's own members, beyond the OpenAI request the SDK knows.
XAI_EXTENSIONS = {"search_parameters", "parallel_function_calling"}


def captured_bodies(mock, model, stream):
    bodies = []
    for opts in OPTION_SETS:
        mock.clear()
        if stream:
            mock.enqueue(sse_response([], done=True))
            list(model.stream_text(json.dumps(PROMPT), json.dumps(opts)))
        else:
            mock.enqueue({"status": 400, "body": "{}"})
            with pytest.raises(welko.APICallError):
                model.generate_text(json.dumps(PROMPT), json.dumps(opts))
        bodies.append(json.loads(mock.requests()[0]["body"]))
    return bodies


@pytest.mark.parametrize("stream", [False, True], ids=["generate", "stream"])
def test_xai_request_bodies_match_the_sdk_request(mock, stream):
    from openai.types.chat import completion_create_params as params
    adapter = pydantic.TypeAdapter(params.CompletionCreateParamsStreaming if stream
                                   else params.CompletionCreateParamsNonStreaming)
    model = welko.xai("k", "grok-4", base_url=mock.url + "/v1")
    for body in captured_bodies(mock, model, stream):
        known = {k: v for k, v in body.items() if k not in XAI_EXTENSIONS}
        checked = json.loads(json.dumps(adapter.validate_python(known), default=list))
        assert checked == known  # nothing dropped or reshaped by the SDK's types


@pytest.mark.parametrize("stream", [False, True], ids=["generate", "stream"])
def test_mistral_request_bodies_match_the_sdk_request(mock, stream):
    request = (mistral_models.ChatCompletionStreamRequest if stream
               else mistral_models.ChatCompletionRequest)
    model = welko.mistral("k", "mistral-small-latest", base_url=mock.url + "/v1")
    for body in captured_bodies(mock, model, stream):
        parsed = request.model_validate(body)
        # A member the SDK does not know would be dropped here.
        assert parsed.model_dump(by_alias=True, exclude_unset=True, mode="json") == body
