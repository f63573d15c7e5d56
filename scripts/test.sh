#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/deps.sh"
build="${TESMIR_BUILD_DIR:-$here/build}"
# Line tables only: enough for the backtraces and sanitizer reports a failing run prints, and
# far cheaper to compile than full debug information (cmake/toolchain.cmake).
# The suites compile in batches of 32 sources here, and the folders a tree configured by hand
# compiles one source at a time (the database core, the engine, each verb family, the RPC bodies,
# genesis) in batches of their own: a whole build parses the shared headers and generates their
# inline code fewer times; a tree configured by hand keeps the suites' default of 8 and those
# folders' single sources, cheaper to rebuild after one edit.
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESMIR_DEBUG_INFO=lines -DTESMIR_UNITY_TEST_BATCH=32
        -DTESMIR_UNITY_WHOLE=ON)

# TESMIR_SANITIZE=1 builds and runs the suites under AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of their own, instead of the fuzz targets and the plain
# build; it takes several times as long, so the default run does not do it.
if [[ "${TESMIR_SANITIZE:-0}" == 1 ]]; then
  asan="$build-asan"
  cmake -S "$here" -B "$asan" "${common[@]}" -DTESMIR_TESTS=ON -DTESMIR_SANITIZE=ON >/dev/null
  cmake --build "$asan"
  cd "$asan"
  exec ctest --output-on-failure -j"$(nproc)" "$@"
fi

# TESMIR_SANITIZE=thread builds and runs them under ThreadSanitizer, in a tree of its own: a
# data race, a lock-order inversion or a thread that ends unjoined, in a suite or in a node a
# process test starts. Each process writes its reports to a file of the tree's tsan-reports/
# (named for its process id), so a node's reports are not lost among the output a test reads;
# any report fails the run, beside a suite whose own process reported (its exit status). What
# the store's uninstrumented engine does is left out (scripts/tsan-suppressions.txt). It is
# slower still than the other sanitizer tree, and not part of the default run either.
if [[ "${TESMIR_SANITIZE:-0}" == thread ]]; then
  tsan="$build-tsan"
  cmake -S "$here" -B "$tsan" "${common[@]}" -DTESMIR_TESTS=ON -DTESMIR_SANITIZE_THREAD=ON >/dev/null
  cmake --build "$tsan"
  reports="$tsan/tsan-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=$reports/report:second_deadlock_stack=1:suppressions=$here/scripts/tsan-suppressions.txt"
  cd "$tsan"
  status=0
  ctest --output-on-failure -j"$(nproc)" "$@" || status=$?
  if compgen -G "$reports/report.*" >/dev/null; then
    echo "ThreadSanitizer reported in $(find "$reports" -name 'report.*' | wc -l) processes ($reports):" >&2
    grep -h "^WARNING: ThreadSanitizer\|^SUMMARY: ThreadSanitizer" "$reports"/report.* | sort | uniq -c | sort -rn >&2
    status=1
  fi
  exit "$status"
fi

# The libFuzzer targets need clang; they get a build tree of their own and run under ctest.
fuzz_args=()
if command -v clang++-19 >/dev/null 2>&1 && ls "$here"/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  fuzz="$build-fuzz"
  cmake -S "$here" -B "$fuzz" "${common[@]}" \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DTESMIR_FUZZ=ON -DTESMIR_TESTS=OFF >/dev/null
  cmake --build "$fuzz" --target fuzz_all
  fuzz_args=(-DTESMIR_FUZZ_BUILD_DIR="$fuzz")
fi

cmake -S "$here" -B "$build" "${common[@]}" -DTESMIR_TESTS=ON "${fuzz_args[@]}" >/dev/null
cmake --build "$build"
# This build compiles most library sources only inside a batch, where what an earlier source of
# the batch includes or declares can stand in for what a later one forgot; a tree configured by
# hand compiles them alone. So each batched source is compiled again alone, syntax only, and so
# is each benchmark source, which this build defines but does not build. The pass runs beside
# the suites at the lowest priority, on the cores their waits leave idle.
nice -n 19 python3 "$here/scripts/compile-alone.py" "$build" -j"$(nproc)" >"$build/compile-alone.log" 2>&1 &
alone=$!
cd "$build"
# The whole-process suites spend most of their time waiting on the nodes they start (a peer's
# handshake, a block of the mock daemon, the next tick), so on a machine of two or three cores
# four suites at a time keep the cores busy where one per core leaves them idle.
jobs=$(nproc)
(( jobs < 4 )) && jobs=4
# CTest starts the tests it knows to be long first, from the times of its last run in this tree;
# a fresh tree has none and would start them in the order they are listed, so a suite of two
# minutes listed near the end would run alone after the rest. tests/test-costs.txt holds the
# times of the tests of five seconds or more in a whole run (refresh it with
# `awk '/^---/{exit} $3 ~ /^[0-9.]+$/ && $3 >= 5 {print $1, 1, $3}' build/Testing/Temporary/CTestCostData.txt | sort -k3 -rn`).
costs="$build/Testing/Temporary/CTestCostData.txt"
if [[ ! -s "$costs" ]]; then
  mkdir -p "$(dirname "$costs")"
  cp "$here/tests/test-costs.txt" "$costs"
fi
status=0
ctest --output-on-failure -j"$jobs" "$@" || status=$?
if wait "$alone"; then
  tail -n 1 "$build/compile-alone.log"
else
  cat "$build/compile-alone.log" >&2
  status=1
fi
exit "$status"
