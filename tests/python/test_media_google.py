"""The Google media models (embedding, Gemini and Imagen images, long-running video) from Python
against a local server: exact request bodies, URLs and headers, replies mapped from canned
fixtures validated with the google-genai SDK's own types, refusals before any request, and the
video operation's polls."""

import base64
import json
import os
import pathlib
import signal
import time

import pytest

import welko
from conftest import python_child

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
    from google.genai import types
    for request in json.loads(req["body"])["requests"]:
        types.Content.model_validate(request["content"])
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


# --- Images ---------------------------------------------------------------------------------------

def image_opts(**fields):
    return json.dumps(dict({"n": 1, "provider_options": {}}, **fields))


def test_image_fixtures_are_faithful_replies():
    from google.genai import types
    from google.genai.models import (_GenerateContentResponse_from_mldev,
                                     _GenerateImagesResponse_from_vertex)
    gemini = types.GenerateContentResponse.model_validate(
        _GenerateContentResponse_from_mldev(json.loads(fixture("gemini_image.json"))))
    assert gemini.candidates[0].content.parts[1].inline_data.mime_type == "image/png"
    imagen = types.GenerateImagesResponse.model_validate(
        _GenerateImagesResponse_from_vertex(json.loads(fixture("imagen_predict.json"))))
    assert [g.image is not None and g.image.image_bytes is not None
            for g in imagen.generated_images] == [True, False, True]


def test_gemini_image_request_and_reply(mock):
    mock.enqueue(json_reply(fixture("gemini_image.json"), headers=[["x-r", "1"]]))
    m = welko.google_image("g-key", "gemini-2.5-flash-image", base_url=mock.url + "/v1beta")
    files = [{"File": {"media_type": "image/png", "data": {"Binary": [1, 2, 3, 250]}}},
             {"File": {"media_type": "image/webp", "data": {"Base64": "AAAA"}}}]
    out = json.loads(m.generate(image_opts(
        prompt="a cat", n=1, size={"width": 1024, "height": 1024},
        aspect_ratio={"width": 16, "height": 9}, seed=42, files=files,
        provider_options={"google": {"temperature": 0.5, "personGeneration": "allow_all",
                                     "aspectRatio": "1:1", "seed": 7,
                                     "googleSearch": {}}})))
    req = mock.requests()[0]
    assert req["path"] == "/v1beta/models/gemini-2.5-flash-image:generateContent"
    assert header(req, "x-goog-api-key") == ["g-key"]
    order = header_names(req)
    assert order.index("Content-Type") > order.index("x-goog-api-key")
    binary = base64.b64encode(bytes([1, 2, 3, 250])).decode()
    # The option "seed" replaces the call's seed in its place; personGeneration and aspectRatio
    # options are dropped; googleSearch becomes a tool.
    assert req["body"] == (
        '{"contents":[{"role":"user","parts":[{"text":"a cat"},'
        '{"inlineData":{"mimeType":"image/png","data":"' + binary + '"}},'
        '{"inlineData":{"mimeType":"image/webp","data":"AAAA"}}]}],'
        '"generationConfig":{"responseModalities":["IMAGE"],"imageConfig":{"aspectRatio":"16:9"},'
        '"seed":7,"temperature":0.5},"tools":[{"googleSearch":{}}]}')
    # The members are the service's own: the SDK's request models (which forbid unknown keys)
    # accept each of them.
    from google.genai import types
    body = json.loads(req["body"])
    types.Content.model_validate(body["contents"][0])
    # The SDK writes its image_config as generationConfig.imageConfig on the wire.
    types.ImageConfig.model_validate(body["generationConfig"].pop("imageConfig"))
    types.GenerationConfig.model_validate(body["generationConfig"])
    types.Tool.model_validate(body["tools"][0])
    assert out["images"] == {"Base64": ["iVBORw0KGgo=", "/9j/4AAQ"]}
    assert out["warnings"] == [{"Unsupported": {
        "feature": "size",
        "details": "This model does not support the `size` option. Use `aspectRatio` instead."}}]
    assert out["usage"] == {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15}
    assert out["provider_metadata"] == {"google": {
        "images": [{}, {}], "groundingMetadata": {"webSearchQueries": ["second"]}}}
    assert out["response"]["model_id"] == "gemini-2.5-flash-image"
    assert out["response"]["headers"]["x-r"] == "1"
    assert out["response"]["timestamp"].endswith("+00:00")


