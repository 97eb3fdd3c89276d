#!/usr/bin/env python3
"""rq7-update on a card whose medium stops taking writes mid-run: exFAT through exfat-fuse on a
loop device whose backing file lives on a small tmpfs that runs out. The daemon then reports an
I/O error for some flushes and success for others whose data never reached the medium. After
the run the loop device is detached and attached again (what the medium really holds), checked
with fsck.exfat -n, and every listed file must be its old copy, its new copy, or named in the
message; the next run, on a medium that takes writes again, must end "Done !" with every file
the server's."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import real_world as rw

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_world as rw  # noqa: E402
from cli_stock_server import content  # noqa: E402
import suite_result  # noqa: E402

FAILING = "the card reported a write error (it may be failing)"
TOOLS = ("losetup", "mkfs.exfat", "fsck.exfat", "mount.exfat-fuse", "mount", "umount")
# The medium holds this much before it stops taking writes; the update writes about twice it.
MEDIUM_MIB = 6
IMAGE_MIB = 64
FILES = 24
FILE_BYTES = 512 * 1024


def problem():
    """Why this machine cannot run the suite, or None."""
    if os.geteuid() != 0:
        return "a loop device and a FUSE mount need root"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is missing"
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is missing (Debian packages exfat-fuse, exfatprogs, util-linux)"
    return None


def digest(data):
    return hashlib.sha256(data).hexdigest()


class FailingCard(rw.NginxCase):
    PREFIX = "rq7-failing-"

    @classmethod
    def setUpClass(cls):
        why = problem()
        if why:
            raise unittest.SkipTest(why)
        super().setUpClass()

    @classmethod
    def serve(cls):
        names = [f"DB/part{i:02}.db" for i in range(FILES)]
        cls.names = names
        cls.files = {"DATA/FILELIST.TXT": "".join(f"{n}\r\n" for n in names).encode()}
        for i, name in enumerate(names):
            cls.files[f"DATA/{name}"] = content(FILE_BYTES, 300 + i)
        cls.serve_files(cls.files)

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="medium-", dir=self.tmp))
        self.medium = self.work / "medium"
        self.point = self.work / "card"
        self.medium.mkdir()
        self.point.mkdir()
        self.loop = None
        self.fuse = None
        state = self.work / "state"
        rw.own_state_folder(self, state)
        self.addCleanup(self.tear_down_medium)
        self.run_tool(["mount", "-t", "tmpfs", "-o", f"size={MEDIUM_MIB}m", "rq7-medium",
                       str(self.medium)])
        self.image = self.medium / "card.img"
        with open(self.image, "wb") as image:
            image.truncate(IMAGE_MIB * 1024 * 1024)  # sparse: the tmpfs fills as it is written
        self.attach()
        self.run_tool(["mkfs.exfat", "-L", "RQ7", self.loop])
        self.mount_card()


    def run_tool(self, args, check=True):
        done = subprocess.run([str(a) for a in args], capture_output=True, text=True)
        if check:
            self.assertEqual(done.returncode, 0, f"{args}: {done.stdout}{done.stderr}")
        return done

    def attach(self):
        self.loop = self.run_tool(["losetup", "--find", "--show", self.image]).stdout.strip()

    def detach(self):
        if self.loop:
            self.run_tool(["losetup", "-d", self.loop], check=False)
            self.loop = None

    def mount_card(self):
        # In the foreground, so that its end is known once it is unmounted.
        self.fuse = subprocess.Popen(["mount.exfat-fuse", "-d", self.loop, str(self.point)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.ismount(self.point):
                return
            if self.fuse.poll() is not None:
                self.fail("exfat-fuse did not mount the card")
            time.sleep(0.01)
        self.fail("exfat-fuse did not mount the card")

    def unmount_card(self):
        if self.fuse is not None:
            self.run_tool(["umount", self.point], check=False)
            try:
                self.fuse.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.fuse.kill()
                self.fuse.wait()
            self.fuse = None

    def tear_down_medium(self):
        self.unmount_card()
        self.detach()
        subprocess.run(["umount", "-l", str(self.medium)], capture_output=True)

    def card_digests(self):
        out = {}
        for name in self.names:
            path = self.point / name
            out[name] = digest(path.read_bytes()) if path.exists() else None
        return out

    def test_a_card_that_stops_taking_writes_is_never_called_done(self):
        old = {}
        (self.point / "DB").mkdir()
        (self.point / "serial.yv5").write_bytes(rw.serial(1))
        for i, name in enumerate(self.names):
            data = content(4096, 700 + i)
            (self.point / name).write_bytes(data)
            old[name] = digest(data)
        new = {name: digest(self.files[f"DATA/{name}"]) for name in self.names}

        code, out, err = self.run_cli("manuals", self.point, self.url)
        self.assertEqual(code, 1, (out, err))
        self.assertEqual(out[0], rw.NOT_EVERYTHING, out)
        # A reason that several files share heads them, "reason:", with the files under it.
        reported = {}
        shared = None
        for line in out[1:]:
            if line.endswith(":"):
                shared = line[:-1]
                continue
            name, sep, reason = line.partition(": ")
            reported[name] = reason if sep else shared
        self.assertIn(FAILING, reported.values(), out)
        self.assertNotIn("the card is write-protected", reported.values(), out)

        # What the medium holds, not what the daemon's or the kernel's caches showed.
        self.unmount_card()
        self.detach()
        self.attach()
        check = self.run_tool(["fsck.exfat", "-n", self.loop], check=False)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.mount_card()
        after = self.card_digests()
        for name in self.names:
            if name not in reported:
                self.assertEqual(after[name], new[name], f"{name}: not reported, so it is new")
            else:
                self.assertIn(after[name], (old[name], new[name]),
                              f"{name}: reported, and still its old or new copy")

        # The medium takes writes again: the next run checks every file (the failing run kept
        # no records) and brings each one that is not the server's, so it must end done.
        self.run_tool(["mount", "-o", f"remount,size={IMAGE_MIB + 8}m", self.medium])
        code, out, err = self.run_cli("manuals", self.point, self.url)
        self.assertEqual((code, out), (0, ["Done !"]), err)
        self.assertEqual(self.card_digests(), new, "Done ! over a file that is not the server's")


if __name__ == "__main__":
    suite_result.run(rw)
