"""The numpy bridge (python/map2d.py): maps from arrays and back, bit for bit, without copying
where ROOT's own histogram view allows it."""

import unittest

import numpy as np
import ROOT

import map2d


def awkward():
    """A 5 x 3 array (x first) with a NaN, a zero, negative and subnormal values."""
    z = np.array([[1.5, -2.0, 0.0], [np.nan, 3.25, -1e-300], [5e-324, 7.0, 8.0],
                  [-9.5, 10.0, 11.0], [12.0, 13.0, -14.0]])
    return z


class FromNumpy(unittest.TestCase):
    def test_pixels_extent_and_voids(self):
        z = awkward()
        m = map2d.from_numpy(z, (-1.3, 0.1, 2.0 / 3.0, 5.1), name="a", title="t;x [mm];y;z")
        self.assertEqual((m.GetNbinsX(), m.GetNbinsY()), (5, 3))
        self.assertEqual(map2d.extent(m), (-1.3, 0.1, 2.0 / 3.0, 5.1))
        for i in range(5):
            for j in range(3):
                expected = 0.0 if np.isnan(z[i, j]) else z[i, j]
                self.assertEqual(np.float64(m.GetBinContent(i + 1, j + 1)).tobytes(), np.float64(expected).tobytes())
        # The outside ring stays void; the statistics count the data pixels (13 of 15).
        ring = np.frombuffer(m.GetArray(), dtype=np.float64, count=m.GetNcells()).reshape((7, 5), order="F")
        self.assertEqual(np.count_nonzero(ring[[0, -1], :]) + np.count_nonzero(ring[:, [0, -1]]), 0)
        self.assertEqual(m.GetEntries(), 13)
        self.assertEqual(m.GetName(), "a")
        self.assertEqual(m.GetXaxis().GetTitle(), "x [mm]")
        self.assertFalse(m.GetDirectory())

    def test_nan_kept_on_request(self):
        m = map2d.from_numpy(awkward(), (0, 5, 0, 3), nan_is_void=False)
        self.assertTrue(np.isnan(m.GetBinContent(2, 1)))

    def test_rows_along_y(self):
        z = awkward()
        a = map2d.from_numpy(z, (0, 5, 0, 3))
        b = map2d.from_numpy(z.T, (0, 5, 0, 3), order="yx")
        self.assertTrue(np.array_equal(map2d.to_numpy(a), map2d.to_numpy(b)))
        self.assertEqual(b.GetBinContent(5, 3), -14.0)

    def test_masked_elements_become_voids(self):
        z = np.ma.masked_array(awkward(), mask=np.zeros((5, 3), dtype=bool))
        z.mask[0, 1] = z.mask[4, 2] = True
        for order, arr in (("xy", z), ("yx", z.T)):
            m = map2d.from_numpy(arr, (0, 5, 0, 3), order=order)
            expected = np.where(np.isnan(awkward()), 0.0, awkward())
            expected[0, 1] = expected[4, 2] = 0.0
            self.assertTrue(np.array_equal(map2d.to_numpy(m), expected), order)
            self.assertEqual(m.GetEntries(), 11)
        # A masked NaN is a void even where NaN is kept as data.
        kept = map2d.from_numpy(np.ma.masked_invalid(awkward()), (0, 5, 0, 3), nan_is_void=False)
        self.assertEqual(kept.GetBinContent(2, 1), 0.0)

    def test_bad_input_is_refused(self):
        cases = [
            (np.zeros(4), (0, 1, 0, 1), "z must be a 2-D array, not 1-D"),
            (np.zeros((0, 3)), (0, 1, 0, 1), "z has no pixels"),
            (np.zeros((2, 2)), (0, 1, 1, 1), "extent (0, 1, 1, 1) must be finite, with xmin < xmax and ymin < ymax"),
            (np.zeros((2, 2)), (0, np.inf, 0, 1), "extent (0, inf, 0, 1) must be finite, with xmin < xmax and ymin < ymax"),
            # A broadcast view: no memory behind it, refused before the map is made.
            (np.broadcast_to(1.0, (1 << 14, (1 << 13) + 1)), (0, 1, 0, 1),
             "16384 x 8193 pixels exceed the limit of 2^27 (134217728)"),
        ]
        for z, extent, message in cases:
            with self.assertRaises(ValueError) as caught:
                map2d.from_numpy(z, extent)
            self.assertEqual(str(caught.exception), message)


