#!/usr/bin/python3
"""The Python side of the peer comparison that `make bench` runs (bench/run.sh).

  peers.py run MAPDIR OUT.csv [--sizes 256,1024,2048]
      Times, on the maps that bench_map2d wrote, the scipy.ndimage, astropy.convolution and
      numpy work a user would do instead of each Map2D operation, and writes
      operation,size,peer,seconds,reps,calls (seconds: the median over reps repetitions of the
      mean of calls calls, each on fresh input restored outside the timed region; the same
      protocol as bench/gwy_peer.c).

  peers.py report OURS.json PEERS.csv [PEERS.csv ...] --out peers.csv [--mt THREADS=OURS.json ...]
      Reads bench_map2d's Google Benchmark JSON and the peers' timings, prints one table of
      ratios (ours / peer, below 1 is faster) per operation and size, and writes
      operation,size,peer,ours_s,peer_s,ratio. Each --mt adds our times with implicit
      multithreading at THREADS threads; the most threads also give the speed-up over our
      single-threaded time and the ratio to Gwyddion's OpenMP time.

Run with Debian's /usr/bin/python3 (python3-numpy, python3-scipy, python3-astropy), with
single-threaded numerical libraries (OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1).
"""
import argparse
import csv
import json
import math
import os
import re
import statistics
import sys
import time
import warnings

MAGIC = b"MAP2DBM1"
HEADER = 8 + 2 * 4 + 4 * 8

# Map2D's single-pass operations, stated also as a fraction of the copy bandwidth.
SINGLE_PASS = ["Add", "Add2", "Mask", "Flood", "ZeroSuppress", "Shift", "Rescale", "Fill",
               "Gradient", "Divergence", "Correlation"]
SINGLE_THREADED_PEERS = ["numpy", "scipy", "astropy", "gwyddion"]
PEERS = SINGLE_THREADED_PEERS + ["gwyddion-mt"]


# ---- maps -------------------------------------------------------------------------------------

def read_map(path):
    import numpy as np
    with open(path, "rb") as f:
        head = f.read(HEADER)
        if head[:8] != MAGIC:
            raise SystemExit(f"peers.py: {path} is not a map file")
        nx, ny = np.frombuffer(head[8:16], dtype="<i4")
        limits = np.frombuffer(head[16:48], dtype="<f8")
        z = np.fromfile(f, dtype="<f8", count=int(nx) * int(ny)).reshape(int(ny), int(nx))
    # Axis 0 is y (row j - 1), axis 1 is x (column i - 1).
    return z, (limits[1] - limits[0]) / nx, (limits[3] - limits[2]) / ny


# ---- timing -----------------------------------------------------------------------------------

def measure(run, restore=None):
    """One warm-up call sets the batch: about 0.1 s per repetition, five repetitions (three
    when a call takes over a second); the median of the repetitions' mean call times."""
    def timed():
        if restore:
            restore()
        t0 = time.perf_counter()
        run()
        return time.perf_counter() - t0
    first = timed()
    calls = 1 if first > 0.1 else int(min(1000, math.ceil(0.1 / max(first, 1e-7))))
    reps = 3 if first > 1.0 else 5
    means = [sum(timed() for _ in range(calls)) / calls for _ in range(reps)]
    if restore:
        restore()
    return statistics.median(means), reps, calls


# ---- the equivalent work ------------------------------------------------------------------------

def numpy_gradient(z, dx, dy):
    import numpy as np
    gx = np.zeros_like(z)
    gy = np.zeros_like(z)
    c, right, up = z[:-1, :-1], z[:-1, 1:], z[1:, :-1]
    gx[:-1, :-1] = np.where(right * c == 0, 0.0, (right - c) / dx)
    gy[:-1, :-1] = np.where(up * c == 0, 0.0, (up - c) / dy)
    return gx, gy, np.count_nonzero((gx != 0) | (gy != 0))


def numpy_divergence(vx, vy, dx, dy):
    import numpy as np
    a, b = vx[1:, 1:], vx[1:, :-1]
    c, d = vy[1:, 1:], vy[:-1, 1:]
    div = np.zeros_like(vx)
    div[1:, 1:] = np.where(a * b * d * c == 0, 0.0, (a - b) / dx + (c - d) / dy)
    return div, div.sum() * dx * dy


