// The chain reads, the verifier gates and a lock's bound anchor while this node's store fails:
// each answers -32603 with the store's error, never figures of a smaller chain (a walk counted
// to where the disk broke it off, a depth short of the chain's, no root), a gate shown off or a
// lock shown backing nothing; once the store answers, each answers as before.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/clock.hpp"
#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/foreign.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/bodies/timelock_reads.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc {
namespace {
namespace store_fault_recovery_reads_cases {

using test::filled_id;

constexpr std::string_view kFailed = "injected local store fault";

class StoreFaultRecoveryRpcReads : public test::ReadsDb {};

// Each row: where the failure strikes (the reads of a tree, or of one key of it, from the
// `skip`-th on), the read, and what the read answers on a store that answers.
TEST_F(StoreFaultRecoveryRpcReads, EachAnswersTheStoresErrorAndThenAsBefore) {
  for (std::uint8_t n = 1; n <= 3; ++n) put_account(filled_id(n), n);
  put_lock(0x41, filled_id(1), 5, true);
  put_lock(0x42, filled_id(2), 7, true);
  put_tip(0x01, 4);
  const Transaction deeper = put_tip(0x02, 6);
  put_meta_bytes("latest_state_root", Bytes(32, 0xab));
  put_meta("ltc_verifier_enabled", "true");
  put_meta("btc_verifier_enabled", "1");
  // A lock that backs a bound anchor, as the anchor's index row names it.
  const std::string lock_hex = crypto::hex_encode(Bytes(32, 0x43));
  put_lock(0x43, filled_id(3), 9, true);
  put_meta("bound_anchor_by_lock:" + lock_hex, "promise-1");

  const auto text_of = [](const auto& r) -> ReadResult<std::string> {
    if (!r) return std::unexpected(r.error());
    return json::encode(*r);
  };
  const auto stats = [&]() -> ReadResult<std::string> {
    const auto s = get_chain_stats(*db);
    if (!s) return std::unexpected(s.error());
    return fmt::format("accounts={} locks={} vertices={} depth={} root={}", s->total_accounts, s->total_timelocks,
                       s->total_vertices, s->dag_depth, s->state_root.has_value());
  };
  const std::string all = "accounts=3 locks=3 vertices=2 depth=6 root=true";
  const FixedClock clock{1'789'040'100};
  ForeignDeps foreign;
  foreign.db = db.get();
  foreign.env = [](std::string_view) { return std::optional<std::string>{}; };
  const auto gate_of = [](const ReadResult<json::Value>& r, const char* member) -> ReadResult<std::string> {
    if (!r) return std::unexpected(r.error());
    return json::encode(*r->find(member));
  };

  struct Row {
    const char* what;
    state::Tree tree;
    std::string key;    // empty: every row of the tree
    std::size_t skip;
    std::function<ReadResult<std::string>()> read;
    std::string answered;
  };
  const Bytes deeper_id(deeper.tx_id.bytes.begin(), deeper.tx_id.bytes.end());
  const Row rows[] = {
      {"the state root's vertex count", state::Tree::vertices, "", 1,
       [&] {
         const auto r = get_state_root(*db);
         return r ? ReadResult<std::string>(std::to_string(r->vertex_count)) : std::unexpected(r.error());
       },
       "2"},
      {"the statistics' account walk", state::Tree::accounts, "", 1, stats, all},
      {"the statistics' lock walk", state::Tree::timelocks, "", 1, stats, all},
      {"the statistics' vertex walk", state::Tree::vertices, "", 1, stats, all},
      // Past the vertex walk's read of it: the tip's own read.
      {"the statistics' deepest tip", state::Tree::vertices, std::string(deeper_id.begin(), deeper_id.end()), 1, stats,
       all},
      {"the statistics' state root", state::Tree::meta, "latest_state_root", 0, stats, all},
      {"the foreign chains' Litecoin gate", state::Tree::meta, "ltc_verifier_enabled", 0,
       [&] { return text_of(foreign_chains(*db)); },
       R"({"chains":[{"confirmations_default":12,"daemon_configured":false,"gate_enabled":true,)"
       R"("gate_param":"ltc_verifier_enabled","id":"ltc"},{"confirmations_default":6,"daemon_configured":false,)"
       R"("gate_enabled":true,"gate_param":"btc_verifier_enabled","id":"btc"}],"module_loaded":true})"},
      {"the Litecoin module's gate", state::Tree::meta, "ltc_verifier_enabled", 0,
       [&] { return gate_of(ltc_get_info(foreign), "gate_enabled"); }, "true"},
      {"the swap capabilities' Bitcoin gate", state::Tree::meta, "btc_verifier_enabled", 0,
       [&] { return gate_of(swap_get_capabilities(foreign), "btc_gate_enabled"); }, "true"},
      {"a lock's bound anchor", state::Tree::meta, "bound_anchor_by_lock:" + lock_hex, 0,
       [&] {
         const auto lock = get_lock_by_id(*db, lock_hex);
         if (!lock) return ReadResult<std::string>(std::unexpected(lock.error()));
         return ReadResult<std::string>(*lock && !(*lock)->anchor_promise_id ? "no anchor" : "?");
       },
       "no anchor"},
      {"the verifier status's Litecoin gate", state::Tree::meta, "ltc_verifier_enabled", 0,
       [&] { return gate_of(get_verifier_status(TimeLockDeps{*db, clock, nullptr, std::nullopt, nullptr}, std::nullopt), "ltc_gate_enabled"); },
       "true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::size_t seen = 0;
    db->set_store_fault(state::StoreFault({}, [&](state::Tree t, state::ByteView k) -> std::optional<std::string> {
      if (t != row.tree || (!row.key.empty() && std::string(k.begin(), k.end()) != row.key)) return std::nullopt;
      return seen++ >= row.skip ? std::optional<std::string>(kFailed) : std::nullopt;
    }));
    const auto failed = row.read();
    db->set_store_fault({});
    if (failed) {
      ADD_FAILURE() << "answered " << *failed;
      continue;
    }
    EXPECT_EQ(failed.error().code, -32603);
    EXPECT_NE(failed.error().message.find(kFailed), std::string::npos) << failed.error().message;
    const auto answered = row.read();
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(*answered, row.answered);
  }
}

}  // namespace store_fault_recovery_reads_cases
}  // namespace
}  // namespace tesmir::rpc
