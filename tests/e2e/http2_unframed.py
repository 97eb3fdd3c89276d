#!/usr/bin/env python3
"""rq7-update against a scripted HTTP/2 server over TLS (python3-h2) that sends bodies without
a content-length and ends their streams with RST_STREAM NO_ERROR after half: libcurl takes such
an end for a success, so only a length tells a whole body from a cut one."""

import os
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_world as rw  # noqa: E402
from cli_stock_server import SERIAL, content, snapshot  # noqa: E402
import suite_result  # noqa: E402

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions
except ImportError:
    # A Python of its own (a virtual environment) may not see Debian's python3-h2.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import h2.config
        import h2.connection
        import h2.events
        import h2.exceptions
    except ImportError:
        h2 = None

CLI = None
NOT_EVERYTHING = "Not everything was updated !"
DONE = "Done !"
LIST_LENGTH = "the server SERVER did not say how long the list is"
FILE_LENGTH = ("the server SERVER did not say how long the file is, so a cut could not be told "
               "from its end")
RESET_DELAY = 0.3  # seconds between the last bytes sent and the reset
LIST = b"Instructions/a.pdf\r\nInstructions/b.pdf\r\nDB/c.db\r\n"
FRESH = {name: content(20000 + i, 40 + i)
         for i, name in enumerate(["Instructions/a.pdf", "Instructions/b.pdf", "DB/c.db"])}
OLD = {"Instructions/a.pdf": b"old a", "Instructions/b.pdf": b"old b", "DB/c.db": b"old c",
       "Instructions/unlisted.pdf": b"unlisted"}


class Whole:
    """The body with its content-length, ended with END_STREAM."""

    def __init__(self, body):
        self.body = body

    def headers(self):
        return [("content-length", str(len(self.body)))]

    def plan(self):
        return self.body, "end"


class ResetAfter:
    """No content-length; `upto` bytes of the body, then RST_STREAM with NO_ERROR."""

    def __init__(self, body, upto):
        self.body = body
        self.upto = upto

    def headers(self):
        return []

    def plan(self):
        return self.body[:self.upto], "reset"


class H2Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, cert, key):
        self.routes = {}  # path without the leading "/" -> answer
        self.requests = []  # (path, headers)
        self.lock = threading.Lock()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(str(cert), str(key))
        self.context.set_alpn_protocols(["h2"])
        super().__init__(("127.0.0.1", 0), H2Connection)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"https://127.0.0.1:{self.server_address[1]}/"

    def asked(self, path):
        with self.lock:
            return [headers for asked, headers in self.requests if asked == path]

    def stop(self):
        self.shutdown()
        self.server_close()

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (OSError, h2.exceptions.ProtocolError)):
            super().handle_error(request, client_address)


