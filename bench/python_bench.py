#!/usr/bin/env python3
"""Python-level benchmark: welko against the `openai` and `cohere` SDKs and a raw-socket floor.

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


def client_welko_cohere(base_url, calls, chunks):
    t0 = time.perf_counter()
    import welko
    import_ms = (time.perf_counter() - t0) * 1000
    model = welko.cohere("co-bench", "command-a-03-2025", base_url=base_url.rsplit("/v1", 1)[0] + "/v2")
    return (import_ms,) + _run_welko(model, calls)


def client_cohere(base_url, calls, chunks):
    t0 = time.perf_counter()
    import cohere
    # The package defers its imports until a name is first used: count that too.
    client_class = cohere.ClientV2
    import_ms = (time.perf_counter() - t0) * 1000
    client = client_class(api_key="co-bench", base_url=base_url.rsplit("/v1", 1)[0])
    messages = [{"role": "user", "content": PROMPT}]
    opts = {"max_retries": 0}
    for _ in range(20):
        client.chat(model="command-a-03-2025", messages=messages, request_options=opts)
    lat = []
    for _ in range(calls):
        t = time.perf_counter()
        client.chat(model="command-a-03-2025", messages=messages, request_options=opts)
        lat.append(time.perf_counter() - t)
    t = time.perf_counter()
    n = 0
    for _ in client.chat_stream(model="command-a-03-2025", messages=messages, request_options=opts):
        n += 1
    return import_ms, lat, n / (time.perf_counter() - t), n


def _run_welko(model, calls):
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
    return lat, n / (time.perf_counter() - t), n


CLIENTS = {"welko": client_welko, "openai SDK": client_openai, "raw socket (floor)": client_floor,
           "welko (cohere)": client_welko_cohere, "cohere SDK": client_cohere}


# --- Google: welko's `google` model against the google-genai SDK (--google) ---------------------

GEMINI = "gemini-2.5-flash"


def client_welko_google(base_url, calls, chunks):
    t0 = time.perf_counter()
    import welko
    import_ms = (time.perf_counter() - t0) * 1000
    model = welko.google("g-bench", GEMINI, base_url=base_url + "/v1beta")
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


def client_genai(base_url, calls, chunks):
    t0 = time.perf_counter()
    from google import genai
    from google.genai import types
    import_ms = (time.perf_counter() - t0) * 1000
    client = genai.Client(api_key="g-bench",
                          http_options=types.HttpOptions(base_url=base_url, api_version="v1beta"))
    for _ in range(20):
        client.models.generate_content(model=GEMINI, contents=PROMPT)
    lat = []
    for _ in range(calls):
        t = time.perf_counter()
        client.models.generate_content(model=GEMINI, contents=PROMPT)
        lat.append(time.perf_counter() - t)
    t = time.perf_counter()
    n = 0
    for _ in client.models.generate_content_stream(model=GEMINI, contents=PROMPT):
        n += 1
    return import_ms, lat, n / (time.perf_counter() - t), n


def vm_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def client_welko_google_paused(base_url, calls, chunks):
    """A 50 MB stream whose consumer pauses: resident memory before and after the pause, and the
    peak over the whole stream (VmHWM; ru_maxrss of a child can read too high)."""
    import welko
    model = welko.google("g-bench", "stall", base_url=base_url + "/v1beta")
    it = model.stream_text(json.dumps(PROMPT), json.dumps({"max_retries": 0}))
    n = 0
    for _ in it:
        n += 1
        if n == 100:
            break
    before = vm_kb("VmRSS")
    time.sleep(2)
    after = vm_kb("VmRSS")
    for _ in it:
        n += 1
    return {"rss_before_pause_mb": before / 1024, "rss_after_pause_mb": after / 1024,
            "peak_mb": vm_kb("VmHWM") / 1024, "items": n}


GOOGLE_CLIENTS = {"welko google": client_welko_google, "google-genai SDK": client_genai}


# --- Embeddings: welko's embedding model against the openai SDK (--embeddings) -----------------

EMBED_MODEL = "text-embedding-3-large"


def _time_calls(call, calls):
    call()
    lat = []
    for _ in range(calls):
        t = time.perf_counter()
        call()
        lat.append(time.perf_counter() - t)
    return lat


def client_welko_embed(base_url, calls, b64):
    import welko
    model = welko.openai_embedding("sk-bench", EMBED_MODEL,
                                   base_url=base_url + ("/b64/v1" if b64 else "/v1"))
    return _time_calls(lambda: model.embed('["hello"]'), calls)


def client_openai_embed(base_url, calls, b64):
    import openai
    client = openai.OpenAI(api_key="sk-bench", base_url=base_url + "/v1", max_retries=0)
    fmt = "base64" if b64 else "float"
    return _time_calls(lambda: client.embeddings.create(model=EMBED_MODEL, input=["hello"],
                                                        encoding_format=fmt), calls)


EMBED_CLIENTS = {"welko float": (client_welko_embed, False),
                 "openai SDK float": (client_openai_embed, False),
                 "welko base64": (client_welko_embed, True),
                 "openai SDK base64": (client_openai_embed, True)}


def embeddings_main(args):
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench",
                                                            "embedding_canned_server.py")],
                              stdout=subprocess.PIPE, text=True)
    try:
        base_url = f"http://127.0.0.1:{server.stdout.readline().split()[1]}"
        print("| client (1,000 x 3,072 reply) | call p50 (ms) | peak RSS (MB) |")
        print("|---|---:|---:|")
        for name in EMBED_CLIENTS:
            out = subprocess.run([sys.executable, __file__, "--child", name, "--base-url",
                                  base_url, "--calls", str(args.calls)],
                                 capture_output=True, text=True, cwd="/")
            if out.returncode != 0:
                print(out.stderr, file=sys.stderr)
                continue
            r = json.loads(out.stdout)
            print(f"| {name} | {r['p50_ms']:.0f} | {r['peak_mb']:.0f} |")
    finally:
        server.kill()
        server.wait()


def run_child(name, base_url, calls, chunks):
    import resource
    if name in EMBED_CLIENTS:
        fn, b64 = EMBED_CLIENTS[name]
        lat = fn(base_url, calls, b64)
        print(json.dumps({"p50_ms": statistics.median(lat) * 1e3,
                          "peak_mb": vm_kb("VmHWM") / 1024}))
        return
    if name == "welko google paused":
        print(json.dumps(client_welko_google_paused(base_url, calls, chunks)))
        return
    if name in GOOGLE_CLIENTS:
        import_ms, lat, items_per_s, items = GOOGLE_CLIENTS[name](base_url, calls, chunks)
        print(json.dumps({"import_ms": import_ms, "p50_us": statistics.median(lat) * 1e6,
                          "items_per_s": items_per_s, "items": items,
                          "peak_mb": vm_kb("VmHWM") / 1024}))
        return
    import_ms, lat, items_per_s, items = CLIENTS[name](base_url, calls, chunks)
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
    ap.add_argument("--google", action="store_true",
                    help="welko's google model against the google-genai SDK instead")
    ap.add_argument("--embeddings", action="store_true",
                    help="welko's OpenAI embedding model against the openai SDK instead "
                         "(--calls is then the number of timed calls; try 5)")
    args = ap.parse_args()
    if args.child:
        if os.environ.get("WELKO_MODULE_DIR"):
            sys.path.insert(0, os.environ["WELKO_MODULE_DIR"])
        run_child(args.child, args.base_url, args.calls, args.chunks)
        return
    if args.google:
        google_main(args)
        return
    if args.embeddings:
        embeddings_main(args)
        return

    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "canned_server.py"),
                               "--chunks", str(args.chunks)], stdout=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().split()[1]
        base_url = f"http://127.0.0.1:{port}/v1"
        rows = {}
        for name in CLIENTS:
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
        if "welko" in rows:
            w = rows["welko"]
            if "raw socket (floor)" in rows:
                print(f"\nwelko call p50 / floor: {w['p50_us'] / rows['raw socket (floor)']['p50_us']:.2f}x")
            if "openai SDK" in rows:
                o = rows["openai SDK"]
                print(f"SDK call p50 / welko: {o['p50_us'] / w['p50_us']:.1f}x; "
                      f"welko stream / SDK stream: {w['items_per_s'] / o['items_per_s']:.1f}x")
        if "welko (cohere)" in rows and "cohere SDK" in rows:
            w, c = rows["welko (cohere)"], rows["cohere SDK"]
            print(f"cohere SDK call p50 / welko: {c['p50_us'] / w['p50_us']:.1f}x; "
                  f"welko stream / cohere SDK stream: {w['items_per_s'] / c['items_per_s']:.1f}x")
    finally:
        server.kill()
        server.wait()


def google_main(args):
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "gemini_canned_server.py"),
                               "--chunks", str(args.chunks), "--stall-mb", "50"],
                              stdout=subprocess.PIPE, text=True)
    try:
        base_url = f"http://127.0.0.1:{server.stdout.readline().split()[1]}"

        def child(name):
            out = subprocess.run([sys.executable, __file__, "--child", name, "--base-url", base_url,
                                  "--calls", str(args.calls), "--chunks", str(args.chunks)],
                                 capture_output=True, text=True, cwd="/")
            if out.returncode != 0:
                print(out.stderr, file=sys.stderr)
                return None
            return json.loads(out.stdout)

        rows = {}
        for name in GOOGLE_CLIENTS:
            runs = [r for r in (child(name) for _ in range(args.repeat)) if r]
            if runs:
                rows[name] = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
        print(f"| client | import (ms) | call p50 (µs) | stream (items/s, {args.chunks} events) "
              "| peak RSS (MB) |")
        print("|---|---:|---:|---:|---:|")
        for name, r in rows.items():
            print(f"| {name} | {r['import_ms']:.1f} | {r['p50_us']:.0f} | {r['items_per_s']:,.0f} "
                  f"| {r['peak_mb']:.1f} |")
        if len(rows) == 2:
            w, g = rows["welko google"], rows["google-genai SDK"]
            print(f"\nSDK call p50 / welko: {g['p50_us'] / w['p50_us']:.1f}x; "
                  f"welko stream / SDK stream: {w['items_per_s'] / g['items_per_s']:.1f}x")
        paused = child("welko google paused")
        if paused:
            print(f"\n50 MB stream, consumer paused 2 s after 100 items: RSS "
                  f"{paused['rss_before_pause_mb']:.1f} MB before, {paused['rss_after_pause_mb']:.1f} MB "
                  f"after; peak {paused['peak_mb']:.1f} MB over {paused['items']:,} items")
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
