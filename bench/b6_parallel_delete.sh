#!/usr/bin/env bash
# B6 parallel deletion: `ulvane delete -f --parallel 5` of 100 cloudlets against the emulator with
# 20 ms latency per request and 1 s per deletion, over the floor of its deletion rounds (see
# parallel_delete.py).
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build

if ! have_emulator; then
  echo "B6 skipped: this checkout has no emulator (tools/emulator)" >&2
  exit 0
fi
if ! "$ULVANE" delete --help | grep -q -- '--parallel'; then
  echo "B6 skipped: this ulvane's delete has no --parallel" >&2
  exit 0
fi
python3 "$BENCH_DIR/parallel_delete.py" --ulvane "$ULVANE" --emulator "$EMULATOR" \
  --targets "${BENCH_DELETE_TARGETS:-100}" --latency-ms 20 --delete-ms 1000 --parallel 5 --runs "$(runs 3 1)" \
  --results "$RESULTS" --work "$WORK"
