// The engine's parts on their own: the proof-of-work difficulty, the admission checks of
// parents, witnesses and proof of work, the staged merge, the supply checks, the sealed
// parameters, the migration and the switch and slot readers.
#include <gtest/gtest.h>

#include "core/actions/loans.hpp"
#include "dag/vertex.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/merge.hpp"
#include "state/engine/migration.hpp"
#include "state/engine/supply_check.hpp"
#include "state/families/loans/loans.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/records/relics/relic_offer.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::engine::testing {
namespace {

// Tests the engine's building blocks one at a time, mostly by calling the free functions that
// apply_transaction would otherwise reach. A World supplies a genesis store, funded keys and an
// engine; tests then change meta entries, accounts or transaction fields and compare the exact
// value or error that comes back. Much of what is tested reads its settings from the store at each
// call, so writing a meta key is enough to change the outcome. Where a function adds to counters
// or rows in the store, the test opens a bracket and rolls it back.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Repeating one byte makes ids that are easy to recognise in hex, and different values of n cannot
// give the same id.
TxId tid(std::uint8_t n) {
  TxId t;
  t.bytes.fill(n);
  return t;
}

// ---- proof of work

TEST(PowDifficulty, DerivationTable) {
  // The floor plus a number of steps gives the difficulty; the steps grow as the ancestors'
  // timestamps crowd together and are cut to the step limit. Stamps 100 and 101 give 4 steps: with
  // a limit of 8 the result is 24, with a limit of 2 it is 22. The flag in the wanted value is
  // true when the ceiling cut the result, as when 25 becomes 21.
  struct Case {
    std::vector<Timestamp> ts;
    std::uint8_t floor, ceiling, step;
    DerivedDifficulty want;
  };
  const Case cases[] = {
      {{}, 20, 32, 2, {20, false}},
      {{5}, 20, 32, 2, {20, false}},
      {{100, 100}, 20, 32, 8, {25, false}},       // span 0: 5 steps
      {{100, 101}, 20, 32, 8, {24, false}},       // span 1: 4 steps
      {{100, 105}, 20, 32, 8, {21, false}},       // span 5: 1 step
      {{100, 109}, 20, 32, 8, {21, false}},       // span 9: 1 step
      {{100, 110}, 20, 32, 8, {20, false}},       // span 10: the floor
      {{100, 101}, 20, 32, 2, {22, false}},       // two ancestors one second apart
      {{7, 7, 7}, 20, 32, 2, {22, false}},        // three at one second: 6 steps, capped by the step
      {{7, 7, 7}, 20, 32, 8, {26, false}},
      {{100, 101}, 12, 32, 2, {22, false}},       // a floor below 20 counts as 20
      {{100, 100}, 20, 21, 8, {21, true}},        // above the ceiling: the ceiling, clamped
      {{100, 100}, 20, 10, 8, {20, true}},        // a ceiling below the floor is the floor
      {{100, 100}, 250, 255, 8, {255, false}},    // the sum stops at 255
  };
  for (const Case& c : cases)
    EXPECT_EQ(derive_pow_difficulty(c.floor, c.ceiling, c.step, c.ts), c.want)
        << c.ts.size() << " stamps, floor " << int(c.floor);
}

// Writes small ancestries straight into the store and then asks the engine for the difficulty a
// child would need. Going round admission allows arbitrary timestamps and made-up ids.
class PowAncestry : public ::testing::Test {
 protected:
  World w;
  // Stores a vertex with these parents and timestamp.
  TxId put(std::uint8_t n, Timestamp ts, std::vector<TxId> parents = {}) {
    Transaction tx;
    tx.tx_id = tid(n);
    tx.timestamp = ts;
    tx.parents = std::move(parents);
    dag::Vertex v;
    v.transaction = tx;
    // This is an EXPECT because the ASSERT macros return without a value and so cannot be used in
    // a function that returns an id.
    EXPECT_TRUE(w.db->put_vertex(v));
    return tx.tx_id;
  }
  void meta(std::string_view k, Bytes v) { ASSERT_TRUE(w.db->put_meta(k, v)); }
};

TEST_F(PowAncestry, RequiredDifficultyOverTheStoredAncestry) {
  // The step limit is a field of the engine, while the floor and the ceiling are read from the
  // store on each call. That is why the later change of the ceiling takes effect without a new
  // engine.
  w.engine->pow_max_step_per_epoch = 2;
  meta("pow_difficulty_floor", Bytes{12});
  meta("pow_difficulty_ceiling", Bytes{32});
  EXPECT_EQ(w.engine->required_pow_difficulty({}).value(), 20);  // a stored 12 still yields 20
  // Stamps 1000 and 1001 call for 4 steps, cut to 2 by the limit, so 20 becomes 22.
  const TxId a = put(1, 1000), b = put(2, 1001);
  EXPECT_EQ(w.engine->required_pow_difficulty(std::vector<TxId>{a, b}).value(), 22);
  // Parents unknown to the store: fewer than two timestamps, the floor.
  EXPECT_EQ(w.engine->required_pow_difficulty(std::vector<TxId>{tid(0x77), tid(0x78)}).value(), 20);
  // Three ancestors at one second, one of them reached through a parent.
  const TxId c = put(3, 500), d = put(4, 500, {c}), e = put(5, 500, {c});
  // Both parents point to the same third vertex. Six steps would be due for three equal stamps,
  // and the limit of 2 again gives 22.
  EXPECT_EQ(w.engine->required_pow_difficulty(std::vector<TxId>{d, e}).value(), 22);
  // A derivation above the ceiling gives the ceiling and raises the flag.
  w.engine->pow_max_step_per_epoch = 8;
  // With the limit at 8 the same ancestry calls for 20 + 6 = 26, which is above the new ceiling of
  // 21.
  meta("pow_difficulty_ceiling", Bytes{21});
  // The latch is checked before the call as well, to show that none of the earlier derivations
  // raised it.
  EXPECT_FALSE(w.engine->latches().pow_ceiling_clamp_bound.load());
  EXPECT_EQ(w.engine->required_pow_difficulty(std::vector<TxId>{d, e}).value(), 21);
  EXPECT_TRUE(w.engine->latches().pow_ceiling_clamp_bound.load());
  // Neither the stored 12 nor the 16 passed in brings the floor below 20.
  EXPECT_EQ(effective_pow_floor(*w.db, 16).value(), 20);
}

// ---- admission

class Admission : public ::testing::Test {
 protected:
  World w;
  // An output of check_parents_and_work, separate from its returned error. The parent test shares
  // one value across all its calls and finds it still empty at the end, so ordinary refusals do
  // not set it.
  std::optional<TesmirError> fault;
  Transaction base() {
    Transaction tx;
    tx.parents = w.tips();
    tx.timestamp = kGenesisTs + 100;
    // The id is computed last because it depends on the fields above. A test that changes the
    // parents afterwards must compute it again.
    tx.tx_id = tx.compute_tx_id();
    return tx;
  }
};

TEST_F(Admission, ParentsAndProofOfWork) {
  Transaction tx = base();
  // Eight is the highest number allowed. Repeating one known parent keeps the other parent checks
  // satisfied, and it shows that this check counts entries and accepts duplicates.
  tx.parents.assign(8, tx.parents.front());
  tx.tx_id = tx.compute_tx_id();
  EXPECT_TRUE(check_parents_and_work(tx, 0, *w.db, fault));
  tx.parents.push_back(tx.parents.front());
  tx.tx_id = tx.compute_tx_id();
  EXPECT_EQ(check_parents_and_work(tx, 0, *w.db, fault).error(), TesmirError::TooManyParents(8, 9));

  tx = base();
  // A scheme 1 witness must be exactly 8 bytes long; the error names the scheme, the wanted length
  // and the length found. The rule holds even at difficulty 0, where no work is asked for.
  tx.pow_witness = PowWitness{1, Bytes(9, 0)};
  tx.tx_id = tx.compute_tx_id();
  EXPECT_EQ(check_parents_and_work(tx, 0, *w.db, fault).error(), TesmirError::NonCanonicalPowWitness(1, 8, 9));
  // Scheme 2 outside a faucet claim or heartbeat vertex, and an unknown scheme.
  tx.pow_witness = PowWitness{2, Bytes(72, 0)};
  EXPECT_EQ(check_parents_and_work(tx, 0, *w.db, fault).error(), TesmirError::InvalidPoW());
  tx.pow_witness = PowWitness{3, Bytes(8, 0)};
  EXPECT_EQ(check_parents_and_work(tx, 0, *w.db, fault).error(), TesmirError::InvalidPoW());

  tx = base();
  // The id is recomputed after the change, so the unknown parent is the one thing wrong with this
  // transaction.
  tx.parents = {tid(0x42)};
  tx.tx_id = tx.compute_tx_id();
  EXPECT_EQ(check_parents_and_work(tx, 0, *w.db, fault).error(),
            TesmirError::UnknownParent(ErrorText(crypto::hex_encode(tid(0x42).bytes))));

  // Real work at a small difficulty: the found nonce passes, the id must match the body.
  tx = base();
  // The work is done over the body bytes, and the witness is attached after base() has fixed the
  // id. The check still passes, so the id does not cover the witness.
  tx.pow_witness = PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), 8));
  EXPECT_TRUE(check_parents_and_work(tx, 8, *w.db, fault));
  // One flipped bit makes the id disagree with the body; this mismatch is reported as
  // InvalidSignature even though no signature was looked at.
  tx.tx_id.bytes[0] ^= 1;
  EXPECT_EQ(check_parents_and_work(tx, 8, *w.db, fault).error(), TesmirError::InvalidSignature());
  EXPECT_FALSE(fault);
}

