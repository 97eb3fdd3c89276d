#!/usr/bin/env python3
"""rq7-update on a FUSE card whose daemon reports an error only when a copy is closed
(closing_card_fs.py, the suite's own file system): the copy whose close fails is not put in
place, its old file stays, the message names it, and the other files are updated. When the
card also fails every fsync after that, no file whose flush failed is called updated."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_world as rw  # noqa: E402
from cli_stock_server import content, snapshot  # noqa: E402
import suite_result  # noqa: E402

FAILING = "the card reported a write error (it may be failing)"
FILE_SYSTEM = Path(__file__).resolve().parent / "closing_card_fs.py"
LIST = ["Instructions/a.pdf", "DB/b.db", "c.txt"]
NEW = {name: content(size, seed) for name, size, seed in
       (("Instructions/a.pdf", 40000, 31), ("DB/b.db", 300001, 32), ("c.txt", 1500, 33))}
OLD = {"Instructions/a.pdf": b"old manual", "DB/b.db": b"old database", "c.txt": b"old c",
       "Instructions/retired.pdf": b"not listed"}


def fuse_python():
    """A Python that has the fuse module (Debian package python3-fuse), or None."""
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if python and shutil.which(python) and subprocess.run(
                [python, "-c", "import fuse"], capture_output=True).returncode == 0:
            return python
    return None


def user_mounts():
    """Whether FUSE mounts go through fusermount, as for a user other than root."""
    return os.geteuid() != 0


def problem():
    """Why this machine cannot run the suite, or None."""
    if user_mounts() and shutil.which("fusermount") is None:
        return "mounting the suite's FUSE card needs root or fusermount (Debian package fuse)"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is missing"
    if fuse_python() is None:
        return "the Python fuse module is missing (Debian package python3-fuse)"
    return None


class ClosingCard(rw.NginxCase):
    PREFIX = "rq7-closing-"

    @classmethod
    def setUpClass(cls):
        why = problem()
        if why:
            raise unittest.SkipTest(why)
        super().setUpClass()

    @classmethod
    def serve(cls):
        files = {"DATA/FILELIST.TXT": "".join(f"{name}\r\n" for name in LIST).encode()}
        files.update({f"DATA/{name}": data for name, data in NEW.items()})
        cls.serve_files(files)

    def setUp(self):
        work = Path(tempfile.mkdtemp(prefix="card-", dir=self.tmp))
        self.folder = work / "folder"
        self.point = work / "card"
        self.control = work / "control"
        self.folder.mkdir()
        self.point.mkdir()
        self.control.write_text("")
        rw.own_state_folder(self, work / "state")
        rw.write_tree(self.folder, {"serial.yv5": rw.serial(1), **OLD})
        daemon = subprocess.Popen(
            [fuse_python(), str(FILE_SYSTEM), str(self.point), "-f", "-o",
             f"root={self.folder},control={self.control}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.unmount, daemon)
        for _ in range(500):
            if os.path.ismount(self.point):
                return
            if daemon.poll() is not None:
                self.fail(f"the FUSE card did not mount: {daemon.stderr.read().decode()}")
            time.sleep(0.01)
        self.fail("the FUSE card did not mount")

    def unmount(self, daemon):
        command = ["fusermount", "-u"] if user_mounts() else ["umount"]
        subprocess.run([*command, str(self.point)], capture_output=True)
        try:
            daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        daemon.stderr.close()

    def update(self, control):
        """Runs the manuals update with the card told what to fail; returns the card's
        folder as it is then, beside the exit status and the message."""
        self.control.write_text(control)
        code, out, err = self.run_cli("manuals", self.point, self.url, "--connections", "1")
        self.control.write_text("")
        card = snapshot(self.folder)
        del card["serial.yv5"]
        return code, out, err, card

    def test_a_copy_whose_close_fails_is_not_put_in_place(self):
        size = len(NEW["DB/b.db"])
        # The card that failed a close is taken for failing: the files not yet in place go
        # with it, under the one reason; each listed file is then its old copy or, where the
        # folder's flush failed after the rename, reported and new.
        cases = [
            ("the close of DB/b.db's copy fails", f"flush {size}",
             [f"{FAILING}:", "DB/b.db", "c.txt"]),
            ("the close fails and every fsync after it too", f"flush {size} fsync",
             [f"{FAILING}:", "Instructions/a.pdf", "DB/b.db", "c.txt"]),
        ]
        for name, control, lines in cases:
            with self.subTest(name):
                rw.write_tree(self.folder, OLD)
                code, out, err, card = self.update(control)
                self.assertEqual((code, out), (1, [rw.NOT_EVERYTHING, *lines]), err)
                self.assertEqual(card["DB/b.db"], OLD["DB/b.db"],
                                 "the copy whose close failed is not in place")
                for other in LIST:
                    if other not in lines:
                        self.assertEqual(card[other], NEW[other], f"{other}: not reported")
                    else:
                        self.assertIn(card[other], (OLD[other], NEW[other]), other)
                self.assertEqual(card["Instructions/retired.pdf"], OLD["Instructions/retired.pdf"],
                                 "an incomplete run removes no unlisted file")
                self.assertEqual(sorted(card), sorted(OLD), "temporaries or other files left")
                # The card works again: the next run is done.
                code, out, err, card = self.update("")
                self.assertEqual((code, out), (0, ["Done !"]), err)
                self.assertEqual({n: card[n] for n in LIST}, NEW)

if __name__ == "__main__":
    suite_result.run(rw)
