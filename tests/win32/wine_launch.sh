#!/usr/bin/env bash
# Runs a Windows program of the build under wine (the build's
# CROSSCOMPILING_EMULATOR):  wine_launch.sh PREFIX PROGRAM [ARG]...
# Its output is passed on when it ends. A program that wine could not start
# at all (a failure without a byte of output, which a loaded machine
# sometimes gives) is started again, up to twice; a program that ran and
# failed is never run again.
set -uo pipefail
export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2 3; do
  wine "$@" >"$out" 2>&1 </dev/null
  rc=$?
  if [ "$rc" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 3 ]; then break; fi
  echo "wine_launch: wine ended with $rc before the program wrote anything; starting it again" >&2
done
cat "$out"
exit "$rc"
