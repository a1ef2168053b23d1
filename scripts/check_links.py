#!/usr/bin/env python3
"""Checks every relative link, image and anchor of the README and the pages of docs/ and bench/.

Usage: scripts/check_links.py [REPOSITORY]   (default: the repository holding this script)
Anchors follow the headings as the hosting sites form them: lower case, punctuation dropped, blanks as hyphens."""
import os, re, sys, glob
USAGE = "usage: scripts/check_links.py [REPOSITORY]"
args = sys.argv[1:]
if args[:1] in (["-h"], ["--help"]):
    print(__doc__)
    sys.exit(0)
def refuse(why):
    print("check_links.py: %s\n%s" % (why, USAGE), file=sys.stderr)
    sys.exit(2)
if len(args) > 1:
    refuse("one repository at most, not %d arguments" % len(args))
if args and args[0].startswith("-"):
    refuse("unknown option %s" % args[0])
root = args[0] if args else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if not os.path.isfile(os.path.join(root, "README.md")):
    refuse("%s is not a repository: it holds no README.md" % root)
pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md"))) + \
        sorted(glob.glob(os.path.join(root, "bench", "*.md")))
def slug(h):
    h = h.strip().lower()
    h = re.sub(r"[^\w\- ]", "", h)
    return h.replace(" ", "-")
def anchors(path):
    out, seen, code = set(), {}, False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"): code = not code
        if code or line.startswith("    "): continue
        m = re.match(r"^(#{1,6})\s+(.*?)\s*#*\s*$", line)
        if m:
            s = slug(m.group(2)); n = seen.get(s, 0); seen[s] = n + 1
            out.add(s if n == 0 else "%s-%d" % (s, n))
    return out
bad = 0; count = 0
for page in pages:
    text = open(page, encoding="utf-8").read()
    # drop indented code blocks
    text = "\n".join(l for l in text.split("\n") if not l.startswith("    "))
    for m in re.finditer(r"\]\(([^)\s]+)\)", text):
        t = m.group(1); count += 1
        if re.match(r"^[a-z]+://", t) or t.startswith("mailto:"): continue
        f, _, a = t.partition("#")
        target = page if f == "" else os.path.normpath(os.path.join(os.path.dirname(page), f))
        if not os.path.exists(target):
            print("%s: missing file %s" % (os.path.relpath(page, root), t)); bad += 1; continue
        if a and target.endswith(".md") and a not in anchors(target):
            print("%s: missing anchor %s" % (os.path.relpath(page, root), t)); bad += 1
print("%d links checked, %d broken" % (count, bad))
sys.exit(1 if bad else 0)
