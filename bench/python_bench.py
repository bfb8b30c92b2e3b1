#!/usr/bin/env python3
"""Python-level benchmark: welko against each service's own SDK on canned local servers.

Every client runs in a fresh interpreter so that import time, CPU time and peak memory are its
own; the canned servers are their own processes too. One suite per run (`--suite`):

  openai      welko.openai against the openai SDK, http.client and a libcurl floor (default)
  anthropic   welko.anthropic against the anthropic SDK (POST /v1/messages, SSE)
  google      welko.google against the google-genai SDK (bench/gemini_canned_server.py), and a
              50 MB stream whose consumer pauses
  bedrock     welko.bedrock against boto3's bedrock-runtime (converse, converse-stream as AWS
              event-stream frames; both sign with SigV4)
  cohere      welko.cohere against the cohere SDK (POST /v2/chat)
  mistral     welko.mistral against the mistralai SDK (chat completions)
  embeddings  welko.openai_embedding against the openai SDK's embeddings.create, float and Base64
              replies of 1,000 × 3,072 (bench/embedding_canned_server.py)

The chat suites use examples/canned_server.py. Scenarios (`--only`; the openai suite runs all of
them, the others seq and stream, google also paused, embeddings seq):

  seq      sequential non-streaming calls on one kept-alive connection after a warm-up: p50, p99,
           CPU per call (user+sys of every thread of the client process, from getrusage)
  stream   items per second through one streamed reply of --chunks pieces (as fast as it comes)
  paced    one streamed reply paced by the server at one event per millisecond: CPU per item
  threads  welko streaming from 1, 8 and 16 threads at once: aggregate items per second
  big      a non-streamed reply with --big-bytes of content: time of the call, peak memory growth
           (VmHWM after the first call less VmRSS before it)
  paused   (google) 100 items of a 50 MB stream, a 2 s pause, the rest: resident memory
  instr    (only when asked for) instructions per seq call, counted by valgrind's callgrind: each
           client runs seq twice, with --instr-calls more calls the second time, and the
           difference is divided by them, so that start-up, import and warm-up cancel out. The
           count does not move with the machine's load or its idle states: the steady reading of
           a client's distance from the floor. Runs once whatever --repeat says.
  large    (only when asked for; needs nginx) 5 MB and 50 MB replies of one text member (of
           ASCII words; at 5 MB also of real text: escapes, accented Latin and CJK letters, as
           UTF-8, as \\u escapes, and as UTF-8 with an emoji per line), a stream of 1 MiB events
           and one of a single 64 MiB event, served as static files by nginx on loopback: welko
           against the openai SDK in --large-processes alternating processes each, every process's
           median, the ratio of the medians, welko's spread (largest per-process median over
           the smallest), peak memory growth over the reply size, and the load average; a
           --variant of welko runs beside it in the same alternation.

Every suite prints the same summary table: import time, p50, p99, CPU per call, stream items/s,
VmHWM (the peak over the client's processes) and the 1-minute load average read as each client
started, then the SDK-to-welko ratios. The libcurl floor is bench/curl_floor.c, built here with
`cc -lcurl`: one kept-alive easy handle, no decoding. `--load N` starts N busy processes (a Python
`while True: pass` each) for the whole run and stops them at the end.

    python3 bench/python_bench.py [--suite openai] [--calls 2000] [--repeat 3] [--load 0]
                                  [--only seq,paced,...] [--variant NAME=DIR ...]

Set WELKO_MODULE_DIR to import welko from a build directory. `--variant before=/path/to/build`
adds "<welko client> (before)" importing the module from that directory, so that two builds are
compared within one run. Prints Markdown tables.

Exit status: 2 when a client cannot import its module, or WELKO_MODULE_DIR or a --variant's DIR
holds no welko (checked before the run; one line each names the module, the folder, and how to get
it), 1 when a run asked for gave no figures (its rows are left out), else 0.
"""

import argparse
import contextlib
import io
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_imports import missing_modules
from large_replies import LARGE_CASES, start_nginx, write_large_files

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROMPT = "Say hello."
MODEL = "gpt-4o-mini"  # also the Mistral suite's: the canned server builds a reply per model id
ANTHROPIC_MODEL = "claude-sonnet-4-5"
GEMINI = "gemini-2.5-flash"
BEDROCK_MODEL = "anthropic.claude-3-haiku-20240307-v1:0"
AWS_KEYS = ("AKIDBENCH", "bench-secret")
COHERE_MODEL = "command-a-03-2025"
EMBED_MODEL = "text-embedding-3-large"
WARMUP = 20
# generate_object's options in the large scenario: a schema the served object matches.
OBJECT_OPTS = json.dumps({"max_retries": 0, "response_format": {"Json": {
    "schema": {"type": "object", "properties": {"text": {"type": "string"}}}, "name": "big"}}})
INSTR_BASE_CALLS = 100  # the instr scenario's first run; the second adds --instr-calls


def cpu_s():
    ru = resource.getrusage(resource.RUSAGE_SELF)  # the whole process: every thread
    return ru.ru_utime + ru.ru_stime


