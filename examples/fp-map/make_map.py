#!/usr/bin/env python3
"""Writes CARTES/etm_surface.map: a synthetic, measured-style surface map of the
X-arm end mirror (deviation from the ideal sphere, in metres).

The map is a sum of a little astigmatism and a random spatial-frequency
spectrum with a power-law PSD (amplitude ~ 1/f), with mean and tilt removed
over the central 15 cm disc and scaled to 2 nm RMS there. It is sampled on a
closed 65 x 65 grid spanning +-0.17 m, the mirror radius: the program takes the
mirror radius from the smallest of the map's limits.

Map file format (one value per record): nx, ny, xinf, xsup, yinf, ysup, then
nx*ny heights, x outer and y inner.
"""
import math
import random

N = 65
HALF = 0.17
RMS = 2.0e-9
R_NORM = 0.075
SEED = 20261214

random.seed(SEED)
step = 2 * HALF / (N - 1)
xs = [-HALF + i * step for i in range(N)]

# Random spectrum: spatial frequencies up to 30 cycles per metre.
waves = []
for _ in range(120):
    f = 3.0 + 27.0 * random.random()
    ang = 2 * math.pi * random.random()
    phase = 2 * math.pi * random.random()
    waves.append((f * math.cos(ang), f * math.sin(ang), phase, 1.0 / f))
astig = 0.4 * random.random()

def height(x, y):
    h = astig * ((x * x - y * y) / (R_NORM * R_NORM))
    for fx, fy, ph, a in waves:
        h += a * 10.0 * math.cos(2 * math.pi * (fx * x + fy * y) + ph)
    return h

z = [[height(x, y) for y in xs] for x in xs]

# Remove mean and tilt over the central disc (least squares), then scale.
inside = [(i, j) for i in range(N) for j in range(N) if xs[i] ** 2 + xs[j] ** 2 <= R_NORM ** 2]
n = len(inside)
sx = sum(xs[i] for i, j in inside) / n
sy = sum(xs[j] for i, j in inside) / n
sz = sum(z[i][j] for i, j in inside) / n
cxx = sum((xs[i] - sx) ** 2 for i, j in inside)
cyy = sum((xs[j] - sy) ** 2 for i, j in inside)
cxz = sum((xs[i] - sx) * (z[i][j] - sz) for i, j in inside)
cyz = sum((xs[j] - sy) * (z[i][j] - sz) for i, j in inside)
ax, ay = cxz / cxx, cyz / cyy
for i in range(N):
    for j in range(N):
        z[i][j] -= sz + ax * (xs[i] - sx) + ay * (xs[j] - sy)
rms = math.sqrt(sum(z[i][j] ** 2 for i, j in inside) / n)
scale = RMS / rms

with open("CARTES/etm_surface.map", "w") as f:
    f.write("%d\n%d\n%r\n%r\n%r\n%r\n" % (N, N, -HALF, HALF, -HALF, HALF))
    for i in range(N):
        for j in range(N):
            f.write("%.6e\n" % (z[i][j] * scale))
print("wrote CARTES/etm_surface.map: %d x %d samples, %.2f nm RMS over r < %.3f m"
      % (N, N, RMS * 1e9, R_NORM))
