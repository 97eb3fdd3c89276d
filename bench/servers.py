"""The update server (a private nginx on loopback) and the shaped link in front of it."""

import ctypes
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    # A benchmark killed outright leaves no server behind.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)


def stop_process(proc: subprocess.Popen):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@dataclass
class Request:
    connection: str
    status: int
    bytes_sent: int       # headers and body, as nginx sent them
    body_bytes_sent: int
    method: str
    uri: str


class Nginx:
    def __init__(self, work: Path, www: Path):
        self.work = work
        self.port = free_port()
        self.log = work / "access.log"
        self.error_log = work / "error.log"
        temp = work / "nginx-temp"
        temp.mkdir()
        conf = work / "nginx.conf"
        # Static files as a stock server sends them: ETag and Last-Modified on every response,
        # conditional requests answered with 304.
        conf.write_text(f"""
daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {self.error_log} warn;
events {{ worker_connections 256; }}
http {{
    default_type application/octet-stream;
    log_format bench '$connection $status $bytes_sent $body_bytes_sent $request_method $request_uri';
    access_log {self.log} bench;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 75s;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{self.port};
        server_name localhost;
        root {www};
    }}
}}
""")
        self.out = open(work / "nginx.out", "wb")
        self.proc = subprocess.Popen(
            ["nginx", "-p", str(work), "-c", str(conf), "-e", str(self.error_log)],
            stdout=self.out, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        deadline = time.monotonic() + 10
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start:\n" + self.describe_failure())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("nginx does not answer:\n" + self.describe_failure())
                time.sleep(0.05)
        self.url = f"http://127.0.0.1:{self.port}/"
        # The probe connection above logs nothing (no request); counting starts here.
        self.offset = self.log.stat().st_size if self.log.exists() else 0

    def describe_failure(self) -> str:
        text = ""
        for p in (self.work / "nginx.out", self.error_log):
            if p.exists():
                text += p.read_text(errors="replace")
        return text

    def take_log(self, expected: int):
        """Requests logged since the last call; waits briefly for stragglers."""
        deadline = time.monotonic() + 3
        while True:
            with open(self.log, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
            # Only whole lines; a line being written is taken next time.
            chunk = chunk[:chunk.rfind(b"\n") + 1]
            lines = chunk.decode(errors="replace").splitlines()
            if len(lines) >= expected or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.offset += len(chunk)
        out = []
        for line in lines:
            conn, status, sent, body, method, uri = line.split(" ", 5)
            out.append(Request(conn, int(status), int(sent), int(body), method, uri))
        return out

    def version(self) -> str:
        return subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()

    def stop(self):
        stop_process(self.proc)
        self.out.close()


class ShapedLink:
    """bench/shaper.py between the clients and nginx: every connection its own link, or with
    delay_ms a far line (shared: one rate for all connections)."""

    def __init__(self, upstream_port: int, rate: float, log_path: Path, delay_ms: float = 0,
                 shared: bool = False):
        self.rate = rate
        self.err = open(log_path, "wb")
        far = ["--delay-ms", str(delay_ms)] + (["--shared"] if shared else [])
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "shaper.py"), "--upstream", f"127.0.0.1:{upstream_port}",
             "--rate", str(rate), *far],
            stdout=subprocess.PIPE, stderr=self.err, stdin=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        line = self.proc.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "ready":
            stop_process(self.proc)
            raise RuntimeError(f"the shaping proxy did not start (see {log_path})")
        self.url = f"http://127.0.0.1:{line[1]}/"

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()
        self.err.close()
