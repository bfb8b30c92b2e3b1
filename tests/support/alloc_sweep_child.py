"""One child interpreter of the allocation-failure sweep (tests/python/test_allocation_failure.py),
run with tests/support/fail_nth_alloc.c preloaded and armed through failing_allocator.Shim. For
N = n, n + step, ... it arms the failing allocator, makes one armed operation of its kind, stops the
count, then makes the kind's two follow-ups, and prints one JSON line per N:

    {"begin": n}                                      before the armed operation
    {"n", "counted", "fired", "elapsed", "armed", "follow", ...}   after the follow-ups

Before the first N it prints the baseline, the same operation counted with no failure:
{"baseline": counted, "elsewhere": ..., "pauses": ...}. It goes on until its time budget is spent;
the test reads the lines, decides where the sweep ends and kills it. A death or a hang (its
faulthandler watch ends it, with the tracebacks on standard error) is the test's to note.

    python3 alloc_sweep_child.py KIND HTTP_URL WS_URL N STEP BUDGET_S WATCH_S MODE

KIND "threads:<K>:<the peer's gate port>" is the many-threads row (alloc_sweep_threads.py), whose
records differ. MODE "once" fails the Nth allocation alone; "persistent" fails it and every later allocation of
every thread until the armed operation has returned (memory that stays short).

An outcome is {"type": "answer", "text": ...} for an operation that answered, else the exception's
class name or, for a stream's Error part, "stream:<kind>" (with "message", and "after_parts": how
many parts were handed out first; an OpenAI chunk stream's error chunk is read as the Error part
it stands for); "stream:no-end" for a stream that ended with neither its Finish nor an Error part
(nor, for chunks, an error chunk with the final chunk alone after it), "stream:second-end" for a
chunk stream with chunks after its final chunk, "stream:open-block" for one whose Error part is not
followed by the end of every block it left open and then its Finish part (or, from a service whose
failure leaves its blocks open, by its Finish part at once), "unraisable:<class>" for an exception
that a destructor could only print.
"""

import faulthandler
import json
import os
import select
import signal
import sys
import threading
import time
import warnings

import welko

from alloc_sweep_server import (BIG_MARK, CANNED_OBJECT, CANNED_TEXT, HOLD_MARK, HOLD_REST_MS,
                                 REFUSE_MODEL, TRANSCRIPT, big_stream_text)
from failing_allocator import PAUSE, PROCESS, THREAD, Shim

KIND, URL, WS_URL = sys.argv[1:4]
N, STEP, BUDGET_S, WATCH_S = map(int, sys.argv[4:8])
PERSISTENT = sys.argv[8] == "persistent"

TOTAL_MS = 5000

try:
    shim = Shim()
except RuntimeError as e:
    sys.exit(str(e))

OPTS = json.dumps({"max_retries": 0, "timeout": {"total_ms": TOTAL_MS}})
HI = '"hi"'
model = welko.openai("sk-test", "gpt-4o-mini", base_url=URL + "/v1")


# --- reading what an operation gave ---------------------------------------------------------------

# Where drain puts a stream's parts: made before any arm, so that reading a stream while memory
# stays short grows no list of this process's own (Python's MemoryError would be the test's).
PARTS = [None] * 65536


def drain(it):
    """Every part of a stream, and the exception that ended it (None when it ended)."""
    n, err = 0, None
    try:
        for p in it:
            PARTS[n] = p
            n += 1
    except BaseException as e:
        err = e
    # Read once the count is stopped (the outcome's first step): (parts, exception).
    return lambda: (PARTS[:n], err)


def raised(e, after_parts=0):
    return {"type": type(e).__name__, "message": str(e)[:300], "after_parts": after_parts}


# Each block's start part and the end part that closes it.
BLOCK_ENDS = {"TextStart": "TextEnd", "ReasoningStart": "ReasoningEnd",
              "ToolInputStart": "ToolInputEnd"}


# Services whose own failure ending leaves open blocks open: their Error part, then at once the
# failed Finish part.
LEAVES_BLOCKS_OPEN = {"anthropic_stream", "cohere_stream"}


