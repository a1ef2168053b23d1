#!/usr/bin/python3
"""Redraws the pictures of the README (docs/pictures/) from the shipped examples.

    /usr/bin/python3 scripts/pictures.py [--sulvo build/sulvo] [--jobs N] [--scratch DIR] [NAME ...]

NAME is one of the pictures below (layout, strain, convergence, darkport); none names
them all. Each picture runs only the copies of the examples it is drawn from: redrawing
the layout runs nothing, the dark port two runs of examples/main (seconds), the
convergence two of examples/main-asb (about 5 CPU-minutes), the strain the scan (about
75 CPU-minutes).

It copies examples/main and examples/main-asb into a scratch folder, runs the built
program on the copies (one thread each, several copies side by side), answers the
dialogue of a signal-frequency scan, then draws:

  layout.svg       the detector, every mirror and path by the name its record gives it
  strain.svg       Main&ASB: shot-noise strain against the signal frequency, 25 to 500 Hz,
                   and beside it the plane-wave model of the same detector (drawn when the
                   tests are built: build/tests/strain_model tabulates it)
  convergence.svg  Main&ASB: the strains of every 100th joint pass (storypow)
  darkport.png     Main: dark-port intensity with and without the ETMx surface map

Needs Python 3 with numpy and matplotlib (Debian: python3-numpy, python3-matplotlib);
nothing in building or testing the program needs them. The scan costs about 75 minutes
of CPU time, mostly the points that stop at the 20000-pass limit; --jobs runs that many
copies at once (default: the CPUs this process may run on, as taskset or a container's
CPU set and quota give them). --scratch keeps the runs in DIR, and a later call with the
same DIR redraws from the outputs already there (--rerun forces the runs again).
--layout-only is the same as naming layout alone.
"""

import argparse
import concurrent.futures
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "docs", "pictures")

# The signal-frequency scan: 20 points from 25 to 500 Hz, every 25 Hz.
SCAN_MIN, SCAN_STEP, SCAN_POINTS = 25.0, 25.0, 20


# ---------------------------------------------------------------------------
# The CPUs this process may run on

def usable_cpus():
    """The CPUs this process may run on: its affinity mask (taskset, a container's CPU
    set), and no more than a cgroup CPU quota allows (a container started with a CPU
    limit); the machine's CPU count only where neither can be read."""
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        n = os.cpu_count() or 1

    def quota():
        try:  # cgroup v2
            q, p = open("/sys/fs/cgroup/cpu.max").read().split()[:2]
            return None if q == "max" else int(q) / int(p)
        except (OSError, ValueError):
            pass
        try:  # cgroup v1
            q = int(open("/sys/fs/cgroup/cpu/cpu.cfs_quota_us").read())
            p = int(open("/sys/fs/cgroup/cpu/cpu.cfs_period_us").read())
            return None if q <= 0 else q / p
        except (OSError, ValueError):
            return None
    q = quota()
    if q:
        n = min(n, max(1, math.ceil(q)))
    return max(1, n)


# ---------------------------------------------------------------------------
# Records of the shipped files

def record_value(path, name):
    """The value of the record whose comment names `name` (as the shipped files write them)."""
    for line in open(path):
        if "!" not in line:
            continue
        comment = line.split("!", 1)[1].strip()
        if comment == name or comment.startswith(name + ":") or comment.startswith(name + " "):
            return line.split()[0]
    raise KeyError("no record %s in %s" % (name, path))


def set_record(path, name, value):
    """Writes `value` in place of the value of the record named `name`, keeping its comment."""
    lines = open(path).read().split("\n")
    for k, line in enumerate(lines):
        if "!" in line:
            comment = line.split("!", 1)[1].strip()
            if comment.startswith(name + ":") or comment.startswith(name + " "):
                lines[k] = "%-14s ! %s" % (value, comment)
                open(path, "w").write("\n".join(lines))
                return
    raise KeyError("no record %s in %s" % (name, path))


# ---------------------------------------------------------------------------
# The runs

class Run:
    def __init__(self, name, example, answers, changes=()):
        self.name, self.example, self.answers, self.changes = name, example, answers, changes


