#!/bin/bash
# Installs what is needed, builds and runs every test:
#   1. g++ 12, warnings as errors, all of CTest (the QEMU guest tests included);
#   2. clang 14 with AddressSanitizer and UndefinedBehaviorSanitizer, all of CTest;
#   3. clang 14 with ThreadSanitizer, the protocol tests;
#   4. the fuzz targets, each for a bounded time.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${VTC_BUILD_ROOT:-$here/build-tests}"
jobs="$(nproc)"
"$here/scripts/install-deps.sh"

step() { printf '\n==== %s ====\n' "$*"; }

# The guest tests' kernel package comes from Debian's archive while the first build runs.
kernel_cache="$out/vm-kernel-cache"
bash "$here/tests/vm/run-vm-tests.sh" fetch --cache "$kernel_cache" &
fetch_pid=$!

step "g++ build, warnings as errors"
cmake -S "$here" -B "$out/gcc" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DVTC_WERROR=ON \
    -DVTC_BUILD_BENCH=ON -DVTC_BUILD_VM_TESTS=ON -DVTC_VM_KERNEL_CACHE="$kernel_cache"
cmake --build "$out/gcc" -j "$jobs"
wait "$fetch_pid" || { echo "test-all: the guest tests' kernel package cannot be had" >&2; exit 1; }
ctest --test-dir "$out/gcc" --output-on-failure -j "$jobs"

step "clang build, AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
cmake -S "$here" -B "$out/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DVTC_WERROR=ON \
    -DVTC_SANITIZE=address,undefined
cmake --build "$out/asan" -j "$jobs"
ctest --test-dir "$out/asan" --output-on-failure -j "$jobs" -LE vm

step "clang build, ThreadSanitizer, protocol tests"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
cmake -S "$here" -B "$out/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DVTC_WERROR=ON \
    -DVTC_SANITIZE=thread -DVTC_BUILD_APP=OFF
cmake --build "$out/tsan" -j "$jobs"
ctest --test-dir "$out/tsan" --output-on-failure -j "$jobs" -L protocol

step "fuzz targets"
cmake -S "$here" -B "$out/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
    -DVTC_SANITIZE=address,undefined,fuzzer-no-link -DVTC_BUILD_FUZZ=ON -DVTC_BUILD_APP=OFF
cmake --build "$out/fuzz" -j "$jobs"
bash "$here/fuzz/run-all.sh" "$out/fuzz/fuzz" "${VTC_FUZZ_SECONDS:-15}"

step "all tests passed"