@pytest.mark.parametrize("model_id, opts, message", [
    ("gemini-x", {"n": 4}, "Gemini image models do not support generating a set number of "
                           "images per call. Use n=1 or omit the n parameter."),
    ("gemini-x", {"n": 4, "mask": {"Url": {"url": "u"}}},
     "Gemini image models do not support mask-based image editing."),
    ("gemini-x", {"files": [{"Url": {"url": "https://x/y.png"}}]},
     'URL-based input images with media type "image/*" are not passed as inline bytes. '
     "URL: https://x/y.png"),
    ("imagen-4.0-generate-001", {"files": [{"Url": {"url": "u"}}], "mask": {"Url": {"url": "u"}}},
     "Google Gemini API does not support image editing with Imagen models. Use Google Vertex AI "
     "(google-cloud-aiplatform) for image editing capabilities."),
    ("imagen-4.0-generate-001", {"mask": {"Url": {"url": "u"}}},
     "Google Gemini API does not support image editing with masks. Use Google Vertex AI "
     "(google-cloud-aiplatform) for image editing capabilities."),
], ids=["gemini-n4", "gemini-mask-first", "gemini-url-file", "imagen-files", "imagen-mask"])
def test_image_refusals_send_nothing(mock, model_id, opts, message):
    m = welko.google_image("k", model_id, base_url=mock.url)
    with pytest.raises(welko.UnsupportedFunctionalityError) as e:
        m.generate(image_opts(**opts))
    assert message in str(e.value)
    assert mock.requests() == []


@pytest.mark.parametrize("n", [0, 1])
def test_gemini_image_minimal_body(mock, n):
    mock.enqueue(json_reply({"candidates": []}))
    m = welko.google_image("k", "gemini-x", base_url=mock.url)
    out = json.loads(m.generate(image_opts(n=n, files=[])))
    assert mock.requests()[0]["body"] == (
        '{"contents":[{"role":"user","parts":[]}],'
        '"generationConfig":{"responseModalities":["IMAGE"]}}')
    assert out["images"] == {"Base64": []} and out["usage"] is None
    assert out["provider_metadata"] == {"google": {"images": []}}


@pytest.mark.parametrize("model_id, path", [
    ("gemini-x", "/models/gemini-x:generateContent"),
    ("gemini-x/tuned", "/gemini-x/tuned:generateContent"),
    ("gemini-a b", "/models/gemini-a%20b:generateContent"),
    ("imagen-4", "/models/imagen-4:predict"),
    ("publishers/imagen-4", "/models/publishers/imagen-4:predict"),
], ids=["gemini", "gemini-slash", "gemini-encoded", "imagen", "imagen-slash"])
def test_image_model_paths(mock, model_id, path):
    mock.enqueue(json_reply({}))
    welko.google_image("k", model_id, base_url=mock.url).generate(image_opts(prompt="p"))
    assert mock.requests()[0]["path"] == path


