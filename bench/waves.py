#!/usr/bin/env python3
"""B8 waves over a wide fleet: a blue-green or rolling update of N cloudlets spread over R regions
from version 1.0.0 to 1.1.0 in the waves of `spec.rollout` (1 cloudlet, 10 %, 50 % and the rest),
against a fresh emulator per run whose calls take LATENCY and whose new instances take STARTUP to
become Ready; wall time over the critical path, peak RSS, and where the time went.

usage: waves.py --ulvane BIN --emulator BIN [--cloudlets 1000] [--regions 5] [--latency-ms 20]
                [--startup-s 2] [--strategy blue-green] [--api-version v1] [--batch 5] [--runs R]
                [--rolling-overlap] [--results FILE] [--work DIR] [--note TEXT]

The file lists its cloudlets region by region (site-0000 ... in region 1 first), as an operator
writes one per region's block; the waves take them in file order, so the early waves stay in the
first regions and a later wave is the first one in a region.

Version 1.0.0 is laid out once per shape (a recreate apply of each region's part against an
emulator without latency, every instance Ready), its store saved, and every measured run starts
an emulator from a copy of that store: a run costs only the update.

Critical path, in latencies L and start-ups S, for W waves of n_w cloudlets:
  planning    the app and the search for other versions (app, then instances) in each region,
              each target's instance: N + 3R queries one after another
  per wave    one round of app creations when the wave is the first in some region (at most five
              at once); then
    blue-green  ceil(n_w/5) creation rounds + S + 1 health read + ceil(n_w/5) retirement rounds
    rolling     ceil(n_w/B) batches of 1 creation + S + 1 read + 1 deletion (API version 2: + 1
                backup read); --rolling-overlap (what the client does now): each batch's deletion
                beside the next batch's creation and start-up, the backups read ahead beside the
                creations, only the wave's last deletion on the path
              and one round of old-app retirements when the wave is a region's last
  read-back   the apps (at most five at once), then ceil(N/5) rounds of five instance reads
Nothing else waits: no bake or pause is in the file.
"""
import argparse
import datetime
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import abab  # noqa: E402
import wide  # noqa: E402

REGIONS = ["EU", "US", "JP", "AU", "BR", "IN", "ZA", "CA"]
WAVES = ("count: 1", "percent: 10", "percent: 50")  # and the rest, the last wave


