#!/bin/sh
# The include check on a small tree that keeps the stack (adapter, then
# topology/stream/dsp/common as one row, interfaces, base, primitives): the
# clean tree passes, and with an include planted from each folder into each
# folder above it, and a few outside every root, the check fails and lists
# every one with its file and line. The planted files rotate through every
# kind of source file the driver has.
set -u
check="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
failures=0

put() { # put FILE LINE...: writes the lines into FILE under the tree
  file="$tree/$1"
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" > "$file"
}

put adapter/adapter.cpp '#include "adapter/uac_hal.h"' '#include "stream/usb/cyclic_control.h"' \
  '#include "primitives/vector/sp_vector.h"' '#include "nt/ntddk.h"'
put topology/filter.cpp '#include "stream/wave/miniport.h"' '#include "interfaces/audio_hal.h"' '#include <cstddef>'
put stream/usb/engine.h '#include "topology/filter.h"' '#include "dsp/limiter.h"' '#include "usb/usbdi.h"'
put dsp/limiter.inl '#include "common/zvk/engine.h"' '#include "base/list.h"' '#include "portcls/portcls.h"'
put common/zvk/engine.inc '#include "dsp/format.h"' '#include "primitives/fft/sp_fft.h"'
put interfaces/audio_hal.hpp '#include "base/unknown.h"' '#include "ks/ks.h"'
put base/list.h '#include "primitives/convert/sp_convert.h"' '#include "nt/ntddk.h"'
put primitives/fft/sp_fft.inl '#include "primitives/vector/sp_vector.h"' '#include "nt/ntdef.h"'
put primitives/filter/cpu/build_unit.cpp.in '#include "primitives/filter/cpu/@SP_FAMILY@.inl"'
put primitives/CMakeLists.txt '#include "adapter/not_a_source.h"'

if ! "$check" "$tree" > "$work/out"; then
  echo "FAIL: the clean tree was refused:"
  cat "$work/out"
  failures=$((failures + 1))
fi

# One row a case: the file an include is planted in, the include, and the
# heading it must be listed under. All are planted in one copy of the tree:
# the check must fail and list every one of them.
cat > "$work/cases" <<'EOF'
topology/new.cpp|"adapter/uac_hal.h"|driver includes from a folder above
stream/usb/engine.h|"adapter/asio/asio.h"|driver includes from a folder above
dsp/limiter.inl|<adapter/model/model.h>|driver includes from a folder above
common/zvk/engine.inc|"adapter/settings.h"|driver includes from a folder above
interfaces/audio_hal.hpp|"adapter/uac_hal.h"|driver includes from a folder above
interfaces/new.inl|"topology/filter.h"|driver includes from a folder above
interfaces/new.h|"stream/usb/engine.h"|driver includes from a folder above
interfaces/new.cpp|"dsp/limiter.h"|driver includes from a folder above
interfaces/new.inc|"common/zvk/engine.h"|driver includes from a folder above
base/new.inl|"adapter/uac_hal.h"|driver includes from a folder above
base/new.cpp|"topology/filter.h"|driver includes from a folder above
base/list.h|"stream/usb/engine.h"|driver includes from a folder above
base/new.hpp|"dsp/limiter.h"|driver includes from a folder above
base/new.inc|"common/zvk/engine.h"|driver includes from a folder above
base/new.h|"interfaces/audio_hal.h"|driver includes from a folder above
primitives/fft/sp_fft.inl|"adapter/uac_hal.h"|driver includes from a folder above
primitives/vector/new.h|"topology/filter.h"|driver includes from a folder above
primitives/vector/new.cpp|"stream/usb/engine.h"|driver includes from a folder above
primitives/filter/new.inl|"dsp/limiter.h"|driver includes from a folder above
primitives/convert/new.hpp|"common/zvk/engine.h"|driver includes from a folder above
primitives/filter/cpu/build_unit.cpp.in|"interfaces/audio_hal.h"|driver includes from a folder above
primitives/fft/new.inc|"base/list.h"|driver includes from a folder above
topology/new.h|"tests/support/harness.h"|driver includes outside the driver and platform API roots
dsp/new.cpp|"sim/clock.h"|driver includes outside the driver and platform API roots
stream/new.inl|"../adapter/uac_hal.h"|driver includes outside the driver and platform API roots
primitives/new.h|"primitives/../adapter/uac_hal.h"|driver includes outside the driver and platform API roots
base/new.h|"list.h"|driver includes outside the driver and platform API roots
EOF
cp -R "$tree" "$work/planted"
while IFS='|' read -r file include _; do
  mkdir -p "$work/planted/$(dirname "$file")"
  printf '#include <cstdint>\n#  include %s\n' "$include" >> "$work/planted/$file"
done < "$work/cases"
if "$check" "$work/planted" > "$work/out"; then
  echo "FAIL: the tree with planted includes passed"
  failures=$((failures + 1))
fi
awk -F'|' '
  NR == FNR { want[FNR] = $0; file[FNR] = $1; text[FNR] = "include " $2; heading[FNR] = $3; cases = FNR; next }
  /^driver includes/ { section = $0; next }
  { for (i = 1; i <= cases; i++)
      if (index(section, heading[i]) == 1 && index($0, file[i] ":") == 1 && index($0, text[i]) > 0) seen[i] = 1 }
  END {
    for (i = 1; i <= cases; i++) if (!seen[i]) { print "FAIL: not listed: " want[i]; missing++ }
    exit missing > 0 }' "$work/cases" "$work/out" || { cat "$work/out"; failures=$((failures + 1)); }

if [ $failures -ne 0 ]; then
  echo "$failures of the checks above failed"
  exit 1
fi
echo "include check: the clean tree passes, every planted include fails and is named"
