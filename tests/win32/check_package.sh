#!/usr/bin/env bash
# Tries out the Windows zip of a package build:
#   check_package.sh SOURCE_DIR BUILD_DIR
# Unpacks BUILD_DIR/RdrAccess-<version>-win64.zip, checks its layout, builds
# tests/win32/package_host against it with the package's own toolchain file
# (find_package(RdrAccess)), and runs that program under wine against the
# package's rdraccess-sim.exe over loopback TCP and against the Linux
# build's simulator over a COM port (COM9 -> its pseudo-terminal).
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
here="$src/tests/win32"
zip=$(ls "$build"/RdrAccess-*-win64.zip | head -1)
[ -f "$build/$(basename "$zip" .zip).exe" ] || { echo "no installer beside $zip" >&2; exit 1; }
work="$build/package-check"
rm -rf "$work"
mkdir -p "$work"
root="$work/root"
unzip -q "$zip" -d "$root"

fail() { echo "package check: $*" >&2; exit 1; }
for f in bin/rdraccess-sim.exe include/rdraccess/rdraccess.h lib/cmake/RdrAccess/RdrAccessConfig.cmake \
         lib/cmake/RdrAccess/mingw-w64-x86_64.cmake share/doc/RdrAccess/windows.md; do
  [ -f "$root/$f" ] || fail "$f is missing"
done
ls "$root"/bin/*rdraccess*.dll >/dev/null 2>&1 || fail "no DLL in bin/"
ls "$root"/lib/*rdraccess.dll.a >/dev/null 2>&1 || fail "no import library in lib/"
ls "$root"/lib/librdraccess.a >/dev/null 2>&1 || fail "no static library in lib/"
[ -f "$root/bin/rdrctl.exe" ] || fail "bin/rdrctl.exe is missing"

cmake -S "$here/package_host" -B "$work/host" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/lib/cmake/RdrAccess/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$root" >"$work/host-configure.log" 2>&1 || { cat "$work/host-configure.log"; fail "the host program does not configure"; }
cmake --build "$work/host" >"$work/host-build.log" 2>&1 || { cat "$work/host-build.log"; fail "the host program does not build"; }
host="$work/host/package_host.exe"

prefix="$build/wineprefix"
"$here/make_wineprefix.sh" "$prefix"
. "$here/wine_server.sh"
sim_pid=""
pty_pid=""
link="$prefix/dosdevices/com9"
cleanup() {
  rm -f "$link"
  for pid in $sim_pid $pty_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  wine_server_stop
}
trap cleanup EXIT
wine_server_start "$prefix"
# The DLLs of the package are found through bin/, as an installed PATH would.
export WINEPATH="$root/bin"

out="$work/sim.out"
wine "$root/bin/rdraccess-sim.exe" --tcp 0 >"$out" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/^tcp 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | tr -d '\r')
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$out"; fail "the package's rdraccess-sim.exe did not listen"; }
timeout 60 wine "$host" tcp 127.0.0.1 "$port" || fail "the host program failed over TCP"
# The package's rdrctl.exe, with the package's DLLs, on the same line.
timeout 60 wine "$root/bin/rdrctl.exe" --tcp "127.0.0.1:$port" status | grep -q "reader 1: status" ||
  fail "the package's rdrctl.exe gave no status over TCP"

linux_sim="$src/build/sim/rdraccess-sim"
if [ -x "$linux_sim" ]; then
  out="$work/pty.out"
  "$linux_sim" --pty >"$out" 2>&1 &
  pty_pid=$!
  pty=""
  for _ in $(seq 1 100); do
    pty=$(sed -n 's/^pty //p' "$out")
    [ -n "$pty" ] && break
    sleep 0.05
  done
  [ -n "$pty" ] || fail "the Linux simulator gave no pty"
  mkdir -p "$prefix/dosdevices"
  ln -sfn "$pty" "$link"
  timeout 60 wine "$host" com COM9 || fail "the host program failed over COM9"
else
  echo "######## No Linux build of the simulator in build/: the package's COM port run was SKIPPED"
fi
echo "package check: $(basename "$zip") passed"