def engines_error(part):
    """Whether an Error part is welko's own (memory that ran out, a producer that stopped, a bug),
    not the service's: welko's own ending ends every open block."""
    (kind_name, value), = part["Error"]["error"].items()
    return kind_name == "Other" or (kind_name == "ApiCall"
                                    and value.get("message", "").startswith("out of memory"))


def unended_after_error(parts, at):
    """For a stream whose Error part is parts[at]: None when what follows it is the end of every
    block the stream left open (its other Error parts aside) and then its Finish part, or, for a
    service that leaves its blocks open, the service's own Error part and at once its Finish
    part; else what was wrong."""
    open_blocks = []
    for p in parts[:at]:
        (name, body), = p.items()
        if name in BLOCK_ENDS:
            open_blocks.append((BLOCK_ENDS[name], body["id"]))
        elif (name, body.get("id")) in open_blocks:
            open_blocks.remove((name, body.get("id")))
    rest = parts[at + 1:]
    if not rest or "Finish" not in rest[-1]:
        return "no Finish part last"
    if KIND in LEAVES_BLOCKS_OPEN and len(rest) == 1 and not engines_error(parts[at]):
        return None
    for p in rest[:-1]:
        (name, body), = p.items()
        if (name, body.get("id")) in open_blocks:
            open_blocks.remove((name, body.get("id")))
        elif name != "Error":
            return f"{name} between the Error and the Finish part"
    return f"left open: {open_blocks}" if open_blocks else None


def stream_outcome(raw):
    parts, err = raw()
    PARTS[:len(parts)] = [None] * len(parts)
    parts = [json.loads(p) for p in parts]
    for i, p in enumerate(parts):
        if "Error" in p:
            wrong = unended_after_error(parts, i)
            if wrong:
                return {"type": "stream:open-block", "after_parts": i,
                        "message": f"{wrong}, in: " + ", ".join(next(iter(q)) for q in parts)}
            # The error part: {"Kind": message or an object with the message}.
            (kind_name, value), = p["Error"]["error"].items()
            message = value if isinstance(value, str) else json.dumps(value)
            return {"type": "stream:" + kind_name, "message": message[:300], "after_parts": i}
    if err is not None:
        return raised(err, len(parts))
    if not parts or "Finish" not in parts[-1]:
        return {"type": "stream:no-end", "after_parts": len(parts),
                "message": "the stream ended without its Finish part, after: "
                + (", ".join(next(iter(p)) for p in parts[-5:]) or "nothing")}
    return {"type": "answer", "text": "".join(p["TextDelta"]["delta"] for p in parts
                                              if "TextDelta" in p)}


# An OpenAI chunk stream's error chunk: "[error] " and the error's text, whose start names its kind
# as the Error part's key does (the same error, in the chunk form).
ERROR_CHUNK = "[error] "
# Each: the text's start, the kind, and whether the Error part's message would be the whole text
# (an API call error's) or what follows the start.
ERROR_TEXT_KINDS = (("API call error: ", "ApiCall", True),
                    ("invalid response data: ", "InvalidResponseData", False),
                    ("request timed out: ", "Timeout", False))


def chunk_outcome(raw):
    """As stream_outcome, for a stream of OpenAI chunks: an error chunk must be followed by the
    final chunk alone, and nothing may follow a final chunk; the text of a whole answer is every
    chunk's content."""
    chunks, err = raw()
    PARTS[:len(chunks)] = [None] * len(chunks)
    firsts = [(c["choices"] or [{}])[0] for c in map(json.loads, chunks)]
    contents = [f.get("delta", {}).get("content") or "" for f in firsts]
    ended = bool(firsts) and firsts[-1].get("finish_reason") is not None
    finals = [i for i, f in enumerate(firsts) if f.get("finish_reason") is not None]
    if finals and finals[0] + 1 != len(chunks):
        return {"type": "stream:second-end", "after_parts": finals[0],
                "message": f"the final chunk is chunk {finals[0]} of {len(chunks)}, then: "
                + "; ".join(c[:120] for c in contents[finals[0] + 1:])}
    for i, text in enumerate(contents):
        if text.startswith(ERROR_CHUNK):
            if i + 2 != len(chunks) or not ended:
                return {"type": "stream:no-end", "after_parts": i,
                        "message": f"the error chunk is chunk {i} of {len(chunks)}, then "
                        f"finish_reason {firsts[-1].get('finish_reason')!r}: {text[:200]}"}
            text = text[len(ERROR_CHUNK):]
            for prefix, kind_name, whole in ERROR_TEXT_KINDS:
                if text.startswith(prefix):
                    message = text if whole else text[len(prefix):]
                    return {"type": "stream:" + kind_name, "message": message[:300],
                            "after_parts": i}
            return {"type": "stream:other", "message": text[:300], "after_parts": i}
    if err is not None:
        return raised(err, len(chunks))
    if not ended:
        return {"type": "stream:no-end", "after_parts": len(chunks),
                "message": f"no final chunk after {len(chunks)} chunks"}
    return {"type": "answer", "text": "".join(contents)}


