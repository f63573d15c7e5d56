// Random sequences of signed transactions on the development genesis over the verbs that
// move value into and out of holders other than accounts: contract opens, settlements and
// forced closes, faucet funds and claims, group dissolutions, scheduled promises paid by
// their sweep, and bound-anchor deeds created and released. After every transaction the
// supply stays what it was, each holder's bucket of the supply walk equals what a model of
// the accepted transactions says it holds, and a refused transaction leaves every bucket and
// the sender's nonce as they were.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/actions/bound_anchors.hpp"
#include "core/actions/governance.hpp"
#include "core/actions/groups.hpp"
#include "core/actions/promises.hpp"
#include "core/actions/refusals.hpp"
#include "core/binding_message.hpp"
#include "core/wire_fixtures.hpp"
#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/groups/faucet_engine.hpp"
#include "state/stores/promises/scheduled_promises.hpp"
#include "state/supply.hpp"
#include "support/checked.hpp"

namespace tesmir::engine::testing {
namespace conservation_cases {
namespace {

using tesmir::test::b32;

// Its SHA-256 goes into each deed as the anchor hash and the release step reveals these same
// bytes, so both sides must keep using this one constant.
const Bytes kSecret{'k', 'e', 'y'};

struct Contract {
  TxId id;
  std::size_t party = 0, counterparty = 0;
  // Twice collateral plus settlement bond: an exposure of 10 with a bond of 3 holds 2 * (10 + 3) =
  // 26.
  u128 held = 0;  // what the pair posted together
  Timestamp close_by = 0;
};
struct Anchor {
  Bytes32 id{};
  std::size_t beneficiary = 0;
  Timestamp maturity = 0;
};

// Running totals moved by the closures of accepted steps. Promises have no total here: their sweep
// pays out as the clock passes due times, during steps of other kinds, so that bucket is compared
// with the stored rows instead.
struct Model {
  u128 pools = 0, contracts = 0, anchors = 0;
};

struct GroupFaucetsConservation : ::testing::Test {
  World w;
  Timestamp now = kGenesisTs + 100;
  std::mt19937_64 rng;
  Model model;
  Bytes32 group{}, faucet{};
  // Feeds the ids of both group and faucet, so each regrouping gets fresh ones: 0x81 and 0x11
  // first, then 0x82 and 0x12.
  std::uint8_t generation = 0;
  std::vector<Contract> contracts;
  std::vector<Anchor> anchors;
  std::vector<Bytes32> promises;
  u128 supply = 0;

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 3u);
    // The test ends by requiring an accepted promise, so the entry that disables the verb has to
    // go before any step runs.
    ASSERT_TRUE(w.db->remove_meta("verb_disabled:ScheduledPromise"));
    ASSERT_TRUE(w.db->put_meta("bound_anchor_activation_ts", Bytes{'1'}));
    auto t = walk_supply_totals(*w.db);
    ASSERT_TRUE(t);
    // Measured once, ahead of the first transaction; each later walk is compared with this figure,
    // not with the previous step's, so small drifts can't add up unseen.
    supply = t->qv;
  }
  const DevKey& key(std::size_t i) { return w.keys[i % 3]; }
  // `n` must not be zero, since it is a modulus; callers that draw from a list check that it isn't
  // empty first. Adding or reordering calls changes the sequence a seed yields.
  std::uint64_t pick(std::uint64_t n) { return rng() % n; }

  Transaction tx(std::size_t from, std::vector<Action> actions, std::optional<std::size_t> cosigner = std::nullopt) {
    // Building a transaction moves the clock 7 s, whether or not it is later accepted. Code that
    // prepares an action beforehand therefore writes `now + 7` for the timestamp its transaction
    // will carry.
    Transaction t = w.tx(key(from), std::move(actions), now += 7);
    t.sender_public_key = key(from).public_key;
    // Signed again after the public key is set, so the signature is made over the transaction as
    // it will be sent.
    w.sign(t, key(from));
    if (cosigner) {
      // The cosigner signs the same sighash, under the same genesis root, and its signature
      // follows the sender's.
      auto sig = crypto::mldsa44::sign(key(*cosigner).secret_key, t.sighash(w.engine->genesis_params_root_or_zero()));
      EXPECT_TRUE(sig);
      t.signatures.push_back(TaggedSignature{1, key(*cosigner).public_key, Bytes(sig->begin(), sig->end())});
    }
    return t;
  }

