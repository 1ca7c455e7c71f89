#!/usr/bin/env bash
# B2 one request: `ulvane app show` against curl sending the same POST body to the same server
# (no latency; a stream answer of one app).
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build
build_floor

python3 "$BENCH_DIR/gen_apps.py" 20 state "$WORK/state.json"
python3 "$BENCH_DIR/gen_apps.py" 1 v2 "$WORK/one.json"
if have_emulator; then
  start_emulator --state "$WORK/state.json"
else
  start_memory_server "$WORK/one.json"
fi

show=(app show -o acme -n service-000007 -v 1.0.7 -r EU --api-version v2 --base-url "$SERVER_URL")
# The exact body ulvane sends, from its own trace.
body=$("$ULVANE" "${show[@]}" --debug 2>&1 >/dev/null | sed -n 's/^.*Request Body: //p' | head -1)
if [ -z "$body" ] || [ "${body:0:1}" != "{" ]; then
  body='{"region":"EU","app":{"key":{"organization":"acme","name":"service-000007","version":"1.0.7"}}}'
fi
answer=$(curl -s -X POST -H 'Content-Type: application/json' -H 'Accept: application/json' -d "$body" \
  "$SERVER_URL/api/v1/auth/ctrl/ShowApp" | wc -c)

hf=$(hyperfine_ratio "$(runs 40 10)" "$ULVANE ${show[*]}" \
  "curl -s -X POST -H Content-Type:application/json -H Accept:application/json -d $body $SERVER_URL/api/v1/auth/ctrl/ShowApp -o /dev/null")

# What the dynamic loader resolves over the whole run (libcurl and its libraries included, which
# ulvane loads on first use): symbol relocations, from LD_DEBUG=statistics.
relocations() { LD_DEBUG=statistics "$@" 2>&1 >/dev/null | sed -n 's/.*final number of relocations: //p' | tail -1; }
loader="symbol relocations: ulvane $(relocations "$ULVANE" "${show[@]}"), curl $(relocations curl -s -X POST \
  -d "$body" "$SERVER_URL/api/v1/auth/ctrl/ShowApp" -o /dev/null), floor $(relocations "$FLOOR" post \
  "$SERVER_URL/api/v1/auth/ctrl/ShowApp" "$body")"

# floor: the same POST from a program that loads ulvane's libraries and calls libcurl directly.
abab --bench "B2 one request" --runs "$(runs 40 10)" --warmup 5 --ratio ulvane/curl --ratio floor/curl \
  --ratio ulvane/floor --cpu-ratio ulvane/curl --target "ulvane/curl <= 1.0" --extra "server: $SERVER_KIND; answer $answer bytes" \
  --extra "hyperfine, blocked runs: ulvane/curl = $hf" --extra "$loader" --alias "$FLOOR=floor" \
  "ulvane=$ULVANE ${show[*]}" \
  "floor=$FLOOR post $SERVER_URL/api/v1/auth/ctrl/ShowApp '$body'" \
  "curl=curl -s -X POST -H Content-Type:application/json -H Accept:application/json -d '$body' $SERVER_URL/api/v1/auth/ctrl/ShowApp -o /dev/null"