def call_outcome(raw):
    return {"type": "answer", "text": json.loads(raw)["text"]}


def session_outcome(raw):
    parts, err, refused = raw
    parts = [json.loads(p) for p in parts]
    if err is not None:
        return raised(err, len(parts))
    finals = [p for p in parts if "Finish" in p]
    if not finals:
        return {"type": "stream:no-end", "after_parts": len(parts),
                "message": "the session ended without its Finish part or an error, after: "
                + (", ".join(next(iter(p)) for p in parts) or "nothing")
                + (f" (its audio refused: {refused})" if refused else "")}
    return {"type": "answer", "text": finals[-1]["Finish"]["text"]}


# --- the kinds ------------------------------------------------------------------------------------
# Each: `scope`; `run(arm)`, the armed operation, which calls arm() where its count starts and
# returns what welko gave; `outcome(raw)`, read once the count is stopped; `expect`, the text of
# a whole answer; `follow_ups`, two operations whose outcomes must be whole answers.

def plain_call():
    return call_outcome(model.generate_text(HI, OPTS))


def plain_stream():
    return stream_outcome(drain(model.stream_text(HI, OPTS)))


class WarmCall:
    scope, expect = THREAD, "ok"
    follow_ups = ((plain_call, "ok"), (plain_call, "ok"))
    outcome = staticmethod(call_outcome)

    def run(self, arm):
        arm()
        return model.generate_text(HI, OPTS)


class WarmStream:
    scope, expect = THREAD, "ok"
    follow_ups = ((plain_stream, "ok"), (plain_stream, "ok"))
    outcome = staticmethod(stream_outcome)

    def run(self, arm):
        arm()
        return drain(model.stream_text(HI, OPTS))


BIG_PROMPT = json.dumps(BIG_MARK)
BIG_TEXT = big_stream_text() if KIND == "pause_resume" else None


def whole_big_text(out):
    # A 6 MB text stays out of the records: "whole", or how much of it came.
    if out["type"] == "answer":
        got = out["text"]
        out["text"] = "whole" if got == BIG_TEXT else f"{len(got)} of {len(BIG_TEXT)} characters"
    return out


def big_stream():
    return whole_big_text(stream_outcome(drain(model.stream_text(BIG_PROMPT, OPTS))))


class PauseResume:
    """A stream of about 6 MB, read as fast as it comes: the transfer pauses when its buffer is
    full and is resumed as it drains. Only allocations inside curl_easy_pause count."""
    scope, expect = PAUSE, "whole"
    follow_ups = ((big_stream, "whole"), (plain_stream, "ok"))

    def run(self, arm):
        arm()
        return drain(model.stream_text(BIG_PROMPT, OPTS))

    @staticmethod
    def outcome(raw):
        return whole_big_text(stream_outcome(raw))


HOLD_PROMPT = json.dumps(HOLD_MARK)
# Well past the moment the held stream's rest arrives.
SETTLE_S = 3 * HOLD_REST_MS / 1000