  // A new group of the three keys and its faucet, owned by key 0.
  Action new_group() {
    // Advanced here and not in new_faucet, which reads both `generation` and `group`: the group
    // has to be built first.
    ++generation;
    group = b32(static_cast<std::uint8_t>(0x80 + generation));
    CreateGroupAction g;
    g.group_id = group;
    for (std::size_t i = 0; i < 3; ++i) g.members.push_back(key(i).public_key);
    // With a threshold of one, a dissolution signed by whichever key the step draws is enough.
    g.spend_threshold = g.admin_threshold = 1;
    g.dissolvable = true;
    return Action(g);
  }
  Action new_faucet() {
    faucet = b32(static_cast<std::uint8_t>(0x10 + generation));
    GroupFaucetCreate f;
    f.faucet_id = faucet;
    f.owner_pubkey = key(0).public_key;
    f.membership_group = group;
    // Claims draw 1 to 12, so two full ones (24) fit in a ration and a third can pass it. At 7 s a
    // step, an epoch lasts about 42 steps.
    f.per_member_ration_velkins = 25;
    f.ration_epoch_seconds = 300;
    return Action(f);
  }

  // If the breakdown fails the map comes back empty, and the test's `.at` lookups then throw
  // instead of comparing against zero.
  std::map<std::string_view, u128> buckets() {
    auto b = state::compute_qv_supply_breakdown(*w.db);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    std::map<std::string_view, u128> out;
    if (b)
      for (const auto& x : b->buckets) out[x.label] = x.amount;
    return out;
  }
  u128 stored_pools() {
    auto e = state::read_faucet_engine(*w.db);
    EXPECT_TRUE(e);
    u128 sum = 0;
    for (const auto& [id, f] : (*e)->faucets) sum += f.pool_balance_velkins;
    return sum;
  }
  // Expects the row of every accepted promise to remain readable, also once its distributions have
  // been paid.
  u128 stored_promises() {
    u128 sum = 0;
    for (const Bytes32& id : promises) {
      auto p = state::read_scheduled_promise(*w.db, id);
      EXPECT_TRUE(p && *p);
      if (p && *p) sum += (*p)->held_velkins;
    }
    return sum;
  }

