"""scripts/gen_provider_registry: its arguments, and that the stored document is current."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "gen_provider_registry"
DOCUMENT = ROOT / "src" / "providers" / "openai_compatible" / "provider_registry.json"


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True)


@pytest.mark.parametrize(
    "args, status, stream, text",
    [
        (["--check"], 0, "stderr", ""),
        (["--help"], 0, "stdout", "--check"),
        (["-h"], 0, "stdout", "--check"),
        (["--bogus"], 2, "stderr", "unrecognized arguments: --bogus"),
        (["--check", "extra"], 2, "stderr", "unrecognized arguments: extra"),
    ],
    ids=["check", "help", "h", "unknown-flag", "stray-argument"],
)
def test_arguments_never_rewrite_the_document(args, status, stream, text):
    # --help once regenerated the document; none of these may write it.
    before = DOCUMENT.stat().st_mtime_ns
    result = run(*args)
    assert result.returncode == status, result.stderr
    assert text in getattr(result, stream)
    assert DOCUMENT.stat().st_mtime_ns == before
