#!/usr/bin/env bash
# Growth: B3 at 2,000, 20,000 and 200,000 apps (served from memory, then by the emulator), and B4
# at 10, 100 and 1,000 targets (no latency for the largest), each with wall and CPU time and peak
# RSS, to show how the cost grows with the work.
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build

list=(app list -o acme -r EU --api-version v2)
steps=(2000 20000 200000)
[ "$QUICK" = 1 ] && steps=(2000 20000)
servers=(memory)
have_emulator && servers+=(emulator)
for server in "${servers[@]}"; do
  for apps in "${steps[@]}"; do
    answer="$WORK/answer-$apps.json"
    [ -s "$answer" ] || render_answer "$apps" stream "$answer"
    if [ "$server" = memory ]; then
      start_memory_server "$answer"
    else
      python3 "$BENCH_DIR/gen_apps.py" "$apps" state "$WORK/state.json"
      start_emulator --state "$WORK/state.json"
    fi
    size=$(wc -c <"$answer")
    rss=$(peak_rss_kb "$ULVANE" "${list[@]}" --base-url "$SERVER_URL")
    abab --bench "Growth: app list, served from $server" --runs "$(runs 7 3)" --warmup 1 \
      --ratio ulvane/download --cpu-ratio ulvane/download --target "linear in the apps" \
      --extra "$apps apps, answer $((size / 1024)) KB; peak RSS ulvane $((rss / 1024)) MB = $(ratio "$((rss * 1024))" "$size")x answer; server: $SERVER_KIND" \
      "ulvane=$ULVANE ${list[*]} --base-url $SERVER_URL >/dev/null" "download=$(list_download) -o /dev/null"
    stop_server
  done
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