  // One random step: its transaction, and what the model expects if it is accepted.
  struct Step {
    // `accepted` is run by the test after the engine takes the transaction. Until then the model
    // is untouched, so a refused step needs no undoing.
    Transaction t;
    std::function<void()> accepted;
    std::string_view kind = "transfer";
  };
  Step random_step() {
    // `o` always differs from `s`: the offset is 1 or 2 modulo 3. With s = 2 and a draw of 1, o =
    // (2 + 1 + 1) % 3 = 1.
    const std::size_t s = pick(3), o = (s + 1 + pick(2)) % 3;
    switch (pick(9)) {
      case 0: {
        const std::uint64_t n = 1 + pick(30);
        return {tx(s, {Action(GroupFaucetFund{faucet, n})}), [this, n] { model.pools += n; }, "fund"};
      }
      case 1: {
        const std::uint64_t n = 1 + pick(12);
        GroupFaucetClaim c;
        c.faucet_id = faucet;
        c.amount_velkins = n;
        // The amount isn't capped by the pool. Were a claim above the pool accepted, the unsigned
        // total would wrap and the bucket comparison would fail.
        return {tx(s, {Action(c)}), [this, n] { model.pools -= n; }, "claim"};
      }
      case 2: {
        ContractOpen c;
        c.counterparty = key(o).id;
        c.max_exposure = 1 + pick(40);
        c.collateral_mode = CollateralMode::Full;
        c.collateral = c.max_exposure;
        c.settlement_bond = 1 + pick(5);
        // From 0 to 59 s after the opening's own timestamp, about eight steps at most, so later
        // closing attempts can fall on either side of it.
        c.close_by = now + 7 + static_cast<Timestamp>(pick(60));
        Transaction t = tx(s, {Action(c)}, o);
        Contract k{t.tx_id, s, o, 2 * (c.collateral + c.settlement_bond), c.close_by};
        return {std::move(t), [this, k] {
                  contracts.push_back(k);
                  model.contracts += k.held;
                },
                "open"};
      }
      case 3:
      case 4: {
        // Must come before the draw, as pick(0) would divide by zero. The break leads to the plain
        // transfer at the end.
        if (contracts.empty()) break;
        const std::size_t i = pick(contracts.size());
        const Contract k = contracts[i];
        // The index stays valid because nothing alters the list between building a step and its
        // acceptance. `k` is copied since the erase destroys the element.
        auto done = [this, i, k] {
          model.contracts -= k.held;
          contracts.erase(contracts.begin() + static_cast<std::ptrdiff_t>(i));
        };
        if (pick(2) == 0) {
          // Either side may be the payee, for 0 to 19, and both sign. Whatever the split,
          // acceptance takes the whole pot out of escrow.
          ContractSettle settle{k.id, key(pick(2) ? k.party : k.counterparty).id, u128{pick(20)}};
          return {tx(k.party, {Action(settle)}, k.counterparty), done, "settle"};
        }
        return {tx(pick(2) ? k.party : k.counterparty, {Action(ContractForceClose{k.id})}), done, "force close"};
      }
      case 5: {
        if (pick(4) != 0) break;  // rarely: a dissolution ends the faucet
        DissolveGroupAction d;
        d.group_id = group;
        return {tx(s, {Action(d)}), [this] {
                  model.pools = 0;  // the group's faucet was the only one with a pool
                  pending_regroup = true;
                },
                "dissolve"};
      }
      case 6: {
        ScheduledPromise p;
        // The number grows with accepted promises, so a refused one has its id tried again. The
        // modulo keeps the byte between 0xC0 and 0xFB.
        p.promise_id = b32(static_cast<std::uint8_t>(0xC0 + promises.size() % 60));
        // At least 3, so that each of the three distributions can pay one velkin.
        p.total_amount_velkins = 3 + pick(30);
        p.num_distributions = 3;
        p.period_secs = 20;
        // The first distribution is due 0 to 39 s after this transaction and the last 40 s later,
        // so a promise runs its course within about a dozen steps.
        p.first_distribution_epoch = static_cast<std::uint64_t>(now + 7 + static_cast<Timestamp>(pick(40)));
        p.recipient = key(o).id;
        p.residual = key(s).id;
        const Bytes32 id = p.promise_id;
        return {tx(s, {Action(p)}), [this, id] { promises.push_back(id); }, "promise"};
      }
      case 7: {
        BoundAnchorCreate a;
        a.creator_pubkey = key(s).public_key;
        a.release_condition = release_condition::Time{static_cast<std::uint64_t>(now + 7 + 20 + pick(60))};
        a.anchor_kind = AnchorKind::None;
        const auto h = crypto::sha256(kSecret);
        std::copy(h.begin(), h.end(), a.anchor_hash.begin());
        a.secret_custody = SecretCustody{1, 1, {"v"}, 0};
        a.release_currency = ReleaseCurrency::Qv;
        a.beneficiary.address = key(o).id;
        a.promise_id = b32(static_cast<std::uint8_t>(0x40 + pick(30)));  // a reused id is refused
        a.income_delivery = IncomeDelivery::OnChainQV;
        a.proof_deadline = static_cast<std::uint64_t>(now + 7 + 10);
        // The message is computed from the action, so every other field is filled in before this
        // point. The signature covers the genesis root followed by the message.
        const auto message = tesmir::test::checked(bound_anchor_binding_message(a), "binding message");
        const Bytes32 domain = w.engine->genesis_params_root_or_zero();
        Bytes signed_bytes(domain.begin(), domain.end());
        signed_bytes.insert(signed_bytes.end(), message.begin(), message.end());
        const auto sig = tesmir::test::checked(crypto::mldsa44::sign(key(s).secret_key, signed_bytes), "signing");
        a.pq_binding_sig = Bytes(sig.begin(), sig.end());
        Anchor k{a.promise_id, o, static_cast<Timestamp>(std::get<release_condition::Time>(a.release_condition).maturity_ts)};
        return {tx(s, {Action(a)}), [this, k] {
                  anchors.push_back(k);
                  // The action names no amount; each accepted deed adds this fixed sum to the
                  // timelock bucket. The release step subtracts the same figure, and the two must
                  // change together.
                  model.anchors += 1'000'000;
                },
                "anchor"};
      }
      case 8: {
        if (anchors.empty()) break;
        // Drawn without regard to maturity, so a release can come early. If refused, the anchor
        // stays listed and can be drawn again.
        const std::size_t i = pick(anchors.size());
        const Anchor k = anchors[i];
        return {tx(s, {Action(BoundAnchorRelease{k.id, kSecret, key(k.beneficiary).id})}), [this, i] {
                  anchors.erase(anchors.begin() + static_cast<std::ptrdiff_t>(i));
                  model.anchors -= 1'000'000;
                },
                "release"};
      }
      default: break;
    }
    // Moves one unit between accounts, which touches none of the modelled holders, hence the empty
    // closure.
    return {tx(s, {transfer(key(o).id, 1)}), [] {}};
  }
  // Set by an accepted dissolution and cleared by the test loop, which builds a new group and
  // faucet before the next step can name the ended ones.
  bool pending_regroup = false;
};

TEST_F(GroupFaucetsConservation, RandomSequencesKeepTheSupplyAndEachHoldersBucket) {
  ASSERT_TRUE(apply_transaction(*w.engine, tx(0, {new_group()})));
  ASSERT_TRUE(apply_transaction(*w.engine, tx(0, {new_faucet()})));
  // Timelocks already present at genesis share this bucket with the deeds, so the model counts
  // what is added on top.
  const u128 anchors_at_start = buckets()["timelocks_non_terminal"];
  std::map<bool, std::size_t> outcomes;
  std::map<std::string_view, std::size_t> accepted;
  // The generator is reseeded but the chain, clock and model carry on. Seed 3 starts from the
  // state seeds 1 and 2 left, so it can't be reproduced alone.
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    rng.seed(seed);
    for (int n = 0; n < 60; ++n) {
      if (pending_regroup) {
        ASSERT_TRUE(apply_transaction(*w.engine, tx(0, {new_group()})));
        ASSERT_TRUE(apply_transaction(*w.engine, tx(0, {new_faucet()})));
        pending_regroup = false;
      }
      Step step = random_step();
      const auto before = buckets();
      const Nonce nonce = w.nonce_of(step.t.from);
      auto r = apply_transaction(*w.engine, step.t);
      ++outcomes[r.has_value()];
      const auto after = buckets();
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(n) +
                   (r ? std::string(" accepted") : " refused: " + r.error().message()));
      if (r) {
        ++accepted[step.kind];
        // Has to run before the comparisons below, which set the new buckets against the updated
        // model.
        step.accepted();
      } else {
        // This includes promises: a payment falling due at a refused transaction's time must leave
        // no trace.
        EXPECT_EQ(after, before) << "a refused transaction leaves every bucket as it was";
        EXPECT_EQ(w.nonce_of(step.t.from), nonce);
      }
      auto total = walk_supply_totals(*w.db);
      ASSERT_TRUE(total);
      EXPECT_TRUE(total->qv == supply) << "the supply moved";
      EXPECT_TRUE(after.at("faucet_group_pools") == model.pools);
      EXPECT_TRUE(after.at("faucet_group_pools") == stored_pools());
      EXPECT_TRUE(after.at("open_contract_escrow") == model.contracts);
      EXPECT_TRUE(after.at("scheduled_promise_held") == stored_promises());
      EXPECT_TRUE(after.at("timelocks_non_terminal") == anchors_at_start + model.anchors);
    }
  }
  // Both kinds of outcome were exercised.
  EXPECT_GT(outcomes[true], 20u);
  EXPECT_GT(outcomes[false], 5u);
  // Guards against a run that passes because some kind was refused each time it was drawn.
  for (std::string_view kind : {"fund", "claim", "open", "settle", "force close", "dissolve", "promise", "anchor",
                                "release"})
    EXPECT_GT(accepted[kind], 0u) << kind << " was never accepted";
}

}  // namespace
}  // namespace conservation_cases
}  // namespace tesmir::engine::testing
