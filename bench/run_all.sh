#!/usr/bin/env bash
# All benchmarks, one after the other; each appends its rows to bench/results.md.
set -euo pipefail
cd "$(dirname "$0")"
for b in b1_startup.sh b2_one_request.sh b3_large_answer.sh b4_wide_deployment.sh b5_status.sh b6_parallel_delete.sh b7_strategies.sh b8_waves.sh growth.sh; do
  [ -f "$b" ] || { echo "== $b: not in this checkout" >&2; continue; }
  echo "== $b" >&2
  bash "./$b"
done
