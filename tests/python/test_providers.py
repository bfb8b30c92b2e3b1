"""Provider factories, ProviderHandle, process-wide settings and the model catalogue."""

import json
import textwrap

import pytest

import welko
from conftest import chat_completion, run_python

NO_RETRY = json.dumps({"max_retries": 0})


def test_openai_base_url_loses_one_trailing_slash(mock):
    model = welko.openai("sk-a", "gpt-x", base_url=mock.url + "/v1/")
    mock.enqueue(chat_completion())
    model.generate_text('"hi"', NO_RETRY)
    assert mock.requests()[0]["path"] == "/v1/chat/completions"


def test_create_provider_lists_and_builds_models(mock):
    handle = welko.create_provider("groq", api_key="sk-h", base_url=mock.url + "/v1")
    assert type(handle) is welko.ProviderHandle
    mock.enqueue({"status": 200, "headers": [["content-type", "application/json"]],
                  "body": json.dumps({"object": "list", "data": [
                      {"id": "m-1", "object": "model", "created": 1700000000, "owned_by": "me"},
                      {"id": "m-2", "object": "model"}]})})
    assert handle.list_models() == ('[{"id":"m-1","owned_by":"me","created":1700000000},'
                                    '{"id":"m-2"}]')
    (req,) = mock.requests()
    assert req["method"] == "GET" and req["path"] == "/v1/models"
    assert dict((k.lower(), v) for k, v in req["headers"])["authorization"] == "Bearer sk-h"

    mock.clear()
    mock.enqueue({"status": 200, "headers": [["content-type", "application/json"]],
                  "body": '{"object":"list","data":[]}'})
    assert handle.list_models() == "[]"

    a, b = handle.model("m-1"), handle.model("not-offered")
    assert type(a) is welko.Model and a is not b
    mock.enqueue(chat_completion())
    b.generate_text('"hi"', NO_RETRY)
    assert json.loads(mock.requests()[-1]["body"])["model"] == "not-offered"


def test_list_models_error_is_api_call_error(mock):
    handle = welko.create_provider("groq", api_key="sk-h", base_url=mock.url + "/v1",
                                   config_json='{"max_retries":0}')
    mock.enqueue({"status": 503, "body": "down"})
    with pytest.raises(welko.APICallError) as e:
        handle.list_models()
    assert e.value.status == 503 and e.value.retryable is True


@pytest.mark.parametrize("config", [None, "", "  ", "null", " null ", "{}"],
                         ids=["none", "empty", "blank", "null", "null-spaced", "empty-object"])
def test_provider_config_json_defaults(mock, config):
    model = welko.provider("groq", "sk-g", "llama", base_url=mock.url + "/v1", config_json=config)
    mock.enqueue(chat_completion())
    model.generate_text('"hi"', NO_RETRY)
    assert mock.requests()[0]["path"] == "/v1/chat/completions"


def test_provider_parameter_base_url_wins_and_options_apply(mock):
    config = json.dumps({"base_url": "http://127.0.0.1:9/nowhere", "headers": {"x-extra": "1"},
                         "max_retries": 0})
    model = welko.provider("groq", "sk-g", "llama", base_url=mock.url + "/v1", config_json=config)
    mock.enqueue(chat_completion())
    model.generate_text('"hi"', None)
    headers = dict((k.lower(), v) for k, v in mock.requests()[0]["headers"])
    assert headers["x-extra"] == "1" and headers["authorization"] == "Bearer sk-g"


@pytest.mark.parametrize("config", ["[1]", '{"base_url":', '{"max_retries":"x"}'],
                         ids=["array", "cut-off", "wrong-type"])
def test_provider_bad_config(config):
    with pytest.raises(welko.JSONParseError) as e:
        welko.provider("groq", "sk", "m", config_json=config)
    assert str(e.value).startswith("JSON parse error: invalid config: ")


def test_registry_errors():
    with pytest.raises(welko.NoSuchProviderError) as e:
        welko.create_provider("no-such-provider-anywhere", api_key="k")
    assert str(e.value) == "No such provider: no-such-provider-anywhere"
    assert json.loads(e.value.error_value) == {"NoSuchProvider": {"provider_id": "no-such-provider-anywhere"}}
    with pytest.raises(TypeError):
        welko.provider("groq", "k", 5)