def numpy_jacobi(phi, rho, fixed, dx, dy):
    """One Jacobi sweep of laplacian(phi) = rho over the interior, free where fixed is 0."""
    import numpy as np
    dx2, dy2 = dx * dx, dy * dy
    c = phi[1:-1, 1:-1]
    left, right, down, up = phi[1:-1, :-2], phi[1:-1, 2:], phi[:-2, 1:-1], phi[2:, 1:-1]
    s = rho[1:-1, 1:-1]
    new = ((left + right) * dy2 + (down + up) * dx2 - s * (dx2 * dy2)) / (2 * (dx2 + dy2))
    ok = (fixed[1:-1, 1:-1] == 0) & (s != 0) & (left * right * down * up != 0)
    delta = np.where(ok, new - c, 0.0)
    c += delta
    return np.abs(delta).max()


def gaussian_kernel(sigma, n):
    """astropy's Gaussian kernel, its side (8 sigma + 1 by default) kept below the map's."""
    from astropy.convolution import Gaussian2DKernel
    side = int(8 * sigma + 1) | 1
    side = min(side, n - 1 if (n - 1) % 2 else n - 2)
    return Gaussian2DKernel(sigma, x_size=side, y_size=side)


def astropy_fill_voids(z):
    """interpolate_replace_nans, iterated until no NaN is left, with the Gaussian widening by
    1.5 per pass from the pixel diagonal, and the same reach (1e-6 of the kernel's peak)."""
    import numpy as np
    from astropy.convolution import convolve_fft, interpolate_replace_nans
    a = np.where(z == 0, np.nan, z)
    sigma = math.sqrt(2.0)
    for _ in range(60):
        k = gaussian_kernel(sigma, z.shape[0])
        a = interpolate_replace_nans(a, k, convolve=convolve_fft, boundary="wrap",
                                     min_wt=1e-6 * k.array.max())
        if not np.isnan(a).any():
            return a
        sigma *= 1.5
    raise RuntimeError("astropy FillVoids did not converge")