def cpu_and_sys_s():
    """cpu_s() and the kernel's part of it (system calls, interrupts and page faults on our
    behalf), from one reading: two readings one after the other can see a tick move time between
    the parts, and the user-space part then comes out negative."""
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime, ru.ru_stime


def split_step_us(calls):
    """The resolution of the user-space and kernel parts of CPU per call over `calls` calls, in
    µs. Linux keeps a thread's CPU time exactly but divides it between the two by sampling at its
    timer tick, which is the resolution of the coarse clocks; a part that sums to less than one
    tick over the run is noise, and so is a ratio to it."""
    tick_s = time.clock_getres(getattr(time, "CLOCK_MONOTONIC_COARSE", 6))  # 6: Linux's number
    return tick_s / calls * 1e6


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


def host_port(url):
    hp = url.split("//", 1)[1].split("/", 1)[0]
    host, port = hp.split(":")
    return host, int(port)


# --- client operations (each client runs in its own process) ------------------------------------
# A client is a function that imports its library (timed as the import) and returns a dict of
# operations: "setup" takes the canned server's root URL; "call", "stream" (returns the number of
# items), optionally "decode", "paused" and "warmup" (calls before a seq measurement). An
# operation missing from a client is not measured.

def welko_ops(make_model, opts=None):
    import welko
    state = {}
    prompt = json.dumps(PROMPT)
    opts = json.dumps(opts or {"max_retries": 0})
    return {
        "setup": lambda root: state.update(model=make_model(welko, root)),
        "call": lambda: state["model"].generate_text(prompt, opts),
        "stream": lambda: sum(1 for _ in state["model"].stream_text(prompt, opts)),
        "decode": json.loads,
        "as_openai": lambda: state["model"].generate_text_as_openai(prompt, opts),
        "object": lambda: state["model"].generate_object(prompt, OBJECT_OPTS),
    }


def welko_openai():
    return welko_ops(lambda w, root: w.openai("sk-bench", MODEL, base_url=root + "/v1"))


def openai_client():
    import openai
    state = {}

    def setup(root):
        state["c"] = openai.OpenAI(api_key="sk-bench", base_url=root + "/v1", max_retries=0)

    messages = [{"role": "user", "content": PROMPT}]

    def call(**kw):
        return state["c"].chat.completions.create(model=MODEL, messages=messages, **kw)

    return {
        "setup": setup,
        "call": call,
        "stream": lambda: sum(1 for _ in call(stream=True)),
        "as_openai": call,
        # The object as a caller of the SDK gets it: the reply's content parsed.
        "object": lambda: json.loads(call(response_format={"type": "json_object"})
                                     .choices[0].message.content),
    }


def httpclient_client():
    """http.client on one kept-alive connection; every reply (and every event) goes through
    json.loads, as a client that uses the answer must."""
    import http.client
    state = {}

    def setup(root):
        state["conn"] = http.client.HTTPConnection(*host_port(root))

    headers = {"Content-Type": "application/json", "Authorization": "Bearer sk-bench"}
    plain, streamed = request_body(False).encode(), request_body(True).encode()

    def call():
        conn = state["conn"]
        conn.request("POST", "/v1/chat/completions", plain, headers)
        return json.loads(conn.getresponse().read())

    def stream():
        conn = state["conn"]
        conn.request("POST", "/v1/chat/completions", streamed, headers)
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


def welko_anthropic():
    # The service requires a maximum output; the SDK is given the same.
    return welko_ops(lambda w, root: w.anthropic("sk-bench", ANTHROPIC_MODEL, base_url=root),
                     {"max_retries": 0, "max_output_tokens": 1024})


def anthropic_client():
    import anthropic
    state = {}
    messages = [{"role": "user", "content": PROMPT}]

    def create(**kw):
        return state["c"].messages.create(model=ANTHROPIC_MODEL, max_tokens=1024,
                                          messages=messages, **kw)

    return {
        "setup": lambda root: state.update(c=anthropic.Anthropic(api_key="sk-bench", base_url=root,
                                                                 max_retries=0)),
        "call": create,
        "stream": lambda: sum(1 for _ in create(stream=True)),
    }


def welko_google():
    ops = welko_ops(lambda w, root: w.google("g-bench", GEMINI, base_url=root + "/v1beta"))
    import welko

    def paused(root):
        """A 50 MB stream whose consumer pauses 2 s after 100 items: resident memory before and
        after the pause, and the peak over the whole stream."""
        model = welko.google("g-bench", "stall", base_url=root + "/v1beta")
        it = model.stream_text(json.dumps(PROMPT), json.dumps({"max_retries": 0}))
        n = 0
        for _ in it:
            n += 1
            if n == 100:
                break
        before = proc_status_kb("VmRSS")
        time.sleep(2)
        after = proc_status_kb("VmRSS")
        for _ in it:
            n += 1
        return {"rss_before_mb": before / 1024, "rss_after_mb": after / 1024,
                "peak_mb": proc_status_kb("VmHWM") / 1024, "items": n}

    ops["paused"] = paused
    return ops


