#!/usr/bin/env python3
"""Python-level benchmark: welko against the `openai` SDK and a raw-socket floor.

One canned local server (examples/canned_server.py, its own process) answers every client. Each
client runs in a fresh interpreter so that import time and peak memory are its own:

  import     time to import the client library (welko / openai; the floor imports socket)
  call p50   median latency of sequential non-streaming chat calls on one kept-alive connection
  stream     items per second through a streamed reply of 10,000 chunks
  peak RSS   maximum resident set size of the client process at the end

    python3 bench/python_bench.py [--calls 2000] [--chunks 10000] [--repeat 3]

Set WELKO_MODULE_DIR to import welko from a build directory. Prints a Markdown table.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROMPT = "Say hello."
MODEL = "gpt-4o-mini"


# --- clients (each runs in its own process) ---------------------------------------------------

def client_welko(base_url, calls, chunks):
    t0 = time.perf_counter()
    import welko
    import_ms = (time.perf_counter() - t0) * 1000
    model = welko.openai("sk-bench", MODEL, base_url=base_url)
    prompt = json.dumps(PROMPT)
    opts = json.dumps({"max_retries": 0})
    for _ in range(20):
        model.generate_text(prompt, opts)
    lat = []
    for _ in range(calls):
        t = time.perf_counter()
        model.generate_text(prompt, opts)
        lat.append(time.perf_counter() - t)
    t = time.perf_counter()
    n = 0
    for _ in model.stream_text(prompt, opts):
        n += 1
    return import_ms, lat, n / (time.perf_counter() - t), n


def client_openai(base_url, calls, chunks):
    t0 = time.perf_counter()
    import openai
    import_ms = (time.perf_counter() - t0) * 1000
    client = openai.OpenAI(api_key="sk-bench", base_url=base_url, max_retries=0)
    messages = [{"role": "user", "content": PROMPT}]
    for _ in range(20):
        client.chat.completions.create(model=MODEL, messages=messages)
    lat = []
    for _ in range(calls):
        t = time.perf_counter()
        client.chat.completions.create(model=MODEL, messages=messages)
        lat.append(time.perf_counter() - t)
    t = time.perf_counter()
    n = 0
    for _ in client.chat.completions.create(model=MODEL, messages=messages, stream=True):
        n += 1
    return import_ms, lat, n / (time.perf_counter() - t), n


def client_floor(base_url, calls, chunks):
    """Raw keep-alive socket: send a fixed request, read exactly the reply. No JSON decoding."""
    t0 = time.perf_counter()
    import socket
    import_ms = (time.perf_counter() - t0) * 1000
    host_port = base_url.split("//", 1)[1].split("/", 1)[0]
    host, port = host_port.split(":")
    sock = socket.create_connection((host, int(port)))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = sock.makefile("rb")

    def request(stream):
        body = json.dumps({"model": MODEL, "messages": [{"role": "user", "content": PROMPT}],
                           "stream": stream}).encode()
        return (b"POST /v1/chat/completions HTTP/1.1\r\nHost: %s\r\ncontent-type: application/json"
                b"\r\ncontent-length: %d\r\n\r\n" % (host_port.encode(), len(body))) + body

    def read_reply():
        length = 0
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            if line[:15].lower() == b"content-length:":
                length = int(line[15:])
        return f.read(length)

    plain = request(False)
    for _ in range(20):
        sock.sendall(plain)
        read_reply()
    lat = []
    for _ in range(calls):
        t = time.perf_counter()
        sock.sendall(plain)
        read_reply()
        lat.append(time.perf_counter() - t)
    t = time.perf_counter()
    sock.sendall(request(True))
    body = read_reply()
    n = sum(1 for ev in body.split(b"\n\n") if ev.startswith(b"data: {"))
    return import_ms, lat, n / (time.perf_counter() - t), n


def client_welko_anthropic(base_url, calls, chunks):
    t0 = time.perf_counter()
    import welko
    import_ms = (time.perf_counter() - t0) * 1000
    model = welko.anthropic("sk-bench", ANTHROPIC_MODEL, base_url=base_url)
    prompt = json.dumps(PROMPT)
    opts = json.dumps({"max_retries": 0, "max_output_tokens": 1024})
    for _ in range(20):
        model.generate_text(prompt, opts)
    lat = []
    for _ in range(calls):
        t = time.perf_counter()
        model.generate_text(prompt, opts)
        lat.append(time.perf_counter() - t)
    t = time.perf_counter()
    n = 0
    for _ in model.stream_text(prompt, opts):
        n += 1
    return import_ms, lat, n / (time.perf_counter() - t), n


def client_anthropic(base_url, calls, chunks):
    t0 = time.perf_counter()
    import anthropic
    import_ms = (time.perf_counter() - t0) * 1000
    client = anthropic.Anthropic(api_key="sk-bench", base_url=base_url.removesuffix("/v1"),
                                 max_retries=0)
    messages = [{"role": "user", "content": PROMPT}]
    for _ in range(20):
        client.messages.create(model=ANTHROPIC_MODEL, max_tokens=1024, messages=messages)
    lat = []
    for _ in range(calls):
        t = time.perf_counter()
        client.messages.create(model=ANTHROPIC_MODEL, max_tokens=1024, messages=messages)
        lat.append(time.perf_counter() - t)
    t = time.perf_counter()
    n = 0
    for _ in client.messages.create(model=ANTHROPIC_MODEL, max_tokens=1024, messages=messages,
                                    stream=True):
        n += 1
    return import_ms, lat, n / (time.perf_counter() - t), n


ANTHROPIC_MODEL = "claude-sonnet-4-5"
CLIENTS = {"welko": client_welko, "openai SDK": client_openai, "raw socket (floor)": client_floor}
ANTHROPIC_CLIENTS = {"welko (anthropic)": client_welko_anthropic,
                     "anthropic SDK": client_anthropic}


def run_child(name, base_url, calls, chunks):
    import resource
    import_ms, lat, items_per_s, items = {**CLIENTS, **ANTHROPIC_CLIENTS}[name](base_url, calls,
                                                                             chunks)
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"import_ms": import_ms, "p50_us": statistics.median(lat) * 1e6,
                      "items_per_s": items_per_s, "items": items, "peak_mb": peak_kb / 1024}))


# --- driver -------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--chunks", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child")
    ap.add_argument("--base-url")
    ap.add_argument("--api", choices=["openai", "anthropic"], default="openai",
                    help="anthropic: welko's anthropic model against the anthropic SDK")
    args = ap.parse_args()
    if args.child:
        if os.environ.get("WELKO_MODULE_DIR"):
            sys.path.insert(0, os.environ["WELKO_MODULE_DIR"])
        run_child(args.child, args.base_url, args.calls, args.chunks)
        return

    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "canned_server.py"),
                               "--chunks", str(args.chunks)], stdout=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().split()[1]
        base_url = f"http://127.0.0.1:{port}/v1"
        rows = {}
        for name in (ANTHROPIC_CLIENTS if args.api == "anthropic" else CLIENTS):
            runs = []
            for _ in range(args.repeat):
                out = subprocess.run([sys.executable, __file__, "--child", name, "--base-url", base_url,
                                      "--calls", str(args.calls), "--chunks", str(args.chunks)],
                                     capture_output=True, text=True, cwd="/")
                if out.returncode != 0:
                    print(out.stderr, file=sys.stderr)
                    break
                runs.append(json.loads(out.stdout))
            if runs:
                rows[name] = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
        print(f"| client | import (ms) | call p50 (µs) | stream (items/s, {args.chunks} chunks) | peak RSS (MB) |")
        print("|---|---:|---:|---:|---:|")
        for name, r in rows.items():
            print(f"| {name} | {r['import_ms']:.1f} | {r['p50_us']:.0f} | {r['items_per_s']:,.0f} "
                  f"| {r['peak_mb']:.1f} |")
        if "welko (anthropic)" in rows and "anthropic SDK" in rows:
            w, a = rows["welko (anthropic)"], rows["anthropic SDK"]
            print(f"\nSDK call p50 / welko: {a['p50_us'] / w['p50_us']:.1f}x; "
                  f"welko stream / SDK stream: {w['items_per_s'] / a['items_per_s']:.1f}x")
        if "welko" in rows:
            w = rows["welko"]
            if "raw socket (floor)" in rows:
                print(f"\nwelko call p50 / floor: {w['p50_us'] / rows['raw socket (floor)']['p50_us']:.2f}x")
            if "openai SDK" in rows:
                o = rows["openai SDK"]
                print(f"SDK call p50 / welko: {o['p50_us'] / w['p50_us']:.1f}x; "
                      f"welko stream / SDK stream: {w['items_per_s'] / o['items_per_s']:.1f}x")
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
