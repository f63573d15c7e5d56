#pragma once
// The exit view of a bound anchor: what its stored record says about the refund of the lock
// that backs it. Read by the lock records (the anchor members of a time lock) and by the
// anchor listings.
#include <cstdint>
#include <optional>
#include <string>

#include "core/types.hpp"

namespace tesmir::json {
class Value;
}
namespace tesmir::records {
struct TimeLockContract;
}

namespace tesmir::rpc {

struct AnchorExitView {
  std::string kind;  // "refund_v1"
  std::uint64_t refund_at = 0;
  std::uint64_t refund_grace_secs = 0;
  bool refunded = false;
  std::optional<std::int64_t> refunded_at;
  u128 refund_velkins = 0;  // what the refund pays: the lock's amount less its escort
  u128 escort_velkins = 0;  // the velkin an escorted lock carries for its faucet, else 0
  std::string refund_to;    // Base58 text
};

// The view of an anchor record (a parsed JSON value) and its lock, when there is one. None
// unless "exit_rules" is "refund_v1" with unsigned "refund_at" and "refund_grace_secs", and
// none for an escorted lock holding less than its escort. Never fails.
std::optional<AnchorExitView> bound_anchor_exit_view(const json::Value& record, const records::TimeLockContract* lock);

}  // namespace tesmir::rpc