def cases(n, z, z2, dx, dy):
    """(operation, peer, run, restore) for one size."""
    import numpy as np
    from scipy import ndimage
    from astropy.convolution import convolve_fft

    work = z.copy()

    def restore():
        np.copyto(work, z)

    data = (z != 0).astype(np.float64)
    rho = np.ones_like(z)
    vx, vy, _ = numpy_gradient(z, dx, dy)
    out = []

    def add(op, peer, run, needs_restore=False):
        out.append((op, peer, run, restore if needs_restore else None))

    # numpy: the pixel-wise work and the copy bandwidth.
    add("Copy", "numpy", lambda: np.copyto(work, z))

    def np_add():
        work[...] += 0.5 * z2
    add("Add", "numpy", np_add, True)
    add("Add2", "numpy", lambda: 1.0 * z + (-1.0) * z2)

    def np_flood():
        lo, hi = 0.1 * n, 0.9 * n  # pixel centres (k + 0.5) inside [lo, hi]
        k0, k1 = math.ceil(lo - 0.5), math.floor(hi - 0.5)
        work[k0:k1 + 1, k0:k1 + 1] = 5.0
    add("Flood", "numpy", np_flood, True)

    def np_mask():
        work[z2 == 0] = 0.0
    add("Mask", "numpy", np_mask, True)

    def np_zero_suppress():
        below = (work < 8.4) & (work != 0)
        work[below] = 0.0
        return np.count_nonzero(below)
    add("ZeroSuppress", "numpy", np_zero_suppress, True)
    add("Correlation", "numpy", lambda: np.corrcoef(z.ravel(), z2.ravel())[0, 1])
    add("Gradient", "numpy", lambda: numpy_gradient(z, dx, dy))
    add("Divergence", "numpy", lambda: numpy_divergence(vx, vy, dx, dy))
    add("PoissonIter", "numpy", lambda: numpy_jacobi(work, rho, data, dx, dy), True)

    # scipy.ndimage and astropy.convolution: smoothing, resampling, cleaning.
    for sigma in (3, 10, 30):
        def sp_smear(sigma=sigma):
            w = (z != 0).astype(np.float64)
            num = ndimage.gaussian_filter(z * w, sigma, mode="wrap")
            den = ndimage.gaussian_filter(w, sigma, mode="wrap")
            with np.errstate(divide="ignore", invalid="ignore"):
                return num / den
        add(f"Smear_s{sigma}", "scipy", sp_smear)

        def ap_smear(sigma=sigma):
            a = np.where(z == 0, np.nan, z)
            return convolve_fft(a, gaussian_kernel(sigma, n), boundary="wrap",
                                nan_treatment="interpolate", normalize_kernel=True)
        add(f"Smear_s{sigma}", "astropy", ap_smear)
    add("FillVoids", "astropy", lambda: astropy_fill_voids(z))

    add("Shift", "scipy", lambda: ndimage.shift(z, (-5.7, 10.3), order=1, mode="constant", cval=0.0))

    def sp_rescale():
        m = round(n / 1.5)
        off = (n - m) // 2
        return ndimage.zoom(z[off:off + m, off:off + m], n / m, order=1, mode="constant", cval=0.0)
    add("Rescale", "scipy", sp_rescale)
    add("Rotate", "scipy",
        lambda: ndimage.rotate(z, 17, reshape=False, order=1, mode="constant", cval=0.0))

    def sp_resample(m, u0, v0):
        rows, cols = np.mgrid[0:m, 0:m]
        coords = np.array([rows + v0, cols + u0])
        return ndimage.map_coordinates(z, coords, order=1, mode="constant", cval=0.0)
    add("Fill", "scipy", lambda: sp_resample(n, 0.37, 0.61))
    add("Resize", "scipy",
        lambda: sp_resample(math.ceil(0.8 * n - 1e-3), 0.1 * n + 0.37, 0.1 * n + 0.61))

    def sp_despeckle():
        labels, count = ndimage.label(work != 0)
        sizes = np.bincount(labels.ravel())
        small = sizes <= 20
        small[0] = False
        work[small[labels]] = 0.0
        return count - np.count_nonzero(small[1:])
    add("Despeckle", "scipy", sp_despeckle, True)
    add("Despike", "scipy", lambda: ndimage.median_filter(z, size=7, mode="nearest"))
    return out


def run(args):
    sizes = [int(s) for s in args.sizes.split(",") if s]
    with open(args.out, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["operation", "size", "peer", "seconds", "reps", "calls"])
        for n in sizes:
            z, dx, dy = read_map(os.path.join(args.maps, f"z_{n}.map"))
            z2, _, _ = read_map(os.path.join(args.maps, f"z2_{n}.map"))
            for op, peer, fn, restore in cases(n, z, z2, dx, dy):
                seconds, reps, calls = measure(fn, restore)
                w.writerow([op, n, peer, f"{seconds:.9g}", reps, calls])
                f.flush()
                print(f"  {peer:8s} {op:14s} {n:5d}  {seconds * 1e3:10.3f} ms", flush=True)


# ---- the report -------------------------------------------------------------------------------