class Drop:
    """A stream whose server holds it open, dropped by `del` after its first part, once the rest
    of what the server sent has arrived unread (a drop then runs the stream's socket handlers): the
    count covers the drop alone. Each N in a process of its own (forked), whose first stream it
    is: what a drop meets depends on what the thread's earlier streams left, and a fresh process
    meets the same at every N."""
    scope, expect = THREAD, "dropped"
    fresh_process = True
    follow_ups = ((plain_stream, "ok"), (plain_call, "ok"))

    def run(self, arm):
        box = [iter(model.stream_text(HOLD_PROMPT, OPTS))]
        next(box[0])
        time.sleep(SETTLE_S)
        arm()
        box.clear()  # the last reference: the iterator is dropped here
        return None

    @staticmethod
    def outcome(raw):
        return {"type": "answer", "text": "dropped"}


class DropByBreak(Drop):
    """As Drop, the stream left by a `break` out of the loop that reads it, on the warm thread
    (whose earlier streams left their engines and connections for the next)."""
    fresh_process = False
    follow_ups = ((plain_call, "ok"), (plain_stream, "ok"))

    def run(self, arm):
        for _ in model.stream_text(HOLD_PROMPT, OPTS):
            time.sleep(SETTLE_S)
            arm()
            break
        return None


class TransportCall:
    """A call on a thread that has no multi handle of its own (curl_multi_init refused): its
    transfer goes to the transport thread's engine. Every thread counts."""
    scope, expect = PROCESS, "ok"
    follow_ups = ((plain_call, "ok"), (plain_call, "ok"))
    outcome = staticmethod(call_outcome)
    on_own_thread = True

    def run(self, arm):
        arm()
        return model.generate_text(HI, OPTS)


class TransportStream(TransportCall):
    follow_ups = ((plain_stream, "ok"), (plain_stream, "ok"))
    outcome = staticmethod(stream_outcome)

    def run(self, arm):
        arm()
        return drain(model.stream_text(HI, OPTS))


class Recording:
    """A warm call with file recording on; the count runs until the recorder's thread has
    written the call (recording_flush), on every thread. A record lost for lack of memory may be
    reported by the RuntimeWarning that reports lost records; every line written must read as
    JSON."""
    scope, expect = PROCESS, "ok"
    follow_ups = ((plain_call, "ok"), (plain_call, "ok"))
    outcome = staticmethod(call_outcome)

    def __init__(self):
        self.dir = os.path.join(os.environ["FAIL_NTH_ALLOC_TMP"], f"rec-{os.getpid()}")
        welko.init_recording(self.dir)
        self.read_to = {}

    def run(self, arm):
        arm()
        try:
            return model.generate_text(HI, OPTS)
        finally:
            welko.recording_flush()

    def check(self, out):
        """After the follow-ups: the lines written since the last check, each JSON."""
        welko.recording_flush()
        bad, lines = [], 0
        for name in sorted(os.listdir(self.dir)):
            path = os.path.join(self.dir, name)
            with open(path, "rb") as f:
                f.seek(self.read_to.get(path, 0))
                new = f.read()
            end = new.rfind(b"\n") + 1  # a line still being written is read next time
            self.read_to[path] = self.read_to.get(path, 0) + end
            for line in new[:end].splitlines():
                lines += 1
                try:
                    json.loads(line)
                except ValueError as e:
                    bad.append(f"{name}: {e}: {line[:120]!r}")
        out["recorded_lines"] = lines
        if bad:
            out["bad_recording"] = bad[:3]


class Moa:
    scope, expect = THREAD, "ok"
    outcome = staticmethod(call_outcome)

    def __init__(self):
        self.moa = welko.moa([model, model], model)
        self.follow_ups = ((self.call, "ok"), (self.call, "ok"))

    def call(self):
        return call_outcome(self.moa.generate_text(HI, OPTS))

    def run(self, arm):
        arm()
        return self.moa.generate_text(HI, OPTS)


