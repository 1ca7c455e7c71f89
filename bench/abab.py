#!/usr/bin/env python3
"""Runs commands side by side (A B A B ...), prints their medians and ratios, and appends a row to
the results file.

usage: abab.py --bench NAME [--runs N] [--warmup N] [--ratio A/B ...] [--target TEXT]
               [--extra TEXT ...] [--results FILE] [--json FILE] LABEL=COMMAND ...

A command with shell syntax (| > < ; &) runs through bash -c, any other one directly. Standard
output and error go to /dev/null. Every run must succeed. Wall time is taken around the child
process; CPU time is the child's user + system time (with its own children's: a pipeline counts
whole), from wait4. (Peak RSS is measured apart, with /usr/bin/time -v: a forked child's high-water
mark starts at this script's own size.)
"""
import argparse
import datetime
import json
import os
import platform
import shlex
import statistics
import subprocess
import sys
import time


def argv_of(command):
    if any(c in command for c in "|><;&$"):
        return ["bash", "-c", command]
    return shlex.split(command)


def run_once(argv):
    start = time.perf_counter_ns()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = (time.perf_counter_ns() - start) / 1e6
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("command failed (exit %d): %s" % (code, " ".join(argv)))
    return elapsed, (usage.ru_utime + usage.ru_stime) * 1e3


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def machine():
    return {
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "nproc": os.cpu_count(),
        # The one-minute load average when the row was taken: a loaded machine scatters the times.
        "load": os.getloadavg()[0],
        "cpu": cpu_model(),
    }


def append_row(path, bench, cells):
    """Appends one table row under the heading of `bench`, creating file and table as needed."""
    header = "| date | nproc | CPU | commands | medians | ratios | other figures | target |"
    rule = "|---|---|---|---|---|---|---|---|"
    heading = "## " + bench
    row = "| " + " | ".join(c.replace("|", "\\|").replace("\n", " ") for c in cells) + " |"
    text = open(path).read() if os.path.exists(path) else "# Benchmark results\n\nWritten by `./run bench` (see bench/README.md); newest rows last.\n"
    lines = text.rstrip("\n").split("\n")
    if heading not in lines:
        lines += ["", heading, "", header, rule, row]
    else:
        i = lines.index(heading) + 1
        while i < len(lines) and not lines[i].startswith("## "):
            i += 1
        while lines[i - 1] == "":
            i -= 1
        lines.insert(i, row)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--ratio", action="append", default=[], help="A/B: ratio of the wall-time medians")
    ap.add_argument("--cpu-ratio", action="append", default=[], help="A/B: ratio of the CPU-time medians")
    ap.add_argument("--target", default="")
    ap.add_argument("--extra", action="append", default=[])
    ap.add_argument("--results")
    ap.add_argument("--json")
    ap.add_argument("--alias", action="append", default=[],
                    help="TEXT=SHOWN: write TEXT as SHOWN in the printed and recorded commands")
    ap.add_argument("commands", nargs="+")
    args = ap.parse_args()

    labels, argvs, texts = [], [], []
    for spec in args.commands:
        label, _, command = spec.partition("=")
        labels.append(label)
        argvs.append(argv_of(command))
        shown = command
        for alias in args.alias:
            text, _, name = alias.partition("=")
            shown = shown.replace(text, name)
        texts.append(shown)

    for _ in range(args.warmup):
        for argv in argvs:
            run_once(argv)
    times = {l: [] for l in labels}
    cpu = {l: [] for l in labels}
    for _ in range(args.runs):
        for label, argv in zip(labels, argvs):
            wall, used = run_once(argv)
            times[label].append(wall)
            cpu[label].append(used)

    medians = {l: statistics.median(times[l]) for l in labels}
    cpu_medians = {l: statistics.median(cpu[l]) for l in labels}
    ratios = {}
    for r in args.ratio:
        a, b = r.split("/")
        ratios[r] = medians[a] / medians[b]
    for r in args.cpu_ratio:
        a, b = r.split("/")
        ratios["cpu " + r] = cpu_medians[a] / max(cpu_medians[b], 1e-9)

    m = machine()
    print("%s (%d runs each, A B A B; %s, %d CPUs)" % (args.bench, args.runs, m["cpu"], m["nproc"]))
    for label, text in zip(labels, texts):
        t = sorted(times[label])
        print("  %-10s median %9.2f ms  (min %.2f, max %.2f), cpu %.2f ms   %s" %
              (label, medians[label], t[0], t[-1], cpu_medians[label], text))
    for r, v in ratios.items():
        print("  ratio %s = %.3f" % (r, v))
    for e in args.extra:
        print("  " + e)
    if args.target:
        print("  target: " + args.target)

    if args.results:
        cells = [
            m["date"], "%d (load %.0f)" % (m["nproc"], m["load"]), m["cpu"],
            "<br>".join("%s: `%s`" % (l, t) for l, t in zip(labels, texts)),
            "<br>".join("%s %.1f ms (cpu %.1f)" % (l, medians[l], cpu_medians[l]) for l in labels) +
            " (%d runs, A B A B)" % args.runs,
            "<br>".join("%s = %.2f" % (r, v) for r, v in ratios.items()),
            "<br>".join(args.extra),
            args.target,
        ]
        append_row(args.results, args.bench, cells)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"medians": medians, "cpu_medians": cpu_medians, "ratios": ratios, "times": times,
                       "cpu": cpu}, f)


if __name__ == "__main__":
    main()
