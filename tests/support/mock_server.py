#!/usr/bin/env python3
"""Scriptable HTTP/1.1 server on 127.0.0.1 for welko's tests, run as its own process.

Why a process: welko's blocking calls keep the Python interpreter lock while they wait on the network,
so a server thread inside the test's interpreter would never get to answer.

Start:  python3 mock_server.py [--tls]
  The first stdout line is  "PORT <n>"  (an ephemeral port on 127.0.0.1). With --tls the server speaks
  HTTPS with a self-signed certificate made at start (openssl CLI); the line is then
  "PORT <n> CERT <path-to-cert.pem>".

Control: one JSON object per line on stdin; every command gets exactly one JSON line back on stdout.
  {"cmd":"enqueue","response":{...},"times":1}   -> {"ok":true}    queue a scripted response (FIFO)
  {"cmd":"default","response":{...}}             -> {"ok":true}    answer used when the queue is empty
  {"cmd":"requests"}                             -> {"requests":[...]}  every request received so far
  {"cmd":"wait_requests","count":N,"timeout_ms":T} -> {"count":n}  waits until N requests arrived (or T)
  {"cmd":"connections"}                          -> {"count":n}    TCP connections accepted so far
  {"cmd":"open_connections"}                     -> {"count":n}    connections not yet closed
  {"cmd":"wait_closed","timeout_ms":T}           -> {"open":n}     waits until no connection is open
  {"cmd":"release"}                              -> {"ok":true}    opens the next gate (see "gate")
  {"cmd":"wait_sent","count":N,"timeout_ms":T}   -> {"count":n}    waits until N responses were
                                                                   written whole, their "extra"
                                                                   bytes included (or T)
  {"cmd":"open","hold":H,"timeout_ms":T}         -> {"sent":b}     lets the next chunk held at H
                                      go; answers once it is sent (with the body's end when it is
                                      the last), or after T with "sent" false
  {"cmd":"can_watch","pid":P}                    -> {"ok":b}       whether "await_poll" can see P here
  {"cmd":"clear"}                                -> {"ok":true}    forget requests, queue, counts, gates, holds
  {"cmd":"quit"}                                 -> {"ok":true}    then exits (closing stdin does too)

A received request is reported as
  {"method":"POST","path":"/v1/x?q=1","headers":[["Name","value"],...],
   "body":"<text, undecodable bytes replaced>","body_b64":"<raw body, base64>","connection":<n>}
(headers keep their received case and order; "connection" numbers the TCP connection from 1).

A scripted response (every member optional):
  "status": 200                       status code (default 200)
  "reason": "OK"                      reason phrase (default from the code)
  "headers": [["Name","value"],...]   sent in order; Content-Length / Transfer-Encoding are added
                                      unless given here
  "body": "text"   or  "body_b64": "..."   the whole body (Content-Length framing)
  "chunks": [{"data":"...","delay_ms":0}, ...]   chunked transfer encoding, one chunk per item,
                                      each sent after its delay; "data_b64" for bytes. An item
                                      with "gate": true is held until the test opens its gate with
                                      "release": the responses that have a gate take one each, in
                                      the order their requests came, and the k-th release opens
                                      the k-th gate (a release may come before its gate is
                                      reached). A response whose peer goes away while it waits at
                                      its gate ends there; its gate still counts. Before an
                                      item is sent, after its delay (and its gate):
                                      "await_epoll": P  waits until the main thread of process P
                                      sleeps in epoll_wait(2) with a time-out (a client waiting in
                                      its reactor); at most 10 s;
                                      "await_poll": P  waits until the main thread of process P
                                      sleeps in poll(2) on one descriptor with a time-out (a
                                      client's wait for the rest of a body: libcurl's own polls on
                                      one socket do not wait); at most 10 s;
                                      "signal": N  then sends it signal N;
                                      "hold": H  then waits until "open" lets it go (opens are
                                      counted: one that came first lets the next item go at once)
  "trailers": [["Name","value"],...]  with "chunks": trailer fields after the last chunk
  "end_with_last": true               with "chunks": the terminating chunk goes out in the same
                                      write as the last chunk (else in a write of its own)
  "framing": "chunked"                with "chunks": how they are framed: "chunked" (default);
                                      "length": a Content-Length of all their bytes, each written
                                      as it is; "close": neither, each written as it is, and the
                                      connection closed after the last (a body that ends with it)
  "version": "1.1"                    the status line's HTTP version; "1.0" closes the connection
                                      after the response unless "after" says otherwise
  "informational": [100, 102]         1xx heads sent before the final head
  "delay_ms": 0                       wait before sending anything
  "before": "reset"                   after the delay, abort the connection with a TCP RST before
                                      any byte of the response is sent
  "after": "end" | "reset" | "stall" | "close"
                                      after the head and the body/chunks: "end" (default) finishes
                                      the response and keeps the connection alive; "reset" aborts the
                                      connection with a TCP RST (no terminating chunk); "stall" keeps
                                      the connection open and sends nothing more until the peer
                                      closes it; "close" finishes the response and closes (an
                                      HTTP/1.1 response with a framed body says so in a
                                      "Connection: close" header)
  "declared_length": n               with "body": announce this Content-Length instead (a shorter
                                      body followed by "reset" or "close" simulates a cut)
Hostile behaviour (also optional):
  "no_response": true                 read the request and answer nothing; then "after" applies
                                      ("close" closes, "reset" resets, "stall" waits for the peer)
  "head_byte_delay_ms": n             send the head one byte at a time, n ms apart
  "endless": true                     after the head, send chunked data without end (64 KiB
                                      chunks, or "endless_data" repeated) until the peer goes away
  "extra": "text" / "extra_b64"       unrequested bytes sent right after the response, while the
                                      connection sits idle (e.g. a second whole response),
                                      "extra_delay_ms" after the response
With an empty queue and no default the answer is 500 with body "mock_server: no scripted response".
"""

