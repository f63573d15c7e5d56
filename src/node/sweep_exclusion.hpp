#pragma once
// The node's own background sweeps write records the apply loop may also be changing. Each
// sweep write re-reads the record it scanned and writes only when it is unchanged; holding
// this lock across that check and the write keeps the two a single step for any writer that
// takes the same lock (the apply loop, around its bracket).
#include <mutex>

namespace tesmir::node {

std::mutex& ledger_write_exclusion();

}  // namespace tesmir::node