def scan_chunks(jobs):
    """Splits the scan's points into at most `jobs` contiguous chunks whose largest cost is
    least (a point that stops at the pass limit costs about five that converge)."""
    cost = [1 if SCAN_MIN + i * SCAN_STEP < 140 else 5 for i in range(SCAN_POINTS)]
    parts = max(1, min(jobs, SCAN_POINTS))
    # best[k][i]: the least largest cost of the first i points in k chunks, and its cuts.
    best = {(0, 0): (0, [])}
    for k in range(1, parts + 1):
        for i in range(k, SCAN_POINTS + 1):
            options = [(max(best[(k - 1, j)][0], sum(cost[j:i])), best[(k - 1, j)][1] + [(j, i - 1)])
                       for j in range(k - 1, i) if (k - 1, j) in best]
            best[(k, i)] = min(options, key=lambda o: o[0])
    return best[(parts, SCAN_POINTS)][1]


def scan_plan(scratch, jobs, rerun):
    """The scan's chunks, (first point, last point) each, a run "scanI-J" of the scratch folder
    each: chunks that an earlier call finished there when they cover every point once, so that
    a redraw reads those runs whatever its --jobs; otherwise (and with --rerun) `jobs` chunks."""
    if not rerun:
        finished = {}
        for name in os.listdir(scratch):
            m = re.fullmatch(r"scan(\d+)-(\d+)", name)
            if m and os.path.exists(os.path.join(scratch, name, "done")):
                finished.setdefault(int(m.group(1)), []).append(int(m.group(2)))

        def cover(first):
            if first == SCAN_POINTS:
                return []
            for last in sorted(finished.get(first, []), reverse=True):
                rest = cover(last + 1)
                if rest is not None:
                    return [(first, last)] + rest
            return None

        chunks = cover(0)
        if chunks:
            return chunks
    return scan_chunks(jobs)


PICTURES = ("layout", "strain", "convergence", "darkport")


def runs(chunks, pictures=PICTURES):
    """The runs the pictures named are drawn from; `chunks` are the scan's (scan_plan)."""
    out = []
    if "darkport" in pictures:
        out += [Run("main", "main", "n\n"),
                Run("main-nomap", "main", "n\n", [("mirrors.in", "ndefich12", "nomap")])]
    if "convergence" in pictures:
        out += [Run("asb", "main-asb", "n\n"),
                # eps_rec 0: no error meets the stop test, so the run makes all 20000 passes.
                Run("asb-eps0", "main-asb", "n\n", [("params.in", "eps_rec", "0.0")])]
    if "strain" not in pictures:
        return out
    for i0, i1 in chunks:
        f0, f1 = SCAN_MIN + i0 * SCAN_STEP, SCAN_MIN + i1 * SCAN_STEP
        # y: vary; 1: an input variable; 8: GW frequency; min, max, points; 2 results:
        # 12 and 13, the strains before and after the cleaner; 2: "unlock"; the data file.
        answers = "y\n1\n8\n%r\n%r\n%d\n2\n12\n13\n2\nscan.dat\n" % (f0, f1, i1 - i0 + 1)
        out.append(Run("scan%d-%d" % (i0, i1), "main-asb", answers))
    return out


def prepare(run, scratch):
    folder = os.path.join(scratch, run.name)
    if os.path.exists(folder):
        shutil.rmtree(folder)
    shutil.copytree(os.path.join(ROOT, "examples", run.example), folder,
                    ignore=shutil.ignore_patterns("RESULTS"))
    os.mkdir(os.path.join(folder, "RESULTS"))
    for file, name, value in run.changes:
        set_record(os.path.join(folder, file), name, value)
    return folder


