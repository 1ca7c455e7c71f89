#!/usr/bin/env bash
# B7 updates without an outage: blue-green and rolling updates of 10 cloudlets (emulator: 20 ms per
# call) over their critical paths (see strategies.py), in both API versions, with instances that
# take 2.0 s, 2.1 s and 3.3 s to start: a health read that keeps a fixed beat lines up with some
# start-ups and overshoots others. BENCH_STARTUPS, BENCH_VERSIONS and BENCH_STRATEGIES narrow the set. Rolling
# retires a batch while it creates the next, and reads backups ahead: BENCH_ROLLING_OVERLAP=0 takes
# the path of a build that does neither (BENCH_ULVANE of an earlier commit).
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build

if ! "$EMULATOR" --help 2>/dev/null | grep -q -- --ready-after; then
  echo "B7 skipped: this emulator cannot make instances start slowly (--ready-after)" >&2
  exit 0
fi
overlap=()
[ "${BENCH_ROLLING_OVERLAP:-1}" = 1 ] && overlap=(--rolling-overlap)
for version in ${BENCH_VERSIONS:-v1 v2}; do
  for startup in ${BENCH_STARTUPS:-2.0 2.1 3.3}; do
    python3 "$BENCH_DIR/strategies.py" --ulvane "$ULVANE" --emulator "$EMULATOR" --cloudlets "${BENCH_CLOUDLETS:-10}" \
      --latency-ms 20 --startup-s "$startup" --runs "$(runs 3 1)" --api-version "$version" "${overlap[@]}" \
      --strategies "${BENCH_STRATEGIES:-blue-green,rolling}" \
      --results "$RESULTS" --work "$WORK"
  done
done
