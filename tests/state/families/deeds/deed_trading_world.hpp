#pragma once
// The deed engine's trading world on the development genesis: the deed shell and the signal
// registry claimed, two sources with hourly samples at one price over the deeds' whole life,
// custodians and attestors holding real ML-DSA-44 keys, and deeds posted and funded by the
// grantor's signed transactions. Every command is a signed transaction through the driver,
// whose conservation check runs after each; a refused one must leave the state root, every
// deed's fee reserve and every balance as they were.
//
// Prices: 1,000,000 at scale 8 with 8 DENOM and 6 holdable decimals, so a holdable unit is
// worth one DENOM unit and the price bound (1% spread) is 99% of either leg.
#include <gtest/gtest.h>

#include <functional>

#include "core/actions/deeds.hpp"
#include "crypto/mldsa44.hpp"
#include "dag/vertex.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/families/deeds/deeds_world.hpp"
#include "state/pool_accounts.hpp"
#include "state/sealed_authority.hpp"

namespace tesmir::engine::testing::deedtrade {

namespace nr = state::deeds;
namespace ov = records::operation_v2;
using engine::testing::DevKey;
using engine::testing::kGenesisTs;
using deedworld::command;
using deedworld::filled32;
using deedworld::M4World;

inline constexpr i128 kPrice = 1'000'000;
inline constexpr Timestamp kSlotLen = 3'600;
inline constexpr Timestamp kLife = 400'000;  // maturity after genesis
inline constexpr u128 kCorpus = 1'000'000;   // the terms' reference corpus

// The latest slot of the hourly clock whose deadline (600 s after its end) lies before `t`.
inline std::uint64_t latest_at(Timestamp t) { return static_cast<std::uint64_t>((t - 601) / kSlotLen - 1); }
// The first time at which slot `s` is final.
inline Timestamp final_at(std::uint64_t s) { return static_cast<Timestamp>(s + 1) * kSlotLen + 601; }

// A party of the deed with a real key, made once per process from a seed.
inline DevKey party_key(std::uint8_t seed_byte, const char* seat) {
  std::array<std::uint8_t, crypto::mldsa44::kSeedBytes> seed{};
  seed.fill(seed_byte);
  auto k = crypto::mldsa44::keygen(seed);
  EXPECT_TRUE(k);
  DevKey d;
  d.seat = seat;
  d.public_key = Bytes(k->public_key.begin(), k->public_key.end());
  d.id = AccountId{crypto::blake3(d.public_key)};
  d.secret_key = k->secret_key;
  return d;
}

class M4TradingChain : public ::testing::Test {
 protected:
  engine::testing::World w;
  Timestamp ts = kGenesisTs + 20;
  std::optional<std::vector<TxId>> parents;
  Bytes32 chain{};
  DevKey executor, watcher, attestor, attestor2;
  const DevKey* grantor = nullptr;
  const DevKey* receiver = nullptr;
  std::vector<Bytes32> deeds;  // every deed funded, for the refusal checks
  std::uint32_t next_output = 1;
  std::uint8_t planted_vertices = 0;

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 2u) << "two funded development seats are needed";
    static const DevKey kExecutor = party_key(0xE1, "executor");
    static const DevKey kWatcher = party_key(0xE2, "watcher");
    static const DevKey kAttestor = party_key(0xE3, "attestor");
    static const DevKey kAttestor2 = party_key(0xE4, "attestor2");
    executor = kExecutor;
    watcher = kWatcher;
    attestor = kAttestor;
    attestor2 = kAttestor2;
    grantor = &w.keys[0];
    receiver = &w.keys[1];
    chain = *state::committed_chain_identity(*w.db);
    // The parties send many transactions a minute here; the per-sender ceiling has its own tests.
    w.engine->tx_rate_limit_per_window = 1'000'000;
    ASSERT_TRUE(w.db->begin_atomic());
    for (auto [slot, purpose] : {std::pair{"reserved_activation_ts_02", "deed_shell_activation_v1"},
                                 std::pair{"reserved_activation_ts_01", "signal_registry_activation_v1"}}) {
      const std::string claim = std::string("\"") + purpose + "\"";
      const std::string at = std::to_string(kGenesisTs);
      ASSERT_TRUE(w.db->put_meta(std::string(slot) + "_claim", Bytes(claim.begin(), claim.end())));
      ASSERT_TRUE(w.db->put_meta(slot, Bytes(at.begin(), at.end())));
    }
    for (const DevKey* p : {&executor, &watcher, &attestor, &attestor2}) {
      records::Account a;
      a.account_id = p->id;
      a.auth_policy = auth_policy::SingleSig{p->public_key};
      ASSERT_TRUE(w.db->put_account(a));
    }
    deedworld::plant_registry(*w.db, base_intent(), deedworld::hourly_entry());
    // One price on both sources for every slot a deed of this world lives through.
    for (std::uint64_t s = latest_at(ts) - 20; s <= latest_at(kGenesisTs + kLife) + 60; ++s)
      for (std::size_t i = 0; i < 2; ++i) plant_sample(i, s, kPrice);
    ASSERT_TRUE(w.db->commit_atomic());
    w.engine->supply_tracker.forget();
    // The custodians and attestors pay nothing themselves, but hold a little as any sender may.
    for (const DevKey* p : {&executor, &watcher, &attestor, &attestor2})
      ASSERT_EQ(send(*grantor, engine::testing::transfer(p->id, 1'000'000)), "applied");
  }

  // ---- the deeds' intent and their funding

  records::FundingIntent base_intent() const {
    records::FundingIntent i = deedworld::world_intent(chain);
    i.mandate.grantor = grantor->id;
    i.mandate.beneficiary = receiver->id;
    i.mandate.created_at = kGenesisTs;
    i.mandate.maturity = kGenesisTs + kLife;
    i.terms.executor = executor.id;
    i.terms.watcher = watcher.id;
    i.terms.attestors = {attestor.id, attestor2.id};
    i.terms.attestor_threshold = 1;
    i.terms.pay_as = records::DeedPayAs::Denom;
    i.terms.close_budget_secs = 86'400;
    i.terms.reference_corpus = kCorpus;
    i.initial_fee_reserve_velkins = 1'000'000;
    return i;
  }

  // Posts and funds one deed; its id is the funding transaction's.
  Bytes32 fund(const records::FundingIntent& intent) {
    Transaction posting;
    EXPECT_EQ(send(*grantor, M4World::strategy(command(Bytes32{}, ov::Post{intent})), &posting), "applied");
    Transaction funding;
    const Action fund_action(NativeQvDeedFund{NativeQvDeedFunding{intent.mandate.beneficiary, intent.principal_velkins,
                                                                  intent.mandate.maturity, posting.tx_id.bytes}});
    EXPECT_EQ(send(*grantor, fund_action, &funding), "applied");
    deeds.push_back(funding.tx_id.bytes);
    return funding.tx_id.bytes;
  }
  Bytes32 fund() { return fund(base_intent()); }

  // ---- commands

  // The command with the approvals of `approvers`, each over the command's approval digest.
  records::StrategyCommandV2 approved(records::StrategyCommandV2 c, std::vector<const DevKey*> approvers) const {
    if (auto* list = records::command_approvals(c)) list->clear();
    const Bytes32 digest = *deeds::deed_approval_digest(chain, c);
    std::vector<records::DeedApproval> approvals;
    for (const DevKey* k : approvers) {
      auto sig = crypto::mldsa44::sign(k->secret_key, digest);
      EXPECT_TRUE(sig);
      approvals.push_back(records::DeedApproval{
          k->id, AuthScheme{auth_scheme::SingleSig{}}, {TaggedSignature{1, k->public_key, Bytes(sig->begin(), sig->end())}}});
    }
    if (auto* list = records::command_approvals(c)) *list = std::move(approvals);
    return c;
  }
  Action act(const Bytes32& deed, records::OperationV2 op, std::vector<const DevKey*> approvers = {}) const {
    return M4World::strategy(approved(command(deed, std::move(op)), std::move(approvers)));
  }

  records::CorpusOutput output(u128 amount) { return records::CorpusOutput{filled32(0xA0), next_output++, static_cast<std::uint64_t>(amount)}; }
  records::CorpusReceipt corpus_receipt(records::CorpusStage stage, std::vector<records::CorpusOutput> outputs) const {
    records::CorpusReceipt r;
    r.version = 1;
    r.stage = stage;
    r.network = records::LtcNetwork::Mainnet;
    r.custody_descriptor = filled32(0xCD);
    r.outputs = std::move(outputs);
    r.confirmations = 6;
    r.evidence_profile = 1;
    r.evidence = filled32(0xEF);
    return r;
  }
  // A qualified attachment reported by the executor with the watcher's and an attestor's approval.
  Action qualified(const Bytes32& deed, std::vector<records::CorpusOutput> outputs) const {
    return act(deed, ov::Corpus{corpus_receipt(records::CorpusStage::Qualified, std::move(outputs)), {}},
               {&watcher, &attestor});
  }
  // Attaches the whole reference corpus: the deed is Funded at once.
  void attach(const Bytes32& deed) { ASSERT_EQ(send(executor, qualified(deed, {output(kCorpus)})), "applied"); }

  // The fifteen strategy-source slots ending at `slot`, then the other source at `slot`.
  static std::vector<records::CitedSample> window(const records::MandateV2& m, std::uint64_t slot) {
    std::vector<records::CitedSample> out;
    for (std::uint64_t s = slot - 14; s <= slot; ++s) out.push_back({m.sources[0].entry, m.sources[0].publisher, s});
    out.push_back({m.sources[1].entry, m.sources[1].publisher, slot});
    return out;
  }
  static records::HtlcTerms htlc(Timestamp timelock) {
    records::HtlcTerms h;
    h.plan_id = filled32(0x50);
    h.htlc_profile = "htlc-ltc-usdc-v1";
    h.counterparty_ltc_pubkey = state::deedtest::point_g();
    h.counterparty_evm = state::deedtest::filled20(7);
    h.ltc_timelock = timelock;
    h.usdc_timelock = timelock;
    return h;
  }
  // A fill at `slot` with sound swap terms (deadline an hour ahead, refunds two hours ahead).
  ov::Intent fill(records::Direction d, std::uint64_t slot, u128 denom, u128 asset) const {
    ov::Intent op;
    op.direction = d;
    op.slot = slot;
    op.cited = window(base_intent().mandate, slot);
    op.counterparty = acct(0x77);
    op.amount_denom = denom;
    op.amount_asset = asset;
    op.hashlock = filled32(0x48);
    op.swap_deadline = ts + kSlotLen;
    op.htlc = htlc(ts + 2 * kSlotLen);
    return op;
  }
  ov::Intent buy(std::uint64_t slot, u128 denom) const {
    return fill(records::Direction::Buy, slot, denom, denom - denom / 100);
  }
  Action buy_action(const Bytes32& deed, const ov::Intent& op) const { return act(deed, op, {&watcher}); }

  // ---- the clock and the samples

  // Moves the chain's clock to `t` by a vertex the next transactions name as their parent.
  void jump(Timestamp t) {
    Transaction tx;
    tx.tx_id = TxId{crypto::blake3(std::string_view("m4 trading clock"))};
    tx.tx_id.bytes[0] = ++planted_vertices;
    tx.timestamp = t;
    tx.parents = parents ? *parents : w.tips();
    dag::Vertex v;
    v.transaction = tx;
    ASSERT_TRUE(w.db->put_vertex(v));
    parents = std::vector<TxId>{tx.tx_id};
    ts = t;
  }
  // Into the first second at which `s` is the latest final slot.
  void to_slot(std::uint64_t s) { jump(final_at(s) - 1); }
  std::uint64_t latest() const { return latest_at(ts + 1); }

  void plant_sample(std::size_t i, std::uint64_t slot, i128 value) {
    const auto recorded = static_cast<std::int64_t>((slot + 1) * 3'600);
    deedworld::plant_signal(*w.db, deedworld::sig::signal_sample_key(deedworld::entry_id(i), deedworld::publisher(i), slot),
                          deedworld::sig::SampleRecord{value, 1, recorded, filled32(0x99)});
  }
  // The strategy source's window ending at `slot`: `first`, then `second`, then the price.
  void rsi_window(std::uint64_t slot, i128 first, i128 second) {
    edit_store([&] {
      for (std::uint64_t s = slot - 14; s <= slot; ++s) plant_sample(0, s, kPrice);
      plant_sample(0, slot - 14, first);
      plant_sample(0, slot - 13, second);
    });
  }
  // One loss in the window (a buy is admitted) or one gain (a sell is).
  void falling(std::uint64_t slot) { rsi_window(slot, kPrice + 1'000, kPrice); }
  void rising(std::uint64_t slot) { rsi_window(slot, kPrice - 1'000, kPrice); }

  // ---- the store outside transactions

  void edit_store(const std::function<void()>& f) {
    ASSERT_TRUE(w.db->begin_atomic());
    f();
    ASSERT_TRUE(w.db->commit_atomic());
    w.engine->supply_tracker.forget();
  }
  records::DeedStateM4 deed_state(const Bytes32& deed) const {
    auto raw = w.db->get_meta(state::m4_deed_key(state::kM4Prefix, chain, deed));
    if (!raw || !*raw) {
      ADD_FAILURE() << "no deed state";
      return {};
    }
    auto s = records::decode_deed_state_m4(**raw);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return {};
    }
    return *s;
  }
  void put_deed(const Bytes32& deed, const records::DeedStateM4& s) {
    edit_store([&] {
      ASSERT_TRUE(w.db->put_meta(state::m4_deed_key(state::kM4Prefix, chain, deed), *records::encode_deed_state_m4(s)));
    });
  }
  void edit_deed(const Bytes32& deed, const std::function<void(records::DeedStateM4&)>& f) {
    records::DeedStateM4 s = deed_state(deed);
    f(s);
    put_deed(deed, s);
  }
  std::optional<records::IntentRecord> intent_record(const Bytes32& deed, std::uint64_t slot,
                                                     records::IntentKind kind = records::IntentKind::Intent) const {
    // Never empty, so that a test may read a field even after a failed expectation.
    auto r = deeds::load_intent_record(*w.db, chain, deed, slot, kind);
    if (!r || !*r) {
      ADD_FAILURE() << "no intent record at slot " << slot << (r ? "" : ": " + r.error().message());
      return records::IntentRecord{};
    }
    return *r;
  }
  u128 reserve(const Bytes32& deed) const { return deeds::read_fee_reserve(*w.db, chain, deed)->value_or(0); }
  void set_reserve(const Bytes32& deed, u128 v) {
    edit_store([&] { ASSERT_TRUE(w.db->put_meta(state::fee_reserve_key_v2(chain, deed), deeds::encode_fee_reserve(v))); });
  }
  Balance balance(const AccountId& id) const { return w.balance_of(id); }

  // ---- one signed transaction

  struct Snapshot {
    Bytes32 root{};
    std::vector<u128> reserves;
    std::vector<Balance> balances;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  Snapshot snapshot() const {
    Snapshot s;
    s.root = *w.db->compute_state_root();
    for (const Bytes32& d : deeds) s.reserves.push_back(reserve(d));
    for (const AccountId& a : {grantor->id, receiver->id, executor.id, watcher.id, attestor.id, attestor2.id,
                               deedworld::publisher(0), deedworld::publisher(1), state::node_rewards_pool_account()})
      s.balances.push_back(balance(a));
    return s;
  }
  // "applied", or the refusal, which must have changed nothing.
  std::string send(const DevKey& from, const Action& a, Transaction* out = nullptr) {
    const Snapshot before = snapshot();
    ts += 1;
    Transaction t = w.tx(from, {a}, ts, parents);
    if (out) *out = t;
    auto r = apply_transaction(*w.engine, t);
    if (!r) {
      EXPECT_TRUE(snapshot() == before) << "a refusal changed the state: " << r.error().message();
      return r.error().message();
    }
    parents = std::vector<TxId>{t.tx_id};
    return "applied";
  }
  // The same, with the transaction's timestamp exactly `t`.
  std::string send_at(Timestamp t, const DevKey& from, const Action& a, Transaction* out = nullptr) {
    ts = t - 1;
    return send(from, a, out);
  }
};

inline constexpr std::string_view kM4 = "native reference M4: ";
inline std::string m4_text(std::string_view s) { return std::string(kM4) + std::string(s); }

}  // namespace tesmir::engine::testing::deedtrade
