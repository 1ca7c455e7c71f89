# Shared by the benchmark scripts: paths, tools, the optimised build, the server to measure against
# and the machine description. Source it; it sets -euo pipefail.
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")
# What is shipped: the release preset (optimised, hardened, no tests). BENCH_PRESET=default
# measures the optimised build with debug information instead (the one to profile).
PRESET="${BENCH_PRESET:-release}"
BUILD="$ROOT/build/$PRESET"
# BENCH_ULVANE measures another build of the client (an earlier commit, say) with the same scripts;
# BENCH_NOTE is added to every recorded row.
ULVANE="${BENCH_ULVANE:-$BUILD/ulvane}"
EMULATOR="$BUILD/ulvane-emulator"
RESULTS="${BENCH_RESULTS:-$BENCH_DIR/results.md}"
# Side-by-side runs per figure; BENCH_QUICK=1 for a fast look (fewer runs, smaller growth steps).
QUICK="${BENCH_QUICK:-0}"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ulvane-bench.XXXXXX")
SERVER_PID=""
SERVER_URL=""
SERVER_KIND=""

cleanup() {
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT

# The user's settings and environment must not change what is measured.
unset ULVANE_BASE_URL ULVANE_USERNAME ULVANE_PASSWORD ULVANE_API_VERSION || true
export HOME="$WORK/home"
mkdir -p "$HOME"

runs() { # runs FULL QUICK
  if [ "$QUICK" = 1 ]; then echo "$2"; else echo "$1"; fi
}

ensure_tools() {
  local missing=()
  command -v hyperfine >/dev/null || missing+=(hyperfine)
  [ -x /usr/bin/time ] || missing+=(time)
  command -v jq >/dev/null || missing+=(jq)
  command -v curl >/dev/null || missing+=(curl)
  command -v python3 >/dev/null || missing+=(python3)
  command -v strace >/dev/null || missing+=(strace)
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q </dev/null >&2
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null >&2
}

# The build of the client (and of the emulator, when the checkout has it).
ensure_build() {
  (cd "$ROOT" && cmake --preset "$PRESET" ${CMAKE_EXTRA:-} >/dev/null)
  local targets=(ulvane)
  [ -d "$ROOT/tools/emulator" ] && targets+=(ulvane-emulator)
  (cd "$ROOT" && cmake --build --preset "$PRESET" --target "${targets[@]}" >/dev/null)
}

have_emulator() { [ -x "$EMULATOR" ]; }

# start_emulator ARGS...: starts the emulator on a free port; sets SERVER_URL.
start_emulator() {
  stop_server
  local out="$WORK/emulator.out"
  : >"$out"
  "$EMULATOR" --quiet --listen 127.0.0.1:0 "$@" >"$out" 2>"$WORK/emulator.err" &
  SERVER_PID=$!
  SERVER_KIND=emulator
  for _ in $(seq 600); do
    if grep -q '^listening on ' "$out"; then
      SERVER_URL=$(sed -n 's/^listening on //p' "$out" | head -1)
      return 0
    fi
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "the emulator did not start:" >&2
  cat "$WORK/emulator.err" >&2
  exit 1
}

# start_memory_server FILE [CPUS]: answers every POST with FILE, read once into memory and sent in
# one write (bench/serve_file.py), so that the server costs next to nothing and a ratio to the
# download measures the client; on the CPUS given (a taskset list), if any; sets SERVER_URL.
start_memory_server() {
  stop_server
  local out="$WORK/memory_server.out"
  local pin=()
  [ -n "${2:-}" ] && pin=(taskset -c "$2")
  "${pin[@]}" python3 "$BENCH_DIR/serve_file.py" 0 "$1" >"$out" &
  SERVER_PID=$!
  SERVER_KIND="memory (bench/serve_file.py)"
  local port
  for _ in $(seq 600); do
    # The port once its whole line is written.
    port=$(head -1 "$out" 2>/dev/null)
    if [[ "$port" =~ ^[0-9]+$ ]] && [ "$(wc -l <"$out")" -ge 1 ]; then
      SERVER_URL="http://127.0.0.1:$port"
      return 0
    fi
    sleep 0.05
  done
  echo "the memory server did not start: $(head -3 "$out")" >&2
  exit 1
}

# render_answer APPS FORM OUT: the list answer of APPS apps (FORM: stream or array) as the emulator
# renders it from its store, written to OUT once; without an emulator, bench/gen_apps.py writes it.
render_answer() {
  local apps=$1 form=$2 out=$3
  if have_emulator; then
    python3 "$BENCH_DIR/gen_apps.py" "$apps" state "$WORK/state.json"
    start_emulator --state "$WORK/state.json" --format "$form"
    curl -s -X POST -H Content-Type:application/json -H Accept:application/json -d "$LIST_FILTER" \
      "$SERVER_URL/api/v1/auth/ctrl/ShowApp" -o "$out"
    stop_server
  else
    local file_form=v2
    [ "$form" = array ] && file_form=array
    python3 "$BENCH_DIR/gen_apps.py" "$apps" "$file_form" "$out"
  fi
}

# The filter of `app list -o acme -r EU`, as curl sends it.
LIST_FILTER='{"region":"EU","app":{"key":{"organization":"acme"}}}'

# The download alone of the list answer from the current server.
list_download() {
  echo "curl -s -X POST -H Content-Type:application/json -H Accept:application/json -d '$LIST_FILTER' $SERVER_URL/api/v1/auth/ctrl/ShowApp"
}

stop_server() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}

