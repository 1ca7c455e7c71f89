#!/usr/bin/env bash
# ./run's apt_get against a fake apt-get that finds the lock held a number of times: it waits
# and succeeds, gives up when the lock stays held past the limit, and fails at once on any other
# error. No real apt runs and no time passes (the poll is 0).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$here/packaging/apt.sh"
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The fake: held for the first $HELD calls, then it succeeds (or fails with $OTHER).
cat >"$work/apt-get" <<'FAKE'
#!/usr/bin/env bash
n=$(($(cat "$COUNT" 2>/dev/null || echo 0) + 1))
echo "$n" >"$COUNT"
if [ "$n" -le "$HELD" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
  exit 100
fi
[ -n "${OTHER:-}" ] && { echo "E: $OTHER" >&2; exit 100; }
echo "installed $*"
FAKE
chmod +x "$work/apt-get"
export APT_GET="$work/apt-get" COUNT="$work/count" ULVANE_APT_LOCK_POLL=0

run_case() {  # HELD LIMIT OTHER: prints status, calls, stderr
  rm -f "$COUNT"
  local rc=0
  HELD=$1 ULVANE_APT_LOCK_WAIT=$2 OTHER=$3 apt_get install -y x >"$work/out" 2>"$work/err" || rc=$?
  echo "$rc $(cat "$COUNT")"
}

got=$(run_case 3 600 "")
[ "$got" = "0 4" ] || fail "held three times: status and calls $got, want 0 4"
grep -q 'waiting up to 600s' "$work/err" || fail "no waiting message: $(cat "$work/err")"
grep -q 'held by process 4242 (unattended-upgr)' "$work/err" || fail "the holder is not named: $(cat "$work/err")"
[ "$(grep -c 'waiting up to' "$work/err")" = 1 ] || fail "the waiting message is repeated"
grep -q 'installed install -y x' "$work/out" || fail "the last try's output is lost"

got=$(run_case 1000 3 "")
[ "$got" = "100 4" ] || fail "held for good: status and calls $got, want 100 4 (bounded)"
grep -q 'Gave up after 3s waiting for the apt lock' "$work/err" || fail "no give-up message: $(cat "$work/err")"

got=$(run_case 0 600 "Unable to locate package x")
[ "$got" = "100 1" ] || fail "another error: status and calls $got, want 100 1 (no waiting)"
grep -q 'Unable to locate package x' "$work/err" || fail "the error is not shown"

[ "$failures" -eq 0 ] || exit 1
echo "3 passed, 0 failed"
