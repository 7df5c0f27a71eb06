#!/bin/sh
# Load benchmark of the release server: requests/s and p99 latency of /api/health and of an authenticated read
# (GET /api/auth/me with the seeded administrator's token), 64 keep-alive connections for 10 s each; the median
# latency of one keep-alive connection; the server's CPU time per request of each; and the server's idle
# resident memory before and after. Targets on an
# 8-core machine: health >= 50,000 req/s, auth/me >= 20,000 req/s, one connection's p50 under 1 ms, RSS after
# under 60 MB. Then bench/abuse_probe.py, three runs in a row: health latency while hostile clients hit the server
# (target: answered within 100 ms throughout every run) and the resident memory before, at the peak and a few
# seconds after each run (target: back within twice the figure before). Prints figures only; never fails the build.
#   bench/http_load.sh [path/to/quorvia]
set -u

BIN=${1:-build/release/quorvia}
DURATION=${BENCH_DURATION:-10s}
CONNECTIONS=64
THREADS=2

if [ ! -x "$BIN" ]; then
  echo "bench: $BIN not built; run 'make release' first"
  exit 0
fi
if ! command -v wrk >/dev/null 2>&1; then
  echo "bench: wrk is not installed (scripts/install-deps installs it); skipping"
  exit 0
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvia-bench.XXXXXX")
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# A temporary data folder and database; the launcher takes the first free port of its range and says which.
VARNAK_DATA_DIR="$WORK/data" DATABASE_URL="sqlite:///$WORK/bench.db" TAVRIN_HEADLESS=1 \
  "$BIN" >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!

# The launcher names its address as it starts serving headless; the server answers once start-up is done.
URL=""
i=0
while [ $i -lt 600 ]; do
  [ -z "$URL" ] && URL=$(sed -n 's/^Quorvia headless 启动中：\(http:[^ ]*\)$/\1/p' "$WORK/server.out" | head -n 1)
  if [ -n "$URL" ] && curl -sf -o /dev/null "$URL/api/health"; then break; fi
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then URL=""; break; fi
  sleep 0.1
  i=$((i + 1))
done
if [ -z "$URL" ] || ! curl -sf -o /dev/null "$URL/api/health"; then
  echo "bench: the server did not start"
  tail -n 20 "$WORK/server.err"
  exit 0
fi

rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$SERVER_PID/status"; }
# The resident memory split: anonymous (heap, stacks, relocated data) and file-backed (the program and its
# libraries), in kB.
rss_split() { awk '/^RssAnon:/ {a = $2} /^RssFile:/ {f = $2} END {printf "anon %s, file %s", a, f}' "/proc/$SERVER_PID/status"; }

TOKEN=$(curl -s -X POST "$URL/api/auth/login" -H 'Content-Type: application/json' \
  -d '{"tenant_id":"tenant_demo","username":"admin","password":"plokt"}' |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
if [ -z "$TOKEN" ]; then
  echo "bench: login as the seeded administrator failed"
  exit 0
fi

sleep 1
RSS_BEFORE=$(rss_kb)
SPLIT_BEFORE=$(rss_split)

# The server's user and system CPU time so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$SERVER_PID/stat"; }
TICK=$(getconf CLK_TCK 2>/dev/null || echo 100)

# wrk's "Requests/sec:" line and the 50% and 99% lines of its --latency table, and the server's CPU time per
# request (user and system, all threads): on a busy machine a steadier figure than the rate.
run_wrk() {
  label=$1
  connections=$2
  threads=$3
  shift 3
  cpu_before=$(cpu_ticks)
  out=$(wrk -c"$connections" -t"$threads" -d"$DURATION" --latency "$@" 2>&1)
  cpu_after=$(cpu_ticks)
  rps=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}')
  requests=$(printf '%s\n' "$out" | awk '/requests in/ {print $1}')
  p50=$(printf '%s\n' "$out" | awk '$1 == "50%" {print $2}')
  p99=$(printf '%s\n' "$out" | awk '$1 == "99%" {print $2}')
  errors=$(printf '%s\n' "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  cpu=$(echo "$cpu_before $cpu_after ${requests:-0} $TICK" |
    awk '$3 > 0 {printf "%.1f us", ($2 - $1) * 1000000 / $4 / $3}')
  printf '%-40s %12s req/s   p50 %10s   p99 %10s   cpu/req %10s   %s\n' "$label" "${rps:-?}" "${p50:-?}" "${p99:-?}" \
    "${cpu:-?}" "$errors"
}

echo "Quorvia HTTP load ($CONNECTIONS keep-alive connections, $THREADS threads, $DURATION each) at $URL; load: $(cut -d' ' -f1-3 /proc/loadavg)"
run_wrk "GET /api/health" "$CONNECTIONS" "$THREADS" "$URL/api/health"
run_wrk "GET /api/auth/me (bearer)" "$CONNECTIONS" "$THREADS" -H "Authorization: Bearer $TOKEN" "$URL/api/auth/me"
run_wrk "GET /api/health, one connection" 1 1 "$URL/api/health"
run_wrk "GET /api/auth/me, one connection" 1 1 -H "Authorization: Bearer $TOKEN" "$URL/api/auth/me"

sleep 2
RSS_AFTER=$(rss_kb)
echo "idle RSS before: ${RSS_BEFORE:-?} kB (${SPLIT_BEFORE:-?})   after the run: ${RSS_AFTER:-?} kB"

# Hostile clients (deep JSON, 1 GiB chunked bodies, slow connections, bad framing) while health is asked.
if command -v python3 >/dev/null 2>&1; then
  python3 "$(dirname "$0")/abuse_probe.py" "$URL" "$SERVER_PID" "${BENCH_ABUSE_SECONDS:-15}"
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then echo "bench: the server died under the hostile clients"; fi
fi
exit 0
