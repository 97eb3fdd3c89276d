#!/usr/bin/env python3
"""rq7-update against a scripted HTTP/1.1 server on loopback that misbehaves as one table says.

Each row of ROWS is one situation a user can meet: how the server misbehaves (the answers it
gives to each path, request by request), the card before, the card after, the exit status and
the message lines. A new case is a new row; a new kind of misbehaviour is a new Answer."""

import email.utils
import gzip
import hashlib
import os
import re
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import suite_result  # noqa: E402
from cli_stock_server import FOLDER, SERIAL, content, snapshot  # noqa: E402
import suite_result  # noqa: E402

CLI = None
# Short time-outs and pauses: a fault must show as a message, not as a long wait.
OPTIONS = ["--stall-timeout", "5", "--retry-pause", "0.05", "--connect-timeout", "5"]
NOT_EVERYTHING = "Not everything was updated !"
DONE = "Done !"
SOFTWARE = (("security.yv5", "security.yv5"), ("Resources.YV5", "Resources.YV5"),
            ("update.yv5", "update.YV5"))
OLD_SOFTWARE = {card: b"old " + card.encode() for _, card in SOFTWARE}
OVERLAP = 64 * 1024  # what a retry asks for again before the end of what it holds
# The second card of a two-card run: its own serial, its groups permuted so that its folder on
# the server is the first card's.
SECOND_SERIAL = b"1111111144444444222222228888888800000000000000000000000000000001"


# ---- The server ----

@dataclass
class Request:
    method: str
    path: str  # without the leading "/"
    headers: dict  # names in lower case
    connection: int  # equal numbers: one connection
    time: float = 0.0  # when it arrived (time.monotonic)


class Exchange:
    """What an answer can do on its connection."""

    def __init__(self, server, sock, request, hit):
        self.server = server
        self.sock = sock
        self.request = request
        self.hit = hit  # how many requests for this path came before this one
        self.keep = True  # the connection stays open for the next request

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.keep = False

    def before_next(self, data):
        """Bytes the connection sends first when its next request has arrived."""
        self.server.pending_prefix[self.request.connection] = data


class HostileServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, routes):
        self.routes = routes  # path -> Answer
        self.requests = []
        self.hits = {}
        self.pending_prefix = {}
        self.lock = threading.Lock()
        self.connections = 0
        self.first_run = 0  # requests of a first run, before the row's own
        super().__init__(("127.0.0.1", 0), Connection)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/"

    def stop(self):
        self.shutdown()
        self.server_close()

    def handle_error(self, request, client_address):
        # A client that drops a connection mid-answer is what several rows are about.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class Connection(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        with server.lock:
            server.connections += 1
            number = server.connections
        buffer = b""
        while True:
            while b"\r\n\r\n" not in buffer:
                data = self.request.recv(65536)
                if not data:
                    return
                buffer += data
            head, buffer = buffer.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            path = target.lstrip("/")
            request = Request(method, path, headers, number, time.monotonic())
            with server.lock:
                server.requests.append(request)
                hit = server.hits.get(path, 0)
                server.hits[path] = hit + 1
                prefix = server.pending_prefix.pop(number, b"")
            exchange = Exchange(server, self.request, request, hit)
            try:
                if prefix:
                    exchange.send(prefix)
                answer = server.routes.get(path, NOT_FOUND)
                answer(exchange)
            except OSError:
                return
            if not exchange.keep:
                try:
                    self.request.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return


# ---- Answers: each is called with the Exchange of one request ----

class Answer:
    """A response. length: True announces the body's own length, an int another one, None
    none at all (the body ends with the close). cut: only this many body bytes are sent,
    then the connection closes. junk: these bytes go instead of the response."""

    def __init__(self, body=b"", status=200, type="application/octet-stream", encoding=None,
                 etag=None, length=True, chunked=False, cut=None, headers=(), after=b"",
                 junk=None, reason="OK"):
        self.body = body
        self.status = status
        self.reason = reason
        self.type = type
        self.encoding = encoding
        self.etag = etag
        self.length = length
        self.chunked = chunked
        self.cut = cut
        self.headers = list(headers)
        self.after = after
        self.junk = junk

    def fields(self, body):
        fields = list(self.headers)
        if self.type is not None:
            fields.append(("Content-Type", self.type))
        if self.encoding is not None:
            fields.append(("Content-Encoding", self.encoding))
        if self.etag is not None:
            fields.append(("ETag", self.etag))
        if self.chunked:
            fields.append(("Transfer-Encoding", "chunked"))
        elif self.length is True:
            fields.append(("Content-Length", str(len(body))))
        elif self.length is not None:
            fields.append(("Content-Length", str(self.length)))
        else:
            fields.append(("Connection", "close"))
        return fields

    def __call__(self, exchange):
        if self.junk is not None:
            exchange.send(self.junk)
            exchange.close()
            return
        self.respond(exchange, self.status, self.reason, self.body, self.fields(self.body))

    def respond(self, exchange, status, reason, body, fields):
        head = f"HTTP/1.1 {status} {reason}\r\n"
        head += "".join(f"{name}: {value}\r\n" for name, value in fields)
        exchange.send(head.encode("latin-1") + b"\r\n")
        if exchange.request.method == "HEAD":
            return  # the fields a GET would get, without its body
        sent = body if self.cut is None else body[:self.cut]
        if self.chunked:
            for at in range(0, len(sent), 16384):
                piece = sent[at:at + 16384]
                exchange.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
            if self.cut is None:
                exchange.send(b"0\r\n\r\n")  # a clean end of the chunks
        else:
            exchange.send(sent)
        if self.after:
            exchange.before_next(self.after)
        if self.cut is not None or self.length is None:
            exchange.close()


