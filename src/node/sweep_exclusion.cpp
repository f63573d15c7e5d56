#include "node/sweep_exclusion.hpp"

namespace tesmir::node {

LedgerWriteExclusion& ledger_write_exclusion() {
  static LedgerWriteExclusion m;
  return m;
}

}  // namespace tesmir::node