def execute(run, scratch, sulvo):
    folder = prepare(run, scratch)
    env = dict(os.environ, SULVO_THREADS="1")
    env.pop("TMPDIR", None)
    start = time.time()
    with open(os.path.join(folder, "log.txt"), "w") as log:
        rc = subprocess.run([sulvo], cwd=folder, input=run.answers.encode(), stdout=log,
                            stderr=subprocess.STDOUT, env=env).returncode
    if rc != 0:
        raise RuntimeError("%s: sulvo ended with status %d; see %s/log.txt" % (run.name, rc, folder))
    open(os.path.join(folder, "done"), "w").write("%.1f\n" % (time.time() - start))
    return run.name, time.time() - start


def run_all(scratch, sulvo, jobs, rerun, pictures, chunks):
    todo = [r for r in runs(chunks, pictures)
            if rerun or not os.path.exists(os.path.join(scratch, r.name, "done"))]
    if not todo:
        return
    print("running %d copies of the examples in %s, %d at a time" % (len(todo), scratch, jobs))
    # The long ones first, so that the short ones fill the gaps.
    todo.sort(key=lambda r: (not r.name.startswith("scan"), r.name != "asb-eps0"))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for f in concurrent.futures.as_completed([pool.submit(execute, r, scratch, sulvo) for r in todo]):
            name, seconds = f.result()
            print("  %-10s %6.0f s" % (name, seconds))


# ---------------------------------------------------------------------------
# Reading the outputs (the recipes of the README, "Loading the outputs")

def load_history(path):
    rows = [l.split() for l in open(path) if l.strip()]
    n = max(map(len, rows))
    import numpy as np
    return np.array([r + ["nan"] * (n - len(r)) for r in rows], float)


def load_field(path):
    import numpy as np
    d = np.loadtxt(path)
    n1, n2 = int(d[0, 0]), int(d[1, 0])
    e = (d[6:, 0] + 1j * d[6:, 1]).reshape(n1, n2)[:-1, :-1]  # e[i, j], i along x
    return e, (d[2, 0], d[3, 0]), (d[4, 0], d[5, 0])


def load_scan(scratch, chunks):
    """Frequencies, strains before and after the cleaner, and whether each point met its
    stop test (a point that stops at the pass limit says "No convergence" in the log), from
    the runs of the scan's chunks; every point of the scan once, or an error."""
    import numpy as np
    f, before, after, converged = [], [], [], []
    for i0, i1 in chunks:
        folder = os.path.join(scratch, "scan%d-%d" % (i0, i1))
        s = np.atleast_2d(np.loadtxt(os.path.join(folder, "RESULTS", "scan.dat"), skiprows=1))
        blocks = open(os.path.join(folder, "log.txt")).read().split("Point number")[1:]
        if len(blocks) != len(s):
            raise RuntimeError("%s: %d points in the log, %d in the data file" % (folder, len(blocks), len(s)))
        f += list(s[:, 0])
        before += list(s[:, 1])
        after += list(s[:, 2])
        converged += ["Number of iteration for the convergence" in b for b in blocks]
    order = np.argsort(f)
    expected = [SCAN_MIN + i * SCAN_STEP for i in range(SCAN_POINTS)]
    if not np.array_equal(np.array(f)[order], expected):
        raise RuntimeError("the scan's runs in %s hold the points %s, not %s"
                           % (scratch, sorted(f), expected))
    return (np.array(f)[order], np.array(before)[order], np.array(after)[order],
            np.array(converged)[order])


# ---------------------------------------------------------------------------
# Pictures

def setup_matplotlib():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    plt.rcParams.update({
        "svg.hashsalt": "sulvo",      # the same ids on every run (clip paths: number_clip_paths)
        "svg.fonttype": "none",       # text stays text: small files
        "font.size": 10,
        "axes.grid": True,
        "grid.alpha": 0.3,
    })
    return plt


def number_clip_paths(path):
    """Names the clip paths of an SVG file clip1, clip2, ... in their order in the file.
    matplotlib names one by a hash of its rectangle's coordinates at full precision, so a
    difference in their last bits (a layout computed from text extents and data limits)
    renames it while every coordinate written to the file stays the same."""
    text = open(path).read()
    for k, old in enumerate(re.findall(r'<clipPath id="([^"]+)"', text), 1):
        text = text.replace('id="%s"' % old, 'id="clip%d"' % k).replace("url(#%s)" % old, "url(#clip%d)" % k)
    open(path, "w").write(text)


