#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the end-to-end demo: the host service with
# its capture agent, a relay on loopback and a test viewer that pairs, watches, moves the
# pointer, types and leaves (on a private Xvfb with a moving test pattern when DISPLAY is not
# set). What the viewer saw goes to build/e2e-out/.
#
#   ./scripts/run.sh                  the demo
#   ./scripts/run.sh demo [options]   the demo with options (demo --help lists them)
#   ./scripts/run.sh <arguments>      the host service itself, e.g. --help, debug, install
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
if [ "$#" -eq 0 ] || [ "$1" = demo ]; then
  if [ "$#" -gt 0 ]; then shift; fi
  exec ./build/testing/e2e/brimvale-e2e-demo --out build/e2e-out "$@"
fi
exec ./build/bins/brimvale-host-service/brimvale-host-service "$@"
