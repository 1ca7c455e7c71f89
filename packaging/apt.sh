# Sourced by ./run: apt-get that waits while another apt or dpkg holds the package system's
# locks, as a fresh cloud machine's upgrades at boot do, instead of failing at once.
#   APT_GET               the command, split at blanks (default apt-get; "sudo apt-get")
#   ULVANE_APT_LOCK_WAIT  seconds to wait in all (default 600)
#   ULVANE_APT_LOCK_POLL  seconds between two tries (default 5)
apt_get() {
  local limit=${ULVANE_APT_LOCK_WAIT:-600} poll=${ULVANE_APT_LOCK_POLL:-5}
  local waited=0 rc log apt
  read -ra apt <<<"${APT_GET:-apt-get}"
  log=$(mktemp)
  while :; do
    rc=0
    "${apt[@]}" "$@" 2>"$log" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$log"; then
      cat "$log" >&2
      rm -f "$log"
      return "$rc"
    fi
    if [ "$waited" -ge "$limit" ]; then
      cat "$log" >&2
      echo "Gave up after ${limit}s waiting for the apt lock (ULVANE_APT_LOCK_WAIT sets how long)" >&2
      rm -f "$log"
      return "$rc"
    fi
    [ "$waited" -eq 0 ] &&
      echo "Another apt or dpkg holds the package lock ($(grep -m1 -oE 'held by process [0-9]+[^.]*' "$log" || echo 'a lock file')); waiting up to ${limit}s" >&2
    sleep "$poll"
    waited=$((waited + (poll > 0 ? poll : 1)))
  done
}
