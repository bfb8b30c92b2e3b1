"""The workload a profile-guided build is trained on (scripts/pgo_build.sh).

Runs the module found in WELKO_MODULE_DIR (an instrumented build) against the canned server that
the project ships: whole and streamed generations through the OpenAI, Anthropic, Mistral and
Cohere adapters, and the OpenAI chat-completion output of both, the calls users make most. What
it runs is what the optimised build lays out as hot; code it does not reach is optimised as usual.
"""

import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ["WELKO_MODULE_DIR"])

import welko  # noqa: E402


def main():
    server = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "examples", "canned_server.py"), "--port", "0",
         "--chunks", "50"], stdout=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().split()[1]
        root = f"http://127.0.0.1:{port}"
        models = [
            (welko.openai("sk-train", "gpt-4o-mini", base_url=root + "/v1"), 3000, 300),
            (welko.anthropic("sk-train", "claude-sonnet-4-5", base_url=root), 300, 30),
            (welko.mistral("sk-train", "mistral-small-latest", base_url=root + "/v1"), 300, 30),
            (welko.cohere("co-train", "command-a-03-2025", base_url=root + "/v2"), 300, 30),
        ]
        prompt = json.dumps("Say hello.")
        messages = json.dumps([{"role": "system", "content": "Be brief."},
                               {"role": "user", "content": "Count to five."}])
        opts = json.dumps({"max_retries": 0, "max_output_tokens": 200, "temperature": 0.2})
        for model, calls, streams in models:
            for i in range(calls):
                json.loads(model.generate_text(prompt if i % 2 else messages, opts))
            for _ in range(streams):
                for item in model.stream_text(messages, opts):
                    json.loads(item)
        openai_model = models[0][0]
        for _ in range(300):
            json.loads(openai_model.generate_text_as_openai(prompt, opts))
        for _ in range(30):
            for chunk in openai_model.stream_text_as_openai(messages, opts):
                json.loads(chunk)
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
