#!/usr/bin/env bash
# Runs the Windows test suite of a cross build under wine.
#   run_wine_tests.sh SOURCE_DIR BUILD_DIR JOBS
# The wine prefix is BUILD_DIR/wineprefix (made by the build); the script
# runs one wine server of its own for the whole suite and stops it at the
# end. When the Linux build of the simulator is there
# (SOURCE_DIR/build/sim/rdraccess-sim), it serves a line on a
# pseudo-terminal that the prefix maps to COM7, and the serial tests reach
# it as RDR_TEST_COM_PORT=COM7; the simulated modem of the Linux build
# (build/tests/win32_modem_peer) is COM8 for the modem tests
# (RDR_TEST_MODEM_PORT). Without them those tests are skipped and say so.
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
modem_pid=""
links=()
cleanup() {
  rm -f "${links[@]}"
  for pid in $sim_pid $modem_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  wine_server_stop
}
trap cleanup EXIT

wine_server_start "$prefix"
echo "wineserver pid $wine_server_pid for $prefix"

# Starts a Linux program that prints "<word> <pty>" and maps COM port $1 of
# the prefix to that pty. Sets $started_pid; false when no pty came.
map_port() {
  local com=$1 word=$2 out pty=""
  shift 2
  out=$(mktemp)
  "$@" >"$out" 2>&1 &
  started_pid=$!
  for _ in $(seq 1 100); do
    pty=$(sed -n "s/^$word //p" "$out")
    [ -n "$pty" ] && break
    sleep 0.05
  done
  rm -f "$out"
  [ -n "$pty" ] || return 1
  mkdir -p "$prefix/dosdevices"
  ln -sfn "$pty" "$prefix/dosdevices/$com"
  links+=("$prefix/dosdevices/$com")
  echo "${com^^} -> $pty ($1, pid $started_pid)"
}

linux_sim="$src/build/sim/rdraccess-sim"
if [ -x "$linux_sim" ] && map_port com7 pty "$linux_sim" --pty; then
  sim_pid=$started_pid
  export RDR_TEST_COM_PORT=COM7
else
  echo "No Linux build of the simulator in build/: the COM port tests are skipped"
fi
linux_modem="$src/build/tests/win32_modem_peer"
if [ -x "$linux_modem" ] && map_port com8 modem "$linux_modem"; then
  modem_pid=$started_pid
  export RDR_TEST_MODEM_PORT=COM8
else
  echo "No Linux build of the modem peer in build/tests/: the modem tests are skipped"
fi

cd "$build"
# Every test has a time-out of its own (300 s, set with the test); this one
# bounds what has none.
ctest --output-on-failure -j "$jobs" --timeout 300
