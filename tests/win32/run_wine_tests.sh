#!/usr/bin/env bash
# Runs the Windows test suite of a cross build under wine.
#   run_wine_tests.sh SOURCE_DIR BUILD_DIR JOBS
# The wine prefix is BUILD_DIR/wineprefix (made by the build); the script
# runs one wine server of its own for the whole suite and stops it at the
# end. When the Linux build of the simulator is there
# (SOURCE_DIR/build/sim/rdraccess-sim), it serves a line on a
# pseudo-terminal that the prefix maps to COM7, and the serial tests reach
# it as RDR_TEST_COM_PORT=COM7; without it they are skipped and say so.
set -euo pipefail
src=$1
build=$2
jobs=${3:-2}
cd "$src"
here="$src/tests/win32"
prefix="$src/$build/wineprefix"
"$here/make_wineprefix.sh" "$prefix"
. "$here/wine_server.sh"

sim_pid=""
link="$prefix/dosdevices/com7"
cleanup() {
  rm -f "$link"
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  wine_server_stop
}
trap cleanup EXIT

wine_server_start "$prefix"
echo "wineserver pid $wine_server_pid for $prefix"

linux_sim="$src/build/sim/rdraccess-sim"
if [ -x "$linux_sim" ]; then
  out=$(mktemp)
  "$linux_sim" --pty >"$out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 100); do
    pty=$(sed -n 's/^pty //p' "$out")
    [ -n "$pty" ] && break
    sleep 0.05
  done
  rm -f "$out"
  if [ -n "${pty:-}" ]; then
    mkdir -p "$prefix/dosdevices"
    ln -sfn "$pty" "$link"
    export RDR_TEST_COM_PORT=COM7
    echo "COM7 -> $pty (the Linux simulator, pid $sim_pid)"
  fi
else
  echo "No Linux build of the simulator in build/: the COM port tests are skipped"
fi

cd "$build"
# Every test has a time-out of its own (300 s, set with the test); this one
# bounds what has none.
ctest --output-on-failure -j "$jobs" --timeout 300
