"""Running one timed command the way a user's shell would, with its own peak memory."""

import ctypes
import os
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

# The command being measured, so that a stopped benchmark can end it before it unmounts.
_running = set()


def become_subreaper():
    # Orphans of our children come to us, so that a grandchild can be reaped here (below).
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


@dataclass
class Run:
    wall: float      # seconds from start to exit
    code: int        # exit status (negative: signal)
    rss_kib: int     # peak resident memory of the command (largest of its processes)
    user: float      # user seconds of the command and its children
    sys: float       # system seconds of the same


def run_child(argv, out_path: Path, env=None) -> Run:
    """Runs one command; its standard output and error go to out_path.

    A forked child's ru_maxrss never drops below the size of the process it was forked from,
    and this interpreter is bigger than the tools measured. So the command is started by a
    small shell that leaves it behind as an orphan; it is re-parented to this process (the
    subreaper), and its own rusage is read with wait4. The floor is then the shell's size.
    """
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        launcher = subprocess.Popen(["/bin/sh", "-c", '"$@" 2>&1 & echo $! >&2', "sh", *argv],
                                    stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    env=env, start_new_session=True)
        pid = int(launcher.stderr.read())
        # The command keeps the launcher's new process group: one signal ends all of it.
        _running.add((launcher.pid, pid))
        launcher.stderr.close()
        launcher.wait()
        try:
            _, status, usage = os.wait4(pid, 0)
        finally:
            _running.discard((launcher.pid, pid))
        wall = time.perf_counter() - start
    return Run(wall, os.waitstatus_to_exitcode(status), usage.ru_maxrss, usage.ru_utime,
               usage.ru_stime)


def stop_running():
    """Ends a command still running (the benchmark was interrupted) and reaps it."""
    for group, pid in list(_running):
        try:
            os.killpg(group, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass
        _running.discard((group, pid))
