"""The Cohere embedding and reranking models from Python against a local server: exact request
bodies and headers, replies mapped from canned fixtures (validated with the cohere SDK's own
response types), and the failures as exceptions."""

import json
import pathlib

import pytest

import welko

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "cohere_media"


def fixture(name):
    return (FIXTURES / name).read_text()


def json_reply(body, status=200, headers=()):
    return {"status": status, "headers": [["content-type", "application/json"], *headers],
            "body": body if isinstance(body, str) else json.dumps(body)}


def header(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def header_names(request):
    return [k for k, _ in request["headers"]]


def content_type_last(request, *names):
    """Content-Type follows every header the model built (curl's own headers aside)."""
    order = header_names(request)
    return all(order.index("Content-Type") > order.index(n) for n in names)


ERROR_400 = json_reply({"error": {"message": "bad input", "type": "invalid_request"}}, 400)


# --- Fixtures -------------------------------------------------------------------------------------

def test_fixtures_are_faithful_replies():
    from cohere import EmbedByTypeResponse, V2RerankResponse
    embed = EmbedByTypeResponse.model_validate(json.loads(fixture("embed.json")))
    assert len(embed.embeddings.float_) == 2
    rerank = V2RerankResponse.model_validate(json.loads(fixture("rerank.json")))
    assert [r.index for r in rerank.results] == [2, 0, 1]


# --- Embedding ------------------------------------------------------------------------------------

def test_embed_sends_the_exact_request_and_maps_the_reply(mock):
    mock.enqueue(json_reply(fixture("embed.json"), headers=[["x-request-id", "r1"]]))
    m = welko.cohere_embedding("co-key", "embed-v4.0", base_url=mock.url + "/v2/")
    out = json.loads(m.embed('["hello", "world"]'))
    req = mock.requests()[0]
    assert req["method"] == "POST" and req["path"] == "/v2/embed"
    assert req["body"] == ('{"model":"embed-v4.0","embedding_types":["float"],'
                           '"texts":["hello","world"],"input_type":"search_query"}')
    assert header(req, "Authorization") == ["Bearer co-key"]
    assert content_type_last(req, "Authorization")
    assert header(req, "Content-Type") == ["application/json"]
    assert out["embeddings"] == [[0.5, 1.0, -0.25],
                                 [0.016296387, -0.008354187, 3.0]]
    assert out["usage"] == {"tokens": 4}
    assert out["provider_metadata"] is None and out["warnings"] == []
    assert out["response"]["headers"]["x-request-id"] == "r1"
    assert out["response"]["body"]["id"] == "5c1b2a4e-0b7a-4c36-9d1f-6a2f3e7f9c10"


def test_embed_billed_tokens_written_as_whole_float(mock):
    # Cohere's reference writes billed counts as floats (17.0) and its SDK types them as floats:
    # a whole float is read as that many tokens, not as 0.
    from cohere import EmbedByTypeResponse
    reply = fixture("embed_float_counts.json")
    embed = EmbedByTypeResponse.model_validate(json.loads(reply))
    assert embed.meta.billed_units.input_tokens == 17
    mock.enqueue(json_reply(reply))
    m = welko.cohere_embedding("k", "embed-v4.0", base_url=mock.url)
    out = json.loads(m.embed('["hello", "goodbye"]'))
    assert out["usage"] == {"tokens": 17}
    assert len(out["embeddings"]) == 2
    # A fraction is no count, as before: 0 tokens and no error.
    mock.enqueue(json_reply(reply.replace("17.0", "17.5")))
    assert json.loads(m.embed('["hello"]'))["usage"] == {"tokens": 0}


@pytest.mark.parametrize("cohere_opts, tail", [
    ({}, '"input_type":"search_query"}'),
    ({"inputType": "search_document", "truncate": "END", "outputDimension": 1024},
     '"input_type":"search_document","truncate":"END","output_dimension":1024}'),
    ({"inputType": 5, "truncate": 3, "outputDimension": "1024"}, '"input_type":"search_query"}'),
    ({"outputDimension": -1}, '"input_type":"search_query"}'),
    ({"outputDimension": 2.5}, '"input_type":"search_query"}'),
    ({"outputDimension": 4294967297}, '"input_type":"search_query","output_dimension":1}'),
], ids=["none", "all", "wrong-types", "negative", "fraction", "low-32-bits"])
def test_embed_provider_options(mock, cohere_opts, tail):
    mock.enqueue(json_reply({}))
    m = welko.cohere_embedding("k", "e", base_url=mock.url)
    opts = {"values": [], "provider_options": {"cohere": cohere_opts,
                                               "openai": {"inputType": "classification"}}}
    m.embed('["x"]', json.dumps(opts))
    assert mock.requests()[0]["body"] == (
        '{"model":"e","embedding_types":["float"],"texts":["x"],' + tail)


def test_embed_reply_shapes(mock):
    m = welko.cohere_embedding("k", "e", base_url=mock.url)
    # A non-array entry still gives one (empty) vector; strings among numbers are left out.
    mock.enqueue(json_reply({"embeddings": {"float": [[0.5, 1, "x"], "nope", {}]},
                             "meta": {"billed_units": {"input_tokens": -2}}}))
    out = json.loads(m.embed('["a"]'))
    assert out["embeddings"] == [[0.5, 1.0], [], []]
    assert out["usage"] == {"tokens": 0}
    # No "embeddings" and no "meta": an empty list and zero tokens, never a missing usage.
    mock.enqueue(json_reply({}))
    out = json.loads(m.embed("[]"))
    assert out["embeddings"] == [] and out["usage"] == {"tokens": 0}
    assert json.loads(mock.requests()[1]["body"])["texts"] == []


def test_embed_call_headers_replace_by_exact_name(mock):
    mock.enqueue(json_reply({}))
    m = welko.cohere_embedding("k", "e", base_url=mock.url)
    m.embed('["a"]', json.dumps({"values": [], "headers": {"Authorization": "Bearer other",
                                                           "X-Client": "t"}}))
    req = mock.requests()[0]
    assert header(req, "Authorization") == ["Bearer other"]
    assert header(req, "X-Client") == ["t"]
    assert content_type_last(req, "Authorization", "X-Client")


def test_embed_errors(mock):
    m = welko.cohere_embedding("k", "e", base_url=mock.url)
    mock.enqueue(ERROR_400)
    with pytest.raises(welko.APICallError) as e:
        m.embed('["a"]')
    assert e.value.status == 400 and e.value.provider_code == "invalid_request"
    assert "bad input" in str(e.value)
    # Without error.message the body text is the message.
    mock.enqueue({"status": 422, "body": "plain failure"})
    with pytest.raises(welko.APICallError, match="plain failure"):
        m.embed('["a"]')
    mock.enqueue({"status": 200, "body": "{not json"})
    with pytest.raises(welko.JSONParseError):
        m.embed('["a"]')


# --- Reranking ------------------------------------------------------------------------------------

def test_rerank_text_documents(mock):
    mock.enqueue(json_reply(fixture("rerank.json"), headers=[["x-trace", "t1"]]))
    m = welko.cohere_reranking("co-key", "rerank-v3.5", base_url=mock.url + "/v2")
    out = json.loads(m.rerank("capital?", json.dumps({"Text": {"values": ["a", "b", "c"]}})))
    req = mock.requests()[0]
    assert req["method"] == "POST" and req["path"] == "/v2/rerank"
    assert req["body"] == ('{"model":"rerank-v3.5","query":"capital?","documents":["a","b","c"],'
                           '"top_n":null}')
    assert header(req, "Authorization") == ["Bearer co-key"]
    assert content_type_last(req, "Authorization")
    # The reply's order, unsorted; integer scores read as numbers.
    assert out["ranking"] == [{"index": 2, "relevance_score": 0.9990564},
                              {"index": 0, "relevance_score": 0.7867867},
                              {"index": 1, "relevance_score": 1.0}]
    assert out["warnings"] == [] and out["provider_metadata"] is None
    assert out["response"]["id"] == "07734bd2-2473-4f07-94e1-0d9f0e6843cf"
    assert out["response"]["headers"]["x-trace"] == "t1"
    assert out["response"]["body"]["meta"]["billed_units"] == {"search_units": 1}
    assert out["response"]["timestamp"] is None and out["response"]["model_id"] is None


COMPAT = {"Compatibility": {"feature": "object documents",
                            "details": "Object documents are converted to strings."}}


@pytest.mark.parametrize("docs, sent", [
    ([{"title": "a"}, "s", 3, [1, None]], ['{"title":"a"}', '"s"', "3", "[1,null]"]),
    ([], []),
], ids=["mixed", "empty"])
def test_rerank_object_documents_become_json_text(mock, docs, sent):
    mock.enqueue(json_reply({"results": []}))
    m = welko.cohere_reranking("k", "r", base_url=mock.url)
    out = json.loads(m.rerank("q", json.dumps({"Object": {"values": docs}})))
    assert json.loads(mock.requests()[0]["body"])["documents"] == sent
    assert out["warnings"] == [COMPAT]
    assert out["ranking"] == []


@pytest.mark.parametrize("opts, tail", [
    ({"top_n": 3}, '"top_n":3}'),
    ({"provider_options": {"cohere": {"maxTokensPerDoc": 512, "priority": 1}}},
     '"top_n":null,"max_tokens_per_doc":512,"priority":1}'),
    ({"provider_options": {"cohere": {"priority": 0}}}, '"top_n":null,"priority":0}'),
    ({"provider_options": {"cohere": {"maxTokensPerDoc": "512", "priority": 512.5}}},
     '"top_n":null}'),
    ({"provider_options": {"cohere": [1]}}, '"top_n":null}'),
    ({"provider_options": {"google": {"maxTokensPerDoc": 5}}}, '"top_n":null}'),
], ids=["top-n", "both-options", "priority-only", "wrong-types", "not-object", "other-key"])
def test_rerank_options(mock, opts, tail):
    mock.enqueue(json_reply({"results": []}))
    m = welko.cohere_reranking("k", "r", base_url=mock.url)
    # The record's own query and documents are ignored: the arguments win.
    record = dict({"documents": {"Text": {"values": ["other"]}}, "query": "other"}, **opts)
    m.rerank("q", '{"Text":{"values":["d"]}}', json.dumps(record))
    assert mock.requests()[0]["body"] == '{"model":"r","query":"q","documents":["d"],' + tail


def test_rerank_reply_keys(mock):
    m = welko.cohere_reranking("k", "r", base_url=mock.url)
    # A repeated key keeps its last value; unknown keys are ignored; no id gives none.
    mock.enqueue(json_reply('{"results":[{"index":0,"relevance_score":0.1,"index":4,"x":1}],'
                            '"results_extra":true}'))
    out = json.loads(m.rerank("q", '{"Text":{"values":[]}}'))
    assert out["ranking"] == [{"index": 4, "relevance_score": 0.1}]
    assert out["response"]["id"] is None
    assert out["response"]["body"]["results"][0]["index"] == 4


@pytest.mark.parametrize("body, error, message", [
    ('{"id":"x"}', welko.InvalidResponseDataError, "missing field `results`"),
    ('{"results":[{"index":-1,"relevance_score":0.5}]}', welko.InvalidResponseDataError,
     "expected u32"),
    ('{"results":[{"index":1.5,"relevance_score":0.5}]}', welko.InvalidResponseDataError,
     "expected u32"),
    ('{"results":[{"index":4294967296,"relevance_score":0.5}]}', welko.InvalidResponseDataError,
     "expected u32"),
    ('{"results":[{"index":1,"relevance_score":"high"}]}', welko.InvalidResponseDataError,
     "expected f64"),
    ("[", welko.JSONParseError, None),
], ids=["no-results", "negative-index", "fraction-index", "index-2^32", "text-score", "not-json"])
def test_rerank_reply_errors(mock, body, error, message):
    mock.enqueue(json_reply(body))
    m = welko.cohere_reranking("k", "r", base_url=mock.url)
    with pytest.raises(error, match=message):
        m.rerank("q", '{"Text":{"values":["a"]}}')


def test_rerank_headers_and_api_error(mock):
    m = welko.cohere_reranking("k", "r", base_url=mock.url)
    mock.enqueue(json_reply({"results": []}))
    m.rerank("q", '{"Text":{"values":[]}}', json.dumps({
        "documents": {"Text": {"values": []}}, "query": "q",
        "headers": {"Authorization": "Bearer ignored"}}))
    # The record's headers are not applied to a rerank call.
    assert header(mock.requests()[0], "Authorization") == ["Bearer k"]
    mock.enqueue(ERROR_400)
    with pytest.raises(welko.APICallError) as e:
        m.rerank("q", '{"Text":{"values":[]}}')
    assert e.value.status == 400 and e.value.provider_code == "invalid_request"


# --- Factories ------------------------------------------------------------------------------------

@pytest.mark.parametrize("factory, cls", [
    (welko.cohere_embedding, "EmbeddingModel"), (welko.cohere_reranking, "RerankingModel")])
def test_factories(factory, cls):
    a, b = factory("k", "m"), factory("k", "m")
    assert type(a).__name__ == cls and a is not b
    assert type(factory(api_key="k", model_id="m", base_url=None)).__name__ == cls
    with pytest.raises(TypeError):
        factory(None, "m")
    with pytest.raises(TypeError):
        factory("k")
    with pytest.raises(TypeError):
        factory("k", "m", 5)


@pytest.mark.parametrize("name, doc", [
    ("cohere_embedding", "Create a Cohere embedding model instance."),
    ("cohere_reranking", "Create a Cohere reranking model instance."),
])
def test_factory_signature_and_doc(name, doc):
    f = getattr(welko, name)
    assert f.__text_signature__ == "(api_key, model_id, base_url=None)"
    assert f.__doc__ == doc and f.__module__ == "welko"
