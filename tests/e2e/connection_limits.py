#!/usr/bin/env python3
"""rq7-update against a server on loopback that allows only a few connections at once from
it and turns every further one away: resets it, refuses it, closes it without an answer, or
leaves it waiting in its listen queue. The tool goes on with the connections it has; no file
fails for it. Also a busy server that asks the tool to come back later (Retry-After), and one
that closes kept connections when they are used again. One table row per way."""

import email.utils
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cli_stock_server import SERIAL, content, snapshot  # noqa: E402
import suite_result  # noqa: E402

CLI = None
CONNECTIONS = 6
# A retry pause long enough for the server to take a closed connection off its count.
OPTIONS = ["--stall-timeout", "10", "--retry-pause", "0.2", "--connect-timeout", "10",
           f"--connections={CONNECTIONS}"]
DONE = "Done !"
NOT_EVERYTHING = "Not everything was updated !"
BROKE_OFF = "the download from the server SERVER broke off"

# 20 files, small and large, so that several are asked for while others still arrive; the
# first is large, so that the files after it cannot all follow it on its connection.
ENTRIES = [f"Instructions/manual {i:02}.pdf" if i % 3 else f"DB/table {i:02}.db"
           for i in range(20)]
FILES = {entry: content(2000 + ((19 - i) * 37000) % 400000, 100 + i)
         for i, entry in enumerate(ENTRIES)}
LIST = "".join(f"{entry}\r\n" for entry in ENTRIES).encode()
LIST_PATH = "DATA/FILELIST.TXT"


# ---- The server ----

def read_head(sock, buffer):
    """One request's head from sock, and what came after it; None when the peer closed."""
    while b"\r\n\r\n" not in buffer:
        data = sock.recv(65536)
        if not data:
            return None, b""
        buffer += data
    head, rest = buffer.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def reset(sock):
    """Closes with a reset instead of a clean end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def peer_gone(sock):
    """Whether the client has closed this connection (its end has arrived, unread)."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        return bool(readable) and sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except (OSError, ValueError):  # closed here meanwhile
        return True


