"""A scripted provider upstream on 127.0.0.1, for the provider tests and the demo.

Each request takes the next scripted `Reply`, or, when none is queued, the
route's default answer: an OpenAI-compatible chat completion (JSON, or
server-sent events when the body asks for a stream) or an Anthropic message.
Every request is recorded with its method, lower-cased headers and JSON body,
and every peer that hangs up while a reply is still being written or held open
is counted, so tests can see a cancelled call close its connection, and so
are the connections open at once. Given a certificate and key, the upstream
speaks TLS.
"""

import json
import queue
import select
import socket
import ssl
import threading
import time
import zlib
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USAGE = {
    "prompt_tokens": 1117,
    "completion_tokens": 46,
    "total_tokens": 1163,
    "prompt_tokens_details": {"cached_tokens": 1024},
    "completion_tokens_details": {"reasoning_tokens": 0},
}


def openai_completion(content="Hello!", model="gpt-test", usage=None, **extra):
    body = {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                     "finish_reason": "stop"}],
        "usage": USAGE if usage is None else usage,
    }
    body.update(extra)
    return body


def openai_chunks(words=("Hel", "lo"), model="gpt-test", usage=None):
    """Server-sent event frames of an OpenAI-compatible stream, [DONE] last."""
    frames = []
    for i, word in enumerate(words):
        delta = {"role": "assistant", "content": word} if i == 0 else {"content": word}
        frames.append({"id": "chatcmpl-1", "object": "chat.completion.chunk", "model": model,
                       "choices": [{"index": 0, "delta": delta, "finish_reason": None}]})
    frames.append({"id": "chatcmpl-1", "object": "chat.completion.chunk", "model": model,
                   "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    frames.append({"id": "chatcmpl-1", "object": "chat.completion.chunk", "model": model,
                   "choices": [], "usage": USAGE if usage is None else usage})
    return [sse(f) for f in frames] + [b"data: [DONE]\n\n"]


def anthropic_message(text="Hi there.", model="claude-test"):
    return {
        "id": "msg_01", "type": "message", "role": "assistant", "model": model,
        "content": [{"type": "text", "text": text}], "stop_reason": "end_turn",
        "usage": {"input_tokens": 2095, "cache_creation_input_tokens": 1200,
                  "cache_read_input_tokens": 18000, "output_tokens": 503},
    }


