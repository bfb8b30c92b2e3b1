"""Nesting depth of a reply, read whole, for every chat reader: 127 levels are read, 128 fail with
the nesting limit, also when the deep value sits under a member the reader does not read (the
skipped value counts against the same limit as the values read)."""

import json
import pathlib

import pytest

import welko

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
NO_RETRY = json.dumps({"max_retries": 0})

# (id, factory against the mock's URL, a plain reply of that service)
READERS = [
    ("openai", lambda url: welko.openai("k", "gpt-4o-mini", base_url=url + "/v1"),
     "openai/completion_full.json"),
    ("cohere", lambda url: welko.cohere("k", "command-a-03-2025", base_url=url + "/v2/"),
     "cohere/chat_float_counts.json"),
    ("google", lambda url: welko.google("k", "gemini-2.5-flash", base_url=url + "/v1beta/"),
     "google/generate_text.json"),
    ("anthropic", lambda url: welko.anthropic("k", "claude-sonnet-4-5", base_url=url),
     "anthropic/message_thinking.json"),
    ("mistral", lambda url: welko.mistral("k", "mistral-small-latest", base_url=url + "/v1/"),
     "mistral/completion_text.json"),
]


def with_unread_member(reply_text, levels):
    """The reply with a first member nobody reads, so that the deepest array sits at `levels`
    counting the reply's own object as the first."""
    nest = "[" * (levels - 1) + "]" * (levels - 1)
    assert reply_text.lstrip().startswith("{")
    return reply_text.replace("{", '{"x_unread":' + nest + ",", 1)


@pytest.mark.parametrize("name,factory,fixture", READERS, ids=[r[0] for r in READERS])
def test_unread_member_counts_toward_the_nesting_limit(mock, name, factory, fixture):
    model = factory(mock.url)
    reply = (FIXTURES / fixture).read_text()
    for levels, fails in [(127, False), (128, True), (200, True)]:
        mock.enqueue({"status": 200, "headers": [["content-type", "application/json"]],
                      "body": with_unread_member(reply, levels)})
        if fails:
            with pytest.raises(welko.WelkoError, match="recursion limit exceeded") as e:
                model.generate_text(json.dumps("hi"), NO_RETRY)
            assert "line" in str(e.value), (name, levels)
        else:
            json.loads(model.generate_text(json.dumps("hi"), NO_RETRY))
