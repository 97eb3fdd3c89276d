#!/usr/bin/env python3
"""rq7-update end to end against a stock HTTP server (python3 -m http.server)."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

import suite_result

CLI = None
SERIAL = b"1111111122222222444444448888888800000000000000000000000000000001"
FOLDER = "UUU/FFFFFFFF00000001"


def content(size, seed):
    # Deterministic, not compressible, differs per seed.
    out = bytearray()
    state = seed * 2654435761 % 2**32 or 1
    while len(out) < size:
        state = (state * 1103515245 + 12345) % 2**31
        out += state.to_bytes(4, "little")
    return bytes(out[:size])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def snapshot(root):
    files = {}
    for path in sorted(Path(root).rglob("*")):
        if path.is_file() and not path.is_symlink():
            files[str(path.relative_to(root))] = path.read_bytes()
    return files


class StockServer:
    def __init__(self, tree):
        self.port = free_port()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "http.server", str(self.port), "--bind", "127.0.0.1",
             "--directory", str(tree)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = f"http://127.0.0.1:{self.port}/"
        deadline = time.monotonic() + 20
        while True:
            try:
                urllib.request.urlopen(self.url, timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("the stock server did not start")
                time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class CliAgainstStockServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="rq7-e2e-"))
        tree = cls.tmp / "server"
        cls.files = {
            f"{FOLDER}/security.yv5": content(5000, 1),
            f"{FOLDER}/Resources.YV5": content(20 * 1024 * 1024, 2),
            f"{FOLDER}/update.yv5": content(1001, 3),
            "DATA/Instructions/Manual A.pdf": content(300 * 1024, 4),
            "DATA/DB/rq7.db": content(2 * 1024 * 1024, 5),
            "DATA/readme.txt": content(1500, 6),
            "DATA/Instructions/tiny.pdf": content(1000, 7),
        }
        for name, data in cls.files.items():
            path = tree / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        (tree / "DATA/FILELIST.TXT").write_bytes(
            b"Instructions/Manual A.pdf\r\nDB/rq7.db\r\n\r\nreadme.txt\r\n")
        cls.server = StockServer(tree)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.card = Path(tempfile.mkdtemp(prefix="card-", dir=self.tmp))
        (self.card / "serial.yv5").write_bytes(SERIAL)

    def run_cli(self, *args, server=True):
        command = [CLI, *args]
        if server:
            command += ["--server", self.server.url]
        done = subprocess.run(command, capture_output=True, timeout=120)
        return done.returncode, done.stdout.decode().splitlines(), done.stderr.decode()

    def test_software_update_writes_the_three_files(self):
        (self.card / "update.YV5").write_bytes(b"old")
        code, out, err = self.run_cli("software", str(self.card))
        self.assertEqual((code, out), (0, ["Done !"]), err)
        self.assertEqual(err, "", "no progress when stderr is not a terminal")
        self.assertEqual(snapshot(self.card), {
            "serial.yv5": SERIAL,
            "security.yv5": self.files[f"{FOLDER}/security.yv5"],
            "Resources.YV5": self.files[f"{FOLDER}/Resources.YV5"],
            "update.YV5": self.files[f"{FOLDER}/update.yv5"],
        })

    def test_software_file_missing_on_the_server_keeps_the_old_one(self):
        (self.card / "serial.yv5").write_bytes(b"0" * 64)  # names a folder the server lacks
        (self.card / "update.YV5").write_bytes(b"old update")
        code, out, _ = self.run_cli("software", str(self.card))
        self.assertEqual(code, 1)
        # The device's folder is missing: said once, naming the folder, not as three 404s.
        folder = "UUU/" + "0" * 16 + "/"
        self.assertEqual(out, ["Not everything was updated !",
                               f"The server {self.server.url} has no folder {folder} for this card.",
                               "security.yv5", "Resources.YV5", "update.YV5"])
        self.assertEqual(snapshot(self.card),
                         {"serial.yv5": b"0" * 64, "update.YV5": b"old update"})

    def test_manuals_update_replaces_the_folders_files(self):
        (self.card / "Instructions/sub").mkdir(parents=True)
        (self.card / "Instructions/old.pdf").write_bytes(b"old")
        (self.card / "Instructions/sub/kept.pdf").write_bytes(b"kept")
        code, out, err = self.run_cli("manuals", str(self.card))
        self.assertEqual((code, out), (0, ["Done !"]), err)
        self.assertEqual(snapshot(self.card), {
            "serial.yv5": SERIAL,
            "Instructions/Manual A.pdf": self.files["DATA/Instructions/Manual A.pdf"],
            "Instructions/sub/kept.pdf": b"kept",
            "DB/rq7.db": self.files["DATA/DB/rq7.db"],
            "readme.txt": self.files["DATA/readme.txt"],
        })

    def test_manuals_against_a_server_without_a_list_changes_nothing(self):
        (self.card / "DB").mkdir()
        (self.card / "DB/old.db").write_bytes(b"old db")
        before = snapshot(self.card)
        code, out, _ = self.run_cli("manuals", str(self.card), "--server",
                                    self.server.url + "nothing-here/", server=False)
        self.assertEqual(code, 1)
        self.assertEqual(out, ["Not everything was updated !",
                               f"FILELIST.TXT: not found on the server {self.server.url} "
                               "(HTTP 404)"])
        self.assertEqual(snapshot(self.card), before)

    def test_markers_are_left_empty_without_a_message(self):
        (self.card / "F0.com").write_bytes(b"content")
        code, out, err = self.run_cli("markers", str(self.card), server=False)
        self.assertEqual((code, out, err), (0, [], ""))
        self.assertEqual((self.card / "F0.com").read_bytes(), b"")
        self.assertEqual((self.card / "F1.com").read_bytes(), b"")

    def test_a_reader_that_went_away_does_not_stop_the_update(self):
        # stdout is a pipe nobody reads any more (a closed terminal, `| head` that ended):
        # the message cannot be written, yet the card is updated and the exit status says so.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = subprocess.run([CLI, "software", str(self.card), "--server", self.server.url],
                                  stdout=write_end, stderr=subprocess.PIPE, timeout=120)
        finally:
            os.close(write_end)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual((self.card / "update.YV5").read_bytes(),
                         self.files[f"{FOLDER}/update.yv5"])

    def test_card_check_and_usage_errors_exit_with_2(self):
        (self.card / "serial.yv5").unlink()
        for command in ("software", "manuals", "markers"):
            code, out, _ = self.run_cli(command, str(self.card), server=False)
            self.assertEqual((code, out), (2, ["Wrong Drive selected !", "no serial.yv5 at its root"]),
                             command)
        code, out, _ = self.run_cli("software", str(self.card / "gone"), server=False)
        self.assertEqual((code, out), (2, ["Wrong Drive selected !", "no such folder"]))
        self.assertEqual(snapshot(self.card), {})
        code, out, err = self.run_cli("software", server=False)
        self.assertEqual(code, 2)
        self.assertIn("usage: rq7-update", err)
        code, out, _ = self.run_cli("--help", server=False)
        self.assertEqual(code, 0)
        self.assertTrue(out[0].startswith("usage: rq7-update"))


if __name__ == "__main__":
    suite_result.run(sys.modules[__name__], verbose=True)
