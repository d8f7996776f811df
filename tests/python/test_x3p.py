"""X3P files (ISO 5436-2) through Map2DIO: a map in metres comes back bit for bit; the files
written are checked with Python's own zipfile, ElementTree and hashlib; files made here from
the format's rules (data types D, F, I, L, scaled z, valid-point bits) read as they should;
damaged and hostile files get one error line and no map."""

import hashlib
import os
import struct
import unittest
import xml.etree.ElementTree as ET
import zipfile

import numpy as np
import ROOT

import map2d
from map2d_testing import CapturedStderr, ScratchTestCase, bits

NS = "http://www.opengps.eu/2008/ISO5436_2"


def main_xml(nx, ny, dtype="D", x=(1e-6, 0.0), y=(2e-6, 0.0), z=None, md5="", valid=None, nz=1, axis_type="I",
             data_link=True):
    zaxis = f"<DataType>{dtype}</DataType>"
    if z is not None:
        zaxis += f"<Increment>{z[0]!r}</Increment><Offset>{z[1]!r}</Offset>"
    link = (f"<DataLink><PointDataLink>bindata/data.bin</PointDataLink>"
            f"<MD5ChecksumPointData>{md5}</MD5ChecksumPointData>"
            + (f"<ValidPointsLink>bindata/valid.bin</ValidPointsLink>" if valid else "") + "</DataLink>"
            if data_link else "<DataList><Datum>1</Datum></DataList>")
    return (f'<?xml version="1.0" encoding="UTF-8"?><p:ISO5436_2 xmlns:p="{NS}"><Record1>'
            f"<Revision>ISO5436 - 2000</Revision><FeatureType>SUR</FeatureType><Axes>"
            f"<CX><AxisType>{axis_type}</AxisType><DataType>D</DataType><Increment>{x[0]!r}</Increment>"
            f"<Offset>{x[1]!r}</Offset></CX>"
            f"<CY><AxisType>I</AxisType><DataType>D</DataType><Increment>{y[0]!r}</Increment>"
            f"<Offset>{y[1]!r}</Offset></CY>"
            f"<CZ><AxisType>A</AxisType>{zaxis}</CZ></Axes></Record1>"
            f"<Record3><MatrixDimension><SizeX>{nx}</SizeX><SizeY>{ny}</SizeY><SizeZ>{nz}</SizeZ>"
            f"</MatrixDimension>{link}</Record3><Record4><ChecksumFile>md5checksum.hex</ChecksumFile></Record4>"
            f"</p:ISO5436_2>")


