#!/usr/bin/env bash
# B5 status: `ulvane status -f FILE` of 100 and 1,000 cloudlets against the emulator with 20 ms
# latency per request, over the floor of five reads in flight (see status.py).
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build

if ! have_emulator; then
  echo "B5 status skipped: this checkout has no emulator (tools/emulator)" >&2
  exit 0
fi
if ! "$ULVANE" --help | grep -qE '^  status '; then
  echo "B5 status skipped: this ulvane has no status command" >&2
  exit 0
fi
sizes=()
for n in ${BENCH_STATUS_TARGETS:-100 1000}; do sizes+=(--targets "$n"); done
python3 "$BENCH_DIR/status.py" --ulvane "$ULVANE" --emulator "$EMULATOR" "${sizes[@]}" \
  --latency-ms 20 --runs "$(runs 5 2)" --results "$RESULTS" --work "$WORK"