def save(fig, name):
    path = os.path.join(OUT, name)
    if name.endswith(".svg"):
        fig.savefig(path, metadata={"Date": None, "Creator": "scripts/pictures.py"})
        number_clip_paths(path)
    else:
        fig.savefig(path, dpi=100, metadata={"Software": None})
    print("  wrote", os.path.relpath(path, ROOT))


def strain_model(tool, scratch):
    """The plane-wave model's strain of examples/main-asb from 20 to 520 Hz (tests/sidebands/
    strain_model.cpp, built with the tests): frequencies, the strain with SR1 as recorded and
    with SR1 returning only what the signal-recycling cavity gives back to the arm mode, and
    the tool's lines that begin with "#". None when the tool is not built."""
    import numpy as np
    if not os.access(tool, os.X_OK):
        print("  no %s (the tests are not built): the strain picture without the model" % tool)
        return None
    cache = os.path.join(scratch, "strain_model.txt")
    if not os.path.exists(cache):
        freqs = ["%.6g" % x for x in np.geomspace(20, 520, 60)]
        env = dict(os.environ)
        env.pop("TMPDIR", None)
        out = subprocess.run([tool, "64"] + freqs, capture_output=True, text=True, check=True, env=env).stdout
        open(cache, "w").write(out)
    text = open(cache).read()
    table = np.loadtxt(cache, comments="#")
    return table[:, 0], table[:, 1], table[:, 2], [l for l in text.split("\n") if l.startswith("#")]


def draw_strain(scratch, chunks, tool):
    plt = setup_matplotlib()
    from matplotlib.ticker import NullFormatter
    f, before, after, ok = load_scan(scratch, chunks)
    fig, ax = plt.subplots(figsize=(7, 4.2))
    for y, colour, label in ((before, "C0", "before the output mode cleaner"),
                             (after, "C1", "after the output mode cleaner")):
        ax.plot(f, y, "-", color=colour, lw=1, alpha=0.6)
        ax.plot(f[ok], y[ok], "o", color=colour, ms=5, label=label)
        ax.plot(f[~ok], y[~ok], "o", color=colour, ms=5, mfc="white")
    ax.plot([], [], "o", color="grey", mfc="white",
            label="stopped at the 20000-pass limit (figures of its last pass)")
    model = strain_model(tool, scratch)
    if model:
        fm, full, arm, notes = model
        ax.plot(fm, arm, "--", color="k", lw=1,
                label="plane-wave model, SR1 times the arm mode's return (no map)")
        ax.plot(fm, full, ":", color="grey", lw=1, label="plane-wave model, SR1 as recorded (no map)")
        for line in notes:
            print("  model", line)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xticks([25, 50, 100, 200, 500])
    ax.set_xticklabels(["25", "50", "100", "200", "500"])
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_xlabel("signal frequency nug (Hz)")
    ax.set_ylabel("shot-noise strain (Hz^-1/2)")
    ax.set_title("examples/main-asb: shot-noise strain, scan of nug (\"unlock\", 128 x 128)", fontsize=10)
    ax.legend(loc="upper left", fontsize=8.5)
    fig.tight_layout()
    save(fig, "strain.svg")
    plt.close(fig)
    return f, before, after, ok


