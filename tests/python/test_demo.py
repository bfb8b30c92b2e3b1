"""The demo runs offline against its canned server and shows the three calls."""

import os
import subprocess
import sys

from conftest import ROOT, _module_dir


def test_demo_without_a_key():
    env = dict(os.environ)
    env.pop("OPENAI_API_KEY", None)
    if _module_dir:
        env["PYTHONPATH"] = _module_dir + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo.py")],
                         capture_output=True, text=True, env=env, timeout=60, cwd="/")
    assert out.returncode == 0, out.stderr
    text = out.stdout
    for section in ["== generate_text", "== stream_text", "== generate_text_as_openai"]:
        assert section in text
    assert "Hello from the canned server! welko streams this reply word by word." in text
    assert '"object": "chat.completion"' in text
    assert "[finish: stop]" in text
