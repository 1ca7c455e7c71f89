#!/usr/bin/env python3
"""B5 status: `ulvane status -f FILE` of a deployment on N cloudlets against an emulator that
delays every request by the latency, compared with the floor of reading five at a time.

usage: status.py --ulvane BIN --emulator BIN --targets N [--targets M ...] --latency-ms MS
                 [--runs R] [--results FILE] [--work DIR]

The deployment is applied once per size (on a fresh emulator), then read R times. The floor:
one app read, then ceil(N/5) rounds of five instance reads side by side, one latency each.
"""
import argparse
import math
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import abab  # noqa: E402
import wide  # noqa: E402


def measure(args, targets):
    document = wide.write_document(args.work, targets)
    proc, url = wide.start_emulator(args.emulator, args.latency_ms, args.work)
    try:
        done = subprocess.run([args.ulvane, "apply", "-f", document, "--auto-approve", "--base-url", url],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        if done.returncode != 0:
            sys.exit("apply failed (exit %d):\n%s" % (done.returncode, done.stderr[-2000:]))
        argv = [args.ulvane, "status", "-f", document, "--base-url", url, "--detailed-exitcode"]
        walls = []
        rss = 0
        for i in range(args.runs + 1):
            timed = ["/usr/bin/time", "-v"] + argv if i == 1 else argv
            start = time.perf_counter()
            run = subprocess.run(timed, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                 text=True)
            wall = time.perf_counter() - start
            if run.returncode != 0:
                sys.exit("status is not 0 (exit %d):\n%s%s" % (run.returncode, run.stdout[-1000:],
                                                                run.stderr[-2000:]))
            for line in run.stderr.splitlines():
                if "Maximum resident set size" in line:
                    rss = int(line.split(":")[1])
            if i > 0:  # the first run warms the page cache and the emulator
                walls.append(wall)
        summary = run.stdout.rstrip("\n").split("\n")[-1]
        return document, walls, rss, summary
    finally:
        wide.stop(proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ulvane", required=True)
    ap.add_argument("--emulator", required=True)
    ap.add_argument("--targets", type=int, action="append")
    ap.add_argument("--latency-ms", type=int, default=20)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--results")
    ap.add_argument("--bench", default="B5 status")
    ap.add_argument("--work", default="/tmp")
    args = ap.parse_args()

    m = abab.machine()
    for targets in args.targets or [100, 1000]:
        document, walls, rss, summary = measure(args, targets)
        median = statistics.median(walls)
        rounds = math.ceil(targets / 5)
        floor = (1 + rounds) * args.latency_ms / 1000.0
        figures = [
            "%d cloudlets, latency %d ms; floor 1+%d latencies = %.3f s" % (targets, args.latency_ms, rounds, floor),
            "summary: %s" % summary.replace(document, os.path.basename(document)),
            "peak RSS ulvane %.1f MB" % (rss / 1024),
        ]
        ratio = "wall/floor = %.3f" % (median / floor)
        print("%s, %d cloudlets (%d runs; %s, %d CPUs)" % (args.bench, targets, len(walls), m["cpu"], m["nproc"]))
        print("  status median %.3f s (min %.3f, max %.3f)" % (median, min(walls), max(walls)))
        print("  " + ratio)
        for f in figures:
            print("  " + f)
        if args.results:
            shown = "ulvane status -f %s --base-url $URL" % os.path.basename(document)
            abab.append_row(args.results, args.bench, [
                m["date"], str(m["nproc"]), m["cpu"], "`%s`" % shown,
                "status %.3f s (%d runs)" % (median, len(walls)), ratio, "<br>".join(figures),
                "wall/floor <= 1.3",
            ])


if __name__ == "__main__":
    main()
