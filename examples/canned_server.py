#!/usr/bin/env python3
"""A small local chat server with canned replies (OpenAI, Cohere, Anthropic and Bedrock routes).

Used by the demo when no OPENAI_API_KEY is set, and by the Python benchmark. It runs as its own
process (never a thread of a process that calls welko: welko's blocking calls keep the interpreter
lock while they wait, so a server thread in the same interpreter could not answer).

    python3 examples/canned_server.py [--port 0] [--chunks N] [--text TEXT] [--delay-ms MS]
                                      [--text-bytes N]

Prints "PORT <n>" on its first stdout line once it listens on 127.0.0.1, then serves until killed.

  POST /v1/chat/completions   a "chat.completion" with the canned text, or, when the request body
                              has "stream": true, that text as N "chat.completion.chunk" SSE
                              events (one piece each: see --chunks), a final chunk with the finish
                              reason and usage, then "data: [DONE]". A request with a
                              "response_format" (generate_object) gets a JSON object as its text:
                              {"greeting": "Hello from the canned server!", "words": 5}.
                              A model id "error-<status>" (e.g. "error-429"), the status from
                              400 to 599, is answered with that HTTP status and an OpenAI error
                              body instead; a 429 also carries "retry-after: 1". Any other
                              "error-..." model is answered 400, the message naming the range.
  POST /v1/embeddings         an OpenAI embedding list: one small vector per input string.
  GET  /v1/models             a small model list.
  POST /v2/chat               the same text as a Cohere v2 chat answer, or, with "stream": true,
                              as Cohere v2 events (message-start, content-start, N content-delta,
                              content-end, message-end).
  POST /v1/messages           the same text as an Anthropic Messages "message", or, with
                              "stream": true, as Messages API events (message_start, one text
                              block of N deltas, message_delta, message_stop).
  POST /model/{id}/converse   a Bedrock Converse answer with the canned text (no signature check).
  POST /model/{id}/converse-stream
                              that text as N "contentBlockDelta" events framed as
                              application/vnd.amazon.eventstream, then "contentBlockStop",
                              "messageStop" and "metadata" with usage.
  GET  /v1/realtime?intent=transcription
                              a WebSocket of live transcription (welko's
                              start_transcription_session with openai_transcription): audio as
                              "input_audio_buffer.append" events (their base64 checked), then at
                              "input_audio_buffer.commit" the text as N transcription ".delta"
                              events and one ".completed"; a message it cannot read is answered
                              with an "error" event. Plain ws:// (no TLS), never paced.

HTTP/1.1 with keep-alive; replies are built once per shape and written in one piece, so the server
costs little next to the client it serves. With --delay-ms, streamed events (the SSE events of
every route and Bedrock's event-stream messages) are written one at a time with that pause after
each (the demo uses it to show text arriving; the benchmark paces a stream at one event per
millisecond with it). With --text-bytes, the text is repeated to that many bytes (the benchmark's
large reply). --chunks N sets the number of pieces of every streamed reply: by default one per
word; a count up to the number of words cuts the whole text into that many pieces of whole words;
a larger one streams one word a piece, starting over at the first word after the last (the
benchmark's streams of 10,000 pieces).
"""

import argparse
import asyncio
import base64
import binascii
import hashlib
import json
import struct
import sys

CREATED = 1700000000


def completion_body(model, text):
    return json.dumps({
        "id": "chatcmpl-canned",
        "object": "chat.completion",
        "created": CREATED,
        "model": model,
        "choices": [{
            "index": 0,
            "message": {"role": "assistant", "content": text},
            "finish_reason": "stop",
        }],
        "usage": {"prompt_tokens": 12, "completion_tokens": 8, "total_tokens": 20},
    }, separators=(",", ":")).encode()


def chunk_event(model, delta, finish=None, usage=None):
    chunk = {
        "id": "chatcmpl-canned",
        "object": "chat.completion.chunk",
        "created": CREATED,
        "model": model,
        "choices": [{"index": 0, "delta": delta, "finish_reason": finish}],
    }
    if usage is not None:
        chunk["usage"] = usage
    return b"data: " + json.dumps(chunk, separators=(",", ":")).encode() + b"\n\n"


