"""Writes data/sample.xyz, the sample map shipped with Map2D: a synthetic profilometer export.

128 x 96 points at a 0.1 mm pitch over 12.8 mm x 9.6 mm, listed row after row with NaN where
the instrument saw nothing (outside the measured disc, a scratch and a few dropouts); the
surface is a dome on a tilted plane with noise, a few spikes and some stray specks outside the
disc. Deterministic: the same file on every run (python3 data/make_sample.py).
"""
import math
import os
import random

NX, NY, PITCH = 128, 96, 0.1


def height(x, y, rng):
    r2 = (x - 6.6) ** 2 + (y - 4.9) ** 2
    return 50.0 + 30.0 * math.exp(-r2 / 6.0) + 2.0 * x + 0.8 * y + rng.gauss(0.0, 0.3)


def main():
    rng = random.Random(20240611)
    spikes = {(rng.randrange(30, 100), rng.randrange(20, 76)) for _ in range(8)}
    specks = [(5, 5), (6, 5), (120, 8), (122, 90), (123, 90), (123, 91), (10, 88)]
    lines = [
        "# Surface profiler export (a synthetic sample shipped with Map2D)",
        "# title: sample surface;x [mm];y [mm];z [#mum]",
        "# columns: x [mm], y [mm], z [um]; NaN where there is no data",
    ]
    for j in range(NY):
        for i in range(NX):
            x, y = (i + 0.5) * PITCH, (j + 0.5) * PITCH
            inside = ((x - 6.6) / 5.6) ** 2 + ((y - 4.9) / 4.3) ** 2 <= 1.0
            scratch = abs((y - 2.0) - 0.45 * (x - 3.0)) < 0.12 and 3.0 < x < 9.0
            dropout = rng.random() < 0.01
            z = height(x, y, rng)
            if (i, j) in spikes:
                z += 40.0
            if (inside and not scratch and not dropout) or (i, j) in specks:
                lines.append("%.2f\t%.2f\t%.3f" % (x, y, z))
            else:
                lines.append("%.2f\t%.2f\tNaN" % (x, y))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample.xyz")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
