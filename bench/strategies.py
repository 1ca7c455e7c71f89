#!/usr/bin/env python3
"""B7 updates without an outage: a blue-green and a rolling update of N cloudlets from version
1.0.0 to 1.1.0, against a fresh emulator per run whose calls take LATENCY and whose new instances
take STARTUP to become Ready, compared with each strategy's critical path.

usage: strategies.py --ulvane BIN --emulator BIN [--cloudlets 10] [--latency-ms 20] [--startup-s 2]
                     [--runs R] [--api-version v1] [--rolling-overlap] [--strategies blue-green,rolling]
                     [--results FILE] [--work DIR]

Critical paths, in latencies L and start-ups S (planning: the app, each cloudlet's instance, the
search for other versions and their instances; N+3 queries one after another):
  blue-green  (N+3) L + 1 (app) + ceil(N/5) creation rounds + S + 1 read + ceil(N/5) deletion
              rounds + 1 (old app) + C
  rolling     with --rolling-overlap (what the client does now: backups read ahead, each step's
              deletion alongside the next step's creation and start-up):
              (N+3) L + 1 (app) + N x (1 creation + S + 1 read) + 1 (the last deletion)
              + 1 (old app) + C;
              without it (earlier builds): N x (1 creation + S + 1 read + 1 deletion), and in API
              version 2 a backup read before each deletion, +1 a step
C is the read-back that checks the result after the run: the app, then ceil(N/5) rounds of five
instance reads. Nothing else waits: a pause before the old app goes is not on the path (the platform asks for
none there), so where the client still makes one it shows in the ratio.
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


def document(work, cloudlets, version, strategy):
    with open(os.path.join(work, "wide-manifest.yaml"), "w") as f:
        f.write(wide.MANIFEST)
    lines = ["kind: ulvane-deployment", "metadata:", "  name: wide", '  appVersion: "%s"' % version,
             "  organization: bench-org", "spec:", "  k8sApp:", "    manifestFile: ./wide-manifest.yaml",
             "  infraTemplate:"]
    for i in range(cloudlets):
        lines += ["    - region: EU", "      cloudletOrg: edge-ops", "      cloudletName: site-%04d" % i,
                  "      flavorName: m4.small"]
    lines.append("  deploymentStrategy: %s" % strategy)
    path = os.path.join(work, "update-%s-%s.yaml" % (strategy, version))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def start(args):
    return wide.launch_emulator(args.emulator, ["--latency", "%dms" % args.latency_ms, "--ready-after",
                                                "%dms" % round(args.startup_s * 1000)], args.work, "b7")


def apply(args, url, path):
    argv = [args.ulvane, "apply", "-f", path, "--auto-approve", "--base-url", url, "--api-version",
            args.api_version, "--progress", "none"]
    t = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          text=True)
    if done.returncode != 0:
        sys.exit("apply failed (exit %d):\n%s" % (done.returncode, done.stderr[-2000:]))
    return time.perf_counter() - t


def one_run(args, strategy):
    proc, url = start(args)
    try:
        # Version 1.0.0 everywhere, Ready: recreate does not wait, so the start-up is waited here.
        apply(args, url, document(args.work, args.cloudlets, "1.0.0", "recreate"))
        time.sleep(args.startup_s + 0.3)
        return apply(args, url, document(args.work, args.cloudlets, "1.1.0", strategy))
    finally:
        wide.stop(proc)


def floor(args, strategy):
    n, lat, s = args.cloudlets, args.latency_ms / 1000.0, float(args.startup_s)
    rounds = math.ceil(n / 5)
    planning = n + 3
    check = 1 + rounds
    if strategy == "blue-green":
        return (planning + 1 + rounds + 1 + rounds + 1 + check) * lat + s, "%d+1+%d+1+%d+1+%d latencies + %gs" % (
            planning, rounds, rounds, check, s)
    if args.rolling_overlap:
        per_step, last = 2, 1
        how = "%d+1+%dx2+1+1+%d latencies + %dx%gs" % (planning, n, check, n, s)
    else:
        per_step = 4 if args.api_version == "v2" else 3
        last = 0
        how = "%d+1+%dx%d+1+%d latencies + %dx%gs" % (planning, n, per_step, check, n, s)
    return (planning + 1 + per_step * n + last + 1 + check) * lat + n * s, how


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ulvane", required=True)
    p.add_argument("--emulator", required=True)
    p.add_argument("--cloudlets", type=int, default=10)
    p.add_argument("--latency-ms", type=int, default=20)
    p.add_argument("--startup-s", type=float, default=2.0)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--api-version", default="v1")
    p.add_argument("--rolling-overlap", action="store_true")
    p.add_argument("--strategies", default="blue-green,rolling")
    p.add_argument("--results")
    p.add_argument("--work", default="/tmp")
    args = p.parse_args()
    for strategy in args.strategies.split(","):
        walls = [one_run(args, strategy) for _ in range(args.runs)]
        wall = statistics.median(walls)
        f, how = floor(args, strategy)
        ratio = wall / f
        print("%s %s start-up %gs: median %.3f s over %d runs, critical path %.3f s (%s): %.3f x" % (
            strategy, args.api_version, args.startup_s, wall, args.runs, f, how, ratio))
        if args.results:
            m = abab.machine()
            abab.append_row(args.results, "B7 updates without an outage", [
                m["date"], "%d (load %.0f)" % (m["nproc"], m["load"]), m["cpu"],
                "`ulvane apply -f update-%s-1.1.0.yaml --auto-approve --api-version %s` after 1.0.0 on %d cloudlets"
                % (strategy, args.api_version, args.cloudlets),
                "%s %.3f s (%d runs)" % (strategy, wall, args.runs),
                "wall/path = %.3f" % ratio,
                "%d cloudlets, latency %d ms, start-up %g s, API %s; path %s = %.3f s; runs %s" % (
                    args.cloudlets, args.latency_ms, args.startup_s, args.api_version, how, f,
                    " ".join("%.3f" % w for w in walls)),
                "wall/path <= 1.10"])


if __name__ == "__main__":
    main()
