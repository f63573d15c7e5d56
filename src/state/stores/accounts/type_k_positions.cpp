#include "state/stores/accounts/type_k_positions.hpp"

namespace tesmir::state {

Result<std::vector<records::TypeKRecord>> read_pending_type_k_positions(const StateDb& db, const AccountId& account,
                                                                       PositionReadBudget& budget) {
  auto pairs = TESMIR_TRY(db.read_indexed_positions(PositionKind::TypeKPendingSend, account, budget));
  std::vector<records::TypeKRecord> out;
  for (const auto& [key, value] : pairs) {
    auto r = TESMIR_TRY(records::decode_type_k_record(key, value));
    if (r.status == records::TypeKStatus::Pending) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tesmir::state
