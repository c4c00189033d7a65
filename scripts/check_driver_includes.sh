#!/bin/sh
# The driver's includes keep its layer stack, the top first:
#
#   adapter/
#   topology/ stream/ dsp/ common/   the audio row: they include each other
#   interfaces/
#   base/
#   primitives/
#   nt/ usb/ portcls/ ks/            the platform's API headers
#
# A driver file includes from its own folder, the other folders of its row,
# the folders below it and standard or compiler headers (<name> without a
# folder). Two kinds of include break that and are printed:
# - upward: from a folder above the file's own (what the lower folders need
#   of the adapter is declared in interfaces/ and base/);
# - outside the roots: anything else, including a path that climbs with "..".
# Every file in the driver folders is read except their CMake lists and notes:
# .h, .hpp, .cpp, .inc, .inl and the .in templates the build generates
# sources from. Exits 1 if an include breaks a rule, 2 if the tree is missing.
cd "${1:-$(dirname "$0")/..}" || exit 2

# One layer a line, the top first; the folders of a line form a row.
stack='adapter
topology stream dsp common
interfaces
base
primitives'
api='nt usb portcls ks'

alternatives() {
  echo $* | tr ' ' '|'
}

includes() {
  grep -rnE '^[[:space:]]*#[[:space:]]*include' "$1" \
    --exclude=CMakeLists.txt --exclude='*.cmake' --exclude='*.md'
}

without() { # the words of $1 that are not in $2
  kept=''
  for w in $1; do
    case " $2 " in *" $w "*) ;; *) kept="$kept $w" ;; esac
  done
  echo $kept
}

inc='#[[:space:]]*include[[:space:]]*'
above=''
remaining=$(echo $stack)
upward=''
outside=''
while read -r row; do
  allowed=$(alternatives $remaining $api)
  for d in $row; do
    [ -d "$d" ] || continue
    found=$(includes "$d")
    [ -n "$found" ] || continue
    if [ -n "$above" ]; then
      up=$(printf '%s\n' "$found" | grep -E "$inc[\"<]($(alternatives $above))/")
      [ -n "$up" ] && upward="$upward
$up"
      found=$(printf '%s\n' "$found" | grep -vE "$inc[\"<]($(alternatives $above))/")
    fi
    other=$(printf '%s\n' "$found" | grep -vE "$inc(\"($allowed)/[^\"]+\"|<[^/>]+>)")
    climbing=$(printf '%s\n' "$found" | grep -E "$inc\"($allowed)/([^\"]*/)?\.\./")
    for part in "$other" "$climbing"; do
      [ -n "$part" ] && outside="$outside
$part"
    done
  done
  above="$above $row"
  remaining=$(without "$remaining" "$row")
done <<EOF
$stack
EOF

status=0
if [ -n "$upward" ]; then
  echo "driver includes from a folder above their own:$upward"
  status=1
fi
if [ -n "$outside" ]; then
  echo "driver includes outside the driver and platform API roots:$outside"
  status=1
fi
[ $status -eq 0 ] && echo "driver includes keep the layer stack: adapter, the audio row (topology, stream, dsp, common), interfaces, base, primitives, the platform's API"
exit $status