class LimitedServer:
    """Serves the files on at most `allowed` connections at once; a further connection
    is turned away as `extra` says: "reset" at once, "reset_after_request" once its request
    has come, "close" cleanly once its request has come, "503" or "429": that answer, then
    closed, "refuse": while `allowed` are open nobody listens, so a connect is refused,
    "queue": it is not accepted until a served one has closed, and waits in the listen queue
    meanwhile (a server with `allowed` workers). `allowed_paths`, when given, are the only
    paths answered: a request for any other is reset after it came. `busy`, when given, is
    (status, Retry-After) for the first request of each file: that answer, on a connection
    kept open. `closes_after`, when given, is (n, how): a connection answers n requests and
    then ends the next one without a word, "close" cleanly, "reset", or "silent": it never
    answers and never ends (its far end is gone)."""

    def __init__(self, routes, allowed, extra, allowed_paths=None, validators=None,
                 for_good=False, busy=None, closes_after=None):
        self.routes = routes  # path without the leading "/" -> bytes
        self.allowed = allowed
        self.extra = extra
        self.allowed_paths = allowed_paths
        # What a file's answer carries to be asked with next time: "etag", "date" (only a
        # Last-Modified) or nothing.
        self.validators = validators
        self.bodies = 0  # files' bodies sent
        # The first `allowed` connections are the only ones ever served, closed or not.
        self.for_good = for_good
        self.served_ever = 0
        self.lock = threading.Lock()
        self.served = set()  # sockets of the connections being served
        self.open = set()  # sockets open at the server, served or being turned away
        self.peak = 0
        self.accepted = 0
        self.turned_away = 0
        self.asked = {}  # path -> how many requests for it arrived
        self.times = {}  # path -> when each request for it arrived
        self.busy = busy
        self.closes_after = closes_after
        self.dropped_on_reuse = 0  # requests ended without a word on a kept connection
        self.listener = None
        self.port = 0
        self.running = True
        self.listen()
        self.thread = threading.Thread(target=self.accept_loop, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def listen(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind(("127.0.0.1", self.port))
        except OSError:
            # The port may be busy for a moment while nobody listened on it; a run that
            # cannot connect then fails the row.
            listener.close()
            return
        listener.listen(64)
        # A connection that went away between select and accept must not block the loop.
        listener.setblocking(False)
        self.port = listener.getsockname()[1]
        self.listener = listener

    def stop(self):
        self.running = False
        self.thread.join(timeout=10)
        if self.listener is not None:
            self.listener.close()
        with self.lock:
            for sock in list(self.served):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def accept_loop(self):
        while self.running:
            if self.listener is None:
                with self.lock:
                    self.forget_closed()
                    again = len(self.served) < self.allowed
                if again:
                    self.listen()
                if self.listener is None:
                    time.sleep(0.005)
                continue
            if self.extra == "queue":
                with self.lock:
                    self.forget_closed()
                    workers_busy = len(self.served) >= self.allowed
                if workers_busy:
                    time.sleep(0.005)  # further connections wait in the listen queue
                    continue
            readable, _, _ = select.select([self.listener], [], [], 0.05)
            if not readable:
                continue
            try:
                sock, _ = self.listener.accept()
            except OSError:
                continue
            sock.setblocking(True)
            with self.lock:
                # A connection the client closed just before this one is no longer open,
                # though its thread may not have seen the end yet.
                self.forget_closed()
                self.accepted += 1
                self.open.add(sock)
                self.peak = max(self.peak, len(self.open))
                serve = (self.served_ever if self.for_good else len(self.served)) < self.allowed
                if serve:
                    self.served.add(sock)
                    self.served_ever += 1
                else:
                    self.turned_away += 1
                full = len(self.served) >= self.allowed
            if serve:
                threading.Thread(target=self.serve, args=(sock,), daemon=True).start()
                if self.extra == "refuse" and full:
                    # Connections still waiting to be accepted are reset with it.
                    self.listener.close()
                    self.listener = None
            elif self.extra == "reset":
                self.closed(sock, reset)
            else:
                threading.Thread(target=self.turn_away, args=(sock,), daemon=True).start()

    def forget_closed(self):
        for sock in [s for s in self.open if peer_gone(s)]:
            self.open.discard(sock)
            self.served.discard(sock)

    def drop(self, sock):
        """A connection ends, whoever sees its end first."""
        with self.lock:
            self.open.discard(sock)
            self.served.discard(sock)

    def closed(self, sock, how):
        """A connection turned away ends."""
        try:
            how(sock)
        except OSError:
            pass
        self.drop(sock)

    def turn_away(self, sock):
        try:
            head, _ = read_head(sock, b"")
            if head is not None:
                self.count(head)
        except OSError:
            pass
        if self.extra in ("503", "429"):
            busy = self.response(f"{self.extra} Busy", [("Content-Length", "0"),
                                                        ("Connection", "close")], b"")
            self.closed(sock, lambda s: (s.sendall(busy), s.shutdown(socket.SHUT_WR), s.close()))
        elif self.extra == "close":
            self.closed(sock, lambda s: (s.shutdown(socket.SHUT_WR), s.close()))
        else:
            self.closed(sock, reset)

    def count(self, head):
        path = urllib.parse.unquote(head.split("\r\n", 1)[0].split(" ")[1].lstrip("/"))
        with self.lock:
            self.asked[path] = self.asked.get(path, 0) + 1
            self.times.setdefault(path, []).append(time.monotonic())
        return path

    def answer(self, method, path, head):
        body = self.routes.get(path)
        if body is None:
            return b"HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\nnot here"
        if self.busy is not None and path != LIST_PATH and self.asked[path] == 1:
            status, after = self.busy
            if after == "date":  # an HTTP date about two seconds ahead
                after = email.utils.formatdate(time.time() + 2, usegmt=True)
            return self.response(f"{status} Busy", [("Retry-After", after),
                                                    ("Content-Length", "0")], b"")
        fields = [("Content-Type", "application/octet-stream")]
        if self.validators == "etag":
            tag = f'"{zlib.crc32(body):08x}"'
            fields.append(("ETag", tag))
            if f"If-None-Match: {tag}" in head.split("\r\n"):
                return self.response("304 Not Modified", fields, b"")
        elif self.validators == "date":
            fields.append(("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"))
        fields.append(("Content-Length", str(len(body))))
        if method == "HEAD":
            return self.response("200 OK", fields, b"")
        if path != LIST_PATH:
            with self.lock:
                self.bodies += 1
        return self.response("200 OK", fields, body)

    @staticmethod
    def response(status, fields, body):
        head = f"HTTP/1.1 {status}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields)
        return head.encode() + b"\r\n" + body

    def serve(self, sock):
        buffer = b""
        answered = 0
        try:
            while self.running:
                head, buffer = read_head(sock, buffer)
                if head is None:
                    break
                method = head.split(" ", 1)[0]
                path = self.count(head)
                if self.closes_after is not None and answered >= self.closes_after[0]:
                    # Gone without a word just as the kept connection is used again.
                    with self.lock:
                        self.dropped_on_reuse += 1
                    if self.closes_after[1] == "silent":
                        # As a connection whose far end is gone: nothing comes back, not
                        # even its end, until the client gives up on it.
                        while sock.recv(65536):
                            pass
                    self.drop(sock)
                    if self.closes_after[1] == "reset":
                        reset(sock)
                    else:
                        sock.shutdown(socket.SHUT_RDWR)
                        sock.close()
                    return
                answered += 1
                if self.allowed_paths is not None and path not in self.allowed_paths:
                    self.drop(sock)
                    reset(sock)
                    return
                sock.sendall(self.answer(method, path, head))
        except OSError:
            pass
        self.drop(sock)
        sock.close()


# ---- The table ----

@dataclass
class Row:
    name: str
    allowed: int  # connections the server serves at once
    extra: str  # what a further connection meets
    code: int = 0
    out: list = field(default_factory=lambda: [DONE])
    allowed_paths: Optional[set] = None
    extra_options: list = field(default_factory=list)
    or_out: Optional[list] = None  # other lines that say the same
    # No further tries: a connection turned away must not cost the file one. None: the
    # tool's own number.
    retries: Optional[int] = 0
    # A second run on the card the first left up to date, asking with what the answers
    # carried ("etag", "date"): nothing is sent again.
    second_run: Optional[str] = None
    for_good: bool = False  # only the first `allowed` connections are ever served
    busy: Optional[tuple] = None  # (status, Retry-After) for each file's first request
    closes_after: Optional[tuple] = None  # (n, how): see LimitedServer


ROWS = [
    # A server that allows more than the tool asks for: the tool keeps to its own number.
    Row("more_allowed_than_asked_for", 16, "reset"),
    Row("reset_at_once", 2, "reset"),
    Row("reset_after_the_request", 2, "reset_after_request"),
    Row("closed_cleanly_without_an_answer", 2, "close"),
    Row("answered_503", 2, "503"),
    Row("answered_429", 2, "429"),
    Row("refused_while_two_are_open", 2, "refuse"),
    # The list's connection is the only one: every further connect is refused.
    Row("refused_while_one_is_open", 1, "refuse"),
    Row("reset_while_one_is_open", 1, "reset_after_request"),
    # The tool keeps the connections it was given: it does not close one to open another.
    Row("only_the_first_two_ever_served", 2, "reset_after_request", for_good=True),
    # Second runs ask for every file at once too, with its tag or with HEAD.
    Row("second_run_with_tags_reset", 2, "reset_after_request", second_run="etag"),
    Row("second_run_with_tags_answered_503", 2, "503", second_run="etag"),
    Row("second_run_with_heads_reset", 2, "reset_after_request", second_run="date"),
    Row("second_run_with_heads_answered_503", 2, "503", second_run="date"),
    Row("second_run_with_heads_refused", 1, "refuse", second_run="date"),
    # A server with four workers: further connections are accepted by the system but wait,
    # unanswered, in its listen queue while the four are kept for the next requests.
    Row("four_workers_the_rest_wait_in_the_queue", 4, "queue"),
    # Busy: each file's first request is told to come back later. Without a try to spare
    # (--retries=0) every file must still arrive, each asked again after the wait.
    Row("answered_503_with_retry_after_in_seconds", 16, "reset", busy=("503", "1")),
    Row("answered_429_with_retry_after_as_a_date", 16, "reset", busy=("429", "date")),
    # Kept connections the server ends without a word when they are used again: each such
    # request is asked again on a new connection, without using a try.
    Row("kept_connections_closed_when_used_again", 16, "reset", closes_after=(1, "close")),
    Row("kept_connections_reset_when_used_again", 16, "reset", closes_after=(2, "reset")),
    Row("kept_connections_gone_silent", 16, "reset", closes_after=(1, "silent"),
        extra_options=["--stall-timeout", "2"]),
    # One connection asked for: nothing is turned away, nothing changes.
    Row("one_connection_asked_for", 1, "reset", extra_options=["--connections=1"]),
    # Not a limit but a server that fails: the run ends, and says so.
    # A reset at once may come before the request is sent, so that the connect fails.
    Row("every_connection_reset", 0, "reset", code=1, retries=None,
        out=[NOT_EVERYTHING, f"FILELIST.TXT: {BROKE_OFF}"],
        or_out=[NOT_EVERYTHING, "The server SERVER could not be reached.", "FILELIST.TXT"]),
    Row("every_file_request_reset", 6, "reset", code=1, retries=None,
        out=[NOT_EVERYTHING, f"{BROKE_OFF}:", *ENTRIES],
        allowed_paths={LIST_PATH}, extra_options=["--retry-pause", "0.05"]),
]


class ConnectionLimits(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="rq7-connections-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_cli(self, row, server, card, base):
        env = dict(os.environ, XDG_STATE_HOME=str(base / "state"),
                   XDG_CACHE_HOME=str(base / "cache"))
        retries = [] if row.retries is None else [f"--retries={row.retries}"]
        done = subprocess.run([CLI, "manuals", str(card), "--server", server.url, *OPTIONS,
                               *retries, *row.extra_options], capture_output=True, timeout=120,
                              env=env, stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout.decode().splitlines(), done.stderr.decode()

    def run_row(self, row):
        routes = {f"DATA/{entry}": data for entry, data in FILES.items()}
        routes[LIST_PATH] = LIST
        server = LimitedServer(routes, row.allowed, row.extra, row.allowed_paths,
                               row.second_run, row.for_good, row.busy, row.closes_after)
        self.addCleanup(server.stop)
        base = self.tmp / row.name
        card = base / "card"
        card.mkdir(parents=True)
        (card / "serial.yv5").write_bytes(SERIAL)
        if row.second_run is not None:
            code, out, err = self.run_cli(row, server, card, base)
            self.assertEqual((code, out), (0, [DONE]), err)
            with server.lock:
                server.bodies = 0
                server.turned_away = 0
        code, out, err = self.run_cli(row, server, card, base)
        expected_out = [line.replace("SERVER", server.url) for line in row.out]
        if row.or_out is not None and out != expected_out:
            expected_out = [line.replace("SERVER", server.url) for line in row.or_out]
        self.assertEqual((code, out), (row.code, expected_out), err)
        after = snapshot(card)
        del after["serial.yv5"]
        expected = FILES if row.code == 0 else {}
        self.assertEqual(sorted(after), sorted(expected), "no temporaries, no file missing")
        for name, data in expected.items():
            self.assertTrue(after[name] == data, f"{name}: {len(after[name])} bytes, "
                                                 f"expected {len(data)}")
        self.assertLessEqual(server.peak, CONNECTIONS, "connections open at once")
        kept = [p for p in (base / "cache").rglob("*") if p.is_file()]
        self.assertEqual(kept, [], "nothing kept on the computer")
        if row.second_run is not None:
            self.assertEqual(server.bodies, 0, "files sent again on the second run")
        return server


def add_rows():
    for row in ROWS:
        def test(self, row=row):
            server = self.run_row(row)
            # (A second run's requests are so short that they may not overlap.)
            if row.code == 0 and row.extra not in ("refuse", "queue") and \
                    row.allowed < CONNECTIONS and \
                    "--connections=1" not in row.extra_options and row.second_run is None:
                # The tool did ask for more connections than the server allowed.
                self.assertGreater(server.turned_away, 0)
            if row.allowed_paths is not None:
                # Each file is asked for a bounded number of times, not until the end of time.
                for entry in ENTRIES:
                    self.assertLessEqual(server.asked.get(f"DATA/{entry}", 0), 8, entry)
            if row.busy is not None:
                # Every file was asked again, and only once the wait it was given was over
                # (a date names whole seconds: about one second at least).
                least = 0.9
                for entry in ENTRIES:
                    times = server.times.get(f"DATA/{entry}", [])
                    self.assertEqual(len(times), 2, entry)
                    self.assertGreaterEqual(times[1] - times[0], least, entry)
            if row.closes_after is not None:
                # The server did end requests on kept connections: the row tested something.
                self.assertGreater(server.dropped_on_reuse, 0)
        test.__doc__ = row.name.replace("_", " ")
        setattr(ConnectionLimits, f"test_{row.name}", test)


add_rows()

if __name__ == "__main__":
    suite_result.run(sys.modules[__name__], verbose=True)
