#!/usr/bin/env python3
"""B5 status: `ulvane status -f FILE` of a deployment on N cloudlets against an emulator that
delays every request by the latency, compared with the floor of reading five at a time.

usage: status.py --ulvane BIN --emulator BIN --targets N [--targets M ...] --latency-ms MS
                 [--runs R] [--results FILE] [--work DIR]

The deployment is applied once per size (on a fresh emulator), then read R times. The floor:
one app read, then ceil(N/5) rounds of five instance reads side by side, then the search for the
app's other versions, one latency each.
"""
import argparse
import http.client
import math
import os
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import abab  # noqa: E402
import wide  # noqa: E402


def minimal_client(url, targets, latency_ms):
    """The same reads from a minimal client: five threads, each on one kept-alive connection,
    taking the next read until none is left (no decoding, no comparison). What it exceeds the
    computed floor by is the emulator's, the network's and the sleeps' own time per read."""
    u = urllib.parse.urlsplit(url)
    headers = {"Content-Type": "application/json", "Accept": "application/json"}
    app = '{"region":"EU","app":{"key":{"organization":"bench-org","name":"wide","version":"1.0.0"}}}'
    bodies = []
    for i in range(targets):
        bodies.append('{"region":"EU","appinst":{"key":{"organization":"bench-org","name":"wide-1.0.0-instance",'
                      '"cloudlet_key":{"organization":"edge-ops","name":"site-%04d"}}}}' % i)
    paths = ["/api/v1/auth/ctrl/ShowAppInst"] * targets
    search = '{"region":"EU","app":{"key":{"organization":"bench-org","name":"wide"}}}'
    lock = threading.Lock()
    state = {"next": 0}

    def worker():
        conn = http.client.HTTPConnection(u.hostname, u.port)
        while True:
            with lock:
                i = state["next"]
                state["next"] += 1
            if i >= len(bodies):
                return
            conn.request("POST", paths[i], bodies[i], headers)
            conn.getresponse().read()

    def one(body):
        conn = http.client.HTTPConnection(u.hostname, u.port)
        conn.request("POST", "/api/v1/auth/ctrl/ShowApp", body, headers)
        conn.getresponse().read()

    # The app, the instances five at a time, then the other versions: the order status reads in.
    start = time.perf_counter()
    one(app)
    threads = [threading.Thread(target=worker) for _ in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    one(search)
    return time.perf_counter() - start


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
        minimal = statistics.median(minimal_client(url, targets, args.latency_ms) for _ in range(3))
        return document, walls, rss, summary, minimal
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
        document, walls, rss, summary, minimal = measure(args, targets)
        median = statistics.median(walls)
        rounds = math.ceil(targets / 5)
        floor = (1 + rounds + 1) * args.latency_ms / 1000.0
        figures = [
            "%d cloudlets, latency %d ms; floor 1+%d+1 latencies = %.3f s" % (targets, args.latency_ms, rounds,
                                                                                floor),
            "the same %d reads from a minimal client, five keep-alive connections: %.3f s = %.3fx floor; "
            "status over that: %.3f" % (targets + 2, minimal, minimal / floor, median / minimal),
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
