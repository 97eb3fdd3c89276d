#!/usr/bin/env python3
"""rq7-update end to end in the conditions a user meets: a stock nginx configured as real
servers are (friendly 404 pages, precompressed files, https), and cards that are real mounts
(tmpfs cards that are unmounted or swapped under a running command, a nearly full card, a FAT
card through FUSE)."""

import gzip
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cli_stock_server import content, free_port, snapshot  # noqa: E402
import suite_result  # noqa: E402

CLI = None
# Short time-outs: a fault must show as a message, not as a long wait.
OPTIONS = ["--stall-timeout", "5", "--retry-pause", "0.05", "--connect-timeout", "5"]
NOT_EVERYTHING = "Not everything was updated !"
def server_of(url):
    """The server's address as the tool names it in a failure: scheme, host and port."""
    return re.match(r"[a-z]+://[^/?#]*", url).group(0) + "/"


def web_page(url):
    return f"the server {server_of(url)} sent a web page instead of the file"
REMOVED = "the card was removed"
# Said once, before the files of a removed card.
REMOVED_CAUSE = "The card was removed; put it back and run again."
# (name on the server, name on the card)
SOFTWARE = (("security.yv5", "security.yv5"), ("Resources.YV5", "Resources.YV5"),
            ("update.yv5", "update.YV5"))
CARD_NAMES = [card for _, card in SOFTWARE]
TEMPORARY = re.compile(r"^\.rq7-.*\.tmp$")


def serial(device):
    # The groups XOR to FFFFFFFF and to the device number: the folder below.
    return b"11111111222222224444444488888888" + b"0" * 24 + b"%08X" % device


def device_folder(device):
    return f"UUU/FFFFFFFF{device:08X}"


def tree(root):
    """Every entry below root: files with their bytes, folders as None (a folder the tool made
    where it must not write shows here, not in snapshot())."""
    entries = {}
    for path in sorted(Path(root).rglob("*")):
        name = str(path.relative_to(root))
        if path.is_symlink():
            entries[name] = ("symlink", os.readlink(path))
        elif path.is_dir():
            entries[name] = None
        else:
            entries[name] = path.read_bytes()
    return entries


def temporaries(root):
    return [str(p.relative_to(root)) for p in Path(root).rglob("*") if TEMPORARY.match(p.name)]


def own_state_folder(case, folder):
    """Gives the commands of case's test a records folder of their own until the test ends."""
    previous = os.environ.get("XDG_STATE_HOME")
    os.environ["XDG_STATE_HOME"] = str(folder)
    case.addCleanup(restore_environment, "XDG_STATE_HOME", previous)


def restore_environment(name, previous):
    if previous is None:
        os.environ.pop(name, None)
    else:
        os.environ[name] = previous


def self_signed_certificate(folder):
    """A certificate for 127.0.0.1 and its key in folder; returns the certificate's path."""
    cert = folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", str(folder / "key.pem"), "-out", str(cert), "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert


def write_tree(root, files):
    for name, data in files.items():
        path = Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def compressible(size, seed):
    # Text that gzip shrinks far below the card's 1000-byte minimum.
    line = b"RQ7 block %d line %02d of the update set, filled to a fixed width.....\n"
    out = bytearray()
    i = 0
    while len(out) < size:
        out += line % (seed, i % 16)
        i += 1
    return bytes(out[:size])


def html_page(title):
    body = "".join(f"<p>Paragraph {i} of a page a server shows instead of a file.</p>\n"
                   for i in range(40))
    return (f"<!DOCTYPE html>\n<html><head><title>{title}</title></head>\n<body>\n"
            f"<h1>{title}</h1>\n{body}</body></html>\n").encode()


def software_files(device, sizes, seed):
    return {f"{device_folder(device)}/{server}": content(size, seed + i)
            for i, ((server, _), size) in enumerate(zip(SOFTWARE, sizes))}


def on_card(device, files):
    """The card's files after a software update from files, with its serial."""
    card = {"serial.yv5": serial(device)}
    for server, name in SOFTWARE:
        card[name] = files[f"{device_folder(device)}/{server}"]
    return card


def wait_until(predicate, process, what):
    """Polls until predicate() holds; the command ending first fails the test with its output.
    The deadline only keeps a broken run from hanging."""
    deadline = time.monotonic() + 30
    while not predicate():
        if process is not None and process.poll() is not None:
            out, err = process.communicate()
            raise AssertionError(f"the command ended before {what}: exit {process.returncode}, "
                                 f"{out.decode()!r} {err.decode()!r}")
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.005)