import base64
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from http import HTTPStatus

_lock = threading.Condition()
_queue = []
_default = None
_requests = []
_connections = 0
_open = 0
_gates_taken = 0     # responses with a gate begun so far, in the order their requests came
_gates_released = 0  # "release" commands so far
_sent = 0            # responses written whole (head, body, terminating chunk)
_out_lock = threading.Lock()
_holds = {}  # name -> [times opened, items let through]


def _reply(obj):
    with _out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def _reason(code):
    try:
        return HTTPStatus(code).phrase
    except ValueError:
        return "Status"


class _Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("peer closed")
        self.buf += data

    def read_line(self):
        while b"\r\n" not in self.buf:
            if len(self.buf) > 1 << 20:
                raise ConnectionError("line too long")
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data


def _read_request(conn):
    line = conn.read_line()
    while line == b"":  # tolerate stray CRLF between requests
        line = conn.read_line()
    method, target, _version = line.decode("latin-1").split(" ", 2)
    headers = []
    while True:
        h = conn.read_line()
        if h == b"":
            break
        name, _, value = h.decode("latin-1").partition(":")
        headers.append([name, value.strip()])
    lower = {k.lower(): v for k, v in headers}
    body = b""
    if lower.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int(conn.read_line().split(b";")[0], 16)
            if size == 0:
                while conn.read_line() != b"":
                    pass
                break
            body += conn.read_exact(size)
            conn.read_exact(2)
    elif "content-length" in lower:
        body = conn.read_exact(int(lower["content-length"]))
    return method, target, headers, body


def _data(item, key):
    if key + "_b64" in item:
        return base64.b64decode(item[key + "_b64"])
    return item.get(key, "").encode("utf-8")


def _reset(sock):
    # SO_LINGER with a zero timeout makes close() send RST instead of FIN.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def _take_gate(script):
    """The number of the gate that `script` waits at, or None when it has none."""
    global _gates_taken
    if not any(item.get("gate") for item in script.get("chunks") or []):
        return None
    with _lock:
        _gates_taken += 1
        return _gates_taken


def _peer_gone(sock):
    """True when the peer has closed or reset the connection (it sends nothing while a response
    is under way). Not known over TLS, where a peek cannot be made: False there."""
    if isinstance(sock, ssl.SSLSocket):
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def _pass_gate(sock, gate):
    """Waits until gate number `gate` is released; False when the peer went away first. The wait
    is woken by every release and looks at the peer between wakes."""
    while True:
        with _lock:
            if _lock.wait_for(lambda: _gates_released >= gate, timeout=0.05):
                return True
        if _peer_gone(sock):
            return False


