"""The map2d command: its pipeline equals the same operations called by hand, -j 4 gives the
same outputs as -j 1, a failing file is reported and skipped with a non-zero exit status.

Run by CTest (tools.map2d) in the build's environment; MAP2D_EXE names the command.
"""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import numpy as np
import ROOT

import map2d

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "python"))
from map2d_testing import ScratchTestCase, bits as pixels  # noqa: E402

EXE = os.environ.get("MAP2D_EXE", "map2d")
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data", "sample.xyz")


def run(*args):
    p = subprocess.run([EXE, *args], capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def data_pixels(m):
    return int(np.count_nonzero(map2d.to_numpy(m)))


class ResultFile:
    def __init__(self, path):
        self.file = ROOT.TFile.Open(path)

    def result(self, name):
        return self.file.Get(name)

    def input(self, name):
        return self.file.Get("input/" + name)

    def names(self):
        return sorted(k.GetName() for k in self.file.GetListOfKeys() if k.GetClassName() == "TH2D")

    def close(self):
        self.file.Close()


class Map2DCommand(ScratchTestCase):
    prefix = "map2d-cli-"

    def write_map(self, name, z, extent=(0, 6.4, 0, 4.8)):
        m = map2d.from_numpy(z, extent, name=name, title=name + ";x [mm];y [mm];z [um]")
        path = self.path(name + ".xyz")
        self.assertTrue(self.io.WriteXYZ(m, path))
        return path

    def assertSameMap(self, produced, expected):
        self.assertEqual(produced.GetNbinsX(), expected.GetNbinsX())
        self.assertEqual(produced.GetNbinsY(), expected.GetNbinsY())
        self.assertTrue(np.array_equal(pixels(produced), pixels(expected)))

    def test_pipeline_equals_the_operations_by_hand(self):
        out = self.path("pipeline.root")
        code, stdout, stderr = run("run", "--despeckle", "10", "--despike", "5,3", "--fill-voids", "--level",
                                   "--center", "--smear", "0.05,0.05", "--root", out, SAMPLE)
        self.assertEqual(code, 0, stderr)
        m = map2d.read(SAMPLE, name="sample")
        before = data_pixels(m)
        self.assertEqual(m.Despeckle(10), 1)
        spikes = m.Despike(5, 3)
        voids = m.GetNbinsX() * m.GetNbinsY() - data_pixels(m)
        m.FillVoids()
        filled = voids - (m.GetNbinsX() * m.GetNbinsY() - data_pixels(m))
        m.Level()
        m.Center()
        m.Smear(0.05, 0.05)
        results = ResultFile(out)
        self.assertSameMap(results.result("sample"), m)
        self.assertSameMap(results.input("sample"), map2d.read(SAMPLE))
        regions = ROOT.Map2D(m)
        self.assertEqual(
            stdout.splitlines()[0],
            f"[1/1] {SAMPLE}: 128 x 96 pixels, data {before} -> {data_pixels(m)}, voids filled {filled}, "
            f"spikes replaced {spikes}, regions {regions.Despeckle(0)}")
        results.close()

    def test_every_other_step_equals_its_operation(self):
        out = self.path("others.root")
        code, _, stderr = run("run", "--zero-suppress", "60", "--shift", "0.3,-0.2,1", "--rescale", "1.1,0.9,2",
                              "--rotate", "0,0,5", "--flood", "0,1,1,3,3", "--resize", "1,1,11,8", "--normalize",
                              "--root", out, SAMPLE)
        self.assertEqual(code, 0, stderr)
        m = map2d.read(SAMPLE, name="sample")
        m.ZeroSuppress(60)
        m.Shift(0.3, -0.2, 1)
        m.Rescale(1.1, 0.9, 2)
        m.Rotate(0, 0, 5, 1)
        m.Flood(0, 1, 1, 3, 3)
        resized = m.Resize(1, 1, 11, 8)
        ROOT.SetOwnership(resized, True)
        resized.Normalize()
        results = ResultFile(out)
        produced = results.result("sample")
        self.assertSameMap(produced, resized)
        self.assertEqual(produced.GetMaximum(), resized.GetMaximum())
        self.assertEqual(produced.GetXaxis().GetXmin(), resized.GetXaxis().GetXmin())
        results.close()

    def test_parallel_equals_serial(self):
        rng = np.random.default_rng(7)
        inputs = []
        for k in range(6):
            z = 50 + rng.normal(0, 0.5, size=(64, 48)) + np.linspace(0, 3, 64)[:, None]
            z[rng.random(z.shape) < 0.15] = np.nan  # voids
            z[10 + k, 20] += 30  # a spike
            inputs.append(self.write_map(f"m{k}", z))
        outputs = {}
        for jobs in ("1", "4"):
            d = self.path("j" + jobs)
            code, stdout, stderr = run("run", "--despike", "5,2", "--fill-voids", "--smear", "0.2", "--center",
                                       "--png", d, "--root", os.path.join(d, "r.root"), "-j", jobs, *inputs)
            self.assertEqual(code, 0, stderr)
            outputs[jobs] = (stdout, stderr, d)
        self.assertEqual(outputs["1"][0], outputs["4"][0])
        self.assertEqual(outputs["1"][1], outputs["4"][1])
        serial, parallel = ResultFile(outputs["1"][2] + "/r.root"), ResultFile(outputs["4"][2] + "/r.root")
        self.assertEqual(serial.names(), [f"m{k}" for k in range(6)])
        self.assertEqual(serial.names(), parallel.names())
        for name in serial.names():
            self.assertSameMap(parallel.result(name), serial.result(name))
            self.assertSameMap(parallel.input(name), serial.input(name))
            with open(os.path.join(outputs["1"][2], name + ".png"), "rb") as a, \
                    open(os.path.join(outputs["4"][2], name + ".png"), "rb") as b:
                self.assertEqual(a.read(), b.read(), name + ".png")
        self.assertEqual(serial.file.Get("summary").GetTitle(), parallel.file.Get("summary").GetTitle())
        serial.close()
        parallel.close()

    def test_threads_inside_each_map_give_the_serial_results(self):
        # Maps large enough for the transforms' passes to be split over ROOT's pool.
        rng = np.random.default_rng(11)
        inputs = []
        for k in range(2):
            z = 10 + rng.normal(0, 0.5, size=(200, 150)) + np.linspace(0, 3, 200)[:, None]
            z[rng.random(z.shape) < 0.2] = np.nan
            inputs.append(self.write_map(f"t{k}", z))
        outputs = {}
        for threads, jobs in (("1", "1"), ("4", "2")):
            out = self.path(f"threads{threads}.root")
            code, stdout, stderr = run("run", "--fill-voids", "--smear", "0.1,0.05", "--root", out,
                                       "--threads", threads, "-j", jobs, *inputs)
            self.assertEqual(code, 0, stderr)
            outputs[threads] = (stdout, out)
        self.assertEqual(outputs["1"][0], outputs["4"][0])
        serial, threaded = ResultFile(outputs["1"][1]), ResultFile(outputs["4"][1])
        for name in serial.names():
            self.assertSameMap(threaded.result(name), serial.result(name))
        serial.close()
        threaded.close()

    def test_jobs_times_threads_stay_within_the_cores(self):
        cores = os.cpu_count()
        z = np.arange(12.0).reshape(4, 3) + 1
        a = self.write_map("few", z)
        out = self.path("cut.root")
        code, _, stderr = run("run", "--center", "--root", out, "-j", "2", "--threads", str(cores), a)
        self.assertEqual(code, 0, stderr)
        fit = max(1, cores // 2)
        self.assertIn(f"map2d: -j 2 with --threads {cores} would run {2 * cores} threads on {cores} cores: "
                      f"{fit} threads per map (--oversubscribe runs {cores}).\n", stderr)
        code, _, stderr = run("run", "--center", "--root", out, "-j", "2", "--threads", str(cores),
                              "--oversubscribe", a)
        self.assertEqual(code, 0, stderr)
        self.assertNotIn("--oversubscribe runs", stderr)
        code, _, stderr = run("run", "--center", "--threads", "0", a)
        self.assertNotEqual(code, 0)
        self.assertIn("--threads needs a whole number from 1 to 256", stderr)

    def test_failing_files_are_skipped_and_the_exit_status_says_so(self):
        good = self.write_map("good", np.arange(12.0).reshape(4, 3) + 1)
        ragged = self.path("ragged.xyz")
        with open(ragged, "w") as f:
            f.write("0 0 1\n1 0\n")
        missing = self.path("missing.xyz")
        out = self.path("failing.root")
        for jobs in ("1", "2"):
            code, stdout, stderr = run("run", "--center", "--root", out, "-j", jobs, good, ragged, missing, good)
            self.assertEqual(code, 1)
            self.assertEqual(stdout.splitlines(), [
                f"[1/4] {good}: 4 x 3 pixels, data 12 -> 12, voids filled 0, spikes replaced 0, regions 1",
                f"[2/4] {ragged}: FAILED (not read)",
                f"[3/4] {missing}: FAILED (not read)",
                f"[4/4] {good}: 4 x 3 pixels, data 12 -> 12, voids filled 0, spikes replaced 0, regions 1",
                "map2d: 2 of 4 maps done, 2 failed",
            ])
            self.assertEqual(stderr.splitlines(), [
                f"Error in Map2D::ReadXYZ - {ragged}: line 2: expected 3 numbers, found 2.",
                f"Error in Map2D::ReadXYZ - {missing}: cannot be opened (No such file or directory).",
            ])
            results = ResultFile(out)
            self.assertEqual(results.names(), ["good", "good_2"])
            results.close()

    def test_reference_correlation(self):
        z = np.arange(1.0, 13.0).reshape(4, 3)
        a = self.write_map("a", z)
        b = self.write_map("b", z[:, ::-1] * 2)
        code, stdout, stderr = run("run", "--reference", b, a)
        self.assertEqual(code, 0, stderr)
        ma, mb = map2d.read(a), map2d.read(b)
        self.assertTrue(stdout.splitlines()[0].endswith(", correlation %.6f" % ma.Correlation(mb)))

    @staticmethod
    def heights_text(m):
        p = m.HeightParameters()
        return ", ".join("%s %s" % (k, "%.6g" % getattr(p, k)) for k in ("Sa", "Sq", "Ssk", "Sku", "Sp", "Sv", "Sz"))

    def test_remove_form_and_height_parameters(self):
        out = self.path("form.root")
        code, stdout, stderr = run("run", "--remove-form", "2,1", "--remove-form", "1", "--parameters", "--root", out,
                                   SAMPLE)
        self.assertEqual(code, 0, stderr)
        m = map2d.read(SAMPLE, name="sample")
        m.RemovePolynomial(2, 1)
        m.RemovePolynomial(1, 1)
        results = ResultFile(out)
        self.assertSameMap(results.result("sample"), m)
        results.close()
        self.assertTrue(stdout.splitlines()[0].endswith(", regions 5, " + self.heights_text(m)), stdout)
        code, stdout, stderr = run("info", SAMPLE)
        self.assertEqual(code, 0, stderr)
        self.assertEqual(stdout.splitlines()[1],
                         "  heights from their mean (ISO 25178-2): " + self.heights_text(map2d.read(SAMPLE)))
        code, _, stderr = run("run", "--remove-form", "1.5", SAMPLE)
        self.assertEqual((code, stderr.splitlines()[0]), (2, "map2d: --remove-form: whole degrees are needed"))

    def test_help_and_usage_errors(self):
        code, stdout, _ = run("--help")
        self.assertEqual(code, 0)
        self.assertIn("usage: map2d run", stdout)
        # The formats the help names are those the file library reads and writes by name.
        inputs = ("Inputs (by name): .xyz (x y z points on a regular grid), .root or file.root:name (a TH2),\n"
                  ".gwy or file.gwy:N (Gwyddion, channel N), .x3p (ISO 5436-2, in metres), any other name a\n"
                  "matrix of z (one line per row, the first at the lowest y) when --region is given or the\n"
                  "file names its region, else an XYZ list; - is standard input (text).\n")
        outputs = ("Output options of convert (the format by OUT's extension, in any case: .xyz, .root or\n"
                   "file.root:name, .gwy, .txt/.dat/.asc (a matrix), .csv (a matrix with commas), .png (the\n"
                   "map's picture), .x3p (lengths in metres); any other extension is an error):\n")
        self.assertIn("\n\n" + inputs + "\n", stdout)
        self.assertIn("\n\n" + outputs + "  --void-as-nan", stdout)
        lines = stdout.splitlines()
        for line in ["  --despike H[,R]          Despike(H, R): replace spikes higher than H (window 2R+1, R = 3)",
                     "  --fill-voids             FillVoids()",
                     "  --flood V[,X1,Y1,X2,Y2]  Flood(V, X1, Y1, X2, Y2) (no bounds: the whole map)",
                     "  -j N, --jobs N           process N maps at once, in N worker processes (each map's line",
                     "                           as soon as it and the maps before it are done)",
                     "  --region XMIN,XMAX,YMIN,YMAX   the region of matrix files (pixel edges)",
                     "  --format EXT             the format of OUT whatever its name (for - : xyz, txt or csv)"]:
            self.assertIn(line, lines)
        self.assertLess(lines.index("Outputs:"), lines.index("  --png DIR                a picture per map, before "
                                                             "and after (DIR/<name>.png)"))
        self.assertEqual(run("run", "-h", SAMPLE)[:2], (0, stdout))
        self.assertEqual(run("help")[:2], (0, stdout))
        for args, problem in [([], "no command given"),
                              (["frob"], "unknown command 'frob'"),
                              (["run", "--despeckle", "2.5", SAMPLE], "--despeckle: a whole number of pixels is needed"),
                              (["run", "--despike", "5,3.5", SAMPLE], "--despike: a whole number of pixels is needed"),
                              (["run", "--despike", "5,3,1", SAMPLE], "--despike takes 1 to 2 comma-separated numbers"),
                              (["run", "--rotate", "1,2", SAMPLE], "--rotate takes 3 comma-separated numbers"),
                              (["run", "--flood", "1,2", SAMPLE], "--flood takes a value alone or a value and four bounds"),
                              (["run", "--remove-form", "1,2.5", SAMPLE], "--remove-form: whole degrees are needed"),
                              (["run", "--smear", "x", SAMPLE], "--smear: 'x' is not a finite number"),
                              (["run", "--smear=1,", SAMPLE], "--smear: '' is not a finite number"),
                              (["run", "--fill-voids=1", SAMPLE], "--fill-voids takes no value"),
                              (["run", "--parameters=yes", SAMPLE], "--parameters takes no value"),
                              (["info", "--keep-nan=0", SAMPLE], "--keep-nan takes no value"),
                              (["info", "--top-row-first=no", SAMPLE], "--top-row-first takes no value"),
                              (["run", SAMPLE, "--png"], "--png needs a value"),
                              (["run", "--contrast", "x", SAMPLE], "--contrast needs a finite number"),
                              (["run", "-j", "0", SAMPLE], "-j needs a whole number from 1 to 256"),
                              (["run", "--jobs=257", SAMPLE], "--jobs needs a whole number from 1 to 256"),
                              (["run", "--threads", "2.5", SAMPLE], "--threads needs a whole number from 1 to 256"),
                              (["run", "-j=2", SAMPLE], "unknown option '-j=2'"),
                              (["run", "-png", "x", SAMPLE], "unknown option '-png'"),
                              (["info", "--region", "2,1,3,4", SAMPLE],
                               "--region needs XMIN,XMAX,YMIN,YMAX with XMIN < XMAX, YMIN < YMAX"),
                              (["info", "--region", "a", SAMPLE], "--region: 'a' is not a finite number"),
                              (["info", "--no-data", "x", SAMPLE], "--no-data needs a finite number"),
                              (["info", "--skip-rows", "1.5", SAMPLE], "--skip-rows needs a whole number of lines"),
                              (["info", "--units", "mm", SAMPLE], "--units needs XY,Z (for example mm,um)"),
                              (["convert", SAMPLE], "convert takes one input and one output file"),
                              (["run", "--frobnicate", SAMPLE], "unknown option '--frobnicate'"),
                              (["run", "--level"], "no input file given")]:
            code, stdout, stderr = run(*args)
            self.assertEqual(code, 2, args)
            self.assertEqual(stderr.splitlines(), ["map2d: " + problem, "(map2d --help shows the usage)"])

    def test_input_options_of_matrix_files(self):
        src = self.path("profiler.txt")
        with open(src, "w") as f:
            f.write("exported by a profiler\n1 2 3\n4 -999 6\n")
        code, stdout, stderr = run("info", "--region", "0,3,0,2", "--skip-rows", "1", "--no-data", "-999",
                                   "--units", "mm,um", src)
        self.assertEqual(code, 0, stderr)
        self.assertEqual(stdout.splitlines()[0], f"{src}: 'profiler', 3 x 2 pixels over x 0..3, y 0..2; 5 data pixels, "
                                                 "z 1..6; axes 'x [mm]', 'y [mm]', 'z [um]'")
        csv = self.path("profiler.csv")
        for flags, rows in [([], [[1, 2, 3], [4, np.nan, 6]]), (["--top-row-first"], [[4, np.nan, 6], [1, 2, 3]])]:
            code, _, stderr = run("convert", "--region=0,3,0,2", "--skip-rows=1", "--no-data=-999", "--void-as-nan",
                                  *flags, src, csv)
            self.assertEqual(code, 0, stderr)
            self.assertTrue(np.array_equal(np.loadtxt(csv, delimiter=","), np.array(rows), equal_nan=True), flags)
        with open(src, "w") as f:
            f.write("1 nan 3\n4 5 6\n")
        for flags, data in [([], 5), (["--keep-nan"], 6)]:
            code, stdout, stderr = run("info", "--region", "0,3,0,2", *flags, src)
            self.assertEqual(code, 0, stderr)
            self.assertIn(f"; {data} data pixels, z 1..6;", stdout.splitlines()[0])

    def test_inputs_named_like_a_work_map_or_a_results_entry_are_renamed(self):
        z = np.arange(1.0, 13.0).reshape(4, 3)
        work = [n.decode() if isinstance(n, bytes) else str(n) for n in ROOT.Map2D.WorkMapNames()]
        reserved = work + ["input", "summary", "pipeline"]
        inputs = [self.write_map(n, z) for n in reserved + ["plain", "mask_map"]]
        out = self.path("reserved.root")
        code, _, stderr = run("run", "--root", out, *inputs)
        self.assertEqual(code, 0, stderr)
        results = ResultFile(out)
        self.assertEqual(results.names(), sorted([n + "_map" for n in reserved] + ["plain", "mask_map_2"]))
        results.close()

    def test_convert(self):
        out = self.path("converted.root")
        code, stdout, stderr = run("convert", SAMPLE, out + ":surface")
        self.assertEqual(code, 0, stderr)
        back = map2d.read(out + ":surface")
        self.assertSameMap(back, map2d.read(SAMPLE))

    def test_resize_keeps_the_axis_titles(self):
        out = self.path("resized.root")
        code, _, stderr = run("run", "--resize", "1,1,11,8", "--png", self.path("resized"), "--root", out, SAMPLE)
        self.assertEqual(code, 0, stderr)
        results = ResultFile(out)
        produced = results.result("sample")
        self.assertEqual([produced.GetXaxis().GetTitle(), produced.GetYaxis().GetTitle(),
                          produced.GetZaxis().GetTitle()], ["x [mm]", "y [mm]", "z [#mum]"])
        results.close()

    def test_convert_chooses_the_format_by_the_extension(self):
        z = np.arange(1.0, 13.0).reshape(4, 3)
        z[1, 2] = np.nan
        src = self.write_map("fmt", z)
        csv = self.path("fmt.csv")
        code, _, stderr = run("convert", "--void-as-nan", src, csv)
        self.assertEqual(code, 0, stderr)
        # Rows along y, the lowest first; voids as nan.
        self.assertTrue(np.array_equal(np.loadtxt(csv, delimiter=","), z.T, equal_nan=True))
        upper = self.path("fmt.ROOT")
        code, _, stderr = run("convert", src, upper)
        self.assertEqual(code, 0, stderr)
        with open(upper, "rb") as f:
            self.assertEqual(f.read(4), b"root")
        code, stdout, stderr = run("convert", src, self.path("fmt.tiff"))
        self.assertEqual(code, 1)
        self.assertEqual(stdout, "")
        self.assertEqual(stderr.splitlines(), [
            f"Error in Map2D::Write - {self.path('fmt.tiff')}: unknown format '.tiff' "
            "(known: .xyz, .root, .gwy, .txt, .dat, .asc, .csv, .png, .x3p)."])

    def test_standard_input_and_output(self):
        src = self.write_map("stream", np.arange(1.0, 13.0).reshape(4, 3))
        with open(src) as f:
            text = f.read()
        p = subprocess.run([EXE, "convert", "-", "-", "--format", "csv"], input=text, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(np.array_equal(np.loadtxt(p.stdout.splitlines(), delimiter=","),
                                       np.arange(1.0, 13.0).reshape(4, 3).T))
        p = subprocess.run([EXE, "info", "-"], input=text, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith("-: 'stream', 4 x 3 pixels"), p.stdout)

    def test_gwyddion_units_channels_and_masks(self):
        if not self.io.GwySupported():
            self.skipTest("built without Gwyddion support")
        z = np.arange(1.0, 13.0).reshape(4, 3)
        src = self.write_map("gw", z)
        gwy = self.path("gw.gwy")
        code, _, stderr = run("convert", src, gwy)
        self.assertEqual(code, 0, stderr)
        code, stdout, stderr = run("info", "--gwy-mask-voids", gwy + ":0")
        self.assertEqual(code, 0, stderr)
        self.assertIn("4 x 3 pixels over x 0..0.0064, y 0..0.0048; 12 data pixels, z 1e-06..1.2e-05; "
                      "axes 'x [m]', 'y [m]', 'z [m]'", stdout)
        code, _, stderr = run("info", gwy + ":1")
        self.assertEqual(code, 1)
        self.assertEqual(stderr.splitlines(), [f"Error in Map2D::ReadGwy - {gwy}: has no channel 1 (its channels: 0)."])

    def test_version(self):
        code, stdout, _ = run("--version")
        self.assertEqual(code, 0)
        self.assertRegex(stdout, r"^map2d \d+\.\d+(\.\d+)? \(ROOT \d+\.\d+[./]\d+\)\n$")

    def test_parallel_lines_come_as_each_map_is_done(self):
        # The third map is standard input, which a worker waits on: the first two lines must
        # come while it waits (not at the end of a round), the third once it is given.
        a = self.write_map("early_a", np.arange(1.0, 13.0).reshape(4, 3))
        b = self.write_map("early_b", np.arange(2.0, 14.0).reshape(4, 3))
        with open(a) as f:
            text = f.read()
        p = subprocess.Popen([EXE, "run", "--center", "-j", "2", a, b, "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = [p.stdout.readline(), p.stdout.readline()]
            self.assertEqual([line.split(":")[0] for line in first], [f"[1/3] {a}", f"[2/3] {b}"])
            p.stdin.write(text)
            p.stdin.close()
            rest = p.stdout.read().splitlines()
            self.assertEqual(p.wait(timeout=120), 0, p.stderr.read())
        finally:
            if p.poll() is None:
                p.kill()
            p.stdout.close()
            p.stderr.close()
        self.assertEqual(rest, ["[3/3] -: 4 x 3 pixels, data 12 -> 12, voids filled 0, spikes replaced 0, regions 1",
                                "map2d: 3 of 3 maps done, 0 failed"])

    def test_progress_on_a_terminal(self):
        import pty
        inputs = [self.write_map(f"prog{k}", np.arange(1.0, 13.0).reshape(4, 3) + k) for k in range(3)]
        master, slave = pty.openpty()
        try:
            p = subprocess.run([EXE, "run", "--center", *inputs], stdout=subprocess.PIPE, stderr=slave, timeout=120)
            os.close(slave)
            slave = -1
            shown = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            if slave >= 0:
                os.close(slave)
            os.close(master)
        self.assertEqual(p.returncode, 0)
        # Cleared before each summary line, rewritten after it, cleared at the end.
        self.assertEqual(shown.decode(), "".join(f"\r\033[K\rmap2d: {k} of 3 maps done" for k in (1, 2, 3)) + "\r\033[K")
        # Not a terminal: no progress line.
        code, _, stderr = run("run", "--center", *inputs)
        self.assertEqual((code, stderr), (0, ""))


# Faults on demand, by file name, for the batch tests: opening a path holding "crash" crashes
# the process, "oom" runs it out of memory, "stall" makes it wait; reading a file whose path
# holds "eio" fails with EIO after the first block.
FAULTS = r"""
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
extern "C" int open(const char* path, int flags, ...)
{
   static auto real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
   va_list a;
   va_start(a, flags);
   const int mode = (flags & O_CREAT) ? va_arg(a, int) : 0;
   va_end(a);
   if (strstr(path, "crash")) raise(SIGSEGV);
   if (strstr(path, "oom")) throw std::bad_alloc();
   if (strstr(path, "stall")) sleep(60);
   return real(path, flags, mode);
}
extern "C" size_t fread(void* p, size_t size, size_t n, FILE* f)
{
   static auto real = (size_t (*)(void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fread");
   static int calls = 0;
   char link[64], path[4096];
   snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
   const ssize_t k = readlink(link, path, sizeof path - 1);
   if (k > 0 && (path[k] = 0, strstr(path, "eio")) && ++calls > 1) {
      errno = EIO;
      f->_flags |= _IO_ERR_SEEN;
      return 0;
   }
   return real(p, size, n, f);
}
"""


class BatchSafety(ScratchTestCase):
    """One case per way a file or a batch once lost data or reported success falsely."""

    prefix = "map2d-safety-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.shim = None
        compiler = shutil.which("c++") or shutil.which("g++")
        if compiler:
            src = os.path.join(cls.dir, "faults.cxx")
            with open(src, "w") as f:
                f.write(FAULTS)
            so = os.path.join(cls.dir, "faults.so")
            if subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", so, src, "-ldl"]).returncode == 0:
                cls.shim = so
        # A tiny file system, full after a few kilobytes, where the machine lets us mount one.
        cls.full = os.path.join(cls.dir, "full")
        os.mkdir(cls.full)
        cls.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48k", "tmpfs", cls.full],
                                     capture_output=True).returncode == 0

    @classmethod
    def tearDownClass(cls):
        if cls.mounted:
            subprocess.run(["umount", cls.full])
        super().tearDownClass()

    def write_map(self, name, nx=32, ny=24, seed=1):
        z = 50 + np.random.default_rng(seed).normal(0, 1, size=(nx, ny))
        z[3:6, 4:7] = np.nan
        m = map2d.from_numpy(z, (0, nx / 10, 0, ny / 10), name=name, title=name)
        path = self.path(name + ".xyz")
        self.assertTrue(self.io.WriteXYZ(m, path))
        return path

    def faulty(self, *args, **kw):
        if not self.shim:
            self.skipTest("no C++ compiler for the fault shim")
        env = dict(os.environ, LD_PRELOAD=self.shim)
        p = subprocess.run([EXE, *args], capture_output=True, text=True, timeout=120, env=env, **kw)
        return p.returncode, p.stdout, p.stderr

    def limited(self, *args):
        """Runs with outputs on a full disk: the tiny tmpfs with 8 kB left, or else a file-size limit of 8 kB."""
        import resource
        limit = None if self.mounted else (lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192)))
        p = subprocess.run([EXE, *args], capture_output=True, text=True, timeout=120, preexec_fn=limit)
        return p.returncode, p.stdout, p.stderr

    def target(self, name):
        return os.path.join(self.full if self.mounted else self.dir, name)

    def bytes_of(self, path):
        with open(path, "rb") as f:
            return f.read()

    def assertNoTemporaries(self, folder):
        self.assertEqual([n for n in os.listdir(folder) if ".tmp-" in n], [])

    def test_damaged_array_counts(self):
        path = self.path("count.root")
        f = ROOT.TFile(path, "RECREATE")
        h = ROOT.TH2D("h", "", 10, 0, 1, 8, 0, 1)
        h.fN = 4
        h.Write()
        h.fN = 120
        f.Close()
        for cmd in (["info", path], ["convert", path, self.path("leak.txt")]):
            code, stdout, stderr = run(*cmd)
            self.assertEqual((code, stdout), (1, ""))
            self.assertEqual(stderr.splitlines(),
                             [f"Error in Map2D::ReadROOT - {path}: 'h' is damaged: it holds 4 cells where its axes "
                              "need 120."])
        self.assertFalse(os.path.exists(self.path("leak.txt")))

    def test_patched_declared_grid_is_refused_at_once(self):
        path = self.path("grid.xyz")
        with open(path, "w") as f:
            f.write("# grid: 134217728 0 1 1 0 1\n0.5 0.5 1\n")
        code, _, stderr = run("info", path)
        self.assertEqual(code, 1)
        self.assertEqual(stderr.splitlines(), [
            f"Error in Map2D::ReadXYZ - {path}: a grid of 134217728 x 1 pixels needs 402653190 cells with its "
            "outside ring, beyond the limit of 2^27 + 2^17 (134348800)."])

    def test_dev_zero_as_gwy(self):
        link = self.path("zero.gwy")
        os.symlink("/dev/zero", link)
        code, _, stderr = run("info", link)
        self.assertEqual(code, 1)
        why = "is a device, not a regular file." if self.io.GwySupported() else \
            "this build has no Gwyddion support (libgwyddion was not found when it was built)."
        self.assertEqual(stderr.splitlines(), [f"Error in Map2D::ReadGwy - {link}: {why}"])

    def test_read_error_is_no_end_of_file(self):
        x, y = np.meshgrid(np.arange(256), np.arange(256), indexing="ij")
        path = self.path("eio.xyz")
        np.savetxt(path, np.column_stack([x.ravel(), y.ravel(), 1.0 + x.ravel()]), fmt="%d %d %.6f")
        for cmd in (["info", path], ["convert", path, self.path("eio-out.txt")]):
            code, stdout, stderr = self.faulty(*cmd)
            self.assertEqual((code, stdout), (1, ""))
            self.assertRegex(stderr, rf"^Error in Map2D::ReadXYZ - {path}: line \d+: read error "
                                     r"\(Input/output error\)\.\n$")
        self.assertFalse(os.path.exists(self.path("eio-out.txt")))

    def test_full_disk_fails_and_keeps_the_old_files(self):
        inputs = [self.write_map(f"d{k}", 48, 32, seed=k) for k in range(6)]
        results, converted = self.target("r.root"), self.target("x.root")
        for old in (results, converted):
            with open(old, "w") as f:
                f.write("previous")
        if self.mounted:  # leave 8 kB
            fd = os.open(self.target("filler"), os.O_WRONLY | os.O_CREAT)
            try:
                while os.write(fd, b"\1" * 4096) > 0:
                    pass
            except OSError:
                pass
            os.close(fd)
            os.truncate(self.target("filler"), max(0, os.path.getsize(self.target("filler")) - 8192))
        code, stdout, stderr = self.limited("run", "--fill-voids", "--root", results, *inputs)
        self.assertEqual(code, 1, stdout + stderr)
        self.assertIn(f"map2d: writing {results} failed (is the disk full?); it is left as it was.", stderr)
        code, stdout, stderr = self.limited("convert", inputs[0], converted)
        self.assertEqual(code, 1)
        for old in (results, converted):
            self.assertEqual(self.bytes_of(old), b"previous")
        pictures = self.target("png")
        code, stdout, stderr = self.limited("run", "--png", pictures, *inputs)
        self.assertEqual(code, 1)
        self.assertNotIn("map2d: 6 of 6 maps done, 0 failed", stdout)
        for name in os.listdir(pictures):  # the pictures written are whole
            self.assertTrue(self.bytes_of(os.path.join(pictures, name)).endswith(b"IEND\xaeB`\x82"), name)
        self.assertNoTemporaries(os.path.dirname(results))
        self.assertNoTemporaries(pictures)

    def test_crash_on_one_map_is_one_failed_line(self):
        a, b = self.write_map("a"), self.write_map("b", seed=2)
        for bad, sig in (("crash", 11), ("oom", 6)):
            broken = self.path(bad + ".xyz")
            shutil.copy(a, broken)
            out = self.path(f"results-{sig}.root")
            for jobs in ("1", "2"):
                code, stdout, _ = self.faulty("run", "--center", "--root", out, "-j", jobs, a, broken, b)
                self.assertEqual(code, 1)
                lines = stdout.splitlines()
                self.assertEqual(lines[1], f"[2/3] {broken}: FAILED (its worker process ended on signal {sig})")
                self.assertEqual(lines[3], "map2d: 2 of 3 maps done, 1 failed")
                results = ResultFile(out)
                self.assertEqual(results.names(), ["a", "b"])
                results.close()

    def test_outputs_never_overwrite_inputs(self):
        src = self.path("self.root")
        self.assertEqual(run("convert", self.write_map("s"), src)[0], 0)
        before = self.bytes_of(src)
        for cmd in (["run", "--root", src, src], ["run", "--root", src, src + ":s"], ["convert", src, src]):
            code, stdout, stderr = run(*cmd)
            self.assertEqual(code, 1)
            self.assertEqual(stderr.splitlines()[-1].split(" is the input ")[0], f"map2d: the output {src}")
            self.assertEqual(self.bytes_of(src), before)
        # A key added to a ROOT file keeps the others.
        keyed = self.path("keys.root")
        run("convert", self.write_map("k1"), keyed + ":first")
        run("convert", self.write_map("k2"), keyed + ":second")
        self.assertEqual(run("info", keyed + ":first", keyed + ":second")[0], 0)

    def test_two_concurrent_batches_do_not_mix(self):
        inputs = [self.write_map(f"c{k}", 64, 48, seed=k) for k in range(6)]
        alone = {}
        for tag, step in (("A", "--center"), ("B", "--level")):
            d = self.path("alone" + tag)
            self.assertEqual(run("run", step, "--png", d, "--root", os.path.join(d, "r.root"), *inputs)[0], 0)
            alone[tag] = {n: self.bytes_of(os.path.join(d, n)) for n in os.listdir(d) if n.endswith(".png")}
        shared = self.path("shared")
        procs = [subprocess.Popen([EXE, "run", step, "--png", shared, "--root", os.path.join(shared, "r.root"),
                                   *inputs], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for step in ("--center", "--level")]
        for p in procs:
            self.assertEqual(p.wait(timeout=300), 0, p.stderr.read())
            p.stderr.close()
        for name in alone["A"]:
            self.assertIn(self.bytes_of(os.path.join(shared, name)), (alone["A"][name], alone["B"][name]), name)
        f = ROOT.TFile.Open(os.path.join(shared, "r.root"))
        self.assertIn(f.Get("pipeline").GetTitle(), ("--center", "--level"))
        f.Close()
        self.assertNoTemporaries(shared)

    def test_signals_stop_the_batch_and_keep_the_previous_results(self):
        a, b = self.write_map("sa"), self.write_map("sb", seed=3)
        stall = self.path("stall.xyz")
        shutil.copy(a, stall)
        out = self.path("signalled.root")
        with open(out, "w") as f:
            f.write("previous")
        if not self.shim:
            self.skipTest("no C++ compiler for the fault shim")
        for sig, name, status in ((signal.SIGINT, "SIGINT", 130), (signal.SIGTERM, "SIGTERM", 143)):
            p = subprocess.Popen([EXE, "run", "--center", "--root", out, a, stall, b], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=dict(os.environ, LD_PRELOAD=self.shim))
            self.assertTrue(p.stdout.readline().startswith(f"[1/3] {a}: "))
            p.send_signal(sig)  # while the second map is in hand
            started = time.monotonic()
            self.assertEqual(p.wait(timeout=30), status)
            self.assertLess(time.monotonic() - started, 20)
            partial = self.path("signalled.partial.root")
            self.assertEqual(p.stderr.read().splitlines(), [
                f"map2d: stopped by {name} after 1 of 3 maps; {out} is as it was, the finished maps are in {partial}."])
            p.stdout.close()
            p.stderr.close()
            self.assertEqual(self.bytes_of(out), b"previous")
            f = ROOT.TFile.Open(partial)
            self.assertEqual([k.GetName() for k in f.GetListOfKeys()], ["input", "sa", "pipeline", "summary"])
            self.assertTrue(f.Get("summary").GetTitle().endswith(f"stopped by {name} after 1 of 3 maps\n"))
            f.Close()
            self.assertNoTemporaries(self.dir)

    def test_fifos_are_refused_not_waited_for(self):
        fifo = self.path("fifo.xyz")
        os.mkfifo(fifo)
        good = self.write_map("f")
        code, _, stderr = run("info", fifo)
        self.assertEqual((code, stderr), (1, f"Error in Map2D::ReadXYZ - {fifo}: is a FIFO, not a regular file.\n"))
        code, stdout, _ = run("run", "-j", "2", fifo, good)
        self.assertEqual(code, 1)
        self.assertEqual(stdout.splitlines()[0], f"[1/2] {fifo}: FAILED (not read)")

    def test_nul_bytes_and_escapes(self):
        nul = self.path("nul.xyz")
        with open(nul, "wb") as f:
            f.write(b"0 0 1\x002\n1 0 1\n")
        code, _, stderr = run("info", nul)
        self.assertEqual((code, stderr), (1, f"Error in Map2D::ReadXYZ - {nul}: line 1: '1?2' is not a number.\n"))
        esc = self.path("esc.xyz")
        with open(esc, "wb") as f:
            f.write(b"# title: evil\x1b[2Jtitle;x \x07;y;z\n0 0 1\n1 0 2\n")
        code, stdout, _ = run("info", esc)
        self.assertEqual(code, 0)
        self.assertTrue(stdout.startswith(f"{esc}: 'evil\\x1b[2Jtitle', 2 x 1 pixels"), stdout)
        self.assertIn("axes 'x \\x07', 'y', 'z'", stdout)

    def test_an_operation_error_fails_its_map(self):
        good = self.write_map("op")
        code, stdout, stderr = run("run", "--rescale", "0,0", good)
        self.assertEqual(code, 1)
        self.assertEqual(stdout.splitlines(), [f"[1/1] {good}: FAILED (--rescale 0,0 reported an error)",
                                               "map2d: 0 of 1 maps done, 1 failed"])
        self.assertTrue(stderr.startswith("Error in Map2D::Rescale - "), stderr)


if __name__ == "__main__":
    unittest.main()
