#!/usr/bin/env python3
"""Benchmark of several cards from one download: four cards (--cards N), each ext4 on a loop
device in RAM with its writes throttled to --throttle-mbs MB/s (one block I/O cgroup rule per
device), the update set (bench/workloads.py) served by a private nginx over loopback. Per round,
in rotating order:

  one run    rq7-update manuals CARD1 CARD2 CARD3 CARD4
  four runs  rq7-update manuals CARDn, one after the other (N runs with --cards N)
  curl + cp  curl -K CONFIG once into a folder on the computer (RAM), then cp -r to each card
             in parallel, then sync -f on each card

Every command is measured for wall time, peak resident memory (its largest process) and bytes
on the wire (nginx's $bytes_sent). Every rq7-update run is checked: "CARD: Done !" for each
card, each card equal to the server byte for byte, no temporaries. Goals: one run <= 0.35 x
four runs, <= 1.0 x curl + cp, wire bytes those of one card, peak memory < 48 MiB.
Only the standard library is used; run as root (bench/run.sh several installs what it needs).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cards as cardlib  # noqa: E402
import measure  # noqa: E402
import run as bench  # noqa: E402
import workloads as wl  # noqa: E402
from servers import Nginx  # noqa: E402

MiB = wl.MiB
COMMANDS = ("one", "four", "curl")
NUMBERS = {4: "four", 16: "16"}


def labels(cards: int) -> dict:
    n = NUMBERS.get(cards, str(cards))
    return {"one": f"rq7-update manuals, {n} roots",
            "four": f"rq7-update manuals, {n} runs in a row",
            "curl": "curl -K once + parallel cp + sync"}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cards", type=int, default=4,
                        help="how many cards (the memory goal holds up to 16)")
    parser.add_argument("--throttle-mbs", type=float, default=20.0)
    parser.add_argument("--quick", action="store_true", help="a smaller update set")
    parser.add_argument("--commit", help="measure this revision instead of the working tree")
    parser.add_argument("--markdown", type=Path, help="also write the table here")
    args = parser.parse_args()
    if args.cards < 2:
        parser.error("--cards takes 2 or more")
    count = args.cards
    label = labels(count)
    if os.geteuid() != 0:
        raise SystemExit("run as root: the cards are loop devices with block I/O throttles")

    tool, what = bench.build(args.commit)
    measure.prepare(bench.BUILD)
    cardlib.remove_stale_cards(print)
    work = Path(tempfile.mkdtemp(prefix="rq7-several-bench-", dir="/dev/shm"))
    sizes = wl.Sizes.quick() if args.quick else wl.Sizes()
    cards, throttles, nginx = [], [], None
    try:
        www = work / "www"
        files = wl.generate(www, "update", sizes)
        workload = wl.make_workload("update", {"update": files})
        total = workload.total_bytes(www)
        wl.warm_cache(www)
        (work / "nginx").mkdir()
        nginx = Nginx(work / "nginx", www)
        base = nginx.url + "update/"
        for i in range(count):
            card = cardlib.LoopCard(f"several{i}", 3 * total + 256 * MiB, work / f"card{i}")
            cards.append(card)
            cardlib.V1Throttle.clear_rule(card.majmin)
            throttle, why = cardlib.throttle(card, int(args.throttle_mbs * 1_000_000))
            if throttle is None:
                raise SystemExit(f"no block I/O throttle for card {i}: {why}")
            if throttle.wrap(["x"]) != ["x"]:
                # A v2 group holds one command; the four cards need a rule each for the same
                # commands, which only the v1 rules at the root give.
                throttle.close()
                raise SystemExit("only cgroup v1 blkio throttles every card for every command")
            throttles.append(throttle)
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env["LC_ALL"] = "C"
        env["HOME"] = str(work / "home")
        env.pop("XDG_STATE_HOME", None)

        counter = [0]

        def folders(tag):
            out = []
            counter[0] += 1
            for card in cards:
                folder = card.mountpoint / f"{counter[0]:03d}-{tag}"
                folder.mkdir()
                (folder / "serial.yv5").write_bytes(wl.SERIAL)
                out.append(folder)
            return out

        def fresh_env():
            # No records: every run downloads everything.
            (work / "state").mkdir(exist_ok=True)
            state = tempfile.mkdtemp(dir=work / "state")
            return {**env, "XDG_STATE_HOME": state}

        def clean(paths):
            for path in paths:
                shutil.rmtree(path, ignore_errors=True)
            os.sync()

        def check_rq7(run, out_path, roots, problems):
            said = out_path.read_text(errors="replace").splitlines()
            if run.code != 0:
                problems.append(f"exit {run.code}: {said[-3:]}")
            for root in roots:
                if f"{root}: Done !" not in said and said[-1:] != ["Done !"]:
                    problems.append(f"{root}: no Done ! in {said[-3:]}")
                problems.extend(f"{root}: {p}" for p in wl.check_card(root, www, workload))

        samples = {c: [] for c in COMMANDS}
        problems = []
        logs = work / "logs"
        logs.mkdir()
        for rnd in range(args.rounds):
            order = COMMANDS[rnd % 3:] + COMMANDS[:rnd % 3]
            for who in order:
                roots = folders(who)
                os.sync()
                nginx.take_log(0)
                out = logs / f"{rnd}-{who}.out"
                if who == "one":
                    run = measure.run_child([tool, "manuals", *roots, "--server", base], out,
                                            fresh_env())
                    check_rq7(run, out, roots, problems)
                    wall, rss = run.wall, run.rss_kib
                elif who == "four":
                    wall, rss = 0.0, 0
                    for i, root in enumerate(roots):
                        part = logs / f"{rnd}-{who}-{i}.out"
                        run = measure.run_child([tool, "manuals", root, "--server", base], part,
                                                fresh_env())
                        check_rq7(run, part, [root], problems)
                        wall += run.wall
                        rss = max(rss, run.rss_kib)
                else:
                    download = work / f"download-{rnd}"
                    config = work / f"curl-{rnd}.cfg"
                    config.write_text("".join(
                        f'url = "{base}{server}"\noutput = "{download}/{local}"\n'
                        for server, local in workload.fetched()))
                    # Each card its own copy and flush, all at once.
                    copies = " & ".join(f"{{ cp -r {download}/. {root}/ && sync -f {root}; }}"
                                        for root in roots)
                    script = f"curl -sS --fail --create-dirs -K {config} && {{ {copies} & wait; }}"
                    run = measure.run_child(["/bin/sh", "-c", script], out, env)
                    if run.code != 0:
                        problems.append(f"curl + cp: exit {run.code}")
                    wall, rss = run.wall, run.rss_kib
                    shutil.rmtree(download, ignore_errors=True)
                runs = count if who == "four" else 1
                requests = nginx.take_log(len(workload.fetched()) * runs)
                wire = sum(r.bytes_sent for r in requests)
                samples[who].append((wall, rss, wire))
                print(f"round {rnd + 1} {label[who]}: {wall:.2f} s, {rss / 1024:.1f} MiB, "
                      f"{wire / MiB:.1f} MiB on the wire", flush=True)
                clean(roots)

        med = {who: statistics.median(s[0] for s in samples[who]) for who in COMMANDS}
        wire = {who: statistics.median(s[2] for s in samples[who]) for who in COMMANDS}
        peak = max(s[1] for s in samples["one"]) / 1024
        one_card = wire["four"] / count
        goals = [
            (f"one run / {NUMBERS.get(count, count)} runs in a row", med["one"] / med["four"],
             "<= 0.35",
             med["one"] / med["four"] <= 0.35),
            ("one run / curl once + parallel cp", med["one"] / med["curl"], "<= 1.0",
             med["one"] / med["curl"] <= 1.0),
            ("wire bytes of one run / of one card's run", wire["one"] / one_card, "<= 1.01",
             wire["one"] <= one_card * 1.01),
            ("peak resident memory of one run, MiB", peak, "< 48", peak < 48),
        ]
        lines = [f"Several cards: {what}; the update set ({len(workload.files)} files, "
                 f"{total / MiB:.1f} MiB) onto {count} ext4 cards, each throttled to "
                 f"{args.throttle_mbs:g} MB/s of writes ({throttles[0].how.split(' at ')[0]} "
                 f"per device), nginx over loopback, median of {args.rounds} rounds.",
                 "",
                 "| command | median s | min-max s | peak RSS MiB | wire MiB |",
                 "|---|---|---|---|---|"]
        for who in COMMANDS:
            walls = [s[0] for s in samples[who]]
            lines.append(f"| {label[who]} | {med[who]:.2f} | {min(walls):.2f}-{max(walls):.2f} "
                         f"| {max(s[1] for s in samples[who]) / 1024:.1f} "
                         f"| {wire[who] / MiB:.1f} |")
        lines += ["", "| goal | measured | target | met |", "|---|---|---|---|"]
        for name, value, target, met in goals:
            lines.append(f"| {name} | {value:.2f} | {target} | {'yes' if met else 'NO'} |")
        if problems:
            lines += ["", "Problems:"] + [f"- {p}" for p in problems]
        text = "\n".join(lines)
        print("\n" + text)
        if args.markdown:
            args.markdown.write_text(text + "\n")
        return 0 if not problems and all(g[3] for g in goals) else 1
    finally:
        measure.stop_running()
        for throttle in throttles:
            throttle.close()
        for card in cards:
            card.close()
        if nginx is not None:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