def region_of(i, n, regions):
    per = math.ceil(n / regions)
    return REGIONS[min(i // per, regions - 1)]


def document(path, indices, n, regions, version, strategy, waves):
    with open(os.path.join(os.path.dirname(path), "wide-manifest.yaml"), "w") as f:
        f.write(wide.MANIFEST)
    lines = ["kind: ulvane-deployment", "metadata:", "  name: wide", '  appVersion: "%s"' % version,
             "  organization: bench-org", "spec:", "  k8sApp:", "    manifestFile: ./wide-manifest.yaml",
             "  infraTemplate:"]
    for i in indices:
        lines += ["    - region: %s" % region_of(i, n, regions), "      cloudletOrg: edge-ops",
                  "      cloudletName: site-%04d" % i, "      flavorName: m4.small"]
    lines.append("  deploymentStrategy: %s" % strategy)
    if waves:
        lines += ["  rollout:", "    waves:"] + ["      - %s" % w for w in WAVES]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def wave_sizes(n):
    """The waves as the file draws them: count 1, then 10 % and 50 % of all targets rounded up,
    in file order, and what is left."""
    sizes, left = [], n
    for take in (1, math.ceil(n * 10 / 100), math.ceil(n * 50 / 100)):
        take = min(take, left)
        sizes.append(take)
        left -= take
    if left:
        sizes.append(left)
    return [s for s in sizes if s]


def start_emulator(args, extra):
    return wide.launch_emulator(args.emulator, extra, args.work, "b8", args.emulator_cpus)


def run_apply(args, url, path, extra=(), cpus=None):
    argv = [args.ulvane, "apply", "-f", path, "--auto-approve", "--base-url", url, "--api-version",
            args.api_version, "--progress", "none"] + list(extra)
    argv = ["/usr/bin/time", "-v"] + argv
    if cpus:
        argv = ["taskset", "-c", cpus] + argv
    t = time.time()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          text=True)
    wall = time.time() - t
    if done.returncode != 0:
        sys.exit("apply failed (exit %d):\n%s" % (done.returncode, done.stderr[-3000:]))
    rss = 0
    cpu = 0.0
    for line in done.stderr.splitlines():
        if "Maximum resident set size" in line:
            rss = int(line.split(":")[1])
        if "User time (seconds)" in line or "System time (seconds)" in line:
            cpu += float(line.split(":")[1])
    return t, wall, rss, cpu


def seed_store(args):
    """Version 1.0.0 on every cloudlet, Ready, saved as an emulator store; once per shape."""
    n, r = args.cloudlets, args.regions
    store = os.path.join(args.work, "b8-store-%d-%d.json" % (n, r))
    if os.path.exists(store):
        return store
    proc, url = start_emulator(args, [])
    try:
        for k in range(r):
            part = [i for i in range(n) if region_of(i, n, r) == REGIONS[k]]
            path = document(os.path.join(args.work, "b8-seed-%d.yaml" % k), part, n, r, "1.0.0", "recreate", False)
            run_apply(args, url, path)
        with urllib.request.urlopen(url + "/state") as answer, open(store, "wb") as f:
            shutil.copyfileobj(answer, f)
    finally:
        wide.stop(proc)
    return store


def parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def timeline(events_path, started, wall, n, startup):
    """Where the run's time went, from its --events stream: planning (start to the plan), each
    wave's steps (first start to last end; its health reads, and how long after the last creation
    ended and a start-up the last Ready was read), after the steps (the read-back)."""
    wave_of = {}
    first = 0
    for w, size in enumerate(wave_sizes(n)):
        for i in range(first, first + size):
            wave_of["site-%04d" % i] = w
        first += size
    plan_at = None
    spans = {}
    health = {}
    last_end = None
    result_at = None
    created = {}  # wave: when its last creation ended
    ready = {}  # wave: when its last Ready was read
    with open(events_path) as f:
        for line in f:
            e = json.loads(line)
            at = parse_time(e["time"])
            kind = e["type"]
            if kind == "plan":
                plan_at = at
            elif kind == "result":
                result_at = at
            elif kind in ("step_started", "step_ended", "health"):
                cloudlet = (e.get("target") or {}).get("cloudlet") or {}
                w = wave_of.get(cloudlet.get("name"), "app")
                lo, hi = spans.get(w, (at, at))
                spans[w] = (min(lo, at), max(hi, at))
                if kind == "health":
                    health[w] = health.get(w, 0) + 1
                    if e.get("state") == "Ready":
                        ready[w] = max(ready.get(w, at), at)
                if kind == "step_ended":
                    last_end = at if last_end is None else max(last_end, at)
                    if e.get("operation") == "CreateAppInstance":
                        created[w] = max(created.get(w, at), at)
    parts = []
    if plan_at:
        parts.append("planning %.2f s" % (plan_at - started))
    for w in sorted(k for k in spans if k != "app"):
        lo, hi = spans[w]
        late = ""
        if w in created and w in ready:
            late = ", last Ready read %.2f s after the last creation + start-up" % (ready[w] - created[w] - startup)
        parts.append("wave %d %.2f s (%d health reads%s)" % (w + 1, hi - lo, health.get(w, 0), late))
    if last_end and result_at:
        parts.append("read-back %.2f s" % (result_at - last_end))
    if result_at:
        parts.append("exit %.2f s" % (started + wall - result_at))
    return ", ".join(parts)


def critical_path(args):
    n, r, L, S = args.cloudlets, args.regions, args.latency_ms / 1000.0, float(args.startup_s)
    sizes = wave_sizes(n)
    latencies = n + 3 * r  # planning
    starts = 0
    seen = set()
    first = 0
    how = ["%d planning" % latencies]
    for size in sizes:
        idx = range(first, first + size)
        regions_here = {region_of(i, n, r) for i in idx}
        last_of_region = {region_of(i, n, r) for i in idx if i + 1 == n or region_of(i + 1, n, r) != region_of(i, n, r)}
        first += size
        wave = 0
        if regions_here - seen:
            wave += math.ceil(len(regions_here - seen) / 5)
        seen |= regions_here
        if args.strategy == "blue-green":
            rounds = math.ceil(size / 5)
            wave += rounds + 1 + rounds
            starts += 1
        else:
            batches = math.ceil(size / args.batch)
            if args.rolling_overlap:
                wave += batches * 2 + 1
            else:
                wave += batches * (4 if args.api_version == "v2" else 3)
            starts += batches
        if last_of_region:
            wave += math.ceil(len(last_of_region) / 5)
        latencies += wave
        how.append("%d" % wave)
    check = math.ceil(r / 5) + math.ceil(n / 5)
    latencies += check
    how.append("%d read-back" % check)
    return latencies * L + starts * S, "%s = %d latencies + %dx%gs" % ("+".join(how), latencies, starts, S), \
        latencies, starts


def measured_call(url, reads=200):
    """What one call costs on this emulator and machine: `reads` instance reads one after another
    over one kept-alive connection from a minimal client."""
    body = json.dumps({"region": "EU", "appinst": {"key": {"organization": "bench-org", "name": "wide-1.1.0-instance",
                                                           "cloudlet_key": {"organization": "edge-ops",
                                                                            "name": "site-0000"}}}})
    return wide.timed_posts(url, "/api/v1/auth/ctrl/ShowAppInst", body, reads) / reads


def one_run(args, store, measure_call):
    copy = os.path.join(args.work, "b8-run-store.json")
    shutil.copyfile(store, copy)
    proc, url = start_emulator(args, ["--state", copy, "--latency", "%dms" % args.latency_ms, "--ready-after",
                                      "%dms" % round(args.startup_s * 1000)])
    try:
        path = document(os.path.join(args.work, "b8-update.yaml"), range(args.cloudlets), args.cloudlets,
                        args.regions, "1.1.0", args.strategy, True)
        events = os.path.join(args.work, "b8-events.jsonl")
        if os.path.exists(events):
            os.remove(events)  # a run's stream is appended to what the file holds
        extra = ["--events", events]
        if args.strategy == "rolling":
            extra += ["--batch", str(args.batch)]
        started, wall, rss, cpu = run_apply(args, url, path, extra, args.ulvane_cpus)
        with urllib.request.urlopen(url + "/counters") as answer:
            counters = json.load(answer)
        where = timeline(os.path.join(args.work, "b8-events.jsonl"), started, wall, args.cloudlets, args.startup_s)
        call = measured_call(url) if measure_call else None
        return wall, rss, cpu, counters, where, call
    finally:
        wide.stop(proc)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ulvane", required=True)
    p.add_argument("--emulator", required=True)
    p.add_argument("--cloudlets", type=int, default=1000)
    p.add_argument("--regions", type=int, default=5)
    p.add_argument("--latency-ms", type=int, default=20)
    p.add_argument("--startup-s", type=float, default=2.0)
    p.add_argument("--strategy", default="blue-green", choices=["blue-green", "rolling"])
    p.add_argument("--api-version", default="v1")
    p.add_argument("--batch", type=int, default=5)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--rolling-overlap", action="store_true")
    p.add_argument("--ulvane-cpus", help="taskset -c list for the client")
    p.add_argument("--emulator-cpus", help="taskset -c list for the emulator")
    p.add_argument("--results")
    p.add_argument("--work", default="/tmp")
    p.add_argument("--note", default="")
    args = p.parse_args()
    if not 1 <= args.regions <= len(REGIONS):
        sys.exit("--regions: 1 to %d" % len(REGIONS))

    store = seed_store(args)
    runs = [one_run(args, store, k == 0) for k in range(args.runs)]
    walls = [r[0] for r in runs]
    wall = statistics.median(walls)
    rss = max(r[1] for r in runs)
    cpu = statistics.median(r[2] for r in runs)
    median_run = runs[walls.index(sorted(walls)[len(walls) // 2])]
    counters, where = median_run[3], median_run[4]
    call = runs[0][5]
    path, how, latencies, starts = critical_path(args)
    ratio = wall / path
    # The same path at what a call costs here (the emulator's own time and the machine's wake-ups
    # come on top of the latency it is told).
    measured_path = latencies * call + starts * float(args.startup_s)
    label = "%s %s, %d cloudlets in %d region(s)" % (args.strategy, args.api_version, args.cloudlets, args.regions)
    if args.strategy == "rolling":
        label += ", batch %d" % args.batch
    print("%s: median %.3f s over %d runs, critical path %.3f s: %.3f x; peak RSS %.1f MB, CPU %.2f s" % (
        label, wall, args.runs, path, ratio, rss / 1024, cpu))
    print("  path: %s" % how)
    print("  one call from a minimal client: %.2f ms; path at that: %.3f s, wall over it %.3f x" % (
        call * 1000, measured_path, wall / measured_path))
    print("  where: %s" % where)
    reads = counters.get("requests", {})
    print("  calls: %s; most in flight: creations %s, deletions %s" % (
        json.dumps(reads, sort_keys=True), counters.get("max_creations_in_flight"),
        counters.get("max_deletions_in_flight")))
    if args.results:
        m = abab.machine()
        figures = [
            "%d cloudlets in %d region(s), waves %s; latency %d ms, start-up %g s, API %s" % (
                args.cloudlets, args.regions, "/".join(str(s) for s in wave_sizes(args.cloudlets)),
                args.latency_ms, args.startup_s, args.api_version),
            "path %s = %.3f s" % (how, path),
            "one call from a minimal keep-alive client %.2f ms: path at that %.3f s, wall over it %.3f" % (
                call * 1000, measured_path, wall / measured_path),
            "where (median run): %s" % where,
            "peak RSS %.1f MB; CPU (user+system) %.2f s" % (rss / 1024, cpu),
            "calls %s; most in flight: creations %s, deletions %s" % (
                " ".join("%s %d" % kv for kv in sorted(reads.items()) if kv[0] != "counters"),
                counters.get("max_creations_in_flight"), counters.get("max_deletions_in_flight")),
            "runs %s" % " ".join("%.3f" % w for w in walls),
        ]
        if args.ulvane_cpus or args.emulator_cpus:
            figures.append("pinned: ulvane cores %s, emulator cores %s" % (args.ulvane_cpus or "any",
                                                                           args.emulator_cpus or "any"))
        if args.note:
            figures.append(args.note)
        shown = "ulvane apply -f waves-%s-%dx%d.yaml --auto-approve --api-version %s" % (
            args.strategy, args.cloudlets, args.regions, args.api_version)
        if args.strategy == "rolling":
            shown += " --batch %d" % args.batch
        abab.append_row(args.results, "B8 waves over a wide fleet", [
            m["date"], "%d (load %.0f)" % (m["nproc"], m["load"]), m["cpu"], "`%s` after 1.0.0" % shown,
            "%s %.3f s (%d runs)" % (args.strategy, wall, args.runs), "wall/path = %.3f; RSS %.1f MB" % (
                ratio, rss / 1024), "<br>".join(figures), "wall/path <= 1.10; RSS <= 2x one region"])
    # One line for the script that compares the shapes' memory.
    with open(os.path.join(args.work, "b8-rss.txt"), "a") as f:
        f.write("%s %s %d %d %d\n" % (args.strategy, args.api_version, args.regions, args.cloudlets, rss))


if __name__ == "__main__":
    main()
