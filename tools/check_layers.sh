#!/bin/sh
# Fails when a layer's source includes a header of a layer above it.
# Layers, bottom up: platform, kvtool, pelidor, messages, engine, devices,
# imaging, service, and the library's root (service/LibraryLife.*,
# service/KvServiceMain.cc) above the service.
# Usage: tools/check_layers.sh [source-dir]
cd "${1:-$(dirname "$0")/..}" || exit 2
layer() {
  case "$1" in
    service/LibraryLife.*|service/KvServiceMain.cc) echo 8 ;;
    platform/*) echo 0 ;; kvtool/*) echo 1 ;; pelidor/*) echo 2 ;; messages/*) echo 3 ;;
    engine/*) echo 4 ;; devices/*) echo 5 ;; imaging/*) echo 6 ;; service/*) echo 7 ;;
    *) echo "" ;;
  esac
}
bad=0
for f in platform/* kvtool/* pelidor/* messages/* engine/* devices/* imaging/* service/*; do
  case "$f" in *.h|*.cc) ;; *) continue ;; esac
  from=$(layer "$f")
  for inc in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f"); do
    to=$(layer "$inc")
    [ -n "$to" ] || continue
    if [ "$to" -gt "$from" ]; then
      echo "$f includes $inc, a layer above it"
      bad=1
    fi
  done
done
exit $bad
