#!/usr/bin/env python3
"""rq7-update through a real proxy (Debian's tinyproxy, started here on loopback with its own
configuration) to a stock nginx: a run and a second run with 304s through it, https through its
tunnel, a proxy that asks for a password with and without one, a proxy that is down, the
proxies of the environment, and without any proxy setting straight to the server whatever the
environment says. No password appears in what the tool prints."""

import os
import select
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import hostile_server as hs  # noqa: E402
import real_world as rw  # noqa: E402
from cli_stock_server import content, free_port, snapshot  # noqa: E402
import suite_result  # noqa: E402

TINYPROXY = shutil.which("tinyproxy") or ("/usr/bin/tinyproxy"
                                          if os.path.exists("/usr/bin/tinyproxy") else None)
PASSWORD = "s3cretPw7"  # what a run must never print (tinyproxy takes letters and digits)
IN_URL = "s3cret%50w7"  # the same as an address may carry it, one letter %-escaped
USER = "anna"
NAMES = ["Instructions/a.pdf", "Instructions/b.pdf", "Instructions/c.pdf", "DB/rq7.db",
         "DB/parts.db", "DB/more.db"]
LIST = "".join(f"{name}\r\n" for name in NAMES).encode()
PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY")


class Tinyproxy:
    """tinyproxy in the foreground on a free loopback port, with its own configuration, pid
    file and log; with a user and password it asks for them (BasicAuth)."""

    def __init__(self, folder, login=None):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.log = self.folder / "tinyproxy.log"
        auth = f"BasicAuth {login[0]} {login[1]}\n" if login else ""
        config = self.folder / "tinyproxy.conf"
        config.write_text(f"""Port {self.port}
Listen 127.0.0.1
Timeout 60
LogFile "{self.log}"
LogLevel Connect
PidFile "{self.folder}/tinyproxy.pid"
MaxClients 32
Allow 127.0.0.1
DisableViaHeader Yes
{auth}""")
        with open(self.folder / "stderr.log", "wb") as stderr:
            self.process = subprocess.Popen([TINYPROXY, "-d", "-c", str(config)],
                                            stdin=subprocess.DEVNULL, stdout=stderr,
                                            stderr=stderr)
        deadline = time.monotonic() + 20
        while not self._accepts():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("tinyproxy did not start: " +
                                   (self.folder / "stderr.log").read_text())
            time.sleep(0.02)

    def _accepts(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    def requests(self):
        """The requests the proxy took, as "METHOD target", in order."""
        if not self.log.exists():
            return []
        out = []
        for line in self.log.read_text(errors="replace").splitlines():
            if "]: Request (file descriptor" in line:
                out.append(" ".join(line.split("): ", 1)[1].split()[:2]))
        return out

    def connections(self):
        return self.log.read_text(errors="replace").count("]: Connect (file descriptor")

    def stop(self):
        rw.end_process(self.process)


class Socks5(socketserver.ThreadingTCPServer):
    """A SOCKS5 proxy without authentication on a loopback port: it relays each CONNECT and
    keeps where each went (address type 1 an IPv4 address, 3 a name, 4 IPv6)."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.targets = []
        super().__init__(("127.0.0.1", 0), SocksConnection)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def url(self, scheme):
        return f"{scheme}://127.0.0.1:{self.server_address[1]}/"

    def stop(self):
        self.shutdown()
        self.server_close()

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class SocksConnection(socketserver.BaseRequestHandler):
    def exactly(self, count):
        data = b""
        while len(data) < count:
            more = self.request.recv(count - len(data))
            if not more:
                raise OSError("the client went away")
            data += more
        return data

    def handle(self):
        client = self.request
        _, methods = self.exactly(2)
        self.exactly(methods)
        client.sendall(b"\x05\x00")  # no authentication
        _, command, _, kind = self.exactly(4)
        if kind == 1:
            host = socket.inet_ntoa(self.exactly(4))
        elif kind == 3:
            host = self.exactly(self.exactly(1)[0]).decode()
        else:
            host = socket.inet_ntop(socket.AF_INET6, self.exactly(16))
        port = int.from_bytes(self.exactly(2), "big")
        self.server.targets.append((kind, host, port))
        try:
            upstream = socket.create_connection((host, port), timeout=10)
        except OSError:
            client.sendall(b"\x05\x05\x00\x01" + bytes(6))  # connection refused
            return
        with upstream:
            client.sendall(b"\x05\x00\x00\x01" + bytes(6))
            while True:
                ready, _, _ = select.select([client, upstream], [], [], 30)
                if not ready:
                    return
                for side in ready:
                    data = side.recv(65536)
                    if not data:
                        return
                    (upstream if side is client else client).sendall(data)


class ThroughAProxy(rw.NginxCase):
    NGINX_MODULE = "http_ssl_module"
    PREFIX = "rq7-proxy-"

    @classmethod
    def serve(cls):
        if TINYPROXY is None:
            raise unittest.SkipTest("tinyproxy is not installed (scripts/setup-deps.sh test)")
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl is not installed")
        cls.cert = rw.self_signed_certificate(cls.tmp)
        cls.files = {
            **rw.software_files(1, (5000, 300 * 1024, 3000), 71),
            "DATA/FILELIST.TXT": LIST,
            **{f"DATA/{name}": content(20000 + 7000 * i, 72 + i) for i, name in enumerate(NAMES)},
        }
        rw.write_tree(cls.tmp / "www", cls.files)
        cls.http_port, cls.tls_port = free_port(), free_port()
        cls.server = rw.Nginx(cls.tmp / "nginx", f"""
    server {{
        listen 127.0.0.1:{cls.http_port};
        root {cls.tmp / "www"};
    }}
    server {{
        listen 127.0.0.1:{cls.tls_port} ssl;
        ssl_certificate {cls.cert}; ssl_certificate_key {cls.tmp / "key.pem"};
        root {cls.tmp / "www"};
    }}""", [cls.http_port, cls.tls_port])
        cls.url = f"http://127.0.0.1:{cls.http_port}/"
        cls.tls_url = f"https://127.0.0.1:{cls.tls_port}/"
        cls.open_proxy = Tinyproxy(cls.tmp / "open")
        cls.login_proxy = Tinyproxy(cls.tmp / "login", (USER, PASSWORD))

    @classmethod
    def tearDownClass(cls):
        for name in ("open_proxy", "login_proxy"):
            if name in cls.__dict__:
                cls.__dict__[name].stop()
        super().tearDownClass()

    def setUp(self):
        self.state = Path(tempfile.mkdtemp(prefix="state-", dir=self.tmp))
        rw.own_state_folder(self, self.state)
        self.config = Path(tempfile.mkdtemp(prefix="config-", dir=self.tmp))
        self.set_environment("XDG_CONFIG_HOME", str(self.config))
        for name in PROXY_VARIABLES:
            self.set_environment(name, None)
        self.card = self.make_card({"serial.yv5": rw.serial(1), "Instructions/old.pdf":
                                    content(3000, 9)}, self.tmp)

    def set_environment(self, name, value):
        previous = os.environ.get(name)
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
        self.addCleanup(rw.restore_environment, name, previous)

    def settings_file(self, text):
        folder = self.config / "rq7-update"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "rq7-update.conf").write_text(text)

    def login_url(self, proxy):
        return f"http://{USER}:{IN_URL}@127.0.0.1:{proxy.port}/"

    def expected_card(self):
        card = rw.on_card(1, self.files)
        card.update({name: self.files[f"DATA/{name}"] for name in NAMES})
        return card

    def both(self, server, *extra):
        """software and manuals; every output of both, for the password check."""
        said = []
        for command in ("software", "manuals"):
            code, out, err = self.run_cli(command, self.card, server, *extra)
            said.append("\n".join(out) + err)
            self.assertEqual((code, out), (0, ["Done !"]), f"{command}: {err}")
        return said

    def served(self, since):
        """What nginx answered after since requests: {uri: status}, the list apart."""
        return {row["uri"]: row["status"] for row in self.server.requests()[since:]
                if not row["uri"].endswith("FILELIST.TXT")}

    def assert_no_password(self, *texts):
        for text in texts:
            self.assertNotIn(PASSWORD, text)
            self.assertNotIn(IN_URL, text)

    def test_a_run_and_a_second_run_with_304s_go_through_the_proxy(self):
        proxy = self.open_proxy
        seen, asked = len(self.server.requests()), len(proxy.requests())
        connections = proxy.connections()
        self.both(self.url, "--proxy", proxy.url)
        self.assertEqual(snapshot(self.card), self.expected_card())
        first = self.served(seen)
        self.assertEqual(set(first.values()), {200})
        self.assertEqual(sorted(proxy.requests()[asked:]),
                         sorted(f"GET {self.url[:-1]}{uri}" for uri in
                                [*first, "/DATA/FILELIST.TXT"]),
                         "every request went through the proxy")
        # Several requests in flight: the manuals files came on several connections at once.
        self.assertGreater(proxy.connections() - connections, 3)

        seen, asked = len(self.server.requests()), len(proxy.requests())
        self.both(self.url, "--proxy", proxy.url)
        self.assertEqual(self.served(seen), {uri: 304 for uri in first})
        self.assertEqual(len(proxy.requests()) - asked, len(first) + 1)

    def test_a_broken_download_resumes_through_the_proxy(self):
        # A scripted server cuts the first answer of update.yv5; its second answer is the rest.
        body = content(400 * 1024, 81)
        folder = rw.device_folder(1)
        files = {f"{folder}/{server}": content(3000 + i, 82 + i)
                 for i, (server, _) in enumerate(rw.SOFTWARE)}
        files[f"{folder}/update.yv5"] = body
        routes = {path: hs.Answer(data) for path, data in files.items()}
        routes[f"{folder}/update.yv5"] = hs.InTurn(
            hs.Answer(body, etag='"v1"', cut=300 * 1024), hs.Part(body, '"v1"'))
        server = hs.HostileServer(routes)
        self.addCleanup(server.stop)
        proxy = self.open_proxy
        asked = len(proxy.requests())
        code, out, err = self.run_cli("software", self.card, server.url, "--proxy", proxy.url)
        self.assertEqual((code, out), (0, ["Done !"]), err)
        self.assertEqual((self.card / "update.YV5").read_bytes(), body)
        resumed = [r for r in server.requests if r.path == f"{folder}/update.yv5"]
        self.assertEqual(len(resumed), 2, resumed)
        self.assertEqual(resumed[1].headers.get("if-range"), '"v1"')
        self.assertEqual(resumed[1].headers.get("range"),
                         f"bytes={300 * 1024 - hs.OVERLAP}-")
        self.assertEqual(proxy.requests()[asked:].count(f"GET {server.url}{folder}/update.yv5"),
                         2, "both went through the proxy")

    def test_socks5_and_socks5h(self):
        socks = Socks5()
        self.addCleanup(socks.stop)
        port = self.http_port
        # socks5h: the proxy looks the server's name up; socks5: this computer does.
        self.both(f"http://localhost:{port}/", "--proxy", socks.url("socks5h"))
        self.assertEqual(snapshot(self.card), self.expected_card())
        self.assertEqual(set(socks.targets), {(3, "localhost", port)})
        socks.targets.clear()
        self.both(self.url, "--proxy", socks.url("socks5"), "--full")
        self.assertEqual(set(socks.targets), {(1, "127.0.0.1", port)})
        # A server the proxy cannot reach is the proxy's failure to say.
        down = free_port()
        code, out, err = self.run_cli("software", self.card, f"http://localhost:{down}/",
                                      "--proxy", socks.url("socks5h"), "--full")
        self.assertEqual((code, out[:2]), (1, [
            rw.NOT_EVERYTHING,
            f"The proxy {socks.url('socks5h')} could not open the connection to the server "
            f"http://localhost:{down}/."]), err)

    def test_https_goes_through_the_proxys_tunnel(self):
        proxy = self.open_proxy
        asked = len(proxy.requests())
        self.both(self.tls_url, "--proxy", proxy.url, "--ca-file", str(self.cert))
        self.assertEqual(snapshot(self.card), self.expected_card())
        tunnels = proxy.requests()[asked:]
        self.assertTrue(tunnels, "nothing went through the proxy")
        self.assertEqual(set(tunnels), {f"CONNECT 127.0.0.1:{self.tls_port}"})

    def test_a_proxy_that_asks_for_a_password(self):
        proxy = self.login_proxy
        shown = f"http://127.0.0.1:{proxy.port}/"
        before = snapshot(self.card)
        for server in (self.url, self.tls_url):
            code, out, err = self.run_cli("manuals", self.card, server, "--proxy", proxy.url,
                                          "--ca-file", str(self.cert), "--verbose")
            self.assertEqual((code, out[:2]), (1, [
                rw.NOT_EVERYTHING,
                f"The proxy {shown} asks for a user name and password (HTTP 407)."]), err)
        self.assertEqual(snapshot(self.card), before)
        # Given in the settings file, or on the command line with --verbose: never printed.
        self.settings_file(f"proxy={self.login_url(proxy)}\n")
        said = self.both(self.url)
        said += self.both(self.tls_url, "--ca-file", str(self.cert), "--verbose", "--full",
                          "--proxy", self.login_url(proxy))
        self.assertEqual(snapshot(self.card), self.expected_card())
        self.assert_no_password(*said)
        # A wrong password: tinyproxy refuses it to CONNECT with 401.
        code, out, err = self.run_cli("software", self.card, self.tls_url, "--full", "--verbose",
                                      "--ca-file", str(self.cert), "--proxy",
                                      f"http://{USER}:wrong{IN_URL}@127.0.0.1:{proxy.port}/")
        self.assertEqual((code, out[:2]), (1, [
            rw.NOT_EVERYTHING,
            f"The proxy {shown} did not accept the user name and password (HTTP 407)."]), err)
        self.assert_no_password("\n".join(out), err)

    def test_a_proxy_that_is_down(self):
        down = f"http://{USER}:{IN_URL}@127.0.0.1:{free_port()}/"
        shown = "http://127.0.0.1:" + down.rsplit(":", 1)[1]
        before = snapshot(self.card)
        code, out, err = self.run_cli("software", self.card, self.url, "--proxy", down,
                                      "--verbose")
        self.assertEqual((code, out), (1, [rw.NOT_EVERYTHING,
                                           f"The proxy {shown} refused the connection."] +
                                      rw.CARD_NAMES), err)
        self.assertEqual(snapshot(self.card), before)
        self.assert_no_password("\n".join(out), err)
        # Its hosts reached directly need no proxy at all.
        code, out, err = self.run_cli("software", self.card, self.url, "--proxy", down,
                                      "--no-proxy", "localhost,127.0.0.1")
        self.assertEqual((code, out), (0, ["Done !"]), err)

    def test_the_password_is_blanked_from_the_running_commands_arguments(self):
        # The list's answer waits until the command line has been looked at.
        release = threading.Event()

        def held(exchange):
            release.wait(30)
            hs.NOT_FOUND(exchange)

        server = hs.HostileServer({"DATA/FILELIST.TXT": held})
        self.addCleanup(server.stop)
        self.addCleanup(release.set)
        process = self.start("manuals", self.card, server.url, "--proxy",
                             self.login_url(self.login_proxy))
        rw.wait_until(lambda: server.requests, process, "the list was asked for")
        arguments = Path(f"/proc/{process.pid}/cmdline").read_bytes().decode()
        release.set()
        code, out, err = self.finish(process)
        self.assertEqual(code, 1, err)
        self.assertNotIn(IN_URL, arguments)
        self.assertNotIn(USER, arguments)
        self.assertIn(f"@127.0.0.1:{self.login_proxy.port}/", arguments)

    def test_a_bad_proxy_is_refused_without_its_password(self):
        code, out, err = self.run_cli("software", self.card, self.url, "--proxy",
                                      f"ftp://{USER}:{IN_URL}@127.0.0.1:1/")
        self.assertEqual(code, 2)
        self.assertIn("bad --proxy: the proxy must be an http://", err)
        self.assert_no_password("\n".join(out), err)

    def test_the_environment_is_used_only_when_asked(self):
        down = f"http://127.0.0.1:{free_port()}/"
        for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            self.set_environment(name, down)
        # No proxy setting: straight to the server, whatever the environment says.
        self.both(self.url)
        self.both(self.tls_url, "--ca-file", str(self.cert), "--full")
        # proxy=environment: the environment's proxies, and its no_proxy.
        proxy = self.login_proxy
        self.set_environment("http_proxy", self.login_url(proxy)[len("http://"):])
        self.set_environment("HTTPS_PROXY", self.login_url(proxy))
        self.set_environment("https_proxy", None)
        self.settings_file("proxy=environment\n")
        asked = len(proxy.requests())
        said = self.both(self.url, "--full")
        said += self.both(self.tls_url, "--ca-file", str(self.cert), "--full")
        self.assert_no_password(*said)
        requests = proxy.requests()[asked:]
        self.assertIn(f"GET {self.url}DATA/FILELIST.TXT", requests)
        self.assertIn(f"CONNECT 127.0.0.1:{self.tls_port}", requests)
        self.set_environment("http_proxy", down)
        self.set_environment("no_proxy", "127.0.0.1")
        self.both(self.url, "--full")


if __name__ == "__main__":
    suite_result.run(rw)
