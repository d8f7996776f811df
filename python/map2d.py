"""numpy and Map2D: maps from 2-D arrays and back, and the file readers from Python.

    import numpy as np, map2d
    m = map2d.from_numpy(z, extent=(0, 12.8, 0, 9.6), name="surf")   # z[i, j], x first
    z = map2d.to_numpy(m)                    # a view on the map's own pixels, no copy
    z = map2d.to_numpy(m, nan_voids=True)    # a copy with NaN at the voids
    m = map2d.read("data/sample.xyz")        # any format Map2DIO reads (needs libMap2DIO)
    map2d.write(m, "out/sample.csv")         # any format Map2DIO writes, by the extension

Layout. A map's pixel (i, j) (x bin i, y bin j, both from 1) is element [i - 1, j - 1]: the
array is indexed x first, as ROOT's own histogram pythonization (the Unified Histogram
Interface, ``TH2D.values()``) gives it; this module builds on that view rather than copying.
With ``order="yx"`` arrays are indexed [j - 1, i - 1] instead (rows along y, the lowest y
first, as an image shown with ``origin="lower"``).

Voids. A pixel holding 0 is a void. ``from_numpy`` turns NaN into voids (unless
``nan_is_void=False``), and so are the masked elements of a numpy masked array; ``to_numpy``
gives voids as 0 (the view) or as NaN (a copy).

Errors. ``read`` and ``write`` raise ``Map2DError`` carrying the library's own error line
("Error in Map2D::ReadXYZ - a.xyz: line 3: ..."), which then is not printed: while they run,
the process's standard error (file descriptor 2) goes to a capture, and what it caught is
passed on when the call succeeds.

A view shares the map's memory: keep the map alive while the view is in use.
"""

import ctypes
import inspect
import os
import sys
import tempfile

import numpy as np
import ROOT

MAX_PIXELS = 1 << 27  # the library's limit on a map's size

_HERE = os.path.dirname(os.path.abspath(__file__))
_libc = ctypes.CDLL(None)  # fflush, so that C streams are flushed around a capture of them


class Map2DError(RuntimeError):
    """A reader or writer failed; the message is the library's error line."""


def _values_take_writable():
    # ROOT 6.40's values() takes writable= and gives a read-only view by default; 6.38's takes
    # no argument and gives a writable view.
    try:
        return "writable" in inspect.signature(ROOT.TH2D.values).parameters
    except (TypeError, ValueError):
        return False


def _pixels(m, writable):
    """ROOT's view on the pixels of m (values()), writable only when asked for."""
    if _values_take_writable():
        return m.values(writable=writable)
    view = m.values()
    if not writable:
        view = view.view()
        view.flags.writeable = False
    return view


def _load_library():
    if not hasattr(ROOT, "Map2D") or ROOT.gROOT.GetClass("Map2D") is None:
        ROOT.gSystem.Load("libMap2D")
    return ROOT.Map2D


class _NoDirectory:
    """Maps made here are registered in no ROOT directory (Python owns them)."""

    def __enter__(self):
        self.status = ROOT.TH1.AddDirectoryStatus()
        ROOT.TH1.AddDirectory(False)

    def __exit__(self, *exc):
        ROOT.TH1.AddDirectory(self.status)


def _check_extent(extent):
    try:
        xmin, xmax, ymin, ymax = (float(v) for v in extent)
    except (TypeError, ValueError):
        raise ValueError("extent must be (xmin, xmax, ymin, ymax)") from None
    if not all(np.isfinite(v) for v in (xmin, xmax, ymin, ymax)) or not (xmin < xmax and ymin < ymax):
        raise ValueError(f"extent {tuple(extent)} must be finite, with xmin < xmax and ymin < ymax")
    return xmin, xmax, ymin, ymax


def _xy(z, order):
    if order == "xy":
        return z
    if order == "yx":
        return z.T
    raise ValueError(f"order must be 'xy' or 'yx', not {order!r}")


def from_numpy(z, extent, name="map", title="", order="xy", nan_is_void=True):
    """A new Map2D holding the 2-D array z over extent = (xmin, xmax, ymin, ymax), the outer
    edges of the pixels (as matplotlib's ``imshow`` extent).

    z is indexed [i, j] (order "xy") or [j, i] (order "yx"); its values are converted to double.
    NaN values become voids unless nan_is_void is False; zeros are voids in any case. The map
    is registered in no directory and is owned by Python. The masked elements of a numpy masked
    array become voids whatever they hold. A shape of more than 2^27 pixels is refused before
    anything is allocated.
    """
    arr = np.asanyarray(z)
    mask = np.ma.getmaskarray(arr) if np.ma.isMaskedArray(arr) else None
    arr = np.ma.getdata(arr)
    if arr.ndim != 2:
        raise ValueError(f"z must be a 2-D array, not {arr.ndim}-D")
    xy = _xy(arr, order)
    nx, ny = xy.shape
    if nx < 1 or ny < 1:
        raise ValueError("z has no pixels")
    if nx * ny > MAX_PIXELS:
        raise ValueError(f"{nx} x {ny} pixels exceed the limit of 2^27 ({MAX_PIXELS})")
    xmin, xmax, ymin, ymax = _check_extent(extent)
    Map2D = _load_library()
    with _NoDirectory():
        m = Map2D()
    m.SetName(name)
    m.SetTitle(title)
    m.SetBins(nx, xmin, xmax, ny, ymin, ymax)
    m.SetDirectory(ROOT.nullptr)
    values = xy.astype(np.float64, copy=False)
    if nan_is_void:
        values = np.where(np.isnan(values), 0.0, values)
    if mask is not None:
        values = np.where(_xy(mask, order), 0.0, values)
    _pixels(m, writable=True)[...] = values
    # What SetBinContent would have left: cached sums cleared, one entry per data pixel.
    m.PutStats(np.zeros(ROOT.TH1.kNstat))
    m.SetEntries(float(np.count_nonzero(values)))
    return m


