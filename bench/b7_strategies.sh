#!/usr/bin/env bash
# B7 updates without an outage: blue-green and rolling updates of 10 cloudlets (emulator: 20 ms per
# call, 2 s start-up) over their critical paths (see strategies.py).
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build

if ! "$EMULATOR" --help 2>/dev/null | grep -q -- --ready-after; then
  echo "B7 skipped: this emulator cannot make instances start slowly (--ready-after)" >&2
  exit 0
fi
python3 "$BENCH_DIR/strategies.py" --ulvane "$ULVANE" --emulator "$EMULATOR" --cloudlets "${BENCH_CLOUDLETS:-10}" \
  --latency-ms 20 --startup-s 2 --runs "$(runs 3 1)" --api-version v1 --results "$RESULTS" --work "$WORK"
