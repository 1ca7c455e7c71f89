#!/usr/bin/env bash
# Checks the built packages as a user would meet them: unpacked into a scratch root, the installed
# programs report the package's version and talk to each other over 127.0.0.1, every manual page
# renders without a warning, the installed completion scripts complete, and the binaries carry
# the hardening they were built with. The client's package holds nothing of the emulator's.
#   packaging/check_package.sh ulvane_VERSION_ARCH.deb ulvane-emulator_VERSION_ARCH.deb
set -euo pipefail
deb=$1
emulator_deb=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

dpkg-deb -x "$deb" "$root"
dpkg-deb -x "$emulator_deb" "$root"
export HOME="$root/home" LC_ALL=C.UTF-8
mkdir -p "$HOME"
bin=$root/usr/bin/ulvane
version=$(dpkg-deb -f "$deb" Version)
# The programs carry the upstream version; the package adds its Debian revision.
upstream=${version%-*}
[ "$upstream" != "$version" ] || fail "the version $version has no Debian revision"
[ "$(dpkg-deb -f "$emulator_deb" Version)" = "$version" ] ||
  fail "ulvane-emulator's version $(dpkg-deb -f "$emulator_deb" Version) is not $version"

# Version: one line for --version, the same first line for `version`.
[ "$("$bin" --version)" = "ulvane $upstream" ] || fail "ulvane --version: $("$bin" --version)"
[ "$("$bin" version | head -1)" = "ulvane $upstream" ] || fail "ulvane version: $("$bin" version | head -1)"
"$root/usr/bin/ulvane-emulator" --help >/dev/null || fail "ulvane-emulator --help"

