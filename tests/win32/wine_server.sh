# Shell functions for running Windows programs under wine with one wine
# server of our own (sourced by the scripts of tests/win32/).
#
# wine_server_start PREFIX   starts `wineserver -f -p` for PREFIX in the
#                            background and waits until it serves; its pid is
#                            in $wine_server_pid
# wine_server_stop           ends the programs of that server and the server,
#                            and waits for its pid (killed after 5 s)
#
# A persistent server of our own means that no wine program of the run
# starts or ends a server on its own: no race between two programs that
# start at the same moment, and no program waiting for a server that is
# shutting down.

wine_env() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"
}

wine_server_pid=""

wine_server_start() {
  wine_env "$1"
  mkdir -p "$WINEPREFIX"
  wineserver -f -p &
  wine_server_pid=$!
  # The server makes its socket in server-<dev>-<inode> (of the prefix, in
  # hex) under /tmp/.wine-<uid>/, or where the prefix's file `wineserver`
  # names (Debian's wine).
  local dev ino dir
  dev=$(stat -c %d "$WINEPREFIX")
  ino=$(stat -c %i "$WINEPREFIX")
  for _ in $(seq 1 200); do
    if [ -f "$WINEPREFIX/wineserver" ]; then
      dir="/tmp/$(cat "$WINEPREFIX/wineserver")"
    else
      dir="/tmp/.wine-$(id -u)"
    fi
    if [ -S "$dir/$(printf 'server-%x-%x' "$dev" "$ino")/socket" ]; then
      # The first program of a session starts wine's services, which stay
      # with the server and hold whatever standard output that program had:
      # started here, they hold no pipe of a test (a test reader would wait
      # for their end of it for ever).
      timeout 120 wine wineboot </dev/null >/dev/null 2>&1 || true
      return 0
    fi
    kill -0 "$wine_server_pid" 2>/dev/null || { echo "wineserver $wine_server_pid ended at its start" >&2; wine_server_pid=""; return 1; }
    sleep 0.05
  done
  echo "wineserver $wine_server_pid did not open its socket in 10 s" >&2
  return 1
}

wine_server_stop() {
  [ -n "$wine_server_pid" ] || return 0
  # `wineserver -k` (for this prefix only) makes our server end every
  # program it serves (wine's services, winedevice.exe and the like, would
  # otherwise wait on a lost server for ever) and save the registry.
  timeout 20 wineserver -k >/dev/null 2>&1 || true
  kill -TERM "$wine_server_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$wine_server_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$wine_server_pid" 2>/dev/null || true
  wait "$wine_server_pid" 2>/dev/null || true
  wine_server_pid=""
}
