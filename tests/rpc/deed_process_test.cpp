// A native reference deed through the running node on 127.0.0.1: the registry side of the deed
// (its two hourly sources with their samples, the beneficiary's receiving keys, the deed
// shell's and the registry's activation) is planted in the data directory; the deed is posted,
// funded, its corpus attached and its slots judged by two valuation commands, all signed
// transactions sent over RPC to three starts of the node at later and later wall clocks. At
// each stage the deed is read with both deed methods, its deliveries and its corpus receipts.
// The transactions are built on a scratch copy of the data directory, each on the one before,
// as the node will apply them.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "rpc/bodies/deed_reads.hpp"
#include "state/families/deeds/deeds.hpp"
#include "state/families/deeds/deed_trading_world.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::rpc::test {
namespace {
namespace deed_process_cases {

using namespace std::chrono_literals;
namespace nt = node::test;
namespace dt = engine::testing::deedtrade;
namespace dw = engine::testing::deedworld;
namespace ov = records::operation_v2;
using state::deedtest::filled32;

constexpr Timestamp kG = engine::testing::kGenesisTs;
// Minute slots final 10 s after their end, so that a few slots pass within the 300 s a
// transaction may lie ahead of its parents.
constexpr Timestamp kSlotSecs = 60;
constexpr Timestamp kDeadlineSecs = 10;
std::uint64_t latest_at(Timestamp t) { return static_cast<std::uint64_t>((t - kDeadlineSecs - 1) / kSlotSecs - 1); }
const std::string kToken = "reference-deed-token";

std::string rpc(std::uint16_t port, std::string_view method, const std::string& params) {
  return nt::rpc_read(port, R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" + params +
                                "}");
}
json::Value result_of(const std::string& answer) {
  auto v = json::parse(answer);
  EXPECT_TRUE(v && v->find("result")) << answer;
  if (!v || !v->find("result")) return json::Value{};
  return *v->find("result");
}
std::string at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* m = &v;
  for (std::string_view k : path) {
    m = m->find(k);
    if (!m) return "absent";
  }
  return json::to_string(*m);
}

TEST(RpcDeedsProcess, AReferenceDeedBoundAndRunBySignedTransactions) {
  nt::TempDir tmp("reference-deed");
  const auto data = tmp.path / "data";
  const auto scratch = tmp.path / "scratch";
  {
    nt::OfflineRpcNode boot(data, kG + 30, kToken);  // the first start seals the development genesis
    ASSERT_TRUE(boot.ready()) << boot.child->out << boot.child->err;
  }
  // One transfer applied, so that the store is no longer the sealed genesis alone when the
  // deed's registry side is planted in it.
  const engine::testing::DevKey executor = dt::party_key(0xE1, "executor");
  {
    Transaction first;
    {
      nt::Opened o = nt::open(data);
      ASSERT_GE(o.keys.size(), 2u);
      first = nt::sign_actions_on(*o.db, *o.engine, o.keys[0], {engine::testing::transfer(executor.id, 1'000'000)},
                                  kG + 60);
    }
    nt::OfflineRpcNode node(data, kG + 90, kToken);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    ASSERT_EQ(node.send(nt::hex_of(first)), nt::accepted(first));
    ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(first.tx_id.bytes), 120s))
        << node.child->out;
  }
  const engine::testing::DevKey watcher = dt::party_key(0xE2, "watcher");
  const engine::testing::DevKey attestor = dt::party_key(0xE3, "attestor");
  const Timestamp funded_at = kG + 130;
  const Timestamp t1 = funded_at + 200;  // three slots later
  const Timestamp t2 = t1 + 150;
  records::FundingIntent intent;
  Bytes32 chain{};
  {
    nt::Opened o = nt::open(data);
    ASSERT_GE(o.keys.size(), 2u);
    chain = state::committed_chain_identity(*o.db).value();
    intent = dw::world_intent(chain);
    intent.mandate.grantor = o.keys[0].id;
    intent.mandate.beneficiary = o.keys[1].id;
    intent.mandate.created_at = kG;
    intent.mandate.maturity = kG + dt::kLife;
    intent.terms.executor = executor.id;
    intent.terms.watcher = watcher.id;
    intent.terms.attestors = {attestor.id};
    intent.terms.attestor_threshold = 1;
    intent.terms.reference_corpus = dt::kCorpus;
    intent.initial_fee_reserve_velkins = 1'000'000;
    ASSERT_TRUE(o.db->begin_atomic());
    for (auto [slot, purpose] : {std::pair{"reserved_activation_ts_02", "deed_shell_activation_v1"},
                                 std::pair{"reserved_activation_ts_01", "signal_registry_activation_v1"}}) {
      const std::string claim = std::string("\"") + purpose + "\"";
      const std::string when = std::to_string(kG);
      ASSERT_TRUE(o.db->put_meta(std::string(slot) + "_claim", Bytes(claim.begin(), claim.end())));
      ASSERT_TRUE(o.db->put_meta(slot, Bytes(when.begin(), when.end())));
    }
    for (const engine::testing::DevKey* p : {&executor, &watcher, &attestor}) {
      records::Account a = o.db->get_account(p->id).value().value_or(records::Account{});
      a.account_id = p->id;
      a.auth_policy = auth_policy::SingleSig{p->public_key};
      ASSERT_TRUE(o.db->put_account(a));
    }
    // The publishers' deposit locks hold value: it leaves the beneficiary's development
    // balance, so that the supply stays whole.
    records::Account payer = *o.db->get_account(o.keys[1].id).value();
    for (std::size_t i = 0; i < intent.mandate.sources.size(); ++i) payer.balance -= dw::deposit_lock_of(i).amount;
    ASSERT_TRUE(o.db->put_account(payer));
    dw::sig::SignalEntry entry = dw::hourly_entry();
    entry.slots_per_day = static_cast<std::uint32_t>(86'400 / kSlotSecs);
    entry.deadline_secs_after_slot = static_cast<std::uint32_t>(kDeadlineSecs);
    dw::plant_registry(*o.db, intent, entry);
    for (std::uint64_t s = latest_at(kG) - 20; s <= latest_at(t2) + 5; ++s)
      for (std::size_t i = 0; i < 2; ++i)
        dw::plant_signal(*o.db, dw::sig::signal_sample_key(dw::entry_id(i), dw::publisher(i), s),
                          dw::sig::SampleRecord{dt::kPrice, 1, static_cast<std::int64_t>((s + 1) * kSlotSecs),
                                                 filled32(0x99)});
    ASSERT_TRUE(o.db->commit_atomic());
  }
  std::filesystem::copy(data, scratch, std::filesystem::copy_options::recursive);

  // The transactions, each applied on the scratch copy as the node will apply it.
  std::vector<std::vector<Transaction>> stages(3);
  Bytes32 posting{}, deed{};
  std::array<std::string, 3> offline;  // the view the body gives over the scratch copy after each stage
  {
    nt::Opened o = nt::open(scratch);
    ASSERT_TRUE(o.engine);
    const engine::testing::DevKey& grantor = o.keys[0];
    auto add = [&](std::size_t stage, const engine::testing::DevKey& from, const Action& a, Timestamp ts) {
      Transaction tx = nt::sign_actions_on(*o.db, *o.engine, from, {a}, ts);
      auto applied = engine::apply_transaction(*o.engine, tx);
      EXPECT_TRUE(applied) << applied.error().message();
      stages[stage].push_back(tx);
      return tx.tx_id.bytes;
    };
    posting = add(0, grantor, dw::M4World::strategy(dw::command(Bytes32{}, ov::Post{intent})), funded_at - 4);
    deed = add(0, grantor,
               Action(NativeQvDeedFund{NativeQvDeedFunding{intent.mandate.beneficiary, intent.principal_velkins,
                                                          intent.mandate.maturity, posting}}),
               funded_at - 2);
    // The whole reference corpus attached: reported by the executor, approved by the watcher
    // and the attestor.
    records::CorpusReceipt receipt;
    receipt.version = 1;
    receipt.stage = records::CorpusStage::Qualified;
    receipt.network = records::LtcNetwork::Mainnet;
    receipt.custody_descriptor = filled32(0xCD);
    receipt.outputs = {records::CorpusOutput{filled32(0xA0), 1, static_cast<std::uint64_t>(dt::kCorpus)}};
    receipt.confirmations = 6;
    receipt.evidence_profile = 1;
    receipt.evidence = filled32(0xEF);
    records::StrategyCommandV2 corpus = dw::command(deed, ov::Corpus{receipt, {}});
    const Bytes32 digest = *engine::deeds::deed_approval_digest(chain, corpus);
    std::vector<records::DeedApproval> approvals;
    for (const engine::testing::DevKey* k : {&watcher, &attestor}) {
      auto sig = crypto::mldsa44::sign(k->secret_key, digest);
      ASSERT_TRUE(sig);
      approvals.push_back(records::DeedApproval{k->id,
                                                AuthScheme{auth_scheme::SingleSig{}},
                                                {TaggedSignature{1, k->public_key, Bytes(sig->begin(), sig->end())}}});
    }
    *records::command_approvals(corpus) = std::move(approvals);
    add(0, executor, dw::M4World::strategy(corpus), funded_at);
    const auto body_view = [&] {
      auto r = get_reference_deed_v2(*o.db, crypto::hex_encode(deed));
      EXPECT_TRUE(r && *r);
      return r && *r ? R"({"jsonrpc":"2.0","id":1,"result":)" + json::encode(**r, json::Order::ValuesSorted) + "}"
                     : std::string();
    };
    offline[0] = body_view();
    const auto valuation = [&](Timestamp t) {
      const std::uint64_t slot = latest_at(t);
      const records::MandateV2& m = intent.mandate;
      const auto cite = [&](std::uint8_t k) {
        return records::CitedSample{m.sources[k].entry, m.sources[k].publisher, slot};
      };
      return dw::M4World::strategy(
          dw::command(deed, ov::Valuation{slot, {cite(m.valuation_pair.first), cite(m.valuation_pair.second)}}));
    };
    add(1, grantor, valuation(t1), t1);
    offline[1] = body_view();
    add(2, grantor, valuation(t2), t2);
    offline[2] = body_view();
  }

  const std::string deed_hex = crypto::hex_encode(deed);
  const std::string deed_param = "[\"" + deed_hex + "\"]";
  const Timestamp clocks[] = {funded_at + 30, t1 + 30, t2 + 30};
  std::uint64_t last_slot_before = 0;
  for (std::size_t stage = 0; stage < 3; ++stage) {
    SCOPED_TRACE(stage);
    nt::OfflineRpcNode node(data, clocks[stage], kToken);
    ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
    for (const Transaction& tx : stages[stage]) {
      ASSERT_EQ(node.send(nt::hex_of(tx)), nt::accepted(tx));
      ASSERT_TRUE(node.child->wait_for_output("applied transaction tx_id=" + crypto::hex_encode(tx.tx_id.bytes), 120s))
          << node.child->out;
    }
    const std::string answer = rpc(node.port, "tesmir_getReferenceDeedV2", deed_param);
    // The running node answers byte for byte what the body answers over the same state.
    EXPECT_EQ(answer, offline[stage]);
    const json::Value v = result_of(answer);
    EXPECT_EQ(at(v, {"label"}), R"("reference")");
    EXPECT_EQ(at(v, {"deed_id"}), "\"" + deed_hex + "\"");
    EXPECT_EQ(at(v, {"chain_domain"}), "\"" + crypto::hex_encode(chain) + "\"");
    EXPECT_EQ(at(v, {"grantor"}), "\"" + intent.mandate.grantor.to_b58() + "\"");
    EXPECT_EQ(at(v, {"state", "corpus", "status"}), R"("Funded")");
    EXPECT_EQ(at(v, {"state", "corpus", "receipts"}), "1");
    EXPECT_EQ(at(v, {"state", "reference_cash"}), "\"" + to_decimal(dt::kCorpus) + "\"");
    EXPECT_EQ(at(v, {"fill_events"}), "[]");
    EXPECT_EQ(at(v, {"receiver_keys", "account"}), "\"" + intent.mandate.beneficiary.to_b58() + "\"");
    EXPECT_EQ(at(v, {"projected_refusal"}), "null") << at(v, {"projected_refusal"});
    // The corpus attachment and each valuation catch the stored deed up to the slot final at
    // their time; the projection then has nothing more to judge.
    const Timestamp applied_at[] = {funded_at, t1, t2};
    const std::uint64_t last_slot = std::stoull(at(v, {"state", "last_slot"}));
    EXPECT_EQ(last_slot, latest_at(applied_at[stage]));
    if (stage > 0) {
      EXPECT_GE(last_slot, last_slot_before + 2);
    }
    EXPECT_EQ(at(v, {"projected", "caught_up"}), "true");
    // The chain time is the latest transaction's, not the node's wall clock.
    EXPECT_EQ(at(v, {"chain_time"}), std::to_string(applied_at[stage]));
    EXPECT_EQ(at(v, {"projected", "latest_final_slot"}), std::to_string(last_slot));
    last_slot_before = last_slot;

    const json::Value fills =
        result_of(rpc(node.port, "tesmir_getReferenceDeedV2Fills",
                      "[\"" + deed_hex + "\"," + std::to_string(last_slot - 10) + "," + std::to_string(last_slot) + "]"));
    EXPECT_EQ(at(fills, {"label"}), R"("reference")");
    EXPECT_EQ(at(fills, {"fill_events"}), "[]");
    EXPECT_EQ(at(fills, {"intent_events"}), "[]");
    EXPECT_EQ(rpc(node.port, "tesmir_getDeliveries", deed_param), R"({"jsonrpc":"2.0","id":1,"result":[]})");
    const json::Value receipts = result_of(rpc(node.port, "tesmir_getCorpusReceipts", deed_param));
    ASSERT_EQ(receipts.as_array().size(), 1u);
    EXPECT_EQ(at(receipts.as_array()[0], {"stage"}), R"("qualified")");
    EXPECT_EQ(at(receipts.as_array()[0], {"effect"}), R"("attached")");
    EXPECT_EQ(at(receipts.as_array()[0], {"amount"}), "\"" + to_decimal(dt::kCorpus) + "\"");
    EXPECT_EQ(at(receipts.as_array()[0], {"signers"}),
              "[\"" + executor.id.to_b58() + "\",\"" + watcher.id.to_b58() + "\"]");
    EXPECT_EQ(at(receipts.as_array()[0], {"attestors"}), "[\"" + attestor.id.to_b58() + "\"]");
    const json::Value posted = result_of(rpc(node.port, "tesmir_getFundingIntent", "[\"" + crypto::hex_encode(posting) + "\"]"));
    EXPECT_EQ(at(posted, {"funded_deed"}), "\"" + deed_hex + "\"");
  }
}

}  // namespace deed_process_cases
}  // namespace
}  // namespace tesmir::rpc::test