def genai_client():
    from google import genai
    from google.genai import types
    state = {}

    def setup(root):
        state["c"] = genai.Client(api_key="g-bench", http_options=types.HttpOptions(
            base_url=root, api_version="v1beta"))

    return {
        "setup": setup,
        "call": lambda: state["c"].models.generate_content(model=GEMINI, contents=PROMPT),
        "stream": lambda: sum(1 for _ in state["c"].models.generate_content_stream(
            model=GEMINI, contents=PROMPT)),
    }


def welko_bedrock():
    return welko_ops(lambda w, root: w.bedrock(*AWS_KEYS, "us-east-1", BEDROCK_MODEL,
                                               base_url=root))


def boto3_client():
    import boto3
    from botocore.config import Config
    state = {}
    messages = [{"role": "user", "content": [{"text": PROMPT}]}]

    def setup(root):
        state["c"] = boto3.client("bedrock-runtime", region_name="us-east-1", endpoint_url=root,
                                  aws_access_key_id=AWS_KEYS[0], aws_secret_access_key=AWS_KEYS[1],
                                  config=Config(retries={"total_max_attempts": 1}))

    return {
        "setup": setup,
        "call": lambda: state["c"].converse(modelId=BEDROCK_MODEL, messages=messages),
        "stream": lambda: sum(1 for _ in state["c"].converse_stream(
            modelId=BEDROCK_MODEL, messages=messages)["stream"]),
    }


def welko_cohere():
    return welko_ops(lambda w, root: w.cohere("co-bench", COHERE_MODEL, base_url=root + "/v2"))


def cohere_client():
    import cohere
    # The package defers its imports until a name is first used: count that as import too.
    client_class = cohere.ClientV2
    state = {}
    messages = [{"role": "user", "content": PROMPT}]
    opts = {"max_retries": 0}
    return {
        "setup": lambda root: state.update(c=client_class(api_key="co-bench", base_url=root)),
        "call": lambda: state["c"].chat(model=COHERE_MODEL, messages=messages,
                                        request_options=opts),
        "stream": lambda: sum(1 for _ in state["c"].chat_stream(
            model=COHERE_MODEL, messages=messages, request_options=opts)),
    }


def welko_mistral():
    return welko_ops(lambda w, root: w.mistral("sk-bench", MODEL, base_url=root + "/v1"))


def mistral_client():
    from mistralai.client import Mistral
    state = {}
    messages = [{"role": "user", "content": PROMPT}]
    return {
        # The SDK adds "/v1" to its server URL itself.
        "setup": lambda root: state.update(c=Mistral(api_key="sk-bench", server_url=root)),
        "call": lambda: state["c"].chat.complete(model=MODEL, messages=messages),
        "stream": lambda: sum(1 for _ in state["c"].chat.stream(model=MODEL, messages=messages)),
    }


def welko_embedding(b64):
    def make():
        import welko
        state = {}
        # The canned server answers in Base64 on its "/b64/" path: welko decodes either form.
        path = "/b64/v1" if b64 else "/v1"
        return {
            "setup": lambda root: state.update(m=welko.openai_embedding(
                "sk-bench", EMBED_MODEL, base_url=root + path)),
            "call": lambda: state["m"].embed('["hello"]'),
            "warmup": 1,
        }
    return make


def openai_embedding_client(b64):
    def make():
        import openai
        state = {}
        fmt = "base64" if b64 else "float"
        return {
            "setup": lambda root: state.update(c=openai.OpenAI(
                api_key="sk-bench", base_url=root + "/v1", max_retries=0)),
            "call": lambda: state["c"].embeddings.create(model=EMBED_MODEL, input=["hello"],
                                                         encoding_format=fmt),
            "warmup": 1,
        }
    return make


CLIENTS = {
    "welko": welko_openai, "openai SDK": openai_client, "http.client": httpclient_client,
    "welko anthropic": welko_anthropic, "anthropic SDK": anthropic_client,
    "welko google": welko_google, "google-genai SDK": genai_client,
    "welko bedrock": welko_bedrock, "boto3 bedrock-runtime": boto3_client,
    "welko cohere": welko_cohere, "cohere SDK": cohere_client,
    "welko mistral": welko_mistral, "mistralai SDK": mistral_client,
    "welko float": welko_embedding(False), "openai SDK float": openai_embedding_client(False),
    "welko base64": welko_embedding(True), "openai SDK base64": openai_embedding_client(True),
}

