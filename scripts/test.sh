#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test through CTest; then builds the tests
# of the code whose thread, pipe, QUIC and supervisor contract checks the ordinary build compiles
# out again with those checks in (build-checked/: base, platform, ipc, QUIC, runtime, input and
# the service's sessions), and runs them there. Arguments go to both CTest runs. Fails when
# either run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@" || status=$?

cmake -S . -B build-checked -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMVALE_CONTRACT_CHECKS=ON \
  -DBRIMVALE_BUILD_BENCH=OFF -DBRIMVALE_BUILD_DESK_FRONTEND=OFF \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 >/dev/null
cmake --build build-checked --target base_tests platform_tests ipc_tests quic_tests runtime_tests input_tests \
  host_service_session_tests
ctest --test-dir build-checked -L contract-checks --output-on-failure -j "$(nproc)" "$@" || status=$?
exit "$status"