TEST_F(Admission, ExternalWitnessBounds) {
  // Registers scheme 7 in the store, which is where the check looks up known schemes. Scheme 8
  // below is left out on purpose.
  ASSERT_TRUE(w.db->put_meta("signal_schemes", bytes_of(R"({"7":"test_scheme"})")));
  Transaction tx = base();
  EXPECT_TRUE(check_external_witness(*w.engine, tx));
  // 1024 bytes is the largest size accepted, and one more is refused. A transaction without a
  // witness passes, but a witness that is present and empty does not.
  tx.external_witness = ExternalWitness{7, Bytes(1024, 1)};
  EXPECT_TRUE(check_external_witness(*w.engine, tx));
  tx.external_witness = ExternalWitness{7, Bytes(1025, 1)};
  EXPECT_EQ(check_external_witness(*w.engine, tx).error(), TesmirError::ExternalWitnessTooLarge(1025, 1024));
  tx.external_witness = ExternalWitness{7, {}};
  EXPECT_EQ(check_external_witness(*w.engine, tx).error(), TesmirError::ExternalWitnessEmpty());
  tx.external_witness = ExternalWitness{8, Bytes(4, 1)};
  EXPECT_EQ(check_external_witness(*w.engine, tx).error(), TesmirError::SignalSchemeUnknown(8));
}