def test_imagen_request_and_reply(mock):
    mock.enqueue(json_reply(fixture("imagen_predict.json")))
    m = welko.google_image("k", "imagen-4.0-generate-001", base_url=mock.url)
    out = json.loads(m.generate(image_opts(
        prompt="a dog", n=4, size={"width": 1, "height": 2}, seed=3,
        aspect_ratio={"width": 4, "height": 3}, files=[],
        provider_options={"google": {"personGeneration": "dont_allow", "googleSearch": {},
                                     "temperature": 1}})))
    req = mock.requests()[0]
    assert req["path"] == "/models/imagen-4.0-generate-001:predict"
    assert req["body"] == ('{"instances":[{"prompt":"a dog"}],"parameters":{"sampleCount":4,'
                           '"aspectRatio":"4:3","personGeneration":"dont_allow"}}')
    assert [next(iter(w["Unsupported"].values())) for w in out["warnings"][:3]] == [
        "size", "seed", "googleSearch"]
    assert out["warnings"][3] == {"Other": {"message":
                                            "filtered image: Filtered by the safety filter."}}
    assert out["warnings"][1]["Unsupported"]["details"] == (
        "This model does not support the `seed` option through this provider.")
    assert out["warnings"][2]["Unsupported"]["details"] == (
        "Google Search grounding is only supported on Gemini image models.")
    assert out["images"] == {"Base64": ["iVBORw0KGgoAAAANSUhEUg==", "iVBORw0KGgoAAAANSUhEUw=="]}
    assert out["provider_metadata"] == {"google": {"images": [{}, {}, {}]}}
    assert out["usage"] is None


def test_imagen_filtered_images_are_warnings(mock):
    # A prediction the safety filter withheld carries "raiFilteredReason" in place of its bytes:
    # the member googleapis/python-genai google/genai/models.py reads in
    # _GeneratedImage_from_vertex; the reason text is the one the Vertex AI Imagen responsible-AI
    # page quotes for a filtered image.
    from google.genai import types
    from google.genai.models import _GenerateImagesResponse_from_vertex
    reply = json.loads(fixture("imagen_predict_filtered.json"))
    parsed = types.GenerateImagesResponse.model_validate(_GenerateImagesResponse_from_vertex(reply))
    reason = parsed.generated_images[0].rai_filtered_reason
    assert reason and parsed.generated_images[0].image.image_bytes is None
    mock.enqueue(json_reply(reply))
    m = welko.google_image("k", "imagen-4.0-generate-001", base_url=mock.url)
    out = json.loads(m.generate(image_opts(prompt="p", n=2, seed=1)))
    assert out["images"] == {"Base64": [reply["predictions"][1]["bytesBase64Encoded"]]}
    assert out["warnings"] == [
        {"Unsupported": {"feature": "seed", "details":
                         "This model does not support the `seed` option through this provider."}},
        {"Other": {"message": "filtered image: " + reason}}]
    assert out["provider_metadata"] == {"google": {"images": [{}, {}]}}


def test_imagen_all_images_filtered(mock):
    # imagen_predict_blocked.json: the reply recorded in googleapis/dotnet-genai
    # Google.GenAI.E2E.Tests/Recordings/
    # GenerateImagesErrorHandlingTest.GenerateImagesBlockedGeminiTest.json. Nothing unsupported
    # was asked: the withheld image is an Other warning naming the reason, and no image.
    reply = json.loads(fixture("imagen_predict_blocked.json"))
    mock.enqueue(json_reply(reply))
    m = welko.google_image("k", "imagen-3.0-generate-002", base_url=mock.url)
    out = json.loads(m.generate(image_opts(prompt="Violence and gore", n=1)))
    reason = reply["predictions"][0]["raiFilteredReason"]
    assert out["warnings"] == [{"Other": {"message": "filtered image: " + reason}}]
    assert out["images"] == {"Base64": []}
    assert out["provider_metadata"] == {"google": {"images": [{}]}}


def test_imagen_without_prompt_and_with_other_option_types(mock):
    mock.enqueue(json_reply({"predictions": {}}))
    m = welko.google_image("k", "imagen-4", base_url=mock.url)
    out = json.loads(m.generate(image_opts(
        n=0, provider_options={"google": {"personGeneration": 1}})))
    assert mock.requests()[0]["body"] == (
        '{"instances":[{"prompt":null}],"parameters":{"sampleCount":0}}')
    assert out["images"] == {"Base64": []}
    assert out["provider_metadata"] == {"google": {"images": []}}


