#!/usr/bin/env python3
"""Benchmark of the rq7-update console driver against what a user would script instead.

Builds the Release console driver, generates deterministic server trees, serves them with a
private nginx and measures, in one run and in rotating order per round, each case
CARD:LINK:WORKLOAD:

  cards      ram        ext4 on a loop device whose image lives in /dev/shm (steady)
             throttled  the same, writes limited to --throttle-mbs MB/s through the block I/O
                        cgroup controller, where the machine allows it
             slowread   the same, reads limited to --read-mbs MB/s (a card that reads slowly),
                        its files' page cache dropped before every measured command
  links      loopback   straight to nginx on 127.0.0.1
             shaped     through bench/shaper.py: every connection its own --link-mib MiB/s link
             far        a far line: --far-delay-ms each way (25) and one --link-mib MiB/s
                        downstream shared by all connections
             far-open   the same far line without a rate limit
  workloads  update     300 manuals of 50-500 KiB and a 40 MiB database
             small      10,000 files of 2-20 KiB
             small2k    2,000 files of 2-20 KiB
             big        one 1 GiB file
             software   the three device files, about 5 MiB each
             second     the update set again, on a card that is already up to date

  commands   rq7-update manuals|software        (the tool; read-back verification on)
             wget -i URLS + sync                (one process, one connection)
             curl -K CONFIG + sync              (url/output pairs; one process, one connection)
             floor: cp -r + sync                (the same bytes from RAM onto the card)
             floor: curl -K to /dev/null        (the network alone)
  far line   curl -K, and 6 at once: curl -Z --parallel-max 6 -K, wget2 --max-threads=6 -i,
             aria2c -j 6 -i (each + sync)
  second run rq7-update again, against wget -N -i URLS + sync on a folder it filled; on the
             slowread card also against wget -N + sync followed by one plain read of every
             file (cat to /dev/null): the floor of a second run that checks the card's content

"sync" is "sync -f FOLDER": the card's file system only, so that other disks' writes on a busy
machine are not charged to the peers. Every command is measured for wall time, peak resident
memory (its largest process), CPU time, bytes on the wire and requests from nginx's log
($bytes_sent, $body_bytes_sent, $status), connections (distinct $connection) and card writes
(the loop device's written sectors, with a sync before and after). Every rq7-update run is
checked: exit status 0 and "Done !", the card equal to the server byte for byte, nothing
extra, no temporaries. Only the standard library is used; run as root.
"""

import argparse
import datetime
import os
import platform
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cards as cardlib  # noqa: E402
import measure  # noqa: E402
import workloads as wl  # noqa: E402
from servers import Nginx, ShapedLink  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build-bench"
MiB = wl.MiB
RSS_GOAL_MIB = 32.0

CARDS = ("ram", "throttled", "slowread")
LINKS = ("loopback", "shaped", "far", "far-open")
WORKLOAD_KEYS = ("update", "small", "small2k", "big", "bigover", "software", "second")
DEFAULT_CASES = ["ram:loopback:update", "ram:loopback:small", "ram:loopback:big",
                 "ram:loopback:bigover", "ram:loopback:software", "ram:loopback:second",
                 "throttled:shaped:update", "ram:far:update", "ram:far-open:update",
                 "ram:far:small2k", "ram:far:second", "slowread:loopback:second"]

FIRST_RUN = ("rq7", "wget", "curl", "cp", "net")
FAR_RUN = ("rq7", "curl", "curl-Z", "wget2", "aria2c")
PARALLEL_PEERS = ("curl-Z", "wget2", "aria2c")
SECOND_RUN = ("rq7", "wget-N")
# On a card that reads slowly, what a second run that reads every file once must at least cost.
SECOND_RUN_READ = ("rq7", "wget-N", "wget-N+read")
# Over an old copy: curl -o writes over the file in place; wget would add a second file.
OVER_RUN = ("rq7", "curl", "cp", "net")
LABELS = {
    "rq7": "rq7-update",
    "wget": "wget -i + sync",
    "curl": "curl -K + sync",
    "cp": "floor: cp + sync",
    "net": "floor: network alone",
    "wget-N": "wget -N -i + sync",
    "wget-N+read": "wget -N -i + sync + cat",
    "curl-Z": "curl -Z, 6 at once + sync",
    "wget2": "wget2, 6 threads + sync",
    "aria2c": "aria2c -j 6 + sync",
}


@dataclass(frozen=True)
class Case:
    card: str
    link: str
    workload: str

    @property
    def name(self) -> str:
        return f"{self.card}:{self.link}:{self.workload}"


@dataclass
class Sample:
    wall: float
    user: float
    sys: float
    rss_kib: int
    writes: int = 0            # bytes written to the card's device
    wire: int = 0              # $bytes_sent over all requests
    body: int = 0              # $body_bytes_sent over all requests
    body_files: int = 0        # body bytes of the files (not the list)
    requests: int = 0
    connections: int = 0
    statuses: Counter = field(default_factory=Counter)


@dataclass
class CaseResult:
    case: Case
    workload: wl.Workload
    samples: dict                 # command -> [Sample per round]
    total_bytes: int
    skipped: str = ""


# ----------------------------------------------------------------------------------------
# Machine and build


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def mem_total_mib() -> int:
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            return int(line.split()[1]) // 1024
    return 0