def test_keys_from_the_environment_in_a_fresh_process(mock):
    code = textwrap.dedent(f"""
        import json, welko
        try:
            welko.provider("deepseek", None, "deepseek-chat")
        except welko.InvalidArgumentError as e:
            print("ERR", e)
        import os
        os.environ["DEEPSEEK_API_KEY"] = "sk-env"
        m = welko.provider("deepseek", None, "deepseek-chat", base_url="{mock.url}/v1")
        print("OK", type(m).__name__)
    """)
    out = run_python(code, env={"DEEPSEEK_API_KEY": None})
    lines = out.stdout.splitlines()
    assert out.returncode == 0, out.stderr
    assert lines[0] == ("ERR invalid argument: No API key found for DeepSeek. Please provide it via "
                        "the `api_key` parameter or set the `DEEPSEEK_API_KEY` environment variable.")
    assert lines[1] == "OK Model"


def test_deepseek_factory_uses_the_registry(mock):
    model = welko.deepseek("sk-d", "deepseek-chat", base_url=mock.url + "/v1")
    mock.enqueue(chat_completion())
    model.generate_text('"hi"', NO_RETRY)
    headers = dict((k.lower(), v) for k, v in mock.requests()[0]["headers"])
    assert headers["authorization"] == "Bearer sk-d"


def test_azure_factory(mock):
    with pytest.raises(welko.InvalidArgumentError) as e:
        welko.azure("key", "", "dep")
    assert str(e.value) == ("invalid argument: Azure OpenAI requires either `resource_name` or "
                            "`base_url` to be set.")
    model = welko.azure("az-key", "", "my dep", api_version="", base_url=mock.url + "/openai/")
    mock.enqueue(chat_completion())
    model.generate_text('"hi"', NO_RETRY)
    req = mock.requests()[0]
    assert req["path"] == "/openai/deployments/my%20dep/chat/completions?api-version=2024-10-21"
    assert dict((k.lower(), v) for k, v in req["headers"])["api-key"] == "az-key"


def test_register_providers_in_a_fresh_process(mock):
    code = textwrap.dedent(f"""
        import json, welko
        cfg = {{"providers": [
            {{"name": "first", "base_url": "{mock.url}/v1", "api_key": "sk-first"}},
            {{"name": "second", "base_url": "ftp://x"}},
            {{"name": "third", "base_url": "{mock.url}/v1", "api_key": "sk-third"}}]}}
        try:
            welko.register_providers(json.dumps(cfg))
        except welko.InvalidArgumentError as e:
            print("ERR", e)
        print(type(welko.provider("first", None, "m")).__name__)
        try:
            welko.provider("third", None, "m")
        except welko.NoSuchProviderError as e:
            print("NOPE", e)
        for bad in ["{{", '{{"providers":[{{"name":" ","base_url":"http://x"}}]}}',
                    '{{"providers":[{{"name":"p","base_url":"http://x","protocol":"grpc"}}]}}']:
            try:
                welko.register_providers(bad)
            except welko.WelkoError as e:
                print(type(e).__name__, e)
        # An external entry shadows a built-in row of the same name.
        welko.register_providers(json.dumps({{"providers": [
            {{"name": "groq", "base_url": "{mock.url}/shadow", "api_key": "sk-shadow"}}]}}))
        m = welko.provider("groq", None, "m")
        m.generate_text('"hi"', '{{"max_retries":0}}')
    """)
    mock.enqueue(chat_completion())
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == ("ERR invalid argument: external provider 'second' base_url must start with "
                        'http(s)://, got "ftp://x"')
    assert lines[1] == "Model"
    assert lines[2] == "NOPE No such provider: third"
    assert lines[3].startswith("JSONParseError JSON parse error: failed to parse external providers config: ")
    assert lines[4] == "InvalidArgumentError invalid argument: external provider entry missing `name`"
    assert lines[5] == ('InvalidArgumentError invalid argument: external provider \'p\' has unsupported '
                        'protocol "grpc"; only "openai_compat" is supported')
    assert mock.requests()[0]["path"] == "/shadow/chat/completions"


def test_init_proxy_and_init_logging_in_a_fresh_process(mock):
    code = textwrap.dedent(f"""
        import welko
        for bad in ["", "[", '{{"http_url": 5}}']:
            try:
                welko.init_proxy(bad)
            except welko.InvalidArgumentError as e:
                print(str(e).startswith("invalid argument: invalid proxy config JSON: "))
        print(welko.init_proxy("{{}}"))
        print(welko.init_proxy('{{"all_url": "http://127.0.0.1:9"}}'))  # ignored: the first counts
        print(welko.init_logging("  "), welko.init_logging("debug"))
        m = welko.openai("k", "m", base_url="{mock.url}/v1")
        print(len(m.generate_text('"hi"', '{{"max_retries":0}}')) > 0)
    """)
    mock.enqueue(chat_completion())
    out = run_python(code, env={"WELKO_LOG": None, "WELKO_LOG_LEVEL": None})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True", "True", "None", "None", "None", "None", "True"]