class Part(Answer):
    """Answers a Range request with 206. shift moves the Content-Range's start away from the
    byte asked; total replaces the file's length in it; the body is always the file's bytes
    from the start the Content-Range names."""

    def __init__(self, body, etag, shift=0, total=None, **kwargs):
        super().__init__(body, etag=etag, **kwargs)
        self.shift = shift
        self.total = total

    def __call__(self, exchange):
        asked = exchange.request.headers.get("range", "")
        if not asked.startswith("bytes="):
            super().__call__(exchange)
            return
        start = int(asked[6:].split("-")[0]) + self.shift
        total = len(self.body) if self.total is None else self.total
        part = self.body[start:]
        fields = self.fields(part) + [
            ("Content-Range", f"bytes {start}-{start + len(part) - 1}/{total}")]
        self.respond(exchange, 206, "Partial Content", part, fields)


class Endless(Answer):
    """A body that never ends: bytes for as long as the client reads them, with the length
    given (an int), in chunks (chunked=True) or with neither."""

    def __init__(self, length=None, **kwargs):
        super().__init__(b"", length=length, **kwargs)

    def __call__(self, exchange):
        head = "HTTP/1.1 200 OK\r\n" + "".join(
            f"{name}: {value}\r\n" for name, value in self.fields(b""))
        exchange.send(head.encode("latin-1") + b"\r\n")
        piece = content(65536, 99)
        if self.chunked:
            piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
        while True:  # ends when the client closes: sendall raises
            exchange.send(piece)


class InTurn:
    """The first request of a path gets the first answer, the next the second...; the last
    answers every request after."""

    def __init__(self, *answers):
        self.answers = answers

    def __call__(self, exchange):
        self.answers[min(exchange.hit, len(self.answers) - 1)](exchange)


class IfNoneMatch:
    """A request asking with If-None-Match gets the first answer, any other the second."""

    def __init__(self, asked, otherwise):
        self.asked = asked
        self.otherwise = otherwise

    def __call__(self, exchange):
        has_tag = "if-none-match" in exchange.request.headers
        (self.asked if has_tag else self.otherwise)(exchange)


class Late:
    """The answer, after a pause: a first file that keeps the later ones waiting."""

    def __init__(self, answer, seconds):
        self.answer = answer
        self.seconds = seconds

    def __call__(self, exchange):
        time.sleep(self.seconds)
        self.answer(exchange)