TEST_F(Admission, SenderChecks) {
  ASSERT_FALSE(w.keys.empty());
  const DevKey& k = w.keys[0];
  Transaction good = w.tx(k, {transfer(w.keys.back().id, 1)}, kGenesisTs + 100);
  // On success the check hands back the sender's stored account, so the caller need not load it
  // again.
  auto a = check_sender_account(*w.engine, good, w.engine->genesis_params_root_or_zero(), kGenesisTs + 100);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->account_id, k.id);

  Transaction wrong_nonce = good;
  wrong_nonce.nonce += 1;
  // Signed again after the change, so that the nonce is the only fault. The error carries the
  // nonce expected first and the nonce given second.
  w.sign(wrong_nonce, k);
  EXPECT_EQ(check_sender_account(*w.engine, wrong_nonce, w.engine->genesis_params_root_or_zero(), 0).error(),
            TesmirError::InvalidNonce(good.nonce, good.nonce + 1));

  Transaction unsigned_tx = good;
  // One flipped bit in the signature is enough for a refusal; the test leaves open which error is
  // returned.
  unsigned_tx.signatures[0].signature[5] ^= 1;
  EXPECT_FALSE(check_sender_account(*w.engine, unsigned_tx, w.engine->genesis_params_root_or_zero(), 0));

  Transaction scheme = good;
  scheme.signatures[0].scheme = 2;
  EXPECT_EQ(check_sender_account(*w.engine, scheme, w.engine->genesis_params_root_or_zero(), 0).error(),
            TesmirError::SignatureSchemeMismatch(1, 2));

  Transaction stranger = good;
  // The transaction is not signed again, yet the error is UnknownAccount: the sender is looked up
  // before the stale signature can matter.
  stranger.from.bytes.fill(0x99);
  EXPECT_EQ(check_sender_account(*w.engine, stranger, w.engine->genesis_params_root_or_zero(), 0).error(),
            TesmirError::UnknownAccount(ErrorText(stranger.from)));

  // The whole chain, and the sole-action rules.
  EXPECT_TRUE(precheck(*w.engine, good));
  Transaction unlock = w.tx(k, {Action(SetSpendLock{false}), transfer(w.keys.back().id, 1)}, kGenesisTs + 100);
  EXPECT_EQ(precheck(*w.engine, unlock).error(), TesmirError::UnlockMustBeSoleAction());
  // This transaction is neither signed nor given an id, because the helper called below looks just
  // at the actions and the nonce.
  Transaction deed;
  deed.actions = {Action(NativeQvDeedFund{}), transfer(k.id, 1)};
  EXPECT_EQ(check_native_qv_deed_sole_action(deed).error(),
            TesmirError::Other(ErrorText("native QV deed command must be the transaction's sole action")));
  deed.actions = {Action(NativeQvDeedFund{})};
  // The largest nonce has no successor, so a deed is refused there even when it is the sole
  // action.
  deed.nonce = ~Nonce{0};
  EXPECT_EQ(check_native_qv_deed_sole_action(deed).error(),
            TesmirError::Other(ErrorText("native QV deed account nonce is exhausted")));
}

