// The time-lock reads in the method table. The four lock listings that walk the whole tree
// under the retrying read take their snapshot in the validated step and walk it afterwards,
// so they answer on a node that commits faster than a walk takes. The paged listing and the
// search read the index of locks by account (the search at a committed state it pins itself),
// so a call holds its page, not the account's history.
#include "rpc/bodies/timelock_reads.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"

namespace tesmir::rpc {

RpcResult<TimeLockDeps> timelock_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(internal_error("state database not attached"));
  TimeLockDeps d{*s.db, s.wall_clock(), &s.operator_wallet, std::nullopt};
  if (s.operator_key) d.operator_key_account = s.operator_key->account;
  d.stop = s.stop;
  return d;
}

void register_timelock_reads(MethodRegistry& reg, bool snapshot_walks, AccountListing listing) {
  using Text = const std::string&;
  using D = const TimeLockDeps&;
  constexpr BodyOptions walk{.blocking = true};
  // The transfers of an account walk every vertex: a whole-state read, one at a time, on the
  // blocking pool's low-priority lane.
  constexpr BodyOptions whole_state{.blocking = true, .whole_state = true};
  const BodyOptions snapshot_walk{.blocking = true, .snapshot = snapshot_walks};

  auto g = reg.group(&timelock_deps);
  // The retrying reads refuse a malformed account or id before the guard, as they do without it.
  using Count = const std::uint32_t&;
  g.add_checked<std::string>(
      Method::tesmir_getLocks, [](D d, Text a) { return get_locks(d.db, a); },
      [](Text a) { return check_listed_account_params(a); }, snapshot_walk);
  g.add_checked<std::string>(
      Method::tesmir_getLockById, [](D d, Text id) { return get_lock_by_id(d.db, id); },
      [](Text id) { return check_lock_id_params(id); });
  g.add_checked<std::string>(
      Method::tesmir_getPendingIncoming, [](D d, Text a) { return get_pending_incoming(d.db, a); },
      [](Text a) { return check_listed_account_params(a); }, snapshot_walk);
  g.add_checked<std::string, std::uint32_t, std::uint32_t>(
      Method::tesmir_getLocksPaged,
      [listing](D d, Text a, std::uint32_t offset, std::uint32_t limit) {
        return get_locks_paged(d.db, a, offset, limit, listing);
      },
      [](Text a, Count, Count) { return check_listed_account_params(a); }, snapshot_walk);
  g.add<std::int64_t, std::int64_t>(
      Method::tesmir_getLocksByUnlockDate,
      [](D d, std::int64_t from, std::int64_t to) { return get_locks_by_unlock_date(d.db, from, to); }, snapshot_walk);
  g.add<RpcSearchQuery>(
      Method::tesmir_searchLocks, [listing](D d, const RpcSearchQuery& q) { return search_locks(d.db, q, listing); },
      walk);
  g.add<>(Method::tesmir_getLockStats, [](D d) { return get_lock_stats(d.db, d.stop); }, walk);
  g.add<std::string>(Method::tesmir_getEmailLocks, [](D d, Text h) { return get_email_locks(d.db, h); }, walk);
  g.add<std::string>(Method::tesmir_getIncomingTransfers,
                     [](D d, Text a) { return get_incoming_transfers(d.db, a, d.stop); }, whole_state);
  g.add<std::string>(Method::tesmir_getOutgoingTransfers,
                     [](D d, Text a) { return get_outgoing_transfers(d.db, a, d.stop); }, whole_state);
  g.add<std::string>(Method::tesmir_getCascadeDetails, [](D d, Text h) { return get_cascade_details(d.db, h); }, walk);
  g.add<std::string>(Method::tesmir_getClaimState, [](D d, Text id) { return get_claim_state(d.db, id); });
  g.add<>(Method::tesmir_getProviders, [](D d) { return get_providers(d.db); }, walk);
  g.add<std::string>(Method::tesmir_getProvider, [](D d, Text id) { return get_provider(d.db, id); });
  g.add<>(Method::tesmir_getSchemas, [](D d) { return get_schemas(d.db); }, walk);
  g.add<>(Method::tesmir_getVerifierRegistry, [](D d) { return get_verifier_registry(d.db); }, walk);
  g.add<std::optional<std::string>>(Method::tesmir_getVerifierStatus, [](D d, const std::optional<std::string>& w) {
    return get_verifier_status(d, w);
  });
  g.add<std::string>(Method::tesmir_getSignOfLifeStatus, [](D d, Text id) { return get_sign_of_life_status(d.db, id); });
  g.add<>(Method::tesmir_getInvestablePromises, [](D d) { return get_investable_promises(d.db, d.clock); }, walk);

  reg.group(&no_deps).add<std::string>(Method::tesmir_getLinkedSpringStatus,
                                       [](const NoDeps&, Text id) -> RpcResult<json::Value> {
                                         return get_linked_spring_status(id);
                                       });
}

}  // namespace tesmir::rpc
