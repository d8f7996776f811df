"""The map2d command: its pipeline equals the same operations called by hand, -j 4 gives the
same outputs as -j 1, a failing file is reported and skipped with a non-zero exit status.

Run by CTest (tools.map2d) in the build's environment; MAP2D_EXE names the command.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
import ROOT

import map2d

EXE = os.environ.get("MAP2D_EXE", "map2d")
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data", "sample.xyz")


def run(*args):
    p = subprocess.run([EXE, *args], capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def pixels(h):
    """Every bin of a histogram, the outside ring included, as raw bits."""
    return np.frombuffer(h.GetArray(), dtype=np.float64, count=h.GetNcells()).copy().view(np.uint64)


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


class Map2DCommand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Maps made here belong to Python, never to a file opened meanwhile (which would
        # delete them when closed): as in the command itself.
        ROOT.TH1.AddDirectory(False)
        cls.io = map2d.load_io()
        cls.dir = tempfile.mkdtemp(prefix="map2d-cli-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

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
        for args, problem in [(["run", "--despeckle", "2.5", SAMPLE], "--despeckle: a whole number of pixels is needed"),
                              (["run", "--smear", "x", SAMPLE], "--smear: 'x' is not a finite number"),
                              (["run", "--frobnicate", SAMPLE], "unknown option '--frobnicate'"),
                              (["run", "--level"], "no input file given")]:
            code, stdout, stderr = run(*args)
            self.assertEqual(code, 2)
            self.assertEqual(stderr.splitlines()[0], "map2d: " + problem)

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


if __name__ == "__main__":
    unittest.main()