// ---- staged merge

records::Account acct(std::uint8_t n, Balance balance) {
  // Every byte of the id is n, so two calls with the same n give two copies of one account, which
  // is what the merge tests need.
  records::Account a = fresh_account(AccountId{[&] {
    Bytes32 b;
    b.fill(n);
    return b;
  }()});
  a.balance = balance;
  return a;
}

TEST(StagedMerge, ThreeWayFieldRules) {
  // Each branch counts by its change from the base: 100 with changes of -30 and +50 gives 120. In
  // the next case two changes of -80 give -60, and the merge reports that instead of stopping at
  // zero.
  EXPECT_EQ(*merge_u128_field("balance", 100, 70, 150), 120u);
  auto spent_twice = merge_u128_field("balance", 100, 20, 20);
  ASSERT_FALSE(spent_twice);
  EXPECT_EQ(spent_twice.error().message(),
            "staged account merge is unsatisfiable: balance reconstructs to -60 velkins (base 100, branch deltas -80 "
            "and -80). Two staged branches spent the same balance; flooring this to zero would create 60 velkins out "
            "of nothing.");
  // With a base of 0 the copies add up in full, 5 + 7 = 12.
  EXPECT_EQ(*merge_u128_field("balance", 0, 5, 7), 12u);
  EXPECT_EQ(merge_u128_field("balance", ~u128{0}, 0, 0).error(),
            TesmirError::ArithmeticOverflow(ErrorText("staged account merge (balance)")));
  // Lock counts follow the same rule: 2 - 1 - 1 is 0 and allowed, while 2 - 2 - 1 is -1 and
  // refused as one lock too many released.
  EXPECT_EQ(*merge_u32_field("incoming_locks_count", 2, 1, 1), 0u);
  auto released_twice = merge_u32_field("incoming_locks_count", 2, 0, 1);
  ASSERT_FALSE(released_twice);
  EXPECT_NE(released_twice.error().message().find("would uncount 1 lock(s)"), std::string::npos);
}

TEST(StagedMerge, CopiesOfOneAccountAgainstTheStore) {
  World w;
  const records::Account stored = acct(0x31, 100);
  // The stored copy is the base for the merge, so it has to be in the store before the staged
  // copies are merged.
  ASSERT_TRUE(w.db->put_account(stored));
  records::Account debited = stored, credited = stored;
  debited.balance = 70;
  credited.balance = 150;
  credited.created_at = std::nullopt;
  debited.created_at = 42;
  credited.receive_policy = 2;
  // The order matters for fields that are not summed: the credited copy comes later, so its
  // receive_policy wins. Its balance change adds to the other copy's whatever the order, 100 - 30
  // + 50 = 120.
  std::vector<records::Account> staged{debited, credited};
  auto m = merge_staged_accounts(*w.db, staged);
  ASSERT_TRUE(m) << m.error().message();
  const auto& merged = m->at(stored.account_id);
  EXPECT_EQ(merged.balance, 120u);
  EXPECT_EQ(merged.created_at, 42);      // an absent created_at keeps the earlier copy's
  EXPECT_EQ(merged.receive_policy, 2u);  // configuration follows the later copy

  // Copies of an account that is not stored merge against zero.
  std::vector<records::Account> fresh{acct(0x32, 5), acct(0x32, 7)};
  // Nothing is stored under this id, so the base is 0 and the copies with 5 and 7 merge to 12.
  auto f = merge_staged_accounts(*w.db, fresh);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->begin()->second.balance, 12u);
}

