#!/usr/bin/env python3
"""The bash completion of rq7-update (res/completion/rq7-update) in an interactive bash: it is
registered for the command, completes its commands, options and their values as bash splits
the words ("--server=" reaches it as "--server" "="), and for a card root offers the mounted RQ7
cards first, then folders. The card cases mount tmpfs cards and skip without root."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import suite_result  # noqa: E402

SCRIPT = Path(__file__).resolve().parents[2] / "res" / "completion" / "rq7-update"
CLI = None  # not run: the completion only reads the command line

# Sources the script in an interactive bash without the user's start-up files, shows its
# registration, then completes the words given as bash would have split them.
PROGRAM = r"""
source "$0" || exit 3
complete -p rq7-update
COMP_WORDS=(rq7-update "$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
_rq7_update
((${#COMPREPLY[@]} == 0)) || printf '%s\0' "${COMPREPLY[@]}"
"""

OPTIONS = ["--server=", "--connect-timeout=", "--stall-timeout=", "--retries=",
           "--retry-pause=", "--connections=", "--ca-file=", "--proxy=", "--no-proxy=",
           "--verbose", "--full", "--help"]
STATUS_OPTIONS = [*OPTIONS[:-3], "--verbose", "--software", "--manuals", "--help"]
PROXIES = ["environment", "http://", "https://", "socks5://", "socks5h://"]


def complete(*words, cwd=None):
    """What the completion offers for the words (the last is the one being completed)."""
    done = subprocess.run(["bash", "--norc", "--noprofile", "-i", "-c", PROGRAM, str(SCRIPT),
                           *words], capture_output=True, cwd=cwd, timeout=30,
                          stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AssertionError(f"bash exits {done.returncode}: {done.stderr.decode()!r}")
    registration, _, replies = done.stdout.partition(b"\n")
    assert registration == b"complete -F _rq7_update rq7-update", registration
    return [reply.decode() for reply in replies.split(b"\0")[:-1]]


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("bash") is None:
            raise unittest.SkipTest("bash is not installed")

    def test_commands_options_and_values(self):
        rows = [
            (("",), ["software", "manuals", "status", "markers", "eject"]),
            (("ma",), ["manuals", "markers"]),
            (("--", ), ["--help", "--version", *OPTIONS[:-1]]),
            (("software", "--"), OPTIONS),
            (("software", "--pr"), ["--proxy="]),
            (("manuals", "/media/x", "--no"), ["--no-proxy="]),
            (("markers", "--"), ["--help"]),
            # status: the network options without --full, and the one command to check.
            (("st",), ["status"]),
            (("status", "--"), STATUS_OPTIONS),
            (("status", "/media/x", "--s"), ["--server=", "--stall-timeout=", "--software"]),
            (("status", "--m"), ["--manuals"]),
            (("status", "--f"), []),
            (("software", "--so"), []),
            (("status", "--proxy", "=", "e"), ["environment"]),
            (("--connections", "4", "sta"), ["status"]),
            (("eject", "--v"), []),
            # A value, as "--name=value" (bash breaks the word at "=") and as "--name value".
            (("software", "--proxy", "=", ""), PROXIES),
            (("software", "--proxy", "=", "s"), ["socks5://", "socks5h://"]),
            (("manuals", "--proxy", "e"), ["environment"]),
            (("manuals", "--server", "=", ""), ["http://", "https://"]),
            (("manuals", "--connections", "1"), ["1", "10", "11", "12", "13", "14", "15", "16"]),
            (("manuals", "--stall-timeout", ""), []),
            (("manuals", "--no-proxy", "=", ""), []),
            # Options and their values before the command do not count as the command.
            (("--server", "=", "http://m/", "--proxy", "environment", "so"), ["software"]),
            (("--retries", "2", "e"), ["eject"]),
        ]
        for words, expected in rows:
            self.assertEqual(complete(*words), expected, words)

    def test_files_and_folders(self):
        with tempfile.TemporaryDirectory(prefix="rq7-completion-") as folder:
            root = Path(folder)
            (root / "certs").mkdir()
            (root / "certs" / "mirror.pem").write_text("")
            (root / "cards").mkdir()
            (root / "cards" / "one").mkdir()
            (root / "cards" / "two").mkdir()
            (root / "cards" / "file.txt").write_text("")
            self.assertEqual(complete("software", "--ca-file", "=", "certs/m", cwd=root),
                             ["certs/mirror.pem"])
            self.assertEqual(sorted(complete("manuals", "cards/", cwd=root)),
                             ["cards/one", "cards/two"], "folders only")
            # After "--" a card root may begin with "-".
            (root / "-odd").mkdir()
            self.assertEqual(complete("manuals", "--", "-o", cwd=root), ["-odd"])

    def test_mounted_rq7_cards_come_first(self):
        if os.geteuid() != 0:
            self.skipTest("mounting the tmpfs cards needs root")
        folder = Path(tempfile.mkdtemp(prefix="rq7-completion-"))
        self.addCleanup(shutil.rmtree, folder, True)
        card = folder / "z card"        # after the others by name, with a blank to decode
        other = folder / "other mount"  # mounted, without serial.yv5
        plain = folder / "a-plain"      # serial.yv5, but no mount of its own
        for path in (card, other, plain):
            path.mkdir()
        for path in (card, other):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "rq7card", str(path)],
                           check=True)
            self.addCleanup(subprocess.run, ["umount", str(path)], check=False)
        (card / "serial.yv5").write_bytes(b"1" * 64)
        (plain / "serial.yv5").write_bytes(b"1" * 64)
        offered = complete("software", f"{folder}/")
        self.assertEqual(offered[0], str(card), offered)
        self.assertEqual(sorted(offered[1:]), sorted([str(other), str(plain)]),
                         "then the folders, the card not again")
        # Only the cards that match what was typed.
        self.assertEqual(complete("manuals", "/nonexistent-prefix"), [])
        self.assertEqual(complete("manuals", f"{folder}/z"), [str(card)])

    def test_a_mount_that_does_not_answer_holds_no_one(self):
        # A FUSE card whose daemon is stopped: asking its root anything waits until the daemon
        # goes on. The completion must still answer, without that card.
        if os.geteuid() != 0:
            self.skipTest("mounting the suite's FUSE card here needs root")
        from closing_card import FILE_SYSTEM, fuse_python
        python = fuse_python()
        if python is None or not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("needs /dev/fuse and the Python fuse module (Debian python3-fuse)")
        folder = Path(tempfile.mkdtemp(prefix="rq7-completion-"))
        self.addCleanup(shutil.rmtree, folder, True)
        inner, point, control = folder / "inner", folder / "hung card", folder / "control"
        inner.mkdir()
        point.mkdir()
        control.write_text("")
        (inner / "serial.yv5").write_bytes(b"1" * 64)
        daemon = subprocess.Popen([python, str(FILE_SYSTEM), str(point), "-f", "-o",
                                   f"root={inner},control={control}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def unmount():
            daemon.send_signal(signal.SIGCONT)
            subprocess.run(["umount", "-l", str(point)], capture_output=True)
            try:
                daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        self.addCleanup(unmount)
        for _ in range(500):
            if os.path.ismount(point):
                break
            time.sleep(0.01)
        else:
            self.fail("the FUSE card did not mount")
        daemon.send_signal(signal.SIGSTOP)
        # Typed elsewhere: the cards are still looked for on every mount, the stopped one too.
        # (Folders under the stopped mount's own parent would hold bash's folder completion
        # itself, as they hold ls.)
        self.assertEqual(complete("manuals", f"{inner}/"), [])


if __name__ == "__main__":
    suite_result.run(sys.modules[__name__])
