#!/usr/bin/env python3
"""B6 parallel deletion: `ulvane delete -f --auto-approve --parallel 5` of a deployment of N
cloudlets against a fresh emulator per run (latency per request, each deletion taking its time),
compared with the floor of the deletions alone.

usage: parallel_delete.py --ulvane BIN --emulator BIN --targets N --latency-ms MS --delete-ms MS
                          [--parallel P] [--runs R] [--results FILE] [--work DIR]

The deployment is made by `ulvane apply` (not timed) before each run. The floor: ceil(N/P) rounds
of P deletions at once and the app's deletion after them, one deletion time each. The critical
path adds what the platform's latency costs on that road: the planning reads P at a time
(ceil((N+1)/P) latencies), one latency per deletion round and one for the app. Figures: the
median wall time over both, the most deletions the emulator saw in flight.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import abab  # noqa: E402
import wide  # noqa: E402


def start_emulator(args):
    return wide.launch_emulator(args.emulator, ["--latency", "%dms" % args.latency_ms, "--delete-duration",
                                                "%dms" % args.delete_ms], args.work, "delete")


def run(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          text=True)
    if done.returncode != 0:
        sys.exit("%s failed (exit %d):\n%s" % (argv[1], done.returncode, done.stderr[-2000:]))
    return done


def one_run(args, document):
    proc, url = start_emulator(args)
    try:
        run([args.ulvane, "apply", "-f", document, "--auto-approve", "--base-url", url])
        argv = [args.ulvane, "delete", "-f", document, "--auto-approve", "--base-url", url, "--parallel",
                str(args.parallel)]
        start = time.perf_counter()
        done = run(argv)
        wall = time.perf_counter() - start
        with urllib.request.urlopen(url + "/counters") as r:
            counters = json.load(r)
        with urllib.request.urlopen(url + "/state") as r:
            left = json.load(r)
        if left.get("apps") or left.get("instances"):
            sys.exit("delete left resources behind")
        estimate = ""
        for line in done.stdout.splitlines():
            if line.startswith("This will delete"):
                estimate = line.split("Estimated time: ")[-1]
        return wall, counters.get("max_deletions_in_flight", -1), estimate
    finally:
        wide.stop(proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ulvane", required=True)
    ap.add_argument("--emulator", required=True)
    ap.add_argument("--targets", type=int, default=100)
    ap.add_argument("--latency-ms", type=int, default=20)
    ap.add_argument("--delete-ms", type=int, default=1000)
    ap.add_argument("--parallel", type=int, default=5)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--results")
    ap.add_argument("--bench", default="B6 parallel deletion")
    ap.add_argument("--work", default="/tmp")
    args = ap.parse_args()

    document = wide.write_document(args.work, args.targets)
    walls, peaks, estimate = [], [], ""
    for _ in range(args.runs):
        wall, peak, estimate = one_run(args, document)
        walls.append(wall)
        peaks.append(peak)
    median = statistics.median(walls)
    rounds = math.ceil(args.targets / args.parallel)
    floor = (rounds + 1) * args.delete_ms / 1000.0
    reads = math.ceil((args.targets + 1) / args.parallel)
    path = floor + (reads + rounds + 1) * args.latency_ms / 1000.0
    m = abab.machine()
    figures = [
        "%d cloudlets, latency %d ms, deletions of %d ms, --parallel %d" % (args.targets, args.latency_ms,
                                                                            args.delete_ms, args.parallel),
        "floor %d rounds + the app = %.3f s; critical path with the latencies (%d planning rounds, one per "
        "deletion round and the app) %.3f s: wall/path = %.3f" % (rounds, floor, reads, path, median / path),
        "most deletions in flight: %s" % sorted(set(peaks)),
        "the plan's estimate: %s" % estimate,
        "runs: %s s" % " ".join("%.2f" % w for w in walls),
    ]
    ratio = "wall/floor = %.3f" % (median / floor)
    print("%s (%d runs, fresh emulator each; %s, %d CPUs)" % (args.bench, args.runs, m["cpu"], m["nproc"]))
    print("  delete median %.3f s (min %.3f, max %.3f)" % (median, min(walls), max(walls)))
    print("  " + ratio)
    for f in figures:
        print("  " + f)
    if args.results:
        shown = "ulvane delete -f %s --auto-approve --base-url $URL --parallel %d" % (os.path.basename(document),
                                                                                       args.parallel)
        abab.append_row(args.results, args.bench, [
            m["date"], "%d (load %.0f)" % (m["nproc"], m["load"]), m["cpu"], "`%s`" % shown,
            "delete %.3f s (%d runs)" % (median, args.runs), ratio, "<br>".join(figures),
            "wall/floor <= 1.1, %d in flight" % args.parallel,
        ])


if __name__ == "__main__":
    main()