TEST(StagedMerge, SavingsLocksWithDifferentTiersAreRefused) {
  // Two branches each attach a commitment to a lock that had none. Amounts can be added, but a
  // tier is a choice, so two different tiers have no merged value.
  records::SavingsLock a, b;
  a.storage_commitment = records::StorageCommitment{records::storage_tier::Hot{}, 1, 0, std::nullopt, 0};
  b.storage_commitment = records::StorageCommitment{records::storage_tier::Commons{}, 1, 0, std::nullopt, 0};
  auto r = merge_savings_lock(std::nullopt, a, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "staged savings-lock merge: storage tier disagreement (tags 0x01 and 0x02). A tier is chosen once, at "
            "creation; two branches cannot have chosen differently.");
  records::SavingsLock pledged;
  pledged.mint_authority_pledged_velkins = 10;
  // The same value on both sides is not taken for one pledge seen twice: with no base each branch
  // counts as +10, giving 20.
  auto doubled = merge_savings_lock(std::nullopt, pledged, pledged);
  ASSERT_TRUE(doubled) << doubled.error().message();
  ASSERT_TRUE(doubled->has_value());
  EXPECT_EQ((*doubled)->mint_authority_pledged_velkins, 20u);
  // Both branches spent the custody the base held: refused, never floored to an empty lock.
  auto spent_twice = merge_savings_lock(pledged, std::nullopt, std::nullopt);
  ASSERT_FALSE(spent_twice);
  EXPECT_NE(spent_twice.error().message().find("unsatisfiable"), std::string::npos) << spent_twice.error().message();
  // Present but empty locks count as having spent the pledge just as missing ones do: 10 - 10 - 10
  // is below zero.
  EXPECT_FALSE(merge_savings_lock(pledged, records::SavingsLock{}, records::SavingsLock{}));
}

// ---- supply

TEST(Supply, ExplicitBurnsAndMintsAreTheOnlyChange) {
  World w;
  auto& db = *w.db;
  auto actual = compute_qv_supply_total(db);
  ASSERT_TRUE(actual);
  EXPECT_EQ(*actual, TOTAL_SUPPLY_VELKINS);  // nothing ever burned or minted
  auto held = assert_absolute_supply_invariant(db);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->has_value());

  // The conservation check writes to the cumulative counters as well as comparing totals, so it
  // runs in a bracket that can be undone.
  ASSERT_TRUE(db.begin_atomic());
  // Burn 5, mint 3: the walk must have fallen by exactly 2.
  EXPECT_TRUE(check_transaction_conservation(db, *actual + 2, 0, 5, 3, 0, 0));
  EXPECT_EQ(*read_cumulative(db, "cumulative_burns"), 5u);
  EXPECT_EQ(*read_cumulative(db, "cumulative_mints"), 3u);
  // Starting from a total 3 higher, a burn of 5 and a mint of 3 should leave actual + 1. The walk
  // finds actual, which is the -1 in the error.
  auto off = check_transaction_conservation(db, *actual + 3, 0, 5, 3, 0, 0);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), TesmirError::ConservationViolation(*actual + 3, *actual, -1));
  ASSERT_TRUE(db.rollback_atomic());
  EXPECT_EQ(*read_cumulative(db, "cumulative_burns"), 0u);  // the counters live in the bracket

  // The subtraction stops at zero; xQV has its own check.
  EXPECT_TRUE(compare_conservation(10, 7, 20, 7, 0, 0, 0, 0));
  // With no burns or mints, xQV rising from 4 to 5 is a difference of 1, reported under its own
  // error kind even though the qV figures balance.
  EXPECT_EQ(compare_conservation(0, 0, 0, 0, 4, 5, 0, 0).error(), TesmirError::XqvConservationViolation(4, 5, 1));

  // A 15-byte counter reads as 0, in the absolute check too (which then finds the books off).
  ASSERT_TRUE(db.put_meta("cumulative_burns", Bytes(15, 0xFF)));
  EXPECT_EQ(*read_cumulative(db, "cumulative_burns"), 0u);
  ASSERT_TRUE(assert_absolute_supply_invariant(db));
  ASSERT_TRUE(db.put_meta("cumulative_mints", Bytes(16, 0)));
  Bytes one(16, 0);
  // The counter now has its full 16 bytes and claims a mint that no account holds, so the absolute
  // check must fail.
  one[15] = 1;
  ASSERT_TRUE(db.put_meta("cumulative_mints", one));
  auto violated = assert_absolute_supply_invariant(db);
  ASSERT_FALSE(violated);
  EXPECT_EQ(violated.error().kind(), ErrorKind::AbsoluteSupplyViolation);
}

