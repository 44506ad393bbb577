#!/usr/bin/env bash
# Configures and builds everything (programs, libraries, tests, benchmarks) in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
# Clang 14 always, also over a build folder configured earlier with another compiler: GCC 12.2
# miscompiles coroutine temporaries.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 >/dev/null
cmake --build build
