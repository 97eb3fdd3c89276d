#!/usr/bin/env python3
"""rq7-update run again on a card that is up to date, against a stock nginx: the requests are
conditional, nothing unchanged crosses the network or is written again, and only what changed
on the server or on the card is downloaded."""

import os
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_world as rw  # noqa: E402
from cli_stock_server import content, snapshot  # noqa: E402
import suite_result  # noqa: E402

LIST = b"Instructions/a.pdf\r\nInstructions/Manual B.pdf\r\nDB/rq7.db\r\n"


def written(root):
    """What a new write changes for every card file: its inode and modification time."""
    out = {}
    for path in sorted(Path(root).rglob("*")):
        if path.is_file():
            info = path.stat()
            out[str(path.relative_to(root))] = (info.st_ino, info.st_mtime_ns)
    return out


class SecondRun(rw.NginxCase):
    PREFIX = "rq7-second-"

    @staticmethod
    def files_of():
        return {
            **rw.software_files(1, (5000, 300 * 1024, 3000), 61),
            "DATA/FILELIST.TXT": LIST,
            "DATA/Instructions/a.pdf": content(30000, 62),
            "DATA/Instructions/Manual B.pdf": content(20000, 63),
            "DATA/DB/rq7.db": content(500 * 1024, 64),
        }

    @classmethod
    def serve(cls):
        cls.www = cls.tmp / "www"
        cls.files = cls.files_of()
        cls.serve_files(cls.files)

    def setUp(self):
        # Each test keeps its records apart: the state folder is the test's own.
        self.state = Path(tempfile.mkdtemp(prefix="state-", dir=self.tmp))
        rw.own_state_folder(self, self.state)
        self.card = self.make_card({"serial.yv5": rw.serial(1)}, self.tmp)
        rw.write_tree(self.www, self.files)  # as the class made it, whatever a test changed


    def both(self, *extra):
        """Both updates; the statuses nginx answered them with, list apart."""
        seen = len(self.server.requests())
        for command in ("software", "manuals"):
            code, out, err = self.run_cli(command, self.card, self.url, *extra)
            self.assertEqual((code, out), (0, ["Done !"]), f"{command}: {err}")
        return {row["uri"]: row["status"] for row in self.server.requests()[seen:]
                if not row["uri"].endswith("FILELIST.TXT")}

    def test_a_second_run_sends_conditional_requests_and_writes_nothing(self):
        first = self.both()
        self.assertEqual(set(first.values()), {200})
        before = written(self.card)
        again = self.both()
        self.assertEqual(again, {uri: 304 for uri in first}, "nothing is sent again")
        self.assertEqual(written(self.card), before, "no card file is written again")

    def test_what_changed_on_the_server_or_on_the_card_is_downloaded(self):
        self.both()
        # Changed on the server: new content and a later time, as an upload gives.
        changed = self.www / rw.device_folder(1) / "update.yv5"
        changed.write_bytes(content(3500, 65))
        later = time.time() + 10
        os.utime(changed, (later, later))
        # Changed on the card: same name, other content and time.
        (self.card / "DB" / "rq7.db").write_bytes(b"edited on the card" * 100)
        again = self.both()
        self.assertEqual(again[f"/{rw.device_folder(1)}/update.yv5"], 200)
        self.assertEqual(again["/DATA/DB/rq7.db"], 200)
        self.assertEqual(sorted(status for status in again.values()), [200, 200, 304, 304, 304, 304])
        self.assertEqual((self.card / "update.YV5").read_bytes(), content(3500, 65))
        self.assertEqual((self.card / "DB" / "rq7.db").read_bytes(),
                         self.files["DATA/DB/rq7.db"])

    def test_full_downloads_everything(self):
        self.both()
        again = self.both("--full")
        self.assertEqual(set(again.values()), {200})
        self.assertEqual(snapshot(self.card)["DB/rq7.db"], self.files["DATA/DB/rq7.db"])


class SecondRunWithoutETags(SecondRun):
    """nginx with etag off: only Last-Modified and the length tell a version."""

    PREFIX = "rq7-second-dated-"

    @classmethod
    def serve(cls):
        cls.www = cls.tmp / "www"
        cls.files = dict(SecondRun.files_of())
        cls.serve_files(cls.files, "etag off;")

    def methods(self, *extra):
        seen = len(self.server.requests())
        self.both(*extra)
        return {(row["method"], row["uri"], row["status"]) for row in self.server.requests()[seen:]
                if not row["uri"].endswith("FILELIST.TXT")}

    def test_a_second_run_sends_conditional_requests_and_writes_nothing(self):
        first = self.methods()
        before = written(self.card)
        again = self.methods()
        self.assertEqual(again, {("HEAD", uri, 200) for _, uri, _ in first})
        self.assertEqual(written(self.card), before, "no card file is written again")

    def test_what_changed_on_the_server_or_on_the_card_is_downloaded(self):
        self.both()
        # Rolled back to an older file: other bytes, the same length, an older time.
        rolled = self.www / rw.device_folder(1) / "update.yv5"
        older = content(len(rolled.read_bytes()), 66)
        rolled.write_bytes(older)
        earlier = rolled.stat().st_mtime - 86400
        os.utime(rolled, (earlier, earlier))
        uri = f"/{rw.device_folder(1)}/update.yv5"
        again = self.methods()
        self.assertIn(("GET", uri, 200), again)
        self.assertEqual(sorted(m for m, u, _ in again if u != uri), ["HEAD"] * 5)
        self.assertEqual((self.card / "update.YV5").read_bytes(), older)


if __name__ == "__main__":
    suite_result.run(rw)