// ---- sealed parameters

TEST(SealedParameters, MissingOrMalformedKeysStopStartUp) {
  World w;
  // The ceiling is stored as raw bytes, and the engine's field equals the first of them.
  EXPECT_EQ(w.engine->pow_difficulty_ceiling, *(*w.db->get_meta("pow_difficulty_ceiling"))->begin());
  struct Case {
    const char* key;
    std::optional<Bytes> value;
  };
  // The cases are a missing key, values of a wrong width, an empty list, and a valid list followed
  // by other text. Each must stop start-up with an error and not fall back to a default.
  const Case cases[] = {
      {"pow_difficulty_floor", std::nullopt},
      {"pow_difficulty_floor", Bytes{20, 20}},
      {"balance_tier_thresholds_velkins", bytes_of("[]")},
      {"balance_tier_thresholds_velkins", bytes_of("[1,2] x")},
      {"pow_in_lieu_multiplier_k", Bytes(8, 1)},
      {"max_group_members", Bytes(4, 1)},
  };
  for (const Case& c : cases) {
    // Each case gets a World of its own, so a key broken by an earlier case cannot be the one
    // reported.
    World fresh;
    const auto original = *fresh.db->get_meta(c.key);
    if (c.value) ASSERT_TRUE(fresh.db->put_meta(c.key, *c.value));
    else ASSERT_TRUE(fresh.db->remove_meta(c.key));
    auto e = read_sealed_admission_params(StateEngine(fresh.db, true));
    ASSERT_FALSE(e) << c.key;
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins by naming the broken key.
    EXPECT_EQ(e.error().message().rfind(std::string("sealed anti-DoS parameter `") + c.key + "`", 0), 0u)
        << e.error().message();
  }
  World padded;
  // White space after the list is accepted, unlike the trailing letter in the case above.
  ASSERT_TRUE(padded.db->put_meta("balance_tier_thresholds_velkins", bytes_of("[5, 6]\n ")));
  auto ok = read_sealed_admission_params(StateEngine(padded.db, true));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->balance_tier_thresholds, (std::vector<std::uint64_t>{5, 6}));
}

// ---- migration

TEST(AccountMigration, ShortRecordsGainTheirTrailingTag) {
  World w;
  auto& db = *w.db;
  const records::Account current = acct(0x51, 9);
  ASSERT_TRUE(db.put_account(current));
  // The short record is made by encoding a current account and dropping its last byte, the zero
  // tag that says xqv_amount is absent. Everything before that byte stays as it was, so the
  // balance of 8 must survive the migration.
  Bytes old = records::encode_account(acct(0x52, 8));
  ASSERT_EQ(old.back(), 0);  // the absent xqv_amount tag
  old.pop_back();
  // The raw store is used because the account writer would encode the record in its current form,
  // with the tag.
  ASSERT_TRUE(state::raw_store(db).insert(state::Tree::accounts, acct(0x52, 8).account_id.bytes, old));
  ASSERT_TRUE(state::raw_store(db).insert(state::Tree::accounts, acct(0x53, 8).account_id.bytes, Bytes{1, 2, 3}));
  // The capture has to exist before the migration runs, or the warning about the unreadable record
  // would be missed.
  genesis::testing::LogCapture log(spdlog::level::warn);
  auto n = migrate_account_records(db);
  ASSERT_TRUE(n) << n.error().message();
  // The count covers converted records: the one already current and the one that cannot be read
  // are both left out.
  EXPECT_EQ(*n, 1u);
  auto migrated = db.get_account(acct(0x52, 8).account_id);
  ASSERT_TRUE(migrated && *migrated);
  EXPECT_EQ((*migrated)->balance, 8u);
  EXPECT_FALSE((*migrated)->xqv_amount);
  // An unreadable record keeps its bytes and gives one warning; it does not stop the migration of
  // the others.
  EXPECT_EQ(*db.get(state::Tree::accounts, acct(0x53, 8).account_id.bytes), Bytes({1, 2, 3}));
  EXPECT_EQ(log.with("Failed to migrate account " + crypto::hex_encode(acct(0x53, 8).account_id.bytes)).size(), 1u);
  EXPECT_EQ(*migrate_account_records(db), 0u);  // a second start finds nothing to do
}

