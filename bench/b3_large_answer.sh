#!/usr/bin/env bash
# B3 large answer: `ulvane app list` of 20,000 apps with ~1 KB manifests (output to /dev/null)
# against the curl download alone and against `curl | jq -c .`, for API v2 and v1 stream answers
# and the v2 array answer; wall and CPU time, and peak RSS against the answer's size.
#
# The answer is rendered once by the emulator and then served from memory (bench/serve_file.py),
# so the ratio to the download measures the client and not the server; a second row per form
# measures the same against the emulator itself, which renders the answer for every request.
# Against the memory server, `floor parse` (bench/floor.cpp) downloads the same answer through
# libcurl and parses it with simdjson as ulvane does, building nothing; `floor hold` also copies
# every text of the answer into held blocks and prints them at the end, on one thread: the least
# a client pays that prints a list only once all of it has arrived. `floor split` does the same
# side by side, as ulvane reads a long answer: batches of whole lines parsed on 4 worker threads,
# their blocks printed in stream order at the end. BENCH_APPS changes the number of apps.
# BENCH_CPUS (a taskset list, e.g. 5,6 or 2-9) runs the client, curl, jq and the floors on those
# CPUs only, and BENCH_SERVER_CPUS the memory server on its own: the reading threads follow the
# CPUs the process may use, so that is how B3 is measured on two and on eight processors.
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build
build_floor

apps="${BENCH_APPS:-20000}"
list=(app list -o acme -r EU)
pin=""
[ -n "${BENCH_CPUS:-}" ] && pin="taskset -c $BENCH_CPUS "

# measure VERSION FORM SERVER: FORM is stream or array, SERVER memory or emulator.
measure() {
  local version=$1 form=$2 server=$3
  local answer="$WORK/answer-$form.json"
  [ -s "$answer" ] || render_answer "$apps" "$form" "$answer"
  if [ "$server" = memory ]; then
    start_memory_server "$answer" "${BENCH_SERVER_CPUS:-}"
  else
    python3 "$BENCH_DIR/gen_apps.py" "$apps" state "$WORK/state.json"
    start_emulator --state "$WORK/state.json" --format "$form"
  fi
  local get size rss
  get=$(list_download)
  size=$(wc -c <"$answer")
  local ulvane=(${pin} "$ULVANE" "${list[@]}" --api-version "$version" --base-url "$SERVER_URL")
  rss=$(peak_rss_kb "${ulvane[@]}")
  local bench="B3 large answer, served from memory${BENCH_CPUS:+, client on CPUs $BENCH_CPUS}"
  local target="ulvane/download <= 1.5, cpu ulvane/download <= 2.5, ulvane/jq <= 0.5, RSS <= 2x answer"
  if [ "$SERVER_KIND" = emulator ]; then
    bench="B3 large answer, served by the emulator${BENCH_CPUS:+, client on CPUs $BENCH_CPUS}"
    target="ulvane/download <= 2, ulvane/jq <= 0.5, RSS <= 2x answer"
  fi
  local floor=() floor_options=()
  if [ "$SERVER_KIND" != emulator ] && [ "$form" = stream ]; then
    floor_options=(--ratio floor/download --cpu-ratio floor/download --ratio hold/download --cpu-ratio hold/download
      --ratio ulvane/hold --ratio split/download --cpu-ratio split/download --ratio ulvane/split
      --alias "$FLOOR=floor")
    floor=("floor=$pin$FLOOR parse $SERVER_URL/api/v1/auth/ctrl/ShowApp '$LIST_FILTER'"
      "hold=$pin$FLOOR hold $SERVER_URL/api/v1/auth/ctrl/ShowApp '$LIST_FILTER'"
      "split=$pin$FLOOR split $SERVER_URL/api/v1/auth/ctrl/ShowApp '$LIST_FILTER'")
  fi
  abab --bench "$bench" --runs "$(runs 15 5)" --warmup 2 "${floor_options[@]}" \
    --ratio ulvane/download --cpu-ratio ulvane/download --ratio ulvane/jq --target "$target" \
    --extra "$apps apps, API $version, $form form, answer $size bytes; server: $SERVER_KIND" \
    --extra "peak RSS ulvane $((rss / 1024)) MB = $(ratio "$((rss * 1024))" "$size")x answer" \
    "ulvane=${ulvane[*]} >/dev/null" \
    "download=$pin$get -o /dev/null" \
    "jq=$pin$get | ${pin}jq -c . >/dev/null" "${floor[@]}"
  stop_server
}

servers=(memory)
have_emulator && servers+=(emulator)
for server in "${servers[@]}"; do
  measure v2 stream "$server"
  measure v1 stream "$server"
  measure v2 array "$server"
done
