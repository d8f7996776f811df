"""The library as another project uses it: the README's snippets as written (run from the build
tree, in the environment of build/env.sh), and an installed prefix (cmake --install into a
temporary folder): find_package(Map2D) from a downstream CMake project, pkg-config and
map2d-config, map2d and ROOT's interpreter in a clean environment, the Python module.

Run by CTest with MAP2D_SOURCE_DIR, MAP2D_BUILD_DIR and CMAKE_COMMAND set."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["MAP2D_SOURCE_DIR"]
BUILD = os.environ["MAP2D_BUILD_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
# A clean environment: the system's programs only, none of the caller's variables.
CLEAN_ENV = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/tmp"), "LC_ALL": "C"}


def readme_snippets():
    """The README's fenced blocks marked <!-- test: NAME --> just above them, by NAME."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    blocks = re.findall(r"<!-- test: (\S+) -->\n```\w*\n(.*?)```", text, re.S)
    return dict(blocks)


def run(cmd, cwd, env=None, shell=False):
    """Runs cmd; fails the test with its output when it exits non-zero or reports an error."""
    p = subprocess.run(cmd, cwd=cwd, env=env, shell=shell, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=600)
    if p.returncode != 0 or re.search(r"^Error in |error:|Traceback", p.stdout, re.M):
        raise AssertionError(f"{cmd!r} in {cwd} exited with {p.returncode}:\n{p.stdout}")
    return p.stdout


def build_project(prefix, work, files):
    """Configures and builds the project made of files (name -> text) against the Map2D found
    under prefix with find_package, in a clean environment; returns the build folder."""
    src = os.path.join(work, "src")
    os.makedirs(src, exist_ok=True)
    for name, text in files.items():
        with open(os.path.join(src, name), "w", encoding="utf-8") as f:
            f.write(text)
    bld = os.path.join(work, "build")
    run([CMAKE, "-S", src, "-B", bld, f"-DCMAKE_PREFIX_PATH={prefix}"], work, CLEAN_ENV)
    run([CMAKE, "--build", bld, "-j", "2"], work, CLEAN_ENV)
    return bld


def with_sample(folder):
    """folder, holding data/sample.xyz (the shipped sample) for the README's program to read."""
    os.makedirs(os.path.join(folder, "data"), exist_ok=True)
    link = os.path.join(folder, "data", "sample.xyz")
    if not os.path.exists(link):
        os.symlink(os.path.join(SOURCE, "data", "sample.xyz"), link)
    return folder


SNIPPETS = readme_snippets()


