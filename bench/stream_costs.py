#!/usr/bin/env python3
"""What one short stream costs welko beyond its own bytes: system calls and instructions.

Each row runs a child that makes CALLS short streams, one after the other, on one kept-alive
connection to examples/canned_server.py (whose replies come in one write: the body's end arrives
with the last event), once with --base calls and once with --base + --extra; the difference over
--extra is the cost of one stream, start-up and the first connection left out. System calls are
counted by `strace -f -c` (every thread), instructions by valgrind's callgrind (every thread).

    python3 bench/stream_costs.py [--base 50] [--extra 200] [--only syscalls,instr]
                                  [--entry stream_text,stream_text_as_openai,consume_stream_text]

welko is imported from WELKO_MODULE_DIR when it is set (a build directory such as build/ci), else
as installed. Prints a table per figure, with the load average beside each row.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROVIDERS = {
    # name: (factory expression, base-URL suffix)
    "anthropic": ("welko.anthropic('k', 'claude-sonnet-4-5', base_url=url)", ""),
    "openai chat": ("welko.openai('k', 'gpt-4o-mini', base_url=url)", "/v1"),
}
ENTRIES = ("stream_text", "stream_text_as_openai", "consume_stream_text")
OPTS = json.dumps({"max_retries": 0})


def child(provider, entry, url, calls):
    module_dir = os.environ.get("WELKO_MODULE_DIR")
    if module_dir:
        sys.path.insert(0, module_dir)
    import welko  # noqa: F401  (the factory expression uses it)

    model = eval(PROVIDERS[provider][0], {"welko": welko, "url": url + PROVIDERS[provider][1]})
    prompt = json.dumps("hi")
    for _ in range(calls):
        if entry == "consume_stream_text":
            model.consume_stream_text(prompt, OPTS)
        else:
            for _ in getattr(model, entry)(prompt, OPTS):
                pass


def child_cmd(provider, entry, url, calls):
    return [sys.executable, os.path.abspath(__file__), "--child", provider, "--entry", entry,
            "--url", url, "--calls", str(calls)]


def syscalls(cmd):
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-f", "-c", "-o", out.name, *cmd], check=True,
                       stdout=subprocess.DEVNULL)
        text = out.read()
    total = re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)", text, re.M)
    if not total:
        raise RuntimeError("no total in strace's summary:\n" + text)
    return int(total.group(1))


def instructions(cmd):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *cmd],
                         capture_output=True, text=True)
    found = [line.split(":")[-1] for line in out.stderr.splitlines() if "Collected :" in line]
    if out.returncode != 0 or not found:
        raise RuntimeError(out.stderr[-2000:])
    return int(found[-1].strip())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--base", type=int, default=50)
    ap.add_argument("--extra", type=int, default=200)
    ap.add_argument("--only", default="syscalls,instr")
    ap.add_argument("--entry", default=",".join(ENTRIES))
    ap.add_argument("--provider", default=",".join(PROVIDERS))
    ap.add_argument("--child")
    ap.add_argument("--url")
    ap.add_argument("--calls", type=int)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.entry, args.url, args.calls)
        return
    module_dir = os.environ.get("WELKO_MODULE_DIR")
    if module_dir and not any(n.startswith("welko") and n.endswith(".so")
                              for n in os.listdir(module_dir)):
        sys.exit(f"stream_costs.py: WELKO_MODULE_DIR={module_dir} holds no welko module")
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "canned_server.py"),
                               "--port", "0", "--chunks", "5"], stdout=subprocess.PIPE, text=True)
    try:
        url = "http://127.0.0.1:" + server.stdout.readline().split()[1]
        counters = {"syscalls": syscalls, "instr": instructions}
        for figure in args.only.split(","):
            count = counters[figure]
            print(f"\n{figure} per short stream ({args.extra} streams over {args.base}; "
                  f"welko from {module_dir or 'site-packages'})")
            print(f"| provider | entry point | {figure} | load |")
            print("|---|---|---|---|")
            for provider in args.provider.split(","):
                for entry in args.entry.split(","):
                    load = os.getloadavg()[0]
                    lo = count(child_cmd(provider, entry, url, args.base))
                    hi = count(child_cmd(provider, entry, url, args.base + args.extra))
                    per = (hi - lo) / args.extra
                    shown = f"{per:.1f}" if figure == "syscalls" else f"{per / 1000:.0f}K"
                    print(f"| {provider} | {entry} | {shown} | {load:.2f} |", flush=True)
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
