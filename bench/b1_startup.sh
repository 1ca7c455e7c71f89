#!/usr/bin/env bash
# B1 start-up: `ulvane --help` against `curl --version`. Nothing heavy may run before the
# command is known: no settings file, no client, not even the loading of libcurl.
source "$(dirname "$0")/common.sh"
ensure_tools
ensure_build
build_floor

# Proof that --help stays lean: no settings file opened, no socket, no TLS set-up, no libcurl.
calls=$(strace -f -e trace=openat,socket "$ULVANE" --help 2>&1 >/dev/null |
  grep -E 'ulvane.yaml|socket\(|certs|libcurl' || true)
lean="--help opens no settings file, no socket, no CA store and does not load libcurl"
[ -n "$calls" ] && lean="--help touched: $(echo "$calls" | head -3 | tr '\n' ' ')"

hf=$(hyperfine_ratio "$(runs 60 15)" "$ULVANE --help" "curl --version")

# floor: a program that only loads the libraries ulvane starts with (bench/floor.cpp), the least
# ulvane can cost.
abab --bench "B1 start-up" --runs "$(runs 60 15)" --warmup 5 --ratio ulvane/curl --ratio floor/curl \
  --ratio ulvane/floor --cpu-ratio ulvane/curl --target "ulvane/curl <= 0.5" --extra "$lean" --extra "hyperfine, blocked runs: ulvane/curl = $hf" --alias "$FLOOR_START=floor" \
  "ulvane=$ULVANE --help" "curl=curl --version" "floor=$FLOOR_START"
