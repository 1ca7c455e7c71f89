#!/usr/bin/env bash
# B4 wide deployment: `ulvane apply --auto-approve` of a document with 100 targets against the
# emulator with 20 ms latency per request, over the critical-path floor (see wide.py).
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build

if ! have_emulator; then
  echo "B4 skipped: this checkout has no emulator (tools/emulator)" >&2
  exit 0
fi
if ! has_apply; then
  echo "B4 skipped: this ulvane has no apply command" >&2
  exit 0
fi
python3 "$BENCH_DIR/wide.py" --ulvane "$ULVANE" --emulator "$EMULATOR" --targets "${BENCH_TARGETS:-100}" \
  --latency-ms 20 --runs "$(runs 5 2)" --results "$RESULTS" --work "$WORK"