class Readme(unittest.TestCase):
    """Each snippet the README marks, as written, against the build tree."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="map2d-readme-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def snippet(self, name):
        self.assertIn(name, SNIPPETS, f"the README has no snippet marked '{name}'")
        return SNIPPETS[name]

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_interpreter(self):
        # Typed line by line at the prompt: the same as an unnamed macro.
        macro = self.write("first.C", "{\n" + self.snippet("interpreter.C") + "}\n")
        out = run(["root.exe", "-l", "-b", "-q", macro], self.work)
        self.assertNotIn("rror", out)

    def test_python(self):
        run(["python3", self.write("pyroot.py", self.snippet("pyroot.py"))], self.work)

    def test_numpy_and_matplotlib(self):
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            self.skipTest("matplotlib is not installed for this Python")
        env = dict(os.environ, MPLBACKEND="Agg")
        run(["python3", self.write("plotting.py", self.snippet("plotting.py"))], SOURCE, env)

    def test_compiled_by_hand_and_with_pkg_config(self):
        # The by-hand lines compile the README's program; it reads the shipped sample.
        self.write("myanalysis.cxx", self.snippet("myanalysis.cxx"))
        for line in self.snippet("by-hand.sh").strip().splitlines():
            run(line, self.work, shell=True)
            exe = os.path.join(self.work, line.split(" -o ")[1].split()[0])
            self.assertIn("sample: 128 x 96 pixels", run([exe], with_sample(self.work), CLEAN_ENV))
            os.remove(exe)

    def test_what_a_root_without_the_library_reads(self):
        # A map's own Write() and Map2DIO::WriteROOT, read in a ROOT that never loads the library.
        path = os.path.join(self.work, "maps.root")
        run(["python3", "-c", "import ROOT, numpy, map2d\n"
             "m = map2d.from_numpy(numpy.full((4, 3), 2.0), (0, 4, 0, 3), name='whole')\n"
             f"f = ROOT.TFile({path!r}, 'RECREATE'); m.Write(); f.Close()\n"
             f"assert map2d.load_io().WriteROOT(m, {path!r}, 'plain', 'UPDATE')\n"], self.work)
        macro = self.write("plain.C", f'void plain() {{\n  TFile f("{path}");\n'
                           '  TH2D* w = (TH2D*)f.Get("whole"); TH2D* p = (TH2D*)f.Get("plain");\n'
                           '  printf("whole: %d bins, \'%s\', %g\\n", w->GetNbinsX(), w->GetName(), w->Integral());\n'
                           '  printf("plain: %s, %d bins, %g\\n", p->ClassName(), p->GetNbinsX(), p->Integral());\n}\n')
        root_exe = shutil.which("root.exe")
        p = subprocess.run([root_exe, "-l", "-b", "-q", macro], cwd=self.work, env=CLEAN_ENV,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        self.assertIn("Could not find the StreamerInfo for version", p.stdout)
        self.assertIn("whole: 1 bins, '', 0", p.stdout)
        self.assertIn("plain: TH2D, 4 bins, 24", p.stdout)

    def test_root_config_first_on_path_prints_real_paths(self):
        # After env.sh, root-config (the mended copy, with the wheel) names folders that exist.
        incdir = run("root-config --incdir", self.work, shell=True).strip()
        self.assertTrue(os.path.exists(os.path.join(incdir, "TH2D.h")), incdir)
        src = self.write("th2d.cxx", '#include "TH2D.h"\nint main() { TH2D h("h", "", 2, 0, 1, 2, 0, 1); '
                         'return h.GetNbinsX() == 2 ? 0 : 1; }\n')
        run(f"g++ $(root-config --cflags) {src} -o th2d $(root-config --libs)", self.work, shell=True)
        run([os.path.join(self.work, "th2d")], self.work)

    def test_cmake_against_the_build_tree(self):
        bld = build_project(BUILD, self.work, {"CMakeLists.txt": self.snippet("CMakeLists.txt"),
                                               "myanalysis.cxx": self.snippet("myanalysis.cxx")})
        out = run([os.path.join(bld, "myanalysis")], with_sample(self.work), CLEAN_ENV)
        self.assertIn("sample: 128 x 96 pixels", out)
        self.assertTrue(os.path.exists(os.path.join(self.work, "sample-filled.root")))


class PlainCMake(unittest.TestCase):
    """cmake -S . -B b with nothing given, in a clean environment: ROOT from the project's wheel."""

    def test_configure_finds_root_and_goes_without_googletest(self):
        if not os.path.exists(os.path.join(SOURCE, ".venv", "bin", "python")):
            self.skipTest("no .venv here: this build uses a ROOT of its own")
        work = tempfile.mkdtemp(prefix="map2d-plain-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        out = run([CMAKE, "-S", SOURCE, "-B", work, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                   "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"], work, CLEAN_ENV)
        self.assertRegex(out, r"ROOT 6\.\d+\.\d+ \(C\+\+\d\d\) from the ROOT wheel in " + re.escape(SOURCE))
        self.assertIn("GoogleTest not found: the compiled tests are not built", out)
        self.assertIn("Google Benchmark not found", out)


class Installed(unittest.TestCase):
    """cmake --install into a temporary prefix, used from there alone."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="map2d-install-")
        cls.prefix = os.path.join(cls.top, "prefix")
        run([CMAKE, "--install", BUILD, "--prefix", cls.prefix], cls.top)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def in_prefix(self, *parts):
        return os.path.join(self.prefix, *parts)

    def sh(self, script, cwd=None):
        """script in sh (dash on Debian) after sourcing the prefix's env.sh, clean environment."""
        return run(["sh", "-c", f". {self.in_prefix('bin', 'env.sh')} && {script}"], cwd or self.top, CLEAN_ENV)

    def test_files(self):
        for f in ("include/Map2D.h", "include/Map2DIO.h", "include/Map2DMessages.h", "include/Map2DPixels.h",
                  "lib/libMap2D.so", "lib/libMap2DIO.so",
                  "lib/libMap2D_rdict.pcm", "lib/libMap2D.rootmap", "lib/map2d.py", "bin/map2d",
                  "bin/env.sh", "bin/env.csh", "bin/map2d-config", "lib/pkgconfig/map2d.pc",
                  "lib/cmake/Map2D/Map2DConfig.cmake"):
            self.assertTrue(os.path.exists(self.in_prefix(f)), f)

    def test_library_exports_no_internals(self):
        # What the public headers declare, and nothing of namespace Map2DDetail.
        if shutil.which("nm") is None:
            self.skipTest("no nm")
        exported = run(["nm", "-D", "-C", "--defined-only", self.in_prefix("lib", "libMap2D.so")], self.top)
        self.assertNotIn("Map2DDetail", exported)
        for public in ("Map2D::Smear(double, double)", "Map2DMessages::ReportError(char const*, char const*, ...)",
                       "Map2DMessages::QuietROOT::QuietROOT(int)", "Map2DPixels::ContentsWritten(TH1&, long long)"):
            self.assertIn(public, exported)

    def test_run_paths_name_no_build_tree(self):
        for f in ("bin/map2d", "lib/libMap2D.so", "lib/libMap2DIO.so"):
            dyn = run(["readelf", "-d", self.in_prefix(f)], self.top)
            runpath = re.search(r"\((?:RUNPATH|RPATH)\).*\[(.*)\]", dyn)
            self.assertIsNotNone(runpath, f)
            self.assertNotIn(BUILD, runpath.group(1), f)
            self.assertIn("$ORIGIN", runpath.group(1), f)

    def test_map2d_help_in_a_clean_environment(self):
        out = run([self.in_prefix("bin", "map2d"), "--help"], self.top, CLEAN_ENV)
        self.assertIn("--fill-voids", out)

    def test_headers_compile_alone(self):
        for header in ("Map2D.h", "Map2DIO.h", "Map2DMessages.h", "Map2DPixels.h"):
            src = os.path.join(self.top, f"only-{header}.cxx")
            with open(src, "w") as f:
                f.write(f'#include "{header}"\nint main() {{ return 0; }}\n')
            self.sh(f"c++ $(map2d-config --cflags) -fsyntax-only {src}")

    def test_downstream_cmake_project(self):
        work = os.path.join(self.top, "downstream")
        bld = build_project(self.prefix, work, {"CMakeLists.txt": SNIPPETS["CMakeLists.txt"],
                                                "myanalysis.cxx": SNIPPETS["myanalysis.cxx"]})
        out = run([os.path.join(bld, "myanalysis")], with_sample(work), CLEAN_ENV)
        self.assertIn("sample: 128 x 96 pixels", out)
        self.assertTrue(os.path.exists(os.path.join(work, "sample-filled.root")))

    def test_pkg_config_and_map2d_config(self):
        if shutil.which("pkg-config") is None:
            self.skipTest("no pkg-config")
        src = os.path.join(self.top, "myanalysis.cxx")
        with open(src, "w") as f:
            f.write(SNIPPETS["myanalysis.cxx"])
        self.sh(f"c++ $(pkg-config --cflags map2d) {src} -o pc $(pkg-config --libs map2d)")
        self.sh(f"c++ $(map2d-config --cflags) {src} -o cfg $(map2d-config --libs)")
        for exe in ("pc", "cfg"):
            self.assertIn("sample: 128 x 96 pixels", run([os.path.join(self.top, exe)], with_sample(self.top), CLEAN_ENV))

    def test_interpreter_autoloads_the_class(self):
        macro = os.path.join(self.top, "autoload.C")
        with open(macro, "w") as f:
            f.write('void autoload() {\n  Map2D m(TH2D("h", "", 4, 0, 4, 3, 0, 3));\n'
                    '  m.Flood(2);\n  printf("%s %g\\n", m.ClassName(), m.Integral());\n}\n')
        out = self.sh(f"root.exe -l -b -q {macro}")
        self.assertIn("Map2D 24", out)

    def test_python_module(self):
        sample = os.path.join(SOURCE, "data", "sample.xyz")
        out = self.sh("python3 -c 'import map2d, numpy; m = map2d.from_numpy(numpy.ones((3, 2)), (0, 3, 0, 2)); "
                      f"s = map2d.read(\"{sample}\"); print(map2d.__file__, m.Integral(), s.GetNbinsX())'")
        self.assertIn(self.in_prefix("lib", "map2d.py") + " 6.0 128", out)

    def test_csh_environment(self):
        csh = shutil.which("tcsh") or shutil.which("csh")
        if csh is None:
            self.skipTest("no csh")
        macro = os.path.join(self.top, "csh.C")
        with open(macro, "w") as f:
            f.write('void csh() { printf("class %s\\n", TClass::GetClass("Map2D")->GetName()); }\n')
        out = run([csh, "-f", "-c", f"source {self.in_prefix('bin', 'env.csh')} && map2d-config --libdir && "
                   f"root.exe -l -b -q {macro}"], self.top, CLEAN_ENV)
        self.assertIn(self.in_prefix("lib"), out)
        self.assertIn("class Map2D", out)


if __name__ == "__main__":
    unittest.main()
