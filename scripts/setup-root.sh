#!/usr/bin/env bash
# Finds or installs ROOT and writes build/root-paths.env, which tells the build where it is.
#
# A ROOT whose root-config is on PATH (and whose headers exist) is used as it is.
# Otherwise CERN's wheel is installed from PyPI into .venv, pinned to the version below.
# The wheel's root-config and CMake config name install paths that do not exist, so
# the headers, libraries and rootcling are taken from the installed package's folder.
set -euo pipefail

# The one place where the ROOT wheel's version is pinned. ROOT_WHEEL_VERSION in the environment
# asks for another wheel, which goes into its own .venv-<version> so the pinned one is untouched.
ROOT_WHEEL_PIN="0.1a12"
ROOT_WHEEL_VERSION="${ROOT_WHEEL_VERSION:-$ROOT_WHEEL_PIN}"

top=$(cd "$(dirname "$0")/.." && pwd)
build="${MAP2D_BUILD_DIR:-$top/build}"
venv="$top/.venv"
[ "$ROOT_WHEEL_VERSION" = "$ROOT_WHEEL_PIN" ] || venv="$top/.venv-$ROOT_WHEEL_VERSION"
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
    return 0
  fi
  # Without the compiler or cmake nothing builds; without GoogleTest or Google Benchmark the
  # library still does, and the build says which tests and benchmarks it leaves out.
  local needed=() optional=() p
  for p in "${missing[@]}"; do
    case "$p" in cmake|g++) needed+=("$p") ;; *) optional+=("$p") ;; esac
  done
  [ ${#optional[@]} -eq 0 ] || say "not found: ${optional[*]} (the compiled tests or benchmarks that need them are skipped)"
  [ ${#needed[@]} -eq 0 ] || { say "missing: ${needed[*]} (install them with your package manager)"; exit 1; }
}

usable_root_config() {
  # A root-config on PATH that is not the wheel's own (whose paths are wrong) and whose headers exist.
  local rc
  rc=$(command -v root-config 2>/dev/null) || return 1
  case "$rc" in "$top"/*) return 1 ;; esac  # the wheel's, or this build's own copy
  [ -f "$("$rc" --incdir)/TROOT.h" ] || return 1
  echo "$rc"
}

python_ok() { "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 10) else 1)' 2>/dev/null; }

install_wheel() {
  local py=${PYTHON:-python3}
  python_ok "$py" || { say "the ROOT wheel needs Python 3.10 or newer ($py is older)"; exit 1; }
  # The environment sees the packages of the Python it was made from (matplotlib, scipy, ...):
  # build/env.sh puts its python3 first on PATH, and a user's own packages must stay usable.
  if [ ! -x "$venv/bin/python" ]; then
    say "creating $venv"
    "$py" -m venv --system-site-packages "$venv"
  elif grep -qi '^include-system-site-packages *= *false' "$venv/pyvenv.cfg" 2>/dev/null; then
    say "letting $venv see the packages of the Python it was made from"
    sed -i 's/^include-system-site-packages *= *false/include-system-site-packages = true/I' "$venv/pyvenv.cfg"
  fi
  if [ "$(cat "$venv/.root-wheel" 2>/dev/null)" != "$ROOT_WHEEL_VERSION" ]; then
    say "installing ROOT==$ROOT_WHEEL_VERSION from PyPI into $venv (about 250 MB)"
    "$venv/bin/python" -m pip install --disable-pip-version-check --progress-bar on \
      "ROOT==$ROOT_WHEEL_VERSION"
    echo "$ROOT_WHEEL_VERSION" > "$venv/.root-wheel"
  fi
  # The README's plotting example needs matplotlib: from the Python the environment was made
  # from when it has a working one, else from PyPI into the environment (tried once).
  if ! MPLBACKEND=Agg "$venv/bin/python" -c 'import matplotlib.pyplot' >/dev/null 2>&1 &&
     [ ! -e "$venv/.matplotlib-tried" ]; then
    touch "$venv/.matplotlib-tried"
    say "installing matplotlib from PyPI into $venv (for the README's plotting example)"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check matplotlib ||
      say "matplotlib could not be installed: the plotting example's test is skipped (nothing else changes)"
  fi
}

ensure_system_packages

# What the build is told: the root-config of a ROOT on PATH, or the environment holding the
# wheel. CMake (cmake/Map2DFindROOT.cmake) reads the headers, libraries and standard from it.
if rc=$(usable_root_config); then
  say "using the ROOT on PATH: $rc ($("$rc" --version))"
  root_config=$rc; root_venv=""; source="system"
else
  install_wheel
  root_config=""; root_venv=$venv; source="wheel $ROOT_WHEEL_VERSION"
fi
cat > "$out.tmp" <<ENV
ROOT_SOURCE='$source'
ROOT_CONFIG='$root_config'
MAP2D_ROOT_VENV='$root_venv'
ENV
mv "$out.tmp" "$out"
say "ROOT: $source"