def nginx_features():
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                      else None)
    if nginx is None:
        return None, ""
    done = subprocess.run([nginx, "-V"], capture_output=True, text=True)
    return nginx, done.stdout + done.stderr


NGINX, NGINX_BUILD = nginx_features()


def require_nginx(module=None):
    if NGINX is None:
        raise unittest.SkipTest("nginx is not installed (scripts/setup-deps.sh installs it)")
    if module and f"--with-{module}" not in NGINX_BUILD:
        raise unittest.SkipTest(f"this nginx is built without {module}")


class Nginx:
    """A stock nginx in the foreground with its own prefix, configuration, pid file and logs.
    Its access log has one line per request: port|status|Accept-Encoding|Content-Encoding|uri."""

    def __init__(self, folder, servers, ports):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.access_log = self.folder / "access.log"
        self.error_log = self.folder / "error.log"
        temp_paths = "".join(f"    {kind}_temp_path {self.folder}/{kind};\n"
                             for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        config = self.folder / "nginx.conf"
        config.write_text(f"""
daemon off;
master_process off;
pid {self.folder}/nginx.pid;
error_log {self.error_log} info;
events {{ worker_connections 64; }}
http {{
{temp_paths}
    types {{ text/html html htm; text/plain txt; application/pdf pdf; }}
    default_type application/octet-stream;
    log_format rq7 '$server_port|$status|$http_accept_encoding|$sent_http_content_encoding|$request_method|$request_uri';
    access_log {self.access_log} rq7;
    sendfile on;
{servers}
}}
""")
        with open(self.folder / "stderr.log", "wb") as stderr:
            self.process = subprocess.Popen(
                [NGINX, "-p", f"{self.folder}/", "-c", str(config), "-e", str(self.error_log)],
                stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr)
        try:
            for port in ports:
                wait_until(lambda: self._accepts(port), None, f"nginx on port {port}")
                if self.process.poll() is not None:
                    raise RuntimeError("nginx did not start: " +
                                       (self.folder / "stderr.log").read_text() +
                                       self.error_log.read_text())
        except BaseException:
            self.stop()
            raise

    def _accepts(self, port):
        if self.process.poll() is not None:
            raise RuntimeError("nginx did not start: " + self.error_log.read_text())
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def requests(self):
        if not self.access_log.exists():
            return []
        rows = []
        for line in self.access_log.read_text().splitlines():
            port, status, accept, encoding, method, uri = line.split("|", 5)
            rows.append({"port": int(port), "status": int(status), "accept": accept,
                         "encoding": encoding, "method": method, "uri": uri})
        return rows

    def stop(self):
        end_process(self.process)


def end_process(process):
    """Ends a server the suite started: asked first, killed when it does not go within 10 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class CommandCase(unittest.TestCase):
    """Runs rq7-update as a child process and ends it, should a test fail while it runs."""

    def start(self, command, card, server, *extra):
        process = subprocess.Popen([CLI, command, str(card), "--server", server, *OPTIONS,
                                    *extra],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(self._end, process)
        return process

    @staticmethod
    def _end(process):
        if process.poll() is None:
            process.kill()
        process.communicate()

    @staticmethod
    def finish(process):
        out, err = process.communicate(timeout=90)
        return process.returncode, out.decode().splitlines(), err.decode()

    def run_cli(self, command, card, server, *extra):
        return self.finish(self.start(command, card, server, *extra))

    def make_card(self, files, parent):
        card = Path(tempfile.mkdtemp(prefix="card-", dir=parent))
        write_tree(card, files)
        return card


class NginxCase(CommandCase):
    """Cases that share one stock nginx and one folder for the class. A subclass names the
    nginx module it needs, and its serve() writes the files and starts cls.server; a failure
    there, like the end of the class, stops the server and removes the folder."""

    NGINX_MODULE = None
    PREFIX = "rq7-rw-"

    @classmethod
    def setUpClass(cls):
        require_nginx(cls.NGINX_MODULE)
        cls.tmp = Path(tempfile.mkdtemp(prefix=cls.PREFIX))
        try:
            cls.serve()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if "server" in cls.__dict__:
            cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def serve_files(cls, files, *config):
        """Writes files into the class folder's www and serves them on a port of their own
        (cls.url), with config lines added to its server block."""
        write_tree(cls.tmp / "www", files)
        port = free_port()
        cls.url = f"http://127.0.0.1:{port}/"
        lines = "".join(f"        {line}\n" for line in config)
        cls.server = Nginx(cls.tmp / "nginx", f"""
    server {{
        listen 127.0.0.1:{port};
        root {cls.tmp / "www"};
{lines}    }}""", [port])


class FriendlyNotFoundPages(NginxCase):
    """A server that answers a missing file with status 200 and its HTML error page."""

    PREFIX = "rq7-rw-404-"

    @classmethod
    def serve(cls):
        cls.files = {
            "page.html": html_page("Sorry, this page does not exist"),
            "good/DATA/FILELIST.TXT":
                b"Instructions/a.pdf\r\nInstructions/help.html\r\nDB/rq7.db\r\n",
            "good/DATA/Instructions/a.pdf": content(40000, 11),
            "good/DATA/Instructions/help.html": html_page("Help for the RQ7"),
            "good/DATA/DB/rq7.db": content(300000, 12),
            "partial/DATA/FILELIST.TXT":
                b"Instructions/a.pdf\r\nInstructions/gone.pdf\r\nDB/rq7.db\r\n",
            "partial/DATA/Instructions/a.pdf": content(40000, 13),
            "partial/DATA/DB/rq7.db": content(300000, 14),
        }
        cls.serve_files(cls.files, "error_page 404 =200 /page.html;")
        # Without this page for a missing file the cases below would test nothing.
        with urllib.request.urlopen(cls.url + "no/such/file.yv5", timeout=5) as answer:
            if (answer.status, answer.headers.get_content_type(), answer.read()) != (
                    200, "text/html", cls.files["page.html"]):
                raise RuntimeError("nginx does not answer a missing file with its page")

    def test_software_from_a_missing_device_folder_changes_nothing(self):
        card = self.make_card({"serial.yv5": serial(1), "update.YV5": content(2000, 1),
                               "security.yv5": content(3000, 2)}, self.tmp)
        before = snapshot(card)
        code, out, err = self.run_cli("software", card, self.url)
        # The reason the three share is said once, with the files under it.
        self.assertEqual((code, out), (1, [NOT_EVERYTHING, f"{web_page(self.url)}:", *CARD_NAMES]),
                         err)
        self.assertEqual(snapshot(card), before)
        self.assertEqual(temporaries(card), [])

    def test_manuals_without_a_list_on_the_server_changes_nothing(self):
        card = self.make_card({"serial.yv5": serial(1), "Instructions/old.pdf": b"old manual",
                               "DB/rq7.db": b"old database"}, self.tmp)
        before = snapshot(card)
        code, out, err = self.run_cli("manuals", card, self.url + "nothing-here/")
        self.assertEqual((code, out), (1, [NOT_EVERYTHING, f"FILELIST.TXT: {web_page(self.url)}"]), err)
        self.assertEqual(snapshot(card), before)

    def test_manuals_with_a_missing_entry_update_the_others_and_delete_nothing(self):
        card = self.make_card({"serial.yv5": serial(1), "Instructions/old.pdf": b"unlisted",
                               "Instructions/a.pdf": b"old a", "DB/rq7.db": b"old db"},
                              self.tmp)
        code, out, err = self.run_cli("manuals", card, self.url + "partial/")
        self.assertEqual((code, out),
                         (1, [NOT_EVERYTHING, f"Instructions/gone.pdf: {web_page(self.url)}"]),
                         err)
        self.assertEqual(snapshot(card), {
            "serial.yv5": serial(1),
            "Instructions/old.pdf": b"unlisted",
            "Instructions/a.pdf": self.files["partial/DATA/Instructions/a.pdf"],
            "DB/rq7.db": self.files["partial/DATA/DB/rq7.db"],
        })

    def test_a_listed_page_is_written_like_any_file(self):
        card = self.make_card({"serial.yv5": serial(1), "Instructions/old.pdf": b"unlisted"},
                              self.tmp)
        code, out, err = self.run_cli("manuals", card, self.url + "good/")
        self.assertEqual((code, out), (0, ["Done !"]), err)
        self.assertEqual(snapshot(card), {
            "serial.yv5": serial(1),
            "Instructions/a.pdf": self.files["good/DATA/Instructions/a.pdf"],
            "Instructions/help.html": self.files["good/DATA/Instructions/help.html"],
            "DB/rq7.db": self.files["good/DATA/DB/rq7.db"],
        })


class PrecompressedFiles(NginxCase):
    """gzip_static always: the server sends X.gz with Content-Encoding gzip to every client."""

    NGINX_MODULE = "http_gzip_static_module"
    PREFIX = "rq7-rw-gzip-"

    @classmethod
    def serve(cls):
        folder = device_folder(1)
        # Decoded content; the update file's gzip form is below 1000 bytes.
        cls.decoded = {
            f"{folder}/security.yv5": content(5000, 21),
            f"{folder}/Resources.YV5": compressible(2 * 1024 * 1024, 22),
            f"{folder}/update.yv5": compressible(60000, 23),
            "DATA/FILELIST.TXT": b"Instructions/m.pdf\r\nDB/rq7.db\r\n",
            "DATA/Instructions/m.pdf": compressible(300000, 24),
            "DATA/DB/rq7.db": content(200000, 25),
        }
        only_gz = {f"{folder}/Resources.YV5", "DATA/FILELIST.TXT", "DATA/Instructions/m.pdf"}
        beside_gz = {f"{folder}/update.yv5", "DATA/DB/rq7.db"}
        cls.gzipped = only_gz | beside_gz
        served = {}
        for name, data in cls.decoded.items():
            if name not in only_gz:
                served[name] = data
            if name in cls.gzipped:
                served[name + ".gz"] = gzip.compress(data, mtime=0)
        assert len(served[f"{folder}/update.yv5.gz"]) < 1000
        cls.serve_files(served, "gzip_static always;")

    def check_requests(self, since):
        requests = self.server.requests()[since:]
        self.assertTrue(requests)
        for request in requests:
            self.assertEqual(request["accept"], "-", f"{request['uri']} asked for an encoding")
            self.assertEqual(request["status"], 200, request["uri"])
            served_as_gz = request["uri"].lstrip("/") in self.gzipped
            self.assertEqual(request["encoding"], "gzip" if served_as_gz else "-",
                             request["uri"])

    def test_software_gets_the_decoded_files(self):
        card = self.make_card({"serial.yv5": serial(1), "update.YV5": b"old" * 500}, self.tmp)
        since = len(self.server.requests())
        code, out, err = self.run_cli("software", card, self.url)
        self.assertEqual((code, out), (0, ["Done !"]), err)
        self.assertEqual(snapshot(card), on_card(1, self.decoded))
        self.check_requests(since)

    def test_manuals_get_the_decoded_list_and_files(self):
        card = self.make_card({"serial.yv5": serial(1)}, self.tmp)
        since = len(self.server.requests())
        code, out, err = self.run_cli("manuals", card, self.url)
        self.assertEqual((code, out), (0, ["Done !"]), err)
        self.assertEqual(snapshot(card), {
            "serial.yv5": serial(1),
            "Instructions/m.pdf": self.decoded["DATA/Instructions/m.pdf"],
            "DB/rq7.db": self.decoded["DATA/DB/rq7.db"],
        })
        self.check_requests(since)


class Https(NginxCase):
    """An https server with a self-signed certificate, and one that redirects to plain http."""

    NGINX_MODULE = "http_ssl_module"
    PREFIX = "rq7-rw-tls-"

    @classmethod
    def serve(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl is not installed")
        cls.cert = self_signed_certificate(cls.tmp)
        key = cls.tmp / "key.pem"
        cls.files = software_files(1, (5000, 400000, 3000), 31)
        write_tree(cls.tmp / "www", cls.files)
        cls.tls_port, cls.redirect_port, cls.plain_port = free_port(), free_port(), free_port()
        cls.tls_log = cls.tmp / "nginx" / "tls-error.log"
        tls = f"ssl_certificate {cls.cert}; ssl_certificate_key {key};"
        cls.server = Nginx(cls.tmp / "nginx", f"""
    server {{
        listen 127.0.0.1:{cls.tls_port} ssl;
        {tls}
        error_log {cls.tls_log} info;
        root {cls.tmp / "www"};
    }}
    server {{
        listen 127.0.0.1:{cls.redirect_port} ssl;
        {tls}
        location / {{ return 301 http://127.0.0.1:{cls.plain_port}$request_uri; }}
    }}
    server {{
        listen 127.0.0.1:{cls.plain_port};
        root {cls.tmp / "www"};
    }}""", [cls.tls_port, cls.redirect_port, cls.plain_port])

    def old_card(self):
        return self.make_card({"serial.yv5": serial(1), "update.YV5": content(2000, 3)},
                              self.tmp)

    def handshake_failures(self):
        if not self.tls_log.exists():
            return 0
        return self.tls_log.read_text().count("SSL_do_handshake() failed")

    def requests_on(self, port):
        return [r for r in self.server.requests() if r["port"] == port]

    def test_an_unknown_certificate_fails_each_file_once(self):
        card = self.old_card()
        before = snapshot(card)
        failures = self.handshake_failures()
        requests = len(self.requests_on(self.tls_port))
        code, out, err = self.run_cli("software", card, f"https://127.0.0.1:{self.tls_port}/",
                                      "--retries", "2")
        self.assertEqual((code, out), (1, [
            NOT_EVERYTHING, f"the certificate of the server https://127.0.0.1:{self.tls_port}/ could "
            "not be verified:", *CARD_NAMES]), err)
        self.assertEqual(snapshot(card), before)
        # A certificate does not get better by asking again: no retries.
        attempts = self.handshake_failures() - failures
        self.assertGreaterEqual(attempts, 1, "the tool never reached the server")
        self.assertLessEqual(attempts, len(SOFTWARE), "certificate failures were retried")
        self.assertEqual(len(self.requests_on(self.tls_port)), requests)

    def test_the_trusted_certificate_updates_the_card(self):
        card = self.old_card()
        code, out, err = self.run_cli("software", card, f"https://127.0.0.1:{self.tls_port}/",
                                      "--ca-file", str(self.cert))
        self.assertEqual((code, out), (0, ["Done !"]), err)
        self.assertEqual(snapshot(card), on_card(1, self.files))

    def test_a_redirect_to_plain_http_is_not_followed(self):
        card = self.old_card()
        before = snapshot(card)
        redirects = len(self.requests_on(self.redirect_port))
        code, out, err = self.run_cli("software", card,
                                      f"https://127.0.0.1:{self.redirect_port}/",
                                      "--ca-file", str(self.cert))
        self.assertEqual((code, out), (1, [
            NOT_EVERYTHING, f"the server https://127.0.0.1:{self.redirect_port}/ redirected to an "
            "unencrypted address:", *CARD_NAMES]), err)
        self.assertEqual(snapshot(card), before)
        answered = self.requests_on(self.redirect_port)[redirects:]
        self.assertTrue(answered and all(r["status"] == 301 for r in answered), answered)
        self.assertEqual(self.requests_on(self.plain_port), [])


def mount_problem():
    """Why this machine cannot run the mount cases, or None."""
    if os.geteuid() != 0:
        return "mounting a card needs root"
    if shutil.which("mount") is None or shutil.which("umount") is None:
        return "mount/umount are not installed"
    point = tempfile.mkdtemp(prefix="rq7-rw-probe-")
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "rq7-probe", point],
                              capture_output=True, text=True)
        if done.returncode != 0:
            return f"tmpfs cannot be mounted here: {done.stderr.strip()}"
        subprocess.run(["umount", point], check=True)
        return None
    finally:
        os.rmdir(point)


MOUNT_PROBLEM = []


def require_mounts():
    if not MOUNT_PROBLEM:
        MOUNT_PROBLEM.append(mount_problem())
    if MOUNT_PROBLEM[0]:
        raise unittest.SkipTest(MOUNT_PROBLEM[0])


class UpdateServer(NginxCase):
    """One update server for the card cases. Device 1's Resources.YV5 and manuals base
    "slow/"'s database come slowly (nginx limit_rate) and each follows a file that comes at
    once: when that file's temporary shows on the card, the command is busy with the slow
    one, and it is stopped there (SIGSTOP) until the test lets it finish. Device 2 and base
    "fast/" come at full speed."""

    RATE = 512 * 1024

    PREFIX = "rq7-rw-card-"

    @classmethod
    def serve(cls):
        # limit_rate lets a second's worth through at once: three seconds' worth keeps
        # the command busy for two.
        slow = 3 * cls.RATE
        cls.files = {
            **software_files(1, (5000, slow, 3000), 41),
            **software_files(2, (6000, 3 * 1024 * 1024, 4000), 44),
        }
        for base in ("slow", "fast"):
            cls.files.update({
                f"{base}/DATA/FILELIST.TXT": b"Instructions/a.pdf\r\nInstructions/b.pdf\r\n"
                                             b"DB/rq7.db\r\nInstructions/Manual C.pdf\r\n",
                f"{base}/DATA/Instructions/a.pdf": content(30000, 51),
                f"{base}/DATA/Instructions/b.pdf": content(20000, 52),
                f"{base}/DATA/DB/rq7.db": content(slow, 53),
                f"{base}/DATA/Instructions/Manual C.pdf": content(10000, 54),
            })
        slowly = f"{{ limit_rate {cls.RATE}; }}"
        cls.serve_files(cls.files, f"location = /{device_folder(1)}/Resources.YV5 {slowly}",
                        f"location = /slow/DATA/DB/rq7.db {slowly}")

    def manuals(self, base):
        prefix = f"{base}/DATA/"
        return {name[len(prefix):]: data for name, data in self.files.items()
                if name.startswith(prefix) and not name.endswith("FILELIST.TXT")}

    def start_when_busy(self, command, card, server):
        """Starts a command and returns once it is busy with the slow file, held there as on
        a machine that gives it no time: it stays busy, however long the test's next steps
        take, until finish() lets it go on. It keeps the card locked and its files open."""
        # Time passes for its stall timer while it is held, not for the server's bytes.
        process = self.start(command, card, server, "--stall-timeout", "120")
        wait_until(lambda: temporaries(card), process, "the first file arrived")
        process.send_signal(signal.SIGSTOP)
        self.addCleanup(self.go_on, process)
        self.busy = process
        return process

    @staticmethod
    def go_on(process):
        if process.poll() is None:
            process.send_signal(signal.SIGCONT)

    def finish(self, process):
        if process is getattr(self, "busy", None):
            self.go_on(process)
        return CommandCase.finish(process)


def held_files(fd):
    """The root files of a card that is reachable only through fd (lazily unmounted)."""
    files = {}
    for name in os.listdir(fd):
        try:
            handle = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd)
        except IsADirectoryError:
            files[name] = None
            continue
        with os.fdopen(handle, "rb") as file:
            files[name] = file.read()
    return files


class TmpfsCards(UpdateServer):
    """Cards that are tmpfs mounts, unmounted, swapped and shared under a running command."""

    # The bare mount folder holds a copy of the card's serial file: only the device tells the
    # two apart.
    BARE = {"serial.yv5": serial(1), "update.YV5": b"bare folder, not the card"}
    OLD_CARD = {"serial.yv5": serial(1), "update.YV5": b"old update" * 200}

    def setUp(self):
        require_mounts()

    def mount_point(self, bare=None):
        """A mount folder holding bare (what shows there when no card is mounted)."""
        point = Path(tempfile.mkdtemp(prefix="mnt-", dir=self.tmp))
        write_tree(point, bare or {})
        self.addCleanup(self.unmount_everything, point)
        return point

    @staticmethod
    def mount(point, files, size="16m"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "rq7-card",
                        str(point)], check=True)
        write_tree(point, files)

    @staticmethod
    def unmount_everything(point):
        for _ in range(5):
            if not os.path.ismount(point):
                return
            subprocess.run(["umount", "-l", str(point)], capture_output=True)

    def hold(self, card):
        """Keeps the card alive after a lazy unmount, to see what the command left on it."""
        fd = os.open(card, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, fd)
        return fd

    def assert_removed_under_the_command(self, code, out, err, held=None):
        """The files not in place are reported as on a removed card; the rest are. held: the
        files on the unmounted card."""
        self.assertEqual(code, 1, (out, err))
        self.assertEqual(out[:2], [NOT_EVERYTHING, REMOVED_CAUSE], err)
        reported = []
        for name in out[2:]:
            self.assertIn(name, CARD_NAMES, out)
            reported.append(name)
        self.assertEqual(reported, [name for name in CARD_NAMES if name in reported],
                         "in the command's order, each once")
        # Neither was complete when the card went.
        self.assertIn("Resources.YV5", reported)
        self.assertIn("update.YV5", reported)
        if held is not None:
            new = on_card(1, self.files)
            for name in CARD_NAMES:
                expected = self.OLD_CARD.get(name) if name in reported else new[name]
                self.assertEqual(held.get(name), expected, name)
            # The card may still be in its slot: what is left on it reaches it in the end.
            self.assertEqual([name for name in held if TEMPORARY.match(name)], [],
                             "a temporary was left on the unmounted card")

    def test_a_lazy_unmount_writes_nothing_into_the_bare_folder(self):
        card = self.mount_point(self.BARE)
        bare = tree(card)
        self.mount(card, self.OLD_CARD)
        held = self.hold(card)
        process = self.start_when_busy("software", card, self.url)
        subprocess.run(["umount", "-l", str(card)], check=True)
        code, out, err = self.finish(process)
        self.assertEqual(tree(card), bare)
        self.assert_removed_under_the_command(code, out, err, held_files(held))

    def test_a_plain_unmount_is_refused_while_the_command_runs(self):
        card = self.mount_point(self.BARE)
        self.mount(card, self.OLD_CARD)
        process = self.start_when_busy("software", card, self.url)
        unmounted = subprocess.run(["umount", str(card)], capture_output=True, text=True)
        code, out, err = self.finish(process)
        # The command is held with its copy and the card's folder open: the card is busy
        # whenever umount comes, so the unmount is refused and the command completes.
        self.assertNotEqual(unmounted.returncode, 0, "the card was unmounted under the command")
        self.assertIn("busy", unmounted.stderr)
        self.assertEqual((code, out), (0, ["Done !"]), err)
        self.assertEqual(tree(card), on_card(1, self.files))

    def test_a_swapped_card_gets_nothing_of_the_first_device(self):
        card = self.mount_point(self.BARE)
        self.mount(card, self.OLD_CARD)
        held = self.hold(card)
        process = self.start_when_busy("software", card, self.url)
        subprocess.run(["umount", "-l", str(card)], check=True)
        self.mount(card, {"serial.yv5": serial(3), "security.yv5": b"device 3" * 200,
                          "update.YV5": b"device 3 update" * 100})
        other = tree(card)
        code, out, err = self.finish(process)
        self.assertEqual(tree(card), other)
        self.assert_removed_under_the_command(code, out, err, held_files(held))

    def test_a_second_command_on_a_busy_card_changes_nothing(self):
        card = self.mount_point()
        self.mount(card, self.OLD_CARD)
        first = self.start_when_busy("software", card, self.url)
        for command, server in (("software", self.url), ("manuals", self.url + "fast/")):
            code, out, err = self.run_cli(command, card, server)
            self.assertEqual((code, out),
                             (1, ["The card is being updated by another program !"]),
                             f"{command}: {err}")
        self.assertIsNone(first.poll(), "the first command must still be running here")
        code, out, err = self.finish(first)
        self.assertEqual((code, out), (0, ["Done !"]), err)
        # No Instructions or DB folder either: the refused manuals made nothing.
        self.assertEqual(tree(card), on_card(1, self.files))

    def test_a_nearly_full_card_takes_a_big_file_that_fits_only_alone(self):
        card = self.mount_point()
        # 4.5 MiB: the new 3 MiB Resources.YV5 fits, but not beside the old one.
        self.mount(card, {"serial.yv5": serial(2), "Resources.YV5": content(3 * 1024 * 1024, 9),
                          "update.YV5": content(2000, 8)}, size="4608k")
        code, out, err = self.run_cli("software", card, self.url)
        self.assertEqual((code, out), (0, ["Done !"]), err)
        self.assertEqual(tree(card), on_card(2, self.files))


class StopDuringManuals(UpdateServer):
    def test_sigterm_leaves_old_or_complete_files_and_no_temporary(self):
        old = {"serial.yv5": serial(2), "Instructions/a.pdf": b"old a" * 300,
               "Instructions/old.pdf": b"unlisted manual", "DB/rq7.db": b"old database" * 100}
        card = self.make_card(old, self.tmp)
        new = self.manuals("slow")
        process = self.start_when_busy("manuals", card, self.url + "slow/")
        process.send_signal(signal.SIGTERM)
        code, out, err = self.finish(process)
        self.assertEqual(code, 1, (out, err))
        self.assertEqual(temporaries(card), [])
        after = snapshot(card)
        self.assertEqual(after.get("DB/rq7.db"), old["DB/rq7.db"], "stopped mid-download")
        self.assertEqual(after.get("Instructions/old.pdf"), old["Instructions/old.pdf"],
                         "a stopped run deletes nothing")
        self.assertEqual(after.get("serial.yv5"), old["serial.yv5"])
        for name in set(after) - {"serial.yv5", "Instructions/old.pdf"}:
            self.assertIn(after[name], (old.get(name), new.get(name)), name)


def fat_tools_problem():
    if os.geteuid() != 0:
        return "mounting a card needs root"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    for tool in ("fusefat", "mkfs.vfat", "fsck.vfat", "mcopy", "mdir", "mmd", "umount"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/setup-deps.sh installs it)"
    return None


class FatCardThroughFuse(UpdateServer):
    """A FAT image mounted read-write with fusefat, its FUSE requests logged."""

    SIZE_MIB = 64

    def setUp(self):
        problem = fat_tools_problem()
        if problem:
            self.skipTest(problem)
        self.mtools_env = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}
        self.image = Path(tempfile.mkdtemp(prefix="fat-", dir=self.tmp)) / "card.img"
        with open(self.image, "wb") as image:
            image.truncate(self.SIZE_MIB * 1024 * 1024)
        subprocess.run(["mkfs.vfat", "-n", "RQ7CARD", str(self.image)], check=True,
                       capture_output=True)

    def mtools(self, *command):
        done = subprocess.run([command[0], "-i", str(self.image), *command[1:]],
                              capture_output=True, env=self.mtools_env)
        self.assertEqual(done.returncode, 0, (command, done.stderr))
        return done.stdout

    def put(self, files):
        staging = Path(tempfile.mkdtemp(prefix="staging-", dir=self.tmp))
        for name, data in files.items():
            parts = name.split("/")
            for depth in range(1, len(parts)):
                folder = "::/" + "/".join(parts[:depth])
                listing = subprocess.run(["mdir", "-i", str(self.image), folder],
                                         capture_output=True, env=self.mtools_env)
                if listing.returncode != 0:
                    self.mtools("mmd", folder)
            source = staging / "file"
            source.write_bytes(data)
            self.mtools("mcopy", str(source), "::/" + name)

    def card_files(self):
        files = {}
        for line in self.mtools("mdir", "-a", "-b", "-/", "::/").decode().splitlines():
            if line.startswith("::/") and not line.endswith("/"):
                files[line[3:]] = self.mtools("mcopy", "-n", line, "-")
        return files

    def mount_fuse(self, point, log):
        with open(log, "wb") as output:
            # -s: one request at a time, so that the log reads in order.
            process = subprocess.Popen(["fusefat", "-d", "-s", "-o", "rw+", str(self.image),
                                        str(point)],
                                       stdin=subprocess.DEVNULL, stdout=output, stderr=output)

        def end():
            if os.path.ismount(point):
                subprocess.run(["umount", "-l", str(point)], capture_output=True)
            if process.poll() is None:
                process.terminate()
            process.wait(timeout=10)
        self.addCleanup(end)
        wait_until(lambda: os.path.ismount(point), process, "fusefat mounted the image")
        return process

    @staticmethod
    def flushed_before_rename(log):
        """Card path -> whether the copy renamed onto it got an FSYNC before the rename."""
        handles = {}
        synced = set()
        result = {}
        for line in log.splitlines():
            opened = re.match(r"\s*(?:open|create)\[(\d+)\] flags: 0x[0-9a-fA-F]+ (/.*)$", line)
            if opened:
                handles[opened.group(1)] = opened.group(2)
                continue
            fsync = re.match(r"\s*fsync\[(\d+)\]", line)
            if fsync and fsync.group(1) in handles:
                synced.add(handles[fsync.group(1)])
                continue
            renamed = re.match(r"rename (/.*) (/.*)$", line)
            if renamed:
                result[renamed.group(2)] = renamed.group(1) in synced
        return result

    def test_both_updates_onto_a_fat_card(self):
        old = {"serial.yv5": serial(2), "update.YV5": b"old update" * 300,
               "Instructions/old.pdf": b"unlisted manual", "DB/rq7.db": b"old db" * 500}
        self.put(old)
        point = Path(tempfile.mkdtemp(prefix="mnt-", dir=self.tmp))
        log = self.image.parent / "fuse.log"
        fuse = self.mount_fuse(point, log)

        results = [self.run_cli("software", point, self.url),
                   self.run_cli("manuals", point, self.url + "fast/")]
        subprocess.run(["umount", str(point)], check=True)
        fuse.wait(timeout=30)
        for (code, out, err), command in zip(results, ("software", "manuals")):
            self.assertEqual((code, out), (0, ["Done !"]), f"{command}: {err}")

        expected = on_card(2, self.files)
        expected.update(self.manuals("fast"))
        self.assertEqual(self.card_files(), expected)

        check = subprocess.run(["fsck.vfat", "-n", str(self.image)], capture_output=True,
                               text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        flushed = self.flushed_before_rename(log.read_text(errors="replace"))
        written = sorted("/" + name for name in expected if name != "serial.yv5")
        self.assertEqual({name: flushed.get(name) for name in written},
                         {name: True for name in written},
                         "each new copy is flushed before it is put in place "
                         "(None: never renamed into place)")


if __name__ == "__main__":
    suite_result.run(sys.modules[__name__])
