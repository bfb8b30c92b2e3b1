#!/usr/bin/env python3
"""Live transcription throughput: 64 KiB of audio per push_audio against a local realtime peer
(bench/realtime_canned_server.py, its own process). Prints calls per second and the resident
memory after each quarter of the pushes (it must not grow with the number of pushes).

    WELKO_MODULE_DIR=build/dev python3 bench/live_transcription_bench.py [--calls 4000]

With --sessions N, N sessions at once instead, each from a thread of its own, each sending audio
at its own pace (24 kHz, 16-bit: 4,800 bytes every 100 ms) for --seconds; prints the time from
input_done to the last part, median and max over the sessions (all run on the one thread of
welko's runtime pool).
"""

import argparse
import os
import statistics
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


def paced_sessions(welko, n, seconds):
    # One peer per eight sessions: the peer is a Python process, slower than the client.
    servers = [subprocess.Popen([sys.executable, os.path.join(ROOT, "bench",
                                                              "realtime_canned_server.py")],
                                stdout=subprocess.PIPE, text=True) for _ in range((n + 7) // 8)]
    try:
        ports = [s.stdout.readline().split()[1] for s in servers]
        chunk = os.urandom(4800)
        waits = []

        def one(i):
            model = welko.openai_transcription(
                "sk-bench", "gpt-realtime-whisper",
                base_url=f"http://127.0.0.1:{ports[i % len(ports)]}/v1")
            session = welko.start_transcription_session(model)
            start = time.perf_counter()
            for k in range(int(seconds * 10)):
                time.sleep(max(0.0, start + k / 10 - time.perf_counter()))
                session.push_audio(chunk)
            t = time.perf_counter()
            session.input_done()
            while session.next_part(30000) is not None:
                pass
            waits.append(time.perf_counter() - t)
            session.close()

        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"{n} sessions at the audio's pace for {seconds:g} s: input_done to the last part "
              f"median {statistics.median(waits) * 1000:.1f} ms, max {max(waits) * 1000:.1f} ms")
    finally:
        for s in servers:
            s.kill()
            s.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=4000)
    ap.add_argument("--sessions", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args()
    welko = import_welko()
    if args.sessions:
        paced_sessions(welko, args.sessions, args.seconds)
        return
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
