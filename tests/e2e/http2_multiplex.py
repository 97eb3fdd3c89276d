#!/usr/bin/env python3
"""rq7-update against a stock nginx that speaks HTTP/2 over TLS: the files the tool asks for
together travel as streams of one connection, and the card gets every one of them; the bodies
that arrive ahead of their turn stay within the tool's memory bound, as over HTTP/1.1."""

import hashlib
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_world as rw  # noqa: E402
from cli_stock_server import content, free_port, snapshot  # noqa: E402
import suite_result  # noqa: E402

MANUALS = 24


class Http2Multiplex(rw.NginxCase):
    NGINX_MODULE = "http_v2_module"
    PREFIX = "rq7-h2-"

    @classmethod
    def serve(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl is not installed")
        cls.cert = rw.self_signed_certificate(cls.tmp)
        key = cls.tmp / "key.pem"
        names = [f"Instructions/m{i}.pdf" for i in range(MANUALS)] + ["DB/rq7.db"]
        cls.fresh = {name: content(20000 + 997 * i, 60 + i) for i, name in enumerate(names)}
        cls.fresh["DB/rq7.db"] = content(3 * 1024 * 1024, 99)
        files = {f"DATA/{name}": data for name, data in cls.fresh.items()}
        files["DATA/FILELIST.TXT"] = "".join(f"{name}\r\n" for name in names).encode()
        rw.write_tree(cls.tmp / "www", files)
        port = free_port()
        cls.url = f"https://127.0.0.1:{port}/"
        cls.log = cls.tmp / "nginx" / "h2.log"
        # $connection is nginx's serial number of the connection a request came on.
        cls.server = rw.Nginx(cls.tmp / "nginx", f"""
    log_format h2 '$connection|$server_protocol|$status|$request_uri';
    server {{
        listen 127.0.0.1:{port} ssl http2;
        ssl_certificate {cls.cert}; ssl_certificate_key {key};
        access_log {cls.log} h2;
        root {cls.tmp / "www"};
    }}""", [port])

    def logged(self):
        rows = []
        for line in self.log.read_text().splitlines():
            connection, protocol, status, uri = line.split("|", 3)
            rows.append((connection, protocol, int(status), uri))
        return rows

    def test_the_files_asked_together_share_one_connection(self):
        card = self.make_card({"serial.yv5": rw.serial(1)}, self.tmp)
        code, out, err = self.run_cli("manuals", card, self.url, "--ca-file", str(self.cert),
                                      "--connections", "6")
        self.assertEqual((code, out), (0, ["Done !"]), err)
        self.assertEqual(snapshot(card), {"serial.yv5": rw.serial(1), **self.fresh})
        rows = self.logged()
        self.assertEqual(len(rows), MANUALS + 2, rows)
        self.assertEqual({protocol for _, protocol, _, _ in rows}, {"HTTP/2.0"})
        self.assertEqual({status for _, _, status, _ in rows}, {200})
        self.assertEqual(len({connection for connection, _, _, _ in rows}), 1,
                         "the requests came on more than one connection")


# A slow first file, then more than the backlog's 512 MiB on the computer of later files.
LATER_FILES = 12
LATER_SIZE = 50 << 20
MEMORY_BOUND = 40 << 20


def sanitized(program):
    """Built with AddressSanitizer: its shadow and quarantine are no figure of the tool's."""
    linked = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return "libasan" in linked


class Http2Memory(rw.NginxCase):
    NGINX_MODULE = "http_v2_module"
    PREFIX = "rq7-h2-memory-"

    @classmethod
    def serve(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl is not installed")
        cls.cert = rw.self_signed_certificate(cls.tmp)
        key = cls.tmp / "key.pem"
        names = ["Instructions/first.pdf"] + [f"DB/later{i}.db" for i in range(LATER_FILES)]
        block = os.urandom(1 << 20)
        cls.digests = {}
        www = cls.tmp / "www" / "DATA"
        for i, name in enumerate(names):
            path = www / name
            path.parent.mkdir(parents=True, exist_ok=True)
            size = 1 << 20 if i == 0 else LATER_SIZE
            digest = hashlib.sha256()
            with open(path, "wb") as f:
                for at in range(0, size, len(block)):
                    piece = i.to_bytes(4, "little") + block[4:]
                    f.write(piece)
                    digest.update(piece)
            cls.digests[name] = digest.hexdigest()
        (www / "FILELIST.TXT").write_bytes("".join(f"{name}\r\n" for name in names).encode())
        port = free_port()
        cls.url = f"https://127.0.0.1:{port}/"
        cls.server = rw.Nginx(cls.tmp / "nginx", f"""
    server {{
        listen 127.0.0.1:{port} ssl http2;
        ssl_certificate {cls.cert}; ssl_certificate_key {key};
        root {cls.tmp / "www"};
        location = /DATA/Instructions/first.pdf {{ limit_rate 200k; }}
    }}""", [port])

    def test_bodies_ahead_of_their_turn_stay_within_the_memory_bound(self):
        card = self.make_card({"serial.yv5": rw.serial(1)}, self.tmp)
        out_path, err_path = self.tmp / "out.txt", self.tmp / "err.txt"
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen(
                [rw.CLI, "manuals", str(card), "--server", self.url, *rw.OPTIONS, "--ca-file",
                 str(self.cert), "--connections", "16"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.addCleanup(lambda: process.returncode is None and process.kill())
        # The child's own peak, not that of every child this suite waited for.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual((process.returncode, out_path.read_text().splitlines()),
                         (0, ["Done !"]), err_path.read_text())
        for name, digest in self.digests.items():
            got = hashlib.sha256()
            with open(card / name, "rb") as f:
                for piece in iter(lambda: f.read(1 << 20), b""):
                    got.update(piece)
            self.assertEqual(got.hexdigest(), digest, name)
        peak = usage.ru_maxrss << 10  # KiB on Linux
        print(f"peak resident memory: {peak >> 10} KiB", file=sys.stderr)
        if sanitized(rw.CLI):
            self.skipTest("memory under AddressSanitizer is its own, not the tool's")
        self.assertLess(peak, MEMORY_BOUND, "peak resident memory in bytes")


if __name__ == "__main__":
    suite_result.run(rw)