def pieces(text, chunks):
    """The pieces a streamed reply carries `text` in: one per word, or `chunks` of them when it is
    more than 0. Up to the number of words, the text is cut into that many pieces of whole words
    (shared out as evenly as the count allows), so the reply is still the text; past it, one word
    a piece, starting over at the first word after the last, so that a stream of any length can be
    asked for (the benchmark streams 10,000 pieces)."""
    words = text.split(" ")
    n = chunks if chunks > 0 else len(words)
    if n >= len(words):
        cut = [words[i % len(words)] for i in range(n)]
    else:
        cut = [" ".join(words[k * len(words) // n:(k + 1) * len(words) // n]) for k in range(n)]
    return [p if i == 0 else " " + p for i, p in enumerate(cut)]


def stream_body(model, text, chunks):
    parts = pieces(text, chunks)
    out = [chunk_event(model, {"role": "assistant", "content": ""})]
    out.extend(chunk_event(model, {"content": p}) for p in parts)
    out.append(chunk_event(model, {}, "stop",
                           {"prompt_tokens": 12, "completion_tokens": len(parts),
                            "total_tokens": 12 + len(parts)}))
    out.append(b"data: [DONE]\n\n")
    return out


def cohere_body(text):
    return json.dumps({
        "id": "cohere-canned",
        "message": {"role": "assistant", "content": [{"type": "text", "text": text}]},
        "finish_reason": "COMPLETE",
        "usage": {"billed_units": {"input_tokens": 12, "output_tokens": 8},
                  "tokens": {"input_tokens": 12, "output_tokens": 8}},
    }, separators=(",", ":")).encode()


def cohere_event(event):
    return (b"event: " + event["type"].encode() + b"\ndata: " +
            json.dumps(event, separators=(",", ":")).encode() + b"\n\n")


def cohere_stream_body(text, chunks):
    parts = pieces(text, chunks)
    out = [cohere_event({"id": "cohere-canned", "type": "message-start",
                         "delta": {"message": {"role": "assistant", "content": [],
                                               "tool_plan": "", "tool_calls": [],
                                               "citations": []}}}),
           cohere_event({"type": "content-start", "index": 0,
                         "delta": {"message": {"content": {"type": "text", "text": ""}}}})]
    for p in parts:
        out.append(cohere_event({"type": "content-delta", "index": 0, "delta": {
            "message": {"content": {"text": p}}}}))
    out.append(cohere_event({"type": "content-end", "index": 0}))
    out.append(cohere_event({"type": "message-end", "delta": {
        "finish_reason": "COMPLETE",
        "usage": {"billed_units": {"input_tokens": 12, "output_tokens": len(parts)},
                  "tokens": {"input_tokens": 12, "output_tokens": len(parts)}}}}))
    return out


def anthropic_message_body(model, text):
    return json.dumps({
        "id": "msg_canned", "type": "message", "role": "assistant", "model": model,
        "content": [{"type": "text", "text": text}], "stop_reason": "end_turn",
        "stop_sequence": None, "usage": {"input_tokens": 12, "output_tokens": 8},
    }, separators=(",", ":")).encode()


def anthropic_event(event):
    return (b"event: " + event["type"].encode() + b"\ndata: " +
            json.dumps(event, separators=(",", ":")).encode() + b"\n\n")


def anthropic_stream_body(model, text, chunks):
    parts = pieces(text, chunks)
    out = [anthropic_event({"type": "message_start", "message": {
        "id": "msg_canned", "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 12, "output_tokens": 1}}}),
        anthropic_event({"type": "content_block_start", "index": 0,
                         "content_block": {"type": "text", "text": ""}})]
    for p in parts:
        out.append(anthropic_event({"type": "content_block_delta", "index": 0, "delta": {
            "type": "text_delta", "text": p}}))
    out.append(anthropic_event({"type": "content_block_stop", "index": 0}))
    out.append(anthropic_event({"type": "message_delta",
                                "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                "usage": {"output_tokens": len(parts)}}))
    out.append(anthropic_event({"type": "message_stop"}))
    return out


def event_frame(event_type, payload):
    """One AWS event-stream message: prelude, CRC-32s and three string headers."""
    headers = b""
    for name, value in ((":event-type", event_type), (":content-type", "application/json"),
                        (":message-type", "event")):
        n, v = name.encode(), value.encode()
        headers += bytes([len(n)]) + n + b"\x07" + struct.pack(">H", len(v)) + v
    data = json.dumps(payload, separators=(",", ":")).encode()
    prelude = struct.pack(">II", 16 + len(headers) + len(data), len(headers))
    msg = prelude + struct.pack(">I", binascii.crc32(prelude)) + headers + data
    return msg + struct.pack(">I", binascii.crc32(msg))


def converse_body(text):
    return json.dumps({
        "output": {"message": {"role": "assistant", "content": [{"text": text}]}},
        "stopReason": "end_turn",
        "usage": {"inputTokens": 12, "outputTokens": 8, "totalTokens": 20},
        "metrics": {"latencyMs": 1},
    }, separators=(",", ":")).encode()


def converse_stream_body(text, chunks):
    parts = pieces(text, chunks)
    out = [event_frame("messageStart", {"role": "assistant"})]
    for p in parts:
        out.append(event_frame("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": p}}))
    out.append(event_frame("contentBlockStop", {"contentBlockIndex": 0}))
    out.append(event_frame("messageStop", {"stopReason": "end_turn"}))
    out.append(event_frame("metadata", {
        "usage": {"inputTokens": 12, "outputTokens": len(parts), "totalTokens": 12 + len(parts)},
        "metrics": {"latencyMs": 1}}))
    return out


JSON_TEXT = '{"greeting": "Hello from the canned server!", "words": 5}'


def error_status(text):
    """The status of an "error-<status>" model: three ASCII digits from 400 to 599, else None."""
    if len(text) == 3 and all("0" <= c <= "9" for c in text) and 400 <= int(text) <= 599:
        return int(text)
    return None


def error_body(status):
    # OpenAI's own 429 names the limit in "type" and the kind of error in "code".
    kind, code = ("requests", "rate_limit_exceeded") if status == 429 else ("canned_error",) * 2
    return json.dumps({"error": {"message": f"canned error {status}", "type": kind,
                                 "code": code}}, separators=(",", ":")).encode()


def embeddings_body(req):
    inputs = req.get("input", [])
    if isinstance(inputs, str):
        inputs = [inputs]
    # A vector a reader can recognise: the input's length, its word count, and 1.
    data = [{"object": "embedding", "index": i,
             "embedding": [float(len(text)), float(len(text.split())), 1.0]}
            for i, text in enumerate(inputs)]
    tokens = sum(len(text.split()) for text in inputs)
    return json.dumps({"object": "list", "data": data, "model": str(req.get("model", "")),
                       "usage": {"prompt_tokens": tokens, "total_tokens": tokens}},
                      separators=(",", ":")).encode()


MODELS = json.dumps({"object": "list", "data": [
    {"id": "gpt-4o-mini", "object": "model", "created": CREATED, "owned_by": "canned"},
    {"id": "gpt-4o", "object": "model", "created": CREATED, "owned_by": "canned"},
]}, separators=(",", ":")).encode()


# The WebSocket of live transcription, as small as a peer can be (RFC 6455): the upgrade, then
# frames. A client masks every frame it sends and a server masks none; a message may come in
# fragments, between which a control frame (ping, close) may arrive.
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONTINUATION, OP_TEXT, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x8, 0x9, 0xA


def websocket_accept(key):
    """The Sec-WebSocket-Accept value that answers a client's Sec-WebSocket-Key."""
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest())


def ws_frame(opcode, payload=b""):
    """One whole (final), unmasked frame."""
    n = len(payload)
    if n < 126:
        head = struct.pack(">BB", 0x80 | opcode, n)
    elif n < 1 << 16:
        head = struct.pack(">BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
    return head + payload


async def ws_read_frame(reader):
    """(final, opcode, payload unmasked) of the next frame. ValueError for an unmasked one: the
    server must then close the connection."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        (n,) = struct.unpack(">H", await reader.readexactly(2))
    elif n == 127:
        (n,) = struct.unpack(">Q", await reader.readexactly(8))
    if not b1 & 0x80:
        raise ValueError("a client frame without a mask")
    mask = await reader.readexactly(4)
    data = await reader.readexactly(n)
    # The mask repeated over the payload, XORed as two big integers: one pass, not one per byte.
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    return bool(b0 & 0x80), b0 & 0x0F, (int.from_bytes(data, "big") ^ key).to_bytes(n, "big")


async def ws_read_message(reader, writer):
    """(opcode, payload) of the next message, its fragments joined; None once the client closed
    (its Close answered with one that carries the same status)."""
    opcode, parts = None, []
    while True:
        final, op, payload = await ws_read_frame(reader)
        if op == OP_CLOSE:
            writer.write(ws_frame(OP_CLOSE, payload[:2]))
            await writer.drain()
            return None
        if op == OP_PING:
            writer.write(ws_frame(OP_PONG, payload))
            continue
        if op == OP_PONG:
            continue
        if (op == OP_CONTINUATION) != (opcode is not None):
            raise ValueError("a fragment out of order")
        opcode = op if opcode is None else opcode
        parts.append(payload)
        if final:
            return opcode, b"".join(parts)


def ws_event(event):
    return ws_frame(OP_TEXT, json.dumps(event, separators=(",", ":")).encode())


def transcription_events(text, chunks):
    item = "item_canned"
    out = [ws_event({"type": "conversation.item.input_audio_transcription.delta",
                     "item_id": item, "content_index": 0, "delta": p})
           for p in pieces(text, chunks)]
    out.append(ws_event({"type": "conversation.item.input_audio_transcription.completed",
                         "item_id": item, "content_index": 0, "transcript": text}))
    return b"".join(out)


def read_client_event(opcode, payload):
    """The type of a client's event, after checking it; ValueError says what is wrong with it."""
    if opcode != OP_TEXT:
        raise ValueError("events are text messages")
    event = json.loads(payload)
    kind = event.get("type") if isinstance(event, dict) else None
    if kind == "input_audio_buffer.append":
        audio = event.get("audio")
        if not isinstance(audio, str):
            raise ValueError("audio must be base64 text")
        base64.b64decode(audio, validate=True)  # binascii.Error is a ValueError
    elif kind not in ("session.update", "input_audio_buffer.commit"):
        raise ValueError(f"unknown event type {kind!r}")
    return kind


def whole(ctype, payload):
    """A reply written in one piece: (content type, body, no events)."""
    return ctype, payload, None


def streamed(ctype, events):
    """A streamed reply: (content type, the whole body, its events one by one for --delay-ms).
    The events are kept as made, so every streamed form is paced alike: an AWS event-stream has no
    blank line between messages to split a finished body at."""
    return ctype, b"".join(events), events


class Server:
    def __init__(self, text, chunks, delay_ms):
        self.text = text
        self.chunks = chunks
        self.delay = delay_ms / 1000.0
        self.cache = {}

    def reply(self, method, path, body):
        if method == "GET" and path.endswith("/models"):
            return (200, *whole(b"application/json", MODELS))
        if method == "POST" and path.endswith("/v2/chat"):
            stream = b'"stream":true' in body.replace(b" ", b"")
            key = ("cohere", stream)
            if key not in self.cache:
                self.cache[key] = (streamed(b"text/event-stream",
                                            cohere_stream_body(self.text, self.chunks))
                                   if stream else whole(b"application/json", cohere_body(self.text)))
            return (200, *self.cache[key])
        if method == "POST" and path.startswith("/model/"):
            stream = path.endswith("/converse-stream")
            key = ("bedrock", stream)
            if key not in self.cache:
                self.cache[key] = (
                    streamed(b"application/vnd.amazon.eventstream",
                             converse_stream_body(self.text, self.chunks)) if stream
                    else whole(b"application/json", converse_body(self.text)))
            return (200, *self.cache[key])
        if method == "POST" and path.endswith("/embeddings"):
            try:
                return (200, *whole(b"application/json", embeddings_body(json.loads(body or b"{}"))))
            except (ValueError, AttributeError, TypeError):
                return (400, *whole(b"application/json", b'{"error":{"message":"bad request",'
                                                         b'"type":"invalid_request_error"}}'))
        anthropic = method == "POST" and path.endswith("/v1/messages")
        if not anthropic and (method != "POST" or not path.endswith("/chat/completions")):
            return (404, *whole(b"application/json",
                                b'{"error":{"message":"not found","type":"not_found"}}'))
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            return (400, *whole(b"application/json",
                                b'{"error":{"message":"bad JSON","type":"invalid_request_error"}}'))
        model = str(req.get("model", "gpt-4o-mini"))
        if model.startswith("error-"):
            status = error_status(model[6:])
            if status is None:
                return (400, *whole(b"application/json", json.dumps({"error": {
                    "message": f"model {model}: the status must be from 400 to 599",
                    "type": "invalid_request_error"}}, separators=(",", ":")).encode()))
            return (status, *whole(b"application/json", error_body(status)))
        stream = bool(req.get("stream"))
        as_json = not anthropic and "response_format" in req
        key = (model, stream, anthropic, as_json)
        if key not in self.cache:
            text = JSON_TEXT if as_json else self.text
            if anthropic and stream:
                self.cache[key] = streamed(b"text/event-stream",
                                           anthropic_stream_body(model, text, self.chunks))
            elif anthropic:
                self.cache[key] = whole(b"application/json", anthropic_message_body(model, text))
            elif stream:
                self.cache[key] = streamed(b"text/event-stream",
                                           stream_body(model, text, self.chunks))
            else:
                self.cache[key] = whole(b"application/json", completion_body(model, text))
        return (200, *self.cache[key])

    async def transcribe(self, reader, writer, key):
        """A live transcription session on a connection just upgraded to a WebSocket."""
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n"
                     b"connection: Upgrade\r\nsec-websocket-accept: %s\r\n\r\n"
                     % websocket_accept(key))
        while (message := await ws_read_message(reader, writer)) is not None:
            try:
                kind = read_client_event(*message)
            except ValueError as e:
                writer.write(ws_event({"type": "error", "error": {
                    "type": "invalid_request_error", "message": f"canned server: {e}"}}))
                continue
            if kind == "input_audio_buffer.commit":
                writer.write(transcription_events(self.text, self.chunks))
            await writer.drain()

    async def handle(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                length = 0
                close = False
                upgrade = ws_key = None
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    name = name.strip().lower()
                    if name == "content-length":
                        length = int(value.strip())
                    elif name == "connection" and value.strip().lower() == "close":
                        close = True
                    elif name == "upgrade":
                        upgrade = value.strip().lower()
                    elif name == "sec-websocket-key":
                        ws_key = value.strip()
                if (method == "GET" and upgrade == "websocket" and ws_key
                        and path.split("?")[0].endswith("/realtime")):
                    await self.transcribe(reader, writer, ws_key)
                    break
                body = await reader.readexactly(length) if length else b""
                status, ctype, payload, events = self.reply(method, path, body)
                reason = b"OK" if status == 200 else b"Error"
                extra = b"retry-after: 1\r\n" if status == 429 else b""
                writer.write(b"HTTP/1.1 %d %s\r\ncontent-type: %s\r\ncontent-length: %d\r\n"
                             b"x-request-id: req-canned\r\n%s\r\n"
                             % (status, reason, ctype, len(payload), extra))
                if self.delay and events:
                    for event in events:
                        writer.write(event)
                        await writer.drain()
                        await asyncio.sleep(self.delay)
                else:
                    writer.write(payload)
                await writer.drain()
                if close:
                    break
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        finally:
            writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--chunks", type=int, default=0,
                        help="pieces in a streamed reply (default: one per word). Up to the "
                             "text's word count, the whole text cut into that many pieces; "
                             "more repeat the text, one word a piece")
    parser.add_argument("--text", default="Hello from the canned server! welko streams this reply "
                                          "word by word.")
    parser.add_argument("--delay-ms", type=float, default=0,
                        help="pause between streamed events (default: none)")
    parser.add_argument("--text-bytes", type=int, default=0,
                        help="repeat the text to this many bytes (default: the text as given)")
    args = parser.parse_args()
    text = args.text
    if args.text_bytes > 0:
        text = (text + " ") * (args.text_bytes // (len(text) + 1) + 1)
        text = text[:args.text_bytes]
    srv = Server(text, args.chunks, args.delay_ms)
    server = await asyncio.start_server(srv.handle, "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
