#!/usr/bin/env bash
# The sanity ratio of the Windows build under wine: status transactions per
# second over loopback TCP, the Windows program under wine and the Linux one
# in the same run, one after the other. A wine figure is not a Windows one;
# the ratio only shows that the Windows layer is not far off.
#   status_rate.sh SOURCE_DIR WINDOWS_BUILD_DIR [SECONDS]
set -euo pipefail
src=$(cd "$1" && pwd)
wbuild=$(cd "$2" && pwd)
secs=${3:-3}
here="$src/tests/win32"
. "$here/wine_server.sh"
"$here/make_wineprefix.sh" "$wbuild/wineprefix"
trap wine_server_stop EXIT
wine_server_start "$wbuild/wineprefix"
linux=$("$src/build/tests/status_rate" "$secs")
windows=$(wine "$wbuild/tests/status_rate.exe" "$secs" | tr -d '\r')
echo "Linux build:           $linux   (transactions, seconds, per second)"
echo "Windows build (wine):  $windows"
awk -v l="$(echo "$linux" | cut -d' ' -f3)" -v w="$(echo "$windows" | cut -d' ' -f3)" \
  'BEGIN { printf "ratio wine / Linux: %.2f\n", w / l }'