def _count_sent():
    global _sent
    with _lock:
        _sent += 1


# poll(2) and ppoll(2), whose second argument is the number of descriptors either way; and
# epoll_wait(2) and epoll_pwait(2), whose fourth is the time-out.
_POLL_SYSCALLS = {"x86_64": ("7", "271"), "aarch64": ("73",)}
_EPOLL_SYSCALLS = {"x86_64": ("232", "281"), "aarch64": ("22",)}


def _watch_path(pid):
    return f"/proc/{pid}/task/{pid}/syscall"


def _can_watch(pid):
    if os.uname().machine not in _POLL_SYSCALLS:
        return False
    try:
        with open(_watch_path(pid)) as f:
            f.read()
        return True
    except OSError:
        return False


def _blocked_in(pid, how):
    try:
        with open(_watch_path(pid)) as f:
            fields = f.read().split()
    except OSError:
        return False
    machine = os.uname().machine
    if how == "poll":
        return (len(fields) > 3 and fields[0] in _POLL_SYSCALLS.get(machine, ())
                and int(fields[2], 16) == 1 and int(fields[3], 16) != 0)
    return (len(fields) > 4 and fields[0] in _EPOLL_SYSCALLS.get(machine, ())
            and int(fields[4], 16) != 0)


def _await_wait(pid, how, signum=None):
    deadline = time.monotonic() + 10
    while not _blocked_in(pid, how):
        if time.monotonic() >= deadline:
            return
        time.sleep(0.0005)
    if signum:
        os.kill(pid, signum)


def _await_hold(name):
    with _lock:
        hold = _holds.setdefault(name, [0, 0])
        while hold[0] <= hold[1]:
            _lock.wait()


def _pass_hold(name):
    with _lock:
        _holds[name][1] += 1
        _lock.notify_all()


def _send_response(sock, script):
    """Writes one scripted response. Returns False when the connection must not be reused."""
    gate = _take_gate(script)
    if script.get("delay_ms"):
        time.sleep(script["delay_ms"] / 1000.0)
    if script.get("before") == "reset":
        _reset(sock)
        return False
    if script.get("no_response"):
        after = script.get("after", "close")
        if after == "reset":
            _reset(sock)
        elif after == "stall":
            try:
                while sock.recv(65536):
                    pass
            except OSError:
                pass
        return False
    for code in script.get("informational", []):
        sock.sendall(f"HTTP/1.1 {code} {_reason(code)}\r\n\r\n".encode())
    status = int(script.get("status", 200))
    version = script.get("version", "1.1")
    head = f"HTTP/{version} {status} {script.get('reason', _reason(status))}\r\n"
    headers = [list(h) for h in script.get("headers", [])]
    names = {h[0].lower() for h in headers}
    chunks = script.get("chunks")
    body = _data(script, "body")
    framing = script.get("framing", "chunked") if chunks is not None else None
    raw = framing in ("length", "close")  # chunks written as they are, without chunk framing
    closes = version == "1.0" or framing == "close"
    after = script.get("after", "close" if closes else "end")
    if script.get("endless") or framing == "chunked":
        if "transfer-encoding" not in names:
            headers.append(["Transfer-Encoding", "chunked"])
    elif framing == "length":
        if "content-length" not in names:
            total = sum(len(_data(item, "data")) for item in chunks)
            headers.append(["Content-Length", str(total)])
    elif chunks is None and "content-length" not in names:
        headers.append(["Content-Length", str(script.get("declared_length", len(body)))])
    if after == "close" and not closes and "connection" not in names:
        headers.append(["Connection", "close"])
    for name, value in headers:
        head += f"{name}: {value}\r\n"
    head = (head + "\r\n").encode("latin-1")
    if script.get("head_byte_delay_ms"):
        for i in range(len(head)):
            sock.sendall(head[i:i + 1])
            time.sleep(script["head_byte_delay_ms"] / 1000.0)
    else:
        sock.sendall(head)
    if script.get("endless"):
        data = _data(script, "endless_data") or b"x" * 65536
        piece = b"%x\r\n" % len(data) + data + b"\r\n"
        try:
            while True:
                sock.sendall(piece)
        except OSError:
            return False
    if chunks is not None:
        ending = b""
        if after not in ("reset", "stall") and not raw:
            trailer = "".join(f"{n}: {v}\r\n" for n, v in script.get("trailers", []))
            ending = b"0\r\n" + trailer.encode("latin-1") + b"\r\n"
        with_last = script.get("end_with_last") and ending
        passed = None  # the hold of the last item, passed once the body's end is out too
        for i, item in enumerate(chunks):
            if passed:
                _pass_hold(passed)
                passed = None
            if item.get("delay_ms"):
                time.sleep(item["delay_ms"] / 1000.0)
            if item.get("gate") and not _pass_gate(sock, gate):
                return False
            if item.get("await_epoll"):
                _await_wait(item["await_epoll"], "epoll")
            if item.get("await_poll"):
                _await_wait(item["await_poll"], "poll", item.get("signal"))
            if item.get("hold"):
                _await_hold(item["hold"])
                passed = item["hold"]
            data = _data(item, "data")
            if raw:
                piece = data
            else:
                piece = b"%x\r\n" % len(data) + data + b"\r\n" if data else b""
            if with_last and i == len(chunks) - 1:
                piece += ending
                ending = b""
            if piece:
                sock.sendall(piece)
        if ending:
            sock.sendall(ending)
        if passed:
            _pass_hold(passed)
    elif body:
        sock.sendall(body)
    extra = _data(script, "extra") if after == "end" else b""
    if not extra:
        _count_sent()
    if after == "reset":
        _reset(sock)
        return False
    if after == "stall":
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass
        return False
    if after == "close":
        return False
    if extra:
        if script.get("extra_delay_ms"):
            time.sleep(script["extra_delay_ms"] / 1000.0)
        sock.sendall(extra)
        _count_sent()
    return True