# server: the canned server's script and its arguments (--chunks is added for chat suites);
# clients: in table order; pairs: (welko client, SDK client) for the ratio lines.
SUITES = {
    "openai": {"server": ["examples/canned_server.py"],
               "clients": ["welko", "openai SDK", "http.client", "libcurl floor"],
               "only": "seq,stream,paced,threads,big", "pairs": [("welko", "openai SDK")]},
    "anthropic": {"server": ["examples/canned_server.py"],
                  "clients": ["welko anthropic", "anthropic SDK"], "only": "seq,stream",
                  "pairs": [("welko anthropic", "anthropic SDK")]},
    "google": {"server": ["bench/gemini_canned_server.py", "--stall-mb", "50"],
               "clients": ["welko google", "google-genai SDK"], "only": "seq,stream,paused",
               "pairs": [("welko google", "google-genai SDK")]},
    "bedrock": {"server": ["examples/canned_server.py"],
                "clients": ["welko bedrock", "boto3 bedrock-runtime"], "only": "seq,stream",
                "pairs": [("welko bedrock", "boto3 bedrock-runtime")]},
    "cohere": {"server": ["examples/canned_server.py"], "clients": ["welko cohere", "cohere SDK"],
               "only": "seq,stream", "pairs": [("welko cohere", "cohere SDK")]},
    "mistral": {"server": ["examples/canned_server.py"],
                "clients": ["welko mistral", "mistralai SDK"], "only": "seq,stream",
                "pairs": [("welko mistral", "mistralai SDK")]},
    "embeddings": {"server": ["bench/embedding_canned_server.py"],
                   "clients": ["welko float", "openai SDK float", "welko base64",
                               "openai SDK base64"], "only": "seq",
                   "pairs": [("welko float", "openai SDK float"),
                             ("welko base64", "openai SDK base64")]},
}


def child(name, scenario, root, args):
    load = os.getloadavg()[0]
    t0 = time.perf_counter()
    ops = CLIENTS[name.split(" (")[0]]()
    import_ms = (time.perf_counter() - t0) * 1000
    out = {"load": load, "import_ms": import_ms}
    if scenario == "paused":
        out.update(ops["paused"](root))
        print(json.dumps(out))
        return
    ops["setup"](root)
    if scenario == "seq":
        for _ in range(ops.get("warmup", WARMUP)):
            ops["call"]()
        lat = []
        c0, s0 = cpu_and_sys_s()
        for _ in range(args.calls):
            t = time.perf_counter()
            ops["call"]()
            lat.append(time.perf_counter() - t)
        c1, s1 = cpu_and_sys_s()
        out.update(p50_us=statistics.median(lat) * 1e6, p99_us=pct(lat, 99) * 1e6,
                   cpu_us=(c1 - c0) / args.calls * 1e6, sys_us=(s1 - s0) / args.calls * 1e6,
                   split_step_us=split_step_us(args.calls))
        out["user_us"] = out["cpu_us"] - out["sys_us"]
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
        ops["setup"](root)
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
    elif scenario == "large":
        # Imports, first-use work and the connection on a small reply from the same server.
        ops["setup"](args.warm_url)
        ops["call"]()
        ops["setup"](root)
        op = ops[args.large_op]
        reset_peak()
        rss0 = proc_status_kb("VmRSS")
        ms = []
        for _ in range(args.calls):
            t = time.perf_counter()
            r = op()
            ms.append((time.perf_counter() - t) * 1000)
            del r
        out.update(ms=statistics.median(ms), growth_mb=(proc_status_kb("VmHWM") - rss0) / 1024,
                   kept_mb=(proc_status_kb("VmRSS") - rss0) / 1024)
    out["hwm_mb"] = proc_status_kb("VmHWM") / 1024
    print(json.dumps(out))


