#!/usr/bin/env bash
# The comparison with peer tools that `make bench` runs after building:
#   bench/run.sh BUILD_DIR
# 1. bench_map2d writes the generated maps once (BUILD_DIR/bench/maps/*.map) for every side;
# 2. bench_map2d times every Map2D operation on them with Google Benchmark (console output in
#    BUILD_DIR/bench/bench_map2d.txt, JSON in BUILD_DIR/bench/ours.json), then again with
#    ROOT's implicit multithreading at 4 and 8 threads (ours-mt4.json, ours-mt8.json);
# 3. bench/peers.py times scipy.ndimage, astropy.convolution and numpy, gwy_peer Gwyddion
#    (single- and multi-threaded), on the same maps;
# 4. bench/peers.py prints the table of ratios and writes BUILD_DIR/bench/peers.csv.
# 5. bench_map2d prints the field solvers' table: GreensFunction, LaplaceSolve and PoissonSolve
#    with border masks, beside ROOT's TDecompSVD path where that finishes within a minute
#    (BUILD_DIR/bench/solvers.txt; about 1.5 minutes).
# 6. bench_storage times the histogram storage layer's bulk paths beside the framework calls
#    they stand for, on one map of the largest side, and prints each pair's ratio
#    (BUILD_DIR/bench/storage.txt).
# BENCH_SIZES (default 256,1024,2048), BENCH_SOLVER_SIZES (default 256: GreensFunction and
# PoissonSolve in the Google Benchmark run) and BENCH_SOLVER_TABLE (default 64,256,512,1024)
# narrow the run.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
out="$build/bench"
maps="$out/maps"
bench="$out/bench_map2d"
gwy="$out/gwy_peer"
storage="$out/bench_storage"
python=/usr/bin/python3
sizes=${BENCH_SIZES:-256,1024,2048}
solver_sizes=${BENCH_SOLVER_SIZES:-256}
solver_table=${BENCH_SOLVER_TABLE:-64,256,512,1024}

say() { echo "[bench] $*"; }

[ -x "$bench" ] || { say "no $bench: Google Benchmark (libbenchmark-dev) was not found at configure time"; exit 1; }
mkdir -p "$maps"
rm -f "$out/ours.json" "$out/peers-python.csv" "$out/peers-gwyddion.csv" "$out/peers.csv"

say "writing the maps ($sizes pixels square) to $maps"
"$bench" --write-maps="$maps" --sizes="$sizes"

say "timing Map2D (Google Benchmark; output in $out/bench_map2d.txt)"
"$bench" --maps="$maps" --sizes="$sizes" --solver-sizes="$solver_sizes" \
  --benchmark_out="$out/ours.json" --benchmark_out_format=json > "$out/bench_map2d.txt"

# Every operation timed again with ROOT's implicit multithreading at 4 and 8 threads (at most
# the machine's cores), so that whatever shares its work over ROOT's pool shows its scaling.
mt_files=()
for t in 4 8; do
  [ "$t" -gt "$(nproc)" ] && t=$(nproc)
  case " ${mt_files[*]:-} " in *"=$out/ours-mt$t.json "*) continue ;; esac
  say "timing Map2D with implicit multithreading, $t threads"
  "$bench" --maps="$maps" --sizes="$sizes" --solver-sizes="$solver_sizes" --no-first --imt="$t" \
    --benchmark_out="$out/ours-mt$t.json" --benchmark_out_format=json >> "$out/bench_map2d.txt"
  mt_files+=("$t=$out/ours-mt$t.json")
done

peer_files=()
if "$python" -c 'import numpy, scipy.ndimage, astropy.convolution' 2>/dev/null; then
  say "timing numpy, scipy.ndimage and astropy.convolution ($python, one thread)"
  OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 \
    "$python" "$top/bench/peers.py" run "$maps" "$out/peers-python.csv" --sizes "$sizes" > "$out/peers-python.txt"
  peer_files+=("$out/peers-python.csv")
else
  say "skipped numpy/scipy/astropy: $python cannot import numpy, scipy.ndimage and astropy.convolution"
fi
if [ -x "$gwy" ]; then
  say "timing Gwyddion (one thread, then OpenMP with ${OMP_NUM_THREADS:-$(nproc)} threads)"
  "$gwy" "$maps" "$out/peers-gwyddion.csv" "$sizes" both
  peer_files+=("$out/peers-gwyddion.csv")
else
  say "skipped Gwyddion: gwy_peer was not built (libgwyddion20-dev and pkg-config at configure time)"
fi

echo
echo "Map2D / peer run time (median seconds; below 1 is faster). Machine: $(nproc) cores," \
  "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')."
echo "Map2D, numpy, scipy, astropy and 'gwyddion' run one thread; 'gwyddion-mt' uses OpenMP" \
  "(${OMP_NUM_THREADS:-$(nproc)} threads)."
echo "'ours NT': our time with ROOT's implicit multithreading at N threads; '1T/NT' our speed-up" \
  "with the most threads, 'NT/gwy-mt' that time / gwyddion-mt."
echo "'best 1T': ours / fastest single-threaded peer. 'copy bw': memcpy time / ours (single-pass ops)."
"$python" "$top/bench/peers.py" report "$out/ours.json" "${peer_files[@]}" --out "$out/peers.csv" \
  $(for m in "${mt_files[@]}"; do printf -- '--mt %s ' "$m"; done)
echo
# The field solvers have no peer: their table sets them beside ROOT's own dense SVD.
"$bench" --solver-table="$solver_table" | tee "$out/solvers.txt"
echo
if [ -x "$storage" ]; then
  largest=$(tr ',' '\n' <<< "$sizes" | sort -n | tail -1)
  say "timing the storage layer's bulk paths against the framework's calls (${largest} pixels square)"
  # Each step warms up first (the first call of the process also pays for its first pages).
  # Every time is in ms; each pair's second over its first is what the first path gains.
  "$storage" --size="$largest" --benchmark_min_warmup_time=0.2 2> /dev/null | awk '
    { print }
    $1 ~ /\/real_time$/ && $3 == "ms" {
      split($1, part, "/")
      if (part[1] == step) {
        printf "  %-22s %s / %s = %.2f\n", step, part[2], first, $2 / time
        step = ""
      } else {
        step = part[1]; first = part[2]; time = $2
      }
    }' | tee "$out/storage.txt"
  echo
fi
say "table written to $out/peers.csv; Google Benchmark output (first and repeated calls) in $out/bench_map2d.txt"
say "the solvers' table in $out/solvers.txt"
if [ -x "$storage" ]; then say "the storage layer's table in $out/storage.txt"; fi