class ToNumpy(unittest.TestCase):
    def setUp(self):
        self.m = map2d.from_numpy(awkward(), (0, 5, 0, 3), name="v")

    def test_view_shares_the_maps_memory(self):
        view = map2d.to_numpy(self.m)
        self.assertEqual(view.shape, (5, 3))
        self.assertFalse(view.flags.writeable)
        # The view starts at pixel (1, 1) of the map's own array: element 1 + (nx + 2) * 1.
        base = np.frombuffer(self.m.GetArray(), dtype=np.float64, count=self.m.GetNcells())
        self.assertTrue(np.shares_memory(view, base))
        self.assertEqual(view.__array_interface__["data"][0], base.__array_interface__["data"][0] + 8 * (1 + 7))
        writable = map2d.to_numpy(self.m, writable=True)
        writable[3, 2] = 42.0
        self.assertEqual(self.m.GetBinContent(4, 3), 42.0)
        self.assertEqual(view[3, 2], 42.0)

    def test_views_held_across_every_operation_show_the_result(self):
        # A view taken before an operation stays on the map's own pixels: it shows the result,
        # and maps made afterwards never take its memory over.
        def disc(nx, ny, scale):
            z = np.zeros((nx, ny))
            for i in range(nx):
                for j in range(ny):
                    if (i - nx / 2) ** 2 + (j - ny / 2) ** 2 < (nx / 3) ** 2:
                        z[i, j] = scale * (1 + 0.25 * i + 0.125 * j)
            return z

        operations = [
            ("Shift", lambda m, a: m.Shift(1.25, 2.5, 0.5)),
            ("Shift down", lambda m, a: m.Shift(-3.5, -1.25)),
            ("Rescale", lambda m, a: m.Rescale(1.5, 1.25, 2)),
            ("Rescale mirror", lambda m, a: m.Rescale(-1, 0.75)),
            ("Rotate", lambda m, a: m.Rotate(0, 0, 17, 1)),
            ("Rotate tilt", lambda m, a: m.Rotate(30, 0.01, 5, 1)),
            ("Center", lambda m, a: m.Center()),
            ("Level", lambda m, a: m.Level()),
            ("Smear", lambda m, a: m.Smear(1.5, 1)),
            ("FillVoids", lambda m, a: m.FillVoids()),
            ("Flood", lambda m, a: m.Flood(3, 2, 2, 6, 6)),
            ("ZeroSuppress", lambda m, a: m.ZeroSuppress(3)),
            ("Add", lambda m, a: m.Add(a, 2.0)),
            ("Fill", lambda m, a: m.Fill(a)),
            ("Mask", lambda m, a: m.Mask(a, 1, 2.0)),
            ("Despeckle", lambda m, a: m.Despeckle(5)),
            ("Despike", lambda m, a: m.Despike(0.5, 2)),
            ("GetSilhouette", lambda m, a: m.GetSilhouette()),
            ("Curl", lambda m, a: m.Curl(a, a)),
            ("Divergence", lambda m, a: m.Divergence(a, a)),
            ("Uncurl", lambda m, a: m.Uncurl(a, a, 0)),
            ("PoissonIter", lambda m, a: m.PoissonIter(a)),
        ]
        for name, operation in operations:
            m = map2d.from_numpy(disc(24, 20, 1.0), (0, 24, 0, 20), name="held")
            a = map2d.from_numpy(disc(24, 20, 0.5), (0, 24, 0, 20), name="passed")
            view, passed = map2d.to_numpy(m), map2d.to_numpy(a)
            address = view.__array_interface__["data"][0]
            operation(m, a)
            others = [map2d.from_numpy(np.full((24, 20), 7.0), (0, 24, 0, 20)) for _ in range(50)]
            now = map2d.to_numpy(m)
            self.assertEqual(now.__array_interface__["data"][0], address, name)
            self.assertEqual(view.tobytes(), now.tobytes(), name)
            self.assertEqual(passed.tobytes(), map2d.to_numpy(a).tobytes(), name)
            for o in others:
                self.assertFalse(np.shares_memory(map2d.to_numpy(o), view), name)

    def test_voids_as_nan_make_a_copy(self):
        z = map2d.to_numpy(self.m, nan_voids=True)
        self.assertTrue(np.isnan(z[1, 0]) and np.isnan(z[0, 2]))  # the NaN and the zero
        self.assertEqual(z[4, 2], -14.0)
        z[4, 2] = 1.0
        self.assertEqual(self.m.GetBinContent(5, 3), -14.0)

    def test_round_trip_through_the_view(self):
        z = awkward()
        back = map2d.to_numpy(map2d.from_numpy(z, (0, 5, 0, 3), nan_is_void=False))
        self.assertEqual(back.tobytes(), np.ascontiguousarray(z).tobytes())
        yx = map2d.to_numpy(self.m, order="yx")
        self.assertEqual(yx.shape, (3, 5))
        self.assertEqual(yx[2, 4], -14.0)

    def test_centres(self):
        x, y = map2d.centres(map2d.from_numpy(np.ones((4, 2)), (1, 3, -1, 0)))
        self.assertTrue(np.allclose(x, [1.25, 1.75, 2.25, 2.75], rtol=0, atol=1e-15))
        self.assertTrue(np.allclose(y, [-0.75, -0.25], rtol=0, atol=1e-15))

    def test_the_view_is_roots_own(self):
        # The bridge uses ROOT's histogram pythonization rather than a view of its own.
        self.assertTrue(np.array_equal(map2d.to_numpy(self.m), self.m.values()))


if __name__ == "__main__":
    unittest.main()