def reset_peak():
    """Sets VmHWM to the present VmRSS (Linux 4.0 and later), so that the peak read later is the
    peak of what follows."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


# --- the large scenario: big replies served by nginx (bench/large_replies.py) --------------------

def run_large(args):
    """The large scenario: its own server, its own table (see the module's docstring)."""
    # Each variant of welko (--variant) runs right after welko, in the same alternation.
    pair = ("welko", *[n for n in args.variant_dirs if n.startswith("welko (")], "openai SDK")
    with tempfile.TemporaryDirectory() as tmp:
        write_large_files(os.path.join(tmp, "www"), MODEL)
        server, root = start_nginx(tmp)
        if server is None:
            print("large: nginx not found (apt-get install -y nginx), scenario skipped",
                  file=sys.stderr)
            args.failed.append("large (no nginx)")
            return
        try:
            cases = [c for c in LARGE_CASES
                     if not args.large_cases or c[1] + ":" + c[2] in args.large_cases.split(",")
                     or c[1] in args.large_cases.split(",")]
            for label, path, wop, sop, size, calls in cases:
                runs = {n: [] for n in pair}
                loads = []
                for _ in range(args.large_processes):
                    for name in pair:
                        op = sop if name == "openai SDK" else wop
                        loads.append(os.getloadavg()[0])
                        cmd = [sys.executable, __file__, "--child", name, "--scenario", "large",
                               "--base-url", f"{root}/{path}", "--warm-url",
                               f"{root}/small", "--calls", str(calls), "--large-op", op]
                        env = client_env(name, args)
                        out = subprocess.run(cmd, capture_output=True, text=True, cwd="/",
                                             env=env)
                        if out.returncode != 0:
                            print(out.stderr, file=sys.stderr)
                            args.failed.append(f"{name} large {path}")
                            continue
                        runs[name].append(json.loads(out.stdout))
                large_table(label, size, calls, runs, pair, loads)
        finally:
            server.kill()
            server.wait()


def large_table(label, size, calls, runs, pair, loads):
    print(f"| {label} ({calls} calls per process) | per-process medians (ms) | median (ms) "
          f"| vs SDK | spread | peak growth / reply | kept after / reply |")
    print("|---|---|---:|---:|---:|---:|---:|")
    meds = {n: statistics.median(r["ms"] for r in runs[n]) for n in pair if runs[n]}
    sdk = meds.get(pair[-1])
    for n in pair:
        rows = runs[n]
        if not rows:
            continue
        each = ", ".join(f"{r['ms']:.1f}" for r in rows)
        spread = max(r["ms"] for r in rows) / min(r["ms"] for r in rows)
        growth = max(r["growth_mb"] for r in rows) * 1048576 / size
        kept = max(r["kept_mb"] for r in rows) * 1048576 / size
        vs_sdk = ratio(meds[n], sdk) if sdk else ""
        print(f"| {n} | {each} | {meds[n]:.1f} | {vs_sdk} | {spread:.2f} | {growth:.2f}× "
              f"| {kept:.2f}× |")
    print(f"\nload average {fmt_load(min(loads), max(loads))} over the case\n")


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


def floor_run(exe, scenario, root, args):
    load = os.getloadavg()[0]
    url = root + "/v1/chat/completions"
    if scenario == "seq":
        r = json.loads(subprocess.run([exe, "seq", url, request_body(False), str(args.calls)],
                                      capture_output=True, text=True, check=True).stdout)
        lat = r["lat_us"]
        cpu_us, sys_us = r["cpu_s"] / len(lat) * 1e6, r["sys_s"] / len(lat) * 1e6
        return {"load": load, "p50_us": statistics.median(lat), "p99_us": pct(lat, 99),
                "cpu_us": cpu_us, "user_us": cpu_us - sys_us, "sys_us": sys_us,
                "split_step_us": split_step_us(len(lat))}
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

def callgrind_instructions(cmd, env=None):
    """Instructions that `cmd` ran, all threads, as callgrind counts them; None when it failed."""
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *cmd],
                         capture_output=True, text=True, cwd="/", env=env)
    found = [line.split(":")[-1] for line in out.stderr.splitlines() if "Collected :" in line]
    if out.returncode != 0 or not found:
        print(out.stderr[-2000:], file=sys.stderr)
        return None
    return int(found[-1].strip())


def client_env(name, args):
    """The environment of a client's process: a variant imports welko from its own build."""
    env = dict(os.environ)
    if name in args.variant_dirs:
        env["WELKO_MODULE_DIR"] = args.variant_dirs[name]
    return env


def instr_run(name, exe, root, args):
    """Instructions per seq call of one client (see the instr scenario)."""
    env = client_env(name, args)
    load = os.getloadavg()[0]
    counts = []
    for calls in (INSTR_BASE_CALLS, INSTR_BASE_CALLS + args.instr_calls):
        if name == "libcurl floor":
            cmd = [exe, "seq", root + "/v1/chat/completions", request_body(False), str(calls)]
        else:
            cmd = [sys.executable, __file__, "--child", name, "--scenario", "seq", "--base-url",
                   root, "--calls", str(calls)]
        n = callgrind_instructions(cmd, env)
        if n is None:
            args.failed.append(f"{name} instr")
            return None
        counts.append(n)
    return {"load": load, "instr": (counts[1] - counts[0]) / args.instr_calls}


def start_server(script, *extra):
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, script), *extra],
                              stdout=subprocess.PIPE, text=True)
    port = server.stdout.readline().split()[1]
    return server, f"http://127.0.0.1:{port}"


def run_client(name, scenario, root, args, threads=1):
    env = client_env(name, args)
    cmd = [sys.executable, __file__, "--child", name, "--scenario", scenario, "--base-url", root,
           "--calls", str(args.calls), "--threads", str(threads),
           "--big-repeat", str(args.big_repeat), "--warm-url", args.warm_url or root]
    out = subprocess.run(cmd, capture_output=True, text=True, cwd="/", env=env)
    if out.returncode != 0:
        print(out.stderr, file=sys.stderr)
        args.failed.append(f"{name} {scenario}")
        return None
    return json.loads(out.stdout)


def median_rows(runs):
    keys = [k for k in runs[0] if isinstance(runs[0][k], (int, float))]
    return {k: statistics.median(r[k] for r in runs) for k in keys} | {
        "load_range": (min(r["load"] for r in runs), max(r["load"] for r in runs))}


