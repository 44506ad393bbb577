#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the host service with the given arguments
# (--help when none are given).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
if [ "$#" -eq 0 ]; then set -- --help; fi
exec ./build/bins/brimvale-host-service/brimvale-host-service "$@"
