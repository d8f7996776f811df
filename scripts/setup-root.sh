#!/usr/bin/env bash
# Finds or installs ROOT and writes build/root-paths.env with what the build needs.
#
# A ROOT whose root-config is on PATH (and whose headers exist) is used as it is.
# Otherwise CERN's wheel is installed from PyPI into .venv, pinned to the version below.
# The wheel's root-config and CMake config name install paths that do not exist, so
# the headers, libraries and rootcling are taken from the installed package's folder.
set -euo pipefail

# The one place where the ROOT wheel's version is pinned.
ROOT_WHEEL_VERSION="0.1a12"

top=$(cd "$(dirname "$0")/.." && pwd)
build="${MAP2D_BUILD_DIR:-$top/build}"
venv="$top/.venv"
mkdir -p "$build"
out="$build/root-paths.env"

say() { echo "[setup] $*"; }

ensure_gwyddion() {
  # Optional: with Gwyddion's library (and pkg-config to find it) the file tools also read and
  # write .gwy files; the build works without it. Its pkg-config file names GLib, GTK 2, Pango,
  # FFTW and GtkGLExt, so their -dev packages come along. Never fails the set-up, and is tried
  # once per build folder.
  command -v pkg-config >/dev/null 2>&1 && pkg-config --exists gwyddion 2>/dev/null && return 0
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 || return 0
  [ -e "$build/.gwyddion-tried" ] && return 0
  touch "$build/.gwyddion-tried"
  say "installing the optional Gwyddion library (for .gwy files) from Debian"
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pkg-config \
           libgwyddion20-dev libglib2.0-dev libgtk2.0-dev libpango1.0-dev libfftw3-dev libgtkglext1-dev; } \
         >/dev/null 2>&1; then
    say "the Gwyddion library could not be installed: .gwy files will not be read (nothing else changes)"
  fi
  return 0
}

ensure_x3p() {
  # Optional: with libzip and libxml2 (and pkg-config to find them) the file tools read and
  # write X3P files (ISO 5436-2); the build works without them. Never fails the set-up, and is
  # tried once per build folder.
  command -v pkg-config >/dev/null 2>&1 && pkg-config --exists libzip libxml-2.0 2>/dev/null && return 0
  [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 || return 0
  [ -e "$build/.x3p-tried" ] && return 0
  touch "$build/.x3p-tried"
  say "installing the optional zip and XML libraries (for .x3p files) from Debian"
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pkg-config \
           libzip-dev libxml2-dev; } >/dev/null 2>&1; then
    say "libzip and libxml2 could not be installed: .x3p files will not be read (nothing else changes)"
  fi
  return 0
}

ensure_system_packages() {
  # The compiled tests and benchmarks need GoogleTest and Google Benchmark; the build needs cmake.
  local missing=()
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
  # Optional but fast: the system's FFTW (with its SIMD kernels) for ROOT's FFT plug-in, whose
  # own bundled copy may lack them. Installed where it can be, else the build goes without.
  if [ ! -f /usr/include/fftw3.h ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    missing+=(libfftw3-dev)
  fi
  # Optional but fast: a serial OpenBLAS with its LAPACK for LaplaceSolve's dense SVD (the
  # build otherwise takes the reference LAPACK, or ROOT's own decomposition).
  if [ ! -e "/usr/lib/$(uname -m)-linux-gnu/openblas-serial/libopenblas.so" ] && [ "$(id -u)" = 0 ] &&
     command -v apt-get >/dev/null 2>&1; then
    missing+=(libopenblas-serial-dev)
  fi
  ensure_gwyddion
  ensure_x3p
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing ${missing[*]} from Debian"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    say "missing: ${missing[*]} (install them with your package manager)"; exit 1
  fi
}

usable_root_config() {
  # A root-config on PATH that is not the wheel's own (whose paths are wrong) and whose headers exist.
  local rc
  rc=$(command -v root-config 2>/dev/null) || return 1
  case "$rc" in "$venv"/*) return 1 ;; esac
  [ -f "$("$rc" --incdir)/TROOT.h" ] || return 1
  echo "$rc"
}

python_ok() { "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 10) else 1)' 2>/dev/null; }

install_wheel() {
  local py=${PYTHON:-python3}
  python_ok "$py" || { say "the ROOT wheel needs Python 3.10 or newer ($py is older)"; exit 1; }
  if [ ! -x "$venv/bin/python" ]; then
    say "creating $venv"
    "$py" -m venv "$venv"
  fi
  if [ "$(cat "$venv/.root-wheel" 2>/dev/null)" != "$ROOT_WHEEL_VERSION" ]; then
    say "installing ROOT==$ROOT_WHEEL_VERSION from PyPI into $venv (about 250 MB)"
    "$venv/bin/python" -m pip install --disable-pip-version-check --progress-bar on \
      "ROOT==$ROOT_WHEEL_VERSION"
    echo "$ROOT_WHEEL_VERSION" > "$venv/.root-wheel"
  fi
}

ensure_system_packages

if rc=$(usable_root_config); then
  say "using the ROOT on PATH: $rc ($("$rc" --version))"
  incdir=$("$rc" --incdir); libdir=$("$rc" --libdir); bindir=$("$rc" --bindir)
  python=$(command -v python3)
  pythonpath=$libdir
  source="system"
else
  install_wheel
  pkg=$("$venv/bin/python" - <<'PY' 2>/dev/null
import importlib.util, os
print(os.path.dirname(importlib.util.find_spec("ROOT").origin))
PY
)
  incdir="$pkg/include"; libdir="$pkg/lib"; bindir="$pkg/bin"
  python="$venv/bin/python"
  pythonpath=""
  source="wheel $ROOT_WHEEL_VERSION"
fi

for f in "$incdir/TH2D.h" "$libdir/libCore.so" "$libdir/libHist.so" "$libdir/libMatrix.so" "$libdir/libFFTW.so" "$bindir/rootcling"; do
  [ -e "$f" ] || { say "ROOT is incomplete: $f is missing"; exit 1; }
done
# The C++ standard ROOT was built with, from its own configuration header (e.g. 201703L -> 17).
cxxstd=$(sed -n 's/^#define ROOT__cplusplus 20\([0-9][0-9]\)[0-9][0-9]L.*/\1/p' "$incdir/RConfigure.h")
[ -n "$cxxstd" ] || { say "cannot read the C++ standard from $incdir/RConfigure.h"; exit 1; }

cat > "$out.tmp" <<ENV
ROOT_SOURCE='$source'
ROOT_INCDIR='$incdir'
ROOT_LIBDIR='$libdir'
ROOT_BINDIR='$bindir'
ROOT_CXX_STANDARD='$cxxstd'
ROOT_PYTHON='$python'
ROOT_PYTHONPATH='$pythonpath'
ENV
mv "$out.tmp" "$out"
say "ROOT ($source): headers $incdir, C++$cxxstd"