def closed_port():
    """A loopback address where nobody listens: a connect there is refused."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{sock.getsockname()[1]}/"


NOT_FOUND = Answer(b"<html>not here</html>", status=404, type="text/html", reason="Not Found")


# ---- Bodies ----

def gzipped(data):
    return gzip.compress(data, mtime=0)


def zlibbed(data):
    return zlib.compress(data)


def raw_deflated(data):
    packer = zlib.compressobj(wbits=-15)
    return packer.compress(data) + packer.flush()


def flushed_prefix(data, upto, wbits=31):
    """A compressed stream of data cut at the flush point after its first `upto` bytes: what
    came decodes cleanly to a complete-looking prefix, but the stream has no end."""
    packer = zlib.compressobj(wbits=wbits)
    return packer.compress(data[:upto]) + packer.flush(zlib.Z_SYNC_FLUSH)


def with_flipped_byte(data, from_end):
    out = bytearray(data)
    out[-from_end] ^= 1
    return bytes(out)


def page(title, prefix=b""):
    paragraphs = "".join(f"<p>Paragraph {i} of a page shown instead of a file.</p>\n"
                         for i in range(40))
    return prefix + (f"<!DOCTYPE html>\n<html><head><title>{title}</title></head><body>\n"
                     f"{paragraphs}</body></html>\n").encode()


def changed(data, at):
    """The same length, other bytes from `at` on: another version under the same tag."""
    return data[:at] + bytes(b ^ 0x55 for b in data[at:])


class Compressible:
    """A large file that compresses about 350-fold, made and packed in pieces."""

    LINE = b"RQ7 database record, the same 64 bytes over and over again.....\n"

    def __init__(self, size):
        block = self.LINE * (1 << 14)  # 1 MiB
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)
        digest = hashlib.sha256()
        packed = []
        for _ in range(size // len(block)):
            packed.append(packer.compress(block))
            digest.update(block)
        packed.append(packer.flush())
        self.size = size
        self.packed = b"".join(packed)
        self.sha256 = digest.hexdigest()


# ---- The table ----

A_FILE = content(300000, 11)  # breaks at BREAK, is answered from there on
BREAK = 200000
B_FILE = changed(A_FILE, BREAK - 1000)  # another version, same length
LONG_FILE = content(17 << 20, 12)  # larger than one read: the caller holds bytes at a break
LONG_BREAK = (16 << 20) + 300000
TAG = '"v1"'


def software(security=None, resources=None, update=None):
    """The three device files: an answer for each, or a plain new file."""
    answers = {}
    for (server, _), answer, seed in zip(SOFTWARE, (security, resources, update), (1, 2, 3)):
        answers[f"{FOLDER}/{server}"] = answer or Answer(content(5000 + seed, seed))
    return answers


def new_software(**files):
    """The card after a software update: the new files, with those named replaced."""
    card = {card: content(5000 + seed, seed)
            for (_, card), seed in zip(SOFTWARE, (1, 2, 3))}
    card.update({name.replace("_", "."): data for name, data in files.items()})
    return card


def every_software_file(reason):
    """The three fail alike: the reason is said once, the files under it."""
    return [NOT_EVERYTHING, f"{reason}:"] + [card for _, card in SOFTWARE]


LIST = b"Instructions/a.pdf\r\nInstructions/b.pdf\r\nDB/c.db\r\n"
MANUALS = {f"DATA/{name}": content(4000 + i, 20 + i)
           for i, name in enumerate(["Instructions/a.pdf", "Instructions/b.pdf", "DB/c.db"])}
OLD_MANUALS = {"Instructions/a.pdf": b"old a", "Instructions/b.pdf": b"old b",
               "DB/c.db": b"old c", "Instructions/unlisted.pdf": b"unlisted",
               "DB/unlisted.db": b"unlisted db"}
NEW_MANUALS = {name[5:]: data for name, data in MANUALS.items()}


def manuals(list_answer, **answers):
    routes = {path: Answer(data) for path, data in MANUALS.items()}
    routes["DATA/FILELIST.TXT"] = list_answer
    routes.update({f"DATA/{name.replace('__', '/').replace('_', '.')}": answer
                   for name, answer in answers.items()})
    return routes


OLD = object()  # the card after is the card before


@dataclass
class Row:
    name: str
    command: str  # software or manuals
    routes: dict  # path -> Answer
    code: int
    out: list  # the message lines on standard output
    before: Optional[dict] = None  # the card's files besides serial.yv5
    after: object = OLD
    extra: list = field(default_factory=list)  # further options
    server: Optional[str] = None  # replaces the scripted server's address
    check: Optional[Callable] = None  # check(case, server): what went over the wire
    err: str = ""  # a text standard error must hold
    card_size: Optional[str] = None  # the card is a tmpfs of this size ("1m"); needs root
    computer_after: Optional[int] = None  # at most this many bytes kept on the computer
    # A run before the row's own, against these routes, that must end "Done !": the row is
    # then a second run on the card it left, with its records.
    first_run: Optional[dict] = None
    # The computer's folders as tmpfs mounts of these sizes ("256k"); needs root. TMPDIR
    # holds bodies that arrive ahead of their turn, XDG_CACHE_HOME copies for a full card.
    tmp_size: Optional[str] = None
    cache_size: Optional[str] = None


def range_asked(path, held):
    """The second request for path asked for the rest from 64 KiB before what was held."""
    def check(case, server):
        asked = [r.headers.get("range") for r in server.requests if r.path == path]
        case.assertGreaterEqual(len(asked), 2, asked)
        case.assertEqual(asked[1], f"bytes={held - OVERLAP}-")
    return check


def no_range_asked(path):
    """No request for path asked for a part."""
    def check(case, server):
        asked = [r.headers.get("range") for r in server.requests if r.path == path]
        case.assertGreaterEqual(len(asked), 2, asked)
        case.assertEqual(set(asked), {None})
    return check


def fresh_connection_for(path):
    """The retry of path came on another connection than its failed try."""
    def check(case, server):
        connections = [r.connection for r in server.requests if r.path == path]
        case.assertEqual(len(connections), 2, connections)
        case.assertNotEqual(connections[0], connections[1])
    return check


def asked_once(path):
    """path was asked for once: refused on its headers, not tried on the card and again."""
    def check(case, server):
        asked = [r for r in server.requests if r.path == path]
        case.assertEqual(len(asked), 1, [r.headers.get("range") for r in asked])
    return check


def waited(path, seconds):
    """path was asked for twice, the second time at least `seconds` after the first."""
    def check(case, server):
        times = [r.time for r in server.requests if r.path == path]
        case.assertEqual(len(times), 2, times)
        case.assertGreaterEqual(times[1] - times[0], seconds)
    return check


def asked_times(path, count):
    def check(case, server):
        case.assertEqual(len([r for r in server.requests if r.path == path]), count)
    return check


def second_run_asked(path, methods):
    """The second run's requests for path, by method, in order."""
    def check(case, server):
        asked = [r.method for r in server.requests[server.first_run:] if r.path == path]
        case.assertEqual(asked, methods)
    return check


def no_more_requests_than_the_first_run(case, server):
    first = len(server.requests[:server.first_run])
    second = len(server.requests[server.first_run:])
    case.assertLessEqual(second, first, [(r.method, r.path) for r in server.requests])


def busy(status=503, retry_after=None):
    headers = [] if retry_after is None else [("Retry-After", retry_after)]
    return Answer(b"", status=status, reason="Busy", headers=headers)


def BUSY_FOR(seconds, status=503):
    return busy(status, str(seconds))


class BUSY_UNTIL:
    """Busy, come back at an HTTP date about `seconds` ahead (dates name whole seconds)."""

    def __init__(self, seconds, status=503):
        self.seconds = seconds
        self.status = status

    def __call__(self, exchange):
        when = email.utils.formatdate(time.time() + self.seconds, usegmt=True)
        busy(self.status, when)(exchange)


def compressed_with_a_date():
    """The three device files, each gzip-compressed, with a Last-Modified and no ETag."""
    return {f"{FOLDER}/{server}": Answer(gzipped(content(5000 + seed, seed)), encoding="gzip",
                                         headers=[DATE])
            for (server, _), seed in zip(SOFTWARE, (1, 2, 3))}


BUSY = busy()
DATE = ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
ELSEWHERE = closed_port()


def big_file(size):
    return Compressible(size)


BIG = None  # made once, when the row runs

RESOURCES = f"{FOLDER}/Resources.YV5"
UPDATE = f"{FOLDER}/update.yv5"
# SERVER in a row's lines stands for the address of the server asked, as the tool names it.
WEB_PAGE = "the server SERVER sent a web page instead of the file"
BROKE_OFF = "the download from the server SERVER broke off"
DAMAGED = "the server SERVER sent a damaged compressed file"
NOT_HTTP = "the answer of the server SERVER was not HTTP"
CA_FILE = "the file of certificates to trust could not be read"
LIST_LENGTH = "the server SERVER did not say how long the list is"
TOO_LARGE = "the file is larger than the card can hold"
LENGTH_UNKNOWN = ("the server SERVER did not say how long the file is, so a cut could not be "
                  "told from its end")
