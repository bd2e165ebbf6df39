#!/bin/sh
# Sets up if needed, builds, and runs the sample host: a station, a relay and
# a viewer on loopback.
set -e
cd "$(dirname "$0")"
./setup.sh build
exec build/tools/kvhost/kvhost "$@"
