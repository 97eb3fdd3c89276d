"""Running one timed command the way a user's shell would, with its own peak memory."""

import os
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
_launcher = None

# The command being measured, so that a stopped benchmark can end it before it unmounts.
_running = set()


def prepare(build_dir: Path):
    """Compiles bench/launch.c (the small parent of every measured command) when needed."""
    global _launcher
    source = HERE / "launch.c"
    binary = build_dir / "bench-launch"
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        build_dir.mkdir(parents=True, exist_ok=True)
        result = subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(binary), str(source)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            raise SystemExit(f"could not compile {source}:\n{result.stdout}")
    _launcher = binary


@dataclass
class Run:
    wall: float      # seconds from start to exit
    code: int        # exit status (negative: signal)
    rss_kib: int     # peak resident memory of the command (largest of its processes)
    user: float      # user seconds of the command and its children
    sys: float       # system seconds of the same


def run_child(argv, out_path: Path, env=None) -> Run:
    """Runs one command through the launcher; its standard output and error go to out_path."""
    report = out_path.with_suffix(".rusage")
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        # A session of its own: one signal ends the command and everything it started.
        launcher = subprocess.Popen([str(_launcher), str(report), *map(str, argv)],
                                    stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        _running.add(launcher)
        try:
            launcher.wait()
        finally:
            _running.discard(launcher)
        wall = time.perf_counter() - start
    if launcher.returncode != 0:
        said = out_path.read_text(errors="replace")[-500:]
        raise RuntimeError(f"the launcher failed for {' '.join(map(str, argv))}: {said}")
    status, rss, user, system = report.read_text().split()
    return Run(wall, os.waitstatus_to_exitcode(int(status)), int(rss), float(user),
               float(system))


def stop_running():
    """Ends a command still running (the benchmark was interrupted) and reaps it."""
    for launcher in list(_running):
        try:
            os.killpg(launcher.pid, signal.SIGKILL)
        except OSError:
            pass
        launcher.wait()
        _running.discard(launcher)