def to_numpy(m, nan_voids=False, order="xy", writable=False):
    """The pixels of map m as a numpy array, shape (nx, ny) for order "xy", (ny, nx) for "yx".

    Without nan_voids the array is a view on the map's own memory (ROOT's ``values()``), no
    copy: voids read as 0, and with writable=True assignments go straight into the map. With
    nan_voids it is a new array holding NaN at the voids (and writable has no effect on m).
    """
    view = _xy(_pixels(m, writable=writable and not nan_voids), order)
    if not nan_voids:
        return view
    return np.where(view == 0, np.nan, view)


def extent(m):
    """(xmin, xmax, ymin, ymax): the outer edges of the map's pixels."""
    ax, ay = m.GetXaxis(), m.GetYaxis()
    return ax.GetXmin(), ax.GetXmax(), ay.GetXmin(), ay.GetXmax()


def centres(m):
    """The pixel centres along x and along y, as two arrays."""
    xmin, xmax, ymin, ymax = extent(m)
    nx, ny = m.GetNbinsX(), m.GetNbinsY()
    wx, wy = (xmax - xmin) / nx, (ymax - ymin) / ny
    return (np.arange(1, nx + 1) - 0.5) * wx + xmin, (np.arange(1, ny + 1) - 0.5) * wy + ymin


def load_io():
    """The Map2DIO namespace (file readers and writers), loaded on first use."""
    if not hasattr(ROOT, "Map2DIO"):
        _load_library()
        include = os.path.join(_HERE, os.pardir, "tools", "io")
        ROOT.gInterpreter.AddIncludePath(os.path.abspath(include))
        if ROOT.gSystem.Load("libMap2DIO") < 0:
            raise RuntimeError("libMap2DIO cannot be loaded (source build/env.sh first)")
        ROOT.gInterpreter.Declare('#include "Map2DIO.h"')
    return ROOT.Map2DIO


class _Messages:
    """Catches what the library writes to standard error (file descriptor 2, the reader's
    child processes included) while it lives; the text is in .text afterwards."""

    def __enter__(self):
        sys.stderr.flush()
        _libc.fflush(None)
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        _libc.fflush(None)
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode("utf-8", "replace")
        self.file.close()


def _set_fields(target, options, kind):
    for key, value in options.items():
        if not hasattr(target, key):
            raise TypeError(f"unknown {kind} option {key!r}")
        setattr(target, key, value)


def _outcome(ok, messages):
    """Raises Map2DError with the library's message after a failure; passes other messages on."""
    if not ok:
        raise Map2DError(messages.text.strip() or "failed without a message")
    if messages.text:
        sys.stderr.write(messages.text)


def read(file, **options):
    """A map read from file by Map2DIO.Read (any format it knows), owned by Python. Keyword
    options are the fields of Map2DIO::ReadOptions (name, title, nanIsVoid, hasNoData, noData,
    topRowFirst, maskIsVoid, skipRows); region=(xmin, xmax, ymin, ymax) gives the region of a
    matrix file. Raises Map2DError with the reader's error line when the file cannot be read."""
    io = load_io()
    opts = io.ReadOptions()
    region = options.pop("region", None)
    _set_fields(opts, options, "read")
    r = None
    if region is not None:
        r = io.Region()
        r.xmin, r.xmax, r.ymin, r.ymax = _check_extent(region)
    with _Messages() as messages:
        m = io.Read(file, opts, r) if r is not None else io.Read(file, opts)
    _outcome(bool(m), messages)
    ROOT.SetOwnership(m, True)
    return m


def write(m, file, **options):
    """Writes map m by Map2DIO.Write: the format by the file's extension (in any case): .xyz,
    .root or file.root:name, .gwy, .txt/.dat/.asc (a matrix), .csv (a matrix with commas), .png
    (the map's picture), .x3p (ISO 5436-2, lengths in metres). Keyword options are the fields of Map2DIO::WriteOptions (voidText,
    header, topRowFirst, separator, format); void_as_nan=True writes voids as "nan" in text
    files. Raises Map2DError with the writer's error line when the file cannot be written."""
    io = load_io()
    opts = io.WriteOptions()
    if options.pop("void_as_nan", False):
        opts.voidText = "nan"
    _set_fields(opts, options, "write")
    with _Messages() as messages:
        ok = io.Write(m, file, opts)
    _outcome(ok, messages)