def load_average() -> str:
    return Path("/proc/loadavg").read_text().split()[0]


def first_line(argv) -> str:
    try:
        r = subprocess.run(argv, capture_output=True, text=True)
        return (r.stdout or r.stderr).splitlines()[0].strip()
    except (OSError, IndexError):
        return "?"


def git(*argv) -> str:
    r = subprocess.run(["git", "-C", str(REPO), *argv], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else ""


def build(commit):
    """Builds rq7-update in Release; from a revision's own files when commit is given, so that
    edits in progress in the working tree stay out of the measurement."""
    if commit:
        sha = git("rev-parse", "--verify", commit + "^{commit}")
        if not sha:
            raise SystemExit(f"no such revision: {commit}")
        src = BUILD / "at-commit" / "src"
        bdir = BUILD / "at-commit" / "build"
        if src.exists():
            shutil.rmtree(src)
        src.mkdir(parents=True)
        # Extracted with the time of now (-m): with the commit's times an older revision's
        # files look older than the objects built from a newer one, and nothing is rebuilt.
        archive = subprocess.run(f"git -C {shlex.quote(str(REPO))} archive {sha} | "
                                 f"tar -x -m -C {shlex.quote(str(src))}", shell=True)
        if archive.returncode != 0:
            raise SystemExit(f"could not export {sha}")
        what = f"commit {sha[:12]} ({git('log', '-1', '--format=%s', sha)[:70]})"
    else:
        src, bdir = REPO, BUILD
        head = git("rev-parse", "--short=12", "HEAD")
        dirty = git("status", "--porcelain", "--", "engine", "server", "cli", "CMakeLists.txt")
        what = f"working tree at {head}" + (" with uncommitted changes" if dirty else "")
    configure = ["cmake", "-S", str(src), "-B", str(bdir), "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=Release", "-DRQ7_BUILD_UI=OFF", "-DRQ7_BUILD_TESTS=OFF"]
    for argv in (configure, ["ninja", "-C", str(bdir), "rq7-update"]):
        result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            sys.stdout.write(result.stdout.decode(errors="replace"))
            raise SystemExit(f"build failed: {' '.join(argv)}")
    return bdir / "bin" / "rq7-update", what


# ----------------------------------------------------------------------------------------
# Statistics and formatting


def med(values):
    return statistics.median(values) if values else float("nan")


def spread(values, fmt="{:.2f}"):
    return f"{fmt.format(min(values))}-{fmt.format(max(values))}" if values else "-"


def files(w) -> str:
    return f"{len(w.files):,} file" + ("s" if len(w.files) != 1 else "")


def secs(v: float) -> str:
    return f"{v:.3f}" if v < 10 else f"{v:.2f}"


def mib(b: float) -> str:
    if b == 0:
        return "0"
    return f"{b / MiB:.1f}" if b >= 0.1 * MiB else f"{b / 1024:.1f} KiB"


def ratio_series(result: CaseResult, peer: str):
    a, b = result.samples.get("rq7", []), result.samples.get(peer, [])
    return [x.wall / y.wall for x, y in zip(a, b)]


def faster_peer(result: CaseResult) -> str:
    if result.workload.second:
        return "wget-N"
    if result.case.link.startswith("far"):
        # The best peer of the run, whichever it is.
        peers = [p for p in result.samples if p != "rq7" and result.samples[p]]
        return min(peers, key=lambda p: med([s.wall for s in result.samples[p]]))
    w, c = result.samples.get("wget"), result.samples.get("curl")
    if not w or not c:
        return "wget" if w else "curl"
    return "wget" if med([s.wall for s in w]) <= med([s.wall for s in c]) else "curl"


# ----------------------------------------------------------------------------------------


class Bench:
    def __init__(self, args, tool: Path, work: Path):
        self.args = args
        self.tool = tool
        self.work = work
        self.www = work / "www"
        self.logs = work / "logs"
        self.logs.mkdir()
        self.home = work / "home"
        self.home.mkdir()
        self.cards = {}          # name -> LoopCard
        self.throttles = {}      # name -> throttle
        self.card_notes = {}     # name -> description or reason skipped
        self.links = {}          # name -> base URL
        self.link_notes = {}
        self.nginx = None
        self.shaper = None
        self.far_links = []
        self.problems = []
        self.serial = 0
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        # No one's personal settings (~/.wgetrc, ~/.curlrc, ~/.local/state) take part.
        env["HOME"] = str(self.home)
        env.pop("XDG_STATE_HOME", None)
        env.pop("XDG_CONFIG_HOME", None)
        env["LC_ALL"] = "C"
        self.env = env

    def log(self, text):
        print(text, flush=True)

    # ---- set-up -----------------------------------------------------------------------

    def set_up_cards(self, names, size):
        for name in names:
            card = cardlib.LoopCard(name, size, self.work / f"card-{name}")
            self.cards[name] = card
            cardlib.V1Throttle.clear_rule(card.majmin)  # a rule left behind on this device
            if name == "ram":
                self.card_notes[name] = (f"ext4 on {card.loop} ({card.majmin}), image "
                                         f"{card.image} ({size // MiB} MiB, sparse in RAM)")
                continue
            reads = name == "slowread"
            bps = int((self.args.read_mbs if reads else self.args.throttle_mbs) * 1_000_000)
            throttle, why = cardlib.throttle(card, bps, "read" if reads else "write")
            if throttle is None:
                self.card_notes[name] = f"skipped: no block I/O throttling here ({why})"
                continue
            self.throttles[name] = throttle
            rate = self.calibrate_reads(name) if reads else self.calibrate(name)
            if rate > 2 * bps / 1_000_000:
                self.card_notes[name] = (f"skipped: {throttle.how} set, but the card still took "
                                         f"{rate:.0f} MB/s")
                throttle.close()
                del self.throttles[name]
                continue
            self.card_notes[name] = (f"ext4 on {card.loop} ({card.majmin}) in RAM, {throttle.how}; "
                                     f"measured {rate:.1f} MB/s " +
                                     ("reading with a cold cache" if reads else
                                      "writing with fsync"))

    def calibrate(self, name) -> float:
        card = self.cards[name]
        target = card.mountpoint / "calibrate"
        count = 8 if self.args.quick else 32
        os.sync()
        run = measure.run_child(self.wrap(name, ["dd", "if=/dev/zero", f"of={target}", "bs=1M",
                                                 f"count={count}", "conv=fsync", "status=none"]),
                                self.logs / f"calibrate-{name}.out", self.env)
        target.unlink()
        os.sync()
        if run.code != 0:
            return float("inf")
        return count * MiB / run.wall / 1_000_000

    def calibrate_reads(self, name) -> float:
        card = self.cards[name]
        folder = card.mountpoint / "calibrate"
        folder.mkdir()
        count = 8 if self.args.quick else 32
        (folder / "data").write_bytes(os.urandom(count * MiB))
        cardlib.drop_cache(folder)
        run = measure.run_child(self.wrap(name, ["dd", f"if={folder / 'data'}", "of=/dev/null",
                                                 "bs=1M", "status=none"]),
                                self.logs / f"calibrate-{name}.out", self.env)
        shutil.rmtree(folder)
        if run.code != 0:
            return float("inf")
        return count * MiB / run.wall / 1_000_000

    def set_up_links(self, names):
        self.nginx = Nginx(self.work, self.www)
        for name in names:
            if name == "loopback":
                self.links[name] = self.nginx.url
                self.link_notes[name] = f"nginx at {self.nginx.url}"
            elif name == "shaped":
                rate = self.args.link_mib * MiB
                self.shaper = ShapedLink(self.nginx.port, rate, self.logs / "shaper.err")
                self.links[name] = self.shaper.url
                self.link_notes[name] = (f"bench/shaper.py at {self.shaper.url}: "
                                         f"{self.args.link_mib:g} MiB/s per connection, "
                                         f"server to client, to nginx")
            else:
                rate = self.args.link_mib * MiB if name == "far" else 0
                link = ShapedLink(self.nginx.port, rate, self.logs / f"{name}.err",
                                  delay_ms=self.args.far_delay_ms, shared=True)
                self.far_links.append(link)
                self.links[name] = link.url
                speed = (f"{self.args.link_mib:g} MiB/s shared by all connections"
                         if rate else "no rate limit")
                self.link_notes[name] = (f"bench/shaper.py at {link.url}: "
                                         f"{self.args.far_delay_ms:g} ms each way (and one round "
                                         f"trip per new connection), {speed}, to nginx")

    def close(self):
        measure.stop_running()
        for t in self.throttles.values():
            try:
                t.close()
            except OSError as e:
                print(f"could not remove the throttle: {e}", file=sys.stderr)
        self.throttles.clear()
        for card in self.cards.values():
            card.close()
        self.cards.clear()
        if self.shaper is not None:
            self.shaper.stop()
        for link in self.far_links:
            link.stop()
        if self.nginx is not None:
            self.nginx.stop()

    # ---- commands ---------------------------------------------------------------------

    def wrap(self, card_name, argv):
        t = self.throttles.get(card_name)
        return t.wrap(argv) if t else list(argv)

    def fresh_folder(self, card_name, tag) -> Path:
        self.serial += 1
        folder = self.cards[card_name].mountpoint / f"{self.serial:04d}-{tag}"
        folder.mkdir()
        return folder

    def fresh_state(self, tag) -> Path:
        state = self.work / "state" / f"{self.serial:04d}-{tag}"
        state.mkdir(parents=True)
        return state

    def write_inputs(self, w: wl.Workload, base_url: str, tag: str, dest: Path, null=False):
        """The URL list for wget and the config for curl (url/output pairs)."""
        urls = self.work / f"{tag}.urls"
        urls.write_text("".join(f"{base_url}{w.folder}/{s}\n" for s, _ in w.fetched()))
        config = self.work / f"{tag}.curl"
        lines = ["silent", "show-error", "fail", "create-dirs"]
        for server, local in w.fetched():
            out = "/dev/null" if null else str(dest / local)
            lines.append(f'url = "{base_url}{w.folder}/{server}"')
            lines.append(f'output = "{out}"')
        config.write_text("\n".join(lines) + "\n")
        return urls, config

    def command(self, who, w: wl.Workload, base_url, dest: Path, tag):
        def and_sync(argv):
            return ["/bin/sh", "-c", shlex.join(map(str, argv)) + " && " +
                    shlex.join(["sync", "-f", str(dest)])]

        wget = ["wget", "--no-config", "-q", "-x", "-nH", f"--cut-dirs={w.cut_dirs()}",
                "-P", str(dest)]
        if who == "rq7":
            return [str(self.tool), w.command, str(dest), "--server", f"{base_url}{w.folder}/"]
        if who == "wget":
            urls, _ = self.write_inputs(w, base_url, tag, dest)
            return and_sync(wget + ["-i", str(urls)])
        if who == "wget-N":
            urls, _ = self.write_inputs(w, base_url, tag, dest)
            return and_sync(wget + ["-N", "-i", str(urls)])
        if who == "wget-N+read":
            urls, _ = self.write_inputs(w, base_url, tag, dest)
            read = ["find", str(dest), "-type", "f", "-exec", "cat", "{}", "+"]
            return ["/bin/sh", "-c", shlex.join(and_sync(wget + ["-N", "-i", str(urls)])) +
                    " && " + shlex.join(read) + " >/dev/null"]
        if who == "curl":
            _, config = self.write_inputs(w, base_url, tag, dest)
            return and_sync(["curl", "-q", "-K", str(config)])
        if who == "curl-Z":
            _, config = self.write_inputs(w, base_url, tag, dest)
            return and_sync(["curl", "-q", "-Z", "--parallel-max", "6", "-K", str(config)])
        if who == "wget2":
            urls, _ = self.write_inputs(w, base_url, tag, dest)
            return and_sync(["wget2", "--no-config", "-q", "-x", "-nH",
                             f"--cut-dirs={w.cut_dirs()}", "-P", str(dest),
                             "--max-threads=6", "-i", str(urls)])
        if who == "aria2c":
            listing = self.work / f"{tag}.aria2"
            listing.write_text("".join(f"{base_url}{w.folder}/{server}\n  out={local}\n"
                                       for server, local in w.fetched()))
            return and_sync(["aria2c", "-q", "-j", "6", "-d", str(dest), "-i", str(listing),
                             "--file-allocation=none", "--auto-file-renaming=false",
                             "--allow-overwrite=true"])
        if who == "net":
            _, config = self.write_inputs(w, base_url, tag, dest, null=True)
            return ["curl", "-q", "-K", str(config)]
        if who == "cp":
            src = self.www / w.folder / w.source_dir
            if w.command == "manuals":
                sources = sorted(src.iterdir())
            else:
                sources = [self.www / w.folder / s for s, _ in w.files]
            return and_sync(["cp", "-r", *sources, str(dest)])
        raise ValueError(who)

    def measure(self, case: Case, who, argv, tag, expected_requests, env) -> tuple:
        card = self.cards[case.card]
        out = self.logs / f"{tag}.out"
        if case.card == "slowread":
            # Every command starts with the card's files out of the page cache: what it reads, it
            # reads from the card.
            cardlib.drop_cache(card.mountpoint)
        os.sync()  # nothing dirty: no one pays for the previous command's data
        before = card.written_bytes()
        self.nginx.take_log(0)
        run = measure.run_child(self.wrap(case.card, argv), out, env)
        os.sync()  # what the command left unwritten is its writes too
        sample = Sample(run.wall, run.user, run.sys, run.rss_kib, card.written_bytes() - before)
        if who not in ("cp",):
            requests = self.nginx.take_log(expected_requests)
            sample.requests = len(requests)
            sample.connections = len({r.connection for r in requests})
            sample.wire = sum(r.bytes_sent for r in requests)
            sample.body = sum(r.body_bytes_sent for r in requests)
            sample.body_files = sum(r.body_bytes_sent for r in requests
                                    if not r.uri.endswith("/FILELIST.TXT"))
            sample.statuses = Counter(r.status for r in requests)
        return run, sample, out

    def run_one(self, case: Case, w: wl.Workload, who, round_no, dest=None, state=None):
        base = self.links[case.link]
        tag = f"{case.card}-{case.link}-{case.workload}-{who}-r{round_no}"
        fresh = dest is None
        if fresh:
            dest = self.fresh_folder(case.card, f"{case.workload}-{who}-r{round_no}")
        env = dict(self.env)
        if fresh and w.over:
            # The card holds the file's old copy, as after an earlier update; it is written
            # over in the measured run.
            for server, local in (w.fetched() if who != "rq7" else w.files):
                old = dest / local
                old.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(self.www / w.folder / server, old)
            os.sync()
        if who == "rq7":
            if fresh:
                (dest / "serial.yv5").write_bytes(wl.SERIAL)
                state = self.fresh_state(tag)
            env["XDG_STATE_HOME"] = str(state)
        expected = len(w.fetched())
        argv = self.command(who, w, base, dest, tag)
        run, sample, out = self.measure(case, who, argv, tag, expected, env)
        said = out.read_text(errors="replace").strip()
        where = f"{case.name} round {round_no}, {LABELS[who]}"
        if who == "rq7":
            found = []
            if run.code != 0 or "Done !" not in said:
                found.append(f"exited with {run.code}: {said[-400:]}")
            found += wl.check_card(dest, self.www, w)
            if sample.requests != expected or set(sample.statuses) - {200, 304}:
                found.append(f"{sample.requests} requests (statuses {dict(sample.statuses)}), "
                             f"expected {expected}")
            shown = found[:5] + ([f"... and {len(found) - 5} more"] if len(found) > 5 else [])
            self.problems += [f"{where}: {p}" for p in shown]
        elif run.code != 0:
            raise RuntimeError(f"{where} exited with {run.code}:\n{said[-2000:]}")
        elif who != "net":
            found = wl.check_peer(dest, self.www, w)
            if found:
                raise RuntimeError(f"{where} left an incomplete copy: {'; '.join(found[:5])}")
        if fresh:
            shutil.rmtree(dest)
        return sample

    def run_case(self, case: Case, w: wl.Workload) -> CaseResult:
        result = CaseResult(case, w, {}, w.total_bytes(self.www))
        if case.card not in self.cards or (case.card != "ram" and case.card not in self.throttles):
            result.skipped = self.card_notes.get(case.card, "card not set up")
            self.log(f"{case.name}: {result.skipped}")
            return result
        runs = self.args.runs
        who_all = ((SECOND_RUN_READ if case.card == "slowread" else SECOND_RUN) if w.second
                   else FAR_RUN if case.link.startswith("far")
                   else OVER_RUN if w.over else FIRST_RUN)
        result.samples = {who: [] for who in who_all}
        kept = {}
        if w.second:
            # Filled once; a second run leaves the card as it was, so every round is one more.
            for who in who_all:
                dest = self.fresh_folder(case.card, f"{case.workload}-{who}")
                state = None
                if who == "rq7":
                    (dest / "serial.yv5").write_bytes(wl.SERIAL)
                    state = self.fresh_state(f"{case.card}-{case.link}-second")
                self.run_one(case, w, who, 0, dest, state)
                kept[who] = (dest, state)
        for round_no in range(1, runs + 1):
            shift = (round_no - 1) % len(who_all)
            order = who_all[shift:] + who_all[:shift]
            line = []
            for who in order:
                dest, state = kept.get(who, (None, None))
                sample = self.run_one(case, w, who, round_no, dest, state)
                result.samples[who].append(sample)
            for who in who_all:
                line.append(f"{who} {secs(result.samples[who][-1].wall)}")
            self.log(f"  {case.name} round {round_no}: " + ", ".join(line) + " s")
        for dest, _ in kept.values():
            shutil.rmtree(dest)
        return result


# ----------------------------------------------------------------------------------------
# Report


@dataclass
class Goal:
    text: str
    measured: str
    target: str
    verdict: str


def ratio_goal(results, case_name, peer_rule, goal, text):
    r = results.get(case_name)
    if r is None or r.skipped or not r.samples.get("rq7"):
        why = r.skipped if r is not None and r.skipped else f"case {case_name} not run"
        return Goal(text, "-", f"<= {goal:.2f}", f"not measured ({why})")
    peer = faster_peer(r) if peer_rule == "faster" else peer_rule
    series = ratio_series(r, peer)
    m = med(series)
    measured = f"{m:.2f} ({spread(series)}) vs {LABELS[peer]}"
    if m <= goal:
        return Goal(text, measured, f"<= {goal:.2f}", "met")
    cut = (1 - goal / m) * 100
    return Goal(text, measured, f"<= {goal:.2f}",
                f"MISSED by {m - goal:.2f} (needs {cut:.0f}% less time)")


def evaluate(results, problems, quick):
    goals = [
        ratio_goal(results, "ram:loopback:update", "faster", 0.9,
                   "update set, RAM card, loopback: rq7-update / faster of wget, curl + sync"),
        ratio_goal(results, "ram:loopback:small", "faster", 0.8,
                   "small files, RAM card, loopback: rq7-update / faster of wget, curl + sync"),
        ratio_goal(results, "ram:loopback:big", "faster", 1.0,
                   "one large file, RAM card, loopback: rq7-update / faster of wget, curl + sync"),
        ratio_goal(results, "ram:loopback:second", "wget-N", 1.0,
                   "second run, RAM card, loopback: rq7-update / wget -N + sync"),
    ]
    second = results.get("ram:loopback:second")
    if second is not None and not second.skipped and second.samples.get("rq7"):
        body = max(s.body_files for s in second.samples["rq7"])
        writes = max(s.writes for s in second.samples["rq7"])
        goals.append(Goal("second run: body bytes for unchanged files (largest run)",
                          f"{mib(body)} MiB" if body else "0", "0",
                          "met" if body == 0 else f"MISSED by {mib(body)} MiB"))
        goals.append(Goal("second run: card writes (largest run)",
                          f"{mib(writes)} MiB" if writes else "0", "0",
                          "met" if writes == 0 else f"MISSED by {mib(writes)} MiB"))
    else:
        for text in ("second run: body bytes for unchanged files", "second run: card writes"):
            goals.append(Goal(text, "-", "0", "not measured"))
    goals.append(ratio_goal(results, "throttled:shaped:update", "wget", 0.8,
                            "update set, throttled card, 8 MiB/s link: rq7-update / wget + sync"))
    goals.append(ratio_goal(results, "ram:loopback:bigover", "faster", 1.0,
                            "one large file over its old copy, RAM card, loopback: rq7-update / "
                            "faster of wget, curl + sync"))
    for case, text in (("ram:far:update", "update set, far line shared at 8 MiB/s"),
                       ("ram:far-open:update", "update set, far line unlimited"),
                       ("ram:far:small2k", "2,000 small files, far line")):
        goals.append(ratio_goal(results, case, "faster", 1.0,
                                f"{text}: rq7-update / best peer of the run"))
    goals.append(ratio_goal(results, "ram:far:second", "wget-N", 0.3,
                            "second run, far line: rq7-update / wget -N + sync"))
    far_second = results.get("ram:far:second")
    if far_second is not None and not far_second.skipped and far_second.samples.get("rq7"):
        body = max(s.body_files for s in far_second.samples["rq7"])
        goals.append(Goal("second run, far line: body bytes for unchanged files (largest run)",
                          f"{mib(body)} MiB" if body else "0", "0",
                          "met" if body == 0 else f"MISSED by {mib(body)} MiB"))
    goals.append(ratio_goal(results, "slowread:loopback:second", "wget-N+read", 1.1,
                            "second run, card reading at --read-mbs, loopback: rq7-update / "
                            "wget -N + sync + reading every file once"))
    rq7 = [s for r in results.values() for s in r.samples.get("rq7", [])]
    if rq7:
        peak = max(s.rss_kib for s in rq7) / 1024
        goals.append(Goal("peak resident memory of rq7-update, every run", f"{peak:.1f} MiB",
                          f"< {RSS_GOAL_MIB:.0f} MiB", "met" if peak < RSS_GOAL_MIB else
                          f"MISSED by {peak - RSS_GOAL_MIB:.1f} MiB"))
        more = [s for s in rq7 if s.connections > 6]
        goals.append(Goal("at most 6 connections per rq7-update command, every run",
                          f"up to {max(s.connections for s in rq7)}",
                          "<= 6", "met" if not more else
                          f"MISSED: {len(more)} runs used up to {max(s.connections for s in more)}"))
    goals.append(Goal("every rq7-update run: Done !, card equal to the server, no temporaries",
                      f"{len(problems)} problems", "none", "met" if not problems else "FAILED"))
    if quick:
        for g in goals:
            g.verdict += " (quick sizes)"
    return goals


def case_rows(r: CaseResult):
    """(label, median s, spread, user s, sys s, wire, writes, rss, connections, statuses,
    rq7-update / this: median (spread))."""
    rows = []
    for who, samples in r.samples.items():
        walls = [s.wall for s in samples]
        conns = sorted({s.connections for s in samples})
        statuses = Counter()
        for s in samples:
            statuses.update(s.statuses)
        st = ", ".join(f"{n // len(samples)}x{code}" for code, n in sorted(statuses.items()))
        ratios = ratio_series(r, who)
        rows.append((LABELS[who], secs(med(walls)), spread(walls, "{:.3f}"),
                     f"{med([s.user for s in samples]):.2f}",
                     f"{med([s.sys for s in samples]):.2f}",
                     mib(med([s.wire for s in samples])) if who != "cp" else "-",
                     mib(med([s.writes for s in samples])),
                     f"{max(s.rss_kib for s in samples) / 1024:.1f}",
                     "/".join(map(str, conns)) if who != "cp" else "-", st or "-",
                     f"{med(ratios):.2f} ({spread(ratios)})" if who != "rq7" else "-"))
    return rows


def print_report(bench, results, goals, machine, rss_floor):
    print()
    print("machine")
    for k, v in machine:
        print(f"  {k:12} {v}")
    print("cards")
    for k, v in bench.card_notes.items():
        print(f"  {k:12} {v}")
    print("links")
    for k, v in bench.link_notes.items():
        print(f"  {k:12} {v}")
    head = ("command", "median s", "min-max s", "user s", "sys s", "wire MiB", "card MiB",
            "peak RSS MiB", "conns", "statuses", "rq7-update / this")
    for r in results.values():
        print()
        w = r.workload
        print(f"{r.case.name}: {w.title}, {files(w)}, {mib(r.total_bytes)} MiB; "
              f"{bench.args.runs} rounds")
        if r.skipped:
            print(f"  {r.skipped}")
            continue
        rows = [head] + case_rows(r)
        widths = [max(len(row[i]) for row in rows) for i in range(len(head))]
        for row in rows:
            print("  " + "  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i])
                                   for i, c in enumerate(row)))
        for peer in r.samples:
            if peer != "rq7":
                series = ratio_series(r, peer)
                print(f"  rq7-update / {LABELS[peer]:22} per round: " +
                      " ".join(f"{x:.2f}" for x in series))
        if "net" in r.samples and "cp" in r.samples:
            # Where the time goes: the tool against its two floors, alone and end to end.
            net, cp = (med([s.wall for s in r.samples[k]]) for k in ("net", "cp"))
            tool = med([s.wall for s in r.samples["rq7"]])
            print(f"  floors: network alone {secs(net)} s, card alone {secs(cp)} s, one after the "
                  f"other {secs(net + cp)} s; rq7-update {secs(tool)} s is "
                  f"{secs(tool - max(net, cp))} s above the slower floor")
        if len(w.files) >= 1000:
            print("  per file: " + ", ".join(
                f"{who} {med([s.wall for s in samples]) / len(w.files) * 1000:.3f} ms"
                for who, samples in r.samples.items()))
    print()
    print(f"peak RSS floor of the measurement (`true` started the same way): {rss_floor:.1f} MiB")
    if bench.problems:
        print("rq7-update run checks FAILED")
        for p in bench.problems:
            print("  " + p)
    else:
        print("rq7-update run checks: every run ended Done !, exit 0; the card equal to the "
              "server byte for byte, nothing extra, no temporaries")
    print()
    print("goals")
    rows = [("goal", "measured (median, spread)", "target", "verdict")] + \
        [(g.text, g.measured, g.target, g.verdict) for g in goals]
    widths = [max(len(row[i]) for row in rows) for i in range(4)]
    for row in rows:
        print("  " + "  ".join(c.ljust(widths[i]) for i, c in enumerate(row)).rstrip())


