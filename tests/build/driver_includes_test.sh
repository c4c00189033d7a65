#!/bin/sh
# The include check passes on a clean tree and fails, naming the line, on a
# planted include of the adapter below it and on one outside every root.
set -u
check="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/adapter" "$work/stream/usb" "$work/topology"
printf '#include "interfaces/audio_hal.h"\n#include "base/list.h"\n#include <cstddef>\n' > "$work/stream/usb/ok.cpp"
printf '#include "stream/usb/cyclic_control.h"\n#include "adapter/uac_hal.h"\n' > "$work/adapter/top.cpp"
"$check" "$work" > "$work/out" || { echo "clean tree refused:"; cat "$work/out"; exit 1; }

printf '#include "adapter/audio_hal.h"\n' > "$work/stream/usb/planted.h"
if "$check" "$work" > "$work/out"; then echo "planted adapter include passed"; exit 1; fi
grep -q 'stream/usb/planted.h:1:#include "adapter/audio_hal.h"' "$work/out" || { cat "$work/out"; exit 1; }
rm "$work/stream/usb/planted.h"

printf '#  include "tests/support/x.h"\n' > "$work/topology/planted.cpp"
if "$check" "$work" > "$work/out"; then echo "planted foreign include passed"; exit 1; fi
grep -q 'topology/planted.cpp:1:' "$work/out" || { cat "$work/out"; exit 1; }
echo "include check: clean tree passes, planted includes fail"