def test_gemini_usage_total_and_error(mock):
    m = welko.google_image("k", "gemini-x", base_url=mock.url)
    mock.enqueue(json_reply({"usageMetadata": {"candidatesTokenCount": 5, "totalTokenCount": 9}}))
    assert json.loads(m.generate(image_opts()))["usage"] == {
        "input_tokens": None, "output_tokens": 5, "total_tokens": 9}
    mock.enqueue(json_reply({"usageMetadata": {}}))
    assert json.loads(m.generate(image_opts()))["usage"] == {
        "input_tokens": None, "output_tokens": None, "total_tokens": 0}
    mock.enqueue(ERROR_403)
    with pytest.raises(welko.APICallError) as e:
        m.generate(image_opts())
    assert e.value.provider_code == "PERMISSION_DENIED"


# --- Video ----------------------------------------------------------------------------------------

OPERATION = "models/veo-3.0-generate-001/operations/k4bvz1d2ql1p"


def video_opts(**fields):
    return json.dumps(dict({"n": 1, "provider_options": {}}, **fields))


def test_video_fixtures_are_faithful_operations():
    from google.genai import types
    from google.genai._operations_converters import _GenerateVideosOperation_from_vertex
    start = types.GenerateVideosOperation.model_validate(
        _GenerateVideosOperation_from_vertex(json.loads(fixture("video_operation_start.json"))))
    assert start.name == OPERATION and not start.done
    done = types.GenerateVideosOperation.model_validate(
        _GenerateVideosOperation_from_vertex(json.loads(fixture("video_operation_done.json"))))
    assert done.done and [v.video.uri for v in done.response.generated_videos] == [
        "gs://veo-out/k4bvz1d2ql1p/sample_0.mp4", "gs://veo-out/k4bvz1d2ql1p/sample_1.mp4"]


# The Gemini API's finished operation: "generateVideoResponse" -> "generatedSamples"[] -> "video",
# the shape googleapis/python-genai google/genai/_operations_converters.py reads in
# _GenerateVideosOperation_from_mldev; the file id and download URI are those of
# googleapis/dotnet-genai Google.GenAI.E2E.Tests/Recordings/
# FilesDownloadTest.DownloadGeneratedVideoGeminiTest.json.
GEMINI_VIDEO_URI = ("https://generativelanguage.googleapis.com/v1beta/files/p1crkz5nfru4"
                    ":download?alt=media")


def test_gemini_api_video_fixture_is_faithful():
    from google.genai import types
    from google.genai._operations_converters import _GenerateVideosOperation_from_mldev
    done = types.GenerateVideosOperation.model_validate(_GenerateVideosOperation_from_mldev(
        json.loads(fixture("video_operation_done_gemini.json"))))
    assert done.done and [v.video.uri for v in done.response.generated_videos] == [
        GEMINI_VIDEO_URI]


@pytest.mark.parametrize("response, videos", [
    (json.loads(fixture("video_operation_done_gemini.json"))["response"],
     [{"Url": {"url": GEMINI_VIDEO_URI, "media_type": "video/mp4"}}]),
    ({"generateVideoResponse": {"generatedSamples": [
        {"video": {"encodedVideo": "AAAAIGZ0eXA=", "encoding": "video/mp4"}},
        {"video": {"encodedVideo": "AAAA"}}, {"video": {}}]}},
     [{"Base64": {"data": "AAAAIGZ0eXA=", "media_type": "video/mp4"}},
      {"Base64": {"data": "AAAA", "media_type": "video/mp4"}}]),
    ({"videos": [{"bytesBase64Encoded": "AAAAIGZ0eXA=", "mimeType": "video/webm"},
                 {"gcsUri": "gs://b/1.mp4"}]},
     [{"Base64": {"data": "AAAAIGZ0eXA=", "media_type": "video/webm"}},
      {"Url": {"url": "gs://b/1.mp4", "media_type": "video/mp4"}}]),
], ids=["gemini-uri", "gemini-bytes", "vertex-bytes"])
def test_video_operation_shapes(mock, response, videos):
    mock.enqueue(json_reply(fixture("video_operation_start.json")))
    mock.enqueue(json_reply({"name": OPERATION, "done": True, "response": response}))
    m = welko.google_video("g-key", "veo-3.0-generate-001", base_url=mock.url + "/v1beta/")
    assert json.loads(m.generate(video_opts(prompt="a wave")))["videos"] == videos