def card_label(bench, card):
    if card == "slowread":
        return f"card reading at {bench.args.read_mbs:g} MB/s"
    return "RAM card" if card == "ram" else f"card throttled to {bench.args.throttle_mbs:g} MB/s"


def link_label(bench, link):
    if link == "far":
        return f"far line ({bench.args.far_delay_ms:g} ms each way, {bench.args.link_mib:g} MiB/s shared)"
    if link == "far-open":
        return f"far line ({bench.args.far_delay_ms:g} ms each way, unlimited)"
    return "loopback" if link == "loopback" else f"{bench.args.link_mib:g} MiB/s link"


def write_markdown(path: Path, bench, results, goals, machine):
    out = []
    out.append("Measured on: " + "; ".join(f"{k} {v}" for k, v in machine) + ".")
    out.append("")
    out.append("| case | command | median s | min-max s | rq7-update / this | wire MiB "
               "| card writes MiB | peak RSS MiB | conns |")
    out.append("|---|---|---|---|---|---|---|---|---|")
    for r in results.values():
        label = (f"{card_label(bench, r.case.card)}, {link_label(bench, r.case.link)}: "
                 f"{r.workload.title} ({files(r.workload)}, {mib(r.total_bytes)} MiB)")
        if r.skipped:
            out.append(f"| {label} | skipped: {r.skipped} | | | | | | | |")
            continue
        for i, row in enumerate(case_rows(r)):
            name, m, sp, _, _, wire, writes, rss, conns, _, ratio = row
            out.append(f"| {label if i == 0 else ''} | {name} | {m} | {sp} | {ratio} | {wire} "
                       f"| {writes} | {rss} | {conns} |")
    out.append("")
    out.append("| goal | measured: median (spread) | target | verdict |")
    out.append("|---|---|---|---|")
    for g in goals:
        out.append(f"| {g.text} | {g.measured} | {g.target} | {g.verdict} |")
    path.write_text("\n".join(out) + "\n")


