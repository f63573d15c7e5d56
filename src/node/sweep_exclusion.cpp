#include "node/sweep_exclusion.hpp"

namespace tesmir::node {

std::mutex& ledger_write_exclusion() {
  static std::mutex m;
  return m;
}

}  // namespace tesmir::node
