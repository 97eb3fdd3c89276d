#!/usr/bin/env python3
"""rq7-update on several cards at once against a stock nginx: tmpfs cards and an ext4 card on a
loop device, each file requested once for all of them; a card pulled and a card full under the
command, cards of two devices, a card named twice, a card another command holds, and SIGKILL
in the middle of a four-card run."""

import fcntl
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import real_world as rw  # noqa: E402
from cli_stock_server import content, snapshot  # noqa: E402
import suite_result  # noqa: E402

DONE = "Done !"
# A file that not even its old copy's room and the free space together could hold.
TOO_LARGE = "the file is larger than the card can hold"
BUSY = "The card is being updated by another program !"


def held(card):
    """Whether a command holds the card's lock (an flock on its root)."""
    fd = os.open(card, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def results(out, roots):
    """Each card's lines of the output, by root: the first line without "ROOT: "."""
    parts = {}
    current = None
    for line in out:
        for root in roots:
            if line.startswith(f"{root}: "):
                current = str(root)
                parts[current] = [line[len(current) + 2:]]
                break
        else:
            if current is None:
                raise AssertionError(f"a line before any card's: {line!r} in {out!r}")
            parts[current].append(line)
    return parts


class SeveralCards(rw.UpdateServer):
    PREFIX = "rq7-several-"

    mount_point = rw.TmpfsCards.mount_point
    mount = staticmethod(rw.TmpfsCards.mount)
    unmount_everything = staticmethod(rw.TmpfsCards.unmount_everything)
    hold = rw.TmpfsCards.hold

    def setUp(self):
        rw.require_mounts()
        self.state = Path(tempfile.mkdtemp(prefix="state-", dir=self.tmp))
        rw.own_state_folder(self, self.state)


    def start_on(self, command, cards, server, *extra):
        process = subprocess.Popen([rw.CLI, command, *map(str, cards), "--server", server,
                                    *rw.OPTIONS, *extra],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(self._end, process)
        return process

    def run_on(self, command, cards, server, *extra):
        return self.finish(self.start_on(command, cards, server, *extra))

    def tmpfs_card(self, files, size="16m"):
        point = self.mount_point()
        self.mount(point, files, size)
        return point

    def ext4_card(self, files):
        image = Path(tempfile.mkstemp(prefix="ext4-", suffix=".img", dir=self.tmp)[1])
        os.truncate(image, 32 * 1024 * 1024)
        subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], check=True,
                       stdout=subprocess.DEVNULL)
        point = self.mount_point()
        done = subprocess.run(["mount", "-o", "loop", str(image), str(point)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest(f"an ext4 loop device cannot be mounted here: {done.stderr.strip()}")
        rw.write_tree(point, files)
        return point

    def requests_since(self, seen):
        return [row["uri"] for row in self.server.requests()[seen:]]

    def assert_each_once(self, uris, expected):
        self.assertEqual(sorted(uris), sorted(expected), "each file requested once")

    def test_four_cards_of_two_file_systems_get_each_file_from_one_request(self):
        old = {"serial.yv5": rw.serial(2), "update.YV5": b"old update" * 100,
               "Instructions/old.pdf": b"unlisted"}
        cards = [self.tmpfs_card(old) for _ in range(3)] + [self.ext4_card(old)]
        seen = len(self.server.requests())
        code, out, err = self.run_on("software", cards, self.url)
        self.assertEqual(code, 0, (out, err))
        self.assertEqual(out, [f"{card}: {DONE}" for card in cards])
        folder = rw.device_folder(2)
        self.assert_each_once(self.requests_since(seen),
                              [f"/{folder}/{server}" for server, _ in rw.SOFTWARE])
        seen = len(self.server.requests())
        code, out, err = self.run_on("manuals", cards, self.url + "fast/")
        self.assertEqual((code, out), (0, [f"{card}: {DONE}" for card in cards]), err)
        manuals = self.manuals("fast")
        self.assert_each_once(self.requests_since(seen),
                              ["/fast/DATA/FILELIST.TXT"] +
                              [f"/fast/DATA/{name.replace(' ', '%20')}" for name in manuals])
        want = {**rw.on_card(2, self.files), **manuals}
        for card in cards:
            self.assertEqual(snapshot(card), want, card)
            self.assertEqual(rw.temporaries(card), [], card)
        # Each card keeps its own records: a second run asks conditionally and writes nothing.
        seen = len(self.server.requests())
        code, out, err = self.run_on("manuals", cards, self.url + "fast/")
        self.assertEqual((code, out), (0, [f"{card}: {DONE}" for card in cards]), err)
        statuses = {row["uri"]: row["status"] for row in self.server.requests()[seen:]}
        self.assertEqual(sorted(statuses.values()), [200] + [304] * len(manuals), statuses)

    def test_a_pulled_and_a_full_card_leave_the_others_done(self):
        old = {"serial.yv5": rw.serial(1), "security.yv5": b"old security" * 100,
               "update.YV5": b"old update" * 200}
        good = [self.tmpfs_card(old), self.tmpfs_card(old)]
        pulled = self.tmpfs_card(old)
        held = self.hold(pulled)
        # Room for the small files, never for the slow Resources.YV5 (1.5 MiB).
        full = self.tmpfs_card(old, size="512k")
        cards = [good[0], pulled, full, good[1]]
        process = self.start_on("software", cards, self.url)
        rw.wait_until(lambda: rw.temporaries(pulled), process, "the slow file started")
        # Held while the card goes, however slow the machine: the command is mid-run.
        process.send_signal(signal.SIGSTOP)
        try:
            subprocess.run(["umount", "-l", str(pulled)], check=True)
        finally:
            process.send_signal(signal.SIGCONT)
        code, out, err = self.finish(process)
        self.assertEqual(code, 1, (out, err))
        parts = results(out, cards)
        self.assertEqual(list(parts), [str(card) for card in cards], out)
        for card in good:
            self.assertEqual(parts[str(card)], [DONE], out)
            self.assertEqual(snapshot(card), rw.on_card(1, self.files))
        removed = parts[str(pulled)]
        self.assertEqual(removed[:2], [rw.NOT_EVERYTHING, rw.REMOVED_CAUSE], out)
        self.assertIn("Resources.YV5", removed[2:], out)
        for name in removed[2:]:
            self.assertIn(name, [card_name for _, card_name in rw.SOFTWARE], out)
        left = rw.held_files(held)
        for name in ("security.yv5", "update.YV5"):
            self.assertIn(left[name], (old[name], rw.on_card(1, self.files)[name]), name)
        self.assertNotIn("Resources.YV5", left)
        self.assertEqual([name for name in left if rw.TEMPORARY.match(name)], [])
        self.assertEqual(parts[str(full)][0], rw.NOT_EVERYTHING, out)
        self.assertIn(f"Resources.YV5: {TOO_LARGE}", parts[str(full)], out)
        after = snapshot(full)
        self.assertNotIn("Resources.YV5", after)
        for name in ("security.yv5", "update.YV5"):
            self.assertIn(after[name], (old[name], rw.on_card(1, self.files)[name]), name)
        self.assertEqual(rw.temporaries(full), [])

    def test_cards_of_two_devices_get_their_own_folders_once_each(self):
        first = rw.CommandCase.make_card(self, {"serial.yv5": rw.serial(1)}, self.tmp)
        second = rw.CommandCase.make_card(self, {"serial.yv5": rw.serial(2)}, self.tmp)
        third = rw.CommandCase.make_card(self, {"serial.yv5": rw.serial(2)}, self.tmp)
        seen = len(self.server.requests())
        code, out, err = self.run_on("software", [first, second, third], self.url)
        self.assertEqual(code, 0, (out, err))
        self.assertEqual(out, [f"{card}: {DONE}" for card in (first, second, third)])
        self.assert_each_once(self.requests_since(seen),
                              [f"/{rw.device_folder(device)}/{server}" for device in (1, 2)
                               for server, _ in rw.SOFTWARE])
        self.assertEqual(snapshot(first), rw.on_card(1, self.files))
        self.assertEqual(snapshot(second), rw.on_card(2, self.files))
        self.assertEqual(snapshot(third), rw.on_card(2, self.files))

    def test_a_card_named_twice_is_updated_once_as_a_single_card(self):
        card = self.tmpfs_card({"serial.yv5": rw.serial(2)})
        link = self.tmp / f"link-{card.name}"
        link.symlink_to(card)
        self.addCleanup(link.unlink)
        bound = self.mount_point()
        subprocess.run(["mount", "--bind", str(card), str(bound)], check=True)
        seen = len(self.server.requests())
        code, out, err = self.run_on("software", [card, link, bound, str(card) + "/"], self.url)
        self.assertEqual((code, out), (0, [DONE]), err)
        self.assert_each_once(self.requests_since(seen),
                              [f"/{rw.device_folder(2)}/{server}" for server, _ in rw.SOFTWARE])
        self.assertEqual(snapshot(card), rw.on_card(2, self.files))

    def test_a_card_held_by_another_command_is_left_and_the_others_updated(self):
        busy = rw.CommandCase.make_card(self, {"serial.yv5": rw.serial(1)}, self.tmp)
        free = rw.CommandCase.make_card(self, {"serial.yv5": rw.serial(1)}, self.tmp)
        # The other command waits on a server that takes the connection and never answers:
        # it holds its card for as long as the test needs.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        other = self.start_on("software", [busy], f"http://127.0.0.1:{silent.getsockname()[1]}/",
                              "--stall-timeout", "120")
        rw.wait_until(lambda: held(busy), other, "the other command holds its card")
        code, out, err = self.run_on("manuals", [busy, free], self.url + "fast/")
        self.assertEqual(code, 1, (out, err))
        self.assertEqual(out, [f"{busy}: {BUSY}", f"{free}: {DONE}"])
        self.assertIsNone(other.poll(), "the other command must still be running here")
        other.send_signal(signal.SIGTERM)
        self.assertEqual(self.finish(other)[0], 1)
        self.assertEqual(snapshot(busy), {"serial.yv5": rw.serial(1)})
        self.assertFalse((busy / "DB").exists(), "nothing made on the held card")
        self.assertEqual(snapshot(free), {"serial.yv5": rw.serial(1), **self.manuals("fast")})

    def test_the_card_check_is_each_cards_own(self):
        card = rw.CommandCase.make_card(self, {"serial.yv5": rw.serial(2)}, self.tmp)
        empty = rw.CommandCase.make_card(self, {}, self.tmp)
        short = rw.CommandCase.make_card(self, {"serial.yv5": b"short"}, self.tmp)
        folder = rw.CommandCase.make_card(self, {"serial.yv5/x": b""}, self.tmp)
        code, out, err = self.run_on("software", [empty, card, short], self.url)
        self.assertEqual(code, 1, (out, err))
        self.assertEqual(out, [f"{empty}: Wrong Drive selected !", "no serial.yv5 at its root",
                               f"{card}: {DONE}", f"{short}: Wrong Drive selected !",
                               "its serial.yv5 is shorter than 64 bytes"])
        self.assertEqual(snapshot(empty), {})
        code, out, err = self.finish(subprocess.Popen(
            [rw.CLI, "markers", str(empty), str(folder)], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE))
        self.assertEqual((code, out), (2, [f"{empty}: Wrong Drive selected !",
                                           "no serial.yv5 at its root",
                                           f"{folder}: Wrong Drive selected !",
                                           "no serial.yv5 at its root"]), err)
        code, out, err = self.finish(subprocess.Popen(
            [rw.CLI, "markers", str(empty), str(card)], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE))
        self.assertEqual((code, out), (1, [f"{empty}: Wrong Drive selected !",
                                           "no serial.yv5 at its root", f"{card}: {DONE}"]), err)
        self.assertEqual((card / "F0.com").read_bytes(), b"")

    def test_sigkill_leaves_every_file_on_every_card_whole_old_or_whole_new(self):
        old = {"serial.yv5": rw.serial(2), "Instructions/a.pdf": b"old a" * 300,
               "DB/rq7.db": b"old database" * 1000}
        cards = [self.tmpfs_card(old) for _ in range(4)]
        new = self.manuals("slow")
        process = self.start_on("manuals", cards, self.url + "slow/")
        rw.wait_until(lambda: all(any(name.startswith("DB/") for name in rw.temporaries(card))
                                  for card in cards), process,
                      "every card busy with the slow file")
        process.send_signal(signal.SIGKILL)
        process.wait()
        for card in cards:
            after = snapshot(card)
            self.assertEqual(after.get("DB/rq7.db"), old["DB/rq7.db"], card)
            for name, data in after.items():
                if rw.TEMPORARY.match(Path(name).name):
                    continue  # the next run removes what a killed one left
                self.assertIn(data, (old.get(name), new.get(name), rw.serial(2)), (card, name))


if __name__ == "__main__":
    suite_result.run(rw)
