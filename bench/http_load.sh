#!/bin/sh
# Load benchmark of the release server: requests/s and p99 latency of /api/health and of an authenticated read
# (GET /api/auth/me with the seeded administrator's token), 64 keep-alive connections for 10 s each, and the
# server's idle resident memory before and after. Prints figures only; never fails the build.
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

URL=""
i=0
while [ $i -lt 300 ]; do
  URL=$(sed -n 's/^Quorvia running at \(http:[^ ]*\)$/\1/p' "$WORK/server.out" | head -n 1)
  [ -n "$URL" ] && break
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then break; fi
  sleep 0.1
  i=$((i + 1))
done
if [ -z "$URL" ]; then
  echo "bench: the server did not start"
  tail -n 20 "$WORK/server.err"
  exit 0
fi

rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$SERVER_PID/status"; }

TOKEN=$(curl -s -X POST "$URL/api/auth/login" -H 'Content-Type: application/json' \
  -d '{"tenant_id":"tenant_demo","username":"admin","password":"plokt"}' |
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
if [ -z "$TOKEN" ]; then
  echo "bench: login as the seeded administrator failed"
  exit 0
fi

sleep 1
RSS_BEFORE=$(rss_kb)

# wrk's "Requests/sec:" line and the 99% line of its --latency table.
run_wrk() {
  label=$1
  shift
  out=$(wrk -c"$CONNECTIONS" -t"$THREADS" -d"$DURATION" --latency "$@" 2>&1)
  rps=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(printf '%s\n' "$out" | awk '$1 == "99%" {print $2}')
  errors=$(printf '%s\n' "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  printf '%-34s %12s req/s   p99 %10s   %s\n' "$label" "${rps:-?}" "${p99:-?}" "$errors"
}

echo "Quorvia HTTP load ($CONNECTIONS keep-alive connections, $THREADS threads, $DURATION each) at $URL"
run_wrk "GET /api/health" "$URL/api/health"
run_wrk "GET /api/auth/me (bearer)" -H "Authorization: Bearer $TOKEN" "$URL/api/auth/me"

sleep 2
RSS_AFTER=$(rss_kb)
echo "idle RSS before: ${RSS_BEFORE:-?} kB   after: ${RSS_AFTER:-?} kB"
exit 0
