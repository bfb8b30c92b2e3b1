#!/usr/bin/env python3
"""Python-level benchmark: welko against the `openai` SDK, http.client and a libcurl floor.

Canned local servers (examples/canned_server.py, each its own process) answer every client. Each
client runs in a fresh interpreter so that import time, CPU time and peak memory are its own.

  seq      sequential non-streaming chat calls on one kept-alive connection: p50, p99, CPU per call
           (user+sys of every thread of the client process, from getrusage), import time
  stream   items per second through one streamed reply of --chunks chunks (as fast as it comes)
  paced    one streamed reply paced by the server at one event per millisecond: CPU per item
  threads  welko streaming from 1, 8 and 16 threads at once: aggregate items per second
  big      a non-streamed reply with --big-bytes of content: time of the call, peak memory growth
           (VmHWM after the first call less VmRSS before it)

The floor is a small C program over libcurl (bench/curl_floor.c, built here with `cc -lcurl`): one
kept-alive easy handle, no decoding. Every row carries the 1-minute load average read when the
client started. `--load N` starts N busy processes (a Python `while True: pass` each) for the whole
run and stops them at the end.

    python3 bench/python_bench.py [--calls 2000] [--repeat 3] [--load 0] [--only seq,paced,...]
                                  [--variant NAME=DIR ...]

Set WELKO_MODULE_DIR to import welko from a build directory. `--variant before=/path/to/build`
adds "welko (before)" importing the module from that directory, so that two builds are compared
within one run. Prints Markdown tables.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROMPT = "Say hello."
MODEL = "gpt-4o-mini"
WARMUP = 20


def cpu_s():
    ru = resource.getrusage(resource.RUSAGE_SELF)  # the whole process: every thread
    return ru.ru_utime + ru.ru_stime


def proc_status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def request_body(stream):
    return json.dumps({"model": MODEL, "messages": [{"role": "user", "content": PROMPT}],
                       "stream": stream})


def host_port(base_url):
    hp = base_url.split("//", 1)[1].split("/", 1)[0]
    host, port = hp.split(":")
    return host, int(port)


# --- client operations (each client runs in its own process) ------------------------------------
# Each client is a dict of operations; an operation missing from a client is not measured.

def welko_client():
    import welko
    state = {}

    def setup(base_url):
        state["model"] = welko.openai("sk-bench", MODEL, base_url=base_url)

    prompt = json.dumps(PROMPT)
    opts = json.dumps({"max_retries": 0})
    return {
        "setup": setup,
        "call": lambda: state["model"].generate_text(prompt, opts),
        "stream": lambda: sum(1 for _ in state["model"].stream_text(prompt, opts)),
        "decode": json.loads,
    }


def openai_client():
    import openai
    state = {}

    def setup(base_url):
        state["c"] = openai.OpenAI(api_key="sk-bench", base_url=base_url, max_retries=0)

    messages = [{"role": "user", "content": PROMPT}]
    return {
        "setup": setup,
        "call": lambda: state["c"].chat.completions.create(model=MODEL, messages=messages),
        "stream": lambda: sum(1 for _ in state["c"].chat.completions.create(
            model=MODEL, messages=messages, stream=True)),
    }


def httpclient_client():
    """http.client on one kept-alive connection; every reply (and every event) goes through
    json.loads, as a client that uses the answer must."""
    import http.client
    state = {}

    def setup(base_url):
        host, port = host_port(base_url)
        state["conn"] = http.client.HTTPConnection(host, port)
        state["path"] = base_url.split("//", 1)[1].split("/", 1)[1]

    headers = {"Content-Type": "application/json", "Authorization": "Bearer sk-bench"}
    plain, streamed = request_body(False).encode(), request_body(True).encode()

    def call():
        conn = state["conn"]
        conn.request("POST", "/" + state["path"] + "/chat/completions", plain, headers)
        return json.loads(conn.getresponse().read())

    def stream():
        conn = state["conn"]
        conn.request("POST", "/" + state["path"] + "/chat/completions", streamed, headers)
        r = conn.getresponse()
        n = 0
        while True:
            line = r.readline()
            if not line or line.startswith(b"data: [DONE]"):
                break
            if line.startswith(b"data: "):
                json.loads(line[6:])
                n += 1
        r.read()
        return n

    return {"setup": setup, "call": call, "stream": stream}


CLIENTS = {"welko": welko_client, "openai SDK": openai_client, "http.client": httpclient_client}


def child(name, scenario, base_url, args):
    load = os.getloadavg()[0]
    t0 = time.perf_counter()
    ops = CLIENTS[name.split(" (")[0]]()
    import_ms = (time.perf_counter() - t0) * 1000
    ops["setup"](base_url)
    out = {"load": load, "import_ms": import_ms}
    if scenario == "seq":
        for _ in range(WARMUP):
            ops["call"]()
        lat = []
        c0 = cpu_s()
        for _ in range(args.calls):
            t = time.perf_counter()
            ops["call"]()
            lat.append(time.perf_counter() - t)
        out.update(p50_us=statistics.median(lat) * 1e6, p99_us=pct(lat, 99) * 1e6,
                   cpu_us=(cpu_s() - c0) / args.calls * 1e6)
    elif scenario in ("stream", "paced"):
        ops["call"]()  # connection made
        c0, t = cpu_s(), time.perf_counter()
        n = ops["stream"]()
        wall = time.perf_counter() - t
        out.update(items=n, items_per_s=n / wall, cpu_us_item=(cpu_s() - c0) / n * 1e6)
    elif scenario == "threads":
        ops["call"]()
        counts = [0] * args.threads

        def worker(i):
            counts[i] = ops["stream"]()

        workers = [threading.Thread(target=worker, args=(i,)) for i in range(args.threads)]
        t = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        wall = time.perf_counter() - t
        out.update(items=sum(counts), items_per_s=sum(counts) / wall)
    elif scenario == "big":
        # Lazy imports and start-up (the SDK builds its types on first use) happen on a small
        # reply from another server; the connection to this one is made by the first timed call.
        ops["setup"](args.warm_url)
        ops["call"]()
        ops["setup"](base_url)
        rss0 = proc_status_kb("VmRSS")
        hwm0 = proc_status_kb("VmHWM")
        ms, decode_ms = [], []
        for i in range(args.big_repeat):
            t = time.perf_counter()
            r = ops["call"]()
            ms.append((time.perf_counter() - t) * 1000)
            if i == 0:
                hwm = proc_status_kb("VmHWM")
            if "decode" in ops:
                t = time.perf_counter()
                ops["decode"](r)
                decode_ms.append((time.perf_counter() - t) * 1000)
            del r
        out.update(ms=statistics.median(ms), growth_mb=(max(hwm, hwm0) - rss0) / 1024,
                   decode_ms=statistics.median(decode_ms) if decode_ms else None)
    out["hwm_mb"] = proc_status_kb("VmHWM") / 1024
    print(json.dumps(out))


# --- the libcurl floor ----------------------------------------------------------------------------

def build_floor():
    exe = os.path.join(tempfile.gettempdir(), f"welko_curl_floor_{os.getpid()}")
    src = os.path.join(ROOT, "bench", "curl_floor.c")
    inc = "/usr/include/x86_64-linux-gnu"
    cmd = ["cc", "-O2", "-o", exe, src, "-lcurl"]
    if os.path.isdir(inc):
        cmd[1:1] = ["-I", inc]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        print("libcurl floor not built:", r.stderr, file=sys.stderr)
        return None
    return exe


def floor_run(exe, scenario, base_url, args):
    load = os.getloadavg()[0]
    url = base_url + "/chat/completions"
    if scenario == "seq":
        r = json.loads(subprocess.run([exe, "seq", url, request_body(False), str(args.calls)],
                                      capture_output=True, text=True, check=True).stdout)
        lat = r["lat_us"]
        return {"load": load, "p50_us": statistics.median(lat), "p99_us": pct(lat, 99),
                "cpu_us": r["cpu_s"] / len(lat) * 1e6}
    if scenario in ("stream", "paced"):
        r = json.loads(subprocess.run([exe, "stream", url, request_body(True)],
                                      capture_output=True, text=True, check=True).stdout)
        return {"load": load, "items": r["items"], "items_per_s": r["items"] / r["s"],
                "cpu_us_item": r["cpu_s"] / r["items"] * 1e6}
    if scenario == "big":
        r = json.loads(subprocess.run([exe, "big", url, request_body(False), str(args.big_repeat)],
                                      capture_output=True, text=True, check=True).stdout)
        return {"load": load, "ms": statistics.median(r["ms"])}
    return None


# --- driver -------------------------------------------------------------------------------------

def start_server(*extra):
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "canned_server.py"),
                               *extra], stdout=subprocess.PIPE, text=True)
    port = server.stdout.readline().split()[1]
    return server, f"http://127.0.0.1:{port}/v1"


def run_client(name, scenario, base_url, args, threads=1):
    env = dict(os.environ)
    if name in args.variant_dirs:
        env["WELKO_MODULE_DIR"] = args.variant_dirs[name]
    cmd = [sys.executable, __file__, "--child", name, "--scenario", scenario, "--base-url", base_url,
           "--calls", str(args.calls), "--threads", str(threads),
           "--big-repeat", str(args.big_repeat), "--warm-url", args.warm_url or base_url]
    out = subprocess.run(cmd, capture_output=True, text=True, cwd="/", env=env)
    if out.returncode != 0:
        print(out.stderr, file=sys.stderr)
        return None
    return json.loads(out.stdout)


def median_rows(runs):
    keys = [k for k in runs[0] if isinstance(runs[0][k], (int, float))]
    return {k: statistics.median(r[k] for r in runs) for k in keys} | {
        "load_range": (min(r["load"] for r in runs), max(r["load"] for r in runs))}


def fmt_load(r):
    lo, hi = r["load_range"]
    return f"{lo:.1f}" if abs(hi - lo) < 0.05 else f"{lo:.1f}–{hi:.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--chunks", type=int, default=10000)
    ap.add_argument("--paced-events", type=int, default=1000)
    ap.add_argument("--big-bytes", type=int, default=5_000_000)
    ap.add_argument("--big-repeat", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--load", type=int, default=0, help="busy background processes to start")
    ap.add_argument("--only", default="seq,stream,paced,threads,big")
    ap.add_argument("--clients", default="welko,openai SDK,http.client,libcurl floor")
    ap.add_argument("--variant", action="append", default=[],
                    help="NAME=DIR: also run welko imported from DIR, as 'welko (NAME)'")
    ap.add_argument("--child")
    ap.add_argument("--scenario")
    ap.add_argument("--base-url")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--warm-url")
    args = ap.parse_args()
    if args.child:
        if os.environ.get("WELKO_MODULE_DIR"):
            sys.path.insert(0, os.environ["WELKO_MODULE_DIR"])
        child(args.child, args.scenario, args.base_url, args)
        return

    clients = args.clients.split(",")
    args.variant_dirs = {}
    for v in args.variant:
        label, _, path = v.partition("=")
        args.variant_dirs[f"welko ({label})"] = os.path.abspath(path)
    if "welko" in clients:
        at = clients.index("welko") + 1
        clients[at:at] = list(args.variant_dirs)
    scenarios = args.only.split(",")
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
    servers = []
    try:
        plain, plain_url = start_server("--chunks", str(args.chunks))
        paced, paced_url = start_server("--chunks", str(args.paced_events), "--delay-ms", "1")
        big, big_url = start_server("--text-bytes", str(args.big_bytes))
        servers = [plain, paced, big]
        urls = {"seq": plain_url, "stream": plain_url, "paced": paced_url, "threads": plain_url,
                "big": big_url}
        args.warm_url = plain_url
        exe = build_floor() if "libcurl floor" in clients else None
        if args.load:
            time.sleep(20)  # let the busy processes show in the load average
        print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, "
              f"--load {args.load}, load average at start {os.getloadavg()[0]:.1f}\n")
        # Repeats go round the clients (every client once, then again), so that a change in the
        # machine's load over the run reaches every client alike.
        results = {}
        for scenario in scenarios:
            if scenario == "threads":
                jobs = [(f"{n} × {t}", n, t) for n in ["welko", *args.variant_dirs] for t in (1, 8, 16)]
            else:
                jobs = [(n, n, 1) for n in clients
                        if not (scenario == "stream" and n in ("http.client", "libcurl floor"))]
            runs = {label: [] for label, _, _ in jobs}
            for _ in range(args.repeat):
                for label, name, threads in jobs:
                    if name == "libcurl floor":
                        r = floor_run(exe, scenario, urls[scenario], args) if exe else None
                    else:
                        r = run_client(name, scenario, urls[scenario], args, threads)
                    if r:
                        runs[label].append(r)
            for label, _, _ in jobs:
                if runs[label]:
                    results[(scenario, label)] = median_rows(runs[label])
        report(results, args)
    finally:
        for p in servers + hogs:
            p.kill()
            p.wait()


def report(res, args):
    def get(s, n):
        return res.get((s, n))

    floor_seq = get("seq", "libcurl floor")
    if any(s == "seq" for s, _ in res):
        print("| client | load | import (ms) | p50 (µs) | p99 (µs) | CPU/call (µs) | p50/floor "
              "| p99/floor | CPU/floor | VmHWM (MB) |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for (s, n), r in res.items():
            if s != "seq":
                continue
            ratio = (lambda k: f"{r[k] / floor_seq[k]:.2f}×") if floor_seq else (lambda k: "")
            print(f"| {n} | {fmt_load(r)} | {r.get('import_ms', 0):.1f} | {r['p50_us']:.0f} "
                  f"| {r['p99_us']:.0f} | {r['cpu_us']:.0f} | {ratio('p50_us')} | {ratio('p99_us')} "
                  f"| {ratio('cpu_us')} | {r.get('hwm_mb', 0):.1f} |")
        print()
    o = get("stream", "openai SDK")
    for (s, n), w in res.items():
        if s != "stream" or n == "openai SDK":
            continue
        line = f"stream, {args.chunks} chunks: {n} {w['items_per_s']:,.0f} items/s"
        if o:
            line += (f", openai SDK {o['items_per_s']:,.0f} items/s "
                     f"({w['items_per_s'] / o['items_per_s']:.1f}×)")
        print(line + f" (load {fmt_load(w)})\n")
    if any(s == "paced" for s, _ in res):
        hc = get("paced", "http.client")
        print(f"| paced stream ({args.paced_events} events, 1 ms apart) | load | items/s "
              "| CPU/item (µs) | CPU/item vs http.client |")
        print("|---|---:|---:|---:|---:|")
        for (s, n), r in res.items():
            if s == "paced":
                rel = f"{r['cpu_us_item'] / hc['cpu_us_item']:.2f}×" if hc else ""
                print(f"| {n} | {fmt_load(r)} | {r['items_per_s']:,.0f} | {r['cpu_us_item']:.1f} "
                      f"| {rel} |")
        print()
    if any(s == "threads" for s, _ in res):
        print(f"| streaming threads ({args.chunks} chunks per thread) | load | aggregate items/s "
              "| vs 1 thread |")
        print("|---|---:|---:|---:|")
        for (s, n), r in res.items():
            if s == "threads":
                one = get("threads", n.rsplit(" × ", 1)[0] + " × 1")
                print(f"| {n} | {fmt_load(r)} | {r['items_per_s']:,.0f} "
                      f"| {r['items_per_s'] / one['items_per_s']:.2f}× |")
        print()
    if any(s == "big" for s, _ in res):
        sdk = get("big", "openai SDK")
        print(f"| {args.big_bytes / 1e6:g} MB reply | load | call (ms) | vs SDK | json.loads of "
              "the result (ms) | peak growth (MB) | growth / reply |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for (s, n), r in res.items():
            if s == "big":
                rel = f"{r['ms'] / sdk['ms']:.2f}×" if sdk else ""
                dec = f"{r['decode_ms']:.1f}" if r.get("decode_ms") else ""
                growth = r.get("growth_mb")
                g = f"{growth:.1f}" if growth is not None else ""
                gr = f"{growth * 1048576 / args.big_bytes:.1f}×" if growth is not None else ""
                print(f"| {n} | {fmt_load(r)} | {r['ms']:.1f} | {rel} | {dec} | {g} | {gr} |")
        print()


if __name__ == "__main__":
    main()