class Transcription:
    """A live transcription session (start, two audio pushes, the end of input, every part, close)
    against the peer's WebSocket server; every thread counts (the session runs on the pool)."""
    scope, expect = PROCESS, TRANSCRIPT
    outcome = staticmethod(session_outcome)
    SESSION_OPTS = json.dumps({"timeout": {"total_ms": TOTAL_MS}})

    def __init__(self):
        self.model = welko.openai_transcription("sk-test", "gpt-realtime-whisper",
                                                base_url=WS_URL + "/v1")
        self.follow_ups = ((self.session, TRANSCRIPT), (self.session, TRANSCRIPT))

    def session(self):
        return session_outcome(self.run(lambda: None))

    def run(self, arm):
        arm()
        s = welko.start_transcription_session(self.model, self.SESSION_OPTS)
        refused = None
        try:
            s.push_audio(b"\x00\x01" * 240)
            s.push_audio(b"\x02\x03" * 240)
            s.input_done()
        except welko.OtherError as e:
            # A session that has already ended refuses audio; its own error comes from next_part.
            if str(e) not in ("session ended", "audio input already finished"):
                raise
            refused = str(e)
        parts, err = [], None
        try:
            # Past the session's total time-out: a session that never ends shows as that time-out.
            while (p := s.next_part(2 * TOTAL_MS)) is not None:
                parts.append(p)
        except BaseException as e:
            err = e
        s.close()
        del s
        return parts, err, refused


class Router:
    """A blocking call of a router over two children: the first refused (503), the second
    answers, so that every call falls back."""
    scope, expect = THREAD, "ok"
    outcome = staticmethod(call_outcome)

    def __init__(self):
        refusing = welko.openai("sk-test", REFUSE_MODEL, base_url=URL + "/v1")
        self.router = welko.router([refusing, model])
        self.follow_ups = ((self.call, "ok"), (self.call, "ok"))

    def call(self):
        return call_outcome(self.router.generate_text(HI, OPTS))

    def run(self, arm):
        arm()
        return self.router.generate_text(HI, OPTS)


OBJECT_OPTS = json.dumps({"max_retries": 0, "timeout": {"total_ms": TOTAL_MS}, "response_format": {
    "Json": {"schema": {"type": "object", "properties": {"greeting": {"type": "string"}}},
             "name": "greeting"}}})


def object_outcome(raw):
    got = json.loads(raw)["object"]
    return {"type": "answer", "text": "whole" if got == CANNED_OBJECT else json.dumps(got)}


class Object:
    """generate_object: the canned server's JSON object, parsed."""
    scope, expect = THREAD, "whole"
    outcome = staticmethod(object_outcome)

    def __init__(self):
        self.follow_ups = ((self.call, "whole"), (self.call, "whole"))

    def call(self):
        return object_outcome(self.run(lambda: None))

    def run(self, arm):
        arm()
        return model.generate_object(HI, OBJECT_OPTS)


def openai_chunks():
    return chunk_outcome(drain(model.stream_text_as_openai(HI, OPTS)))


def openai_completion():
    return {"type": "answer",
            "text": json.loads(model.generate_text_as_openai(HI, OPTS))["choices"][0]["message"]
            ["content"]}


class AsOpenAI:
    """stream_text_as_openai, its text put back together from the chunks; then the same and a
    generate_text_as_openai."""
    scope, expect = THREAD, "ok"
    follow_ups = ((openai_chunks, "ok"), (openai_completion, "ok"))
    outcome = staticmethod(chunk_outcome)

    def run(self, arm):
        arm()
        return drain(model.stream_text_as_openai(HI, OPTS))


EMBED_VALUES = ["first text", "second"]
# The canned server's vector: the input's length, its word count, and 1.
EMBED_EXPECT = [[float(len(v)), float(len(v.split())), 1.0] for v in EMBED_VALUES]


def embed_outcome(raw):
    got = json.loads(raw)["embeddings"]
    return {"type": "answer", "text": "whole" if got == EMBED_EXPECT else json.dumps(got)}


class Embeddings:
    scope, expect = THREAD, "whole"
    outcome = staticmethod(embed_outcome)

    def __init__(self):
        self.model = welko.openai_embedding("sk-test", "text-embedding-3-small",
                                            base_url=URL + "/v1")
        self.follow_ups = ((self.call, "whole"), (self.call, "whole"))

    def call(self):
        return embed_outcome(self.run(lambda: None))

    def run(self, arm):
        arm()
        return self.model.embed(json.dumps(EMBED_VALUES))


class Ring(WarmCall):
    """A warm call with in-memory recording on, and the ring's flush after it (which moves the
    call's record into the ring, pushing the oldest out: the ring holds 4). The ring has no reader
    from Python: its flush is the last of its work a call can reach. A record lost for lack of
    memory may be reported by the RuntimeWarning that reports lost records."""

    def __init__(self):
        welko.init_recording_ring(cap=4)

    def run(self, arm):
        arm()
        try:
            return model.generate_text(HI, OPTS)
        finally:
            welko.recording_flush()


