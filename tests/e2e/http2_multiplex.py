#!/usr/bin/env python3
"""rq7-update against a stock nginx that speaks HTTP/2 over TLS: the files the tool asks for
together travel as streams of one connection, and the card gets every one of them."""

import os
import shutil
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


if __name__ == "__main__":
    suite_result.run(rw)
