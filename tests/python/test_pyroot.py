"""Map2D from Python through PyROOT: load the library, wrap a TH2D, call members."""
import unittest

import ROOT

ROOT.gROOT.SetBatch(True)
if ROOT.gSystem.Load("libMap2D") < 0:
    raise RuntimeError("cannot load libMap2D (source build/env.sh first)")


def unit_map(name, nx, ny, value=None):
    h = ROOT.TH2D(name, "py", nx, 0, nx, ny, 0, ny)
    m = ROOT.Map2D(h)
    if value is not None:
        for i in range(1, nx + 1):
            for j in range(1, ny + 1):
                m.SetBinContent(i, j, value(i, j))
    return m


class Map2DFromPython(unittest.TestCase):
    def test_wraps_a_th2d(self):
        m = unit_map("wrapped", 3, 2, lambda i, j: 10 * i + j)
        self.assertIsInstance(m, ROOT.TH2D)
        self.assertEqual(m.GetBinContent(3, 2), 32)
        self.assertTrue(m.TestBit(ROOT.TH1.kNoStats))

    def test_constant_and_square(self):
        self.assertEqual(ROOT.Map2D.zunit2xy, 0.001)
        self.assertEqual(ROOT.sqr(-3), 9)

    def test_defaults_and_keywords(self):
        m = unit_map("kw", 4, 4)
        m.Flood(5)
        self.assertEqual(m.GetBinContent(1, 1), 5)
        self.assertEqual(m.GetBinContent(4, 4), 5)
        # Keyword arguments make PyROOT evaluate the other defaults as Python text.
        m.Flood(2, ylow=2.0)
        self.assertEqual(m.GetBinContent(1, 1), 5)
        self.assertEqual(m.GetBinContent(1, 3), 2)

    def test_combination_and_return_values(self):
        a = unit_map("a", 3, 3, lambda i, j: i + j)
        b = unit_map("b", 3, 3, lambda i, j: 1.0)
        result = a.Add(b, 2)
        self.assertEqual(a.GetBinContent(1, 1), 4)
        self.assertEqual(result.GetName(), "a")  # returns the map itself
        self.assertEqual(a.ZeroSuppress(5), 1)  # (i + j + 2) < 5 only at (1, 1)
        self.assertEqual(a.GetBinContent(1, 1), 0)

    def test_th2d_overloads_beside_the_librarys_members(self):
        m = unit_map("both", 3, 3, lambda i, j: 1.0)
        h = ROOT.TH2D("plain_h", "", 3, 0, 3, 3, 0, 3)
        h.SetBinContent(2, 2, 4.0)
        self.assertEqual(m.Fill(0.5, 0.5, 3.0), m.GetBin(1, 1))  # TH2D's Fill(x, y, w)
        self.assertEqual(m.GetBinContent(1, 1), 4.0)
        self.assertTrue(m.Add(h, 2.0))  # TH1's Add returns a bool
        self.assertEqual(m.GetBinContent(2, 2), 9.0)
        # A map argument reaches the library's members, positionally and by keyword: their
        # refusal of other bin counts is the library's line, and they return the map.
        other = unit_map("other_grid", 2, 2, lambda i, j: 1.0)
        for call in (lambda: m.Add(other, 2.0), lambda: m.Add(other, c=2.0), lambda: m.Add(map=other)):
            result = call()
            self.assertEqual(result.GetName(), "both")
        same = unit_map("same_grid", 3, 3, lambda i, j: 1.0)
        self.assertEqual(m.Add(map=same, c=-1.0).GetBinContent(3, 3), 0.0)
        self.assertEqual(m.Fill(map=same).GetBinContent(3, 3), 1.0)
        self.assertEqual(m.Normalize().GetName(), "both")

    def test_resize_returns_a_new_map(self):
        m = unit_map("surfpy", 10, 10, lambda i, j: i * j)
        r = m.Resize(2, 2, 6, 6)
        self.assertEqual(r.GetName(), "surfpy_r1")
        self.assertEqual(r.GetNbinsX(), 4)
        self.assertAlmostEqual(r.GetBinContent(1, 1), 9, places=9)

    def test_form_removal_and_height_parameters(self):
        # Two levels: a quarter of the pixels 3 above the rest, on a tilt that (1, 1) removes.
        m = unit_map("heights", 8, 6, lambda i, j: 10 + 0.5 * i - 0.25 * j + (3 if (i + j) % 4 == 0 else 0))
        self.assertEqual(m.RemovePolynomial().GetName(), "heights")  # degrees (1, 1) by default
        p = ROOT.Map2D.SurfaceParameters()
        self.assertEqual((p.n, p.Sq), (0, 0))
        p = m.HeightParameters()
        self.assertEqual(p.n, 48)
        self.assertEqual(type(p).__cpp_name__, "Map2D::SurfaceParameters")
        self.assertAlmostEqual(p.Sz, p.Sp + p.Sv, places=12)
        self.assertGreater(p.Ssk, 0)


if __name__ == "__main__":
    unittest.main()
