// The storage reads, the operator reads and the operator's comms in the method table. None
// takes a read guard. The walks of whole trees, the file reads, the earnings request and the
// two builders' proof-of-work search run on the blocking pool, never on a runtime worker.
#include <chrono>

#include "rpc/bodies/reads.hpp"
#include "rpc/bodies/storage_operator.hpp"
#include "rpc/context.hpp"

namespace tesmir::rpc {

namespace {

RpcResult<OperatorStatusDeps> operator_status_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(internal_error("state database not attached"));
  const auto since = std::chrono::steady_clock::now() - s.started_at;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return OperatorStatusDeps{*s.db, s.operator_wallet, s.telemetry_enabled,
                            seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0};
}

RpcResult<EarningsDeps> earnings_deps(const RpcServer& s) { return EarningsDeps{s.operator_wallet, &s.earnings_get}; }

RpcResult<NoticesDeps> notices_deps(const RpcServer& s) {
  return NoticesDeps{s.operator_notices_path, s.release_notices_path, &s.comms_policy};
}

RpcResult<CommsBuildDeps> comms_build_deps(const RpcServer& s) {
  return CommsBuildDeps{s.db.get(),          s.operator_key.get(), s.faucet_key.get(),
                        &s.comms_policy,     s.engine.get(),       s.engine_mutex.get(),
                        s.pow_difficulty,    &s.wall_clock(),      s.tx_pipeline ? &s.tx_pipeline : nullptr};
}

}  // namespace

void register_storage_operator(MethodRegistry& reg) {
  using Text = const std::string&;
  constexpr BodyOptions off_workers{.blocking = true};

  auto store = reg.group(&store_deps);
  store.add<std::string>(Method::tesmir_storageList, [](const StoreDeps& d, Text owner) { return storage_list(d.db, owner); },
                         off_workers);
  store.add<std::string>(Method::tesmir_storageStatus,
                         [](const StoreDeps& d, Text subject) { return storage_status(d.db, subject); });
  store.add<>(Method::tesmir_storageHonestyFacts, [](const StoreDeps& d) { return storage_honesty_facts(d.db); },
              off_workers);
  store.add<std::string>(Method::tesmir_getPendingRewards,
                         [](const StoreDeps& d, Text payee) { return get_pending_rewards(d.db, payee); }, off_workers);
  store.add<std::string>(Method::tesmir_getOperatorEnrollment,
                         [](const StoreDeps& d, Text account) { return get_operator_enrollment(d.db, account); },
                         off_workers);

  reg.group(&operator_status_deps)
      .add<>(Method::tesmir_getOperatorStatus, [](const OperatorStatusDeps& d) { return get_operator_status(d); },
             off_workers);
  reg.group(&earnings_deps)
      .add<>(Method::tesmir_getOperatorEarnings, [](const EarningsDeps& d) { return get_operator_earnings(d); },
             off_workers);
  reg.group(&notices_deps)
      .add<>(Method::tesmir_getOperatorNotices,
             [](const NoticesDeps& d) -> RpcResult<json::Value> { return get_operator_notices(d); }, off_workers);

  auto comms = reg.group(&comms_build_deps);
  comms.add<json::Value>(
      Method::tesmir_sendOperatorComms,
      [](const CommsBuildDeps& d, const json::Value& params) { return send_operator_comms(d, params); }, off_workers);
  comms.add<json::Value>(
      Method::tesmir_submitCommsRecord,
      [](const CommsBuildDeps& d, const json::Value& params) { return submit_comms_record(d, params); }, off_workers);
}

}  // namespace tesmir::rpc
