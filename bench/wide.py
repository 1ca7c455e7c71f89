#!/usr/bin/env python3
"""B4 wide deployment: `ulvane apply --auto-approve` of a document with N targets against a fresh
emulator per run, compared with the critical-path floor.

usage: wide.py --ulvane BIN --emulator BIN --targets N --latency-ms MS [--runs R] [--results FILE]
               [--bench NAME] [--work DIR]

The floor: N+2 planning queries one after another (the app, each target's instance, then the
search for the app's other versions), one app creation, ceil(N/5) rounds of five parallel
instance creations, then the read-back that checks the result (the app, then ceil(N/5) rounds of
five instance reads), one latency each. Figures:
the median wall time over the floor, the most creations the emulator saw in flight, peak RSS.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time
import http.client
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import abab  # noqa: E402

MANIFEST = """apiVersion: apps/v1
kind: Deployment
metadata:
  name: wide
spec:
  replicas: 1
  selector:
    matchLabels:
      app: wide
  template:
    metadata:
      labels:
        app: wide
    spec:
      containers:
        - name: wide
          image: registry.example.com/bench/wide:1.0.0
          ports:
            - containerPort: 8080
"""


def write_document(work, targets):
    with open(os.path.join(work, "wide-manifest.yaml"), "w") as f:
        f.write(MANIFEST)
    lines = [
        "kind: ulvane-deployment",
        "metadata:",
        "  name: wide",
        '  appVersion: "1.0.0"',
        "  organization: bench-org",
        "spec:",
        "  k8sApp:",
        "    manifestFile: ./wide-manifest.yaml",
        "  infraTemplate:",
    ]
    for i in range(targets):
        lines += [
            "    - region: EU",
            "      cloudletOrg: edge-ops",
            "      cloudletName: site-%04d" % i,
            "      flavorName: m4.small",
        ]
    path = os.path.join(work, "wide-%d.yaml" % targets)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def start_emulator(binary, latency_ms, work):
    return launch_emulator(binary, ["--latency", "%dms" % latency_ms], work, "wide")


def launch_emulator(binary, extra, work, name, cpus=None):
    """Starts the emulator on a free port with `extra` options (on `cpus` when given); its output
    goes to NAME-emulator.out/.err in `work`. Returns the process and its URL."""
    out = open(os.path.join(work, name + "-emulator.out"), "w+")
    err = open(os.path.join(work, name + "-emulator.err"), "w")
    argv = [binary, "--quiet", "--listen", "127.0.0.1:0"] + extra
    if cpus:
        argv = ["taskset", "-c", cpus] + argv
    proc = subprocess.Popen(argv, stdout=out, stderr=err)
    for _ in range(600):
        out.seek(0)
        for line in out.read().splitlines():
            if line.startswith("listening on "):
                return proc, line[len("listening on "):].strip()
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    sys.exit("the emulator did not start")


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def one_run(args, document, with_rss):
    proc, url = start_emulator(args.emulator, args.latency_ms, args.work)
    try:
        argv = [args.ulvane, "apply", "-f", document, "--auto-approve", "--base-url", url]
        if with_rss:
            argv = ["/usr/bin/time", "-v"] + argv
        start = time.perf_counter()
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              text=True)
        wall = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit("apply failed (exit %d):\n%s" % (done.returncode, done.stderr[-2000:]))
        rss = 0
        for line in done.stderr.splitlines():
            if "Maximum resident set size" in line:
                rss = int(line.split(":")[1])
        with urllib.request.urlopen(url + "/counters") as r:
            counters = json.load(r)
        return wall, counters.get("max_creations_in_flight", -1), rss
    finally:
        stop(proc)


def measured_floor(args, steps):
    """The critical path as the emulator serves it: `steps` requests one after another over one
    kept-alive connection from a minimal client (no planning, no decoding). What it exceeds the
    computed floor by is the emulator's and the network's own time per step."""
    proc, url = start_emulator(args.emulator, args.latency_ms, args.work)
    try:
        body = '{"region":"EU","app":{"key":{"organization":"bench-org","name":"none","version":"0"}}}'
        return timed_posts(url, "/api/v1/auth/ctrl/ShowApp", body, steps)
    finally:
        stop(proc)


def timed_posts(url, path, body, n):
    """Seconds that `n` POSTs of `body` to `path` take one after another over one kept-alive
    connection from a minimal client (after one untimed POST that opens it)."""
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port)
    headers = {"Content-Type": "application/json", "Accept": "application/json"}

    def post():
        conn.request("POST", path, body, headers)
        conn.getresponse().read()

    post()
    start = time.perf_counter()
    for _ in range(n):
        post()
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ulvane", required=True)
    ap.add_argument("--emulator", required=True)
    ap.add_argument("--targets", type=int, default=100)
    ap.add_argument("--latency-ms", type=int, default=20)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--results")
    ap.add_argument("--bench", default="B4 wide deployment")
    ap.add_argument("--work", default="/tmp")
    args = ap.parse_args()

    document = write_document(args.work, args.targets)
    one_run(args, document, False)  # warm-up: page cache, first connections
    walls, peaks = [], []
    rss = 0
    for i in range(args.runs):
        wall, peak, kb = one_run(args, document, i == 0)
        walls.append(wall)
        peaks.append(peak)
        rss = max(rss, kb)
    median = statistics.median(walls)
    rounds = math.ceil(args.targets / 5)
    planning = args.targets + 2  # the app, each instance, the other versions
    check = 1 + rounds  # the read-back after the run: the app, the instances five at a time
    floor = (planning + 1 + rounds + check) * args.latency_ms / 1000.0
    steps = planning + 1 + rounds + check
    measured = measured_floor(args, steps) if floor > 0 else 0
    m = abab.machine()
    figures = [
        "%d targets, latency %d ms; floor %d+1+%d+%d latencies = %.3f s" % (args.targets, args.latency_ms,
                                                                             planning, rounds, check, floor),
        "most creations in flight: %s" % sorted(set(peaks)),
        ("the same %d steps from a minimal keep-alive client: %.3f s = %.3fx floor; apply over that: %.3f"
         % (steps, measured, measured / floor, median / measured)) if floor > 0 else "",
        "peak RSS ulvane %.1f MB" % (rss / 1024),
        "%.2f ms per target" % (median * 1000 / args.targets),
    ]
    ratio = "wall/floor = %.3f" % (median / floor) if floor > 0 else "no latency: no floor"
    print("%s (%d runs, fresh emulator each; %s, %d CPUs)" % (args.bench, args.runs, m["cpu"], m["nproc"]))
    print("  apply median %.3f s (min %.3f, max %.3f)" % (median, min(walls), max(walls)))
    print("  " + ratio)
    for f in figures:
        if f:
            print("  " + f)
    if args.results:
        shown = "ulvane apply -f %s --auto-approve --base-url $URL" % os.path.basename(document)
        abab.append_row(args.results, args.bench, [
            m["date"], "%d (load %.0f)" % (m["nproc"], m["load"]), m["cpu"], "`%s`" % shown,
            "apply %.3f s (%d runs)" % (median, args.runs), ratio, "<br>".join(f for f in figures if f),
            "wall/floor <= 1.05, 5 in flight" if floor > 0 else "linear growth",
        ])


if __name__ == "__main__":
    main()