# ----------------------------------------------------------------------------------------


def parse_cases(args, parser):
    chosen = []
    for item in (args.cases.split(",") if args.cases else DEFAULT_CASES):
        parts = item.strip().split(":")
        if len(parts) != 3:
            parser.error(f"a case is CARD:LINK:WORKLOAD, not {item!r}")
        expanded = [[]]
        for part, allowed in zip(parts, (CARDS, LINKS, WORKLOAD_KEYS)):
            values = allowed if part == "*" else (part,)
            for v in values:
                if v not in allowed:
                    parser.error(f"{v!r} is not one of {', '.join(allowed)}")
            expanded = [e + [v] for e in expanded for v in values]
        chosen += [Case(*e) for e in expanded]
    for attr, allowed in (("cards", CARDS), ("links", LINKS), ("workloads", WORKLOAD_KEYS)):
        value = getattr(args, attr)
        if value:
            keep = value.split(",")
            for v in keep:
                if v not in allowed:
                    parser.error(f"--{attr}: {v!r} is not one of {', '.join(allowed)}")
            field_name = attr[:-1]
            chosen = [c for c in chosen if getattr(c, field_name) in keep]
    unique = list(dict.fromkeys(chosen))
    if not unique:
        parser.error("no case left to measure")
    return unique


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("--runs", type=int, help="rounds per case (default 5; --quick: 2)")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and 2 rounds: a smoke run of every case")
    parser.add_argument("--cases", help="comma-separated CARD:LINK:WORKLOAD, '*' for all of a "
                                        "part (default: " + ",".join(DEFAULT_CASES) + ")")
    parser.add_argument("--cards", help="only these cards of the cases (ram,throttled,slowread)")
    parser.add_argument("--links", help="only these links of the cases "
                                        "(loopback,shaped,far,far-open)")
    parser.add_argument("--workloads", help="only these workloads of the cases "
                                            "(update,small,small2k,big,bigover,software,second)")
    parser.add_argument("--manuals", type=int, help="manuals in the update set (default 300)")
    parser.add_argument("--small-files", type=int, help="files in the small set (default 10000)")
    parser.add_argument("--big-mib", type=int, help="size of the large file (default 1024)")
    parser.add_argument("--throttle-mbs", type=float, default=20.0,
                        help="write speed of the throttled card in MB/s (default 20)")
    parser.add_argument("--read-mbs", type=float, default=20.0,
                        help="read speed of the slowread card in MB/s (default 20)")
    parser.add_argument("--link-mib", type=float, default=8.0,
                        help="speed of the shaped link in MiB/s per connection, and of the far "
                             "line for all connections together (default 8)")
    parser.add_argument("--far-delay-ms", type=float, default=25.0,
                        help="delay of each direction of the far line in ms (default 25)")
    parser.add_argument("--tool", type=Path, help="use this rq7-update instead of building one")
    parser.add_argument("--commit", help="build the tool from this revision's files (e.g. HEAD) "
                                         "instead of the working tree")
    parser.add_argument("--markdown", type=Path, help="also write the tables to this file")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs)")
    args = parser.parse_args()
    cases = parse_cases(args, parser)
    if args.runs is None:
        args.runs = 2 if args.quick else 5
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if os.geteuid() != 0:
        parser.error("run as root: the cards are loop devices that it formats and mounts")
    needs = ["nginx", "wget", "curl", "mkfs.ext4", "losetup", "mount", "dd", "cp", "find", "cat"]
    if any(c.link.startswith("far") for c in cases):
        needs += ["wget2", "aria2c"]
    for needed in needs:
        if shutil.which(needed) is None:
            parser.error(f"{needed} is missing (Debian: nginx-light, wget, curl, wget2, aria2, "
                         f"e2fsprogs, mount, coreutils)")

    sizes = wl.Sizes.quick() if args.quick else wl.Sizes()
    if args.manuals is not None:
        sizes.manuals = args.manuals
    if args.small_files is not None:
        sizes.small_files = args.small_files
    if args.big_mib is not None:
        sizes.big = args.big_mib * MiB

    if args.tool:
        tool, what = args.tool.resolve(), f"{args.tool} as given"
    else:
        print("building rq7-update (Release) in", BUILD, flush=True)
        tool, what = build(args.commit)

    # A stop by SIGTERM or SIGHUP cleans up as Ctrl+C does.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    measure.prepare(BUILD)
    cardlib.remove_stale_cards(print)
    remove_stale_work()
    work = cardlib.SHM / f"rq7-bench-{os.getpid()}"
    work.mkdir()
    bench = Bench(args, tool, work)
    started = time.monotonic()
    load_at_start = load_average()
    try:
        folders = {wl.WORKLOADS[c.workload][1] for c in cases}
        print(f"generating the server trees ({', '.join(sorted(folders))}) in {bench.www}",
              flush=True)
        files = {f: wl.generate(bench.www, f, sizes) for f in sorted(folders)}
        wl.warm_cache(bench.www)
        workloads = {k: wl.make_workload(k, files) for k in {c.workload for c in cases}}
        # Room for the old copies beside the new ones, as a card with space to spare has.
        largest = max(w.total_bytes(bench.www) * (2 if w.second or w.over else 1)
                      for w in workloads.values())
        card_size = max(512 * MiB, int(largest * 1.5) + 256 * MiB)
        bench.set_up_cards(sorted({c.card for c in cases}), card_size)
        bench.set_up_links(sorted({c.link for c in cases}))
        for k, v in list(bench.card_notes.items()) + list(bench.link_notes.items()):
            print(f"{k}: {v}", flush=True)
        rss_floor = max(measure.run_child(["true"], bench.logs / "floor.out").rss_kib
                        for _ in range(3)) / 1024

        results = {}
        for case in cases:
            print(f"{case.name}: {workloads[case.workload].title}", flush=True)
            results[case.name] = bench.run_case(case, workloads[case.workload])

        affinity = len(os.sched_getaffinity(0))
        machine = [
            ("date", datetime.date.today().isoformat()),
            ("CPU", f"{cpu_model()}, {os.cpu_count()} cores ({affinity} usable)"),
            ("RAM", f"{mem_total_mib() / 1024:.0f} GiB"),
            ("kernel", f"{platform.system()} {platform.release()}"),
            ("tools", f"{bench.nginx.version()}; {' '.join(first_line(['wget', '--version']).split()[:3])}; "
                      f"{' '.join(first_line(['curl', '--version']).split()[:2])}"),
            ("rq7-update", what),
            ("sizes", ("quick: " if args.quick else "") +
             f"{sizes.manuals} manuals + {sizes.database // MiB} MiB database, "
             f"{sizes.small_files} small files, {sizes.big // MiB} MiB large file"),
            ("took", f"{(time.monotonic() - started) / 60:.1f} min, {args.runs} rounds per case"),
            # Other work on the machine shows in the spread; the load tells how busy it was.
            ("load", f"{load_at_start} at the start, {load_average()} at the end (1-min average)"),
        ]
        goals = evaluate(results, bench.problems, args.quick)
        print_report(bench, results, goals, machine, rss_floor)
        if args.markdown:
            write_markdown(args.markdown, bench, results, goals, machine)
            print(f"\ntables written to {args.markdown}")
        return 1 if bench.problems else 0
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr)
        return 130
    finally:
        bench.close()
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def interrupted(signum, frame):
    raise KeyboardInterrupt()


def remove_stale_work():
    for folder in cardlib.SHM.glob("rq7-bench-*"):
        if not folder.is_dir():
            continue
        try:
            pid = int(folder.name.split("-")[-1])
        except ValueError:
            continue
        if pid != os.getpid() and not Path(f"/proc/{pid}").exists():
            for _, point, _, _ in cardlib.mounts():
                if point.startswith(str(folder) + "/"):
                    cardlib.unmount(point)
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
