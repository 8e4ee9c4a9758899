#!/usr/bin/env bash
# rdragent against the simulator, in one run:
#   1. the drain of RECORDS waiting records on a line paced at 115200 bit/s,
#      every record committed to the store, against `rdrctl datalog dump` of
#      the same records on the same line: the ratio of their rates;
#   2. LINES TCP lines of 4 readers each (one simulator serving them all
#      with --tcp-ports), polled every second by one agent for SECONDS:
#      CPU per poll, resident memory per line and the fraction of a core.
#
#   bench/bench_agent.sh [BUILD_DIR]        # RECORDS=3000 LINES=256 DURATION=20
#
# Every process started here is stopped by its pid.
set -euo pipefail
build=${1:-build}
records=${RECORDS:-3000}
lines=${LINES:-256}
seconds=${DURATION:-20}
sim=$build/sim/rdraccess-sim
rdrctl=$build/tools/rdrctl
agent=$build/agent/rdragent
for exe in "$sim" "$rdrctl" "$agent"; do
    [[ -x $exe ]] || { echo "$exe is not built" >&2; exit 1; }
done
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
now() { date +%s.%N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
count() { python3 -c 'import sqlite3, sys
try: print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM punches").fetchone()[0])
except Exception: print(0)' "$1"; }

# RECORDS verifications at second 0 of the simulator: all waiting at once.
for ((i = 0; i < records; ++i)); do echo "0 1 verified $((i % 10 + 1))"; done >"$dir/events"

# Starts the simulator, paced at 115200 bit/s, with the records waiting;
# sets sim_pid and sim_port.
start_paced_sim() {
    sim_port=$(free_port)
    "$sim" --tcp "$sim_port" --addr 1 --enroll 10 --rate 115200 --events "$dir/events" >"$dir/sim.log" 2>&1 &
    sim_pid=$!
    pids+=("$sim_pid")
    for ((i = 0; i < 100; ++i)); do grep -q '^tcp ' "$dir/sim.log" && break; sleep 0.05; done
    sleep 1  # the events played into the log
}

echo "== drain of $records records at 115200 bit/s"
start_paced_sim
t0=$(now)
"$rdrctl" --tcp "127.0.0.1:$sim_port" --baud 115200 datalog dump >"$dir/dump.txt"
t1=$(now)
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
dumped=$(grep -c . "$dir/dump.txt" || true)
rdrctl_rate=$(python3 -c "print($dumped / ($t1 - $t0))")

start_paced_sim
cat >"$dir/drain.toml" <<EOT
[agent]
site = "bench"
[store]
sqlite = "$dir/drain.db"
[[line]]
name = "paced"
tcp = "127.0.0.1:$sim_port"
rate = 115200
poll = "100ms"
[[line.reader]]
address = 1
EOT
t0=$(now)
"$agent" --config "$dir/drain.toml" 2>"$dir/drain.log" &
agent_pid=$!
pids+=("$agent_pid")
# The agent's own clock record comes on top of the waiting ones.
while (($(count "$dir/drain.db") < records)); do sleep 0.05; done
t1=$(now)
kill -TERM "$agent_pid"; wait "$agent_pid" || true
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true
stored=$(count "$dir/drain.db")
agent_rate=$(python3 -c "print($records / ($t1 - $t0))")
printf 'rdrctl datalog dump: %d records, %.1f records/s\n' "$dumped" "$rdrctl_rate"
printf 'rdragent (committed): %d records, %.1f records/s (from its start)\n' "$stored" "$agent_rate"
python3 -c "print('ratio rdragent / rdrctl: %.3f' % ($agent_rate / $rdrctl_rate))"

echo "== $lines TCP lines of 4 readers, polled every second, for $seconds s"
first=20000
while ((first + lines <= 65535)); do
    last=$((first + lines - 1))
    if python3 - "$first" "$last" <<'PY'
import socket, sys
for p in range(int(sys.argv[1]), int(sys.argv[2]) + 1):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", p)); s.close()
PY
    2>/dev/null; then break; fi
    first=$((first + lines))
done
"$sim" --tcp-ports "$first-$last" --addr 1 --addr 2 --addr 3 --addr 4 >"$dir/many.log" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
for ((i = 0; i < 100; ++i)); do grep -q '^tcp ' "$dir/many.log" && break; sleep 0.05; done
http=$(free_port)
{
    printf '[agent]\nsite = "bench"\n[store]\nsqlite = "%s"\n[http]\nlisten = "127.0.0.1:%s"\n' "$dir/many.db" "$http"
    for ((l = 0; l < lines; ++l)); do
        printf '[[line]]\nname = "l%d"\ntcp = "127.0.0.1:%d"\npoll = "1s"\n' "$l" $((first + l))
        for a in 1 2 3 4; do printf '[[line.reader]]\naddress = %d\n' "$a"; done
    done
} >"$dir/many.toml"
"$agent" --config "$dir/many.toml" 2>"$dir/many-agent.log" &
agent_pid=$!
pids+=("$agent_pid")
polls() { curl -s "http://127.0.0.1:$http/metrics" 2>/dev/null | awk '/^rdragent_polls_total/ {s += $2} END {print s + 0}'; }
cpu() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
sleep 5  # every line opened, the clocks set
ticks=$(getconf CLK_TCK)
p0=$(polls); c0=$(cpu); t0=$(now)
sleep "$seconds"
p1=$(polls); c1=$(cpu); t1=$(now)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$agent_pid/status")
kill -TERM "$agent_pid"; wait "$agent_pid" || true
python3 - "$p0" "$p1" "$c0" "$c1" "$t0" "$t1" "$ticks" "$rss" "$lines" "$threads" <<'PY'
import sys
p0, p1, c0, c1, t0, t1, ticks, rss, lines, threads = map(float, sys.argv[1:])
polls, cpu, wall = p1 - p0, (c1 - c0) / ticks, t1 - t0
print("polls: %d in %.1f s (%.0f a second; %d expected)" % (polls, wall, polls / wall, lines * 4))
print("CPU per poll: %.1f us" % (cpu / polls * 1e6 if polls else float("nan")))
print("fraction of a core: %.3f" % (cpu / wall))
print("RSS: %.1f MiB, %.1f KiB per line (%d threads)" % (rss / 1024, rss / lines, threads))
PY
