#!/usr/bin/python3
"""How far apart two processors' outputs of one example are.

    /usr/bin/python3 scripts/processors.py [--sulvo build/sulvo] [--scratch DIR] [--threads N] EXAMPLE...
    /usr/bin/python3 scripts/processors.py --compare RUN1 RUN2

(the second form compares two run folders made elsewhere, each holding RESULTS/ and the
terminal log as log.txt, for instance the same example run on two machines)

glibc's maths library (exp, log, sin, cos, atan, atan2, pow, ...) chooses its code by the
processor: where the processor offers FMA and AVX2 it runs variants that use them, and
those round some results differently in the last bit (about one value in a thousand, by
one unit in the last place; sqrt and the program's own arithmetic are the same
everywhere). The environment variable GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-AVX2 makes
the library take the code of a processor without them. This script

  1. shows that the variable changes the library's results on this machine (Python's
     math module calls the same functions: it hashes their bits over 200000 arguments
     with and without it);
  2. runs each example named (examples/<name>, answer "n") twice in scratch copies, as
     this processor runs it and as one without FMA and AVX2 would;
  3. compares every output file of the two runs and the terminal log (its time lines
     dropped): identical, or the numbers differ; then the count of numbers that differ,
     the largest relative difference of a number, and the largest difference over the
     largest magnitude of the file (for a field file: relative to its peak). The text
     between the numbers must be the same in both.

Exit status 0 when both runs ended alike and every file has the same text and the same
count of numbers (whatever their last bits), 1 otherwise.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NO_FMA = "glibc.cpu.hwcaps=-FMA,-AVX2"

# A number as the program writes it: free format ("300.", "1.25E+8", "(re,im)" parts) or
# fixed format (F, ES); a Fortran D exponent read as E.
NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[EeDd][-+]?\d+)?")

PROBE = r"""
import math, struct, hashlib
h = {f: hashlib.sha256() for f in ("exp", "log", "sin", "cos", "atan", "atan2", "pow", "sqrt")}
s = 88172645463325252
for i in range(200000):
    s ^= (s << 13) & 0xFFFFFFFFFFFFFFFF; s ^= s >> 7; s ^= (s << 17) & 0xFFFFFFFFFFFFFFFF
    x = (s >> 11) / 9007199254740992.0 * 20.0 - 10.0
    for f, v in (("exp", math.exp(x)), ("log", math.log(abs(x))), ("sin", math.sin(100 * x)),
                 ("cos", math.cos(100 * x)), ("atan", math.atan(x)), ("atan2", math.atan2(x, 1.3)),
                 ("pow", math.pow(abs(x), 1.7)), ("sqrt", math.sqrt(abs(x)))):
        h[f].update(struct.pack("<d", v))