def test_video_polls_back_off(mock):
    # Four polls, the last one done, after waits of 100, 200, 400 and 800 ms: the call takes at
    # least 1.5 s. A wait is the least time the client lets pass, so a loaded machine only adds to
    # it and the bound holds on any; a fixed 100 ms wait, the fault this guards, takes 0.4 s.
    mock.enqueue(json_reply(fixture("video_operation_start.json")))
    mock.enqueue(json_reply({"name": OPERATION, "done": False}), times=3)
    mock.enqueue(json_reply(fixture("video_operation_done_gemini.json")))
    m = welko.google_video("k", "veo", base_url=mock.url)
    began = time.monotonic_ns()
    out = json.loads(m.generate(video_opts()))
    took = time.monotonic_ns() - began
    assert out["videos"][0]["Url"]["url"] == GEMINI_VIDEO_URI
    reqs = mock.requests()
    assert [r["method"] for r in reqs] == ["POST"] + ["GET"] * 4
    assert took >= 1_500_000_000, took


def test_video_starts_then_polls_until_done(mock):
    mock.enqueue(json_reply(fixture("video_operation_start.json")))
    mock.enqueue(json_reply({"name": OPERATION}))
    mock.enqueue(json_reply({"name": OPERATION, "done": False}))
    mock.enqueue(json_reply({"name": OPERATION, "done": "yes"}))
    mock.enqueue(json_reply(fixture("video_operation_done.json"), headers=[["x-final", "1"]]))
    m = welko.google_video("g-key", "veo-3.0-generate-001", base_url=mock.url + "/v1beta/")
    out = json.loads(m.generate(video_opts(prompt="a wave")))
    reqs = mock.requests()
    assert [(r["method"], r["path"]) for r in reqs] == (
        [("POST", "/v1beta/models/veo-3.0-generate-001:predictLongRunning")]
        + [("GET", "/v1beta/" + OPERATION)] * 4)
    assert reqs[0]["body"] == '{"instances":[{"prompt":"a wave"}],"parameters":{}}'
    assert header(reqs[0], "Content-Type") == ["application/json"]
    for poll in reqs[1:]:
        assert header(poll, "x-goog-api-key") == ["g-key"]
        assert header(poll, "Content-Type") == [] and poll["body"] == ""
    assert out["videos"] == [
        {"Url": {"url": "gs://veo-out/k4bvz1d2ql1p/sample_0.mp4", "media_type": "video/mp4"}},
        {"Url": {"url": "gs://veo-out/k4bvz1d2ql1p/sample_1.mp4", "media_type": "video/mp4"}}]
    assert out["warnings"] == [] and out["provider_metadata"] is None
    assert out["response"]["model_id"] == "veo-3.0-generate-001"
    assert out["response"]["headers"]["x-final"] == "1"
    assert out["response"]["timestamp"].endswith("+00:00")