SESSION_OPTS = json.dumps({"max_retries": 0, "timeout": {"total_ms": TOTAL_MS},
                           "session_id": "sweep"})


def session_steps(calls):
    return [c["step"] for c in json.loads(calls)]


class Sessions:
    """A call with a session id under the session store (and the inferer, which remembers the
    prompt), then the session's calls read back: JSON, its steps in order. A follow-up's call must
    be registered as a step past the last before it (not always the next: a registration that the
    armed call lost for memory may have taken its step number with it; the store keeps what it
    can, and the next call's registration is what must not fail)."""
    scope, expect = THREAD, "ok"

    def __init__(self):
        welko.init_session_store()
        welko.init_session_infer(True)
        self.follow_ups = ((self.call, "ok"), (self.call, "ok"))

    @staticmethod
    def outcome(raw, after=None):
        text, calls = raw
        steps = session_steps(calls)
        out = {"type": "answer", "text": json.loads(text)["text"]}
        if steps != sorted(set(steps)) or (after is not None and not steps[-1:] > [after]):
            out["text"] += f" (the session's last steps {steps[-3:]}, the step before {after})"
        return out

    def call(self):
        before = session_steps(welko.session_calls("sweep"))
        return self.outcome(self.run(lambda: None), after=max(before, default=-1))

    def run(self, arm):
        arm()
        return model.generate_text(HI, SESSION_OPTS), welko.session_calls("sweep")


class Trace:
    """A call through a traced model, then its trace store read back (emptied before each call,
    outside the count): every line must read as JSON, and a follow-up's call must be its one
    record."""
    scope, expect = THREAD, "ok"

    def __init__(self):
        self.traced = model.trace()
        self.follow_ups = ((self.call, "ok"), (self.call, "ok"))

    @staticmethod
    def outcome(raw, exactly_one=False):
        text, export = raw
        records = [json.loads(line) for line in export.splitlines()]
        out = {"type": "answer", "text": json.loads(text)["text"]}
        if len(records) > 1 or (exactly_one and len(records) != 1):
            out["text"] += f" ({len(records)} trace records)"
        return out

    def call(self):
        return self.outcome(self.run(lambda: None), exactly_one=True)

    def run(self, arm):
        self.traced.trace_clear()
        arm()
        return self.traced.generate_text(HI, OPTS), self.traced.trace_export_jsonl()


class BodyLogging(WarmCall):
    """A warm call with every log line on, request and response bodies included. The lines go to
    the child's standard error, which the test keeps in a file (and leaves out of a death's
    detail)."""

    def __init__(self):
        os.environ["WELKO_LOG_BODY"] = "1"  # read at every call
        os.environ["NO_COLOR"] = "1"
        welko.init_logging("trace")


class VendorStream:
    """A stream of another vendor's protocol, answered by the canned server's replies."""
    scope, expect = THREAD, CANNED_TEXT
    outcome = staticmethod(stream_outcome)

    def __init__(self):
        self.model = self.make()
        self.follow_ups = ((self.stream, CANNED_TEXT), (self.stream, CANNED_TEXT))

    def stream(self):
        return stream_outcome(self.run(lambda: None))

    def run(self, arm):
        arm()
        return drain(self.model.stream_text(HI, OPTS))


class AnthropicStream(VendorStream):
    @staticmethod
    def make():
        return welko.anthropic("sk-test", "claude-sonnet-4-5", base_url=URL + "/v1")


class BedrockStream(VendorStream):
    @staticmethod
    def make():
        return welko.bedrock("AKIDSWEEP", "sweep-secret", "us-east-1",
                             "anthropic.claude-3-haiku-20240307-v1:0", base_url=URL)


class CohereStream(VendorStream):
    @staticmethod
    def make():
        return welko.cohere("sk-test", "command-a-03-2025", base_url=URL + "/v2")


class NewThread(WarmCall):
    fresh_thread = True


class NewProcess(WarmCall):
    fresh_process = True


