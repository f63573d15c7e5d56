#include "rpc/parent_choice.hpp"

#include <algorithm>
#include <utility>

#include "dag/vertex.hpp"
#include "state/db.hpp"
#include "state/engine/refusals.hpp"

namespace tesmir::rpc {

Result<std::vector<TxId>> choose_parents(const state::StateDb& db) {
  auto tips = TESMIR_TRY(db.get_dag_tips());
  if (tips.size() <= kMaxChosenParents) return tips;
  std::vector<std::pair<Timestamp, TxId>> aged;
  aged.reserve(tips.size());
  for (const TxId& id : tips) {
    auto v = TESMIR_TRY(db.get_vertex(id));
    if (v) aged.emplace_back(v->transaction.timestamp, id);
  }
  if (aged.empty())
    return fail(TesmirError::Storage(engine::refusal_message<engine::Refusal::NoTipHasStoredVertex>()));
  std::vector<TxId> out;
  if (aged.size() <= kMaxChosenParents) {
    for (auto& [age, id] : aged) out.push_back(id);
    return out;
  }
  auto by_age = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.bytes < b.second.bytes;
  };
  std::sort(aged.begin(), aged.end(), by_age);
  aged.erase(std::unique(aged.begin(), aged.end(),
                         [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }),
             aged.end());
  for (std::size_t i = 0; i < kMaxChosenParents - 1 && i < aged.size(); ++i) out.push_back(aged[i].second);
  out.push_back(aged.back().second);
  std::sort(out.begin(), out.end(), [](const TxId& a, const TxId& b) { return a.bytes < b.bytes; });
  return out;
}

}  // namespace tesmir::rpc
