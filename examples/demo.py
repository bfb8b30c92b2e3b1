#!/usr/bin/env python3
"""welko in a minute: one model, three ways to call it.

With OPENAI_API_KEY set, the demo talks to the real OpenAI service (model from OPENAI_MODEL,
default "gpt-4o-mini"). Without it, it starts the canned local server next to this file in its own
process and talks to that, so the demo runs anywhere, offline.
"""

import json
import os
import subprocess
import sys
import time

import welko

HERE = os.path.dirname(os.path.abspath(__file__))


def start_canned_server():
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "canned_server.py"), "--delay-ms", "60"],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "PORT":
        proc.kill()
        sys.exit("canned server did not start")
    return proc, f"http://127.0.0.1:{line[1]}/v1"


def main():
    key = os.environ.get("OPENAI_API_KEY")
    server = None
    if key:
        model = welko.openai(key, os.environ.get("OPENAI_MODEL", "gpt-4o-mini"))
        print("Talking to the OpenAI service.\n")
    else:
        server, base_url = start_canned_server()
        model = welko.openai("sk-local-demo", "gpt-4o-mini", base_url=base_url)
        print(f"OPENAI_API_KEY is not set: talking to the canned local server at {base_url}.\n")

    try:
        prompt = json.dumps("Say hello in one short sentence.")
        opts = json.dumps({"max_output_tokens": 64, "max_retries": 0})

        print("== generate_text")
        started = time.perf_counter()
        result = json.loads(model.generate_text(prompt, opts))
        elapsed = (time.perf_counter() - started) * 1000
        print(f"text:   {result['text']!r}")
        usage = result["usage"]
        print(f"finish: {result['finish_reason']['unified']}  tokens in/out: "
              f"{usage['input_tokens']['total']}/{usage['output_tokens']['total']}  ({elapsed:.1f} ms)\n")

        print("== stream_text (printed as it arrives)")
        for item in model.stream_text(prompt, opts):
            part = json.loads(item)
            if "TextDelta" in part:
                print(part["TextDelta"]["delta"], end="", flush=True)
            elif "Finish" in part:
                print(f"\n[finish: {part['Finish']['finish_reason']['unified']}]")
        print()

        print("== generate_text_as_openai")
        completion = json.loads(model.generate_text_as_openai(prompt, opts))
        print(json.dumps(completion, indent=2))
    except welko.WelkoError as e:
        print(f"\nwelko error ({type(e).__name__}): {e}", file=sys.stderr)
        return 1
    finally:
        if server is not None:
            server.kill()
            server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