KINDS = {
    "warm_call": WarmCall, "warm_stream": WarmStream, "new_thread": NewThread,
    "new_process": NewProcess, "pause_resume": PauseResume, "drop": Drop,
    "drop_by_break": DropByBreak, "transport_call": TransportCall,
    "transport_stream": TransportStream, "recording": Recording, "moa": Moa,
    "transcription": Transcription, "router": Router, "object": Object, "as_openai": AsOpenAI,
    "embeddings": Embeddings, "ring": Ring, "sessions": Sessions, "trace": Trace,
    "body_logging": BodyLogging, "anthropic_stream": AnthropicStream,
    "bedrock_stream": BedrockStream, "cohere_stream": CohereStream,
}


# --- one N ----------------------------------------------------------------------------------------

def guarded(op):
    try:
        return op()
    except BaseException as e:
        return raised(e)


def armed(kind, n, out):
    """Runs the armed operation. A name of its own, so that a traceback says a death or a hang was
    in it."""
    def arm():
        out["t0"] = time.monotonic()
        shim.arm(n, kind.scope)
    return kind.run(arm)


def follow_up(op_and_expect):
    op, expect = op_and_expect
    return dict(guarded(op), expect=expect)


def one(kind, n):
    out = {"n": n, "expect": kind.expect}
    started = time.monotonic()
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: unraisable.append(type(u.exc_value).__name__)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            raw, err = armed(kind, n, out), None
        except BaseException as e:
            raw, err = None, e
        out["counted"], failed = shim.disarm()
        out["elapsed"] = round(time.monotonic() - out.pop("t0", time.monotonic()), 3)
        out["fired"] = failed > 0
        out["elsewhere"] = shim.counted_elsewhere()
        out["pauses"] = shim.pauses()
        sys.unraisablehook = old_hook
        if err is not None:
            out["armed"] = raised(err)
        else:
            try:
                out["armed"] = kind.outcome(raw)
            except BaseException as e:
                out["armed"] = raised(e)
        if unraisable:
            out["armed"] = {"type": "unraisable:" + unraisable[0],
                            "message": "an exception out of a destructor, printed and lost"}
        out["follow"] = [follow_up(op) for op in kind.follow_ups]
        if hasattr(kind, "check"):
            kind.check(out)
    out["took"] = round(time.monotonic() - started, 3)
    lost = [str(w.message) for w in seen if issubclass(w.category, RuntimeWarning)]
    if lost:
        out["warnings"] = lost[:2]
    return out


def on_fresh_thread(kind, n):
    box = {}
    t = threading.Thread(target=lambda: box.update(out=one(kind, n)))
    t.start()
    t.join()
    return box.get("out") or {"n": n, "lost": True}


ERR_PATH = os.path.join(os.environ["FAIL_NTH_ALLOC_TMP"], f"{os.getpid()}.stderr")


def in_fresh_process(kind, n):
    # A process of its own per N, forked from this one: a forked child leaves the parent's
    # engines, contexts and connections alone and makes its own, so the armed operation meets
    # what a process's first one does (for the first call of a process, this one has made none),
    # and one that dies takes only its own N along.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            fd = os.open(ERR_PATH, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(fd, 2)
            faulthandler.enable(all_threads=True)
            faulthandler.dump_traceback_later(WATCH_S, exit=True)
            os.write(w, json.dumps(on_fresh_thread(kind, n)).encode())
        finally:
            os._exit(0)
    os.close(w)
    data, killed = b"", False
    # The child's own watch ends a hang; this one is for a child that the watch cannot end.
    until = time.monotonic() + WATCH_S + 10
    while True:
        ready, _, _ = select.select([r], [], [], max(0, until - time.monotonic()))
        if not ready:
            os.kill(pid, signal.SIGKILL)
            killed = True
            break
        chunk = os.read(r, 65536)
        if not chunk:
            break
        data += chunk
    os.close(r)
    _, status = os.waitpid(pid, 0)
    if data:
        return json.loads(data)
    with open(ERR_PATH, errors="replace") as f:
        return {"n": n, "died": os.waitstatus_to_exitcode(status), "killed": killed, "pid": pid,
                "stderr": f.read()[-4000:]}