def draw_convergence(scratch):
    plt = setup_matplotlib()
    import numpy as np
    from matplotlib.ticker import NullFormatter
    full = load_history(os.path.join(scratch, "asb-eps0", "RESULTS", "storypow"))
    shipped = load_history(os.path.join(scratch, "asb", "RESULTS", "storypow"))
    stop = int(re.search(r"Audio SideBands= *(\d+)",
                         open(os.path.join(scratch, "asb", "log.txt")).read()).group(1))
    joint = full[~np.isnan(full[:, 5])]
    settled = joint[-1, 5:7]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(7, 6), sharex=True,
                                      gridspec_kw={"height_ratios": [1, 1]})
    for c, colour, label in ((5, "C0", "before the output mode cleaner"),
                             (6, "C1", "after the output mode cleaner")):
        top.plot(joint[:, 0], joint[:, c] * 1e23, "-", color=colour, lw=1, label=label)
        dev = (joint[:, c] / settled[c - 5] - 1) * 100
        bottom.plot(joint[:, 0], np.abs(dev), "-", color=colour, lw=1)
    for ax in (top, bottom):
        ax.axvline(stop, color="k", ls="--", lw=0.8)
    top.annotate("the shipped run stops\nat its stop test: pass %d" % stop, (stop, 0.97),
                 xycoords=top.get_xaxis_transform(), xytext=(4, 0), textcoords="offset points",
                 va="top", fontsize=8.5)
    top.set_ylabel("strain (1e-23 Hz^-1/2)")
    top.set_ylim(0, None)
    top.legend(loc="lower right", fontsize=8.5)
    top.set_title("examples/main-asb with eps_rec = 0: the strains of every 100th pass (storypow)",
                  fontsize=10)
    bottom.set_yscale("log")
    bottom.set_ylabel("|strain / strain at pass %d - 1| (%%)" % joint[-1, 0])
    bottom.set_xlabel("pass (logarithmic axis)")
    bottom.set_xscale("log")
    ticks = [2000, 3000, 5000, 10000, 20000]
    bottom.set_xticks(ticks)
    bottom.set_xticklabels([str(t) for t in ticks])
    bottom.xaxis.set_minor_formatter(NullFormatter())
    bottom.set_xlim(joint[0, 0] * 0.97, joint[-1, 0] * 1.03)
    fig.tight_layout()
    save(fig, "convergence.svg")
    plt.close(fig)
    return joint, shipped, stop


def telescope_scale(folder):
    """alphas*betas: the width of the arm mode at SR1 over its width in the straight
    telescope in which the program computes the folded signal-recycling cavity (its
    scale at SR3), as the mirror build forms it from the records."""
    p = lambda n: float(record_value(os.path.join(folder, "params.in"), n))
    m = lambda n: float(record_value(os.path.join(folder, "mirrors.in"), n))
    lam, L = p("lambda"), p("brasn")
    r1, r2 = m("rayc11"), m("rayc1")
    den = r2 + r1 - 2 * L
    x1, x2 = (r2 - L) * L / den, L * (r1 - L) / den
    q = complex(x1, -math.sqrt((r2 - x2) * x2))
    mirror = lambda q, radius: 1 / (1 / q - 2 / radius)
    width = lambda q: math.sqrt(lam / (math.pi * (1 / q).imag))
    q = mirror(q, -2 * m("rayc21") / (m("nwi") - 1)) + p("sr3bs") + p("bswi")
    q2 = mirror(q, m("raycsrm3"))
    q3 = q2 + p("sr2sr3")
    q4 = mirror(q3, m("raycsrm2"))
    q5 = q4 + p("sr1sr2")
    return (width(q3) / width(q2)) * (width(q5) / width(q4))


def draw_darkport(scratch):
    plt = setup_matplotlib()
    from matplotlib.colors import LogNorm
    s = telescope_scale(os.path.join(scratch, "main"))
    fig, axes = plt.subplots(1, 2, figsize=(8.6, 4.1))
    powers = []
    half = 6.0  # mm of the laboratory shown on each side
    norm = LogNorm(vmin=1e-4, vmax=1)
    for ax, name, title in zip(axes, ("main", "main-nomap"),
                               ("with the ETMx surface map (the example)", "without it (ndefich12 nomap)")):
        e, (x0, x1), (y0, y1) = load_field(os.path.join(scratch, name, "RESULTS", "edfC"))
        n1, n2 = e.shape
        intensity = abs(e) ** 2
        powers.append(intensity.sum() * (x1 - x0) / n1 * (y1 - y0) / n2)
        # The field files hold e[i, j], i along x; imshow wants rows along y. The grid is the frame of the
        # straight signal-recycling telescope: the laboratory at the dark port is s times narrower, its
        # intensity 1/s² times higher.
        peak = intensity.max() / s ** 2
        h = ax.imshow((intensity / intensity.max()).T.clip(1e-12), origin="lower", norm=norm, cmap="inferno",
                      extent=[x0 * s * 1e3, x1 * s * 1e3, y0 * s * 1e3, y1 * s * 1e3],
                      interpolation="nearest")
        ax.set_xlim(-half, half)
        ax.set_ylim(-half, half)
        ax.set_xlabel("x (mm)")
        ax.set_title("%s\nP(edfC) = %s W, peak %s W/m²" % (title, fmt(powers[-1]), fmt(peak)), fontsize=9.5)
        ax.grid(False)
    axes[0].set_ylabel("y (mm)")
    cb = fig.colorbar(h, ax=axes, shrink=0.9)
    cb.set_label("intensity / its peak")
    fig.suptitle("examples/main: carrier intensity at the dark port (edfC), for 1 W of input", fontsize=10)
    save(fig, "darkport.png")
    plt.close(fig)
    return powers, s


