#!/usr/bin/env python3
"""Canned OpenAI embeddings server for bench/python_bench.py --suite embeddings (its own process).

Every POST .../embeddings gets the same reply of --vectors vectors of --dims dimensions, as float
arrays, or as Base64 when the request path contains "/b64/" or asks for "encoding_format":
"base64". The first stdout line is "PORT <n>"."""

import argparse
import asyncio
import base64
import json
import random
import struct


def make_bodies(vectors, dims):
    rnd = random.Random(7)
    rows = [[rnd.uniform(-1, 1) for _ in range(dims)] for _ in range(vectors)]
    # Values that survive a float32 round trip print the same in every client.
    rows = [list(struct.unpack(f"<{dims}f", struct.pack(f"<{dims}f", *r))) for r in rows]
    usage = {"prompt_tokens": vectors, "total_tokens": vectors}
    floats = {"object": "list", "model": "text-embedding-3-large", "usage": usage,
              "data": [{"object": "embedding", "index": i, "embedding": r}
                       for i, r in enumerate(rows)]}
    b64 = dict(floats, data=[{"object": "embedding", "index": i,
                              "embedding": base64.b64encode(struct.pack(f"<{dims}f", *r)).decode()}
                             for i, r in enumerate(rows)])
    return json.dumps(floats).encode(), json.dumps(b64).encode()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vectors", type=int, default=1000)
    ap.add_argument("--dims", type=int, default=3072)
    args = ap.parse_args()
    floats, b64 = make_bodies(args.vectors, args.dims)

    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                path = lines[0].split(" ")[1]
                length = 0
                for line in lines[1:]:
                    if line.lower().startswith("content-length:"):
                        length = int(line.split(":", 1)[1])
                body = await reader.readexactly(length)
                use_b64 = "/b64/" in path or b'"encoding_format":"base64"' in body.replace(b" ", b"")
                payload = b64 if use_b64 else floats
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(payload) + payload)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
