"""examples/canned_server.py: --delay-ms paces every streamed form it serves, and pacing changes no
byte of the reply."""

import http.client
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import ROOT

DELAY_MS = 100


def start(*args):
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "canned_server.py"),
                             "--chunks", "2", *args], stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().split()
    assert first and first[0] == "PORT", first
    return proc, int(first[1])


@pytest.fixture(scope="module")
def servers():
    procs = [start(), start("--delay-ms", str(DELAY_MS))]
    yield [port for _, port in procs]
    for proc, _ in procs:
        proc.kill()
        proc.wait()


def fetch(port, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        began = time.monotonic()
        conn.request("POST", path, json.dumps(body), {"content-type": "application/json"})
        reply = conn.getresponse()
        data = reply.read()
        return reply.status, data, time.monotonic() - began
    finally:
        conn.close()


# (route, request body, the events of its reply with --chunks 2)
STREAMS = [
    ("/v1/chat/completions", {"model": "m", "stream": True}, 5),  # role, 2 pieces, finish, [DONE]
    ("/v2/chat", {"model": "m", "stream": True}, 6),
    ("/v1/messages", {"model": "m", "stream": True}, 7),
    ("/model/m/converse-stream", {}, 6),  # AWS event-stream messages, not SSE
]


# Guards the fault where --delay-ms paced the SSE routes only: Bedrock's event stream was written
# in one piece. Only a lower bound on the time: a pause can be longer, never shorter. The body is
# whole once the last event is written, so the reply spans a pause less than it has events.
@pytest.mark.parametrize("path,body,events", STREAMS, ids=[s[0] for s in STREAMS])
def test_delay_paces_every_streamed_form(servers, path, body, events):
    plain, paced = servers
    status, whole, _ = fetch(plain, path, body)
    assert status == 200
    status, data, took = fetch(paced, path, body)
    assert status == 200 and data == whole
    assert took >= (events - 1) * DELAY_MS / 1000 * 0.9, (took, events)
