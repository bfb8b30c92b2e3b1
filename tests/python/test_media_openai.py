"""The OpenAI media models from Python against a local server: exact request bodies and headers,
replies mapped from canned fixtures (validated with the openai SDK's own types), multipart forms
read back by independent parsers, and the failures as exceptions with their attributes."""

import base64
import email.parser
import email.policy
import io
import json
import pathlib
import struct

import pytest

import welko

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "openai_media"


def fixture(name):
    return (FIXTURES / name).read_text()


def json_reply(body, status=200, headers=()):
    return {"status": status, "headers": [["content-type", "application/json"], *headers],
            "body": body if isinstance(body, str) else json.dumps(body)}


def header(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def raw_body(request):
    return base64.b64decode(request["body_b64"])


ERROR_401 = json_reply({"error": {"message": "bad key", "type": "invalid_request_error"}}, 401)


# --- Embeddings ----------------------------------------------------------------------------------

def test_embedding_fixture_is_a_faithful_reply():
    from openai.types import CreateEmbeddingResponse
    reply = json.loads(fixture("embeddings.json"))
    # The SDK types the float form; the Base64 entry is what encoding_format="base64" returns.
    floats = dict(reply, data=[reply["data"][0]])
    CreateEmbeddingResponse.model_validate(floats)
    assert isinstance(reply["data"][1]["embedding"], str)


def test_embed_sends_the_exact_body_and_maps_both_vector_forms(mock):
    mock.enqueue(json_reply(fixture("embeddings.json"), headers=[["x-request-id", "r1"]]))
    m = welko.openai_embedding("sk-1", "text-embedding-3-small", base_url=mock.url + "/v1/")
    out = json.loads(m.embed(json.dumps(["a", "b"])))
    req = mock.requests()[0]
    assert req["method"] == "POST" and req["path"] == "/v1/embeddings"
    assert req["body"] == ('{"model":"text-embedding-3-small","input":["a","b"],'
                           '"encoding_format":"float"}')
    assert header(req, "Authorization") == ["Bearer sk-1"]
    assert header(req, "Content-Type") == ["application/json"]
    assert out["embeddings"] == [[0.25, -1.0, 3.5], [0.5, -1.25]]
    assert out["usage"] == {"tokens": 12}
    assert out["provider_metadata"] is None and out["warnings"] == []
    assert out["response"]["headers"]["x-request-id"] == "r1"
    assert out["response"]["body"]["model"] == "text-embedding-3-small"


@pytest.mark.parametrize("opts, tail", [
    ({"values": [], "provider_options": {"openai": {"dimensions": 256, "user": "u1"}}},
     ',"dimensions":256,"user":"u1"}'),
    ({"values": [], "provider_options": {"openai": {"dimensions": "256", "user": 5}}}, "}"),
    ({"values": [], "provider_options": {"openai": {"dimensions": -1}}}, "}"),
    ({"values": [], "provider_options": {"openai": {"dimensions": 2.5}}}, "}"),
    ({"values": [], "provider_options": {"other": {"dimensions": 8}}}, "}"),
], ids=["accepted", "wrong-types", "negative", "fraction", "other-provider"])
def test_embed_provider_options(mock, opts, tail):
    mock.enqueue(json_reply({"data": []}))
    m = welko.openai_embedding("k", "e", base_url=mock.url)
    m.embed('["x"]', json.dumps(opts))
    assert mock.requests()[0]["body"] == (
        '{"model":"e","input":["x"],"encoding_format":"float"' + tail)


@pytest.mark.parametrize("opts", [None, "", "  \n", " null ", "null"])
def test_embed_default_options(mock, opts):
    mock.enqueue(json_reply({}))
    m = welko.openai_embedding("k", "e", base_url=mock.url)
    out = json.loads(m.embed('["only"]', opts))
    assert mock.requests()[0]["body"] == '{"model":"e","input":["only"],"encoding_format":"float"}'
    # No "data" and no usage: an empty list and no usage, not an error.
    assert out["embeddings"] == [] and out["usage"] is None


def test_embed_call_headers_replace_the_built_ones(mock):
    mock.enqueue(json_reply({"data": []}))
    m = welko.openai_embedding("k", "e", base_url=mock.url)
    m.embed("[]", json.dumps({"values": ["ignored"], "headers": {"Authorization": "Bearer other",
                                                                 "X-Extra": "1"}}))
    req = mock.requests()[0]
    assert header(req, "Authorization") == ["Bearer other"]
    assert header(req, "X-Extra") == ["1"]
    assert json.loads(req["body"])["input"] == []


def test_embed_skips_unusable_entries(mock):
    six_bytes = base64.b64encode(b"\0" * 6).decode()
    eight = base64.b64encode(struct.pack("<2f", 1.0, 2.0)).decode()
    mock.enqueue(json_reply({"data": [{"embedding": six_bytes}, {"embedding": [1, "x", 2.5]},
                                      {"embedding": eight}, {"embedding": "!!!!"}, {}],
                             "usage": {"prompt_tokens": -3}}))
    m = welko.openai_embedding("k", "e", base_url=mock.url)
    out = json.loads(m.embed('["a"]'))
    assert out["embeddings"] == [[1.0, 2.5], [1.0, 2.0]]
    assert out["usage"] is None


@pytest.mark.parametrize("opts, values, message", [
    ("{}", '["a"]', "invalid opts: missing field `values`"),
    ("{", "nope", "invalid opts: "),
    (None, '["a", 1]', "invalid values_json: invalid type: integer `1`, expected a string"),
    ("NULL", '["a"]', "invalid opts: "),
], ids=["missing-values", "both-bad", "values-not-strings", "null-case"])
def test_embed_argument_errors(mock, opts, values, message):
    m = welko.openai_embedding("k", "e", base_url=mock.url)
    with pytest.raises(welko.InvalidArgumentError) as e:
        m.embed(values, opts)
    assert message in str(e.value)
    assert mock.requests() == []


def test_embed_api_error_carries_its_attributes(mock):
    mock.enqueue(ERROR_401)
    m = welko.openai_embedding("k", "e", base_url=mock.url)
    with pytest.raises(welko.APICallError) as e:
        m.embed('["a"]')
    assert e.value.status == 401
    assert e.value.provider_code == "invalid_request_error"
    assert "bad key" in str(e.value)


def test_embed_reply_that_is_not_json(mock):
    mock.enqueue({"status": 200, "body": "<html>"})
    m = welko.openai_embedding("k", "e", base_url=mock.url)
    with pytest.raises(welko.JSONParseError):
        m.embed('["a"]')


# --- Classes and factories -----------------------------------------------------------------------

MEDIA_CLASSES = ["EmbeddingModel", "SpeechModel", "ImageModel", "TranscriptionModel",
                 "RerankingModel", "VideoModel", "SearchModel", "Files"]


@pytest.mark.parametrize("name", MEDIA_CLASSES)
def test_media_classes_have_no_constructor(name):
    cls = getattr(welko, name)
    with pytest.raises(TypeError, match=f"No constructor defined for {name}"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_factory_arguments():
    with pytest.raises(TypeError):
        welko.openai_embedding(None, "m")
    with pytest.raises(TypeError):
        welko.openai_embedding("k")
    assert type(welko.openai_embedding("k", "m", None)).__name__ == "EmbeddingModel"
    m = welko.openai_embedding("k", "m")
    with pytest.raises(TypeError):
        m.embed(None)
    with pytest.raises(TypeError):
        m.embed("[]", opts_json=3)
