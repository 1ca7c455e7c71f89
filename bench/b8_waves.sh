#!/usr/bin/env bash
# B8 waves over a wide fleet: 1,000 cloudlets in 5 regions updated from 1.0.0 to 1.1.0 in the waves
# of spec.rollout (1 cloudlet, 10 %, 50 %, the rest), emulator at 20 ms a call and a 2 s start-up;
# blue-green and rolling (--batch 5) in both API versions, each against its critical path (see
# waves.py), and the peak RSS of each against a one-region run of the same size.
# BENCH_WAVES_CLOUDLETS, BENCH_WAVES_REGIONS ("5 1": the shapes compared), BENCH_STRATEGIES and
# BENCH_VERSIONS narrow the set; BENCH_ULVANE_CPUS / BENCH_EMULATOR_CPUS pin the two (taskset -c).
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build

if ! "$EMULATOR" --help 2>/dev/null | grep -q -- --ready-after; then
  echo "B8 skipped: this emulator cannot make instances start slowly (--ready-after)" >&2
  exit 0
fi
pins=()
[ -n "${BENCH_ULVANE_CPUS:-}" ] && pins+=(--ulvane-cpus "$BENCH_ULVANE_CPUS")
[ -n "${BENCH_EMULATOR_CPUS:-}" ] && pins+=(--emulator-cpus "$BENCH_EMULATOR_CPUS")
overlap=()
# Rolling retires a batch beside the next one's creation: BENCH_ROLLING_OVERLAP=0 for earlier builds.
[ "${BENCH_ROLLING_OVERLAP:-1}" = 1 ] && overlap=(--rolling-overlap)
cloudlets=${BENCH_WAVES_CLOUDLETS:-1000}
for strategy in ${BENCH_STRATEGIES:-blue-green rolling}; do
  # A rolling update of 1,000 cloudlets is 200 batches of a 2 s start-up each: one run per shape.
  runs=$(runs 3 1)
  [ "$strategy" = rolling ] && runs=1
  for version in ${BENCH_VERSIONS:-v1 v2}; do
    for regions in ${BENCH_WAVES_REGIONS:-5 1}; do
      python3 "$BENCH_DIR/waves.py" --ulvane "$ULVANE" --emulator "$EMULATOR" --cloudlets "$cloudlets" \
        --regions "$regions" --latency-ms 20 --startup-s 2 --strategy "$strategy" --api-version "$version" \
        --batch 5 --runs "$runs" "${pins[@]}" "${overlap[@]}" --results "$RESULTS" --work "$WORK" \
        ${BENCH_NOTE:+--note "$BENCH_NOTE"}
    done
  done
done
# Peak RSS of each shape against the one-region run of the same strategy and API version.
python3 - "$WORK/b8-rss.txt" <<'EOF'
import sys
rows = [line.split() for line in open(sys.argv[1])]
one = {(s, v): int(kb) for s, v, r, n, kb in rows if r == "1"}
for s, v, r, n, kb in rows:
    if r != "1" and (s, v) in one:
        print("B8 peak RSS %s %s, %s cloudlets: %s regions %.1f MB / one region %.1f MB = %.2f (target <= 2)" % (
            s, v, n, r, int(kb) / 1024, one[(s, v)] / 1024, int(kb) / one[(s, v)]))
EOF