# On a card of 1 MiB: the old copy takes over half of it, the new one more than is free.
IN_PLACE_OLD = content(600 << 10, 7)
IN_PLACE_NEW = content(700 << 10, 8)

ROWS = [
    # Web pages without the label: judged by their first decoded bytes.
    Row("login_page_as_octet_stream_for_every_software_file", "software",
        {f"{FOLDER}/{server}": Answer(page("Log in")) for server, _ in SOFTWARE},
        1, every_software_file(WEB_PAGE)),
    Row("login_page_without_a_type", "software",
        software(security=Answer(page("Log in"), type=None)),
        1, [NOT_EVERYTHING, f"security.yv5: {WEB_PAGE}"],
        after=new_software(security_yv5=OLD_SOFTWARE["security.yv5"])),
    Row("page_after_a_bom_and_blanks_in_lower_case_as_text_plain", "software",
        software(update=Answer(page("Portal", b"\xef\xbb\xbf \r\n\t").replace(
            b"<!DOCTYPE html>", b"<!doctype   HTML>"), type="text/plain")),
        1, [NOT_EVERYTHING, f"update.YV5: {WEB_PAGE}"],
        after=new_software(update_YV5=OLD_SOFTWARE["update.YV5"])),
    Row("html_element_first_in_a_gzip_body", "software",
        software(resources=Answer(gzipped(b"<HTML><body>" + b"<p>Sign in</p>" * 200),
                                  encoding="gzip")),
        1, [NOT_EVERYTHING, f"Resources.YV5: {WEB_PAGE}"],
        after=new_software(Resources_YV5=OLD_SOFTWARE["Resources.YV5"])),
    Row("page_for_a_manual_but_a_listed_page_is_written", "manuals",
        manuals(Answer(b"Instructions/a.pdf\r\nInstructions/help.htm\r\n"),
                Instructions__a_pdf=Answer(page("Wi-Fi log-in"), type=None),
                Instructions__help_htm=Answer(page("Help"), type="text/html")),
        1, [NOT_EVERYTHING, f"Instructions/a.pdf: {WEB_PAGE}"], before=OLD_MANUALS,
        after={**OLD_MANUALS, "Instructions/help.htm": page("Help")}),

    # Compressed bodies cut short or damaged: counted only when the stream reached its end.
    Row("gzip_cut_with_a_matching_length", "software",
        software(resources=Answer(gzipped(A_FILE)[:150000], encoding="gzip")),
        1, [NOT_EVERYTHING, f"Resources.YV5: {BROKE_OFF}"],
        after=new_software(Resources_YV5=OLD_SOFTWARE["Resources.YV5"])),
    Row("gzip_without_its_trailer_in_clean_chunks", "software",
        software(security=Answer(gzipped(A_FILE)[:-8], encoding="x-gzip", chunked=True)),
        1, [NOT_EVERYTHING, f"security.yv5: {BROKE_OFF}"],
        after=new_software(security_yv5=OLD_SOFTWARE["security.yv5"])),
    Row("zlib_cut_at_a_flush_point", "software",
        software(update=Answer(flushed_prefix(A_FILE, 100000, wbits=15), encoding="deflate")),
        1, [NOT_EVERYTHING, f"update.YV5: {BROKE_OFF}"],
        after=new_software(update_YV5=OLD_SOFTWARE["update.YV5"])),
    Row("raw_deflate_cut_in_clean_chunks", "software",
        software(update=Answer(raw_deflated(A_FILE)[:-500], encoding="deflate", chunked=True)),
        1, [NOT_EVERYTHING, f"update.YV5: {BROKE_OFF}"],
        after=new_software(update_YV5=OLD_SOFTWARE["update.YV5"])),
    Row("raw_deflate_whole", "software",
        software(update=Answer(raw_deflated(A_FILE), encoding="deflate")),
        0, [DONE], after=new_software(update_YV5=A_FILE)),
    Row("gzip_cut_once_is_retried_as_a_break", "software",
        software(resources=InTurn(Answer(gzipped(A_FILE)[:100000], encoding="gzip"),
                                  Answer(gzipped(A_FILE), encoding="gzip"))),
        0, [DONE], after=new_software(Resources_YV5=A_FILE)),
    Row("list_cut_at_a_flush_point_removes_nothing", "manuals",
        manuals(Answer(flushed_prefix(LIST, LIST.index(b"DB/")), encoding="gzip")),
        1, [NOT_EVERYTHING, f"FILELIST.TXT: {BROKE_OFF}"], before=OLD_MANUALS),
    Row("gzip_with_a_wrong_crc", "software",
        software(security=Answer(with_flipped_byte(gzipped(A_FILE), 8), encoding="gzip")),
        1, [NOT_EVERYTHING, f"security.yv5: {DAMAGED}"],
        after=new_software(security_yv5=OLD_SOFTWARE["security.yv5"])),
    Row("deflate_with_bytes_after_its_end", "software",
        software(security=Answer(zlibbed(A_FILE) + b"\0\0\0\0", encoding="deflate")),
        1, [NOT_EVERYTHING, f"security.yv5: {DAMAGED}"],
        after=new_software(security_yv5=OLD_SOFTWARE["security.yv5"])),
    Row("plain_bytes_labelled_gzip", "software",
        software(update=Answer(A_FILE, encoding="gzip")),
        1, [NOT_EVERYTHING, f"update.YV5: {DAMAGED}"],
        after=new_software(update_YV5=OLD_SOFTWARE["update.YV5"])),
    Row("a_200_mib_file_that_compresses_well", "software",
        software(resources="big"), 0, [DONE], after="big"),

    # Resumes: only the exact part continues; anything else takes the file anew.
    Row("part_that_starts_before_the_byte_asked", "software",
        software(resources=InTurn(Answer(A_FILE, etag=TAG, cut=BREAK),
                                  Part(B_FILE, TAG, shift=-1000), Answer(B_FILE, etag=TAG))),
        0, [DONE], after=new_software(Resources_YV5=B_FILE),
        check=range_asked(RESOURCES, BREAK)),
    Row("part_that_starts_after_the_byte_asked", "software",
        software(resources=InTurn(Answer(A_FILE, etag=TAG, cut=BREAK),
                                  Part(B_FILE, TAG, shift=OVERLAP + 10),
                                  Answer(B_FILE, etag=TAG))),
        0, [DONE], after=new_software(Resources_YV5=B_FILE)),
    Row("part_of_a_file_of_another_length", "software",
        software(resources=InTurn(Answer(A_FILE, etag=TAG, cut=BREAK),
                                  Part(A_FILE + b"more", TAG),
                                  Answer(A_FILE + b"more", etag=TAG))),
        0, [DONE], after=new_software(Resources_YV5=A_FILE + b"more")),
    Row("part_whose_total_is_unknown", "software",
        software(security=InTurn(Answer(A_FILE, etag=TAG, cut=BREAK),
                                 Part(B_FILE, TAG, total="*"), Answer(B_FILE, etag=TAG))),
        0, [DONE], after=new_software(security_yv5=B_FILE)),
    Row("range_not_satisfiable", "software",
        software(update=InTurn(Answer(A_FILE, etag=TAG, cut=BREAK),
                               Answer(b"", status=416, reason="Range Not Satisfiable"),
                               Answer(B_FILE, etag=TAG))),
        0, [DONE], after=new_software(update_YV5=B_FILE)),
    Row("part_whose_overlap_differs_under_the_same_tag", "software",
        software(resources=InTurn(Answer(A_FILE, etag=TAG, cut=BREAK),
                                  Part(changed(A_FILE, BREAK - 100), TAG),
                                  Answer(changed(A_FILE, BREAK - 100), etag=TAG))),
        0, [DONE], after=new_software(Resources_YV5=changed(A_FILE, BREAK - 100)),
        check=range_asked(RESOURCES, BREAK)),
    Row("whole_file_to_a_range_request", "software",
        software(resources=InTurn(Answer(A_FILE, etag=TAG, cut=BREAK),
                                  Answer(B_FILE, etag=TAG))),
        0, [DONE], after=new_software(Resources_YV5=B_FILE)),
    Row("the_exact_part_continues", "software",
        software(resources=InTurn(Answer(A_FILE, etag=TAG, cut=BREAK), Part(A_FILE, TAG))),
        0, [DONE], after=new_software(Resources_YV5=A_FILE),
        check=range_asked(RESOURCES, BREAK)),
    Row("overlap_differs_after_the_first_read_was_taken", "software",
        software(resources=InTurn(Answer(LONG_FILE, etag=TAG, cut=LONG_BREAK),
                                  Part(changed(LONG_FILE, LONG_BREAK - 10), TAG),
                                  Answer(changed(LONG_FILE, LONG_BREAK - 10), etag=TAG))),
        0, [DONE], after=new_software(Resources_YV5=changed(LONG_FILE, LONG_BREAK - 10)),
        check=range_asked(RESOURCES, LONG_BREAK)),

    Row("chunked_file_with_a_tag_is_asked_again_whole", "software",
        software(update=InTurn(Answer(A_FILE, etag=TAG, chunked=True, cut=BREAK),
                               Answer(A_FILE, etag=TAG, chunked=True))),
        0, [DONE], after=new_software(update_YV5=A_FILE), check=no_range_asked(UPDATE)),
    Row("chunked_file_whose_overlap_differs_when_asked_again_whole", "software",
        software(update=InTurn(Answer(A_FILE, etag=TAG, chunked=True, cut=BREAK),
                               Answer(changed(A_FILE, BREAK - 100), etag=TAG, chunked=True))),
        0, [DONE], after=new_software(update_YV5=changed(A_FILE, BREAK - 100))),

    # Reasons that tell the truth. (One connection, so that the next file comes on the
    # connection the surplus bytes were left on.)
    Row("body_longer_than_its_length_on_a_kept_connection", "software",
        software(security=Answer(content(5001, 1), after=b"surplus bytes of the last body")),
        0, [DONE], extra=["--connections", "1"], check=fresh_connection_for(RESOURCES),
        after=new_software()),
    Row("body_longer_than_its_length_without_retries", "software",
        software(security=Answer(content(5001, 1), after=b"surplus bytes of the last body")),
        1, [NOT_EVERYTHING, f"Resources.YV5: {NOT_HTTP}"],
        extra=["--retries", "0", "--connections", "1"],
        after=new_software(Resources_YV5=OLD_SOFTWARE["Resources.YV5"])),
    Row("an_answer_that_is_not_http", "software",
        software(update=Answer(junk=b"SSH-2.0-OpenSSH_9.2\r\n" + b"x" * 3000)),
        1, [NOT_EVERYTHING, f"update.YV5: {NOT_HTTP}"],
        after=new_software(update_YV5=OLD_SOFTWARE["update.YV5"])),
    Row("missing_ca_file", "software", software(), 1, every_software_file(CA_FILE),
        server="https", extra=["--ca-file", "/nonexistent/rq7-ca.pem"]),
    Row("folder_as_ca_file", "software", software(), 1, every_software_file(CA_FILE),
        server="https", extra=["--ca-file", "/"]),
    Row("server_with_a_query", "software", software(), 2, [], server="query",
        err="the server URL"),
    Row("server_with_a_fragment", "manuals", manuals(Answer(LIST)), 2, [], server="fragment",
        err="the server URL"),

    # More than the card could give the file: refused or stopped, never kept on the computer
    # without bound.
    Row("endless_body_for_a_small_card", "software", software(resources=Endless(chunked=True)),
        1, [NOT_EVERYTHING, f"Resources.YV5: {TOO_LARGE}"], card_size="1m",
        after=new_software(Resources_YV5=OLD_SOFTWARE["Resources.YV5"]),
        computer_after=1 << 20),
    Row("announced_length_beyond_a_small_card", "software",
        software(update=Endless(length=64 << 20)),
        1, [NOT_EVERYTHING, f"update.YV5: {TOO_LARGE}"], card_size="1m",
        after=new_software(update_YV5=OLD_SOFTWARE["update.YV5"]), computer_after=0,
        check=asked_once(UPDATE)),
    # Larger than the free space, but no larger than what the old copy gives back: updated.
    Row("announced_length_fits_in_place_of_the_old_copy", "software",
        software(resources=Answer(IN_PLACE_NEW)), 0, [DONE], card_size="1m",
        before=dict(OLD_SOFTWARE, **{"Resources.YV5": IN_PLACE_OLD}),
        after=new_software(Resources_YV5=IN_PLACE_NEW)),
    # Larger than the free space and the old copy, but not once an unlisted file is gone.
    Row("announced_length_fits_once_an_unlisted_file_is_removed", "manuals",
        manuals(Answer(LIST), DB__c_db=Answer(IN_PLACE_NEW)), 0,
        [DONE, "DB/big.db: removed to make room for DB/c.db"], card_size="1m",
        before=dict(OLD_MANUALS, **{"DB/big.db": IN_PLACE_OLD}),
        after=dict(NEW_MANUALS, **{"DB/c.db": IN_PLACE_NEW})),
    Row("announced_length_beyond_the_unlisted_files", "manuals",
        manuals(Answer(LIST), DB__c_db=Endless(length=64 << 20)), 1,
        [NOT_EVERYTHING, f"DB/c.db: {TOO_LARGE}"], before=OLD_MANUALS,
        after=dict(OLD_MANUALS, **{name: data for name, data in NEW_MANUALS.items()
                                   if name != "DB/c.db"}),
        card_size="2m", computer_after=0, check=asked_once("DATA/DB/c.db")),

    # A busy server: Retry-After is honoured up to a minute, without using a try.
    Row("busy_with_retry_after_in_seconds", "software",
        software(resources=InTurn(BUSY_FOR(1), Answer(A_FILE))), 0, [DONE],
        extra=["--retries", "0"], after=new_software(Resources_YV5=A_FILE),
        check=waited(RESOURCES, 0.9)),
    Row("too_many_requests_with_retry_after_as_a_date", "software",
        software(update=InTurn(BUSY_UNTIL(2, status=429), Answer(A_FILE))), 0, [DONE],
        extra=["--retries", "0"], after=new_software(update_YV5=A_FILE),
        check=waited(UPDATE, 0.9)),
    Row("busy_for_longer_than_a_minute", "software",
        software(security=BUSY_FOR(120)), 1,
        [NOT_EVERYTHING, "security.yv5: the server SERVER asked to wait 120 s"],
        after=new_software(security_yv5=OLD_SOFTWARE["security.yv5"]),
        check=asked_once(f"{FOLDER}/security.yv5")),
    # Without Retry-After a busy answer is tried again within the tries, after a pause.
    Row("busy_without_retry_after_then_served", "software",
        software(resources=InTurn(BUSY, BUSY, Answer(A_FILE))), 0, [DONE],
        extra=["--retries", "2", "--connections", "1"],
        after=new_software(Resources_YV5=A_FILE)),
    Row("busy_without_retry_after_every_try", "software",
        software(resources=BUSY), 1,
        [NOT_EVERYTHING, "Resources.YV5: the server SERVER answered with an error (HTTP 503)"],
        extra=["--retries", "1", "--connections", "1"],
        after=new_software(Resources_YV5=OLD_SOFTWARE["Resources.YV5"]),
        check=asked_times(RESOURCES, 2)),

    # Second runs.
    # A 304 that names another version than the one asked about is no "not modified".
    Row("not_modified_with_another_tag", "software",
        software(security=IfNoneMatch(Answer(b"", status=304, etag='"v2"',
                                             reason="Not Modified"),
                                      Answer(B_FILE, etag='"v2"'))),
        0, [DONE], first_run=software(security=Answer(A_FILE, etag=TAG)),
        after=new_software(security_yv5=B_FILE),
        check=second_run_asked(f"{FOLDER}/security.yv5", ["GET", "GET"])),
    # The same 304 naming the tag asked about: the card's copy stays, one request.
    Row("not_modified_with_the_same_tag", "software",
        software(security=IfNoneMatch(Answer(b"", status=304, etag=TAG, reason="Not Modified"),
                                      Answer(B_FILE, etag=TAG))),
        0, [DONE], first_run=software(security=Answer(A_FILE, etag=TAG)),
        after=new_software(security_yv5=A_FILE),
        check=second_run_asked(f"{FOLDER}/security.yv5", ["GET"])),
    # A server that compresses every answer and gives only a date: a second run asks no more
    # than the first did.
    Row("compressed_without_tags_second_run", "software", compressed_with_a_date(), 0, [DONE],
        first_run=compressed_with_a_date(), after=new_software(),
        check=no_more_requests_than_the_first_run),

    # A redirect to a server that cannot be reached names that server, not the first one.
    Row("redirect_to_an_unreachable_server", "software",
        software(update=Answer(b"", status=302, reason="Found",
                               headers=[("Location", ELSEWHERE + "update.yv5")])),
        1, [NOT_EVERYTHING, f"The server {ELSEWHERE} could not be reached.", "update.YV5"],
        after=new_software(update_YV5=OLD_SOFTWARE["update.YV5"])),

    # The computer's folders full.
    # Bodies ahead of their turn: the first file comes late, the second is larger than the
    # temporary folder can hold while it waits.
    Row("temporary_folder_full_while_a_file_waits", "software",
        software(security=Late(Answer(content(5001, 1)), 1.5),
                 resources=Answer(content(3 << 20, 5))),
        1, [NOT_EVERYTHING, "Resources.YV5: the folder TMPDIR on this computer is full"],
        tmp_size="256k",
        after=new_software(Resources_YV5=OLD_SOFTWARE["Resources.YV5"])),
    # A copy for a nearly full card that the computer's cache cannot hold either.
    Row("cache_folder_full_for_a_copy_kept_on_the_computer", "software",
        software(resources=Answer(IN_PLACE_NEW)), 1,
        [NOT_EVERYTHING, "Resources.YV5: the folder CACHE/rq7-update on this computer is full"],
        card_size="1m", cache_size="256k",
        before=dict(OLD_SOFTWARE, **{"Resources.YV5": IN_PLACE_OLD}),
        after=dict(new_software(), **{"Resources.YV5": IN_PLACE_OLD})),

    # A list without a length: its files are fetched, no unlisted file is removed.
    Row("list_ended_by_the_close", "manuals", manuals(Answer(LIST, length=None)),
        1, [NOT_EVERYTHING, f"FILELIST.TXT: {LIST_LENGTH}"], before=OLD_MANUALS,
        after={**OLD_MANUALS, **NEW_MANUALS}),
    Row("list_cut_by_the_close", "manuals",
        manuals(Answer(LIST, length=None, cut=LIST.index(b"DB/"))),
        1, [NOT_EVERYTHING, f"FILELIST.TXT: {LIST_LENGTH}"], before=OLD_MANUALS,
        after={**OLD_MANUALS, "Instructions/a.pdf": NEW_MANUALS["Instructions/a.pdf"],
               "Instructions/b.pdf": NEW_MANUALS["Instructions/b.pdf"]}),
    Row("gzip_list_ended_by_the_close_is_whole", "manuals",
        manuals(Answer(gzipped(LIST), encoding="gzip", length=None)),
        0, [DONE], before=OLD_MANUALS, after=NEW_MANUALS),
    # A body that never ends, for a file no card room could hold: stopped at what the card
    # could give the file (its free space, its old copy and the unlisted files), never filling
    # the computer's disk with a copy kept for it.
    Row("endless_body_without_a_length", "software",
        software(resources=Endless(chunked=True)), 1,
        [NOT_EVERYTHING, f"Resources.YV5: {TOO_LARGE}"],
        after=dict(new_software(), **{"Resources.YV5": OLD_SOFTWARE["Resources.YV5"]}),
        card_size="2m", computer_after=4 << 20),
    Row("endless_body_with_a_huge_length", "software",
        software(resources=Endless(length=1 << 40)), 1,
        [NOT_EVERYTHING, f"Resources.YV5: {TOO_LARGE}"],
        after=dict(new_software(), **{"Resources.YV5": OLD_SOFTWARE["Resources.YV5"]}),
        card_size="2m", computer_after=4 << 20),
    Row("endless_manual_keeps_the_unlisted_files", "manuals",
        manuals(Answer(LIST), DB__c_db=Endless(chunked=True)), 1,
        [NOT_EVERYTHING, f"DB/c.db: {TOO_LARGE}"], before=OLD_MANUALS,
        after=dict(OLD_MANUALS, **{name: data for name, data in NEW_MANUALS.items()
                                   if name != "DB/c.db"}),
        card_size="2m", computer_after=4 << 20),
    Row("list_in_chunks_is_whole", "manuals", manuals(Answer(LIST, chunked=True)),
        0, [DONE], before=OLD_MANUALS, after=NEW_MANUALS),

    # A file whose end only the close tells: whole or cut, it looks the same. Asked again
    # within its tries; the old copy stays when every try ends so.
    Row("file_ended_by_the_close_keeps_its_old_copy", "software",
        software(update=Answer(A_FILE, length=None)),
        1, [NOT_EVERYTHING, f"update.YV5: {LENGTH_UNKNOWN}"], extra=["--retries", "2"],
        after=new_software(update_YV5=OLD_SOFTWARE["update.YV5"]), check=asked_times(UPDATE, 3)),
    Row("file_cut_by_the_close_keeps_its_old_copy", "software",
        software(update=Answer(A_FILE, length=None, cut=BREAK)),
        1, [NOT_EVERYTHING, f"update.YV5: {LENGTH_UNKNOWN}"], extra=["--retries", "1"],
        after=new_software(update_YV5=OLD_SOFTWARE["update.YV5"]), check=asked_times(UPDATE, 2)),
    Row("file_ended_by_the_close_then_with_a_length", "software",
        software(update=InTurn(Answer(A_FILE, length=None), Answer(A_FILE))),
        0, [DONE], after=new_software(update_YV5=A_FILE), check=asked_times(UPDATE, 2)),
    Row("gzip_file_ended_by_the_close_is_whole", "software",
        software(update=Answer(gzipped(A_FILE), encoding="gzip", length=None)),
        0, [DONE], after=new_software(update_YV5=A_FILE)),
    Row("manual_ended_by_the_close_keeps_the_unlisted_files", "manuals",
        manuals(Answer(LIST), DB__c_db=Answer(MANUALS["DATA/DB/c.db"], length=None)),
        1, [NOT_EVERYTHING, f"DB/c.db: {LENGTH_UNKNOWN}"], before=OLD_MANUALS,
        after=dict(OLD_MANUALS, **{name: data for name, data in NEW_MANUALS.items()
                                   if name != "DB/c.db"})),
]


