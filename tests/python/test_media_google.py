"""The Google media models (embedding, Gemini and Imagen images, long-running video) from Python
against a local server: exact request bodies, URLs and headers, replies mapped from canned
fixtures validated with the google-genai SDK's own types, refusals before any request, and the
video operation's polls."""

import base64
import json
import pathlib

import pytest

import welko

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "google_media"


def fixture(name):
    return (FIXTURES / name).read_text()


def json_reply(body, status=200, headers=()):
    return {"status": status, "headers": [["content-type", "application/json"], *headers],
            "body": body if isinstance(body, str) else json.dumps(body)}


def header(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def header_names(request):
    return [k for k, _ in request["headers"]]


ERROR_403 = json_reply({"error": {"code": 403, "message": "key invalid",
                                  "status": "PERMISSION_DENIED"}}, 403)


# --- Embedding ------------------------------------------------------------------------------------

def test_embedding_fixtures_are_faithful_replies():
    from google.genai import types
    from google.genai.models import _EmbedContentResponse_from_mldev
    batch = json.loads(fixture("batch_embed_contents.json"))
    parsed = types.EmbedContentResponse.model_validate(_EmbedContentResponse_from_mldev(batch))
    assert [e.values for e in parsed.embeddings] == [[0.5, -1, 0.25], [0.125, 2, -0.75]]
    single = json.loads(fixture("embed_content.json"))
    assert len(types.ContentEmbedding.model_validate(single["embedding"]).values) == 4


def test_embed_single_form(mock):
    mock.enqueue(json_reply(fixture("embed_content.json"), headers=[["x-goog-trace", "t"]]))
    m = welko.google_embedding("g-key", "gemini-embedding-001", base_url=mock.url + "/v1beta/")
    out = json.loads(m.embed('["hello"]'))
    req = mock.requests()[0]
    assert req["method"] == "POST"
    assert req["path"] == "/v1beta/models/gemini-embedding-001:embedContent"
    assert req["body"] == ('{"model":"models/gemini-embedding-001",'
                           '"content":{"parts":[{"text":"hello"}]}}')
    assert header(req, "x-goog-api-key") == ["g-key"]
    assert header(req, "Content-Type") == ["application/json"]
    order = header_names(req)
    assert order.index("Content-Type") > order.index("x-goog-api-key")
    assert out["embeddings"] == [[0.013168523, -0.008711934, -0.046782676, 0.00069968984]]
    assert out["usage"] is None and out["warnings"] == []
    assert out["response"]["headers"]["x-goog-trace"] == "t"


def test_embed_batch_form_with_options(mock):
    mock.enqueue(json_reply(fixture("batch_embed_contents.json")))
    m = welko.google_embedding("k", "text-embedding-004", base_url=mock.url)
    opts = {"values": [], "provider_options": {
        "google": {"outputDimensionality": 768, "taskType": "RETRIEVAL_DOCUMENT", "x": 1},
        "cohere": {"taskType": "nope"}}}
    out = json.loads(m.embed('["a", "b"]', json.dumps(opts)))
    req = mock.requests()[0]
    assert req["path"] == "/models/text-embedding-004:batchEmbedContents"
    one = ('{{"model":"models/text-embedding-004","content":{{"role":"user","parts":'
           '[{{"text":"{}"}}]}},"outputDimensionality":768,"taskType":"RETRIEVAL_DOCUMENT"}}')
    assert req["body"] == '{"requests":[' + one.format("a") + "," + one.format("b") + "]}"
    assert out["embeddings"] == [[0.5, -1.0, 0.25], [0.125, 2.0, -0.75]]


@pytest.mark.parametrize("values, google_opts, path, body", [
    ("[]", {}, "/models/e:batchEmbedContents", '{"requests":[]}'),
    ('["x"]', {"outputDimensionality": "768", "taskType": 5}, "/models/e:embedContent",
     '{"model":"models/e","content":{"parts":[{"text":"x"}]}}'),
    ('["x"]', {"outputDimensionality": 3.5}, "/models/e:embedContent",
     '{"model":"models/e","content":{"parts":[{"text":"x"}]}}'),
], ids=["no-values", "wrong-types", "fraction"])
def test_embed_forms_and_ignored_options(mock, values, google_opts, path, body):
    mock.enqueue(json_reply({}))
    m = welko.google_embedding("k", "e", base_url=mock.url)
    out = json.loads(m.embed(values, json.dumps({"values": [],
                                                 "provider_options": {"google": google_opts}})))
    req = mock.requests()[0]
    assert req["path"] == path and req["body"] == body
    # A single-form reply without "embedding" still gives its one (empty) vector.
    assert out["embeddings"] == ([] if values == "[]" else [[]])


@pytest.mark.parametrize("model_id, path, name", [
    ("models/e", "/models/models/e:embedContent", "models/models/e"),
    ("tuned x?#", "/models/tuned%20x%3F%23:embedContent", "models/tuned x?#"),
], ids=["prefix-twice", "encoded"])
def test_embed_model_id_in_url_and_body(mock, model_id, path, name):
    mock.enqueue(json_reply({"embedding": {"values": [1, "x", 2]}}))
    m = welko.google_embedding("k", model_id, base_url=mock.url)
    out = json.loads(m.embed('["v"]'))
    req = mock.requests()[0]
    assert req["path"] == path
    assert json.loads(req["body"])["model"] == name
    assert out["embeddings"] == [[1.0, 2.0]]


def test_embed_refuses_dot_segments_and_maps_errors(mock):
    with pytest.raises(welko.InvalidArgumentError):
        welko.google_embedding("k", "../files", base_url=mock.url).embed('["v"]')
    assert mock.requests() == []
    m = welko.google_embedding("k", "e", base_url=mock.url)
    mock.enqueue(ERROR_403)
    with pytest.raises(welko.APICallError) as e:
        m.embed('["v"]')
    assert e.value.status == 403 and e.value.provider_code == "PERMISSION_DENIED"
    assert "key invalid" in str(e.value)
    mock.enqueue({"status": 200, "body": "<html>"})
    with pytest.raises(welko.JSONParseError):
        m.embed('["v"]')
