#!/usr/bin/env bash
# Agents sharing one PostgreSQL store, in one run:
#   1. LINES TCP lines of 4 readers (one simulator serving them all with
#      --tcp-ports) shared by three agents, against one agent serving a
#      third of them: polls per second of each, and their ratio;
#   2. one of the three agents killed: the time until every line it owned
#      (a third of LINES) has a new owner, and until each is polled again.
#
#   bench/bench_fleet.sh [BUILD_DIR]        # LINES=768 DURATION=20 POLL=1s TAKEOVER=10s
#
# The PostgreSQL server is a fresh cluster in a scratch folder on a free
# loopback port (run as "nobody" when this runs as root). Every process
# started here is stopped by its pid.
set -euo pipefail
build=${1:-build}
lines=${LINES:-768}
seconds=${DURATION:-20}
poll=${POLL:-1s}
takeover=${TAKEOVER:-10s}
sim=$build/sim/rdraccess-sim
agent=$build/agent/rdragent
for exe in "$sim" "$agent"; do
    [[ -x $exe ]] || { echo "$exe is not built" >&2; exit 1; }
done
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[[ -n $pgbin && -x $pgbin/initdb ]] || { echo "no PostgreSQL server programs (Debian postgresql)" >&2; exit 1; }
command -v psql >/dev/null || { echo "no psql (Debian postgresql-client)" >&2; exit 1; }
dir=$(mktemp -d)
chmod 755 "$dir"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
now() { date +%s.%N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# PostgreSQL as a user other than root.
as_pg=()
mkdir "$dir/pg"
if [[ $(id -u) == 0 ]]; then
    chown nobody "$dir/pg"
    as_pg=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi
"${as_pg[@]}" "$pgbin/initdb" -D "$dir/pg/data" -U rdragent --auth=trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1
pg_port=$(free_port)
"${as_pg[@]}" "$pgbin/postgres" -D "$dir/pg/data" -p "$pg_port" -c listen_addresses=127.0.0.1 \
    -c unix_socket_directories= -c max_connections=100 >"$dir/pg.log" 2>&1 &
pids+=("$!")
sql() { psql -h 127.0.0.1 -p "$pg_port" -U rdragent -d "$1" -Atqc "$2"; }
for ((i = 0; i < 200; ++i)); do sql postgres 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.05; done
sql postgres 'CREATE DATABASE one' && sql postgres 'CREATE DATABASE three'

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
"$sim" --tcp-ports "$first-$last" --addr 1 --addr 2 --addr 3 --addr 4 >"$dir/sim.log" 2>&1 &
pids+=("$!")
for ((i = 0; i < 100; ++i)); do grep -q '^tcp ' "$dir/sim.log" && break; sleep 0.05; done

# config DB HTTP_PORT COUNT: the first COUNT lines.
config() {
    printf '[agent]\nsite = "bench"\n[store]\npostgres = "postgresql://rdragent@127.0.0.1:%s/%s"\ntakeover = "%s"\n' \
        "$pg_port" "$1" "$takeover"
    printf '[http]\nlisten = "127.0.0.1:%s"\n' "$2"
    for ((l = 0; l < $3; ++l)); do
        printf '[[line]]\nname = "l%03d"\ntcp = "127.0.0.1:%d"\npoll = "%s"\n' "$l" $((first + l)) "$poll"
        for a in 1 2 3 4; do printf '[[line.reader]]\naddress = %d\n' "$a"; done
    done
}
polls() { curl -s "http://127.0.0.1:$1/metrics" 2>/dev/null | awk '/^rdragent_polls_total/ {s += $2} END {print s + 0}'; }
owned() { curl -s "http://127.0.0.1:$1/metrics" 2>/dev/null | awk '/^rdragent_owned_lines / {print $2}'; }
# rate PORT...: polls per second of the agents together over DURATION.
rate() {
    local p0=0 p1=0 t0 t1 port
    for port in "$@"; do p0=$((p0 + $(polls "$port"))); done
    t0=$(now)
    sleep "$seconds"
    for port in "$@"; do p1=$((p1 + $(polls "$port"))); done
    t1=$(now)
    python3 -c "print('%.1f' % (($p1 - $p0) / ($t1 - $t0)))"
}

third=$((lines / 3))
echo "== one agent, $third lines of 4 readers, poll $poll"
h=$(free_port)
config one "$h" "$third" >"$dir/one.toml"
"$agent" --config "$dir/one.toml" 2>"$dir/one.log" &
one_pid=$!
pids+=("$one_pid")
for ((i = 0; i < 600; ++i)); do [[ $(owned "$h") == "$third" ]] && break; sleep 0.1; done
sleep 3  # every line opened, the clocks set
one_rate=$(rate "$h")
kill -TERM "$one_pid"; wait "$one_pid" || true
echo "polls per second: $one_rate"

echo "== three agents sharing $lines lines"
ports=()
agent_pids=()
for n in 0 1 2; do
    ports+=("$(free_port)")
    config three "${ports[$n]}" "$lines" >"$dir/three-$n.toml"
    "$agent" --config "$dir/three-$n.toml" 2>"$dir/three-$n.log" &
    agent_pids+=("$!")
    pids+=("$!")
done
for ((i = 0; i < 1200; ++i)); do
    a=$(owned "${ports[0]}"); b=$(owned "${ports[1]}"); c=$(owned "${ports[2]}")
    [[ $a == "$third" && $b == "$third" && $c == "$third" ]] && break
    sleep 0.1
done
echo "owned: ${a:-?} ${b:-?} ${c:-?}"
sleep 3
three_rate=$(rate "${ports[@]}")
echo "polls per second: $three_rate"
python3 -c "print('ratio three agents / one: %.2f (goal: at least 2.7)' % ($three_rate / $one_rate))"

echo "== take-over of $third lines"
victim=${agent_pids[0]}
t0=$(now)
kill -KILL "$victim"; wait "$victim" 2>/dev/null || true
for ((i = 0; i < 6000; ++i)); do
    [[ $(sql three "SELECT COUNT(*) FROM line_owners WHERE agent LIKE '%-$victim-%'") == 0 ]] && break
    sleep 0.02
done
t1=$(now)
for ((i = 0; i < 6000; ++i)); do
    a=$(owned "${ports[1]}"); b=$(owned "${ports[2]}")
    [[ -n $a && -n $b && $((a + b)) == "$lines" ]] && break
    sleep 0.02
done
t2=$(now)
python3 -c "print('every line owned again after %.2f s; all of them served by the two left after %.2f s (takeover = $takeover)' % ($t1 - $t0, $t2 - $t0))"
for n in 1 2; do kill -TERM "${agent_pids[$n]}"; wait "${agent_pids[$n]}" || true; done