# ---- Running a row ----

class HostileServerRows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="rq7-hostile-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_row(self, row, cards=1):
        """Runs the row on one card, or on two set up alike that must each end as one does."""
        self.assertIn(cards, (1, 2))
        routes = dict(row.routes)
        expected_after = row.after
        big = None
        if routes.get(RESOURCES) == "big":
            big = Compressible(200 << 20)
            routes[RESOURCES] = Answer(big.packed, encoding="gzip")
        server = HostileServer(routes)
        self.addCleanup(server.stop)
        base = self.tmp / (row.name if cards == 1 else f"{row.name}_{cards}_cards")
        roots = [base / "card"] if cards == 1 else [base / f"card{i + 1}" for i in range(cards)]
        if row.card_size is not None:
            if os.geteuid() != 0:
                self.skipTest("a card of its own size is a tmpfs mount, which needs root")
            for card in roots:
                card.mkdir(parents=True)
                subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={row.card_size}", "tmpfs",
                                str(card)], check=True)
                self.addCleanup(subprocess.run, ["umount", "-l", str(card)], check=False)
        before = dict(row.before if row.before is not None else
                      OLD_SOFTWARE if row.command == "software" else {})
        for card, serial in zip(roots, (SERIAL, SECOND_SERIAL)):
            for name, data in {"serial.yv5": serial, **before}.items():
                (card / name).parent.mkdir(parents=True, exist_ok=True)
                (card / name).write_bytes(data)

        def each(lines):
            """What every card says: bare for one card, under each card's root for several."""
            if cards == 1:
                return lines
            return [f"{card}: {line}" if i == 0 else line
                    for card in roots for i, line in enumerate(lines)]
        url = server.url
        if row.server == "https":
            url = url.replace("http:", "https:")
        elif row.server == "query":
            url += "?key=1"
        elif row.server == "fragment":
            url += "#top"
        # Each row remembers nothing of another: its own records and held copies.
        env = dict(os.environ, XDG_STATE_HOME=str(base / "state"),
                   XDG_CACHE_HOME=str(base / "cache"), TMPDIR=str(base / "tmp"))
        for folder, size in (("cache", row.cache_size), ("tmp", row.tmp_size)):
            (base / folder).mkdir(parents=True, exist_ok=True)
            if size is None:
                continue
            if os.geteuid() != 0:
                self.skipTest("a full folder on the computer is a tmpfs mount, which needs root")
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                            str(base / folder)], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", str(base / folder)], check=False)

        def run():
            done = subprocess.run([CLI, row.command, *map(str, roots), "--server", url, *OPTIONS,
                                   *row.extra], capture_output=True, timeout=120, env=env,
                                  stdin=subprocess.DEVNULL)
            return done, done.stdout.decode().splitlines(), done.stderr.decode()

        if row.first_run is not None:
            server.routes = row.first_run
            done, out, err = run()
            self.assertEqual((done.returncode, out), (0, each([DONE])), err)
            server.routes = routes
            with server.lock:
                server.first_run = len(server.requests)
                server.hits.clear()
        done, out, err = run()
        address = re.match(r"[a-z]+://[^/?#]*", url).group(0) + "/"
        expected_out = [line.replace("SERVER", address).replace("TMPDIR", str(base / "tmp"))
                        .replace("CACHE", str(base / "cache")) for line in row.out]
        self.assertEqual((done.returncode, out), (row.code, each(expected_out)), err)
        self.assertIn(row.err, err)
        if big is not None:
            for card in roots:
                path = card / "Resources.YV5"
                self.assertEqual(path.stat().st_size, big.size, card)
                digest = hashlib.sha256()
                with open(path, "rb") as f:
                    for piece in iter(lambda: f.read(1 << 20), b""):
                        digest.update(piece)
                self.assertEqual(digest.hexdigest(), big.sha256, card)
                path.unlink()
            expected_after = new_software()
            del expected_after["Resources.YV5"]
        if expected_after is OLD:
            expected_after = before
        for card in roots:
            after = snapshot(card)
            del after["serial.yv5"]
            self.assertEqual(sorted(after), sorted(expected_after), card)
            for name, data in expected_after.items():
                self.assertTrue(after[name] == data, f"{card / name}: {len(after[name])} bytes, "
                                                     f"expected {len(data)}")
        if row.check is not None:
            row.check(self, server)
        if row.computer_after is not None:
            kept = sum(p.stat().st_size for p in (base / "cache").rglob("*") if p.is_file())
            self.assertLessEqual(kept, row.computer_after, "kept on the computer")


def add_rows():
    # Each row for one card and for two: one card is a set of one.
    for row in ROWS:
        for cards, suffix in ((1, ""), (2, "_two_cards")):
            def test(self, row=row, cards=cards):
                self.run_row(row, cards)
            test.__doc__ = row.name.replace("_", " ") + suffix.replace("_", " ")
            setattr(HostileServerRows, f"test_{row.name}{suffix}", test)


add_rows()

if __name__ == "__main__":
    suite_result.run(sys.modules[__name__])
