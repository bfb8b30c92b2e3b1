"""The Python examples of README.md and docs/usage.md run as written, against the canned server.

Each document's ```python blocks run in order in one fresh interpreter sharing one namespace (a
later block uses the model an earlier one made), with WELKO_BASE_URL pointing at
examples/canned_server.py in its own process. A block that raises fails the test with the
document's own line numbers in the traceback.
"""

import http.client
import json
import os
import re
import subprocess
import sys

import pytest

from conftest import ROOT, run_python

DOCS = ["README.md", os.path.join("docs", "usage.md")]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)

# Runs the blocks of argv[1] (a JSON list of [path, first line, code]); each block is compiled
# under the document's name and padded to its line, so a traceback points into the document.
DRIVER = """
import json, sys
ns = {"__name__": "__main__"}
for path, line, code in json.load(open(sys.argv[1])):
    exec(compile("\\n" * (line - 1) + code, path, "exec"), ns)
    print("\\nDOC-BLOCK-DONE", line, flush=True)  # a block may leave its last line open
"""


def python_blocks(path):
    """[(first line of the code, code)] of the document's ```python blocks."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in BLOCK.finditer(text)]


@pytest.fixture(scope="module")
def canned_base_url():
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "canned_server.py")],
                            stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().split()
    assert first and first[0] == "PORT", first
    yield f"http://127.0.0.1:{first[1]}/v1"
    proc.kill()
    proc.wait()


@pytest.mark.parametrize("doc", DOCS)
def test_python_examples_run(doc, canned_base_url, tmp_path):
    blocks = python_blocks(doc)
    assert blocks, f"{doc} has no ```python block"
    blocks_file = tmp_path / "blocks.json"
    blocks_file.write_text(json.dumps([[os.path.join(ROOT, doc), line, code]
                                       for line, code in blocks]))
    # No key: nothing may reach a real service even when the caller's environment has one.
    out = run_python(DRIVER.replace("sys.argv[1]", repr(str(blocks_file))),
                     env={"WELKO_BASE_URL": canned_base_url, "OPENAI_API_KEY": None},
                     timeout=120)
    assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-4000:]
    done = [int(line.split()[1]) for line in out.stdout.splitlines()
            if line.startswith("DOC-BLOCK-DONE")]
    assert done == [line for line, _ in blocks]


def option_keys_in_usage():
    """The keys of the generation options table of docs/usage.md."""
    with open(os.path.join(ROOT, "docs", "usage.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("## Generation options", 1)[1].split("\n## ", 1)[0]
    return {m.group(1) for m in re.finditer(r"^\| `([a-z_]+)` \|", section, re.M)}


def test_option_table_lists_every_key_the_reader_knows(canned_base_url, tmp_path):
    # A recording holds every option the reader knows (all but `instructions`, which becomes the
    # leading system message); the table must name exactly those.
    code = f"""
import json, os, welko
welko.init_recording({str(tmp_path)!r})
model = welko.openai("sk-test", "gpt-4o-mini", base_url={canned_base_url!r})
model.generate_text('"hi"', json.dumps({{"session_id": "s"}}))
welko.recording_flush()
with open(os.path.join({str(tmp_path)!r}, "recordings.jsonl")) as f:
    print(json.dumps(sorted(json.loads(f.readline())["input"]["options"])))
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    recorded = set(json.loads(out.stdout)) - {"prompt"}
    assert option_keys_in_usage() == recorded | {"instructions"}


@pytest.mark.parametrize("model,status", [
    ("error-400", 400), ("error-429", 429), ("error-503", 503), ("error-599", 599),
    # Outside 400-599, or not three ASCII digits: refused with 400, the message naming the range.
    ("error-200", None), ("error-399", None), ("error-600", None), ("error-0", None),
    ("error-0429", None), ("error-42x", None), ("error-", None), ("error-\u0664\u0660\u0660", None),
])
def test_canned_error_models_take_a_status_from_400_to_599(canned_base_url, model, status):
    host, port = canned_base_url.split("//")[1].split("/")[0].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    conn.request("POST", "/v1/chat/completions", json.dumps({"model": model}),
                 {"content-type": "application/json"})
    reply = conn.getresponse()
    error = json.loads(reply.read())["error"]
    conn.close()
    if status is None:
        assert reply.status == 400
        assert error["message"] == f"model {model}: the status must be from 400 to 599"
    else:
        assert reply.status == status and error["message"] == f"canned error {status}"
        assert reply.getheader("retry-after") == ("1" if status == 429 else None)
