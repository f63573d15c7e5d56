// The governance-gate reads, the relic reads and the test-relic faucet in the method table.
// None takes a read guard: they read the store beside the apply loop, as their rows say.
#include "core/clock.hpp"
#include "rpc/bodies/governance_relics.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/context.hpp"

namespace tesmir::rpc {

namespace {

struct WalletRelicsDeps {
  const state::StateDb& db;
  const Clock& clock;
};
RpcResult<WalletRelicsDeps> wallet_relics_deps(const RpcServer& s) {
  if (!s.db) return std::unexpected(internal_error("state database not attached"));
  return WalletRelicsDeps{*s.db, s.wall_clock()};
}

RpcResult<TestRelicMintDeps> mint_deps(const RpcServer& s) {
  return TestRelicMintDeps{s.db.get(),
                           s.faucet_key.get(),
                           s.engine.get(),
                           s.engine_mutex.get(),
                           s.pow_difficulty,
                           &s.wall_clock(),
                           s.tx_pipeline ? &s.tx_pipeline : nullptr,
                           s.test_relic_windows.get()};
}

}  // namespace

void register_governance_relics(MethodRegistry& reg) {
  using Text = const std::string&;
  // A walk of a whole tree, and the faucet's proof-of-work search, run on the blocking pool.
  constexpr BodyOptions blocking{.blocking = true};

  auto store = reg.group(&store_deps);
  store.add<std::vector<std::uint32_t>>(
      Method::tesmir_getVerbStatus,
      [](const StoreDeps& d, const std::vector<std::uint32_t>& ordinals) { return get_verb_status(d.db, ordinals); });
  store.add<>(Method::tesmir_getGovernanceParams, [](const StoreDeps& d) { return get_governance_params(d.db); });
  store.add<>(Method::tesmir_getRelicsMintedCount, [](const StoreDeps& d) { return get_relics_minted_count(d.db); },
              blocking);
  // A relic's vows are all read to count them: the walk runs on the blocking pool.
  store.add<std::string>(Method::tesmir_getRelic, [](const StoreDeps& d, Text id) { return get_relic(d.db, id); },
                         blocking);
  store.add<std::string, std::string>(
      Method::tesmir_getRelicVow,
      [](const StoreDeps& d, Text relic, Text keeper) { return get_relic_vow(d.db, relic, keeper); });
  store.add<std::string>(Method::tesmir_getKeeperVows,
                         [](const StoreDeps& d, Text keeper) { return get_keeper_vows(d.db, keeper); }, blocking);
  store.add<>(Method::tesmir_getVowTermsSeal, [](const StoreDeps& d) { return get_vow_terms_seal(d.db); });
  store.add<std::string>(Method::tesmir_getRelicOffer,
                         [](const StoreDeps& d, Text id) { return get_relic_offer(d.db, id); });

  reg.group(&wallet_relics_deps)
      .add<std::string>(
          Method::tesmir_getWalletRelics,
          [](const WalletRelicsDeps& d, Text wallet) {
            auto now = d.clock.unix_seconds();
            const std::optional<std::uint64_t> at =
                now && *now >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*now)) : std::nullopt;
            return get_wallet_relics(d.db, wallet, at);
          },
          blocking);

  reg.group(&mint_deps).add<std::string, std::string>(
      Method::tesmir_mintTestRelic,
      [](const TestRelicMintDeps& d, Text wallet, Text name) { return mint_test_relic(d, wallet, name); }, blocking);
}

}  // namespace tesmir::rpc
