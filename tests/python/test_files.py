"""map2d.read and map2d.write: every format the library writes comes back bit for bit, and a
failure raises Map2DError with the library's own error line, which is then not printed."""

import unittest

import numpy as np

import map2d
from map2d_testing import CapturedStderr, ScratchTestCase, bits


class Files(ScratchTestCase):
    prefix = "map2d-py-files-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        z = np.array([[1.5, -2.0, 0.0], [np.nan, 3.25, -1e-300], [5e-324, 7.0, 1 / 3], [-9.5, 10.0, 11.0]])
        # In base units, whose numbers a .gwy file keeps as they are.
        cls.m = map2d.from_numpy(z, (-1.3, 0.1, 2.0 / 3.0, 5.1), name="f", title="f;x [m];y [m];z [m]")

    def test_every_format_round_trips(self):
        names = ["a.xyz", "a.txt", "a.DAT", "a.csv", "a.root", "b.root:surface"]
        if map2d.load_io().GwySupported():
            names.append("a.gwy")
        for name in names:
            with self.subTest(name):
                map2d.write(self.m, self.path(name))
                back = map2d.read(self.path(name))
                self.assertTrue(np.array_equal(bits(back), bits(self.m)))
        self.assertEqual(map2d.read(self.path("b.root:surface")).GetName(), "surface")

    def test_csv_reads_in_numpy(self):
        map2d.write(self.m, self.path("n.csv"), void_as_nan=True)
        z = np.loadtxt(self.path("n.csv"), delimiter=",")
        expected = map2d.to_numpy(self.m, nan_voids=True, order="yx")
        self.assertTrue(np.array_equal(z, expected, equal_nan=True))

    def test_failures_raise_the_librarys_line(self):
        missing = self.path("absent.xyz")
        ragged = self.path("ragged.xyz")
        with open(ragged, "w") as f:
            f.write("0 0 1\n1 0\n")
        cases = [
            (lambda: map2d.read(missing),
             f"Error in Map2D::ReadXYZ - {missing}: cannot be opened (No such file or directory)."),
            (lambda: map2d.read(ragged), f"Error in Map2D::ReadXYZ - {ragged}: line 2: expected 3 numbers, found 2."),
            (lambda: map2d.write(self.m, self.path("a.tiff")),
             f"Error in Map2D::Write - {self.path('a.tiff')}: unknown format '.tiff' "
             "(known: .xyz, .root, .gwy, .txt, .dat, .asc, .csv, .png, .x3p)."),
            (lambda: map2d.write(self.m, self.path("no/such/folder/a.xyz")),
             f"Error in Map2D::WriteXYZ - {self.path('no/such/folder/a.xyz')}: cannot be opened for writing "
             "(No such file or directory)."),
        ]
        for call, message in cases:
            with self.subTest(message), CapturedStderr() as err:
                with self.assertRaises(map2d.Map2DError) as caught:
                    call()
            self.assertEqual(str(caught.exception), message)
            self.assertEqual(err.text, "")

    def test_unknown_options_are_refused(self):
        with self.assertRaises(TypeError):
            map2d.read(self.path("a.xyz"), colour="red")
        with self.assertRaises(TypeError):
            map2d.write(self.m, self.path("a.xyz"), colour="red")


if __name__ == "__main__":
    unittest.main()