print(" ".join("%s:%s" % (f, h[f].hexdigest()[:12]) for f in h))
"""


def probe_libm():
    """The functions whose bits the variable changes here."""
    out = []
    for env in (None, NO_FMA):
        e = dict(os.environ)
        e.pop("GLIBC_TUNABLES", None)
        if env:
            e["GLIBC_TUNABLES"] = env
        out.append(subprocess.run([sys.executable, "-c", PROBE], env=e, capture_output=True, text=True,
                                  check=True).stdout.split())
    changed = [a.split(":")[0] for a, b in zip(*out) if a != b]
    same = [a.split(":")[0] for a, b in zip(*out) if a == b]
    return changed, same


def run(sulvo, example, folder, tunables, threads):
    if os.path.exists(folder):
        shutil.rmtree(folder)
    shutil.copytree(os.path.join(ROOT, "examples", example), folder, ignore=shutil.ignore_patterns("RESULTS"))
    os.mkdir(os.path.join(folder, "RESULTS"))
    env = dict(os.environ, SULVO_THREADS=str(threads))
    env.pop("TMPDIR", None)
    env.pop("GLIBC_TUNABLES", None)
    if tunables:
        env["GLIBC_TUNABLES"] = tunables
    with open(os.path.join(folder, "log.txt"), "w") as log:
        return subprocess.run([sulvo], cwd=folder, input=b"n\n", stdout=log, stderr=subprocess.STDOUT,
                              env=env).returncode


def split(text):
    """The numbers of a text and the text between them."""
    numbers, skeleton, at = [], [], 0
    for m in NUMBER.finditer(text):
        skeleton.append(text[at:m.start()])
        numbers.append(float(m.group().replace("D", "E").replace("d", "e")))
        at = m.end()
    skeleton.append(text[at:])
    return numbers, skeleton


def compare(a_text, b_text):
    """(identical, same skeleton, numbers differing, numbers, max relative, max abs, max abs / peak)."""
    if a_text == b_text:
        return True, True, 0, len(split(a_text)[0]), 0.0, 0.0, 0.0
    a, sa = split(a_text)
    b, sb = split(b_text)
    if sa != sb or len(a) != len(b):
        return False, False, 0, len(a), float("nan"), float("nan"), float("nan")
    differ, rel, dabs = 0, 0.0, 0.0
    peak = max((abs(x) for x in a if x == x and abs(x) != float("inf")), default=0.0)
    for x, y in zip(a, b):
        if x == y or (x != x and y != y):
            continue
        differ += 1
        d = abs(x - y)
        dabs = max(dabs, d)
        rel = max(rel, d / max(abs(x), abs(y)))
    return False, True, differ, len(a), rel, dabs, (dabs / peak if peak else float("nan"))


def without_times(path):
    return "".join(l for l in open(path, errors="replace") if "time" not in l.lower())


def compare_runs(folders):
    """Prints the comparison of two run folders, file by file; False when a text differs."""
    ok = True
    names = sorted(set(os.listdir(os.path.join(folders[0], "RESULTS"))) |
                   set(os.listdir(os.path.join(folders[1], "RESULTS"))))
    print("  %-22s %-10s %17s %12s %11s %11s" % ("file", "", "numbers differing", "max rel", "max abs",
                                                 "abs / peak"))
    for name in ["(terminal log)"] + names:
        paths = [os.path.join(f, "log.txt") if name == "(terminal log)" else
                 os.path.join(f, "RESULTS", name) for f in folders]
        if not all(os.path.exists(p) for p in paths):
            print("  %-22s only in one run" % name)
            ok = False
            continue
        texts = [without_times(p) if name == "(terminal log)" else open(p, errors="replace").read()
                 for p in paths]
        same_bytes, skeleton, differ, count, rel, dabs, dpeak = compare(*texts)
        if same_bytes:
            print("  %-22s identical  %17s" % (name, "0 of %d" % count))
        elif not skeleton:
            print("  %-22s TEXT DIFFERS (not only in its numbers)" % name)
            ok = False
        else:
            print("  %-22s numbers    %17s %12.3g %11.3g %11.3g" % (name, "%d of %d" % (differ, count),
                                                                  rel, dabs, dpeak))
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("examples", nargs="*", help="names of folders of examples/ (fp, dc, main, ...)")
    ap.add_argument("--compare", nargs=2, metavar="RUN", help="compare two run folders, run nothing")
    ap.add_argument("--sulvo", default=os.path.join(ROOT, "build", "sulvo"), help="the program to run")
    ap.add_argument("--scratch", help="folder for the runs (kept); default: a temporary folder, removed")
    ap.add_argument("--threads", type=int, default=1, help="SULVO_THREADS of each run (default 1)")
    a = ap.parse_args()
    if a.compare:
        sys.exit(0 if compare_runs(a.compare) else 1)
    if not a.examples:
        ap.error("name at least one example, or give --compare")
    sulvo = os.path.abspath(a.sulvo)
    if not os.access(sulvo, os.X_OK):
        sys.exit("processors.py: no program at %s (build it first, or give --sulvo)" % sulvo)
    changed, same = probe_libm()
    print("GLIBC_TUNABLES=%s changes the bits of: %s; not of: %s"
          % (NO_FMA, " ".join(changed) or "nothing", " ".join(same) or "-"))
    if not changed:
        print("  (this processor or library has no FMA variants: both runs take the same code)")
    scratch = os.path.abspath(a.scratch) if a.scratch else tempfile.mkdtemp(prefix="sulvo-processors-")
    ok = True
    try:
        for ex in a.examples:
            folders = [os.path.join(scratch, ex, way) for way in ("this", "nofma")]
            rcs = [run(sulvo, ex, f, t, a.threads) for f, t in zip(folders, (None, NO_FMA))]
            print("\n%s: exit status %d on this processor, %d without FMA and AVX2" % (ex, rcs[0], rcs[1]))
            ok &= rcs[0] == rcs[1]
            ok &= compare_runs(folders)
    finally:
        if not a.scratch:
            shutil.rmtree(scratch)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
