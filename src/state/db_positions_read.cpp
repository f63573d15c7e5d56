// The bounded reader of the account-position index. It takes no lock that a writer holds
// for long: the index mutex only by trying, and only for the lookups; every record is then
// fetched by key and attributed again, and the write generation taken before the read must
// be unchanged after it, so a read that overlapped any position write is refused.
#include "state/db_impl.hpp"

namespace tesmir::state {

namespace {
constexpr std::string_view kOverBudget = "account history exceeds the bounded reader budget; unavailable";

Tree tree_of(PositionKind kind) {
  switch (kind) {
    case PositionKind::TimeLock: return Tree::timelocks;
    case PositionKind::Conditional: return Tree::conditionals;
    case PositionKind::TypeKPendingSend: return Tree::type_k_pending_sends;
    case PositionKind::NativeReferenceDeed: return Tree::meta;
  }
  return Tree::meta;
}
}  // namespace

Result<std::vector<std::pair<Bytes, Bytes>>> StateDb::read_indexed_positions(PositionKind kind,
                                                                            const AccountId& account,
                                                                            PositionReadBudget& budget) const {
  auto& m = *impl_;
  const auto gen0 = m.write_generation.load();
  if (m.positions_dirty.load()) return fail(storage("account positions BUSY: indexed write in progress"));
  std::set<Bytes> keys;
  {
    PoisonMutex::Guard g(m.position_index_mu, std::try_to_lock);
    if (!g.owns() || g.poisoned()) return fail(storage("account positions BUSY: index is updating"));
    auto ix = m.position_index.find(kind);
    if (ix != m.position_index.end()) {
      // One record that could not be filed may be this account's: a list without it would
      // understate what the account holds.
      if (!ix->second.unfilable.empty())
        return fail(storage("account positions unavailable: malformed canonical position record"));
      auto found = ix->second.keys_of.find(account.bytes);
      if (found != ix->second.keys_of.end()) {
        // Bounded before anything is copied or fetched.
        if (found->second.size() > budget.records_left) return fail(storage(std::string(kOverBudget)));
        keys = found->second;
      }
    }
  }
  std::vector<std::pair<Bytes, Bytes>> out;
  out.reserve(keys.size());
  const Tree tree = tree_of(kind);
  for (const Bytes& key : keys) {
    auto value = TESMIR_TRY(get(tree, key));
    if (!value) return fail(storage("indexed position record is missing"));
    std::uint64_t size = 0;
    if (__builtin_add_overflow(std::uint64_t{key.size()}, std::uint64_t{value->size()}, &size) ||
        budget.records_left == 0 || budget.bytes_left < size)
      return fail(storage(std::string(kOverBudget)));
    budget.records_left -= 1;
    budget.bytes_left -= size;
    auto filed = TESMIR_TRY(decode_position_record(kind, key, *value));
    if (!filed || *filed != account)
      return fail(storage("position index disagrees with canonical sender or beneficiary"));
    out.emplace_back(key, std::move(*value));
  }
  if (m.write_generation.load() != gen0 || m.positions_dirty.load())
    return fail(storage("account positions BUSY: indexed state changed"));
  return out;
}

}  // namespace tesmir::state