def add_paired_floor_ratios(results, runs):
    """Each client's seq figures over the floor's of the same round, the median over the rounds.

    A round runs every client once, one after the other, so the machine's load moves less within
    a round than over the run: the paired ratio is the steadier reading of a client's distance
    from the floor. Left out when a round of either is missing; a figure's median is over the
    rounds where the floor's reads more than zero (a short run's CPU time can be no tick at all),
    and left out when there is none."""
    floor = runs.get("libcurl floor") or []
    for label, rows in runs.items():
        if label == "libcurl floor" or not rows or len(rows) != len(floor):
            continue
        paired = {}
        for k in ("p50_us", "p99_us", "cpu_us", "user_us", "sys_us"):
            ratios = [r[k] / f[k] for r, f in zip(rows, floor) if k in r and f.get(k)]
            if ratios:
                paired[k] = statistics.median(ratios)
        results[("seq", label)]["paired"] = paired


def ratio(a, b, digits=2):
    """a / b as "1.23×", or "n/a" where b is no figure or reads zero: a run of few calls can see
    no tick of CPU time."""
    return f"{a / b:.{digits}f}×" if a is not None and b else "n/a"


def split_ratio(key, r, floor):
    """ratio() of one part of CPU per call ("user_us" or "sys_us") of row `r` to the floor's, or
    "n/a" where either is below its run's resolution (split_step_us): timer noise, which read as
    a ratio gave figures such as "-2.50×" or "23113.50×"."""
    for row in (r, floor):
        if row[key] < row.get("split_step_us", 0):
            return "n/a"
    return ratio(r[key], floor[key])


def fmt_load(lo, hi):
    return f"{lo:.1f}" if abs(hi - lo) < 0.05 else f"{lo:.1f}–{hi:.1f}"


