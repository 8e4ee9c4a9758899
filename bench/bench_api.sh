#!/usr/bin/env bash
# rdragent's /api/punches over PUNCHES stored punches (1 million unless
# told), in one run: the time of the first page against the last page,
# oldest first (since=) and newest first (before=), each the median of
# ROUNDS requests over one kept-alive connection. Pages walk the primary
# key from their cursor, so the last page should cost about what the first
# does (goal: at most 1.5 times).
#
#   bench/bench_api.sh [BUILD_DIR]        # PUNCHES=1000000 LIMIT=100 ROUNDS=300
#
# Every process started here is stopped by its pid.
set -euo pipefail
build=${1:-build}
punches=${PUNCHES:-1000000}
limit=${LIMIT:-100}
rounds=${ROUNDS:-300}
agent=$build/agent/rdragent
[[ -x $agent ]] || { echo "$agent is not built" >&2; exit 1; }
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
head -c 32 /dev/urandom | base64 | tr -d '\n=' >"$dir/token"
chmod 600 "$dir/token"
cat >"$dir/agent.toml" <<EOF
[agent]
site = "bench"
[store]
sqlite = "$dir/agent.db"
[http]
listen = "127.0.0.1:$port"
token_file = "$dir/token"
EOF
"$agent" --config "$dir/agent.toml" 2>"$dir/agent.log" &
pids+=("$!")
for ((i = 0; i < 100; ++i)); do
    curl -s -o /dev/null "http://127.0.0.1:$port/health" && break
    sleep 0.05
done

python3 - "$dir/agent.db" "$punches" "$port" "$dir/token" "$limit" "$rounds" <<'PY'
import http.client, json, sqlite3, statistics, sys, time
db, n, port, token_file, limit, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
t0 = time.time()
c = sqlite3.connect(db)
c.execute("PRAGMA synchronous=OFF")
rows = (("bench", "line%d" % (i % 16), 1 + i % 4, "2026-03-01T08:00:00", 7, "identity verified", str(i % 500),
         bytes(18), "2026-03-01T07:00:00.000Z", "b%d" % i) for i in range(1, n + 1))
c.executemany("INSERT INTO punches(site, line, address, time, format, event, user_id, record, received_at, key) "
              "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
c.commit()
last_id = c.execute("SELECT MAX(id) FROM punches").fetchone()[0]
c.close()
print(f"stored {n} punches in {time.time() - t0:.1f} s")

token = open(token_file).read().strip()
conn = http.client.HTTPConnection("127.0.0.1", port)
def page(query):
    t = time.perf_counter()
    conn.request("GET", "/api/punches?" + query, headers={"Authorization": "Bearer " + token})
    r = conn.getresponse()
    body = r.read()
    dt = time.perf_counter() - t
    assert r.status == 200, (r.status, body[:200])
    return dt, json.loads(body)
def median(query):
    page(query)  # warm
    return statistics.median(page(query)[0] for _ in range(rounds))
first_up = f"since=0&limit={limit}"
last_up = f"since={last_id - limit}&limit={limit}"
first_down = f"before={last_id + 1}&limit={limit}"
last_down = f"before={limit + 1}&limit={limit}"
assert len(page(last_up)[1]["punches"]) == limit and len(page(last_down)[1]["punches"]) == limit
a, b = median(first_up), median(last_up)
c_, d = median(first_down), median(last_down)
print(f"oldest first: first page {a * 1e3:.3f} ms, last page {b * 1e3:.3f} ms, last/first {b / a:.2f}")
print(f"newest first: first page {c_ * 1e3:.3f} ms, last page {d * 1e3:.3f} ms, last/first {d / c_:.2f}")
worst = max(b / a, d / c_)
print(f"worst ratio {worst:.2f} (goal: at most 1.5)")
PY