def emit(record):
    print(json.dumps(record), flush=True)


def main():
    kind = KINDS[KIND]()
    run_one = in_fresh_process if getattr(kind, "fresh_process", False) else (
        on_fresh_thread if getattr(kind, "fresh_thread", False) else one)
    if getattr(kind, "on_own_thread", False):
        # From here on this thread has no multi handle: each of its transfers goes to the
        # transport thread's engine (the refusal stands for the follow-ups too).
        shim.refuse_multi(1)
    if KIND != "new_process":
        # Warm-up: the engine of this thread, its connection, the module's state.
        warm = [dict(guarded(lambda: kind.outcome(kind.run(lambda: None))), expect=kind.expect)]
        warm += [follow_up(op) for op in kind.follow_ups]
        if any(w.get("text") != w["expect"] for w in warm):
            sys.exit(f"warm-up failed: {warm}")
    if getattr(kind, "on_own_thread", False) and shim.multi_refused() == 0:
        sys.exit("the thread's transfers did not go to the transport thread's engine")
    base = run_one(kind, 0)
    if "died" in base or base.get("lost"):
        sys.exit(f"the baseline did not finish: {base}")
    emit({"baseline": base["counted"], "elsewhere": base.get("elsewhere", 0),
          "pauses": base.get("pauses", 0), "outcome": base.get("armed")})
    deadline = time.monotonic() + BUDGET_S
    n = N
    # Only now: the warm-up and the baseline ran with memory that comes back.
    shim.persist(1 if PERSISTENT else 0)
    while time.monotonic() < deadline:
        emit({"begin": n})
        # A forked process has its own watch: a watch thread here would be copied into it half
        # alive, and the child's own watch would wait for it for ever.
        if run_one is not in_fresh_process:
            faulthandler.dump_traceback_later(WATCH_S, exit=True)
        out = run_one(kind, n)
        faulthandler.cancel_dump_traceback_later()
        emit(out)
        n += STEP


def on_worker_thread():
    # main() on a thread of its own; its exit becomes the process's (sys.exit in a thread ends
    # only that thread). A call of this thread first builds the transport thread's engine, which
    # the worker's transfers then go to.
    first = guarded(plain_call)
    if first != {"type": "answer", "text": "ok"}:
        sys.exit(f"the first call failed: {first}")
    ended = {}

    def body():
        try:
            main()
        except SystemExit as e:
            ended["code"] = e.code
    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    if "code" in ended:
        sys.exit(ended["code"])


def many_threads():
    """The many-threads row (alloc_sweep_threads.py), KIND "threads:<K>:<the peer's gate port>"."""
    import alloc_sweep_threads as many
    _, k, gate_port = KIND.split(":")
    control = many.Control(int(gate_port))
    # The silent streams wait out the whole point: a total time-out well past it.
    opts = json.dumps({"max_retries": 0, "timeout": {"total_ms": 4 * TOTAL_MS}})

    def follow_stream():
        parts = list(model.stream_text(HI, OPTS))
        return stream_outcome(lambda: (parts, None))

    helpers = (lambda: dict(guarded(plain_call), expect="ok"),
               lambda: dict(guarded(follow_stream), expect="ok"),
               many.armed_outcome(stream_outcome, call_outcome, raised))

    def point(n):
        return many.run_point(shim, control, model, opts, int(k), n, helpers)

    warm = guarded(plain_call)
    if warm != {"type": "answer", "text": "ok"}:
        sys.exit(f"warm-up failed: {warm}")
    base = point(0)
    emit({"baseline": base["counted"], "elsewhere": 0, "pauses": 0, "outcome": base["threads"][0]})
    shim.persist(1)
    deadline = time.monotonic() + BUDGET_S
    n = N
    while time.monotonic() < deadline:
        emit({"begin": n})
        faulthandler.dump_traceback_later(WATCH_S, exit=True)
        out = point(n)
        faulthandler.cancel_dump_traceback_later()
        emit(out)
        n += STEP


faulthandler.enable(all_threads=True)
if KIND.startswith("threads:"):
    many_threads()
elif getattr(KINDS[KIND], "on_own_thread", False):
    on_worker_thread()
else:
    main()
