// The anchor exit rules, the birth and faucet dispense requirements, the public faucets and
// the savings balance over a scratch store with an engine: each answer byte for byte, the
// evaluation rule of a faucet claim over its pool, the governed slots, the refusals in their
// order and the store failures.
#include <gtest/gtest.h>

#include "core/int128.hpp"
#include "rpc/faucet_anchors_fixture.hpp"
#include "rpc/parent_choice.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"

namespace tesmir::rpc::test::faucet_anchor_fixture {
namespace {
namespace faucet_anchor_read_cases {

// ---- exit rules

struct RpcFaucetAnchorsExitRules : FaucetAnchorsDb {
  std::string rules() { return call("tesmir_getBoundAnchorExitRules"); }
  void chain_time(std::uint64_t t, std::size_t width = 8) {
    Bytes b(8);
    for (int i = 7; i >= 0; --i, t >>= 8) b[i] = static_cast<std::uint8_t>(t);
    b.resize(width);
    put_meta_bytes("chain_time_high_water", b);
  }
  static std::string answer(std::string_view exit_rules, std::string_view activation, std::uint64_t grace,
                            bool governed, std::int64_t clock) {
    return result(R"({"exit_rules":)" + std::string(exit_rules) + R"(,"activation_ts":)" + std::string(activation) +
                  R"(,"refund_grace_secs":)" + std::to_string(grace) + R"(,"grace_is_governed":)" +
                  (governed ? "true" : "false") + R"(,"horizon_secs":6311390400,"chain_time":)" +
                  std::to_string(clock) + "}");
  }
};

TEST_F(RpcFaucetAnchorsExitRules, TheSlotsAndTheChainTimeDecide) {
  EXPECT_EQ(rules(), answer("null", "null", 604800, false, 0));
  chain_time(1'000);
  EXPECT_EQ(rules(), answer("null", "null", 604800, false, 1'000));
  // Claimed for another purpose: not the exit rules' slot.
  claim_slot("reserved_activation_ts_20", "something_else_v1", 10);
  EXPECT_EQ(rules(), answer("null", "null", 604800, false, 1'000));
  claim_slot("reserved_activation_ts_20", "bound_anchor_exit_v1", 1'001);
  EXPECT_EQ(rules(), answer("null", "1001", 604800, false, 1'000));
  chain_time(1'001);
  EXPECT_EQ(rules(), answer(R"("refund_v1")", "1001", 604800, false, 1'001));
  claim_slot("reserved_u64_20", "bound_anchor_refund_grace_secs_v1", 3'600);
  EXPECT_EQ(rules(), answer(R"("refund_v1")", "1001", 3600, true, 1'001));
  // Only eight bytes are a chain time.
  chain_time(1'001, 7);
  EXPECT_EQ(rules(), answer("null", "1001", 3600, true, 0));
  // A negative chain time never reaches an activation time.
  chain_time(0xffff'ffff'ffff'fff0ULL);
  EXPECT_EQ(rules(), answer("null", "1001", 3600, true, -16));
}

TEST_F(RpcFaucetAnchorsExitRules, WithoutAnEngineOrAReadableStoreThereIsNoAnswer) {
  fail_reads(state::Tree::meta, "chain_time_high_water");
  EXPECT_EQ(rules(), error(-32603, "storage error: the node's store could not be read"));
  fail_reads(state::Tree::meta, "reserved_u64_20");
  EXPECT_EQ(rules(), error(-32603, "storage error: the node's store could not be read"));
  heal();
  detach_engine();
  EXPECT_EQ(rules(), error(-32603, "this node serves no engine read handle"));
}

// ---- the evaluation rule of a claim

TEST(RpcFaucetAnchorsDispenseWork, ThePoolsLevelAgainstItsHighWaterMark) {
  const std::uint64_t defaults[] = {7500, 5000, 2500};
  struct Case {
    std::uint64_t pool, mark;
    std::uint64_t zone, evals;
  };
  const Case cases[] = {
      {10'000, 10'000, 0, 1}, {7'500, 10'000, 0, 1}, {7'499, 10'000, 1, 2},  {4'999, 10'000, 2, 4},
      {2'000, 10'000, 3, 8},  {1'249, 10'000, 3, 16}, {624, 10'000, 3, 32}, {311, 10'000, 3, 64},
      {0, 10'000, 3, 64},     {0, 0, 0, 1},          {500, 0, 0, 1},        {30'000, 10'000, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pool) + "/" + std::to_string(c.mark));
    const DispenseWork w = dispense_work(c.pool, c.mark, defaults, 1, 64);
    EXPECT_EQ(w.zone, c.zone);
    EXPECT_EQ(w.evals_required, c.evals);
  }
  // The base and the ceiling: never below one evaluation, doubling saturates, the ceiling caps.
  EXPECT_EQ(dispense_work(0, 0, defaults, 0, 0).evals_required, 1u);
  EXPECT_EQ(dispense_work(0, 0, defaults, 9, 4).evals_required, 4u);
  EXPECT_EQ(dispense_work(0, 10, defaults, 0, 5).evals_required, 5u);
  EXPECT_EQ(dispense_work(0, 10, defaults, UINT64_MAX / 2 + 1, UINT64_MAX).evals_required, UINT64_MAX);
  EXPECT_EQ(dispense_work(0, 10, {}, 3, 64).evals_required, 3u);
}

// ---- faucet and birth requirements

struct RpcFaucetAnchorsFaucets : FaucetAnchorsDb {
  std::uint8_t difficulty() { return engine->required_pow_difficulty(choose_parents(*db).value()).value(); }
};

TEST_F(RpcFaucetAnchorsFaucets, TheDispenseRequirementEchoesTheIdAndFollowsThePool) {
  put_tip(0x31, 1);
  records::GroupFaucet full = faucet(0xab, 10'000, 10'000), low = faucet(0xcd, 2'000, 10'000),
                       empty = faucet(0xef, 0, 10'000), fresh = faucet(0x12, 0, 0);
  faucets({full, low, empty, fresh});
  const std::string l1 = std::to_string(difficulty());
  auto answer = [&](std::string_view id, std::uint64_t pool, std::uint64_t mark, int zone, int evals) {
    return result(R"({"faucet_id":")" + std::string(id) + R"(","pool_balance_velkins":)" + std::to_string(pool) +
                  R"(,"high_water_mark_velkins":)" + std::to_string(mark) + R"(,"zone":)" + std::to_string(zone) +
                  R"(,"evals_required":)" + std::to_string(evals) + R"(,"l1_difficulty":)" + l1 +
                  R"(,"scheme":2})");
  };
  const std::string upper = "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB";
  EXPECT_EQ(call1("tesmir_getFaucetDispenseRequirement", upper), answer(upper, 10'000, 10'000, 0, 1));
  EXPECT_EQ(call("tesmir_getFaucetDispenseRequirement", R"({"faucetId":")" + hex(filled32(0xcd)) + R"("})"),
            answer(hex(filled32(0xcd)), 2'000, 10'000, 3, 8));
  EXPECT_EQ(call1("tesmir_getFaucetDispenseRequirement", hex(filled32(0xef))),
            answer(hex(filled32(0xef)), 0, 10'000, 3, 64));
  EXPECT_EQ(call1("tesmir_getFaucetDispenseRequirement", hex(filled32(0x12))), answer(hex(filled32(0x12)), 0, 0, 0, 1));
  // The governed ceiling caps the empty pool's work.
  claim_slot("reserved_u64_01", "faucet_dispense_evals_ceiling_v1", 16);
  EXPECT_EQ(call1("tesmir_getFaucetDispenseRequirement", hex(filled32(0xef))),
            answer(hex(filled32(0xef)), 0, 10'000, 3, 16));
}

TEST_F(RpcFaucetAnchorsFaucets, TheDispenseRefusalsInTheirOrder) {
  const auto decoder = [](std::string_view t) { return crypto::hex_decode(t).error().message(); };
  const std::string m = "tesmir_getFaucetDispenseRequirement";
  // Before anything has read the map (a map read once is kept until it is written again).
  fail_reads(state::Tree::meta, "faucet_engine");
  EXPECT_EQ(call1(m, hex(filled32(0x01))), error(-32603, "storage error: the node's store could not be read"));
  EXPECT_EQ(call("tesmir_listPublicFaucets"), error(-32603, "storage error: the node's store could not be read"));
  heal();
  EXPECT_EQ(call1(m, std::string(62, 'a')), error(-32602, "faucet id must be 32 bytes"));
  const std::string bad = "zz" + std::string(62, 'a');
  EXPECT_EQ(call1(m, bad), error(-32602, "invalid faucet id: " + decoder(bad)));
  EXPECT_EQ(call1(m, std::string(63, 'a')), error(-32602, "invalid faucet id: " + decoder(std::string(63, 'a'))));
  EXPECT_EQ(call1(m, hex(filled32(0x01))), error(-32603, "faucet not found"));
  put_meta("faucet_engine", "\x05");
  const auto undecodable = call1(m, hex(filled32(0x01)));
  EXPECT_NE(undecodable.find(R"("code":-32603,"message":"faucet_engine deserialize: )"), std::string::npos)
      << undecodable;
  EXPECT_EQ(call("tesmir_listPublicFaucets"), undecodable);
  // The id is judged before the engine is looked for.
  detach_engine();
  EXPECT_EQ(call1(m, std::string(62, 'a')), error(-32602, "faucet id must be 32 bytes"));
  EXPECT_EQ(call1(m, hex(filled32(0x01))), error(-32603, "this node carries no state engine"));
  EXPECT_EQ(call("tesmir_listPublicFaucets"), error(-32603, "this node carries no state engine"));
  EXPECT_EQ(call("tesmir_getBirthRequirement"), error(-32603, "this node carries no state engine"));
}

TEST_F(RpcFaucetAnchorsFaucets, OnlyFaucetsAnyoneMayClaimFromAreListed) {
  EXPECT_EQ(call("tesmir_listPublicFaucets"), result("[]"));
  records::GroupFaucet grouped = faucet(0x01, 5, 5), approved = faucet(0x02, 6, 6), open_b = faucet(0x0b, 7, 9),
                       open_a = faucet(0x0a, 8, 9);
  grouped.membership_group = filled32(0x44);
  approved.requires_owner_approval = true;
  faucets({open_b, grouped, approved, open_a});
  const std::string answer = result(R"([{"faucet_id":")" + hex(filled32(0x0a)) +
                                    R"(","pool_balance_velkins":8,"per_member_ration_velkins":1000,)"
                                    R"("ration_epoch_seconds":86400},{"faucet_id":")" +
                                    hex(filled32(0x0b)) +
                                    R"(","pool_balance_velkins":7,"per_member_ration_velkins":1000,)"
                                    R"("ration_epoch_seconds":86400}])");
  EXPECT_EQ(call("tesmir_listPublicFaucets"), answer);
  EXPECT_EQ(call("tesmir_listPublicFaucets", R"({"x":1})"), answer);
  EXPECT_EQ(call("tesmir_listPublicFaucets", "7"), answer);
}

TEST_F(RpcFaucetAnchorsFaucets, TheBirthRequirementReadsItsSlotsCapped) {
  const std::string l1 = std::to_string(difficulty());
  auto answer = [&](int evals, std::string_view minimum) {
    return result(R"({"evals_required":)" + std::to_string(evals) + R"(,"evals_max":64,"l1_difficulty":)" + l1 +
                  R"(,"scheme":2,"account_creation_min_velkins":")" + std::string(minimum) + "\"}");
  };
  EXPECT_EQ(call("tesmir_getBirthRequirement"), answer(0, "0"));
  claim_slot("reserved_u64_02", "account_birth_evals_v1", 100);
  claim_slot("reserved_u64_03", "account_creation_min_velkins_v1", 5'000);
  EXPECT_EQ(call("tesmir_getBirthRequirement", "[1,2]"), answer(64, "5000"));
  claim_slot("reserved_u64_02", "account_birth_evals_v1", 12);
  EXPECT_EQ(call("tesmir_getBirthRequirement"), answer(12, "5000"));
  claim_slot("reserved_u64_02", "another_purpose_v1", 12);
  EXPECT_EQ(call("tesmir_getBirthRequirement"), answer(0, "5000"));
  // Parent choice and the slots fail the call with their own texts.
  fail_reads(state::Tree::meta, "reserved_u64_03");
  EXPECT_EQ(call("tesmir_getBirthRequirement"), error(-32603, "storage error: the node's store could not be read"));
  heal();
  for (std::uint8_t i = 0; i < 9; ++i)
    committed([&] {
      TxId id;
      id.bytes.fill(static_cast<std::uint8_t>(0x80 + i));
      ASSERT_TRUE(db->add_dag_tip(id));
    });
  const std::string no_parents = "storage error: no DAG tip has a stored vertex; refusing to choose parents";
  EXPECT_EQ(call("tesmir_getBirthRequirement"), error(-32603, no_parents));
  faucets({faucet(0x01, 1, 1)});
  EXPECT_EQ(call1("tesmir_getFaucetDispenseRequirement", hex(filled32(0x01))), error(-32603, no_parents));
}

// ---- savings

struct RpcFaucetAnchorsSavings : FaucetAnchorsDb {
  std::string saver(std::uint8_t id, std::optional<records::SavingsLock> lock) {
    records::Account a;
    a.account_id = filled_id(id);
    a.auth_policy = auth_policy::SingleSig{Bytes(8, id)};
    a.savings_lock = std::move(lock);
    store(a);
    return a.account_id.to_b58();
  }
};

TEST_F(RpcFaucetAnchorsSavings, TheReducedAndTheFullAnswer) {
  const std::string nobody = filled_id(0x40).to_b58();
  EXPECT_EQ(call1("tesmir_getSavingsBalance", nobody),
            result(R"({"annual_rate_pct":null,"daily_yield_qv":null,"daily_yield_velkins":null,"invested":false,)"
                   R"("savings_qv":0,"savings_velkins":"0","wallet":")" +
                   nobody + R"x(","withdrawal_pending":false,"yield_status":"(rolling out)"})x"));
  const std::string plain = saver(0x41, std::nullopt);
  EXPECT_EQ(call1("tesmir_getSavingsBalance", plain),
            result(R"({"annual_rate_pct":null,"daily_yield_qv":null,"daily_yield_velkins":null,"invested":false,)"
                   R"("mint_authority_pledged_velkins":"0","proven_shard_bytes":0,"savings_qv":0,"savings_velkins":"0",)"
                   R"("shared_yield_velkins":"0","wallet":")" +
                   plain + R"x(","withdrawal_pending":false,"yield_status":"(rolling out)"})x"));
  records::SavingsLock lock;
  lock.proven_shard_bytes = 4'096;
  lock.mint_authority_pledged_velkins = 1'000'000;
  lock.shared_yield_velkins = 999'999;
  lock.invested = true;
  lock.withdrawal_pending = true;
  const std::string saving = saver(0x42, lock);
  const std::string full =
      result(R"({"annual_rate_pct":null,"daily_yield_qv":null,"daily_yield_velkins":null,"invested":true,)"
             R"("mint_authority_pledged_velkins":"1000000","proven_shard_bytes":4096,"savings_qv":1,)"
             R"("savings_velkins":"1999999","shared_yield_velkins":"999999","wallet":")" +
             saving + R"x(","withdrawal_pending":true,"yield_status":"(rolling out)"})x");
  EXPECT_EQ(call1("tesmir_getSavingsBalance", saving), full);
  EXPECT_EQ(call("tesmir_getSavingsBalance", R"({"walletB58":")" + saving + R"("})"), full);
  EXPECT_EQ(call("tesmir_getSavingsBalance", R"({"wallet_b58":")" + saving + R"("})"), full);
}

TEST_F(RpcFaucetAnchorsSavings, TheSumSaturatesAndTheRefusalsKeepTheirTexts) {
  records::SavingsLock lock;
  lock.mint_authority_pledged_velkins = U128_MAX;
  lock.shared_yield_velkins = 1;
  const std::string whale = saver(0x43, lock);
  const json::Value r = result_of(call1("tesmir_getSavingsBalance", whale));
  EXPECT_EQ(r.find("savings_velkins")->as_string(), to_decimal(U128_MAX));
  EXPECT_EQ(r.find("savings_qv")->as_u64(), UINT64_MAX);
  EXPECT_EQ(call1("tesmir_getSavingsBalance", "0OIl"),
            error(-32602, "Invalid wallet: " + AccountId::from_b58("0OIl").error().message()));
  fail_reads(state::Tree::accounts);
  EXPECT_EQ(call1("tesmir_getSavingsBalance", whale), error(-32603, "storage error: the node's store could not be read"));
}

}  // namespace faucet_anchor_read_cases
}  // namespace
}  // namespace tesmir::rpc::test::faucet_anchor_fixture
