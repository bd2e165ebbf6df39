#!/bin/sh
# Runs every libFuzzer target in DIR for SECONDS, all at once. Fails if any
# target finds a crash, a leak or a sanitizer report.
set -e
DIR="$1"
SECS="${2:-60}"
[ -d "$DIR" ] || { echo "no fuzzers in $DIR"; exit 0; }
pids=""
for f in "$DIR"/*; do
  [ -f "$f" ] && [ -x "$f" ] || continue
  name="$(basename "$f")"
  corpus="$DIR/corpus_$name"
  mkdir -p "$corpus"
  seeds="$(dirname "$0")/../fuzz/seeds/$name"
  [ -d "$seeds" ] || seeds=""
  ( "$f" -max_total_time="$SECS" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" $seeds \
      > "$DIR/$name.log" 2>&1 || { echo "FUZZER FAILED: $name"; tail -40 "$DIR/$name.log"; exit 1; } ) &
  pids="$pids $!"
done
rc=0
for p in $pids; do wait "$p" || rc=1; done
for f in "$DIR"/*.log; do [ -f "$f" ] && echo "$(basename "$f"): $(grep -m1 'stat::number_of_executed_units' "$f" || echo done)"; done
exit $rc
