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

folders=$(for d in $stack; do [ -d "$d" ] && echo "$d"; done)
[ -n "$folders" ] || { echo "no driver folders in $(pwd)"; exit 2; }
# shellcheck disable=SC2086 # $folders: one word a folder
grep -rnE '^[[:space:]]*#[[:space:]]*include' $folders \
    --exclude=CMakeLists.txt --exclude='*.cmake' --exclude='*.md' |
  awk -v stack="$(echo "$stack" | tr '\n' ';')" -v api="$api" '
    BEGIN {
      layers = split(stack, rows, ";")
      for (i = 1; i <= layers; i++) {
        n = split(rows[i], names, " ")
        for (j = 1; j <= n; j++) level[names[j]] = i
      }
      n = split(api, names, " ")
      for (j = 1; j <= n; j++) level[names[j]] = layers + 1
    }
    {
      split($0, where, ":")
      folder = substr(where[1], 1, index(where[1], "/") - 1)
      if ($0 ~ /#[[:space:]]*include[[:space:]]*<[^\/>]+>/) next
      target = ""
      if (match($0, /#[[:space:]]*include[[:space:]]*["<][^"<>]+[">]/)) {
        target = substr($0, RSTART, RLENGTH)
        sub(/^#[[:space:]]*include[[:space:]]*/, "", target)
      }
      root = substr(target, 2, index(target, "/") - 2)
      if (root in level && level[root] < level[folder]) {
        upward = upward "\n" $0
      } else if (target ~ /^"/ && root in level && target !~ /\/\.\.\//) {
        next
      } else {
        outside = outside "\n" $0
      }
    }
    END {
      if (upward != "") print "driver includes from a folder above their own:" upward
      if (outside != "") print "driver includes outside the driver and platform API roots:" outside
      if (upward != "" || outside != "") exit 1
      print "driver includes keep the layer stack: adapter, the audio row " \
        "(topology, stream, dsp, common), interfaces, base, primitives, the platform'"'"'s API"
    }'
