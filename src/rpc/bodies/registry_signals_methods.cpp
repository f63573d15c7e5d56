// The registry, group, agent, child-chain, receiving-keys and signal reads in the method
// table. The guarded reads take the committed-read guard only to open a store snapshot and
// read it after releasing the guard, so that no bracket of the apply loop waits for a read,
// however long it walks; walks of a tree run on the blocking pool.
#include "rpc/bodies/registry_signals.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::rpc {

// A server with no state database attached gets an internal error here, so no body in the group
// below has to test for one. Otherwise the result holds references to the server's store and clock
// and must not outlive them. The answer limit is not set here and so stays at its default of 10
// MiB.
RpcResult<RegistrySignalDeps> registry_signal_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(internal_error("state database not attached"));
  return RegistrySignalDeps{*s.db, s.wall_clock()};
}

// Each entry ties a method to a lambda that unpacks the dependencies and passes the parameters on
// in call order, so the template arguments must match the lambda's parameters after `D`. Entries
// made with `add_checked` carry a second lambda that runs only the body's parameter checks. A
// check added to a guarded body belongs in its `check_` function too, or it will be reported only
// after the guard.
void register_registry_signal_reads(MethodRegistry& reg, bool snapshot_reads) {
  using Text = const std::string&;
  using D = const RegistrySignalDeps&;
  using OptText = const std::optional<std::string>&;
  constexpr BodyOptions walk{.blocking = true};
  // Not marked blocking: the receiving-keys reads that use it do point reads, a counter and at
  // most 100 records for a page of history.
  const BodyOptions guarded{.blocking = false, .snapshot = snapshot_reads};
  // For the guarded reads that walk a tree or up to 400 slots: blocking as well as snapshotted.
  const BodyOptions guarded_walk{.blocking = true, .snapshot = snapshot_reads};
  // The source walk follows the same switch as the snapshot, so the reference registration differs
  // in both respects at once. The lambda for the source listing captures this value by copy,
  // because the local is gone when a call arrives.
  const SourceWalk sources = snapshot_reads ? SourceWalk::Seek : SourceWalk::Collect;

  auto g = reg.group(&registry_signal_deps);
  // ---- child chains (no guard)
  g.add<std::string, std::string>(Method::tesmir_getChildRecord,
                                  [](D d, Text ns, Text id) { return rpc::get_child_record(d.db, ns, id); });
  g.add<std::string, std::uint64_t, std::uint64_t, std::uint64_t>(
      Method::tesmir_getChildRecords,
      [](D d, Text ns, std::uint64_t from, std::uint64_t to, std::uint64_t limit) {
        return get_child_records(d.db, ns, from, to, limit, d.answer_limit);
      },
      walk);
  g.add<>(Method::tesmir_getChildNamespaces, [](D d) { return get_child_namespaces(d.db, d.answer_limit); }, walk);
  g.add<std::string>(Method::tesmir_getChildChainStats, [](D d, Text ns) { return get_child_chain_stats(d.db, d.clock, ns); },
                     walk);

  // ---- governance registries (committed; parameters refused before the guard)
  g.add_checked<std::string, std::string>(
      Method::tesmir_getRegistryRow, [](D d, Text id, Text key) { return get_registry_row(d.db, id, key); },
      [](Text id, Text key) { return check_registry_row_params(id, key); }, guarded);
  g.add_checked<std::string, std::string>(
      Method::tesmir_getRegistryRowByAccount,
      [](D d, Text id, Text account) { return get_registry_row_by_account(d.db, id, account); },
      [](Text id, Text account) { return check_registry_account_params(id, account); }, guarded);
  g.add_checked<std::string>(
      Method::tesmir_getRegistryDefinition, [](D d, Text id) { return get_registry_definition(d.db, id); },
      [](Text id) { return check_registry_definition_params(id); }, guarded);

  // ---- groups and agents (no guard)
  g.add<std::string, std::string>(Method::tesmir_isGroupMember,
                                  [](D d, Text group, Text key) { return is_group_member(d.db, group, key); });
  g.add<std::string>(Method::tesmir_getGroup, [](D d, Text group) { return get_group(d.db, group); });
  g.add<>(Method::tesmir_getAgentRegistry, [](D d) { return get_agent_registry(d.db, d.answer_limit); }, walk);
  g.add<std::string>(Method::tesmir_getAgentHistory,
                     [](D d, Text wallet) { return get_agent_history(d.db, wallet, d.answer_limit); }, walk);

  // ---- receiving keys (committed; parameters refused before the guard)
  using OptSeq = const std::optional<std::uint64_t>&;
  using OptCount = const std::optional<std::uint32_t>&;
  g.add_checked<std::string>(
      Method::tesmir_getReceivingKeys, [](D d, Text a) { return get_receiving_keys(d.db, a); },
      [](Text a) { return check_receiving_keys_params(a); }, guarded);
  // The check is given the same parameter list as the body, so it takes the sequence number and
  // ignores it: no value of it is refused, and one at or past the last record gives an empty page.
  g.add_checked<std::string, std::optional<std::uint64_t>, std::optional<std::uint32_t>>(
      Method::tesmir_getReceivingKeysHistory,
      [](D d, Text a, std::optional<std::uint64_t> after, std::optional<std::uint32_t> limit) {
        return get_receiving_keys_history(d.db, a, after, limit);
      },
      [](Text a, OptSeq, OptCount limit) { return check_receiving_keys_history_params(a, limit); }, guarded);

  // ---- signals (committed; parameters refused before the guard)
  using Slot = const std::uint64_t&;
  g.add_checked<std::string, std::string>(
      Method::tesmir_getSignalSource,
      [](D d, Text entry, Text publisher) { return get_signal_source(d.db, entry, publisher, d.answer_limit); },
      [](Text entry, Text publisher) { return check_signal_source_params(entry, publisher); }, guarded_walk);
  g.add_checked<std::string, std::string, std::uint64_t, std::uint64_t>(
      Method::tesmir_getSignalSamples,
      [](D d, Text entry, Text publisher, std::uint64_t from, std::uint64_t to) {
        return get_signal_samples(d.db, entry, publisher, from, to, d.answer_limit);
      },
      [](Text entry, Text publisher, Slot from, Slot to) {
        return check_signal_samples_params(entry, publisher, from, to);
      },
      guarded_walk);
  // Plain `add`, though the read is guarded: it has no parameters that could be refused
  // beforehand.
  g.add<>(Method::tesmir_listSignalEntries, [](D d) { return list_signal_entries(d.db, d.answer_limit); },
          guarded_walk);
  g.add_checked<std::string, std::optional<std::string>, std::optional<std::uint32_t>>(
      Method::tesmir_listSignalSources,
      [sources](D d, Text entry, OptText after, std::optional<std::uint32_t> limit) {
        return list_signal_sources(d.db, entry, after, limit, sources);
      },
      [](Text entry, OptText after, OptCount limit) { return check_signal_sources_params(entry, after, limit); },
      guarded_walk);
}

}  // namespace tesmir::rpc
