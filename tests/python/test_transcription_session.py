"""Live transcription from Python: a TranscriptionSession over the OpenAI realtime transcription
protocol against a `websockets` server. The server runs in this process: push_audio and next_part
release the interpreter lock while they wait, and nothing else here waits on the network."""

import base64
import json
import os
import re
import signal
import socket
import struct
import threading
import time

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.server import serve

import welko
from conftest import python_child

MODEL = "gpt-realtime-whisper"
COMMIT = '{"type":"input_audio_buffer.commit"}'


def delta(text, item="item_1"):
    return json.dumps({"type": "conversation.item.input_audio_transcription.delta",
                       "item_id": item, "content_index": 0, "delta": text})


def completed(text, item="item_1"):
    return json.dumps({"type": "conversation.item.input_audio_transcription.completed",
                       "item_id": item, "content_index": 0, "transcript": text,
                       "usage": {"type": "duration", "seconds": 1}})


class Peer:
    """A scripted realtime server: `script(ws, peer)` runs once per connection; what the client
    sent is kept in `frames`, the handshake in `path` and `headers`."""

    def __init__(self, script):
        self.frames = []
        self.path = None
        self.headers = None
        self.done = threading.Event()
        self.stop = threading.Event()  # set when the test ends: silent scripts return

        def handler(ws):
            self.path = ws.request.path
            self.headers = list(ws.request.headers.raw_items())
            try:
                script(ws, self)
            except ConnectionClosed:
                pass
            finally:
                self.done.set()

        self.server = serve(handler, "127.0.0.1", 0)
        self.port = self.server.socket.getsockname()[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def recv(self, ws):
        frame = ws.recv(timeout=10)
        self.frames.append(frame)
        return frame

    def until_commit(self, ws):
        while self.recv(ws) != COMMIT:
            pass

    def close(self):
        self.stop.set()
        self.server.shutdown()


@pytest.fixture
def peer_factory():
    peers = []

    def make(script):
        p = Peer(script)
        peers.append(p)
        return p

    yield make
    for p in peers:
        p.close()


def model_for(peer, model_id=MODEL, suffix="/v1/"):
    return welko.openai_transcription("sk-live", model_id,
                                      base_url=f"http://127.0.0.1:{peer.port}{suffix}")


def all_parts(session, timeout_ms=10000):
    parts = []
    while True:
        p = session.next_part(timeout_ms)
        if p is None:
            return parts
        parts.append(json.loads(p))


def answer_after_commit(*events, close=True):
    def script(ws, peer):
        peer.recv(ws)  # session.update
        peer.until_commit(ws)
        for e in events:
            ws.send(e)
        if close:
            try:
                ws.recv(timeout=10)  # the client's Close frame ends the loop
            except ConnectionClosed:
                pass
    return script


def test_session_end_to_end(peer_factory):
    peer = peer_factory(answer_after_commit(
        json.dumps({"type": "session.updated"}), delta("Hel"), delta("lo"), completed("Hello")))
    session = welko.start_transcription_session(model_for(peer), json.dumps({
        "input_audio_format": {"format_type": "audio/pcm", "rate": 24000},
        "provider_options": {"openai": {"language": "en", "prompt": "unused",
                                        "include": ["item.input_audio_transcription.logprobs"]}},
        "headers": {"X-Trace": "t1"}}))
    session.push_audio(b"\x00\x01\x02")
    session.push_audio(b"")
    session.push_audio(base64.b64decode("AAAA"))
    session.input_done()
    parts = all_parts(session)
    assert peer.path == "/v1/realtime?intent=transcription"
    names = [n.lower() for n, _ in peer.headers]
    assert ("Authorization", "Bearer sk-live") in peer.headers
    assert ("X-Trace", "t1") in peer.headers
    assert "sec-websocket-protocol" not in names
    assert peer.frames[0] == (
        '{"type":"session.update","session":{"type":"transcription","audio":{"input":{'
        '"format":{"type":"audio/pcm","rate":24000},'
        '"transcription":{"model":"gpt-realtime-whisper","language":"en"},'
        '"turn_detection":null}},"include":["item.input_audio_transcription.logprobs"]}}')
    assert peer.frames[1:] == [
        '{"type":"input_audio_buffer.append","audio":"AAEC"}',
        '{"type":"input_audio_buffer.append","audio":""}',
        '{"type":"input_audio_buffer.append","audio":"AAAA"}',
        COMMIT]
    assert parts == [
        {"StreamStart": {"warnings": []}},
        {"TranscriptDelta": {"id": "item_1", "delta": "Hel", "provider_metadata": None}},
        {"TranscriptDelta": {"id": "item_1", "delta": "lo", "provider_metadata": None}},
        {"TranscriptFinal": {"id": "item_1", "text": "Hello", "start_second": None,
                             "end_second": None, "channel_index": None,
                             "provider_metadata": None}},
        {"Finish": {"text": "Hello", "segments": [], "language": "en",
                    "duration_in_seconds": None, "provider_metadata": None}}]
    assert session.next_part() is None
    assert peer.done.wait(10)


def test_event_shapes_validate_with_the_sdk():
    from openai.types.beta.realtime import (
        ConversationItemInputAudioTranscriptionCompletedEvent,
        ConversationItemInputAudioTranscriptionDeltaEvent)
    ConversationItemInputAudioTranscriptionDeltaEvent.model_validate_json(
        json.dumps(dict(json.loads(delta("x")), event_id="e1")))
    ConversationItemInputAudioTranscriptionCompletedEvent.model_validate_json(
        json.dumps(dict(json.loads(completed("x")), event_id="e2")))


def test_defaults_raw_parts_and_empty_audio(peer_factory):
    peer = peer_factory(answer_after_commit("not json", json.dumps(
        {"type": "conversation.item.input_audio_transcription.completed"})))
    session = welko.start_transcription_session(
        model_for(peer), json.dumps([None, None, None, True, None]))
    session.input_done()
    parts = all_parts(session)
    assert peer.frames == [
        '{"type":"session.update","session":{"type":"transcription","audio":{"input":{'
        '"format":{"type":"audio/pcm"},"transcription":{"model":"gpt-realtime-whisper"},'
        '"turn_detection":null}}}}', COMMIT]
    assert [next(iter(p)) for p in parts] == ["StreamStart", "Raw", "TranscriptFinal", "Finish"]
    assert parts[1]["Raw"]["raw_value"] == {
        "type": "conversation.item.input_audio_transcription.completed"}
    assert parts[2]["TranscriptFinal"]["id"] is None and parts[3]["Finish"]["text"] == ""


def test_poll_on_an_empty_queue_then_wait(peer_factory):
    peer = peer_factory(answer_after_commit(completed("ok")))
    session = welko.start_transcription_session(model_for(peer), " null ")
    assert json.loads(session.next_part()) == {"StreamStart": {"warnings": []}}
    with pytest.raises(welko.APITimeoutError, match="no transcription part within timeout"):
        session.next_part(0)
    session.input_done()
    assert "TranscriptFinal" in json.loads(session.next_part(-5))
    assert "Finish" in json.loads(session.next_part())
    assert session.next_part(0) is None


@pytest.mark.parametrize("script, error, message", [
    (answer_after_commit(json.dumps({"type": "error", "error": {"message": "bad audio"}})),
     welko.APICallError, "bad audio"),
    (answer_after_commit(json.dumps({"type": "error"})), welko.APICallError,
     "realtime transcription error"),
    (lambda ws, peer: (peer.until_commit(ws), ws.close(1011, "boom")), welko.APICallError,
     r"websocket closed by peer \(code 1011: boom\)"),
    (lambda ws, peer: (peer.until_commit(ws), ws.socket.shutdown(socket.SHUT_RDWR)),
     welko.APICallError,
     "realtime transcription socket closed before completion"),
], ids=["error-event", "error-without-message", "close-frame", "cut-socket"])
def test_session_failures_arrive_once(peer_factory, script, error, message):
    peer = peer_factory(script)
    session = welko.start_transcription_session(model_for(peer))
    session.input_done()
    assert "StreamStart" in json.loads(session.next_part(10000))
    with pytest.raises(error, match=message) as e:
        session.next_part(10000)
    assert getattr(e.value, "status", None) is None
    assert session.next_part(10000) is None


def answer_at_once(event):
    def script(ws, peer):
        peer.recv(ws)  # session.update
        ws.send(event)
        ws.recv(timeout=10)  # the client's Close ends the connection
    return script


# Audio pushed after the session's end: a session that failed raises its failure, the same that
# next_part raised, whether or not next_part has raised it yet; one that ended well, a plain end.
@pytest.mark.parametrize("event, error, message", [
    (completed("x"), welko.OtherError, "session ended"),
    (json.dumps({"type": "error", "error": {"message": "bad audio"}}), welko.APICallError,
     "bad audio"),
], ids=["ended-well", "failed"])
def test_a_push_after_the_end_says_how_the_session_ended(peer_factory, event, error, message):
    for read_first in (True, False):
        peer = peer_factory(answer_at_once(event))
        session = welko.start_transcription_session(model_for(peer))
        if read_first:
            try:
                all_parts(session)
            except welko.WelkoError:
                pass
        else:
            assert peer.done.wait(10)
        with pytest.raises(error, match=message):
            session.push_audio(b"x")
        session.close()


def test_idle_deadline(peer_factory):
    def silent(ws, peer):
        peer.recv(ws)
        ws.send(json.dumps({"type": "session.updated"}))
        peer.stop.wait(10)  # then nothing
    peer = peer_factory(silent)
    session = welko.start_transcription_session(
        model_for(peer), json.dumps({"timeout": {"chunk_ms": 300, "first_chunk_ms": 300}}))
    assert "StreamStart" in json.loads(session.next_part(10000))
    # The first event cleared the first-event deadline: the idle gap is what ends the session.
    with pytest.raises(welko.APITimeoutError, match="websocket chunk idle timeout"):
        session.next_part(10000)
    assert session.next_part(10000) is None
    session.close()


def test_total_deadline(peer_factory):
    def chatty(ws, peer):
        peer.recv(ws)
        while not peer.stop.wait(0.05):  # keeps the idle gap short, never completes
            ws.send(json.dumps({"type": "session.updated"}))
    peer = peer_factory(chatty)
    session = welko.start_transcription_session(
        model_for(peer), '{"timeout":{"total_ms":400,"chunk_ms":5000}}')
    assert "StreamStart" in json.loads(session.next_part(10000))
    with pytest.raises(welko.APITimeoutError, match="websocket total timeout"):
        session.next_part(10000)
    assert session.next_part(10000) is None


def test_first_event_deadline_without_any_event(peer_factory):
    def mute(ws, peer):
        peer.recv(ws)
        peer.stop.wait(10)
    peer = peer_factory(mute)
    session = welko.start_transcription_session(
        model_for(peer), '{"timeout":{"first_chunk_ms":300}}')
    assert "StreamStart" in json.loads(session.next_part(10000))
    with pytest.raises(welko.APITimeoutError, match="timed out waiting for first websocket event"):
        session.next_part(10000)


def test_non_realtime_model_is_refused_without_connecting():
    m = welko.openai_transcription("k", "whisper-1", base_url="http://127.0.0.1:9/v1")
    session = welko.start_transcription_session(m)
    with pytest.raises(welko.UnsupportedFunctionalityError,
                       match="streaming transcription is not supported by `whisper-1`"):
        session.next_part(10000)
    assert session.next_part(10000) is None
    # A push after the session failed raises the failure again, not a mere end.
    with pytest.raises(welko.UnsupportedFunctionalityError, match="is not supported by"):
        session.push_audio(b"x")


def test_connect_failures():
    # Nothing listens on the port: the connect fails as an API call error.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    m = welko.openai_transcription("k", MODEL, base_url=f"http://127.0.0.1:{port}/v1")
    session = welko.start_transcription_session(m)
    with pytest.raises(welko.APICallError, match="websocket connect failed: "):
        session.next_part(10000)
    bad = welko.start_transcription_session(m, json.dumps({"headers": {"X-A": "1\r\nX-B: 2"}}))
    with pytest.raises(welko.InvalidArgumentError,
                       match="invalid WS header value for X-A: failed to parse header value"):
        bad.next_part(10000)
    bad = welko.start_transcription_session(m, json.dumps({"headers": {"X A": "1"}}))
    with pytest.raises(welko.InvalidArgumentError, match="invalid WS header name X A"):
        bad.next_part(10000)


def test_audio_after_the_end_and_idempotent_calls(peer_factory):
    peer = peer_factory(answer_after_commit(completed("x")))
    session = welko.start_transcription_session(model_for(peer))
    session.input_done()
    assert session.input_done() is None
    with pytest.raises(welko.OtherError, match="audio input already finished"):
        session.push_audio(b"late")
    assert [next(iter(p)) for p in all_parts(session)] == [
        "StreamStart", "TranscriptFinal", "Finish"]
    assert session.close() is None and session.close() is None
    assert session.next_part() is None


def test_close_aborts_a_waiting_session(peer_factory):
    def mute(ws, peer):
        peer.recv(ws)
        peer.stop.wait(10)
    peer = peer_factory(mute)
    session = welko.start_transcription_session(model_for(peer))
    assert "StreamStart" in json.loads(session.next_part(10000))
    session.close()
    with pytest.raises(welko.OtherError, match="audio input already finished"):
        session.push_audio(b"x")
    rest = []
    try:
        while (p := session.next_part(10000)) is not None:
            rest.append(p)
    except welko.RequestAbortedError:
        pass
    assert session.next_part(10000) is None


def test_dropping_a_session_closes_its_socket(peer_factory):
    gone = threading.Event()

    def wait_for_drop(ws, peer):
        peer.recv(ws)
        try:
            ws.recv(timeout=10)
        except ConnectionClosed:
            gone.set()
    peer = peer_factory(wait_for_drop)
    session = welko.start_transcription_session(model_for(peer))
    assert "StreamStart" in json.loads(session.next_part(10000))
    del session
    assert gone.wait(10)


def test_argument_errors():
    m = welko.openai_transcription("k", MODEL)
    with pytest.raises(TypeError):
        welko.start_transcription_session("not a model")
    with pytest.raises(TypeError):
        welko.start_transcription_session(m, 5)
    with pytest.raises(welko.InvalidArgumentError,
                       match="invalid opts_json: missing field `format_type`"):
        welko.start_transcription_session(m, '{"input_audio_format":{"rate":1}}')
    s = welko.start_transcription_session(m)
    with pytest.raises(TypeError):
        s.next_part(None)
    with pytest.raises(TypeError):
        s.push_audio("text")
    with pytest.raises(TypeError, match="No constructor defined for TranscriptionSession"):
        welko.TranscriptionSession()
    s.close()


@pytest.fixture
def silent_port():
    """A port whose listener accepts TCP (the kernel does) and never answers the upgrade."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        yield listener.getsockname()[1]


def test_a_waiting_next_part_answers_signals(silent_port):
    import os
    import signal

    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted()

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        m = welko.openai_transcription("k", MODEL, base_url=f"http://127.0.0.1:{silent_port}/v1")
        session = welko.start_transcription_session(m)
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()
        with pytest.raises(Interrupted):
            session.next_part()
        session.close()
        try:
            assert session.next_part(10000) is None
        except welko.RequestAbortedError:
            assert session.next_part(10000) is None
    finally:
        signal.signal(signal.SIGUSR1, old)


def test_wss_verifies_the_peer_with_the_embedded_roots(tmp_path):
    """A self-signed server certificate is refused: wss is checked like https, never trusted."""
    import ssl
    import subprocess
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    reached = threading.Event()

    def handler(ws):
        reached.set()

    server = serve(handler, "127.0.0.1", 0, ssl=ctx)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        port = server.socket.getsockname()[1]
        m = welko.openai_transcription("k", MODEL, base_url=f"https://127.0.0.1:{port}/v1")
        session = welko.start_transcription_session(m)
        with pytest.raises(welko.APICallError, match="websocket connect failed: .*certificate"):
            session.next_part(10000)
        assert not reached.is_set()
    finally:
        server.shutdown()


@pytest.fixture
def raw_peer():
    """A WebSocket server answered by hand on a plain socket, for what a `websockets` server
    never does (a Close with the connection kept open, a frame no client may accept).
    `raw_peer(script)` answers the upgrade, runs `script(conn, stop)` and gives the port."""
    import hashlib
    import re
    stop = threading.Event()
    listeners = []

    def start(script):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listeners.append(listener)

        def run():
            conn, _ = listener.accept()
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    request += conn.recv(4096)
                key = re.search(rb"(?i)sec-websocket-key: *(\S+)", request).group(1)
                accept = base64.b64encode(hashlib.sha1(
                    key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
                script(conn, stop)
        threading.Thread(target=run, daemon=True).start()
        return listener.getsockname()[1]

    yield start
    stop.set()
    for listener in listeners:
        listener.close()


@pytest.mark.parametrize("frame, message", [
    (b"\x88\x06\x03\xe8done", r"websocket closed by peer \(code 1000: done\)$"),
    (b"\x83\x00", r"websocket error: The WebSocket frame contained an illegal opcode$"),
], ids=["close-frame", "reserved-opcode"])
def test_a_close_or_bad_frame_ends_the_session_while_tcp_stays_open(raw_peer, frame, message):
    # Either ends the session at once: the client does not wait for the peer to drop TCP.
    def script(conn, stop):
        conn.sendall(frame)
        stop.wait(10)
    port = raw_peer(script)
    m = welko.openai_transcription("k", MODEL, base_url=f"http://127.0.0.1:{port}/v1")
    session = welko.start_transcription_session(m)
    assert "StreamStart" in json.loads(session.next_part(10000))
    with pytest.raises(welko.APICallError, match=message):
        session.next_part(5000)
    assert session.next_part(5000) is None


@pytest.mark.parametrize("timeout", [{"total_ms": 300}, {"first_chunk_ms": 300}],
                         ids=["total", "first-chunk"])
def test_the_opening_handshake_is_bounded_by_the_call_time_outs(silent_port, timeout):
    m = welko.openai_transcription("k", MODEL, base_url=f"http://127.0.0.1:{silent_port}/v1")
    session = welko.start_transcription_session(m, json.dumps({"timeout": timeout}))
    with pytest.raises(welko.APITimeoutError, match="websocket connect timed out$"):
        session.next_part(10000)
    assert session.next_part(10000) is None


@pytest.mark.parametrize("end, message", [
    ("close-frame", r"websocket closed by peer \(code 1000: early\)$"),
    # The system reports a reset to the first operation that meets it; a queued write that comes
    # after it is told the pipe is broken (seen under ThreadSanitizer's slower timing).
    ("reset", r"websocket (error|send failed): (Connection reset by peer|Broken pipe)$"),
])
def test_a_peer_that_ends_the_session_while_audio_is_queued_is_reported_in_its_words(
        raw_peer, end, message):
    # The peer ends the connection as soon as the session is configured, while the client still has
    # audio to send: the send that fails names the peer's Close or the reset, never Beast's
    # "Operation canceled".
    def script(conn, stop):
        def exactly(n):
            got = b""
            while len(got) < n:
                more = conn.recv(n - len(got))
                assert more, "the client left early"
                got += more
            return got
        # The configuration message: one masked frame.
        size = exactly(2)[1] & 0x7f
        if size >= 126:
            size = int.from_bytes(exactly(2 if size == 126 else 8), "big")
        exactly(4 + size)
        if end == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return
        conn.sendall(b"\x88\x07\x03\xe8early")
        stop.wait(10)
    port = raw_peer(script)
    m = welko.openai_transcription("k", MODEL, base_url=f"http://127.0.0.1:{port}/v1")
    session = welko.start_transcription_session(m)
    # The peer ends the connection whenever the session's thread gets there: after both pushes, or
    # before one, which then raises the session's failure. Either way the failure names the
    # peer's words, and the parts read after it are the same.
    for audio in (b"\x00" * 4800, b"\x01" * 4800):
        try:
            session.push_audio(audio)
        except welko.APICallError as e:
            assert re.search(message, str(e)), e
            break
    assert "StreamStart" in json.loads(session.next_part(10000))
    with pytest.raises(welko.APICallError, match=message):
        session.next_part(5000)
    assert session.next_part(5000) is None


@pytest.mark.parametrize("key", ["total_ms", "first_chunk_ms", "chunk_ms"])
def test_a_time_out_too_large_for_the_clock_is_refused_as_in_every_call(key):
    # Nothing listens on the port: the value is refused before any connect is tried, with the same
    # error as a text call's.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    opts = {"timeout": {key: 18446744073709551615}}
    m = welko.openai_transcription("k", MODEL, base_url=f"http://127.0.0.1:{port}/v1")
    session = welko.start_transcription_session(m, json.dumps(opts))
    with pytest.raises(welko.InvalidArgumentError,
                       match=r"timeout value 18446744073709551615ms is too large$") as live:
        session.next_part(10000)
    assert session.next_part(10000) is None
    chat = welko.openai("k", "gpt-4o-mini", base_url=f"http://127.0.0.1:{port}/v1")
    with pytest.raises(welko.InvalidArgumentError) as text_call:
        chat.generate_text('"hi"', json.dumps(opts))
    assert str(live.value) == str(text_call.value)


# --- A reader that lags: the parts queue full ---------------------------------------------------

# The parts queue of a session holds 256 items (kSessionPartsCapacity): StreamStart and this many
# deltas fill it, and what the peer sends next waits in the driver for room.
DELTAS_TO_FILL = 255


def deltas_then(last):
    def script(ws, peer):
        peer.recv(ws)  # session.update
        for i in range(DELTAS_TO_FILL):
            ws.send(delta(str(i)))
        ws.send(last)
        try:
            ws.recv(timeout=10)  # the client's Close ends the connection
        except ConnectionClosed:
            pass
    return script


# Guards the fault where a session whose failure waited for room behind unread parts took audio
# (or, once its model had let go of the audio, said the session merely ended): the failure counts
# from the moment the driver has it, not from when the reader gets to it.
def test_a_failure_behind_unread_parts_refuses_audio_at_once(peer_factory):
    peer = peer_factory(deltas_then(json.dumps({"type": "error",
                                                "error": {"message": "bad audio"}})))
    session = welko.start_transcription_session(model_for(peer))
    # Audio is taken until the driver has read the failure, a moment after the peer sent it; far
    # fewer pushes than the audio queue holds (64), so that none waits for room.
    with pytest.raises(welko.APICallError, match="bad audio"):
        for _ in range(40):
            session.push_audio(b"x")
            time.sleep(0.05)
    # The reader still gets every part first, then the failure, once.
    parts = []
    with pytest.raises(welko.APICallError, match="bad audio"):
        while True:
            parts.append(json.loads(session.next_part(10000)))
    assert len(parts) == 1 + DELTAS_TO_FILL and "StreamStart" in parts[0]
    assert parts[-1]["TranscriptDelta"]["delta"] == str(DELTAS_TO_FILL - 1)
    assert session.next_part(10000) is None
    with pytest.raises(welko.APICallError, match="bad audio"):
        session.push_audio(b"x")
    session.close()


# A push refused after the model ended, while its driver still waits for room to queue the end,
# waits (up to 1 s) for the driver to say how the session ended; Ctrl-C must end that wait. In a
# child of its own: KeyboardInterrupt is raised in the process that gets the signal.
#
# The child's own thread sends the signal once the push has let go of the interpreter, which it
# does only to send the audio and to wait: the signal never comes before the push nor after its
# wait, however the threads are scheduled. The switch interval is set out of reach so that the
# interpreter is handed over nowhere else. A wait that ignores the signal runs out, and the push
# raises its own error first.
def test_ctrl_c_ends_a_refused_push_waiting_for_the_session_end(peer_factory):
    peer = peer_factory(deltas_then(completed("done")))
    code = (
        "import os, signal, sys, threading, welko\n"
        "m = welko.openai_transcription('k', 'gpt-realtime-whisper',\n"
        f"                               base_url='http://127.0.0.1:{peer.port}/v1')\n"
        "session = welko.start_transcription_session(m)\n"
        "sys.stdin.readline()\n"
        "sys.setswitchinterval(1000)\n"
        "go = threading.Lock()\n"
        "go.acquire()\n"
        "def ctrl_c():\n"
        "    with go:\n"
        "        os.kill(os.getpid(), signal.SIGINT)\n"
        "threading.Thread(target=ctrl_c, daemon=True).start()\n"
        "go.release()\n"
        "try:\n"
        "    session.push_audio(b'x')\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
        "except welko.WelkoError as e:\n"
        "    print('raised', type(e).__name__, e, flush=True)\n"
        "else:\n"
        "    print('taken', flush=True)\n")
    with python_child(code) as child:
        watchdog = threading.Timer(30, child.kill)  # a child that ignores the signal fails the test
        watchdog.start()
        try:
            # The peer's connection ends once the model has read the final transcript: the model
            # has let go of the audio, and the driver holds the Finish part.
            assert peer.done.wait(10)
            child.stdin.write("\n")
            child.stdin.flush()
            line = child.stdout.readline()
            assert line == "interrupted\n", line + child.stderr.read()
        finally:
            watchdog.cancel()