def scenario_table(res, scenario, columns, cells):
    """The table of one scenario's results, when it ran: `columns` names the first column and those
    after the load; `cells(name, result)` gives a client's cells after its load."""
    rows = [(n, r) for (s, n), r in res.items() if s == scenario]
    if not rows:
        return
    print(f"| {columns[0]} | load | " + " | ".join(columns[1:]) + " |")
    print("|---|---:|" + "---:|" * (len(columns) - 1))
    for n, r in rows:
        print(f"| {n} | {fmt_load(*r['load_range'])} | " + " | ".join(cells(n, r)) + " |")
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--suite", choices=list(SUITES), default="openai")
    ap.add_argument("--calls", type=int, default=None,
                    help="timed calls of seq (default 2000; 5 for the embeddings suite)")
    ap.add_argument("--chunks", type=int, default=10000)
    ap.add_argument("--paced-events", type=int, default=1000)
    ap.add_argument("--big-bytes", type=int, default=5_000_000)
    ap.add_argument("--big-repeat", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--load", type=int, default=0, help="busy background processes to start")
    ap.add_argument("--only", help="scenarios to run (default: the suite's)")
    ap.add_argument("--clients", help="comma-separated (default: the suite's)")
    ap.add_argument("--variant", action="append", default=[],
                    help="NAME=DIR: also run the suite's welko clients imported from DIR")
    ap.add_argument("--child")
    ap.add_argument("--scenario")
    ap.add_argument("--base-url")
    ap.add_argument("--instr-calls", type=int, default=500,
                    help="instr: the calls the second counted run adds")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--warm-url")
    ap.add_argument("--large-processes", type=int, default=5,
                    help="large: alternating processes per client")
    ap.add_argument("--large-cases",
                    help="large: the cases to run by path (r5, t5, u5, e5, r50, s1m, s64, o5) "
                    "or path:op")
    ap.add_argument("--large-op", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.calls is None:
        args.calls = 5 if args.suite == "embeddings" else 2000
    if os.environ.get("WELKO_MODULE_DIR"):
        # The clients run in "/": a folder relative to the caller's would name another there.
        os.environ["WELKO_MODULE_DIR"] = os.path.abspath(os.environ["WELKO_MODULE_DIR"])
    for v in args.variant:
        if not v.partition("=")[0] or not v.partition("=")[2]:
            ap.error(f"--variant {v}: want NAME=DIR")
    if args.child:
        if os.environ.get("WELKO_MODULE_DIR"):
            sys.path.insert(0, os.environ["WELKO_MODULE_DIR"])
        child(args.child, args.scenario, args.base_url, args)
        return

    suite = SUITES[args.suite]
    clients = args.clients.split(",") if args.clients else list(suite["clients"])
    # A variant runs right after each welko client it is a build of.
    args.variant_dirs = {}
    expanded = []
    for name in clients:
        expanded.append(name)
        if name.startswith("welko"):
            for v in args.variant:
                label, _, path = v.partition("=")
                args.variant_dirs[f"{name} ({label})"] = os.path.abspath(path)
                expanded.append(f"{name} ({label})")
    clients = expanded
    # Before any server starts: a client that cannot import its module would only leave its rows
    # out of the tables, which reads as a finished run; one whose folder (WELKO_MODULE_DIR, a
    # --variant's DIR) holds no welko would measure the installed one under the folder's name.
    missing = missing_modules(clients, args.variant_dirs.get)
    if missing:
        for line in missing:
            print(f"python_bench: {line}", file=sys.stderr)
        sys.exit(2)
    args.failed = []  # runs that gave no figures: the exit status says so
    welkos = [n for n in clients if n.startswith("welko")]
    scenarios = (args.only or suite["only"]).split(",")
    if "large" in scenarios:
        # Its own server and table: run before the others, whose server it does not need.
        scenarios.remove("large")
        print(f"--only large: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
              f"{os.cpu_count()} cores, load average at start {os.getloadavg()[0]:.1f}\n")
        run_large(args)
        if not scenarios:
            return exit_failed(args)
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
    servers = []
    try:
        script, *extra = suite["server"]
        chat = args.suite != "embeddings"
        plain, plain_url = start_server(script, *extra,
                                        *(["--chunks", str(args.chunks)] if chat else []))
        servers = [plain]
        urls = dict.fromkeys(("seq", "stream", "threads", "paused"), plain_url)
        if "paced" in scenarios:
            paced, urls["paced"] = start_server(script, "--chunks", str(args.paced_events),
                                                "--delay-ms", "1")
            servers.append(paced)
        if "big" in scenarios:
            big, urls["big"] = start_server(script, "--text-bytes", str(args.big_bytes))
            servers.append(big)
        args.warm_url = plain_url
        exe = build_floor() if "libcurl floor" in clients else None
        if "libcurl floor" in clients and not exe:
            args.failed.append("libcurl floor (not built)")
        if "instr" in scenarios and shutil.which("valgrind") is None:
            print("instr: valgrind not found (apt-get install -y valgrind), scenario skipped",
                  file=sys.stderr)
            args.failed.append("instr (no valgrind)")
            scenarios.remove("instr")
        urls["instr"] = plain_url
        if args.load:
            time.sleep(20)  # let the busy processes show in the load average
        print(f"--suite {args.suite}: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
              f"{os.cpu_count()} cores, --load {args.load}, load average at start "
              f"{os.getloadavg()[0]:.1f}\n")
        # Repeats go round the clients (every client once, then again), so that a change in the
        # machine's load over the run reaches every client alike.
        results = {}
        for scenario in scenarios:
            if scenario == "threads":
                jobs = [(f"{n} × {t}", n, t) for n in welkos for t in (1, 8, 16)]
            elif scenario == "paused":
                jobs = [(n, n, 1) for n in welkos]
            else:
                jobs = [(n, n, 1) for n in clients
                        if not (scenario == "stream" and n in ("http.client", "libcurl floor"))]
            runs = {label: [] for label, _, _ in jobs}
            for _ in range(1 if scenario in ("paused", "instr") else args.repeat):
                for label, name, threads in jobs:
                    if name == "libcurl floor" and not exe:
                        r = None
                    elif scenario == "instr":
                        r = instr_run(name, exe, urls[scenario], args)
                    elif name == "libcurl floor":
                        r = floor_run(exe, scenario, urls[scenario], args)
                    else:
                        r = run_client(name, scenario, urls[scenario], args, threads)
                    if r:
                        runs[label].append(r)
            for label, _, _ in jobs:
                if runs[label]:
                    results[(scenario, label)] = median_rows(runs[label])
            if scenario == "seq":
                add_paired_floor_ratios(results, runs)
        report(results, clients, suite, args)
    finally:
        for p in servers + hogs:
            p.kill()
            p.wait()
    exit_failed(args)


def exit_failed(args):
    """Ends the run with status 1, naming them, when runs asked for gave no figures."""
    if args.failed:
        print(f"python_bench: no figures from {', '.join(args.failed)} (errors above); their rows "
              "are left out", file=sys.stderr)
        sys.exit(1)


def report(res, clients, suite, args):
    """Prints the tables, then once what "n/a" means when a ratio shows it."""
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        report_tables(res, clients, suite, args)
    print(buf.getvalue(), end="")
    if "n/a" in buf.getvalue():
        print("n/a: a ratio to a figure that reads zero, or, in the split of CPU/call into user "
              "space and the kernel, a ratio of parts either of which is below the resolution of "
              "that split (the kernel's timer tick spread over the run's calls): a run of few "
              "calls can see no tick of CPU time, or too few to split (raise --calls)\n")


def report_tables(res, clients, suite, args):
    def get(s, n):
        return res.get((s, n))

    # The summary every suite prints: seq and stream of each client on one row.
    ms = args.suite == "embeddings"  # whole-reply calls of a second or so: milliseconds
    unit, scale = ("ms", 1e-3) if ms else ("µs", 1)
    print(f"| client | load | import (ms) | p50 ({unit}) | p99 ({unit}) | CPU/call ({unit}) "
          f"| stream (items/s, {args.chunks} pieces) | VmHWM (MB) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for n in clients:
        seq, st = get("seq", n), get("stream", n)
        if not seq and not st:
            continue
        rows = [r for r in (seq, st) if r]
        lo = min(r["load_range"][0] for r in rows)
        hi = max(r["load_range"][1] for r in rows)
        imp = rows[0].get("import_ms")
        hwm = max(r.get("hwm_mb", 0) for r in rows)
        cells = [f"{seq[k] * scale:,.0f}" if seq else "" for k in ("p50_us", "p99_us", "cpu_us")]
        imp_cell = f"{imp:.1f}" if n != "libcurl floor" else ""
        stream_cell = f"{st['items_per_s']:,.0f}" if st else ""
        hwm_cell = f"{hwm:.1f}" if hwm else ""
        print(f"| {n} | {fmt_load(lo, hi)} | {imp_cell} | {' | '.join(cells)} | {stream_cell} "
              f"| {hwm_cell} |")
    print()
    for w, sdk in suite["pairs"]:
        for wn in [w] + [n for n in clients if n.startswith(w + " (")]:
            line = []
            a, b = get("seq", wn), get("seq", sdk)
            if a and b:
                line.append(f"{sdk} / {wn}: p50 {ratio(b['p50_us'], a['p50_us'], 1)}, "
                            f"p99 {ratio(b['p99_us'], a['p99_us'], 1)}, "
                            f"CPU/call {ratio(b['cpu_us'], a['cpu_us'], 1)}")
            a, b = get("stream", wn), get("stream", sdk)
            if a and b:
                line.append(f"{wn} stream / {sdk} stream: "
                            f"{ratio(a['items_per_s'], b['items_per_s'], 1)}")
            if line:
                print("; ".join(line) + "\n")
    floor_seq = get("seq", "libcurl floor")
    if floor_seq:
        for n in clients:
            r = get("seq", n)
            if r and n != "libcurl floor":
                paired = r.get("paired")
                tail = (f" (paired by round: p50 {ratio(paired.get('p50_us'), 1)}, "
                        f"p99 {ratio(paired.get('p99_us'), 1)}, "
                        f"CPU/call {ratio(paired.get('cpu_us'), 1)})" if paired else "")
                print(f"- {n} / libcurl floor: p50 {ratio(r['p50_us'], floor_seq['p50_us'])}, "
                      f"p99 {ratio(r['p99_us'], floor_seq['p99_us'])}, "
                      f"CPU/call {ratio(r['cpu_us'], floor_seq['cpu_us'])}{tail}")
                if "sys_us" in r and "sys_us" in floor_seq:
                    # Where the CPU goes: the process's own code, and the kernel's on its behalf.
                    print(f"  CPU/call in user space {r['user_us']:,.1f} µs against "
                          f"{floor_seq['user_us']:,.1f} µs "
                          f"({split_ratio('user_us', r, floor_seq)}), in the kernel "
                          f"{r['sys_us']:,.1f} µs against {floor_seq['sys_us']:,.1f} µs "
                          f"({split_ratio('sys_us', r, floor_seq)})")
        print()

    for (s, n), r in res.items():
        if s == "paused":
            print(f"{n}: 50 MB stream, consumer paused 2 s after 100 items: RSS "
                  f"{r['rss_before_mb']:.1f} MB before, {r['rss_after_mb']:.1f} MB after; peak "
                  f"{r['peak_mb']:.1f} MB over {r['items']:,.0f} items (load "
                  f"{fmt_load(*r['load_range'])})\n")
    floor = get("instr", "libcurl floor")
    scenario_table(res, "instr", [f"seq call, counted by callgrind ({args.instr_calls} calls)",
                                  "instructions per call", "vs libcurl floor"],
                   lambda n, r: [f"{r['instr'] / 1000:,.1f}K",
                                 ratio(r["instr"], floor["instr"]) if floor else ""])
    hc = get("paced", "http.client")
    scenario_table(res, "paced", [f"paced stream ({args.paced_events} events, 1 ms apart)",
                                  "items/s", "CPU/item (µs)", "CPU/item vs http.client"],
                   lambda n, r: [f"{r['items_per_s']:,.0f}", f"{r['cpu_us_item']:.1f}",
                                 ratio(r["cpu_us_item"], hc["cpu_us_item"]) if hc else ""])

    def vs_one_thread(n, r):
        one = get("threads", n.rsplit(" × ", 1)[0] + " × 1")
        return [f"{r['items_per_s']:,.0f}", ratio(r["items_per_s"], one["items_per_s"])]

    scenario_table(res, "threads", [f"streaming threads ({args.chunks} chunks per thread)",
                                    "aggregate items/s", "vs 1 thread"], vs_one_thread)
    sdk = get("big", "openai SDK")

    def big_reply(n, r):
        growth = r.get("growth_mb")
        return [f"{r['ms']:.1f}", ratio(r["ms"], sdk["ms"]) if sdk else "",
                f"{r['decode_ms']:.1f}" if r.get("decode_ms") else "",
                f"{growth:.1f}" if growth is not None else "",
                f"{growth * 1048576 / args.big_bytes:.1f}×" if growth is not None else ""]

    scenario_table(res, "big", [f"{args.big_bytes / 1e6:g} MB reply", "call (ms)", "vs SDK",
                                "json.loads of the result (ms)", "peak growth (MB)",
                                "growth / reply"], big_reply)

if __name__ == "__main__":
    main()
