#!/usr/bin/env python3
"""The allocation-failure sweep's peer (tests/python/test_allocation_failure.py): an HTTP server and
a WebSocket server on 127.0.0.1, in a process of their own, that answer every call of a sweep child
by what the call asks, with no script from the test. A child makes thousands of calls of several
shapes in itself and the test cannot queue a reply for each; a reply chosen from the request keeps
the child's order free.

Start:  python3 alloc_sweep_server.py
  The first stdout line is "PORT <http port> WS <websocket port> GATE <gate port>"; closing stdin
  stops it.

HTTP, by the request body (OpenAI chat completions):
  prompt with HOLD_MARK, streamed   a stream of "o", "k": its start and "o" at once, the rest up
                                    to its "[DONE]" HOLD_REST_MS later, then nothing more: the
                                    body does not end while the client keeps the connection open
                                    (a stream to drop)
  prompt with BIG_MARK, streamed    BIG_DELTAS deltas of BIG_DELTA_CHARS characters (about 6 MB,
                                    enough for the client to pause and resume the transfer), then
                                    the end; big_stream_text() is the whole text
  model REFUSE_MODEL                a 503 with an error body (a router's first child, which the
                                    router falls back from)
  a "response_format"               examples/canned_server.py's JSON object, CANNED_OBJECT
  prompt with gated(gate, shape)    held at the gate named `gate` until the test opens it:
                                    shape "held", a stream of "o", "k" whose start and "o" come at
                                    once and the rest at the opening; "flow", FLOW_DELTAS deltas
                                    of big_delta, half of them before the gate (flow_text() is
                                    the whole text)
  anything else                     "ok": a chat completion, or a stream of "o", "k"
HTTP, by its path, answered by examples/canned_server.py's own replies with the text CANNED_TEXT
(each stream one piece per word): /v1/messages (Anthropic), /model/{id}/converse-stream and
/converse (Bedrock), /v2/chat (Cohere), /v1/embeddings (a vector per input: its length, its word
count, 1).
Gates, a line protocol on the gate port, one connection per test: "until <gate> <k>" answers
"ok" once k replies wait at the gate (the moment the test arranges); "open <gate>" lets every one
waiting go on, unanswered (the test may have no memory to read an answer with). Replies that
reach the gate after an opening wait for the next.
WebSocket (the OpenAI realtime transcription protocol): after the client's commit, two deltas and
the completed transcript TRANSCRIPT, then it waits for the client's close.
"""

import base64
import json
import os
import re
import socket
import sys
import threading

# The request reader and scripted-response writer of mock_server.py, and the replies of
# examples/canned_server.py, imported when the server starts: a sweep child imports this module for
# its constants, and must not load what it does not use (the ssl module, which the canned server's
# asyncio brings, would initialise OpenSSL before the first call that the sweep counts).
mock_server = None

HOLD_MARK = "sweep-hold"
HOLD_REST_MS = 50
BIG_MARK = "sweep-big"
GATE_MARK = "sweep-gate"
GATED = re.compile(rb"sweep-gate:(\w+):(\w+)")
FLOW_DELTAS = 1000
BIG_DELTAS = 6000
BIG_DELTA_CHARS = 1000
TRANSCRIPT = "Hello"
COMMIT = '{"type":"input_audio_buffer.commit"}'
REFUSE_MODEL = "sweep-refuse"
# The text of every reply of the canned server's routes, and the object it answers a
# "response_format" with (checked against the canned server's own when the server starts).
CANNED_TEXT = "canned reply, one word a piece"
CANNED_OBJECT = {"greeting": "Hello from the canned server!", "words": 5}


def big_delta(i):
    # Each delta says where it stands, so that a text with a delta missing or repeated differs.
    head = f"[{i}]"
    return head + "abcdefghij"[i % 10] * (BIG_DELTA_CHARS - len(head))


def big_stream_text():
    return "".join(big_delta(i) for i in range(BIG_DELTAS))


def flow_text():
    return "".join(big_delta(i) for i in range(FLOW_DELTAS))


