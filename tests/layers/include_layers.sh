#!/bin/bash
# Fails when a source file includes a project header its room may not use. The rooms and what
# each may use come from the table of docs/architecture.md: the first column names the room's
# folder (or file), the last one, in backquotes, the rooms (or single headers) it may include.
# A header of its own room is always allowed; headers outside the source tree are not checked;
# a source file in no room of the table fails, so a room dropped from the table is noticed.
#
# usage: include_layers.sh SOURCE_ROOT
set -euo pipefail
root=${1:?usage: include_layers.sh SOURCE_ROOT}
doc="$root/docs/architecture.md"

# room<TAB>allowed tokens (space-separated), for the rows naming src/ or tools/ rooms.
table=$(awk -F'|' '
  /^\| `(src|tools)\// {
    rooms = $2; uses = $4
    n = split(rooms, r, "`")
    allowed = ""
    m = split(uses, u, "`")
    for (j = 2; j <= m; j += 2) allowed = allowed " " u[j]
    for (i = 2; i <= n; i += 2) {
      room = r[i]; sub(/\/$/, "", room)
      print room "\t" allowed
    }
  }' "$doc")
if [[ -z "$table" ]]; then
  echo "no rooms found in $doc" >&2
  exit 2
fi

declare -A allowed=()
rooms=()
while IFS=$'\t' read -r room uses; do
  allowed[$room]=$uses
  rooms+=("$room")
done <<<"$table"

# The room of a path below the source root: the longest room that is the path or a folder of it.
room_of() {
  local path=$1 best="" r
  for r in "${rooms[@]}"; do
    if [[ "$path" == "$r" || "$path" == "$r"/* ]] && ((${#r} > ${#best})); then best=$r; fi
  done
  printf '%s' "$best"
}

# Whether a room that may use `uses` may include `header` (a path below src/), whose room is `to`.
may_use() {
  local uses=$1 to=$2 header=$3 u
  for u in $uses; do
    u=${u%/}
    [[ "src/$u" == "$to" || "$u" == "$to" || "src/$u" == "$header" ]] && return 0
  done
  return 1
}

status=0
checked=0
while IFS= read -r file; do
  rel=${file#"$root"/}
  from=$(room_of "$rel")
  if [[ -z "$from" ]]; then
    echo "$rel: in no room of the table of $doc" >&2
    status=1
    continue
  fi
  while IFS= read -r inc; do
    header="src/$inc"
    [[ -f "$root/$header" ]] || continue
    to=$(room_of "$header")
    [[ -z "$to" || "$to" == "$from" ]] && continue
    checked=$((checked + 1))
    if ! may_use "${allowed[$from]}" "$to" "$header"; then
      echo "$rel includes \"$inc\": $from may not use $to" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/src" "$root/tools" -name '*.cpp' -o -name '*.hpp' | sort)

if ((checked == 0)); then
  echo "no includes between rooms found: the table or the sources moved" >&2
  exit 2
fi
exit $status
