#!/bin/sh
# Sets up if needed, then builds and runs every test: the normal build, the
# ASan+UBSan build, the TSan build, the clang build that checks the lock
# annotations, and the fuzzers for a bounded time (FUZZ_SECONDS each,
# default 60).
set -e
cd "$(dirname "$0")"
J="$(nproc)"
./setup.sh build
ctest --test-dir build -j"$J" --output-on-failure

./setup.sh build-asan -DKV_SANITIZE=address -DKV_BENCH=OFF
ctest --test-dir build-asan -j"$J" --output-on-failure

./setup.sh build-tsan -DKV_SANITIZE=thread -DKV_BENCH=OFF
ctest --test-dir build-tsan -j"$J" --output-on-failure

# The lock annotations, checked by clang: every library, with a
# thread-safety warning as an error.
CC=clang CXX=clang++ cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-Werror=thread-safety
cmake --build build-tsa -j"$J" --target libraries

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON -DKV_BENCH=OFF
cmake --build build-fuzz -j"$J" --target fuzzers
tools/run_fuzzers.sh build-fuzz/fuzzers "${FUZZ_SECONDS:-60}"
echo "ALL TESTS PASSED"
