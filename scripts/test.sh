#!/usr/bin/env bash
# Builds everything (program, tests, benchmarks) and runs every test.
# The tests need GoogleTest and the benchmarks Google Benchmark: when either is
# missing, it is installed from Debian's packages (as root), or named.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${need[@]}"
  else
    echo "scripts/test.sh: the tests need these packages (Debian names): ${need[*]}" >&2
    echo "install them (for example: sudo apt-get install ${need[*]}) and run again" >&2
    exit 2
  fi
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSULVO_TESTS=ON -DSULVO_REQUIRE_TESTS=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
