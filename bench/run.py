#!/usr/bin/env python3
"""Benchmark of the rq7-update console driver against what a user would script.

Builds the Release console driver, generates a deterministic update set, serves it with a
private nginx on loopback and measures, in each run and in alternating order:

  manuals   rq7-update manuals      vs  wget -i (one connection) + sync,  floor cp -r + sync
  software  rq7-update software     vs  wget -i + sync,                   floor cp + sync

Every rq7-update run is checked: exit status 0, the card's files equal the server's byte for
byte, no temporaries left, and the nginx access log tells how many connections it used.
Only the standard library is used.
"""

import argparse
import filecmp
import os
import platform
import random
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build-bench"
TOOL = BUILD / "bin" / "rq7-update"

# Groups XOR to 00000004 and 0000000C, so the device folder is 000000040000000C.
SERIAL = b"0000000100000002000000030000000400000005000000060000000700000008"
FOLDER_ID = "000000040000000C"
SOFTWARE_FILES = [  # (name on the server, name on the card)
    ("security.yv5", "security.yv5"),
    ("Resources.YV5", "Resources.YV5"),
    ("update.yv5", "update.YV5"),
]

KiB = 1024
MiB = 1024 * 1024
RSS_GOAL_MIB = 32.0
SEED = 7


# ----------------------------------------------------------------------------------------
# Update set


def write_random(path: Path, rng: random.Random, size: int, head: bytes = b""):
    # In pieces, so that this process stays small: its size at fork time is the floor of
    # every peak RSS measured below.
    with open(path, "wb") as f:
        f.write(head)
        left = size - len(head)
        while left > 0:
            piece = min(left, 1 * MiB)
            f.write(rng.randbytes(piece))
            left -= piece


