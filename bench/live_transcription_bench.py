#!/usr/bin/env python3
"""Live transcription throughput: 64 KiB of audio per push_audio against a local realtime peer
(bench/realtime_canned_server.py, its own process). Prints calls per second and the resident
memory after each quarter of the pushes (it must not grow with the number of pushes).

    WELKO_MODULE_DIR=build/dev python3 bench/live_transcription_bench.py [--calls 4000]
"""

import argparse
import os
import subprocess
import sys
import threading
import time

from bench_imports import import_welko

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=4000)
    args = ap.parse_args()
    welko = import_welko()
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench",
                                                            "realtime_canned_server.py")],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().split()[1]
        model = welko.openai_transcription("sk-bench", "gpt-realtime-whisper",
                                           base_url=f"http://127.0.0.1:{port}/v1")
        session = welko.start_transcription_session(model)
        parts = []
        reader = threading.Thread(target=lambda: parts.extend(iter(session.next_part, None)))
        reader.start()
        chunk = os.urandom(64 * 1024)
        marks = []
        t = time.perf_counter()
        for i in range(args.calls):
            session.push_audio(chunk)
            if (i + 1) % (args.calls // 4) == 0:
                marks.append(rss_mb())
        elapsed = time.perf_counter() - t
        session.input_done()
        reader.join()
        print(f"{args.calls} pushes of 64 KiB: {args.calls / elapsed:,.0f} calls/s "
              f"({args.calls * 64 / 1024 / elapsed:,.0f} MiB/s of audio)")
        print("RSS after each quarter (MB): " + ", ".join(f"{m:.0f}" for m in marks))
        print(f"parts: {len(parts)} (last: {parts[-1][:60] if parts else None})")
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
