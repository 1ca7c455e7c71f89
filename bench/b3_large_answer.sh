#!/usr/bin/env bash
# B3 large answer: `ulvane app list` of 20,000 apps with ~1 KB manifests (output to /dev/null)
# against the curl download alone and against `curl | jq -c .`, for both API versions and both
# body forms; peak RSS against the answer's size. BENCH_APPS changes the number of apps.
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build

apps="${BENCH_APPS:-20000}"
list=(app list -o acme -r EU)
filter='{"region":"EU","app":{"key":{"organization":"acme"}}}'

# form: "v2 stream", "v1 stream" or "v2 array"
measure() {
  local version=$1 form=$2
  if have_emulator; then
    python3 "$BENCH_DIR/gen_apps.py" "$apps" state "$WORK/state.json"
    start_emulator --state "$WORK/state.json" --format "$form"
  else
    local file_form=$version
    [ "$form" = array ] && file_form=array
    python3 "$BENCH_DIR/gen_apps.py" "$apps" "$file_form" "$WORK/answer.json"
    start_file_server "$WORK/answer.json"
  fi
  local url="$SERVER_URL/api/v1/auth/ctrl/ShowApp"
  local get="curl -s -X POST -H Content-Type:application/json -H Accept:application/json -d '$filter' $url"
  local size
  size=$(bash -c "$get" | wc -c)
  local ulvane=("$ULVANE" "${list[@]}" --api-version "$version" --base-url "$SERVER_URL")
  local rss
  rss=$(peak_rss_kb "${ulvane[@]}")
  local rss_ratio
  rss_ratio=$(ratio "$((rss * 1024))" "$size")
  abab --bench "B3 large answer" --runs "$(runs 15 5)" --warmup 2 \
    --ratio ulvane/download --ratio ulvane/jq \
    --target "ulvane/download <= 2, ulvane/jq <= 0.5, RSS <= 2x answer" \
    --extra "$apps apps, API $version, $form form, answer $size bytes; server: $SERVER_KIND" \
    --extra "peak RSS ulvane $((rss / 1024)) MB = ${rss_ratio}x answer" \
    "ulvane=${ulvane[*]} >/dev/null" \
    "download=$get -o /dev/null" \
    "jq=$get | jq -c . >/dev/null"
  stop_server
}

measure v2 stream
measure v1 stream
measure v2 array
