#!/bin/sh
# The node's memory at scale: a node on a store of a million accounts with two peers, under
# wallet reads of accounts drawn at random at 8, 64 and 256 connections while transfers go in
# and the account tree is saved over and over beside them, for each block cache size given;
# prints its VmRSS and VmHWM as it goes and through its stop.
#
#   bench/memory_bound.sh [BUILD_DIR] [CACHE_MIB,...]
#
# The store is the clean-stop bench's (built once under TESMIR_BENCH_DIR, default
# BUILD_DIR/clean-stop-bench-data, and reused); TESMIR_MEMORY_BENCH_ACCOUNTS (1000000) and
# TESMIR_MEMORY_BENCH_SECONDS (5) change the size and each load's time,
# TESMIR_MEMORY_BENCH_TRANSFERS (150) the transfers sent, and TESMIR_MEMORY_BENCH_NODE runs
# another node binary (a build of an earlier commit, for the figures before a change).
set -eu
build=${1:-build}
TESMIR_MEMORY_BENCH_CACHE_MIB=${2:-128}
TESMIR_BENCH_DIR=${TESMIR_BENCH_DIR:-$(realpath "$build")/clean-stop-bench-data}
export TESMIR_MEMORY_BENCH_CACHE_MIB TESMIR_BENCH_DIR
exec "$build/tests/node/node_tests" --gtest_filter='MemoryBench.*'
