#!/usr/bin/env bash
# Growth: B3 at 2,000, 20,000 and 200,000 apps, and B4 at 10, 100 and 1,000 targets (no latency
# for the largest), each with wall time and peak RSS, to show how the cost grows with the work.
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build

list=(app list -o acme -r EU --api-version v2)
filter='{"region":"EU","app":{"key":{"organization":"acme"}}}'
steps=(2000 20000 200000)
[ "$QUICK" = 1 ] && steps=(2000 20000)
for apps in "${steps[@]}"; do
  if have_emulator; then
    python3 "$BENCH_DIR/gen_apps.py" "$apps" state "$WORK/state.json"
    start_emulator --state "$WORK/state.json"
  else
    python3 "$BENCH_DIR/gen_apps.py" "$apps" v2 "$WORK/answer.json"
    start_file_server "$WORK/answer.json"
  fi
  get="curl -s -X POST -H Content-Type:application/json -H Accept:application/json -d '$filter' $SERVER_URL/api/v1/auth/ctrl/ShowApp"
  size=$(bash -c "$get" | wc -c)
  rss=$(peak_rss_kb "$ULVANE" "${list[@]}" --base-url "$SERVER_URL")
  abab --bench "Growth: app list" --runs "$(runs 7 3)" --warmup 1 --ratio ulvane/download \
    --target "linear in the apps" \
    --extra "$apps apps, answer $((size / 1024)) KB; peak RSS ulvane $((rss / 1024)) MB = $(ratio "$((rss * 1024))" "$size")x answer; server: $SERVER_KIND" \
    "ulvane=$ULVANE ${list[*]} --base-url $SERVER_URL >/dev/null" "download=$get -o /dev/null"
  stop_server
done

if ! have_emulator || ! has_apply; then
  echo "Growth of apply skipped: this checkout has no emulator or no apply command" >&2
  exit 0
fi
for targets in 10 100 1000; do
  latency=20
  [ "$targets" = 1000 ] && latency=0
  python3 "$BENCH_DIR/wide.py" --bench "Growth: apply" --ulvane "$ULVANE" --emulator "$EMULATOR" \
    --targets "$targets" --latency-ms "$latency" --runs "$(runs 3 1)" --results "$RESULTS" --work "$WORK"
done
