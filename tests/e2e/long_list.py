#!/usr/bin/env python3
"""rq7-update against a stock nginx serving a list of 50,000 entries: a first run and a second
one (every file current) both end "Done !", and each stays below a bound of resident memory,
so that what each entry costs across the list, its plan, the requests, the downloads and the
records cannot grow back unseen."""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_world as rw  # noqa: E402
import suite_result  # noqa: E402

ENTRIES = 50000
# The run held about 80 MB before the list's entries were made smaller, and about 60 MB while
# the records held every file twice and the plan every name four times; about 42 MiB now, of
# which the program's own code and libraries are about 10.
BOUND_KIB = 48 * 1024


class LongList(rw.NginxCase):
    PREFIX = "rq7-long-"

    @classmethod
    def serve(cls):
        names = [f"{'Instructions' if i % 2 == 0 else 'DB'}/f{i:05d}.pdf" for i in range(ENTRIES)]
        # Each just above the size below which a body is taken for no file, each its own.
        files = {f"DATA/{name}": b"%05d" % i * 201 for i, name in enumerate(names)}
        files["DATA/FILELIST.TXT"] = "".join(f"{name}\r\n" for name in names).encode()
        cls.serve_files(files)
        cls.names = names

    def run_measured(self, card, state):
        """Runs the manuals command from the small launcher (a child's peak never drops below
        the process it was forked from) and returns its exit status, output and peak in KiB."""
        launch = Path(rw.CLI).parent / "rq7_launch"
        self.assertTrue(launch.exists(), f"{launch} is built with the tests")
        report = Path(state) / "rusage"
        process = subprocess.run(
            [str(launch), str(report), rw.CLI, "manuals", str(card), "--server", self.url,
             *rw.OPTIONS],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=240,
            env={**os.environ, "XDG_STATE_HOME": str(state)})
        status, peak_kib = report.read_text().split()[:2]
        self.assertEqual(process.returncode, 0, process.stderr.decode())
        self.assertEqual(os.waitstatus_to_exitcode(int(status)), 0,
                         process.stderr.decode()[-2000:])
        return process.stdout.decode(), int(peak_kib)

    def test_first_and_second_runs_stay_within_the_bound(self):
        card = self.make_card({"serial.yv5": rw.serial(1)}, self.tmp)
        state = tempfile.mkdtemp(prefix="state-", dir=self.tmp)
        out, first = self.run_measured(card, state)
        self.assertEqual(out, "Done !\n")
        self.assertEqual((card / self.names[-1]).read_bytes(), b"%05d" % (ENTRIES - 1) * 201)
        out, second = self.run_measured(card, state)
        self.assertEqual(out, "Done !\n")
        requests = self.server.requests()
        self.assertEqual(len(requests), 2 * (ENTRIES + 1))
        self.assertEqual(sum(1 for row in requests if row["status"] == 304), ENTRIES,
                         "the second run found every file current")
        if os.environ.get("RQ7_SANITIZE"):
            self.skipTest("the sanitizers' own memory is no measure of the tool's")
        self.assertLess(first, BOUND_KIB, "peak resident memory in KiB, first run")
        self.assertLess(second, BOUND_KIB, "peak resident memory in KiB, second run")


if __name__ == "__main__":
    suite_result.run(rw)
