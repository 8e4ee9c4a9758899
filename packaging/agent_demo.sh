#!/bin/sh
# The agent against the simulator for a few seconds: punches every second,
# then the punches stored. Every process started here is stopped by its pid.
set -e
build=$1
dir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$build/sim/rdraccess-sim" --tcp "$port" --addr 1 --enroll 5 --punch 1 >"$dir/sim.log" 2>&1 &
sim=$!
cat >"$dir/agent.toml" <<EOT
[agent]
site = "demo"
[store]
sqlite = "$dir/agent.db"
[[line]]
name = "lobby"
tcp = "127.0.0.1:$port"
poll = "500ms"
[[line.reader]]
address = 1
EOT
echo "== rdragent against the simulator for 5 s"
"$build/agent/rdragent" --config "$dir/agent.toml" &
agent=$!
sleep 5
kill -TERM "$agent"; wait "$agent" || true
kill "$sim"; wait "$sim" 2>/dev/null || true
echo "== the punches stored"
if command -v sqlite3 >/dev/null 2>&1; then
  sqlite3 -header -column "$dir/agent.db" "SELECT line, address, time, event, user_id, received_at FROM punches ORDER BY id"
else
  python3 -c "import sqlite3,sys; [print(*r) for r in sqlite3.connect(sys.argv[1]).execute('SELECT line, address, time, event, user_id, received_at FROM punches ORDER BY id')]" "$dir/agent.db"
fi
rm -rf "$dir"
