// The genesis state application and its parts: the refusals before any write, the sealed
// sunset rows and their read-back, role records, lock summaries, the Model A proof against a
// tampered state, and the conservation proofs.
#include <gtest/gtest.h>

#include "genesis/ceremony_fixture.hpp"
#include "crypto/blake3.hpp"
#include "genesis/ceremony/allocation.hpp"
#include "genesis/ceremony/apply.hpp"
#include "genesis/ceremony/conservation.hpp"
#include "genesis/ceremony/model_a.hpp"
#include "genesis/ceremony/roles.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::genesis {
namespace {

using namespace testing;

// Applies a genesis to a scratch database, or runs single parts of it, and checks which damaged
// input or stored row is refused and in what words. Each fixture test owns a fresh directory, an
// open database and its own copy of the sealed parameters, so changes do not reach other tests.
// The supply proof tests apply the genesis first, alter one row, run the proof and put the row
// back; the lock summary and conservation tests write their rows by hand instead. Expected texts
// are mostly read from the error's field "0", with the full message as the fallback.
std::string text(const TesmirError& e) {
  const auto* t = e.field("0");
  return t && t->as_text() ? *t->as_text() : e.message();
}

// The order of the members matters: the database opens inside the directory, so the directory is
// declared first. Destruction runs the other way, which closes the database before its directory
// goes.
struct ApplyFixture : ::testing::Test {
  ScratchDir dir;
  std::unique_ptr<state::StateDb> db = open_db(dir.path);
  GenesisParams params = params_of(sealed_copy());
};

using CeremonyApply = ApplyFixture;

TEST_F(CeremonyApply, RefusalsBeforeAnyWrite) {
  // The text is a fragment looked for inside the error, not the whole of it. An empty ceremony
  // time leaves out the clock check.
  struct Case {
    std::function<void(GenesisParams&)> change;
    std::optional<Timestamp> ceremony_time;
    std::string text;
  };
  const std::string verb = std::string(KNOWN_VERB_NAMES[0]);
  // The first case is one second past the tolerance: 1789126437 - 1789040036 = 86401. Verb names
  // are matched exactly, so a trailing blank or a lower-case first letter makes a name unknown,
  // and the bare word "Governance" falls under the rule for the whole family.
  const Case cases[] = {
      {[](GenesisParams&) {}, SEALED_GENESIS_EPOCH + 86'401,
       "genesis_timestamp validation failed: timestamp 1789040036 is 86401 seconds from ceremony time 1789126437, "
       "exceeds tolerance 86400s. Genesis timestamp must be set to the actual ceremony moment to prevent chain "
       "deadlock. (See GENESIS_TIMESTAMP_DEADLOCK_ANALYSIS.md)"},
      {[](GenesisParams& p) { p.genesis_disabled_verbs = {"GovernanceVerbDisable"}; }, std::nullopt,
       "genesis_disabled_verbs names `GovernanceVerbDisable`, but Governance* verbs can never be disabled: the "
       "verb-disable check in apply_action is skipped entirely for them, so this key would be written and never read. "
       "Seeding it would make the chain look like governance shipped inert when governance is live from block one. "
       "Remove it."},
      {[](GenesisParams& p) { p.genesis_disabled_verbs = {"Governance"}; }, std::nullopt, "Governance*"},
      {[](GenesisParams& p) { p.genesis_disabled_verbs = {"HaltOrder"}; }, std::nullopt, "VERB_DISABLE_IMMUNE"},
      {[](GenesisParams& p) { p.genesis_disabled_verbs = {"governanceVote"}; }, std::nullopt, "which is not a verb"},
      {[](GenesisParams& p) { p.genesis_disabled_verbs = {"Transfer "}; }, std::nullopt, "which is not a verb"},
      {[&](GenesisParams& p) { p.genesis_disabled_verbs = {"OpenClaim", "OpenClaim"}; }, std::nullopt,
       "genesis_disabled_verbs names `OpenClaim` more than once. A duplicate is not meaningful and is a strong sign the "
       "list was edited by hand against the wrong copy."},
      {[](GenesisParams& p) {
         // This balance and the 2884031228754559 velkins allocated elsewhere make
         // 8270000000000001. The case also breaks the frozen customer count, so the supply message
         // shows that the sum is judged before the roster.
         CustomerAllocation c;
         c.balance_velkins = 5'385'968'771'245'442;  // one velkin past the supply
         p.customers = {c};
       },
       std::nullopt, "Model A allocations (8270000000000001) exceed TOTAL_SUPPLY_VELKINS (8270000000000000)"},
      {[](GenesisParams& p) { p.customers = {CustomerAllocation{}}; }, std::nullopt,
       "customer count 1 does not match the known-good snapshot count 0. The preserved-customer roster is frozen: "
       "genesis mints to these 0 addresses and no others. An added allocation is a mint to an address nobody audited; "
       "a missing allocation silently destroys a real balance. Neither is recoverable after the ceremony. Known-good "
       "addresses: []"},
      {[](GenesisParams& p) { p.preserved_timelocks = {PreservedTimelock{"0OIl", "x", 1, 0, ""}}; }, std::nullopt,
       "bad preserved-lock sender 0OIl: "},
      {[](GenesisParams& p) {
         // Both ends need a readable address here, because the case before shows that a bad one is
         // reported ahead of the count.
         const std::string good = AccountId{}.to_b58();
         p.preserved_timelocks = {PreservedTimelock{good, good, 1, 0, ""}};
       },
       std::nullopt,
       "preserved time-lock count 1 does not match the known-good snapshot count 0. The preserved-lock set is frozen: "
       "an added lock mints value nobody audited, a dropped one destroys a promise that was already made."},
  };
  for (const Case& c : cases) {
    // Every case changes a copy, so it starts from the sealed values again.
    GenesisParams p = params;
    c.change(p);
    auto r = apply_genesis(*db, p, c.ceremony_time);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(text(r.error()).find(c.text), std::string::npos) << text(r.error());
    // All cases use the same database. A refusal that had written even one row would make the next
    // case fail as already applied.
    EXPECT_TRUE(db_is_empty(*db)) << c.text;
  }
  // A database that is not empty, or already bound to a chain.
  ASSERT_TRUE(db->put_meta("unrelated", Bytes{1}));
  EXPECT_EQ(text(apply_genesis(*db, params, std::nullopt).error()),
            "genesis already applied: DB contains state (accounts/timelocks/vertices/meta)");
  // The unrelated key is still stored and would be enough for a refusal, so the changed message
  // shows that the committed root is looked for first. Its mere presence counts, whatever its
  // length.
  ASSERT_TRUE(db->put_meta("genesis_params_root", Bytes(3, 1)));
  EXPECT_EQ(text(apply_genesis(*db, params, std::nullopt).error()),
            "genesis already applied: genesis_params_root committed in meta");
}

TEST_F(CeremonyApply, TheClockOnlyBoundsTheTimestamp) {
  // Exactly 86400 seconds apart is still accepted, and the ceremony clock may be behind the
  // timestamp as well as ahead of it.
  ASSERT_TRUE(apply_genesis(*db, params, SEALED_GENESIS_EPOCH - 86'400));
  ScratchDir other;
  auto db2 = open_db(other.path);
  ASSERT_TRUE(apply_genesis(*db2, params, std::nullopt));
  // Equal dumps show that the ceremony time leaves no trace in the state, so nodes that apply the
  // genesis at different moments, or without a clock, agree.
  EXPECT_EQ(dump(*db), dump(*db2));
}

TEST_F(CeremonyApply, AnUnreadableFounderKeyRefusesTheGenesis) {
  params.founder_key = zero_public_key();  // the key a manifest without founder_key holds
  auto r = apply_genesis(*db, params, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "storage error: sealed authority metadata `founder_authority_pubkey`: expected a nonzero 1312-byte ML-DSA-44 "
            "key, got 1312 bytes");
}

TEST_F(CeremonyApply, ModelAProofNamesTheDivergingRow) {
  ASSERT_TRUE(apply_genesis(*db, params, std::nullopt));
  // The untouched state has to pass first, so that each refusal below belongs to the one row
  // changed before it.
  ASSERT_TRUE(verify_model_a_supply(*db, params));
  // A seat one velkin over its constant.
  auto relay = db->get_account(key_account_id(params.relay_key));
  // The outer test is for a failed read and the inner one for a missing row; the value is reached
  // only past both.
  ASSERT_TRUE(relay && *relay);
  records::Account changed = **relay;
  changed.balance += 1;
  ASSERT_TRUE(db->put_account(changed));
  EXPECT_EQ(text(verify_model_a_supply(*db, params).error()),
            "genesis protocol relay allocation holds 10000001 velkins on disk, but its constant declares 10000000 — "
            "diverged by +1 velkins (+0.000001 QV)");
  // Each row is put back before the next is altered, because the proof would otherwise stop at the
  // earlier difference.
  ASSERT_TRUE(db->put_account(**relay));
  // A missing seat quotes its constant, even the keyless bucket's zero.
  const AccountId faucet = key_account_id(params.faucet_key);
  auto faucet_row = db->get_account(faucet);
  ASSERT_TRUE(faucet_row && *faucet_row);
  // The bucket's constant is 0, so taking its row away changes no total. Only a check for the row
  // itself can notice it.
  ASSERT_TRUE(db->journaled_remove(state::Tree::accounts, faucet.bytes));
  EXPECT_EQ(text(verify_model_a_supply(*db, params).error()),
            "genesis faucet bucket (keyless, sealed at 0) allocation has NO ACCOUNT in the DB at " + faucet.to_b58() +
                ", but the conservation walk accounts for 0 velkins (0.000000 QV) of it");
  ASSERT_TRUE(db->put_account(**faucet_row));
  // A tranche with the right id and another amount.
  const Bytes32 tranche = release_lock_id("qvgc_opcap_release", 3);
  auto lock = state::get_timelock(*db, tranche);
  ASSERT_TRUE(lock && *lock);
  records::TimeLockContract moved = **lock;
  // The id stays the same, so the tranche is found and its amount compared: 10000000000000 -
  // 2500000 = 9999997500000. With six decimals the difference is 2.5 QV.
  moved.amount -= 2'500'000;
  ASSERT_TRUE(state::put_timelock(*db, moved));
  EXPECT_EQ(text(verify_model_a_supply(*db, params).error()),
            "genesis qvgc_opcap tranche 3 of 10 holds 9999997500000 velkins on disk, but its schedule declares "
            "10000000000000 — diverged by -2500000 velkins (-2.500000 QV)");
  ASSERT_TRUE(state::put_timelock(*db, **lock));
  // One account more than genesis writes.
  records::Account extra = genesis_account(Bytes(1312, 0x77), 0, params.genesis_timestamp);
  // The added account holds nothing, so every balance and the total still agree and only the count
  // gives it away.
  ASSERT_TRUE(db->put_account(extra));
  EXPECT_EQ(text(verify_model_a_supply(*db, params).error()), "genesis account count mismatch: expected 23, got 24");
}

TEST(CeremonyModelA, FixedTablesAddUp) {
  // Legacy-only seats are left out because the governance ventures schedule is summed below
  // instead. The two belong to alternative paths, and counting both would overshoot the fixed
  // total.
  u128 seats = 0;
  for (const auto& s : MODEL_A_SEATS)
    if (!s.legacy_only) seats += s.velkins;
  u128 schedules = 0;
  for (auto list : {qvgc_opcap_schedule(), hedgeqv_opcap_schedule(), governance_ventures_schedule()})
    for (const auto& e : list) schedules += e.amount;
  // The first factor is made 128 bits wide before multiplying; as plain int the product of 2 *
  // 10^12 would overflow.
  const u128 stakes = u128{2'000'000} * 1'000'000;
  EXPECT_EQ(seats + schedules + stakes + u128{2'000'000'000} * 1'000'000, MODEL_A_FIXED_TOTAL_VELKINS);
  EXPECT_EQ(TOTAL_SUPPLY_VELKINS - MODEL_A_FIXED_TOTAL_VELKINS, PUBLIC_SALE_RESIDUAL_VELKINS);
  // Tranche 1 of the treasury hashes the tag and the bytes 01 00 00 00.
  Bytes pre{'t', 'r', 'e', 'a', 's', 'u', 'r', 'y', '_', 'r', 'e', 'l', 'e', 'a', 's', 'e', 1, 0, 0, 0};
  EXPECT_EQ(release_lock_id("treasury_release", 1), crypto::blake3(pre));
  GenesisParams p;
  p.ventures_key = {};
  EXPECT_TRUE(governance_ventures_path(p));
  p.ventures_key = Bytes(1312, 0);
  // A single nonzero byte deep inside the key is enough to leave the governance path, so the
  // decision has to look at the whole key and not just its start.
  p.ventures_key[700] = 1;
  EXPECT_FALSE(governance_ventures_path(p));
}

TEST_F(CeremonyApply, LegacyVenturesPathWritesTheSeatAndNineTranches) {
  // The key chooses the ventures path, so it must be set before the genesis is applied.
  params.ventures_key = Bytes(1312, 0x42);
  ASSERT_TRUE(apply_genesis(*db, params, std::nullopt));
  auto seat = db->get_account(key_account_id(params.ventures_key));
  ASSERT_TRUE(seat && *seat);
  EXPECT_EQ((*seat)->balance, u128{10'000'000'000'000});
  auto t9 = state::get_timelock(*db, release_lock_id("rg_ventures_release", 9));
  ASSERT_TRUE(t9 && *t9);
  EXPECT_EQ((*t9)->memo, "VENTURES Seed Tranche 9 of 9 (RG-VENTURES-9)");
  auto gv = state::get_timelock(*db, release_lock_id("governance_ventures_release", 1));
  ASSERT_TRUE(gv);
  // The read itself succeeds and finds no row, which shows that the two ventures schedules are not
  // written side by side.
  EXPECT_FALSE(*gv);
}

// ---------------------------------------------------------------- role records

using CeremonyRoles = ApplyFixture;

TEST_F(CeremonyRoles, RefusalsOfTheNamedRecords) {
  GenesisParams p = params;
  // The duplicate meets the record that the same call wrote a moment earlier. The check sees only
  // that the id is taken, which is why the message also speaks of an earlier run.
  p.genesis_groups.push_back(p.genesis_groups.front());
  auto dup = seed_protocol_membership_sets(*db, p);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrorKind::Other));
  EXPECT_EQ(dup.error().message(), "genesis: protocol membership set 'node_operators' (" +
                                       hex_root(genesis_group_id("node_operators")) +
                                       ") already exists — refusing to overwrite. Genesis has run before on this "
                                       "database, or the id was claimed by someone else; either way the existing "
                                       "record is not this function's to discard.");

  // The parameters are reset before each change, so only one fault is present at a time.
  p = params;
  p.genesis_accounts[0].authority.name = "treasury_key";
  EXPECT_NE(text(seed_genesis_accounts(*db, p).error()).find("names authority key `treasury_key`, which this binary does not resolve"),
            std::string::npos);
  p = params;
  // The group must be among those the genesis founds. This is caught at seeding because the stored
  // account would look normal and fail only when used.
  p.genesis_accounts[1].authority.name = "nobody";
  EXPECT_EQ(text(seed_genesis_accounts(*db, p).error()),
            "genesis: role account 'keeper_succession' is founded under group `nobody`, which `genesis_groups` does not "
            "found. Its authority would resolve to AuthGroupNotFound on every transaction, forever.");
  p = params;
  p.founder_key.clear();
  EXPECT_NE(text(seed_genesis_accounts(*db, p).error()).find("which is EMPTY in this manifest"), std::string::npos);

  // A start time and a longest lifetime, with a fragment of the refusal their sum should cause.
  struct Expiry {
    std::int64_t ts;
    std::uint64_t max;
    std::string_view fragment;
  };
  // A lifetime of 0 ends at the genesis moment itself. A hundred years of 365.2425 days and one
  // day are 3155781600 seconds, and the second case is one short. The third sum is exactly 2^64 -
  // 1; it does not overflow, but it equals what a saturating addition returns and so is refused.
  // The last lifetime is long enough, which leaves the negative timestamp as the only fault.
  for (const Expiry& e : {Expiry{1789040036, 0, "which is not after genesis_timestamp"},
                          Expiry{1789040036, 3'155'781'599, "(one hundred years and one day)"},
                          Expiry{1789040036, ~std::uint64_t{0} - 1'789'040'036, "SATURATES u64"},
                          Expiry{-1, 6'311'520'000, "which is negative"}}) {
    p = params;
    p.genesis_timestamp = e.ts;
    p.relic_max_expiry_seconds = e.max;
    auto r = seed_office_relics(*db, p);
    ASSERT_FALSE(r) << e.fragment;
    EXPECT_NE(text(r.error()).find(e.fragment), std::string::npos) << text(r.error());
  }
  p = params;
  p.genesis_relics[0].holder_account = "keeper_nobody";
  EXPECT_NE(text(seed_office_relics(*db, p).error()).find("names holder role `keeper_nobody`"), std::string::npos);
}

TEST_F(CeremonyRoles, LockSummariesReplaceTheAccountCounters) {
  const Bytes a_key(1312, 0xA1), b_key(1312, 0xB2);
  ASSERT_TRUE(db->put_account(genesis_account(a_key, 0, 0)));
  records::Account b = genesis_account(b_key, 0, 0);
  b.outgoing_locks_count = 99;  // replaced, not added to
  ASSERT_TRUE(db->put_account(b));
  std::uint8_t n = 0;
  // The three locks get the ids 1 to 3 and amounts that add up to 23, the total expected both as
  // outgoing on one account and as incoming on the other.
  for (u128 amount : {5, 7, 11}) {
    records::TimeLockContract l = genesis_lock(Bytes32{++n}, a_key, amount, 0, "m", 0);
    l.recipient_account_id = key_account_id(b_key);
    ASSERT_TRUE(state::put_timelock(*db, l));
  }
  // A claimed lock no longer holds value. Its 1000 velkins would stand out at once if it were
  // counted with the open ones.
  records::TimeLockContract claimed = genesis_lock(Bytes32{9}, a_key, 1000, 0, "m", 0);
  claimed.status = records::timelock_status::Claimed{1};
  ASSERT_TRUE(state::put_timelock(*db, claimed));
  // The key of this lock has no account row. The lock is reported and counted, but no account is
  // created for it.
  records::TimeLockContract orphan = genesis_lock(Bytes32{10}, Bytes(1312, 0xC3), 1, 0, "m", 0);
  ASSERT_TRUE(state::put_timelock(*db, orphan));
  // The capture has to exist before the call whose log lines are examined.
  LogCapture log;
  ASSERT_TRUE(write_timelock_summary_counters(*db));
  auto a = db->get_account(key_account_id(a_key));
  auto bb = db->get_account(key_account_id(b_key));
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(bb && *bb);
  EXPECT_EQ((*a)->outgoing_locks_count, 3u);
  // 5 + 7 + 11 = 23, without the claimed 1000.
  EXPECT_EQ((*a)->total_locked_outgoing_velkins, u128{23});
  EXPECT_EQ((*a)->incoming_locks_count, 0u);
  EXPECT_EQ((*bb)->incoming_locks_count, 3u);
  EXPECT_EQ((*bb)->total_locked_incoming_velkins, u128{23});
  EXPECT_EQ((*bb)->outgoing_locks_count, 0u);
  EXPECT_EQ(log.with("timelock endpoint has no account").size(), 1u);
  // Four locks are counted, the three between the accounts and the orphan; the claimed one appears
  // only in the total of five.
  EXPECT_EQ(log.with("locks now reach state_root locks_counted=4 locks_total=5 accounts_updated=2 orphaned_endpoints=1").size(),
            1u);
}

// ---------------------------------------------------------------- conservation proofs

using CeremonyConservation = ApplyFixture;

TEST_F(CeremonyConservation, SupplyProofComparesTheWholeTotal) {
  // The only row in the database is one velkin over the supply, so the breakdown names a single
  // bucket that carries the whole total.
  ASSERT_TRUE(db->put_account(genesis_account(Bytes(1312, 1), TOTAL_SUPPLY_VELKINS + 1, 0)));
  LogCapture log;
  auto r = prove_supply_conservation(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "genesis supply mismatch: expected 8270000000000000, got 8270000000000001");
  // The refusal gives just the two totals; the split by bucket goes to the log as a warning.
  EXPECT_EQ(log.with("warning [tesmir_genesis] GENESIS CONSERVATION REFUSED — per-bucket attribution follows the total "
                     "expected=8270000000000000 got=8270000000000001 breakdown=total=8270000000000001 "
                     "[account_balances=8270000000000001]")
                .size(),
            1u);
}

TEST_F(CeremonyConservation, AnchorProofRefusesStrayRecords) {
  // Both keys resemble the anchor prefix but lack its colon right after "bound_anchor", so neither
  // is taken for an anchor record.
  ASSERT_TRUE(db->put_meta("bound_anchorx", Bytes{1}));
  ASSERT_TRUE(db->put_meta("bound_anchor_by_lock:1", Bytes{1}));
  LogCapture log;
  // With no anchors the proof succeeds, and the log has to say that nothing was proved, so that an
  // empty result is not mistaken for a checked one.
  ASSERT_TRUE(prove_anchor_conservation(*db));
  EXPECT_EQ(log.with("BLOCKER 1b PROVED NOTHING").size(), 1u);
  EXPECT_EQ(log.with("anchors=0").size(), 1u);
  ASSERT_TRUE(db->put_meta("bound_anchor:b", Bytes{}));
  ASSERT_TRUE(db->put_meta("bound_anchor:abc", Bytes{0xFF}));
  // The length is given explicitly: 13 characters of prefix and one byte that is not valid UTF-8.
  // The refusal below counts and lists the other two records only.
  ASSERT_TRUE(db->put_meta(std::string("bound_anchor:\xFF", 14), Bytes{1}));
  // The values play no part, since an empty one counts like any other. The keys are listed in
  // sorted order, abc before b, not in the order written.
  auto r = prove_anchor_conservation(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "anchor partition conservation: 2 anchor record(s) exist as `bound_anchor:*` blobs, which carry chain "
            "identity as a string and do not resolve to an AnchorPartition. The per-vault invariant cannot account for "
            "them, so it refuses rather than reporting conservation over the subset it can see. Keys: bound_anchor:abc, "
            "bound_anchor:b");
}

TEST(CeremonyAnchorVerdicts, TextFormsAndLayers) {
  // The program bytes 0x51 and 0x52 appear as decimal 81 and 82 in the text form.
  const AnchorPartition p{1, 1, anchor_asset::LockProgram{Bytes{0x51, 0x52}}};
  EXPECT_EQ(debug_text(p), "AnchorPartition { chain_id: 1, network: 1, asset: LockProgram([81, 82]) }");
  PartitionSites sites;
  backing_site::Outpoint out{};
  out.outpoint[0] = 7;
  // Counts are kept by partition and then by backing site. Two anchors on one outpoint mean that
  // the same backing is claimed twice, which is a failure whatever the amounts are.
  sites[p][BackingSite(out)] = 2;
  const auto outcome = anchor_outcome_of(sites, {});
  ASSERT_TRUE(std::holds_alternative<anchor_outcome::BackingDoubleBound>(outcome));
  // Only the start and the end are compared, because the outpoint's bytes are printed in full
  // between them.
  EXPECT_TRUE(debug_text(outcome).starts_with(
      "BackingDoubleBound { failures: [DoubleBound { partition: AnchorPartition { chain_id: 1, network: 1, asset: "
      "LockProgram([81, 82]) }, site: Outpoint([7, 0,"));
  EXPECT_TRUE(debug_text(outcome).ends_with("]), anchors: 2 }] }"));
  // With no sites the verdict has its own name and does not read as a passed check.
  EXPECT_EQ(debug_text(anchor_outcome_of({}, {})), "NoAnchors");
}

}  // namespace
}  // namespace tesmir::genesis
