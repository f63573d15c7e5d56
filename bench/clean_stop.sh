#!/bin/sh
# Stops of a node with a million accounts, each SIGTERM while its first supply audit walks the
# whole state (the audit starts as the node does and outlasts "node ready" by seconds at this
# size): every stop must end with status 0 and by no signal, and every next start must open the
# store, pass its boot checks and answer RPC. Prints each stop and, per part of the stop, the
# median and the longest time (the walk ended and the lanes joined, every thread that may touch
# the store joined, the flush, the keep of the account tree, the close, and SIGTERM to exit).
#
#   bench/clean_stop.sh [BUILD_DIR] [NODE_BINARY]
#
# BUILD_DIR holds a test build (node_tests); NODE_BINARY, when given, is stopped instead of the
# build's own node (a build of an earlier commit, for the figures before a change). The store is
# built once under TESMIR_BENCH_DIR (default BUILD_DIR/clean-stop-bench-data, several GB) and
# reused; TESMIR_CLEAN_STOP_ACCOUNTS (1000000) and TESMIR_CLEAN_STOP_ROUNDS (20) change the size.
set -eu
build=${1:-build}
if [ $# -ge 2 ]; then
  TESMIR_CLEAN_STOP_NODE=$(realpath "$2")
  export TESMIR_CLEAN_STOP_NODE
fi
TESMIR_CLEAN_STOP_ACCOUNTS=${TESMIR_CLEAN_STOP_ACCOUNTS:-1000000}
TESMIR_CLEAN_STOP_ROUNDS=${TESMIR_CLEAN_STOP_ROUNDS:-20}
TESMIR_BENCH_DIR=${TESMIR_BENCH_DIR:-$(realpath "$build")/clean-stop-bench-data}
export TESMIR_CLEAN_STOP_ACCOUNTS TESMIR_CLEAN_STOP_ROUNDS TESMIR_BENCH_DIR
exec "$build/tests/node/node_tests" --gtest_filter='CleanStopBench.*' --gtest_also_run_disabled_tests