def anthropic_chunks(words=("Hi", " there."), model="claude-test"):
    events = [("message_start", {"type": "message_start", "message": {
        "id": "msg_01", "type": "message", "role": "assistant", "model": model, "content": [],
        "usage": {"input_tokens": 2095, "cache_read_input_tokens": 18000,
                  "cache_creation_input_tokens": 1200, "output_tokens": 1}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": {"type": "text", "text": ""}})]
    for word in words:
        events.append(("content_block_delta", {"type": "content_block_delta", "index": 0,
                                               "delta": {"type": "text_delta", "text": word}}))
    events += [("content_block_stop", {"type": "content_block_stop", "index": 0}),
               ("message_delta", {"type": "message_delta",
                                  "delta": {"stop_reason": "end_turn"},
                                  "usage": {"output_tokens": 503}}),
               ("message_stop", {"type": "message_stop"})]
    return [b"event: " + name.encode() + b"\n" + sse(data) for name, data in events]


def sse(value):
    return b"data: " + json.dumps(value).encode() + b"\n\n"


@dataclass
class Reply:
    """One scripted answer. `chunks` streams the body (bytes, or a float to
    pause that many seconds); `hold` keeps the connection open afterwards until
    the peer hangs up or the seconds pass; `delay` waits before the head;
    `abort` cuts the connection after the chunks instead of ending the body;
    `close_delimited` answers HTTP/1.0-style, the chunks without a length or
    chunked framing, so that only closing the connection ends the body;
    `encoding` ("gzip" or "deflate") compresses the body, or the chunks with a
    flush after each, as a server streaming compressed events does. A `status`
    below 200 (an unsolicited 101, say) ends the exchange: the head, then `body`
    as raw bytes that are not HTTP, then the connection closes."""
    status: int = 200
    body: object = None
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    chunks: list = None
    hold: float = 0.0
    abort: bool = False
    close_delimited: bool = False
    encoding: str = None


@dataclass
class Request:
    path: str
    headers: dict
    body: object
    method: str = "POST"


def peer_closed(sock):
    """Whether the peer of a plain connection has closed it (a TLS one is taken
    as open): its end of stream waits to be read."""
    if isinstance(sock, ssl.SSLSocket):
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


class Upstream:
    def __init__(self, tls=None, delay=0.0, delays=None):
        """`tls`: a (certificate file, key file) pair of PEM files; `delay`: the
        seconds each default answer waits before its head; `delays`: seconds by
        path prefix, for the default answers to the paths that start with one
        (the first that matches) instead of `delay`."""
        self.replies = queue.Queue()
        self.requests = []
        self.disconnects = 0
        self.delay = delay
        self.delays = dict(delays or {})
        self.most_connections = 0
        self.sockets = set()  # the connections whose handlers have not ended
        self.arrived = threading.Condition()
        upstream = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # A reply goes out in several writes (head, body, chunks); with
            # Nagle's algorithm on, a reused connection holds each reply for the
            # client's delayed ACK.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = raw
                headers = {k.lower(): v for k, v in self.headers.items()}
                with upstream.arrived:
                    upstream.requests.append(Request(self.path, headers, body, self.command))
                    upstream.arrived.notify_all()
                try:
                    reply = upstream.replies.get_nowait()
                except queue.Empty:
                    reply = upstream.default_reply(self.path, body)
                    reply.delay = upstream.delay_for(self.path)
                try:
                    upstream.answer(self, reply)
                except (BrokenPipeError, ConnectionResetError):
                    upstream.hung_up()
                    self.close_connection = True

            do_GET = do_POST  # where a redirect turned the POST into a GET

        class Server(ThreadingHTTPServer):
            request_queue_size = 1024  # many calls connect at once
            daemon_threads = True

            def handle_error(self, request, client_address):
                upstream.hung_up()  # a peer that went away mid-reply; nothing to print

            def process_request(self, request, client_address):
                with upstream.arrived:
                    upstream.sockets.add(request)
                    if len(upstream.sockets) > upstream.most_connections:
                        # A handler sees its peer's close only when its thread
                        # next runs, which a busy process puts off: a new high
                        # counts only the connections still open at the peer.
                        upstream.most_connections = max(
                            upstream.most_connections,
                            sum(1 for s in upstream.sockets if not peer_closed(s)))
                super().process_request(request, client_address)

            def shutdown_request(self, request):
                super().shutdown_request(request)
                with upstream.arrived:
                    upstream.sockets.discard(request)
                    upstream.arrived.notify_all()

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        scheme = "http"
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.root = f"{scheme}://127.0.0.1:{self.port}"
        self.url = f"{self.root}/v1"
        # shutdown() returns once the serve loop next looks at its flag, which it
        # does once per poll interval: the default half second would hold up the
        # end of every test that uses the stub.
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.01},
                                       daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def script(self, *replies):
        for reply in replies:
            self.replies.put(reply)
        return self

    def wait_requests(self, count, timeout=10.0):
        with self.arrived:
            return self.arrived.wait_for(lambda: len(self.requests) >= count, timeout)

    def wait_disconnects(self, count, timeout=10.0):
        with self.arrived:
            return self.arrived.wait_for(lambda: self.disconnects >= count, timeout)

    def delay_for(self, path):
        for prefix, seconds in self.delays.items():
            if path.startswith(prefix):
                return seconds
        return self.delay

    def hung_up(self):
        with self.arrived:
            self.disconnects += 1
            self.arrived.notify_all()

    @staticmethod
    def default_reply(path, body):
        streaming = isinstance(body, dict) and body.get("stream") is True
        model = body.get("model", "m") if isinstance(body, dict) else "m"
        if path.endswith("/messages"):
            if streaming:
                return Reply(chunks=anthropic_chunks(model=model))
            return Reply(body=anthropic_message(model=model))
        if streaming:
            return Reply(chunks=openai_chunks(model=model))
        return Reply(body=openai_completion(model=model))

    def answer(self, handler, reply):
        sock = handler.connection
        if reply.delay and self.wait_for_hangup(sock, reply.delay):
            self.hung_up()
            handler.close_connection = True
            return
        if reply.status < 200:
            handler.send_response(reply.status)
            for name, value in reply.headers.items():
                handler.send_header(name, value)
            handler.end_headers()
            handler.wfile.write(reply.body or b"")
            handler.wfile.flush()
            handler.close_connection = True
            return
        if reply.close_delimited:
            handler.protocol_version = "HTTP/1.0"
        handler.send_response(reply.status)
        for name, value in reply.headers.items():
            handler.send_header(name, value)
        compressor = None
        if reply.encoding is not None:
            handler.send_header("content-encoding", reply.encoding)
            compressor = zlib.compressobj(wbits=31 if reply.encoding == "gzip" else 15)
        if reply.chunks is None:
            body = reply.body
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            if isinstance(body, str):
                body = body.encode()
            body = body or b""
            if compressor is not None:
                body = compressor.compress(body) + compressor.flush()
            handler.send_header("content-type", "application/json")
            handler.send_header("content-length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
            handler.wfile.flush()
        else:
            handler.send_header("content-type", "text/event-stream")
            if not reply.close_delimited:
                handler.send_header("transfer-encoding", "chunked")
            handler.end_headers()
            handler.wfile.flush()
            chunks = reply.chunks
            if compressor is not None:
                chunks = [c if isinstance(c, (int, float))
                          else compressor.compress(c) + compressor.flush(zlib.Z_SYNC_FLUSH)
                          for c in chunks] + [compressor.flush()]
            for chunk in chunks:
                if isinstance(chunk, (int, float)):
                    if self.wait_for_hangup(sock, chunk):
                        raise BrokenPipeError
                    continue
                if reply.close_delimited:
                    handler.wfile.write(chunk)
                else:
                    handler.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                handler.wfile.flush()
            if reply.hold and self.wait_for_hangup(sock, reply.hold):
                raise BrokenPipeError
            if reply.abort:
                handler.close_connection = True
                sock.shutdown(socket.SHUT_RDWR)
                return
            if reply.close_delimited:
                handler.close_connection = True  # the server closes it on return
                return
            handler.wfile.write(b"0\r\n\r\n")
            handler.wfile.flush()
        if reply.hold and reply.chunks is None and self.wait_for_hangup(sock, reply.hold):
            raise BrokenPipeError

    @staticmethod
    def wait_for_hangup(sock, seconds):
        """Waits `seconds`; True as soon as the peer closes the connection."""
        until = time.monotonic() + seconds
        while True:
            left = until - time.monotonic()
            if left <= 0:
                return False
            readable, _, _ = select.select([sock], [], [], min(left, 0.05))
            if readable:
                try:
                    if sock.recv(1, socket.MSG_PEEK) == b"":
                        return True
                except OSError:
                    return True
                time.sleep(min(left, 0.01))  # a pipelined request: not a hang-up