class H2Connection(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            sock = self.server.context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        sock.sendall(conn.data_to_send())
        self.sending = {}  # stream -> [bytes left, "end" or "reset"]
        while True:
            data = sock.recv(65536)
            if not data:
                return
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    self.answer(conn, event.stream_id, dict(event.headers))
                elif isinstance(event, h2.events.StreamReset):
                    self.sending.pop(event.stream_id, None)
            self.flush(conn, sock)
            sock.sendall(conn.data_to_send())

    def answer(self, conn, stream, headers):
        path = headers.get(":path", "/").lstrip("/")
        with self.server.lock:
            self.server.requests.append((path, headers))
        answer = self.server.routes.get(path)
        if answer is None:
            conn.send_headers(stream, [(":status", "404"), ("content-length", "0")],
                              end_stream=True)
            return
        conn.send_headers(stream, [(":status", "200"),
                                   ("content-type", "application/octet-stream"),
                                   *answer.headers()])
        body, finish = answer.plan()
        self.sending[stream] = [body, finish]

    def flush(self, conn, sock):
        # As much as the peer's flow-control windows let through.
        for stream in list(self.sending):
            body, finish = self.sending[stream]
            try:
                while body:
                    room = min(conn.local_flow_control_window(stream),
                               conn.max_outbound_frame_size, len(body))
                    if room <= 0:
                        break
                    conn.send_data(stream, body[:room])
                    body = body[room:]
                if body:
                    self.sending[stream][0] = body
                    continue
                if finish == "end":
                    conn.end_stream(stream)
                else:
                    # Once the client has taken what came: a reset that comes with the data
                    # makes curl drop the stream unseen.
                    sock.sendall(conn.data_to_send())
                    time.sleep(RESET_DELAY)
                    conn.reset_stream(stream, error_code=0)  # NO_ERROR
            except h2.exceptions.StreamClosedError:
                pass
            del self.sending[stream]


class Http2Unframed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if h2 is None:
            raise unittest.SkipTest("python3-h2 is not installed")
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl is not installed")
        cls.tmp = Path(tempfile.mkdtemp(prefix="rq7-h2-unframed-"))
        cls.cert = rw.self_signed_certificate(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def serve(self, routes):
        server = H2Server(self.cert, self.tmp / "key.pem")
        self.addCleanup(server.stop)
        server.routes = {f"DATA/{name}": Whole(data) for name, data in FRESH.items()}
        server.routes["DATA/FILELIST.TXT"] = Whole(LIST)
        server.routes.update(routes)
        return server

    def card(self, name):
        card = self.tmp / name
        rw.write_tree(card, {"serial.yv5": SERIAL, **OLD})
        return card

    def run_manuals(self, card, server, *extra):
        env = dict(os.environ, XDG_STATE_HOME=str(card.parent / (card.name + "-state")),
                   XDG_CACHE_HOME=str(card.parent / (card.name + "-cache")))
        done = subprocess.run([CLI, "manuals", str(card), "--server", server.url, *rw.OPTIONS,
                               "--ca-file", str(self.cert), *extra], capture_output=True,
                              timeout=120, env=env, stdin=subprocess.DEVNULL)
        # SERVER in an expected line stands for the server's address as the tool names it.
        lines = [line.replace(server.url, "SERVER") for line in done.stdout.decode().splitlines()]
        return done.returncode, lines, done.stderr.decode()

    def test_a_list_reset_after_half_removes_nothing_and_says_so(self):
        server = self.serve({"DATA/FILELIST.TXT": ResetAfter(LIST, LIST.index(b"DB/"))})
        card = self.card("list")
        code, out, err = self.run_manuals(card, server)
        self.assertEqual((code, out), (1, [NOT_EVERYTHING, f"FILELIST.TXT: {LIST_LENGTH}"]), err)
        card_after = snapshot(card)
        del card_after["serial.yv5"]
        self.assertEqual(card_after, {**OLD, "Instructions/a.pdf": FRESH["Instructions/a.pdf"],
                                      "Instructions/b.pdf": FRESH["Instructions/b.pdf"]})

    def test_a_file_reset_after_half_keeps_its_old_copy_and_is_fetched_on_the_next_run(self):
        c_db = FRESH["DB/c.db"]
        server = self.serve({"DATA/DB/c.db": ResetAfter(c_db, len(c_db) // 2)})
        card = self.card("file")
        code, out, err = self.run_manuals(card, server, "--retries", "2")
        self.assertEqual((code, out), (1, [NOT_EVERYTHING, f"DB/c.db: {FILE_LENGTH}"]), err)
        card_after = snapshot(card)
        del card_after["serial.yv5"]
        self.assertEqual(card_after, {**OLD, "Instructions/a.pdf": FRESH["Instructions/a.pdf"],
                                      "Instructions/b.pdf": FRESH["Instructions/b.pdf"]})
        self.assertEqual(len(server.asked("DATA/DB/c.db")), 3, "asked again within its tries")

        # Never recorded: the next run asks for the whole file, not whether it changed.
        server.routes["DATA/DB/c.db"] = Whole(c_db)
        code, out, err = self.run_manuals(card, server)
        self.assertEqual((code, out), (0, [DONE]), err)
        asked = server.asked("DATA/DB/c.db")
        self.assertEqual(len(asked), 4)
        self.assertNotIn("if-none-match", asked[-1])
        self.assertNotIn("if-modified-since", asked[-1])
        card_after = snapshot(card)
        del card_after["serial.yv5"]
        self.assertEqual(card_after, FRESH)


if __name__ == "__main__":
    suite_result.run(sys.modules[__name__])
