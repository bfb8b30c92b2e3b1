#!/usr/bin/env python3
"""The allocation-failure sweep's peer (tests/python/test_allocation_failure.py): an HTTP server and
a WebSocket server on 127.0.0.1, in a process of their own, that answer every call of a sweep child
by what the call asks, with no script from the test. A child makes thousands of calls of several
shapes in itself and the test cannot queue a reply for each; a reply chosen from the request keeps
the child's order free.

Start:  python3 alloc_sweep_server.py
  The first stdout line is "PORT <http port> WS <websocket port>"; closing stdin stops it.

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
  anything else                     "ok": a chat completion, or a stream of "o", "k"
HTTP, by its path, answered by examples/canned_server.py's own replies with the text CANNED_TEXT
(each stream one piece per word): /v1/messages (Anthropic), /model/{id}/converse-stream and
/converse (Bedrock), /v2/chat (Cohere), /v1/embeddings (a vector per input: its length, its word
count, 1).
WebSocket (the OpenAI realtime transcription protocol): after the client's commit, two deltas and
the completed transcript TRANSCRIPT, then it waits for the client's close.
"""

import base64
import json
import os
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
                if not mock_server._send_response(sock, _reply_for(method, target, body)):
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
    print(f"PORT {listener.getsockname()[1]} WS {ws_server.socket.getsockname()[1]}", flush=True)
    sys.stdin.read()  # until the test closes the pipe


if __name__ == "__main__":
    main()
