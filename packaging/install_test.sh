#!/usr/bin/env bash
# The built packages on a fresh system, as a newcomer meets them: debootstrap makes a minimal
# Debian 12 root in WORK (nothing is cached elsewhere), apt installs the two packages there with
# what they depend on from the mirror, and inside the root the installed programs run: ulvane
# --version, the emulator, then apply, status and delete of the example deployment against it.
#   packaging/install_test.sh WORK ulvane_VERSION_ARCH.deb ulvane-emulator_VERSION_ARCH.deb
# ULVANE_DEBIAN_MIRROR names another mirror. WORK is removed after a pass, kept after a failure.
set -euo pipefail
work=$1
shift
mirror=${ULVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
root=$work/root
rm -rf "$work"
mkdir -p "$work"

echo "install-test: a minimal Debian 12 root from $mirror (debootstrap --variant=minbase bookworm)" >&2
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  if grep -qiE 'Failed getting release|Couldn.t download|unable to resolve|name resolution|Connection refused|Network is unreachable|No route to host|Connection timed out' "$work/debootstrap.log"; then
    echo "install-test: FAILED: debootstrap could not reach the package mirror $mirror" \
      "(ULVANE_DEBIAN_MIRROR names another); its log is $work/debootstrap.log:" >&2
  else
    echo "install-test: FAILED: debootstrap did not make the root; its log is $work/debootstrap.log:" >&2
  fi
  tail -5 "$work/debootstrap.log" >&2
  exit 1
fi

mkdir -p "$root/tmp/ulvane/debs"
cp "$@" "$root/tmp/ulvane/debs/"
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
inside_debs=()
for deb in "$@"; do inside_debs+=("/tmp/ulvane/debs/$(basename "$deb")"); done
echo "install-test: apt installs ${inside_debs[*]##*/}" >&2
if ! { in_root apt-get update -q && in_root apt-get install -y -q --no-install-recommends "${inside_debs[@]}"; } \
  >"$work/apt.log" 2>&1; then
  echo "install-test: FAILED: apt could not install the packages; its log is $work/apt.log:" >&2
  tail -15 "$work/apt.log" >&2
  exit 1
fi

version=$(dpkg-deb -f "$1" Version)
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
if ! in_root /bin/bash -s "${version%-*}" "$password" >"$work/run.log" 2>&1 <<'INSIDE'; then
set -euo pipefail
upstream=$1 password=$2
export HOME=/tmp/ulvane/home
mkdir -p "$HOME" && cd "$HOME"
step() { echo "+ $*"; "$@"; }

[ "$(ulvane --version)" = "ulvane $upstream" ] || { echo "ulvane --version: $(ulvane --version)"; exit 1; }
[ "$(ulvane-emulator --version)" = "ulvane-emulator $upstream" ] || { echo "ulvane-emulator --version"; exit 1; }
# The example a newcomer finds beside ulvane-deployment(5).
examples=/usr/share/doc/ulvane/examples
[ -f "$examples/deployment.yaml" ] || { echo "the package holds no $examples/deployment.yaml"; exit 1; }

(umask 077 && printf 'demo:%s\n' "$password" >users)
ulvane-emulator --users users --quiet >ready 2>emulator.log &
emulator=$!
trap 'kill "$emulator" 2>/dev/null || true' EXIT
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' ready)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { echo "the emulator did not start: $(cat emulator.log)"; exit 1; }
export ULVANE_BASE_URL=$url ULVANE_USERNAME=demo ULVANE_PASSWORD=$password

step ulvane apply -f "$examples/deployment.yaml" --auto-approve
step ulvane status -f "$examples/deployment.yaml" --detailed-exitcode
step ulvane delete -f "$examples/deployment.yaml" --auto-approve
rc=0
step ulvane status -f "$examples/deployment.yaml" --detailed-exitcode || rc=$?
[ "$rc" = 2 ] || { echo "status after the deletion: exit $rc, want 2 (missing)"; exit 1; }
INSIDE
  echo "install-test: FAILED inside the fresh root; its log is $work/run.log:" >&2
  tail -25 "$work/run.log" >&2
  exit 1
fi
rm -rf "$work"
echo "install-test: installed on a fresh Debian 12 root; ulvane --version, the emulator, and apply, status and delete of /usr/share/doc/ulvane/examples/deployment.yaml passed"