def _next_script():
    with _lock:
        if _queue:
            return _queue.pop(0)
        if _default is not None:
            return _default
    return {"status": 500, "body": "mock_server: no scripted response", "after": "close"}


def _serve(sock, conn_no):
    global _open
    # A reply goes out in several sends (head, then body): without this, Nagle's algorithm holds
    # the later ones until the client's delayed ACK, about 40 ms per call.
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        pass
    conn = _Conn(sock)
    try:
        while True:
            try:
                method, target, headers, body = _read_request(conn)
            except (ConnectionError, OSError, ValueError):
                break
            script = _next_script()
            with _lock:
                _requests.append({
                    "method": method, "path": target, "headers": headers,
                    "body": body.decode("utf-8", "replace"),
                    "body_b64": base64.b64encode(body).decode(), "connection": conn_no,
                })
                _lock.notify_all()
            try:
                if not _send_response(sock, script):
                    return
            except OSError:
                return
            # HTTP/1.1: a client that asked for "Connection: close" gets it (tinyproxy relays any
            # later bytes raw, so a kept connection would hide the proxy from later requests).
            if any(k.lower() == "connection" and v.lower() == "close" for k, v in headers):
                return
    finally:
        try:
            sock.close()
        except OSError:
            pass
        with _lock:
            _open -= 1
            _lock.notify_all()


