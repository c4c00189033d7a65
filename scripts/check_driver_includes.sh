#!/bin/sh
# Two rules of the driver's includes:
# - driver code includes only its own headers (base/, interfaces/, adapter/,
#   topology/, stream/, dsp/, common/, primitives/), the platform's API
#   headers (nt/, usb/, portcls/, ks/) and standard or compiler headers
#   (<name> without a folder);
# - the folders stack one way, with the adapter on top: no driver file
#   outside adapter/ includes from adapter/ (what the others need of the
#   adapter is declared in interfaces/ and base/).
# Prints each include that breaks a rule and exits 1 if any.
cd "${1:-$(dirname "$0")/..}" || exit 2
roots="base interfaces adapter topology stream dsp common primitives"
dirs=""
for d in $roots; do
  [ -d "$d" ] && dirs="$dirs $d"
done
status=0
bad=$(grep -rnE '^[[:space:]]*#[[:space:]]*include' $dirs --include='*.h' --include='*.cpp' --include='*.inc' |
  grep -vE '#[[:space:]]*include[[:space:]]+"(base|interfaces|adapter|topology|stream|dsp|common|primitives|nt|usb|portcls|ks)/[^"]+"' |
  grep -vE '#[[:space:]]*include[[:space:]]+<[^/>]+>')
if [ -n "$bad" ]; then
  echo "driver includes outside the driver and platform API roots:"
  echo "$bad"
  status=1
fi
below=""
for d in $dirs; do
  [ "$d" = adapter ] || below="$below $d"
done
up=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"adapter/' $below --include='*.h' --include='*.cpp' --include='*.inc')
if [ -n "$up" ]; then
  echo "driver files below the adapter that include from adapter/:"
  echo "$up"
  status=1
fi
[ $status -eq 0 ] && echo "driver includes stay inside their roots and below the adapter"
exit $status
