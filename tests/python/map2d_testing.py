"""What the Python tests of the library and of the map2d command share: a test case with a
scratch folder, standard error captured at its file descriptor, and a map's bins as bits."""

import os
import shutil
import tempfile
import unittest

import numpy as np
import ROOT

import map2d


class CapturedStderr:
    """What reaches file descriptor 2 while it lives (a reader's child process included), as
    .text and as .lines."""

    def __enter__(self):
        ROOT.gSystem.Exec("true")  # nothing pending in C's buffers
        self.file = tempfile.TemporaryFile()
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        self.text = self.file.read().decode()
        self.lines = self.text.splitlines()


def bits(h):
    """Every bin of a histogram, the outside ring included, as raw bits."""
    return np.frombuffer(h.GetArray(), dtype=np.float64, count=h.GetNcells()).copy().view(np.uint64)


class ScratchTestCase(unittest.TestCase):
    """A test case whose files go into a folder of its own, removed at the end; io is the file
    library. Maps made here belong to Python, never to a file opened meanwhile (which would
    delete them when closed)."""

    prefix = "map2d-test-"

    @classmethod
    def setUpClass(cls):
        ROOT.TH1.AddDirectory(False)
        cls.io = map2d.load_io()
        cls.dir = tempfile.mkdtemp(prefix=cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)