def _make_cert(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def _accept_loop(listener, tls_ctx):
    global _connections, _open
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        with _lock:
            _connections += 1
            _open += 1
            conn_no = _connections
            _lock.notify_all()

        def run(sock=sock, conn_no=conn_no):
            global _open
            if tls_ctx is not None:
                try:
                    sock.settimeout(10)
                    sock = tls_ctx.wrap_socket(sock, server_side=True)
                    sock.settimeout(None)
                except (OSError, ssl.SSLError):
                    try:
                        sock.close()
                    except OSError:
                        pass
                    with _lock:
                        _open -= 1
                        _lock.notify_all()
                    return
            _serve(sock, conn_no)

        threading.Thread(target=run, daemon=True).start()


def _wait(pred, timeout_ms):
    deadline = time.monotonic() + timeout_ms / 1000.0
    with _lock:
        while not pred():
            left = deadline - time.monotonic()
            if left <= 0:
                break
            _lock.wait(left)


def main():
    global _default, _connections, _open, _gates_taken, _gates_released, _sent
    tls = "--tls" in sys.argv[1:]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    port = listener.getsockname()[1]
    tls_ctx, tmp = None, None
    line = f"PORT {port}"
    if tls:
        tmp = tempfile.mkdtemp(prefix="welko-mock-")
        cert, key = _make_cert(tmp)
        tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_ctx.load_cert_chain(cert, key)
        line += f" CERT {cert}"
    threading.Thread(target=_accept_loop, args=(listener, tls_ctx), daemon=True).start()
    _reply_line = line
    with _out_lock:
        sys.stdout.write(_reply_line + "\n")
        sys.stdout.flush()
    try:
        for raw in sys.stdin:
            raw = raw.strip()
            if not raw:
                continue
            try:
                cmd = json.loads(raw)
                name = cmd.get("cmd")
            except ValueError as e:
                _reply({"error": f"bad command: {e}"})
                continue
            if name == "enqueue":
                with _lock:
                    for _ in range(int(cmd.get("times", 1))):
                        _queue.append(cmd["response"])
                _reply({"ok": True})
            elif name == "default":
                with _lock:
                    _default = cmd.get("response")
                _reply({"ok": True})
            elif name == "requests":
                with _lock:
                    _reply({"requests": list(_requests)})
            elif name == "wait_requests":
                n = int(cmd.get("count", 1))
                _wait(lambda: len(_requests) >= n, cmd.get("timeout_ms", 5000))
                with _lock:
                    _reply({"count": len(_requests)})
            elif name == "connections":
                with _lock:
                    _reply({"count": _connections})
            elif name == "open_connections":
                with _lock:
                    _reply({"count": _open})
            elif name == "wait_closed":
                _wait(lambda: _open == 0, cmd.get("timeout_ms", 5000))
                with _lock:
                    _reply({"open": _open})
            elif name == "wait_sent":
                n = int(cmd.get("count", 1))
                _wait(lambda: _sent >= n, cmd.get("timeout_ms", 5000))
                with _lock:
                    _reply({"count": _sent})
            elif name == "release":
                with _lock:
                    _gates_released += 1
                    _lock.notify_all()
                _reply({"ok": True})
            elif name == "open":
                with _lock:
                    hold = _holds.setdefault(cmd["hold"], [0, 0])
                    hold[0] += 1
                    want = hold[0]
                    _lock.notify_all()
                _wait(lambda: hold[1] >= want, cmd.get("timeout_ms", 5000))
                with _lock:
                    _reply({"sent": hold[1] >= want})
            elif name == "can_watch":
                _reply({"ok": _can_watch(int(cmd["pid"]))})
            elif name == "clear":
                with _lock:
                    _holds.clear()
                    _queue.clear()
                    _requests.clear()
                    _default = None
                    _connections = 0
                    _gates_taken = _gates_released = _sent = 0
                _reply({"ok": True})
            elif name == "quit":
                _reply({"ok": True})
                break
            else:
                _reply({"error": f"unknown command: {name}"})
    finally:
        try:
            listener.close()
        except OSError:
            pass
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


class MockServer:
    """Client side for pytest: starts this file as a child process and scripts it over the pipe.

        with MockServer() as srv:
            srv.enqueue({"status": 200, "body": "{}"})
            url = srv.url + "/v1/chat/completions"
            ...
            assert srv.requests()[0]["method"] == "POST"
    """

    def __init__(self, tls=False):
        args = [sys.executable, os.path.abspath(__file__)] + (["--tls"] if tls else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        self.port = int(first[1])
        self.cert = first[3] if len(first) > 3 else None
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"

    def command(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def enqueue(self, response, times=1):
        return self.command({"cmd": "enqueue", "response": response, "times": times})

    def set_default(self, response):
        return self.command({"cmd": "default", "response": response})

    def requests(self):
        return self.command({"cmd": "requests"})["requests"]

    def wait_requests(self, count, timeout_ms=5000):
        return self.command({"cmd": "wait_requests", "count": count, "timeout_ms": timeout_ms})["count"]

    def connections(self):
        return self.command({"cmd": "connections"})["count"]

    def wait_closed(self, timeout_ms=5000):
        return self.command({"cmd": "wait_closed", "timeout_ms": timeout_ms})["open"]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.command({"cmd": "quit"})
            except (OSError, ValueError):
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    main()