# peak_rss_kb COMMAND...: the largest of three runs' maximum resident set size, from time -v.
peak_rss_kb() {
  local best=0 kb
  for _ in 1 2 3; do
    kb=$(/usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p')
    [ "$kb" -gt "$best" ] && best=$kb
  done
  echo "$best"
}

# ratio A B [DIGITS]
ratio() { python3 -c "import sys; print('%.${3:-2}f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

# The recorded command lines name the binaries relative to the checkout and the server as $URL.
abab() {
  python3 "$BENCH_DIR/abab.py" --results "$RESULTS" --alias "$ROOT/=" --alias "$WORK/=" \
    ${BENCH_ULVANE:+--alias "$BENCH_ULVANE=ulvane.under-test"} \
    ${SERVER_URL:+--alias "$SERVER_URL=\$URL"} ${BENCH_NOTE:+--extra "$BENCH_NOTE"} "$@"
}

# Whether this client has the apply command (listed among the sub-commands of its help).
has_apply() { "$ULVANE" --help | grep -qE '^  apply '; }

# build_floor: bench/floor.cpp linked like ulvane (same shared libraries); sets FLOOR (with
# libcurl, for a request) and FLOOR_START (without: what ulvane loads before a request).
build_floor() {
  FLOOR="$WORK/floor"
  FLOOR_START="$WORK/floor-start"
  # fmt and yaml-cpp linked in, as ulvane has them (CMakeLists.txt).
  c++ -O2 -std=c++20 -DFMT_HEADER_ONLY -DFLOOR_POST "$BENCH_DIR/floor.cpp" -o "$FLOOR" -Wl,--no-as-needed \
    -lcurl -lcrypto -l:libyaml-cpp.a -lsimdjson
  c++ -O2 -std=c++20 -DFMT_HEADER_ONLY "$BENCH_DIR/floor.cpp" -o "$FLOOR_START" -Wl,--no-as-needed \
    -lcrypto -l:libyaml-cpp.a -lsimdjson
}

# hyperfine_ratio RUNS A B: the ratio of hyperfine's medians for two simple commands (no shell),
# measured in blocks (all A, then all B): a cross-check of the side-by-side figure.
hyperfine_ratio() {
  local json="$WORK/hyperfine.json"
  hyperfine -N -w 3 -r "$1" --export-json "$json" "$2" "$3" >/dev/null 2>&1 || { echo "n/a"; return; }
  python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results']; print('%.2f' % (r[0]['median']/r[1]['median']))" "$json"
}