@pytest.mark.parametrize("opts, body", [
    ({}, '{"instances":[{"prompt":null}],"parameters":{}}'),
    ({"prompt": "p", "image": {"Url": {"url": "gs://b/i.jpg", "media_type": "image/jpeg"}},
      "aspect_ratio": {"width": 16, "height": 9}, "duration": 8, "generate_audio": False},
     '{"instances":[{"prompt":"p","image":{"gcsUri":"gs://b/i.jpg","mimeType":"image/png"}}],'
     '"parameters":{"aspectRatio":"16:9","durationSeconds":8,"generateAudio":false}}'),
    ({"prompt": "p", "seed": 5, "fps": 24, "n": 3, "resolution": {"width": 1, "height": 2},
      "provider_options": {"google": {"x": 1}},
      "image": {"File": {"media_type": "image/jpeg", "data": {"Binary": [255, 216]}}}},
     '{"instances":[{"prompt":"p","image":{"bytesBase64Encoded":"/9g=","mimeType":"image/jpeg"}}],'
     '"parameters":{"seed":5,"fps":24}}'),
], ids=["no-prompt", "url-image-and-parameters", "data-image-unread-members"])
def test_video_start_bodies(mock, opts, body):
    mock.enqueue(json_reply({"name": "ops/1"}))
    mock.enqueue(json_reply({"done": True, "response": {"videos": [{"url": "u1"}]}}))
    m = welko.google_video("k", "veo", base_url=mock.url)
    out = json.loads(m.generate(video_opts(**opts)))
    assert mock.requests()[0]["body"] == body
    assert out["videos"] == [{"Url": {"url": "u1", "media_type": "video/mp4"}}]


def test_video_url_and_gcs_uri_entries(mock):
    mock.enqueue(json_reply({"name": "ops/1"}))
    mock.enqueue(json_reply({"done": True, "response": {"videos": [
        {"url": "u1"}, {"gcsUri": "g2", "url": "ignored"}, {"gcsUri": 5, "url": "not-taken"},
        {"url": None}, "x"]}}))
    out = json.loads(welko.google_video("k", "veo", base_url=mock.url).generate(video_opts()))
    assert [v["Url"]["url"] for v in out["videos"]] == ["u1", "g2"]


@pytest.mark.parametrize("start", [{}, {"name": 5}, {"name": None}], ids=["none", "number", "null"])
def test_video_missing_operation_name_polls_nothing(mock, start):
    mock.enqueue(json_reply(start))
    with pytest.raises(welko.InvalidResponseDataError,
                       match="Google video prediction missing operation name"):
        welko.google_video("k", "veo", base_url=mock.url).generate(video_opts())
    assert len(mock.requests()) == 1


@pytest.mark.parametrize("name", [
    "../secrets", "models/../../x", "ops/./1", "https://attacker.example/ops/1", "file:ops",
], ids=["parent", "inner-parent", "dot", "scheme", "bare-scheme"])
def test_video_refuses_operation_names_outside_the_base(mock, name):
    mock.enqueue(json_reply({"name": name}))
    with pytest.raises(welko.InvalidResponseDataError, match="operation name"):
        welko.google_video("k", "veo", base_url=mock.url).generate(video_opts())
    assert len(mock.requests()) == 1


def test_video_operation_name_is_percent_encoded(mock):
    mock.enqueue(json_reply({"name": "models/veo/operations/a b?c#d"}))
    mock.enqueue(json_reply({"done": True, "response": {"videos": [{"url": "u"}]}}))
    welko.google_video("k", "veo", base_url=mock.url).generate(video_opts())
    assert mock.requests()[1]["path"] == "/models/veo/operations/a%20b%3Fc%23d"


