#!/usr/bin/env python3
"""Realtime transcription peer for bench/live_transcription_bench.py (its own process): reads and
discards audio frames, answers the commit with one completion. First stdout line "PORT <n>"."""

import json

from websockets.sync.server import serve

COMMIT = '{"type":"input_audio_buffer.commit"}'


def handler(ws):
    for frame in ws:
        if frame == COMMIT:
            ws.send(json.dumps({"type": "conversation.item.input_audio_transcription.completed",
                                "item_id": "i", "transcript": "done"}))


with serve(handler, "127.0.0.1", 0, max_size=None, compression=None) as server:
    print("PORT", server.socket.getsockname()[1], flush=True)
    server.serve_forever()