// ---- switch and slot readers

TEST(SlotReaders, StoredSwitches) {
  World w;
  auto& db = *w.db;
  // A value that is not eight bytes long reads as epoch 0, not as an error.
  ASSERT_TRUE(db.put_meta("last_rotated_epoch", Bytes(7, 1)));
  EXPECT_EQ(last_rotated_epoch_secs(db).value(), 0);
  // Eight bytes, high byte first, hold the number 3, and the reader turns days into seconds: 3
  // times 86,400 is 259,200.
  ASSERT_TRUE(db.put_meta("last_rotated_epoch", Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(last_rotated_epoch_secs(db).value(), 3 * 86'400);
  // The switch is parsed as JSON, so spaces around the word are fine. A "0" is not a JSON boolean
  // and gives an error, whereas a missing key means enabled.
  ASSERT_TRUE(db.put_meta("loan_chargeoff_enabled", bytes_of(" false ")));
  EXPECT_EQ(*loan_chargeoff_enabled(db), false);
  ASSERT_TRUE(db.put_meta("loan_chargeoff_enabled", bytes_of("0")));
  auto bad = loan_chargeoff_enabled(db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Serialization);
  EXPECT_NE(bad.error().message().find("is present (1 byte(s)) but is not the sealed JSON boolean"), std::string::npos);
  ASSERT_TRUE(db.remove_meta("loan_chargeoff_enabled"));
  EXPECT_EQ(*loan_chargeoff_enabled(db), true);

  ASSERT_TRUE(db.put_meta("verb_disabled:Transfer", bytes_of("1")));
  EXPECT_EQ(*w.engine->is_verb_disabled("Transfer"), true);
  EXPECT_EQ(*w.engine->is_verb_disabled("OfferValue"), false);
  // The stored "1" means disabled and a missing key means not disabled. Any doubt about another
  // value such as "2" ends in an error: EXPECT_FALSE here tests that the result holds no answer,
  // not that the answer is false.
  ASSERT_TRUE(db.put_meta("verb_disabled:Transfer", bytes_of("2")));
  EXPECT_FALSE(w.engine->is_verb_disabled("Transfer"));

  // A time before genesis counts as epoch 0 and does not wrap round. Afterwards whole days are
  // counted, so three days and five seconds is epoch 3.
  EXPECT_EQ(w.engine->epoch_at(kGenesisTs - 1).value(), 0u);
  EXPECT_EQ(w.engine->epoch_at(kGenesisTs + 86'400 * 3 + 5).value(), 3u);
  EXPECT_EQ(*node_reward_per_wallet_share_cap_bps(db), 10'000u);
}

// The Other alternatives print their text in brackets, which stay even when the text is empty; the
// remaining reasons print just their name.
TEST(ReasonText, OtherCarriesItsText) {
  EXPECT_EQ(reason_text(ChargeOffReason{charge_off_reason::Other{"fraud"}}), "Other(fraud)");
  EXPECT_EQ(reason_text(ChargeOffReason{charge_off_reason::BorrowerDeceased{}}), "BorrowerDeceased");
  EXPECT_EQ(reason_text(TerminationReason{termination_reason::Other{""}}), "Other()");
  EXPECT_EQ(reason_text(TerminationReason{termination_reason::MutualAgreement{}}), "MutualAgreement");
}

}  // namespace
}  // namespace tesmir::engine::testing

namespace tesmir::engine::testing {
namespace {

// The engine-owned steps of the sweep table on their own, and the relics family's offer lapse.
TEST(SweepSteps, DailyGateEpochRotationAndRelicOfferLapse) {
  World w;
  auto& db = *w.db;
  Transaction tx;
  SweepPass pass;
  const Timestamp now = kGenesisTs + 3 * 86'400;
  const SweepArgs args{*w.engine, tx, now, now, pass};
  ASSERT_TRUE(db.begin_atomic());
  // The daily gate: due once per day number; a stored value of 7 bytes counts as never.
  const LoanSweepDay& day = pass.state<LoanSweepDay>();
  // The variable day refers to the state inside the pass, so each new run of the gate shows
  // through it without another lookup.
  ASSERT_TRUE(open_daily_loan_gate(args));
  EXPECT_EQ(day.day, static_cast<std::uint64_t>(now / 86'400));
  EXPECT_TRUE(day.due);
  // Storing today's day number is what closes the gate: the next run on the same day finds it and
  // reports nothing due.
  ASSERT_TRUE(store_last_loan_sweep_epoch(args));
  ASSERT_TRUE(open_daily_loan_gate(args));
  EXPECT_FALSE(day.due);
  ASSERT_TRUE(db.put_meta("last_loan_sweep_epoch", Bytes(7, 0)));
  ASSERT_TRUE(open_daily_loan_gate(args));
  EXPECT_TRUE(day.due);

  // A pending relic offer lapses when its expiry is at or before chain_now.
  records::RelicOfferRecord due, later;
  due.offer_id.fill(1);
  // The two offers lie on either side of the limit: one expires exactly at now and lapses, the
  // other one second later and stays pending.
  due.expires_at = static_cast<std::uint64_t>(now);
  later.offer_id.fill(2);
  later.expires_at = static_cast<std::uint64_t>(now) + 1;
  ASSERT_TRUE(state::put_relic_offer(db, due));
  ASSERT_TRUE(state::put_relic_offer(db, later));
  ASSERT_TRUE(run_sweep_row(*w.engine, "relic_offer_lapse", now));
  EXPECT_EQ((*state::get_relic_offer(db, due.offer_id))->status, records::RelicOfferStatus::Lapsed);
  EXPECT_EQ((*state::get_relic_offer(db, later.offer_id))->status, records::RelicOfferStatus::Pending);
  ASSERT_TRUE(db.rollback_atomic());
}

// Every step the driver runs before the actions is a row of the one table, in its order and
// with the failure policy each step has.
TEST(SweepSteps, TheTableNamesEveryStepWithItsPolicy) {
  std::vector<std::string_view> names;
  for (const auto& s : sweep_tables().before_actions) names.push_back(s.name);
  // Gives a step's position in the table; a name that is not there gives the table's size, one
  // past the last position.
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // These comparisons fix the relative order of selected steps and leave the rest free to move,
  // except that the rate limit window must stay last.
  EXPECT_LT(at("latch_lock_transition_model"), at("relic_expiry"));
  EXPECT_LT(at("relic_expiry"), at("lapse_receive_consent_offers"));
  EXPECT_LT(at("lock_model_gate"), at("sweep_lock_window_credits"));
  EXPECT_LT(at("sweep_commons_proposals"), at("epoch_rotation"));
  EXPECT_EQ(names.back(), "tx_rate_limit_window");
  // A step in neither list below must have the Abort policy. A new row that tolerates failure
  // therefore fails this test until its name is added here.
  for (const auto& s : sweep_tables().before_actions) {
    const bool tolerated = s.name == "sweep_loan_rules" || s.name == "sweep_loan_daily" ||
                           s.name == "sweep_draw_requests" || s.name == "sweep_matured_wallet_locks" ||
                           s.name == "sweep_email_lock_credits" || s.name == "sweep_friendly_loans_v1" ||
                           s.name == "sweep_executor_withdrawals" || s.name == "sweep_genesis8_expiry" ||
                           s.name == "sweep_hedgeqv_oracle_triggers" || s.name == "sweep_deposit_maturities" ||
                           s.name == "sweep_friendly_loans_v2" || s.name == "sweep_scheduled_promises";
    const bool silent = s.name == "store_last_loan_sweep_epoch";
    EXPECT_EQ(s.failure, tolerated ? SweepFailure::Tolerated : silent ? SweepFailure::Silent : SweepFailure::Abort)
        << s.name;
  }
}

}  // namespace
}  // namespace tesmir::engine::testing
