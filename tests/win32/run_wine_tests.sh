#!/usr/bin/env bash
# Runs the Windows test suite of a cross build under wine.
#   run_wine_tests.sh SOURCE_DIR BUILD_DIR JOBS
# The wine prefix lives in BUILD_DIR/wineprefix. When the Linux build of the
# simulator is there (SOURCE_DIR/build/sim/rdraccess-sim), it serves a line
# on a pseudo-terminal that the prefix maps to COM7, and the serial tests
# reach it as RDR_TEST_COM_PORT=COM7; without it they are skipped and say so.
set -euo pipefail
src=$1
build=$2
jobs=${3:-2}
cd "$src"
export WINEPREFIX="$src/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
fi

sim_pid=""
link="$WINEPREFIX/dosdevices/com7"
cleanup() {
  rm -f "$link"
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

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
    mkdir -p "$WINEPREFIX/dosdevices"
    ln -sfn "$pty" "$link"
    export RDR_TEST_COM_PORT=COM7
    echo "COM7 -> $pty (the Linux simulator, pid $sim_pid)"
  fi
else
  echo "No Linux build of the simulator in build/: the COM port tests are skipped"
fi

cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
