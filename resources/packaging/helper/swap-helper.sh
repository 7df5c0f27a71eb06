#!/bin/sh
# Swap helper: waits for the application to end, backs up its database, exchanges the staged bundle with the
# installed one in one atomic step, reports in the journal and starts the application again. It runs from a copy
# outside the bundle it replaces and changes nothing when it gives up before the exchange.
set -u

PID= STAGING= TARGET= RETAIN= JOURNAL= DB= LOG= SWAP_TOOL= NEW_VERSION= OLD_VERSION= TIMEOUT=120
for arg in "$@"; do
  case "$arg" in
    --pid=*) PID=${arg#--pid=} ;;
    --staging=*) STAGING=${arg#--staging=} ;;
    --target=*) TARGET=${arg#--target=} ;;
    --retain=*) RETAIN=${arg#--retain=} ;;
    --journal=*) JOURNAL=${arg#--journal=} ;;
    --db=*) DB=${arg#--db=} ;;
    --log=*) LOG=${arg#--log=} ;;
    --swap-tool=*) SWAP_TOOL=${arg#--swap-tool=} ;;
    --new-version=*) NEW_VERSION=${arg#--new-version=} ;;
    --old-version=*) OLD_VERSION=${arg#--old-version=} ;;
    --timeout=*) TIMEOUT=${arg#--timeout=} ;;
    *) echo "swap-helper: unknown argument $arg" ;;
  esac
done

say() { echo "swap-helper: $(date -u '+%Y-%m-%dT%H:%M:%SZ') $*"; }

journal() {
  {
    echo "state=$1"
    echo "target_app=$TARGET"
    echo "staging_app=$STAGING"
    echo "retain_dir=$RETAIN"
    echo "new_version=$NEW_VERSION"
    echo "old_version=$OLD_VERSION"
  } > "$JOURNAL.tmp" && mv -f "$JOURNAL.tmp" "$JOURNAL"
}

start_app() {
  if [ "$(uname -s)" = "Darwin" ]; then
    open "$1"
  else
    "$1/Contents/MacOS/quorvia" > /dev/null 2>&1 < /dev/null &
  fi
}

give_up() {
  say "$1"
  journal failed
  exit 1
}

for required in "$PID" "$STAGING" "$TARGET" "$RETAIN" "$JOURNAL" "$SWAP_TOOL" "$NEW_VERSION" "$OLD_VERSION"; do
  [ -n "$required" ] || give_up "missing argument"
done

journal waiting
waited=0
while kill -0 "$PID" 2> /dev/null; do
  if [ "$waited" -ge "$((TIMEOUT * 10))" ]; then
    give_up "application (pid $PID) still running after ${TIMEOUT}s; nothing changed"
  fi
  sleep 0.1
  waited=$((waited + 1))
done
say "application ended; updating $OLD_VERSION -> $NEW_VERSION"

# From here on the application has ended: every failure restarts the bundle that is installed.
fail_and_restart() {
  say "$1"
  journal failed
  start_app "$TARGET"
  exit 1
}

[ -d "$STAGING" ] || fail_and_restart "staged bundle missing: $STAGING"
[ -d "$TARGET" ] || fail_and_restart "installed bundle missing: $TARGET"
mkdir -p "$RETAIN" || fail_and_restart "cannot create $RETAIN"
if [ -n "$DB" ] && [ -f "$DB" ]; then
  journal backing_up
  "$SWAP_TOOL" backup "$DB" "$RETAIN/$OLD_VERSION.db-backup" || fail_and_restart "database backup failed"
fi

journal exchanging
"$SWAP_TOOL" exchange "$STAGING" "$TARGET" || fail_and_restart "exchange failed"
journal exchanged
say "exchanged; starting $TARGET"
start_app "$TARGET"
exit 0