# The split: the client's package has no emulator, nor a dependency on the HTTP server library.
contents=$(dpkg-deb -c "$deb")
[[ $contents != *ulvane-emulator* ]] || fail "$deb holds emulator files: $(grep emulator <<<"$contents")"
[[ "$(dpkg-deb -f "$deb" Depends)" != *httplib* ]] || fail "ulvane depends on cpp-httplib"
emulator_files=$(dpkg-deb -c "$emulator_deb" | awk '{print $NF}')
grep -qx './usr/bin/ulvane-emulator' <<<"$emulator_files" || fail "$emulator_deb lacks the emulator"
! grep -qx './usr/bin/ulvane' <<<"$emulator_files" || fail "$emulator_deb holds the client"
# The static code linked in is named, with the versions built against.
[[ "$(dpkg-deb -f "$deb" Built-Using)" == *yaml-cpp\ \(=*fmtlib\ \(=* ]] ||
  fail "ulvane's Built-Using: $(dpkg-deb -f "$deb" Built-Using)"
[[ "$(dpkg-deb -f "$emulator_deb" Built-Using)" == fmtlib\ \(=* ]] ||
  fail "ulvane-emulator's Built-Using: $(dpkg-deb -f "$emulator_deb" Built-Using)"
for doc in ulvane ulvane-emulator; do
  grep -q '^License: Apache-2.0$' "$root/usr/share/doc/$doc/copyright" 2>/dev/null ||
    fail "/usr/share/doc/$doc/copyright does not name the Apache licence"
done

# A request from the installed ulvane to the installed emulator: libcurl loads and is used.
"$root/usr/bin/ulvane-emulator" --quiet >"$root/emulator.out" 2>&1 &
emulator=$!
url=
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on //p' "$root/emulator.out")
  [ -n "$url" ] && break
  kill -0 "$emulator" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  fail "the installed ulvane-emulator did not start: $(cat "$root/emulator.out")"
else
  listed=$("$bin" app list --org acme --region EU --base-url "$url" 2>&1) || true
  [ "$listed" = "Applications:" ] || fail "ulvane app list against the emulator: $listed"
fi
kill "$emulator" 2>/dev/null || true
wait "$emulator" 2>/dev/null || true

# Dependencies: libcurl is loaded at run time, so it must be declared by hand.
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libcurl4* ]] || fail "Depends lacks libcurl4: $depends"
[[ $depends == *libc6* ]] || fail "Depends lacks what dpkg-shlibdeps finds (libc6): $depends"

# Hardening: stripped PIE, relocations read-only after start, stack protector, fortified calls.
for b in "$bin" "$root/usr/bin/ulvane-emulator"; do
  desc=$(file -b "$b")
  [[ $desc == *"pie executable"* ]] || fail "$b is not PIE: $desc"
  [[ $desc == *", stripped"* ]] || fail "$b is not stripped: $desc"
  readelf -lW "$b" | grep -q GNU_RELRO || fail "$b has no RELRO segment"
  readelf -dW "$b" | grep -q BIND_NOW || fail "$b is not bound at start (-z now)"
done
symbols=$(readelf --dyn-syms -W "$bin")
grep -q __stack_chk_fail <<<"$symbols" || fail "ulvane is built without the stack protector"
grep -qE '__[a-z0-9_]+_chk' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" ||
  fail "ulvane calls no fortified function"

# Manual pages: ulvane(1), ulvane-emulator(1) and one per command, each without a warning.
mandir=$root/usr/share/man/man1
commands=$(bash --norc --noprofile -c "source $root/usr/share/bash-completion/completions/ulvane
  COMP_WORDS=(ulvane ''); COMP_CWORD=1; _ulvane_completion; echo \${COMPREPLY[*]}")
[ -n "$commands" ] || fail "the bash completion offers no command"
for page in ulvane ulvane-emulator $(printf 'ulvane-%s ' $commands); do
  [ -f "$mandir/$page.1.gz" ] || fail "no manual page $page(1)"
done
[ -f "$root/usr/share/man/man5/ulvane-deployment.5.gz" ] || fail "no manual page ulvane-deployment(5)"
for example in deployment.yaml guestbook.yaml docker-deployment.yaml; do
  [ -f "$root/usr/share/doc/ulvane/examples/$example" ] || fail "example $example is not installed"
done
# The quick start, as a file and as a page; each ulvane command it shows is one the installed
# ulvane knows, with options that command lists in its help.
quickstart=$root/usr/share/doc/ulvane/quickstart.md
[ -f "$quickstart" ] || fail "no /usr/share/doc/ulvane/quickstart.md"
[ -f "$root/usr/share/man/man7/ulvane-quickstart.7.gz" ] || fail "no manual page ulvane-quickstart(7)"
shown=0
while read -r -a words; do
  shown=$((shown + 1))
  command=()
  i=1
  while [ "$i" -lt "${#words[@]}" ]; do
    w=${words[$i]}
    if [[ $w == --* && ${#command[@]} -eq 0 ]]; then
      i=$((i + 2)) # a global option and its value, before the command
      continue
    fi
    [[ $w =~ ^[a-z]+$ ]] || break
    "$bin" "${command[@]}" "$w" --help >/dev/null 2>&1 || break
    command+=("$w")
    i=$((i + 1))
  done
  [ ${#command[@]} -gt 0 ] || fail "the quick start shows a command the installed ulvane lacks: ${words[*]}"
  help=$("$bin" "${command[@]}" --help 2>&1)
  for w in "${words[@]}"; do
    [[ $w == --* ]] || continue
    grep -qE -- "(^|[ ,])$w([ =,]|$)" <<<"$help" || fail "ulvane ${command[*]} has no option $w (the quick start: ${words[*]})"
  done
done < <(awk '/^```/ { code = !code; next } code && /^ulvane / { print }' "$quickstart")
[ "$shown" -gt 5 ] || fail "the quick start shows only $shown ulvane commands"

for page in "$mandir"/*.1.gz "$root"/usr/share/man/man5/*.5.gz "$root"/usr/share/man/man7/*.7.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [ -z "$warnings" ] || fail "$page: $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^NAME' || fail "$page shows no NAME section"
done

# What a newcomer looks up in ulvane(1): the variables it reads, every exit status.
root_page=$(MANWIDTH=200 man -l "$mandir/ulvane.1.gz" 2>/dev/null)
for text in ULVANE_REQUEST_TIMEOUT ULVANE_IDLE_TIMEOUT NO_COLOR "deployment differs" 141; do
  grep -qF -- "$text" <<<"$root_page" || fail "ulvane(1) lacks $text"
done
grep -qF -- "--detailed-exitcode" <<<"$(MANWIDTH=200 man -l "$mandir/ulvane-status.1.gz" 2>/dev/null)" ||
  fail "ulvane-status(1) has no exit status of --detailed-exitcode"

# Completion: what bash-completion loads for `ulvane`, driven as bash drives it.
complete_words() {
  local words=$1 cword=$2
  bash --norc --noprofile -c "source $root/usr/share/bash-completion/completions/ulvane
    complete -p ulvane >/dev/null || exit 1
    cd \"$HOME\"; COMP_WORDS=($words); COMP_CWORD=$cword; _ulvane_completion
    printf '%s\n' \"\${COMPREPLY[@]}\" | sort | tr '\n' ' '"
}
touch "$HOME/deployment.yaml"
check() {
  local got
  got=$(complete_words "$1" "$2") || fail "completion of '$1' failed"
  [ "$got" = "$3" ] || fail "completion of '$1': got '$got', want '$3'"
}
check "ulvane ap" 1 "app apply "
check "ulvane apply -f depl" 3 "deployment.yaml "
check "ulvane app list --output ''" 4 "json table text "
check "ulvane --api-version ''" 2 "v1 v2 "
zsh -n "$root/usr/share/zsh/vendor-completions/_ulvane" || fail "zsh cannot read _ulvane"
fish_script=$root/usr/share/fish/vendor_completions.d/ulvane.fish
got=$(fish --no-config -c "source $fish_script; complete -C 'ulvane app list --output '" | cut -f1 | sort | tr '\n' ' ') ||
  fail "fish cannot read ulvane.fish"
[ "$got" = "json table text " ] || fail "fish completion of 'ulvane app list --output': got '$got'"

if [ "$failures" -ne 0 ]; then
  echo "$deb: $failures check(s) failed" >&2
  exit 1
fi
echo "$deb: version $version, $(find "$mandir" -name '*.1.gz' | wc -l) manual pages, completions and hardening checked"