def fmt(x):
    e = int(math.floor(math.log10(abs(x))))
    return "%.2fe%d" % (x / 10 ** e, e)


# ---------------------------------------------------------------------------
# The layout (drawn from the records of examples/main, not from a run)

def draw_layout():
    p = lambda n: record_value(os.path.join(ROOT, "examples", "main", "params.in"), n)
    # Positions on the page (x right = east, y down = south). Not to scale.
    pos = {
        "ETMx": (430, 60), "ITMx": (430, 215), "BS": (430, 330),
        "ITMy": (320, 330), "ETMy": (70, 330),
        "PR3": (430, 470), "PR2": (690, 505), "PR1": (500, 545),
        "SR3": (640, 330), "SR2": (530, 270), "SR1": (765, 235),
    }
    laser = (150, 549)
    darkport = (860, 223)
    beams = [("ETMx", "ITMx"), ("ITMx", "BS"), ("ETMy", "ITMy"), ("ITMy", "BS"),
             ("BS", "PR3"), ("PR3", "PR2"), ("PR2", "PR1"),
             ("BS", "SR3"), ("SR3", "SR2"), ("SR2", "SR1")]
    # The beams each mirror is met by, to orient it: end mirrors face their one beam,
    # folding mirrors bisect their two.
    neighbours = {}
    for a, b in beams:
        neighbours.setdefault(a, []).append(pos[b])
        neighbours.setdefault(b, []).append(pos[a])
    neighbours["PR1"].append(laser)
    neighbours["SR1"].append(darkport)

    def unit(v):
        n = math.hypot(*v)
        return (v[0] / n, v[1] / n)

    def orientation(name):
        """The direction along the mirror's face."""
        if name == "BS":
            return unit((1, 1))
        if name.startswith(("ETM", "ITM")) or name in ("PR1", "SR1"):
            d = unit((neighbours[name][0][0] - pos[name][0], neighbours[name][0][1] - pos[name][1]))
            return (-d[1], d[0])
        (ax, ay), (bx, by) = neighbours[name][:2]
        x, y = pos[name]
        a, b = unit((ax - x, ay - y)), unit((bx - x, by - y))
        normal = unit((a[0] + b[0], a[1] + b[1]))
        return (-normal[1], normal[0])

    svg = []
    w = svg.append
    w('<svg xmlns="http://www.w3.org/2000/svg" width="940" height="600" viewBox="0 0 940 600" '
      'font-family="Helvetica, Arial, sans-serif" font-size="14">')
    w('<rect width="940" height="600" fill="white"/>')
    w('<defs><marker id="arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" '
      'orient="auto-start-reverse"><path d="M0,0 L10,5 L0,10 z" fill="#c0392b"/></marker>'
      '<marker id="arrowk" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" '
      'orient="auto-start-reverse"><path d="M0,0 L10,5 L0,10 z" fill="#333"/></marker></defs>')
    beam = 'stroke="#e74c3c" stroke-width="3" stroke-linecap="round"'
    for a, b in beams:
        (x1, y1), (x2, y2) = pos[a], pos[b]
        w('<line x1="%d" y1="%d" x2="%d" y2="%d" %s/>' % (x1, y1, x2, y2, beam))
    # Laser to PR1, SR1 to the dark port and on to the cleaner.
    w('<line x1="%d" y1="%d" x2="%d" y2="%d" %s marker-end="url(#arrow)"/>'
      % (laser[0] + 28, laser[1], pos["PR1"][0] - 8, pos["PR1"][1] + 0.2, beam))
    w('<line x1="%d" y1="%d" x2="%d" y2="%d" %s marker-end="url(#arrow)"/>'
      % (pos["SR1"][0] + 6, pos["SR1"][1] - 0.3, darkport[0] - 4, darkport[1], beam))
    # The laser and the output mode cleaner.
    w('<rect x="%d" y="%d" width="70" height="28" rx="4" fill="#fdebd0" stroke="#333"/>'
      % (laser[0] - 60, laser[1] - 14))
    w('<text x="%d" y="%d" text-anchor="middle">laser</text>' % (laser[0] - 25, laser[1] + 5))
    w('<text x="%d" y="%d" text-anchor="start" font-size="12">input beam: p0, w0, posit</text>'
      % (laser[0] - 60, laser[1] - 24))
    w('<rect x="%d" y="%d" width="52" height="28" rx="4" fill="#d6eaf8" stroke="#333"/>'
      % (darkport[0], darkport[1] - 14))
    w('<text x="%d" y="%d" text-anchor="middle">OMC</text>' % (darkport[0] + 26, darkport[1] + 5))
    w('<text x="%d" y="%d" text-anchor="end" font-size="12">dark port</text>'
      % (darkport[0] - 10, darkport[1] - 12))
    w('<text x="%d" y="%d" text-anchor="middle" font-size="12">output mode cleaner:</text>'
      % (darkport[0] + 14, darkport[1] + 34))
    w('<text x="%d" y="%d" text-anchor="middle" font-size="12">womc, distomc</text>'
      % (darkport[0] + 14, darkport[1] + 49))
    # Mirrors.
    for name, (x, y) in pos.items():
        d = orientation(name)
        half = 22 if name.startswith(("ETM", "ITM", "BS")) else 15
        w('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#1f3a5f" stroke-width="7"/>'
          % (x - d[0] * half, y - d[1] * half, x + d[0] * half, y + d[1] * half))
    labels = {
        "ETMx": (458, 65, "start"), "ITMx": (458, 220, "start"), "BS": (450, 362, "start"),
        "ITMy": (320, 372, "middle"), "ETMy": (70, 372, "middle"),
        "PR3": (405, 500, "end"), "PR2": (712, 520, "start"), "PR1": (500, 585, "middle"),
        "SR3": (665, 345, "start"), "SR2": (530, 250, "middle"), "SR1": (765, 210, "middle"),
    }
    for name, (x, y, anchor) in labels.items():
        w('<text x="%d" y="%d" text-anchor="%s" font-weight="bold">%s</text>' % (x, y, anchor, name))
    # Paths, by their record names and the values of examples/main.
    def length(name, x, y, anchor="start", unit="m"):
        w('<text x="%d" y="%d" text-anchor="%s" font-size="12.5" fill="#555">'
          '<tspan font-family="monospace" fill="#000">%s</tspan> %s %s</text>'
          % (x, y, anchor, name, p(name).rstrip("0").rstrip("."), unit))
    length("brasn", 440, 140)
    length("bsni", 440, 277)
    length("brasw", 195, 320, "middle")
    length("bswi", 375, 320, "middle")
    length("pr3bs", 420, 410, "end")
    length("pr2pr3", 545, 470, "middle")
    length("pr1pr2", 655, 548, "start")
    length("sr3bs", 535, 350, "middle")
    length("sr2sr3", 600, 287, "start")
    length("sr1sr2", 648, 238, "middle")
    # Names of the parts.
    w('<text x="442" y="100" font-size="12.5" fill="#555">X (north) arm</text>')
    w('<text x="195" y="305" text-anchor="middle" font-size="12.5" fill="#555">Y (west) arm</text>')
    w('<text x="600" y="425" text-anchor="middle" font-size="12.5" fill="#555">power recycling</text>')
    w('<text x="700" y="180" text-anchor="middle" font-size="12.5" fill="#555">signal recycling</text>')
    # Compass.
    cx, cy = 110, 150
    w('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#333" stroke-width="2" marker-end="url(#arrowk)"/>'
      % (cx, cy, cx, cy - 55))
    w('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#333" stroke-width="2" marker-end="url(#arrowk)"/>'
      % (cx, cy, cx - 55, cy))
    w('<text x="%d" y="%d" text-anchor="middle">north</text>' % (cx, cy - 62))
    w('<text x="%d" y="%d" text-anchor="end">west</text>' % (cx - 60, cy + 5))
    w('<text x="925" y="22" text-anchor="end" font-size="11" fill="#555">Not to scale. Lengths: the records of '
      'examples/main/params.in; mirrors: the blocks of its mirrors.in.</text>')
    w('</svg>')
    path = os.path.join(OUT, "layout.svg")
    open(path, "w").write("\n".join(svg) + "\n")
    print("  wrote", os.path.relpath(path, ROOT))


# ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("pictures", nargs="*", metavar="NAME",
                    help="pictures to draw: %s (default: all)" % ", ".join(PICTURES))
    ap.add_argument("--sulvo", default=os.path.join(ROOT, "build", "sulvo"), help="the program to run")
    ap.add_argument("--model", default=os.path.join(ROOT, "build", "tests", "strain_model"),
                    help="the plane-wave model's strain table (built with the tests)")
    ap.add_argument("--jobs", type=int, default=usable_cpus(),
                    help="runs at once (default: the CPUs this process may run on, here %(default)s)")
    ap.add_argument("--scratch", help="folder for the runs (kept); default: a temporary folder, removed")
    ap.add_argument("--rerun", action="store_true", help="run again even where --scratch holds outputs")
    ap.add_argument("--layout-only", action="store_true", help="draw the layout alone (as naming layout)")
    a = ap.parse_args()
    unknown = [p for p in a.pictures if p not in PICTURES]
    if unknown:
        ap.error("no picture %s (the pictures: %s)" % (", ".join(unknown), ", ".join(PICTURES)))
    pictures = ["layout"] if a.layout_only else (a.pictures or list(PICTURES))
    os.makedirs(OUT, exist_ok=True)
    if "layout" in pictures:
        draw_layout()
    if pictures == ["layout"]:
        return
    sulvo = os.path.abspath(a.sulvo)
    if not os.access(sulvo, os.X_OK):
        sys.exit("pictures.py: no program at %s (build it first, or give --sulvo)" % sulvo)
    scratch = os.path.abspath(a.scratch) if a.scratch else tempfile.mkdtemp(prefix="sulvo-pictures-")
    os.makedirs(scratch, exist_ok=True)
    try:
        start = time.time()
        chunks = scan_plan(scratch, max(1, a.jobs), a.rerun) if "strain" in pictures else []
        run_all(scratch, sulvo, max(1, a.jobs), a.rerun, pictures, chunks)
        if "strain" in pictures:
            f, before, after, ok = draw_strain(scratch, chunks, os.path.abspath(a.model))
            print("scan: %d points, %d stopped at the pass limit" % (len(f), (~ok).sum()))
            for x, b, c, k in zip(f, before, after, ok):
                print("  %5.0f Hz  %.4e  %.4e  %s" % (x, b, c, "" if k else "pass limit"))
        if "convergence" in pictures:
            joint, shipped, stop = draw_convergence(scratch)
            print("convergence: stop at pass %d; strains at pass %d: %.4e %.4e"
                  % (stop, joint[-1, 0], joint[-1, 5], joint[-1, 6]))
        if "darkport" in pictures:
            powers, s = draw_darkport(scratch)
            print("dark port: %.4e W with the map, %.4e W without; alphas*betas %.5f"
                  % (powers[0], powers[1], s))
        print("done in %.0f s" % (time.time() - start))
    finally:
        if not a.scratch:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