def generate_update_set(www: Path, manuals: int):
    """Writes the server tree; returns (list entries, software names, byte counts)."""
    rng = random.Random(SEED)
    data = www / "DATA"
    (data / "Instructions").mkdir(parents=True)
    (data / "DB").mkdir()
    entries = []
    manual_bytes = 0
    for i in range(1, manuals + 1):
        size = rng.randint(50 * KiB, 500 * KiB)
        name = f"Instructions/manual_{i:04d}.pdf"
        # Random bytes stand in for compressed PDF streams: nothing on the way can shrink them.
        write_random(data / name, rng, size, b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
        entries.append(name)
        manual_bytes += size
    db_size = 40 * MiB
    write_random(data / "DB" / "rq7.db", rng, db_size, b"SQLite format 3\x00")
    entries.append("DB/rq7.db")
    listing = "".join(e + "\r\n" for e in entries).encode()
    assert all(len(e) + 2 <= 100 for e in entries)
    (data / "FILELIST.TXT").write_bytes(listing)

    uuu = www / "UUU" / FOLDER_ID
    uuu.mkdir(parents=True)
    software_bytes = 0
    for server_name, _ in SOFTWARE_FILES:
        size = 5 * MiB + rng.randint(-256 * KiB, 256 * KiB)
        write_random(uuu / server_name, rng, size)
        software_bytes += size
    return entries, {
        "manuals": manual_bytes,
        "db": db_size,
        "list": len(listing),
        "software": software_bytes,
    }


def warm_cache(root: Path):
    # The server side should come from memory in every run, the first one included.
    for path in root.rglob("*"):
        if path.is_file():
            with open(path, "rb") as f:
                while f.read(1 * MiB):
                    pass


# ----------------------------------------------------------------------------------------
# nginx


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, work: Path, www: Path):
        self.work = work
        self.port = free_port()
        self.log = work / "access.log"
        self.error_log = work / "error.log"
        temp = work / "nginx-temp"
        temp.mkdir()
        conf = work / "nginx.conf"
        conf.write_text(f"""
daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {self.error_log} warn;
events {{ worker_connections 256; }}
http {{
    default_type application/octet-stream;
    log_format bench '$connection $connection_requests $status $body_bytes_sent $request_uri';
    access_log {self.log} bench;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 75s;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{self.port};
        server_name localhost;
        root {www};
    }}
}}
""")
        self.out = open(work / "nginx.out", "wb")
        self.proc = subprocess.Popen(
            ["nginx", "-p", str(work), "-c", str(conf), "-e", str(self.error_log)],
            stdout=self.out,
            stderr=subprocess.STDOUT,
        )
        deadline = time.monotonic() + 10
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start:\n" + self.describe_failure())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("nginx does not answer:\n" + self.describe_failure())
                time.sleep(0.05)
        self.url = f"http://127.0.0.1:{self.port}/"
        # The probe connection above logs nothing (no request); start counting from here.
        self.offset = self.log.stat().st_size if self.log.exists() else 0

    def describe_failure(self) -> str:
        text = ""
        for p in (self.work / "nginx.out", self.error_log):
            if p.exists():
                text += p.read_text(errors="replace")
        return text

    def take_log(self, expected_requests: int):
        """Log lines written since the last call; waits briefly for stragglers."""
        deadline = time.monotonic() + 3
        while True:
            with open(self.log, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
            lines = [l for l in chunk.decode(errors="replace").splitlines() if l.strip()]
            if len(lines) >= expected_requests or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.offset += len(chunk)
        records = []
        for line in lines:
            conn, reqs, status, sent, uri = line.split(" ", 4)
            records.append((conn, int(reqs), int(status), int(sent), uri))
        return records

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


# ----------------------------------------------------------------------------------------
# Measuring


def become_subreaper():
    # Orphans of our children come to us, so that a grandchild can be reaped here (below).
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def run_child(argv, log_dir: Path, tag: str):
    """Runs one child; returns (wall seconds, exit code, peak RSS in KiB).

    A forked child's ru_maxrss never drops below the size of the process it was forked from,
    and this interpreter is bigger than the tools measured. So the command is started by a
    small shell that leaves it behind as an orphan; it is re-parented to this process (the
    subreaper), and its own rusage is read with wait4. The floor is then the shell's size.
    """
    out = open(log_dir / f"{tag}.out", "wb")
    start = time.perf_counter()
    launcher = subprocess.Popen(["/bin/sh", "-c", '"$@" 2>&1 & echo $! >&2', "sh", *argv],
                                stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    pid = int(launcher.stderr.read())
    launcher.stderr.close()
    launcher.wait()
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    out.close()
    return wall, os.waitstatus_to_exitcode(status), usage.ru_maxrss


def run_steps(steps, log_dir: Path, tag: str):
    """Runs commands one after another as one timed step (one shell, as a user's script would);
    returns (wall seconds, peak RSS in KiB of the largest of them). A failure ends the
    benchmark: the comparison commands must work."""
    argv = steps[0] if len(steps) == 1 else \
        ["/bin/sh", "-c", " && ".join(shlex.join(map(str, s)) for s in steps)]
    wall, code, rss = run_child(argv, log_dir, tag)
    if code != 0:
        out = (log_dir / f"{tag}.out").read_text(errors="replace")
        raise RuntimeError(f"{' '.join(map(str, argv))} exited with {code}:\n{out}")
    return wall, rss


def quiet_disk():
    # Each measurement starts with nothing dirty, so no one pays for the previous one's data.
    os.sync()


def fresh_card(cards: Path, name: str) -> Path:
    card = cards / name
    if card.exists():
        shutil.rmtree(card)
    card.mkdir(parents=True)
    (card / "serial.yv5").write_bytes(SERIAL)
    return card


def same_file(a: Path, b: Path) -> bool:
    return a.is_file() and b.is_file() and filecmp.cmp(a, b, shallow=False)


def verify_manuals(card: Path, data: Path, entries):
    problems = []
    for entry in entries:
        if not same_file(card / entry, data / entry):
            problems.append(f"{entry} missing or different from the server's copy")
    expected = {Path(e) for e in entries}
    for folder in ("Instructions", "DB"):
        if not (card / folder).is_dir():
            problems.append(f"folder {folder} missing on the card")
            continue
        for path in (card / folder).iterdir():
            if path.relative_to(card) not in expected:
                problems.append(f"unexpected file on the card: {path.relative_to(card)}")
    return problems


def verify_software(card: Path, uuu: Path):
    problems = []
    for server_name, card_name in SOFTWARE_FILES:
        if not same_file(card / card_name, uuu / server_name):
            problems.append(f"{card_name} missing or different from the server's copy")
    for path in card.iterdir():
        if path.name.startswith(".rq7-"):
            problems.append(f"temporary left on the card: {path.name}")
    return problems


def connection_summary(records, expected_requests):
    connections = {r[0] for r in records}
    bad = [r for r in records if r[2] != 200]
    return {
        "connections": len(connections),
        "requests": len(records),
        "expected": expected_requests,
        "non200": len(bad),
    }


# ----------------------------------------------------------------------------------------
# Machine


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def mount_of(path: Path):
    best = ("?", "?", "?")
    real = os.path.realpath(path)
    for line in Path("/proc/mounts").read_text().splitlines():
        device, point, fstype = line.split()[:3]
        point = point.replace("\\040", " ")
        inside = real == point or real.startswith(point.rstrip("/") + "/")
        if inside and len(point) >= len(best[1]):
            best = (device, point, fstype)
    return best


def mem_total_mib() -> int:
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            return int(line.split()[1]) // 1024
    return 0


# ----------------------------------------------------------------------------------------


def build():
    configure = [
        "cmake", "-S", str(REPO), "-B", str(BUILD), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Release", "-DRQ7_BUILD_UI=OFF", "-DRQ7_BUILD_TESTS=OFF",
    ]
    for argv in (configure, ["ninja", "-C", str(BUILD), "-j2", "rq7-update"]):
        result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            sys.stdout.write(result.stdout.decode(errors="replace"))
            raise SystemExit(f"build failed: {' '.join(argv)}")


def fmt_s(seconds: float) -> str:
    return f"{seconds:7.3f} s"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="measured runs (default 5)")
    parser.add_argument("--manuals", type=int, default=300, help="manuals in the set (default 300)")
    parser.add_argument("--card-dir", type=Path,
                        help="folder that receives the card folders (default: inside the temp "
                             "folder under $TMPDIR or /tmp); put it on a mounted card to measure one")
    parser.add_argument("--tool", type=Path, help="use this rq7-update instead of building one")
    parser.add_argument("--keep", action="store_true", help="keep the temp folder")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    tool = args.tool
    if tool is None:
        print("building rq7-update (Release) in", BUILD, flush=True)
        build()
        tool = TOOL
    tool = tool.resolve()

    become_subreaper()
    work = Path(tempfile.mkdtemp(prefix="rq7-bench-"))
    cards = (args.card_dir.resolve() / f"rq7-bench-cards-{os.getpid()}") if args.card_dir \
        else work / "cards"
    cards.mkdir(parents=True)
    nginx = None
    try:
        www = work / "www"
        print("generating the update set in", www, flush=True)
        entries, sizes = generate_update_set(www, args.manuals)
        data = www / "DATA"
        uuu = www / "UUU" / FOLDER_ID
        warm_cache(www)
        nginx = Nginx(work, www)
        logs = work / "logs"
        logs.mkdir()

        manual_urls = work / "manual-urls.txt"
        manual_urls.write_text("".join(nginx.url + "DATA/" + u + "\n"
                                       for u in ["FILELIST.TXT"] + entries))
        software_urls = work / "software-urls.txt"
        software_urls.write_text("".join(f"{nginx.url}UUU/{FOLDER_ID}/{s}\n"
                                         for s, _ in SOFTWARE_FILES))
        manual_requests = len(entries) + 1
        software_requests = len(SOFTWARE_FILES)

        times = {k: [] for k in ("m_rq7", "m_wget", "m_cp", "s_rq7", "s_wget", "s_cp")}
        rss = {"m_rq7": [], "s_rq7": [], "m_wget": [], "s_wget": []}
        ratios = {"manuals": [], "software": []}
        conns = {"manuals": [], "software": [], "m_wget": [], "s_wget": []}
        problems = []

        def rq7(kind, run):
            card = fresh_card(cards, f"rq7-{kind}")
            quiet_disk()
            nginx.take_log(0)
            tag = f"rq7-{kind}-{run}"
            wall, code, peak = run_child([str(tool), kind, str(card), "--server", nginx.url],
                                         logs, tag)
            if code != 0:
                said = (logs / f"{tag}.out").read_text(errors="replace").strip()
                problems.append(f"run {run}, rq7-update {kind} exited with {code}: {said[-500:]}")
            expected = manual_requests if kind == "manuals" else software_requests
            summary = connection_summary(nginx.take_log(expected), expected)
            found = verify_manuals(card, data, entries) if kind == "manuals" \
                else verify_software(card, uuu)
            shown = found[:5] + ([f"... and {len(found) - 5} more"] if len(found) > 5 else [])
            problems.extend(f"run {run}, rq7-update {kind}: {p}" for p in shown)
            if summary["requests"] != expected or summary["non200"]:
                problems.append(f"run {run}, rq7-update {kind}: {summary['requests']} requests "
                                f"({summary['non200']} not 200), expected {expected}")
            shutil.rmtree(card)
            return wall, peak, summary

        def fresh_folder(name):
            dest = cards / name
            if dest.exists():
                shutil.rmtree(dest)
            dest.mkdir(parents=True)
            return dest

        def wget(kind, run):
            dest = fresh_folder(f"wget-{kind}")
            urls, cut, expected = (manual_urls, 1, manual_requests) if kind == "manuals" \
                else (software_urls, 2, software_requests)
            quiet_disk()
            nginx.take_log(0)
            wall, peak = run_steps(
                [["wget", "-q", "-i", str(urls), "-x", "-nH", f"--cut-dirs={cut}", "-P", str(dest)],
                 ["sync"]], logs, f"wget-{kind}-{run}")
            summary = connection_summary(nginx.take_log(expected), expected)
            shutil.rmtree(dest)
            return wall, peak, summary

        def floor(kind, run):
            dest = fresh_folder(f"cp-{kind}")
            if kind == "manuals":
                sources = [data / "FILELIST.TXT", data / "Instructions", data / "DB"]
            else:
                sources = [uuu / s for s, _ in SOFTWARE_FILES]
            quiet_disk()
            wall, _ = run_steps([["cp", "-r", *map(str, sources), str(dest)], ["sync"]],
                                logs, f"cp-{kind}-{run}")
            shutil.rmtree(dest)
            return wall

        # A child's peak RSS starts at this process's size when it forks; `true` shows that floor.
        rss_floor = max(run_child(["true"], logs, "floor")[2] for _ in range(3)) / 1024

        print(f"server {nginx.url} (nginx, pid {nginx.proc.pid}); card folders in {cards}")
        print(f"{args.runs} runs, order of rq7-update and wget alternates per run", flush=True)
        for run in range(1, args.runs + 1):
            line = [f"run {run}:"]
            for kind, key in (("manuals", "m"), ("software", "s")):
                rq7_first = run % 2 == 1
                order = ("rq7", "wget") if rq7_first else ("wget", "rq7")
                for who in order:
                    if who == "rq7":
                        wall, peak, summary = rq7(kind, run)
                        times[f"{key}_rq7"].append(wall)
                        rss[f"{key}_rq7"].append(peak)
                        conns[kind].append(summary)
                    else:
                        wall, peak, summary = wget(kind, run)
                        times[f"{key}_wget"].append(wall)
                        rss[f"{key}_wget"].append(peak)
                        conns[f"{key}_wget"].append(summary)
                times[f"{key}_cp"].append(floor(kind, run))
                ratios[kind].append(times[f"{key}_rq7"][-1] / times[f"{key}_wget"][-1])
                line.append(f"{kind} rq7 {times[f'{key}_rq7'][-1]:.3f} s, "
                            f"wget {times[f'{key}_wget'][-1]:.3f} s, "
                            f"cp {times[f'{key}_cp'][-1]:.3f} s;")
            print(" ".join(line), flush=True)

        # ---- report ------------------------------------------------------------------
        device, point, fstype = mount_of(cards)
        try:
            affinity = len(os.sched_getaffinity(0))
        except AttributeError:
            affinity = os.cpu_count()
        med = {k: statistics.median(v) for k, v in times.items()}
        mib = lambda b: b / MiB
        print()
        print("machine")
        print(f"  CPU            {cpu_model()}, {os.cpu_count()} cores ({affinity} usable)")
        print(f"  memory         {mem_total_mib()} MiB")
        print(f"  kernel         {platform.system()} {platform.release()}")
        print(f"  card folders   {cards} on {fstype} ({device} mounted at {point})")
        print(f"  tools          {subprocess.run(['nginx', '-v'], capture_output=True, text=True).stderr.strip()}, "
              f"{subprocess.run(['wget', '--version'], capture_output=True, text=True).stdout.splitlines()[0]}")
        print("update set")
        print(f"  manuals        {len(entries) - 1} files, {mib(sizes['manuals']):.1f} MiB "
              f"+ DB/rq7.db {mib(sizes['db']):.1f} MiB + FILELIST.TXT {sizes['list']} B "
              f"= {manual_requests} requests")
        print(f"  software       {len(SOFTWARE_FILES)} files, {mib(sizes['software']):.1f} MiB")
        print(f"median wall time over {args.runs} runs")
        print(f"  manuals   rq7-update manuals   {fmt_s(med['m_rq7'])}")
        print(f"            wget -i + sync       {fmt_s(med['m_wget'])}")
        print(f"            floor cp -r + sync   {fmt_s(med['m_cp'])}")
        print(f"  software  rq7-update software  {fmt_s(med['s_rq7'])}")
        print(f"            wget -i + sync       {fmt_s(med['s_wget'])}")
        print(f"            floor cp + sync      {fmt_s(med['s_cp'])}")
        ratio_m = statistics.median(ratios["manuals"])
        ratio_s = statistics.median(ratios["software"])
        print("median ratio rq7-update / wget+sync (goal <= 1.0)")
        print(f"  manuals        {ratio_m:.2f}   (per run: "
              + ", ".join(f"{r:.2f}" for r in ratios["manuals"]) + ")")
        print(f"  software       {ratio_s:.2f}   (per run: "
              + ", ".join(f"{r:.2f}" for r in ratios["software"]) + ")")
        peak_m = max(rss["m_rq7"]) / 1024
        peak_s = max(rss["s_rq7"]) / 1024
        print(f"peak RSS, largest of all runs (goal for rq7-update < {RSS_GOAL_MIB:.0f} MiB)")
        print(f"  rq7-update     manuals {peak_m:.1f} MiB, software {peak_s:.1f} MiB")
        print(f"  wget           manuals {max(rss['m_wget']) / 1024:.1f} MiB, "
              f"software {max(rss['s_wget']) / 1024:.1f} MiB")
        print(f"  (floor of this measurement: `true` started the same way shows {rss_floor:.1f} MiB)")
        print("connections (distinct $connection in the nginx log per run)")
        for kind, label in (("manuals", "rq7-update manuals"), ("software", "rq7-update software"),
                            ("m_wget", "wget manuals"), ("s_wget", "wget software")):
            counts = [c["connections"] for c in conns[kind]]
            requests = conns[kind][0]["requests"]
            one = all(c == 1 for c in counts)
            print(f"  {label:20} {'one connection served all requests' if one else 'NOT one connection'}"
                  f" ({requests} requests; connections per run: {', '.join(map(str, counts))})")
        if problems:
            print("verification FAILED")
            for p in problems:
                print("  " + p)
        else:
            print("verification   after every rq7-update run all card files equal the server's "
                  "(all bytes compared), nothing extra, no temporaries")

        missed = []
        if ratio_m > 1.0:
            missed.append(f"manuals rq7-update/wget ratio {ratio_m:.2f} > 1.0")
        if ratio_s > 1.0:
            missed.append(f"software rq7-update/wget ratio {ratio_s:.2f} > 1.0")
        if max(peak_m, peak_s) >= RSS_GOAL_MIB:
            missed.append(f"rq7-update peak RSS {max(peak_m, peak_s):.1f} MiB >= {RSS_GOAL_MIB:.0f} MiB")
        for kind in ("manuals", "software"):
            if any(c["connections"] != 1 for c in conns[kind]):
                missed.append(f"rq7-update {kind} did not use exactly one connection in every run")
        if problems:
            missed.append("the card did not match the server after an rq7-update run")
        for m in missed:
            print("GOAL MISSED: " + m)
        if not missed:
            print("all goals met")
        return 0
    finally:
        if nginx is not None:
            nginx.stop()
        if args.card_dir and cards.exists():
            shutil.rmtree(cards, ignore_errors=True)
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
