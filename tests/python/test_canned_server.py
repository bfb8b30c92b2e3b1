"""examples/canned_server.py: --delay-ms paces every streamed form it serves, and pacing changes no
byte of the reply; its WebSocket route serves a live transcription session."""

import base64
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

import welko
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


TEXT = "Hello from the canned server! welko streams this reply word by word."


# The live transcription route through welko's WebSocket client. Pushes from empty to larger than
# one frame (the client sends a long message in fragments) must reach the server whole: it checks
# each push's base64, and a misread one would end the session with its "error" event.
def test_a_live_session_over_the_websocket_route(servers):
    live = welko.openai_transcription("sk-local", "gpt-realtime-whisper",
                                      base_url=f"http://127.0.0.1:{servers[0]}/v1")
    session = welko.start_transcription_session(live, json.dumps({"timeout": {"total_ms": 30000}}))
    try:
        for size in (0, 3, 1000, 100_000):
            session.push_audio(bytes(range(256)) * (size // 256) + bytes(size % 256))
        session.input_done()
        parts = []
        while (part := session.next_part(30000)) is not None:
            parts.append(json.loads(part))
    finally:
        session.close()
    assert [next(iter(p)) for p in parts] == [
        "StreamStart", "TranscriptDelta", "TranscriptDelta", "TranscriptFinal", "Finish"]
    assert "".join(p["TranscriptDelta"]["delta"] for p in parts[1:3]) == TEXT
    assert parts[-1]["Finish"]["text"] == TEXT


def masked(opcode, payload, final=True, mask=b"\x01\x02\x03\x04"):
    """A client's frame: masked, as every client frame must be."""
    n = len(payload)
    if n < 126:
        size = bytes([0x80 | n])
    elif n < 1 << 16:
        size = bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        size = bytes([0x80 | 127]) + struct.pack(">Q", n)
    data = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([(0x80 if final else 0) | opcode]) + size + mask + data


def read_frame(sock):
    """(opcode, payload) of the server's next frame, which must be whole and unmasked."""
    b0, b1 = recv_exactly(sock, 2)
    assert b0 & 0x80 and not b1 & 0x80, (b0, b1)
    n = b1 & 0x7F
    if n == 126:
        (n,) = struct.unpack(">H", recv_exactly(sock, 2))
    return b0 & 0x0F, recv_exactly(sock, n)


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        assert more, f"connection closed after {data!r}"
        data += more
    return data


BAD_EVENTS = [
    (0x1, b"not json", "Expecting value"),
    (0x2, b'{"type":"session.update"}', "events are text messages"),
    (0x1, b'{"type":"input_audio_buffer.append","audio":"@@@@"}', "Only base64 data"),
    (0x1, b'{"type":"input_audio_buffer.append"}', "audio must be base64 text"),
    (0x1, b'{"type":"response.create"}', "unknown event type 'response.create'"),
]


# The route's own protocol, spoken by hand: the handshake's accept value (RFC 6455's own example
# key), a ping answered, unreadable events answered with an "error" event and the session going
# on, a frame of 64-bit length (which welko's client never sends), a commit in two fragments with
# a ping between them, and the Close echoed.
def test_the_websocket_route_speaks_the_protocol(servers):
    sock = socket.create_connection(("127.0.0.1", servers[0]), timeout=30)
    try:
        sock.sendall(b"GET /v1/realtime?intent=transcription HTTP/1.1\r\nHost: x\r\n"
                     b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Sec-WebSocket-Version: 13\r\n\r\n")
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += recv_exactly(sock, 1)
        assert head.startswith(b"HTTP/1.1 101 ")
        assert b"sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" in head
        sock.sendall(masked(0x9, b"are you there"))
        assert read_frame(sock) == (0xA, b"are you there")
        for opcode, payload, message in BAD_EVENTS:
            sock.sendall(masked(opcode, payload))
            kind, data = read_frame(sock)
            event = json.loads(data)
            assert kind == 0x1 and event["type"] == "error", event
            assert message in event["error"]["message"], (payload, event)
        audio = base64.b64encode(bytes(60_000))  # past 65,535 bytes as an event
        sock.sendall(masked(0x1, b'{"type":"input_audio_buffer.append","audio":"%s"}' % audio))
        commit = b'{"type":"input_audio_buffer.commit"}'
        sock.sendall(masked(0x1, commit[:10], final=False) + masked(0x9, b"mid")
                     + masked(0x0, commit[10:]))
        assert read_frame(sock) == (0xA, b"mid")
        events = [json.loads(read_frame(sock)[1]) for _ in range(3)]
        assert [e["type"].rsplit(".", 1)[1] for e in events] == ["delta", "delta", "completed"]
        assert events[2]["transcript"] == TEXT
        sock.sendall(masked(0x8, struct.pack(">H", 1000) + b"bye"))
        assert read_frame(sock) == (0x8, struct.pack(">H", 1000))
        assert sock.recv(1) == b""
    finally:
        sock.close()
