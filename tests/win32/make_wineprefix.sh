#!/usr/bin/env bash
# Makes the wine prefix of a Windows build once:  make_wineprefix.sh PREFIX
# The prefix is complete when PREFIX/.made exists; a half-made one (an
# interrupted run) is removed and made again.
set -euo pipefail
prefix=$1
[ -f "$prefix/.made" ] && exit 0
. "$(dirname "$0")/wine_server.sh"
rm -rf "$prefix"
trap wine_server_stop EXIT
wine_server_start "$prefix"
timeout 180 wine wineboot -i >/dev/null 2>&1 || { echo "wineboot failed or took more than 180 s" >&2; exit 1; }
wine_server_stop
[ -f "$prefix/system.reg" ] || { echo "wineboot left no registry in $prefix" >&2; exit 1; }
touch "$prefix/.made"