def write_x3p(path, xml, data, valid=None, xml_md5=True, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as z:
        z.writestr("main.xml", xml)
        if xml_md5:
            z.writestr("md5checksum.hex", hashlib.md5(xml.encode()).hexdigest() + " *main.xml\n")
        z.writestr("bindata/data.bin", data)
        if valid is not None:
            z.writestr("bindata/valid.bin", valid)


class X3P(ScratchTestCase):
    prefix = "map2d-x3p-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not cls.io.X3PSupported():
            cls.tearDownClass()
            raise unittest.SkipTest("this build has no X3P support (libzip and libxml2 not found)")

    def read(self, path):
        with CapturedStderr() as err:
            m = self.io.ReadX3P(path)
        if m:
            ROOT.SetOwnership(m, True)
        return m, err.lines

    def metres_map(self):
        z = np.array([[1.5e-6, -2e-7, 0.0, 3e-9], [np.nan, 3.25, -1e-300, 5e-324], [1 / 3, np.inf, -7.0, 1e300]])
        m = map2d.from_numpy(z.T, (0.1e-3, 0.5e-3, -2e-4, 1e-4), name="surf", title="a surface;x [m];y [m];z [m]")
        return m, z

    def test_metres_round_trip_bit_for_bit(self):
        m, _ = self.metres_map()
        for name, write in (("direct.x3p", self.io.WriteX3P), ("dispatch.X3P", self.io.Write)):
            with CapturedStderr() as err:
                self.assertTrue(write(m, self.path(name)))
            self.assertEqual(err.lines, [])
            back, lines = self.read(self.path(name))
            self.assertEqual(lines, [])
            expected = bits(m).copy()
            expected[np.isnan(bits(m).view(np.float64))] = 0  # NaN data are invalid points: voids
            self.assertTrue(np.array_equal(bits(back), expected))
            for a, b in ((back.GetXaxis(), m.GetXaxis()), (back.GetYaxis(), m.GetYaxis())):
                self.assertEqual((a.GetNbins(), a.GetXmin(), a.GetXmax()), (b.GetNbins(), b.GetXmin(), b.GetXmax()))
            self.assertEqual(back.GetTitle(), "a surface")
            self.assertEqual(back.GetZaxis().GetTitle(), "z [m]")
            self.assertEqual(back.GetName(), name.split(".")[0])
        via_read = map2d.read(self.path("direct.x3p"))
        self.assertTrue(np.array_equal(bits(via_read), bits(back)))

    def test_written_file_follows_the_format(self):
        m, z = self.metres_map()
        path = self.path("checked.x3p")
        self.assertTrue(self.io.WriteX3P(m, path))
        with zipfile.ZipFile(path) as f:
            self.assertIsNone(f.testzip())
            xml, data, sums = f.read("main.xml"), f.read("bindata/data.bin"), f.read("md5checksum.hex").decode()
        self.assertEqual(sums.split()[0], hashlib.md5(xml).hexdigest())
        root = ET.fromstring(xml)
        self.assertEqual(root.tag, "{%s}ISO5436_2" % NS)
        self.assertEqual(root.findtext("Record1/FeatureType"), "SUR")
        self.assertEqual([root.findtext("Record3/MatrixDimension/" + k) for k in ("SizeX", "SizeY", "SizeZ")],
                         ["4", "3", "1"])
        self.assertEqual(root.findtext("Record1/Axes/CX/AxisType"), "I")
        self.assertEqual(root.findtext("Record1/Axes/CZ/DataType"), "D")
        # Points at the pixel centres: the offset is the first centre, the increment the pixel.
        for axis, (lo, hi, n) in (("CX", (0.1e-3, 0.5e-3, 4)), ("CY", (-2e-4, 1e-4, 3))):
            self.assertAlmostEqual(float(root.findtext(f"Record1/Axes/{axis}/Increment")), (hi - lo) / n, delta=1e-19)
            self.assertAlmostEqual(float(root.findtext(f"Record1/Axes/{axis}/Offset")), lo + (hi - lo) / n / 2,
                                   delta=1e-19)
        link = root.find("Record3/DataLink")
        self.assertEqual(link.findtext("PointDataLink"), "bindata/data.bin")
        self.assertEqual(link.findtext("MD5ChecksumPointData"), hashlib.md5(data).hexdigest())
        # x fastest, little-endian doubles, voids and NaN as NaN.
        points = np.frombuffer(data, dtype="<f8").reshape(3, 4)
        expected = z.copy()
        expected[expected == 0] = np.nan
        self.assertTrue(np.array_equal(points, expected, equal_nan=True))

    def test_lengths_go_in_metres(self):
        z = np.array([[1.0, 2.5], [-4.0, 8.0]])
        m = map2d.from_numpy(z, (0, 2, 0, 4), name="mm", title="t;x [mm];y [mm];z [#mum]")
        path = self.path("mm.x3p")
        self.assertTrue(self.io.WriteX3P(m, path))
        back, lines = self.read(path)
        self.assertEqual(lines, [])
        self.assertTrue(np.array_equal(map2d.to_numpy(back), z * 1e-6))
        self.assertEqual((back.GetXaxis().GetXmax(), back.GetYaxis().GetXmax()), (2 * 1e-3, 4 * 1e-3))

    def test_data_types_scaling_and_invalid_points(self):
        nx, ny = 3, 2
        raw = np.array([[1, -2, 3], [400, 0, -6]])
        cases = [("D", "<f8", None), ("F", "<f4", None), ("I", "<i2", (0.5e-6, 1e-6)), ("L", "<i4", (2e-9, -1e-7))]
        for dtype, numpy_type, zscale in cases:
            values = raw.astype(numpy_type)
            data = values.tobytes()
            valid = None
            if dtype in "IL":  # point k valid when bit k % 8 of byte k // 8 is set: all but point 4
                valid = bytes([0b11101111])
            elif dtype == "F":
                values = values.copy()
                values[1, 2] = np.nan
                data = values.tobytes()
            xml = main_xml(nx, ny, dtype, x=(0.25, 10.0), y=(0.5, -1.0), z=zscale, md5=hashlib.md5(data).hexdigest(),
                           valid=valid)
            path = self.path(f"type{dtype}.x3p")
            write_x3p(path, xml, data, valid)
            m, lines = self.read(path)
            self.assertEqual(lines, [], dtype)
            expected = values.astype(np.float64)
            if zscale:
                expected = zscale[1] + zscale[0] * expected
            expected[np.isnan(expected)] = 0
            if valid is not None:
                expected[1, 1] = 0
            self.assertTrue(np.array_equal(map2d.to_numpy(m, order="yx"), expected), dtype)
            self.assertEqual((m.GetXaxis().GetXmin(), m.GetXaxis().GetXmax()), (9.875, 9.875 + 3 * 0.25))
            self.assertEqual((m.GetYaxis().GetXmin(), m.GetYaxis().GetXmax()), (-1.25, -1.25 + 2 * 0.5))

    def test_hostile_files_get_one_error_line(self):
        good = np.arange(1.0, 7.0).tobytes()
        md5 = hashlib.md5(good).hexdigest()
        valid_xml = main_xml(3, 2, md5=md5)

        def archive(name, xml=valid_xml, data=good, **kw):
            path = self.path(name)
            write_x3p(path, xml, data, **kw)
            return path

        def raw(name, content):
            path = self.path(name)
            with open(path, "wb") as f:
                f.write(content)
            return path

        whole = open(archive("whole.x3p"), "rb").read()
        # main.xml stored, not deflated, so that one byte of it can be changed behind its CRC.
        stored = open(archive("stored.x3p", compression=zipfile.ZIP_STORED), "rb").read()
        flipped = bytearray(stored)
        at = flipped.find(b"<SizeX>3")
        flipped[at + 7] = ord("4")
        cases = [
            (archive("badsum.x3p", data=np.arange(2.0, 8.0).tobytes()),
             "bindata/data.bin does not match its MD5 checksum in main.xml (the file is damaged)."),
            (archive("good.x3p"), None),  # the table's own files are sound but for their fault
            (raw("truncated.x3p", whole[: len(whole) // 2]), "not an X3P file: no zip archive can be read ("),
            (raw("text.x3p", b"0 0 1\n1 0 2\n"), "not an X3P file: no zip archive can be read ("),
            (raw("empty.x3p", b""), "not an X3P file: no zip archive can be read ("),
            (raw("crc.x3p", bytes(flipped)), "main.xml is damaged in the archive ("),
            (archive("huge.x3p", xml=main_xml(100000, 100000, md5=md5)),
             "a grid of 100000 x 100000 pixels exceeds the limit of 2^27 (134217728) pixels."),
            (archive("short.x3p", xml=main_xml(11000, 12000, md5=md5)),
             "bindata/data.bin holds 48 bytes where main.xml's grid and data type need 1056000000."),
            (archive("layers.x3p", xml=main_xml(3, 1, md5=md5, nz=2)),
             "holds 2 layers of points (SizeZ); only a single layer is a map."),
            (archive("cloud.x3p", xml=main_xml(3, 2, md5=md5, axis_type="A")),
             "the x and y axes are not incremental (a point cloud, not a grid of heights)."),
            (archive("list.x3p", xml=main_xml(3, 2, data_link=False)),
             "main.xml lists its points in the XML itself (no DataLink), which this reader does not read."),
            (archive("type.x3p", xml=main_xml(3, 2, dtype="Q", md5=md5)),
             "the z data type 'Q' is none of D, F, I and L."),
            (archive("xmlsum.x3p", xml=valid_xml, xml_md5=False) and raw("xmlsum.x3p", self.with_entry(
                self.path("xmlsum.x3p"), "md5checksum.hex", b"0" * 32 + b" *main.xml\n")),
             "main.xml does not match its MD5 checksum in md5checksum.hex (the file is damaged)."),
            (archive("notxml.x3p", xml="<p:ISO5436_2 xmlns:p='x'><Record1>"),
             "main.xml cannot be parsed ("),
            (archive("nodata.x3p", xml=valid_xml.replace("bindata/data.bin", "bindata/other.bin")),
             "the archive has no bindata/other.bin."),
            (archive("notsize.x3p", xml=valid_xml.replace("<SizeX>3</SizeX>", "<SizeX>-3</SizeX>")),
             "main.xml gives no whole SizeX, SizeY and SizeZ in Record3."),
            (archive("badinc.x3p", xml=valid_xml.replace("<Increment>1e-06</Increment>", "<Increment>nan</Increment>")),
             "axis CX: the increment 'nan' is not a finite number."),
        ]
        fifo = self.path("fifo.x3p")
        os.mkfifo(fifo)
        os.mkdir(self.path("folder.x3p"))
        cases += [(fifo, "is a FIFO, not a regular file."), (self.path("folder.x3p"), "is a folder, not a regular file.")]
        for path, message in cases:
            m, lines = self.read(path)
            if message is None:
                self.assertTrue(m, path)
                self.assertEqual(lines, [])
                continue
            self.assertFalse(m, path)
            self.assertEqual(len(lines), 1, (path, lines))
            head = f"Error in Map2D::ReadX3P - {path}: "
            self.assertTrue(lines[0].startswith(head + message), (lines[0], message))

    @staticmethod
    def with_entry(path, name, content):
        """The archive at path with entry name replaced by content, as bytes."""
        with zipfile.ZipFile(path) as z:
            entries = {n: z.read(n) for n in z.namelist()}
        entries[name] = content
        out = path + ".new"
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for n, c in entries.items():
                z.writestr(n, c)
        return open(out, "rb").read()


if __name__ == "__main__":
    unittest.main()