def read_ours(path):
    """{(operation, size): {"repeat": s, "first": s}} from Google Benchmark's JSON."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    with open(path) as f:
        doc = json.load(f)
    ours = {}
    for b in doc.get("benchmarks", []):
        parts = b.get("run_name", b["name"]).split("/")
        if len(parts) < 3 or b.get("error_occurred"):
            continue
        op, size, kind = parts[0], int(parts[1]), parts[2]
        seconds = b["real_time"] * scale[b.get("time_unit", "ns")]
        entry = ours.setdefault((op, size), {})
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                entry[kind] = seconds
        elif kind not in entry or kind == "first":
            entry.setdefault(kind, seconds)
    return ours


def read_peers(paths):
    peers = {}
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for row in csv.DictReader(f):
                peers[(row["operation"], int(row["size"]), row["peer"])] = float(row["seconds"])
    return peers


def fmt_ratio(r):
    if r is None:
        return "-"
    return f"{r:.2f}" if r < 10 else f"{r:.1f}" if r < 100 else f"{r:.0f}"


def fmt_seconds(s):
    if s is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale or unit == "us":
            return f"{s / scale:.3g} {unit}"


def report(args):
    ours = read_ours(args.ours)
    peers = read_peers(args.peers)
    ops = []
    for op, _ in ours:
        if op not in ops:
            ops.append(op)
    sizes = sorted({n for _, n in ours})

    # Our times with implicit multithreading: {threads: {(operation, size): seconds}}.
    mt = {}
    for run in args.mt or []:
        threads, path = run.split("=", 1)
        if os.path.exists(path):
            mt[int(threads)] = {k: v["repeat"] for k, v in read_ours(path).items() if "repeat" in v}
    mt_threads = sorted(mt)
    most = mt_threads[-1] if mt_threads else None
    scaling = [f"1T/{most}T", f"{most}T/gwy-mt"] if most else []
    header = (["operation", "size", "ours", "first call"] + [f"ours {t}T" for t in mt_threads] + PEERS +
              scaling + ["best 1T", "copy bw", "target"])
    rows, csv_rows = [], []
    for op in ops:
        for n in sizes:
            entry = ours.get((op, n))
            if not entry or "repeat" not in entry:
                continue
            t = entry["repeat"]
            ratios = {p: (t / peers[(op, n, p)]) if (op, n, p) in peers else None for p in PEERS}
            for p in PEERS:
                if ratios[p] is not None:
                    csv_rows.append([op, n, p, f"{t:.9g}", f"{peers[(op, n, p)]:.9g}", f"{ratios[p]:.4g}"])
            single = [peers[(op, n, p)] for p in SINGLE_THREADED_PEERS if (op, n, p) in peers]
            best = t / min(single) if single else None
            copy = ours.get(("Copy", n), {}).get("repeat")
            bandwidth = copy / t if op in SINGLE_PASS and copy else None
            verdicts = []
            if op == "Copy":
                pass  # the bandwidth reference itself
            elif n >= 1024:
                if best is not None:
                    verdicts.append("ok" if best <= 1.0 else "MISS peer")
                if bandwidth is not None and n >= 2048:
                    verdicts.append("ok bw" if bandwidth >= 0.3 else "MISS bw")
            for threads in mt_threads:
                if (op, n) in mt[threads]:
                    csv_rows.append([op, n, f"ours-mt{threads}", f"{t:.9g}", f"{mt[threads][(op, n)]:.9g}",
                                     f"{t / mt[threads][(op, n)]:.4g}"])
            if most:
                t_most = mt[most].get((op, n))
                gwy_mt = peers.get((op, n, "gwyddion-mt"))
                speedup = [t / t_most if t_most else None, t_most / gwy_mt if t_most and gwy_mt else None]
                if t_most and gwy_mt:
                    csv_rows.append([op, n, f"ours-mt{most}/gwyddion-mt", f"{t_most:.9g}", f"{gwy_mt:.9g}",
                                     f"{t_most / gwy_mt:.4g}"])
            else:
                speedup = []
            rows.append([op, str(n), fmt_seconds(t), fmt_seconds(entry.get("first"))] +
                        [fmt_seconds(mt[threads].get((op, n))) for threads in mt_threads] +
                        [fmt_ratio(ratios[p]) for p in PEERS] + [fmt_ratio(r) for r in speedup] +
                        [fmt_ratio(best), fmt_ratio(bandwidth), ", ".join(verdicts) or "-"])

    widths = [max(len(r[k]) for r in rows + [header]) for k in range(len(header))]
    line = lambda r: "  ".join(c.ljust(widths[k]) if k == 0 else c.rjust(widths[k]) for k, c in enumerate(r))
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))

    with open(args.out, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["operation", "size", "peer", "ours_s", "peer_s", "ratio"])
        w.writerows(csv_rows)


def main():
    warnings.simplefilter("ignore")
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("run")
    p.add_argument("maps")
    p.add_argument("out")
    p.add_argument("--sizes", default="256,1024,2048")
    p = sub.add_parser("report")
    p.add_argument("ours")
    p.add_argument("peers", nargs="*")
    p.add_argument("--out", required=True)
    p.add_argument("--mt", action="append", help="THREADS=ours.json: our times with implicit multithreading")
    args = parser.parse_args()
    run(args) if args.command == "run" else report(args)


if __name__ == "__main__":
    main()