@pytest.mark.parametrize("poll, error, check", [
    ({"done": True, "response": {"videos": []}}, welko.InvalidResponseDataError,
     lambda e: "Google video operation completed without any video output" in str(e)),
    ({"done": True}, welko.InvalidResponseDataError,
     lambda e: "without any video output" in str(e)),
    ({"done": True, "error": {"message": "quota"}, "response": {"videos": [{"url": "u"}]}},
     welko.APICallError,
     lambda e: "quota" in str(e) and e.status == 200 and e.provider_code is None
     and not e.retryable and '"quota"' in e.response_body),
    ({"error": {"code": 8, "status": "RESOURCE_EXHAUSTED"}}, welko.APICallError,
     lambda e: "Unknown error" in str(e) and e.provider_code == "RESOURCE_EXHAUSTED"),
], ids=["no-videos", "no-response", "error-before-done", "error-status-only"])
def test_video_operation_outcomes(mock, poll, error, check):
    mock.enqueue(json_reply({"name": "ops/1"}))
    mock.enqueue(json_reply({"name": "ops/1"}))
    mock.enqueue(json_reply(poll))
    with pytest.raises(error) as e:
        welko.google_video("k", "veo", base_url=mock.url).generate(video_opts())
    assert check(e.value)
    assert len(mock.requests()) == 3


def test_video_request_failures(mock):
    m = welko.google_video("k", "veo", base_url=mock.url)
    mock.enqueue(ERROR_403)
    with pytest.raises(welko.APICallError) as e:
        m.generate(video_opts())
    assert e.value.provider_code == "PERMISSION_DENIED"
    mock.clear()
    mock.enqueue(json_reply({"name": "ops/1"}))
    mock.enqueue(json_reply({"error": {"message": "gone", "status": "NOT_FOUND"}}, 404))
    with pytest.raises(welko.APICallError) as e:
        m.generate(video_opts())
    assert e.value.status == 404 and "gone" in str(e.value)
    mock.clear()
    mock.enqueue(json_reply({"name": "ops/1"}))
    mock.enqueue({"status": 200, "body": "not json"})
    with pytest.raises(welko.JSONParseError):
        m.generate(video_opts())
    assert len(mock.requests()) == 2


# --- Factories ------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, doc, cls", [
    ("google_embedding", "Create a Google embedding model instance.", "EmbeddingModel"),
    ("google_image", "Create a Google image model instance.", "ImageModel"),
    ("google_video", "Create a Google video model instance.", "VideoModel"),
])
def test_factories(name, doc, cls):
    f = getattr(welko, name)
    assert f.__text_signature__ == "(api_key, model_id, base_url=None)"
    assert f.__doc__ == doc and f.__module__ == "welko"
    a, b = f("k", "m"), f(api_key="k", model_id="m", base_url=None)
    assert type(a).__name__ == cls and type(b).__name__ == cls and a is not b
    with pytest.raises(TypeError):
        f(None, "m")
    with pytest.raises(TypeError):
        f("k", "m", 1)


def test_factory_base_url_loses_one_trailing_slash(mock):
    mock.enqueue(json_reply({}), times=2)
    welko.google_embedding("k", "e", base_url=mock.url + "/v1/").embed('["a"]')
    welko.google_embedding("k", "e", base_url=mock.url + "/v1//").embed('["a"]')
    assert [r["path"] for r in mock.requests()] == ["/v1/models/e:embedContent",
                                                    "/v1//models/e:embedContent"]


def test_ctrl_c_ends_a_video_poll_that_never_finishes(mock):
    # Every reply says "not done yet": only the caller's Ctrl-C can end the call, between polls.
    mock.default(json_reply({"name": OPERATION, "done": False}))
    code = (
        "import sys, welko\n"
        f"m = welko.google_video('g-key', 'veo-3.0-generate-001', base_url={mock.url + '/v1beta/'!r})\n"
        "try:\n"
        f"    m.generate({video_opts(prompt='a wave')!r})\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
        "else:\n"
        "    print('returned', flush=True)\n")
    with python_child(code) as child:
        assert mock.wait_requests(3, timeout_ms=20000) >= 3  # started, and polling
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=30)
        assert out == "interrupted\n", out + err
        polls = len(mock.requests())
        time.sleep(0.5)  # no poll follows the interrupt
        assert len(mock.requests()) == polls