def gated(gate, shape):
    """The prompt (JSON text) of a reply held at `gate`, of `shape` (see the module's top)."""
    return json.dumps(f"{GATE_MARK}:{gate}:{shape}")


class Gate:
    """Replies wait here until the next opening; the test waits for how many are waiting."""

    def __init__(self):
        self.cond = threading.Condition()
        self.waiting = 0
        self.opened = 0

    def wait(self):
        with self.cond:
            opened = self.opened
            self.waiting += 1
            self.cond.notify_all()
            while self.opened == opened:
                self.cond.wait()

    def until(self, k):
        with self.cond:
            while self.waiting < k:
                self.cond.wait()

    def open(self):
        with self.cond:
            self.opened += 1
            self.waiting = 0
            self.cond.notify_all()


GATES = {}
GATES_LOCK = threading.Lock()


def gate_named(name):
    with GATES_LOCK:
        return GATES.setdefault(name, Gate())


def _chunk(delta, finish=None):
    return {"id": "chatcmpl-sweep", "object": "chat.completion.chunk", "created": 1700000000,
            "model": "gpt-4o-mini",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def _events(deltas):
    yield _chunk({"role": "assistant", "content": ""})
    for d in deltas:
        yield _chunk({"content": d})
    yield _chunk({}, "stop")


def _sse(events, after="end", done=True):
    chunks = [{"data": f"data: {json.dumps(e)}\n\n"} for e in events]
    if done:
        chunks.append({"data": "data: [DONE]\n\n"})
    return {"status": 200, "headers": [["content-type", "text/event-stream"]], "chunks": chunks,
            "after": after}


def _big_reply():
    # One chunk of the chunked encoding per event, as a service sends them.
    return _sse(_events(big_delta(i) for i in range(BIG_DELTAS)))


def _held():
    # The stream's start and first text at once, the rest (up to "[DONE]") HOLD_REST_MS later, then
    # no end: a client that drops the stream a little after its first part finds the rest
    # arrived and unread.
    reply = _sse(_events(["o", "k"]), after="stall")
    reply["chunks"][2]["delay_ms"] = HOLD_REST_MS
    return reply


REFUSED = {"status": 503, "headers": [["content-type", "application/json"]],
           "body": json.dumps({"error": {"message": "refused", "type": "server_error"}})}

REPLIES = {
    "hold": _held(),
    "big": _big_reply(),
    "stream": _sse(_events(["o", "k"])),
    "call": {"status": 200, "headers": [["content-type", "application/json"]],
             "body": json.dumps({
                 "id": "chatcmpl-sweep", "object": "chat.completion", "created": 1700000000,
                 "model": "gpt-4o-mini",
                 "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"},
                              "finish_reason": "stop"}],
                 "usage": {"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7}})},
}


def _canned_reply(method, path, body):
    # The canned server's reply in the form mock_server writes, a stream one chunk of the chunked
    # encoding per event (Bedrock's event-stream messages are binary, hence Base64).
    status, ctype, payload, events = canned_replies.reply(method, path, body)
    reply = {"status": status, "headers": [["content-type", ctype.decode()]]}
    if events is None:
        reply["body_b64"] = base64.b64encode(payload).decode()
    else:
        reply["chunks"] = [{"data_b64": base64.b64encode(e).decode()} for e in events]
    return reply


canned_replies = None  # the canned server's reply maker, made when the server starts


def _piece(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def _send_gated(sock, gate, shape):
    """A stream held at `gate`: what comes before it, the wait, the rest."""
    deltas = ["o", "k"] if shape == "held" else [big_delta(i) for i in range(FLOW_DELTAS)]
    events = [f"data: {json.dumps(e)}\n\n".encode() for e in _events(deltas)]
    events.append(b"data: [DONE]\n\n")
    cut = 2 if shape == "held" else 1 + FLOW_DELTAS // 2
    sock.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")
    for e in events[:cut]:
        sock.sendall(_piece(e))
    gate.wait()
    for e in events[cut:]:
        sock.sendall(_piece(e))
    sock.sendall(b"0\r\n\r\n")


def _gate_of(method, path, body):
    """(gate, shape) for a gated request, else None."""
    found = GATED.search(body) if path.endswith("/chat/completions") else None
    return None if found is None else (gate_named(found[1].decode()), found[2].decode())


def _reply_for(method, path, body):
    if not path.endswith("/chat/completions"):
        return _canned_reply(method, path, body)
    try:
        req = json.loads(body)
    except ValueError:
        return REPLIES["call"]
    if req.get("model") == REFUSE_MODEL:
        return REFUSED
    if "response_format" in req:
        return _canned_reply(method, path, body)
    if not req.get("stream"):
        return REPLIES["call"]
    text = json.dumps(req.get("messages", []))
    if HOLD_MARK in text:
        return REPLIES["hold"]
    if BIG_MARK in text:
        return REPLIES["big"]
    return REPLIES["stream"]


def _serve(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = mock_server._Conn(sock)
    try:
        while True:
            try:
                method, target, _, body = mock_server._read_request(conn)
            except (ConnectionError, OSError, ValueError):
                return
            try:
                gate = _gate_of(method, target, body)
                if gate is not None:
                    _send_gated(sock, *gate)
                elif not mock_server._send_response(sock, _reply_for(method, target, body)):
                    return
            except OSError:
                return
    finally:
        try:
            sock.close()
        except OSError:
            pass


def _accept(listener):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=_serve, args=(sock,), daemon=True).start()


def _control(sock):
    # The test's gate commands, one a line.
    with sock, sock.makefile("rwb", buffering=0) as f:
        for line in f:
            words = line.decode().split()
            if words[:1] == ["until"]:
                gate_named(words[1]).until(int(words[2]))
                f.write(b"ok\n")
            elif words[:1] == ["open"]:
                gate_named(words[1]).open()


def _accept_control(listener):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=_control, args=(sock,), daemon=True).start()


def _transcribe(ws):
    from websockets.exceptions import ConnectionClosed
    try:
        ws.recv(timeout=10)  # session.update
        while ws.recv(timeout=10) != COMMIT:
            pass
        for event in (
                {"type": "conversation.item.input_audio_transcription.delta", "item_id": "item_1",
                 "content_index": 0, "delta": TRANSCRIPT[:3]},
                {"type": "conversation.item.input_audio_transcription.delta", "item_id": "item_1",
                 "content_index": 0, "delta": TRANSCRIPT[3:]},
                {"type": "conversation.item.input_audio_transcription.completed",
                 "item_id": "item_1", "content_index": 0, "transcript": TRANSCRIPT,
                 "usage": {"type": "duration", "seconds": 1}}):
            ws.send(json.dumps(event))
        ws.recv(timeout=10)  # the client's close ends it
    except (ConnectionClosed, TimeoutError, OSError):
        pass


def main():
    global mock_server, canned_replies
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    sys.path.insert(0, os.path.join(here, "..", "..", "examples"))
    import mock_server
    import canned_server as canned
    if json.loads(canned.JSON_TEXT) != CANNED_OBJECT:
        sys.exit(f"the canned server's object is now {canned.JSON_TEXT}: update CANNED_OBJECT")
    canned_replies = canned.Server(CANNED_TEXT, 0, 0)
    from websockets.sync.server import serve
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    threading.Thread(target=_accept, args=(listener,), daemon=True).start()
    ws_server = serve(_transcribe, "127.0.0.1", 0)
    threading.Thread(target=ws_server.serve_forever, daemon=True).start()
    control = socket.socket()
    control.bind(("127.0.0.1", 0))
    control.listen(8)
    threading.Thread(target=_accept_control, args=(control,), daemon=True).start()
    print(f"PORT {listener.getsockname()[1]} WS {ws_server.socket.getsockname()[1]} "
          f"GATE {control.getsockname()[1]}", flush=True)
    sys.stdin.read()  # until the test closes the pipe


if __name__ == "__main__":
    main()
