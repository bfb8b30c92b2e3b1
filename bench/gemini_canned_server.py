#!/usr/bin/env python3
"""Canned Gemini API server for the Python benchmark: answers POST .../models/{m}:generateContent
with one fixed answer and .../models/{m}:streamGenerateContent?alt=sse with N events (one text
piece each, the last with finishReason and usageMetadata). Replies are built once and written in
one piece, HTTP/1.1 keep-alive. The first stdout line is "PORT <n>".

    python3 bench/gemini_canned_server.py [--chunks 10000] [--stall-mb 0]

With --stall-mb N a stream request whose model id is "stall" gets N MB of events (for the
memory-while-paused measurement).
"""

import argparse
import asyncio
import json
import sys


def answer(text):
    return json.dumps({
        "candidates": [{"content": {"parts": [{"text": text}], "role": "model"},
                        "finishReason": "STOP", "index": 0}],
        "usageMetadata": {"promptTokenCount": 4, "candidatesTokenCount": 9, "totalTokenCount": 13},
        "modelVersion": "gemini-2.5-flash", "responseId": "resp-canned"}).encode()


def stream_body(chunks, piece="tok "):
    events = []
    for i in range(chunks):
        event = {"candidates": [{"content": {"parts": [{"text": piece}], "role": "model"},
                                 "index": 0}],
                 "modelVersion": "gemini-2.5-flash", "responseId": "resp-canned"}
        if i == chunks - 1:
            event["candidates"][0]["finishReason"] = "STOP"
            event["usageMetadata"] = {"promptTokenCount": 4, "candidatesTokenCount": chunks,
                                      "totalTokenCount": chunks + 4}
        events.append(b"data: " + json.dumps(event, separators=(",", ":")).encode() + b"\r\n\r\n")
    return b"".join(events)


class Server:
    def __init__(self, chunks, stall_mb):
        self.plain = answer("Hello from the canned Gemini server!")
        self.stream = stream_body(chunks)
        one = len(stream_body(1, "x" * 1000))
        self.big = stream_body(max(1, stall_mb * 1024 * 1024 // one), "x" * 1000) if stall_mb else b""

    def reply(self, method, path):
        if method != "POST":
            return 404, b"text/plain", b"not found"
        if ":streamGenerateContent" in path:
            return 200, b"text/event-stream", (self.big if "/stall:" in path else self.stream)
        if path.endswith(":generateContent"):
            return 200, b"application/json", self.plain
        return 404, b"text/plain", b"not found"

    async def handle(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                if length:
                    await reader.readexactly(length)
                status, ctype, payload = self.reply(method, path)
                writer.write(b"HTTP/1.1 %d %s\r\ncontent-type: %s\r\ncontent-length: %d\r\n\r\n"
                             % (status, b"OK" if status == 200 else b"Error", ctype, len(payload)))
                writer.write(payload)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        finally:
            writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chunks", type=int, default=10000)
    parser.add_argument("--stall-mb", type=int, default=0)
    args = parser.parse_args()
    srv = Server(args.chunks, args.stall_mb)
    server = await asyncio.start_server(srv.handle, "127.0.0.1", 0)
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
