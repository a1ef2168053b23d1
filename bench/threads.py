#!/usr/bin/env python3
"""Whole runs of the shipped examples on a set of CPUs, the default thread count against fixed counts.

    python3 bench/threads.py --cpus 4-7 --counts 1,2,4 [--cases main,dc/256] [--rounds 5] [--sulvo build/sulvo]

Each case is a scratch copy of an example (its grid records changed for "<example>/<grid>"), run with "n" on
standard input, TMPDIR pointing at an empty results directory and `taskset -c CPUS`. A round runs the default
(SULVO_THREADS and OMP_NUM_THREADS unset) and each fixed count once, in an order rotated and reversed from
round to round; runs of more than 5 s on one thread get three rounds instead of --rounds. It prints, per case,
the medians over the rounds of the wall time, the ratios of the rounds' pairs against one thread (speed and
CPU time, user + system), whether every run's outputs were the same bytes (sha256) as the one-thread run of
its round, and how busy the machine's other CPUs were meanwhile (from /proc/stat). Python 3 alone.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KIND = {"fp": "FP", "fp-map": "FP, mirror map", "dc": "DC", "citf": "CITF", "main": "Main",
        "main-vsb": "Main&VSB", "main-asb": "Main&ASB"}
ALL = ["fp", "fp-map", "dc", "citf", "main", "main-vsb", "main-asb", "main/256", "main/64", "fp/256",
       "fp/512", "dc/256", "citf/256"]


def cpu_list(text):
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


def cpu_times():
    """Busy and total jiffies of every CPU."""
    out = {}
    for line in open("/proc/stat"):
        if line.startswith("cpu") and line[3].isdigit():
            f = line.split()
            v = list(map(int, f[1:]))
            idle = v[3] + v[4]
            out[int(f[0][3:])] = (sum(v) - idle, sum(v))
    return out


def prepare(case, scratch):
    example, _, grid = case.partition("/")
    folder = os.path.join(scratch, case.replace("/", "-"))
    shutil.copytree(os.path.join(ROOT, "examples", example), folder, ignore=shutil.ignore_patterns("RESULTS"))
    if grid:
        path = os.path.join(folder, "params.in")
        lines = open(path).read().split("\n")
        for k, line in enumerate(lines):
            if "! ndimx" in line or "! ndimy" in line:
                lines[k] = grid.ljust(15) + line[line.index("!"):]
        open(path, "w").write("\n".join(lines))
    return folder


def default_count(case, ncpus):
    """The default thread count (cpus::threads_for_pass): one below 256 x 256 and for FP at 256 x 256,
    otherwise one thread per 8192 samples, no more than the CPUs."""
    example, _, grid = case.partition("/")
    n = int(grid or 128)
    if n < 256 or (example.startswith("fp") and n == 256):
        return 1
    return min(n * n // 8192, ncpus)


def run(folder, sulvo, cpus, count):
    results = tempfile.mkdtemp(prefix="res-", dir=folder)
    env = {k: v for k, v in os.environ.items() if k not in ("SULVO_THREADS", "OMP_NUM_THREADS")}
    env["TMPDIR"] = results
    if count:
        env["SULVO_THREADS"] = str(count)
    others = [c for c in cpu_times() if c not in cpus]
    before = cpu_times()
    cmd = ["taskset", "-c", ",".join(map(str, cpus)), "/usr/bin/time", "-f", "%e %U %S", sulvo]
    p = subprocess.run(cmd, cwd=folder, input=b"n\n", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    after = cpu_times()
    if p.returncode != 0:
        sys.exit("%s: status %d\n%s" % (folder, p.returncode, p.stderr.decode()))
    wall, user, system = map(float, p.stderr.decode().split()[-3:])
    busy = sum(after[c][0] - before[c][0] for c in others) / max(1, sum(after[c][1] - before[c][1] for c in others))
    digest = hashlib.sha256()
    for name in sorted(os.listdir(results)):
        digest.update(name.encode() + open(os.path.join(results, name), "rb").read())
    shutil.rmtree(results)
    return wall, user + system, digest.hexdigest(), busy


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpus", required=True)
    ap.add_argument("--counts", default="1,2")
    ap.add_argument("--cases", default=",".join(ALL))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sulvo", default=os.path.join(ROOT, "build", "sulvo"))
    a = ap.parse_args()
    cpus = cpu_list(a.cpus)
    counts = [int(c) for c in a.counts.split(",")]
    if 1 not in counts:
        counts = [1] + counts
    configs = [0] + counts  # 0: the default
    scratch = tempfile.mkdtemp(prefix="sulvo-threads-")
    print("cpus %s, counts %s, %s" % (a.cpus, counts, time.strftime("%Y-%m-%d %H:%M")))
    print("| run | grid | default | wall | faster | CPU time | "
          + " | ".join("%d thread%s" % (c, "s" * (c > 1)) for c in counts)
          + " | default / best | same | others busy | load |")
    try:
        for case in a.cases.split(","):
            folder = prepare(case, scratch)
            rows = {c: [] for c in configs}
            rounds, r = a.rounds, 0
            load = []
            while r < rounds:
                order = configs[r % len(configs):] + configs[:r % len(configs)]
                if r % 2:
                    order.reverse()
                for c in order:
                    rows[c].append(run(folder, a.sulvo, cpus, c))
                load.append(os.getloadavg()[0])
                if r == 0 and rows[1][0][0] > 5:
                    rounds = min(rounds, 3)
                r += 1
            one = rows[1]
            same = all(rows[c][k][2] == one[k][2] for c in configs for k in range(rounds))
            def med(c, i):
                return statistics.median(x[i] for x in rows[c])
            def ratio(c):
                return (statistics.median(one[k][0] / rows[c][k][0] for k in range(rounds)),
                        statistics.median(rows[c][k][1] / one[k][1] for k in range(rounds)))
            busy = [x[3] for c in configs for x in rows[c]]
            cells = ["%.2f s (%.2fx, CPU %.2fx)" % ((med(c, 0),) + ratio(c)) if c != 1
                     else "%.2f s (CPU %.2f s)" % (med(1, 0), med(1, 1)) for c in counts]
            f, cpu = ratio(0)
            best = min(counts, key=lambda c: med(c, 0))
            example, _, grid = case.partition("/")
            print("| %s (`%s`) | %s x %s | %d | %.2f s | %.2fx | %.2fx | %s | %.2f (%d) | %s | %.0f to %.0f %% | "
                  "%.1f to %.1f |" % (
                      KIND[example], example, grid or 128, grid or 128, default_count(case, len(cpus)), med(0, 0),
                      f, cpu, " | ".join(cells), med(0, 0) / med(best, 0), best, "yes" if same else "NO",
                      100 * min(busy), 100 * max(busy), min(load), max(load)), flush=True)
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