def test_init_proxy_reaches_chat_calls_but_not_the_catalogue(mock):
    # A dead proxy installed first: chat calls go to it and fail; the catalogue download has a
    # client of its own and still reaches the server; a later init_proxy cannot undo the first.
    code = textwrap.dedent(f"""
        import welko
        welko.init_proxy('{{"all_url": "http://127.0.0.1:9"}}')
        welko.init_proxy("{{}}")
        print(welko.get_model_specs("{mock.url}/dist/all.json")[:14])
        m = welko.openai("k", "m", base_url="{mock.url}/v1")
        try:
            m.generate_text('"hi"', '{{"max_retries":0}}')
        except welko.APICallError as e:
            print("APICallError", e.status)
    """)
    mock.enqueue({"status": 200, "body": json.dumps({"providers": {}})})
    mock.enqueue(chat_completion())
    out = run_python(code, env={"HTTP_PROXY": None, "http_proxy": None, "ALL_PROXY": None,
                                "all_proxy": None})
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ['{"updated_at":', "APICallError None"]
    assert [r["path"] for r in mock.requests()] == ["/dist/all.json"]


def test_get_model_specs_from_a_served_fixture(mock):
    doc = {"updated_at": "2025-01-01", "providers": {"openai": {"models": {
        "gpt-x": {"id": "gpt-x", "name": "GPT X"}}}}}
    mock.enqueue({"status": 200, "headers": [["content-type", "application/json"]],
                  "body": json.dumps(doc)})
    out = json.loads(welko.get_model_specs(mock.url + "/dist/all.json"))
    assert list(out) == ["updated_at", "specs"]
    assert mock.requests()[0]["path"] == "/dist/all.json"


@pytest.mark.parametrize("status,body,retryable", [(503, "busy", True), (404, "", False),
                                                   (408, "late", False)])
def test_get_model_specs_status_errors(mock, status, body, retryable):
    mock.enqueue({"status": status, "body": body})
    url = mock.url + "/all.json"
    with pytest.raises(welko.APICallError) as e:
        welko.get_model_specs(source_url=url)
    assert e.value.status == status and e.value.retryable is retryable
    assert e.value.response_body == (body or None)
    assert str(e.value) == f"API call error: HTTP {status}: get_model_specs: fetch {url}"


@pytest.mark.parametrize("body,prefix", [
    ("[]", "JSON parse error: tirsel all.json missing 'providers' object"),
    ("not json", "JSON parse error: get_model_specs: invalid source JSON: ")])
def test_get_model_specs_bad_documents(mock, body, prefix):
    mock.enqueue({"status": 200, "body": body})
    with pytest.raises(welko.JSONParseError) as e:
        welko.get_model_specs(mock.url + "/x")
    assert str(e.value).startswith(prefix)


# Guards the fault where a URL no request can be made of was a retryable APICallError, while a base
# URL of the same kind is refused as the caller's mistake.
@pytest.mark.parametrize("url,reason", [
    ("file:///etc/passwd", "only http:// and https:// URLs are fetched"),
    ("ftp://127.0.0.1/all.json", "only http:// and https:// URLs are fetched"),
    ("", "empty"), ("junk", "not an absolute URL")])
def test_get_model_specs_refuses_a_url_it_cannot_fetch_as_a_base_url_is(url, reason):
    with pytest.raises(welko.InvalidArgumentError) as e:
        welko.get_model_specs(url)
    assert str(e.value).endswith(": " + reason), str(e.value)
    assert str(e.value).startswith("invalid argument: get_model_specs: invalid URL ")
    assert not getattr(e.value, "retryable", False)
    with pytest.raises(welko.InvalidArgumentError):  # the base URL the rule is shared with
        welko.openai("k", "m", base_url=url).generate_text('"hi"', '{"max_retries":0}')


def test_init_logging_switches_the_log_on_once(mock):
    code = textwrap.dedent(f"""
        import welko
        welko.init_logging("debug")
        welko.init_logging("off")  # the first set-up wins
        m = welko.openai("sk-very-secret", "gpt-x", base_url="{mock.url}/v1")
        m.generate_text('"hi"', '{{"max_retries":0}}')
    """)
    mock.enqueue(chat_completion())
    out = run_python(code, env={"WELKO_LOG": None, "WELKO_LOG_LEVEL": None, "NO_COLOR": "1"})
    assert out.returncode == 0, out.stderr
    assert "generate_end" in out.stderr and "welko_provider_utils::http" in out.stderr
    assert "sk-very-secret" not in out.stderr
