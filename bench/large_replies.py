"""The large scenario of bench/python_bench.py (`--only large`): the replies it serves, written
as static files, and the nginx that serves them on loopback."""

import json
import os
import shutil
import subprocess
import time

# (label, path under the server's root, op of welko's client, op of the SDK, reply bytes, calls)
LARGE_CASES = [
    ("5 MB reply, generate_text", "r5", "call", "call", 5_000_000, 20),
    ("5 MB reply of real text (UTF-8), generate_text", "t5", "call", "call", 5_000_000, 20),
    ("5 MB reply of real text (\\u escapes), generate_text", "u5", "call", "call", 5_000_000, 20),
    ("5 MB reply of real text with emoji (UTF-8), generate_text", "e5", "call", "call", 5_000_000,
     20),
    ("50 MB reply, generate_text", "r50", "call", "call", 50_000_000, 5),
    ("stream of 16 events of 1 MiB, stream_text", "s1m", "stream", "stream", 16 << 20, 5),
    ("stream of one event of 64 MiB less 4 KiB, stream_text", "s64", "stream", "stream",
     (64 << 20) - 4096, 3),
    ("5 MB reply, generate_text_as_openai", "r5", "as_openai", "as_openai", 5_000_000, 20),
    ("5 MB object, generate_object", "o5", "object", "object", 5_000_000, 20),
]


def large_text(n):
    words = "Hello from the canned server! "
    return (words * (n // len(words) + 1))[:n]


# Prose as a model writes it: quotes, backslashes, newlines and tabs the JSON text escapes, Latin
# letters with accents, CJK. Its Python str takes 2 bytes a character; one emoji (past U+FFFF)
# makes it 4, which REAL_TEXT_EMOJI shows.
REAL_TEXT = ('Le café "Au Bon Coin" à Montréal sert des crêpes; Größe: 5 m², Preis 12 €.\n'
             '\tChemin: C:\\Users\\Zoë\\résumé.txt — “naïve” façade, señor Muñoz. '
             '東京の天気は晴れです。北京欢迎你！서울은 맑습니다.\n')
REAL_TEXT_EMOJI = REAL_TEXT[:-1] + " 🙂\n"


def real_text(n, ensure_ascii, unit_text=REAL_TEXT):
    """`unit_text` repeated to a JSON string content of `n` bytes (the quotes left out), padded
    with spaces to the byte."""
    unit = len(json.dumps(unit_text, ensure_ascii=ensure_ascii).encode()) - 2
    text = unit_text * (n // unit)
    return text + " " * (n - (len(json.dumps(text, ensure_ascii=ensure_ascii).encode()) - 2))


def write_large_files(www, model):
    """The replies of `model`, each at <www>/<path>/v1/chat/completions, and a small one for the
    warm-up."""
    def put(path, data):
        d = os.path.join(www, path, "v1", "chat")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "completions"), "wb") as f:
            f.write(data)

    def completion(text, ensure_ascii=True):
        return json.dumps({
            "id": "chatcmpl-large", "object": "chat.completion", "created": 1700000000,
            "model": model, "choices": [{"index": 0, "message": {
                "role": "assistant", "content": text}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 12, "completion_tokens": 8, "total_tokens": 20},
        }, separators=(",", ":"), ensure_ascii=ensure_ascii).encode()

    def event(delta, finish=None):
        return b"data: " + json.dumps({
            "id": "chatcmpl-large", "object": "chat.completion.chunk", "created": 1700000000,
            "model": model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}],
        }, separators=(",", ":")).encode() + b"\n\n"

    put("small", completion("Hello from the canned server!"))
    put("r5", completion(large_text(5_000_000)))
    put("r50", completion(large_text(50_000_000)))
    # The same 5 MB of content on the wire in real text: letters as UTF-8 (as OpenAI sends them),
    # and every letter past ASCII as a \u escape (as Python's json writes them).
    put("t5", completion(real_text(5_000_000, False), ensure_ascii=False))
    put("u5", completion(real_text(5_000_000, True)))
    put("e5", completion(real_text(5_000_000, False, REAL_TEXT_EMOJI), ensure_ascii=False))
    # The object's text keeps the reply's size: {"text": "..."} around 5 MB less the frame.
    put("o5", completion(json.dumps({"text": large_text(5_000_000 - 12)})))
    piece = large_text(1 << 20)
    put("s1m", b"".join([event({"role": "assistant", "content": ""})] +
                        [event({"content": piece}) for _ in range(16)] +
                        [event({}, "stop"), b"data: [DONE]\n\n"]))
    # One event as big as a frame may be (64 MiB), its content a page short of it.
    put("s64", b"".join([event({"role": "assistant", "content": ""}),
                         event({"content": large_text((64 << 20) - 4096)}),
                         event({}, "stop"), b"data: [DONE]\n\n"]))


def start_nginx(tmp):
    """nginx serving `tmp`/www on a free loopback port, POST answered like GET; None without
    nginx."""
    exe = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                    else None)
    if exe is None:
        return None, None
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    os.chmod(tmp, 0o755)  # nginx's worker may run as another user
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
master_process off;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  sendfile on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  server {{
    listen 127.0.0.1:{port};
    root {tmp}/www;
    default_type application/json;
    # The static handler refuses POST with 405: answer with the file instead.
    error_page 405 =200 $uri;
    location /s1m/ {{ default_type text/event-stream; }}
    location /s64/ {{ default_type text/event-stream; }}
  }}
}}
""")
    proc = subprocess.Popen([exe, "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    import socket
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc, f"http://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.02)
    proc.kill()
    return None, None
