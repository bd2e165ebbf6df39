#!/bin/sh
# Sets up if needed, builds, and runs the sample host. Without arguments it
# runs the demo: a station, a relay and a viewer on loopback, driven through
# a short tour (see README.md); with arguments it runs `kvhost ARGS`.
set -e
cd "$(dirname "$0")"
./setup.sh build
[ $# -gt 0 ] || set -- demo
exec build/tools/kvhost/kvhost "$@"
