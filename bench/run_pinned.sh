#!/usr/bin/env bash
# Runs the engine and simulator benchmarks with the whole process pinned to a
# few processors (two by default), the size of many small hosts, virtual
# machines and line servers, and then unpinned, so that both can be compared
# in one sitting:
#
#   bench/run_pinned.sh [BUILD_DIR] [CPU_LIST]     # defaults: build 0,1
#
# Extra options for Google Benchmark go in BENCH_ARGS, e.g.
#   BENCH_ARGS=--benchmark_repetitions=9 bench/run_pinned.sh
set -euo pipefail
build=${1:-build}
cpus=${2:-0,1}
args=${BENCH_ARGS:-}
for b in bench_engine bench_sim; do
  exe="$build/bench/$b"
  if [ ! -x "$exe" ]; then
    echo "$exe is not built (cmake --build $build --target $b)" >&2
    exit 1
  fi
  echo "== $b pinned to processors $cpus"
  # shellcheck disable=SC2086
  taskset -c "$cpus" "$exe" $args
  echo "== $b on every processor"
  # shellcheck disable=SC2086
  "$exe" $args
done
