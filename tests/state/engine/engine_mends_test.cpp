// Faults of the engine that were mended: the owner's text for a malformed lock-model latch,
// the full day of the last rotation, the covenant and public-faucet checks of admission, the
// escort's beneficiary, the log target and open halt, the lapse warning given once, the
// relic-offer and Type-K sweeps that read only what is due, and settings the store cannot
// read failing instead of reading as their defaults.
#include <gtest/gtest.h>

#include <functional>

#include "core/actions/all.hpp"
#include "crypto/encoding.hpp"
#include "genesis/ceremony_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/media_admission.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/families/loans/loans.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/records/accounts/type_k_setting.hpp"
#include "state/records/relics/relic_offer.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/accounts/type_k_settings.hpp"
#include "state/stores/relics/relics.hpp"

namespace tesmir::engine {
namespace {

using testing::acct;
using testing::b32;

// The instant at which the sweeps below run, 5000 seconds after the genesis timestamp. The
// unsigned twin that follows is for record fields such as expires_at and settle_at.
constexpr Timestamp kMendsTs = 1789040036 + 5000;
constexpr std::uint64_t kMendsNow = static_cast<std::uint64_t>(kMendsTs);

// The engine is built by a member initializer, which runs once the base is constructed, so it
// works on the same store that the tests fill through db.
struct EngineMends : testing::DispatchDb {
  std::unique_ptr<StateEngine> engine = testing::engine_over(*db);
};

TEST_F(EngineMends, AMalformedLockModelLatchIsRefusedWithItsOwnersText) {
  // Seven bytes where eight are needed. The engine's reader, the gate derived from it, the free
  // function and the sweep row must all give the identical error, not a text of their own.
  meta_bytes("lock_model_activated_at", Bytes(7, 1));
  const TesmirError want = TesmirError::Storage(ErrorText("lock_model_activated_at is 7 bytes, not 8"));
  EXPECT_EQ(engine->lock_model_activated_at().error(), want);
  EXPECT_EQ(engine->lock_transition_model_active(kMendsTs).error(), want);
  EXPECT_EQ(lock_model_activated_at(*db).error(), want);
  EXPECT_EQ(testing::run_sweep_row(*engine, "lock_model_gate", kMendsTs).error(), want);
  // A well-formed value is eight bytes, most significant first, so a final 9 reads as timestamp 9.
  meta_bytes("lock_model_activated_at", Bytes{0, 0, 0, 0, 0, 0, 0, 9});
  EXPECT_EQ(*engine->lock_model_activated_at(), Timestamp{9});
}

TEST_F(EngineMends, TheLastRotationKeepsItsWholeDay) {
  struct Case {
    std::uint64_t day;
    Timestamp secs;
  };
  // Day 3 gives 259,200 seconds. Day 2^32 + 3 would give the same if the day were cut to 32 bits,
  // so it must come out as its full product. Day 2^62 times 86,400 does not fit a Timestamp and
  // stops at the largest one.
  for (const Case& c : {Case{3, 3 * 86'400}, Case{(std::uint64_t{1} << 32) + 3, ((std::int64_t{1} << 32) + 3) * 86'400},
                        Case{std::uint64_t{1} << 62, std::numeric_limits<Timestamp>::max()}}) {
    const auto day = be64_of(c.day);
    meta_bytes("last_rotated_epoch", Bytes(day.begin(), day.end()));
    EXPECT_EQ(last_rotated_epoch_secs(*db).value(), c.secs) << c.day;
  }
}

// A setting the store cannot read is an error, never its default: a node that applied the
// default where the others read the stored value would leave their state.
TEST_F(EngineMends, AnUnreadableSettingFailsInsteadOfReadingAsItsDefault) {
  const Transaction tx;
  std::vector<MediaRef> media(1);
  media[0].media_scheme = 1;
  struct Case {
    const char* key;
    std::function<Result<void>()> read;
  };
  const Case cases[] = {
      {"loan_min_settlement_velkins",
       [&]() -> Result<void> {
         // This reader runs twice, once plainly and once under the fault; removing the key each
         // time keeps whatever the first run left there from changing the second.
         TESMIR_TRY(db->remove_meta("last_loan_sweep_epoch"));
         SweepPass pass;
         return open_daily_loan_gate(SweepArgs{*engine, tx, kMendsTs, kMendsTs, pass});
       }},
      {"relic_media_max_refs", [&] { return admit_relic_media(*db, media); }},
      {"relic_media_max_bytes", [&] { return admit_relic_media(*db, media); }},
      {"last_rotated_epoch",
       [&]() -> Result<void> {
         (void)TESMIR_TRY(last_rotated_epoch_secs(*db));
         // The value is dropped: only whether the read succeeds matters here.
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The plain read comes first, so that the later failure can be put down to the fault and not
    // to the reader's arguments.
    ASSERT_TRUE(c.read()) << "readable, the setting is read";
    const std::string key = c.key;
    // Only this one key of the meta tree fails; all other reads go through, so an error must come
    // from the setting itself. The hook holds key by reference and must be cleared before key goes
    // out of scope.
    db->set_store_fault({{}, [&](state::Tree t, state::ByteView k) -> std::optional<std::string> {
                           if (t == state::Tree::meta && std::string(k.begin(), k.end()) == key) return "disk read error";
                           return std::nullopt;
                         }});
    auto r = c.read();
    // Cleared before the assertions, so that a failing one does not leave the fault installed.
    db->set_store_fault({});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("disk read error"), std::string::npos) << r.error().message();
  }
  // The other half of the rule: a key that is absent, as opposed to unreadable, still gives the
  // caller's default.
  auto n = meta_u128_or(*db, "relic_media_max_refs", 4);
  ASSERT_TRUE(n);
  EXPECT_TRUE(*n == 4) << "absent still reads as the default";
}

TEST_F(EngineMends, TheEscortIsJudgedByTheLocksBeneficiary) {
  const records::Account claimant = account(1, 10);
  // Each call uses its own Staging with one claim and one lock that opens 100 seconds later, so no
  // lock from an earlier case can count. The answer is "escorted" or the text of the refusal.
  auto escort = [&](std::optional<AccountId> beneficiary, const AccountId& recipient) {
    Staging staging(*db);
    staging.note_free_faucet_claim(FreeFaucetClaim{b32(0xFA), 1, 10});
    records::TimeLockContract lock;
    lock.recipient_account_id = recipient;
    lock.current_beneficiary = beneficiary;
    lock.amount = 1;
    lock.unlock_at = kMendsTs + 100;
    staging.stage_at_end(lock);
    auto r = check_free_faucet_escort(*db, claimant, staging, kMendsTs);
    return r ? std::string("escorted") : r.error().message();
  };
  const std::string self =
      "a free-faucet escort may not name the claimant as its own beneficiary: that is a round trip, not a deed";
  // The current beneficiary decides when there is one, and the recipient only when there is none.
  // The claimant is acct(1): recipient 2 with no beneficiary passes and recipient 1 fails, but
  // beneficiary 1 fails despite recipient 2, and beneficiary 2 passes despite recipient 1.
  EXPECT_EQ(escort(std::nullopt, acct(2)), "escorted");
  EXPECT_EQ(escort(std::nullopt, acct(1)), self);
  EXPECT_EQ(escort(acct(1), acct(2)), self) << "the lock now names the claimant";
  EXPECT_EQ(escort(acct(2), acct(1)), "escorted") << "the lock was handed on";
}

TEST_F(EngineMends, AnUnreleasablePayeeIsReportedOncePerOfferAndState) {
  records::Account dead = account(2, 100);
  dead.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  store(dead);
  // The offers come from acct(2), the account just stored, and expired five seconds before the
  // first sweep, so every run finds them due and tries to return the amount to it.
  auto offer = [&](std::uint8_t id, Balance amount) {
    records::OfferRecord o;
    o.offer_id = b32(id);
    o.sender = acct(2);
    o.recipient = acct(1);
    o.amount_velkins = amount;
    o.expires_at = kMendsNow - 5;
    ASSERT_TRUE(state::put_receive_consent_offer(*db, o));
  };
  offer(0x80, 10);
  genesis::testing::LogCapture log(spdlog::level::warn);
  auto warnings = [&] { return log.with("offer lapse return skipped: the payee is unreleasable").size(); };
  // The offer stays due on each of the three runs, so a warning tied to the run and not to the
  // offer would appear three times.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::run_sweep_row(*engine, "lapse_receive_consent_offers", kMendsTs + i));
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(log.with("[tesmir_state::engine] offer lapse return skipped").size(), 1u);
  offer(0x81, 10);  // another offer
  // Written under the id already used, with 11 in place of 10: the warning is remembered per state
  // of an offer, so a changed record is reported again.
  offer(0x80, 11);  // the same offer in another state
  ASSERT_TRUE(testing::run_sweep_row(*engine, "lapse_receive_consent_offers", kMendsTs + 3));
  ASSERT_TRUE(testing::run_sweep_row(*engine, "lapse_receive_consent_offers", kMendsTs + 4));
  // One warning from before plus one for each of the two writes makes three; the second of the two
  // runs adds none.
  EXPECT_EQ(warnings(), 3u);
  // The skipped return leaves the offer pending, which is why later sweeps meet it again and the
  // warning has to be held back.
  EXPECT_EQ((*state::get_receive_consent_offer(*db, b32(0x80)))->status, records::OfferStatus::Pending);
}

// ---- the relic-offer and Type-K sweeps read their due indexes

records::RelicOfferRecord relic_offer(std::uint8_t id, std::uint64_t expires_at) {
  // The offers share one relic and differ in id and expiry; the status keeps its default, which
  // the test below reads back as Pending.
  records::RelicOfferRecord o;
  o.offer_id = b32(id);
  o.relic_id = b32(0x99);
  o.expires_at = expires_at;
  return o;
}

TEST_F(EngineMends, RelicOffersLapseFromTheirDueIndex) {
  // Offer 1 expires exactly at the sweep's time and must lapse, offer 2 one second later and must
  // not: the limit is inclusive.
  ASSERT_TRUE(state::put_relic_offer(*db, relic_offer(1, kMendsNow)));
  ASSERT_TRUE(state::put_relic_offer(*db, relic_offer(2, kMendsNow + 1)));
  ASSERT_TRUE(state::put_relic_offer(*db, relic_offer(3, kMendsNow - 9)));
  ASSERT_TRUE(state::put_relic_offer(*db, relic_offer(3, kMendsNow + 50)));  // moved later: its first filing is stale
  // A row that no longer decodes is passed over, and said so once.
  ASSERT_TRUE(state::put_relic_offer(*db, relic_offer(4, kMendsNow - 1)));
  // The raw store goes past put_relic_offer, so the filing for one second ago stays in the index
  // and leads the sweep to a row it cannot decode.
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::relic_offers, b32(4), Bytes{'{'}));
  genesis::testing::LogCapture log(spdlog::level::warn);
  // Run twice at the same time, so that the single log line counted below shows the bad row is not
  // reported on each pass.
  ASSERT_TRUE(testing::run_sweep_row(*engine, "relic_offer_lapse", kMendsTs));
  ASSERT_TRUE(testing::run_sweep_row(*engine, "relic_offer_lapse", kMendsTs));
  auto status = [&](std::uint8_t id) { return (*state::get_relic_offer(*db, b32(id)))->status; };
  EXPECT_EQ(status(1), records::RelicOfferStatus::Lapsed);
  EXPECT_EQ(status(2), records::RelicOfferStatus::Pending);
  EXPECT_EQ(status(3), records::RelicOfferStatus::Pending);
  EXPECT_EQ(log.with("relic offer that does not decode id=" + crypto::hex_encode(b32(4))).size(), 1u);
  // This covers the stale filing of offer 3 and the filing of the undecodable row too; left in
  // place, they would be read again by every later sweep.
  EXPECT_TRUE(state::due_index_until(*db, state::Tree::relic_offer_due, kMendsNow)->empty()) << "nothing due stays filed";
  // Offer 3 is now due at its moved time, exactly 50 seconds on, and offer 2 has been due since
  // the first second.
  ASSERT_TRUE(testing::run_sweep_row(*engine, "relic_offer_lapse", kMendsTs + 50));
  EXPECT_EQ(status(2), records::RelicOfferStatus::Lapsed);
  EXPECT_EQ(status(3), records::RelicOfferStatus::Lapsed);
  // A write the sweep cannot make ends the transaction.
  ASSERT_TRUE(state::put_relic_offer(*db, relic_offer(5, kMendsNow)));
  // Only writes to the offers tree fail; the sweep can still read the index and the row, so it
  // gets as far as storing the lapsed offer.
  db->set_store_fault(state::StoreFault{[](state::StoreFault::Op op, std::optional<state::Tree> t,
                                           state::ByteView) -> std::optional<std::string> {
    if (op == state::StoreFault::Op::Put && t == state::Tree::relic_offers) return "disk full";
    return std::nullopt;
  }});
  EXPECT_FALSE(testing::run_sweep_row(*engine, "relic_offer_lapse", kMendsTs + 60));
}

TEST_F(EngineMends, AStoreWrittenBeforeTheIndexesBuildsThemOnce) {
  ASSERT_TRUE(state::put_relic_offer(*db, relic_offer(1, kMendsNow - 1)));
  records::TypeKSettingChange change;
  change.change_id = b32(0x41);
  change.owner = acct(3);
  change.new_enabled = true;
  change.new_delay_secs = 600;
  change.settle_at = kMendsNow;
  // The owner has to be in the store, because settling the change writes the new setting to this
  // account.
  store(account(3, 1));
  ASSERT_TRUE(state::put_type_k_setting_change(*db, change));
  // The rows as a node that predates the indexes left them: no filings, no built mark.
  for (state::Tree t : {state::Tree::relic_offer_due, state::Tree::type_k_setting_due}) {
    // The keys are gathered first and removed after the scan, so the tree is not changed while it
    // is being walked.
    std::vector<Bytes> keys;
    ASSERT_TRUE(db->scan_prefix(t, {}, [&](state::ByteView k, state::ByteView) {
      keys.emplace_back(k.begin(), k.end());
      return true;
    }));
    for (const Bytes& k : keys) ASSERT_TRUE(state::raw_store(*db).remove(t, k));
    // The sweeps below thus start with no index and have to build it from the rows themselves.
    EXPECT_FALSE(*state::index_built(*db, t));
  }
  // One run both builds the index and handles what is due in it; a sweep that trusted the empty
  // index would leave these old rows pending.
  ASSERT_TRUE(testing::run_sweep_row(*engine, "relic_offer_lapse", kMendsTs));
  ASSERT_TRUE(testing::run_sweep_row(*engine, "settle_type_k_setting_changes", kMendsTs));
  EXPECT_EQ((*state::get_relic_offer(*db, b32(1)))->status, records::RelicOfferStatus::Lapsed);
  EXPECT_TRUE(load(acct(3))->type_k_enabled);
  EXPECT_EQ(load(acct(3))->type_k_delay_secs, 600u);
  EXPECT_TRUE(*state::index_built(*db, state::Tree::type_k_setting_due));
  // A settled change is deleted, so it cannot be applied a second time.
  EXPECT_FALSE(*db->get(state::Tree::type_k_pending_settings, b32(0x41)));
}

TEST_F(EngineMends, TypeKChangesSettleFromTheirDueIndexInKeyOrder) {
  store(account(3, 1));
  // All changes belong to one owner and each overwrites the same two settings, so the delay left
  // on the account tells which change was applied last.
  auto change = [&](std::uint8_t id, bool enabled, std::uint64_t delay, std::uint64_t at) {
    records::TypeKSettingChange c;
    c.change_id = b32(id);
    c.owner = acct(3);
    c.new_enabled = enabled;
    c.new_delay_secs = delay;
    c.settle_at = at;
    ASSERT_TRUE(state::put_type_k_setting_change(*db, c));
  };
  change(0x52, true, 200, kMendsNow - 1);  // filed later in time, but later in key order too: it wins
  change(0x51, true, 100, kMendsNow - 5);
  change(0x53, false, 300, kMendsNow + 10);
  change(0x54, true, 400, kMendsNow - 2);
  // The first filing, two seconds ago, is now stale. If the sweep believed it, 0x54 would come
  // last in key order and leave a delay of 400 where 200 is expected.
  change(0x54, true, 400, kMendsNow + 20);  // moved later
  ASSERT_TRUE(testing::run_sweep_row(*engine, "settle_type_k_setting_changes", kMendsTs));
  // 0x51 sets 100, then 0x52 sets 200. 0x53 and 0x54 are not due yet, so their rows are still
  // there below.
  EXPECT_EQ(load(acct(3))->type_k_delay_secs, 200u);
  EXPECT_FALSE(*db->get(state::Tree::type_k_pending_settings, b32(0x51)));
  EXPECT_TRUE(*db->get(state::Tree::type_k_pending_settings, b32(0x53)));
  EXPECT_TRUE(*db->get(state::Tree::type_k_pending_settings, b32(0x54)));
  // Now both remaining changes are due: 0x53 sets 300 and 0x54, the higher key, then sets 400.
  ASSERT_TRUE(testing::run_sweep_row(*engine, "settle_type_k_setting_changes", kMendsTs + 20));
  EXPECT_EQ(load(acct(3))->type_k_delay_secs, 400u);
  EXPECT_TRUE(state::due_index_until(*db, state::Tree::type_k_setting_due, kMendsNow + 20)->empty());
}

// ---- admission and logs, on the development genesis

class EngineMendsAdmission : public ::testing::Test {
 protected:
  // A new world for each test, with its own copy of the genesis store; its destructor also
  // compares the kept supply totals with a walk.
  testing::World w;
  // The tests send from keys[0] to keys[1]; a fatal failure here keeps the test body from running
  // and indexing past the end.
  void SetUp() override { ASSERT_GE(w.keys.size(), 2u); }
};

TEST_F(EngineMendsAdmission, ACovenantCarrierIsCheckedAsSubmissionChecksIt) {
  AttentionCovenant bad;
  // Three bytes against a header of 48, so the check fails on length before any content matters.
  // The refusal must already come from precheck, with nothing applied.
  bad.payload = Bytes(3, 0);
  auto r = precheck(*w.engine, w.tx(w.keys[0], {Action(bad)}, testing::kGenesisTs + 50));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("payload is shorter than the 48-byte header"), std::string::npos)
      << r.error().message();
}

// The faucet engine's binary layout, as the faucet subsystem writes it.
struct FaucetEntry {
  Bytes32 faucet_id{};
  Bytes owner_pubkey;
  // Left empty for the open faucet and set for the keyed one; in the test below this, apart from
  // the id, is the only difference between the two.
  std::optional<Bytes32> membership_group;
  std::uint64_t per_member_ration_velkins = 0;
  std::uint64_t ration_epoch_seconds = 0;
  bool requires_owner_approval = false;
  std::uint64_t pool_balance_velkins = 0;
  std::vector<std::tuple<Bytes32, std::uint64_t, std::uint64_t>> keyed_pairs;
  std::optional<Bytes> metadata;
  std::vector<std::pair<std::uint64_t, std::vector<Bytes32>>> keyed_id_sets;
  std::uint64_t trailing = 0;
  // The encoded bytes follow this list, so its order and the field types must stay those the
  // engine decodes; a field moved or left out would shift all that follow.
  TESMIR_FIELDS(FaucetEntry, faucet_id, owner_pubkey, membership_group, per_member_ration_velkins, ration_epoch_seconds,
                requires_owner_approval, pool_balance_velkins, keyed_pairs, metadata, keyed_id_sets, trailing)
};

TEST_F(EngineMendsAdmission, AnOrdinaryProofCannotClaimFromThePublicFaucet) {
  FaucetEntry open, keyed;
  open.faucet_id = b32(0xF1);
  keyed.faucet_id = b32(0xF2);
  keyed.membership_group = b32(0x77);
  // Stored as one list of id and entry pairs under a single meta key, so both faucets are written
  // together.
  const std::vector<std::pair<Bytes32, FaucetEntry>> faucets = {{open.faucet_id, open}, {keyed.faucet_id, keyed}};
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(w.db->put_meta("faucet_engine", wire::encode(faucets)));
  ASSERT_TRUE(w.db->commit_atomic());
  // The claim names only a faucet and an amount and keeps the default proof fields, so the three
  // calls differ in nothing but the faucet.
  auto claim = [&](const Bytes32& faucet) {
    GroupFaucetClaim c;
    c.faucet_id = faucet;
    c.amount_velkins = 1;
    auto r = precheck(*w.engine, w.tx(w.keys[0], {Action(c)}, testing::kGenesisTs + 50));
    return r ? std::string("admitted") : r.error().message();
  };
  EXPECT_EQ(claim(open.faucet_id),
            "a claim against the free faucet must carry the scheme-2 witness; scheme 1 is the ordinary L1 proof and "
            "would walk past the drawbridge");
  EXPECT_EQ(claim(keyed.faucet_id), "admitted") << "a keyed faucet is the claim verb's to judge";
  // This id is not in the stored list: admission refuses only what it finds to be the public
  // faucet and leaves an unknown one to the verb.
  EXPECT_EQ(claim(b32(0xF3)), "admitted");
}

TEST_F(EngineMendsAdmission, TheHaltLineCarriesTheEngineTargetAndAnOpenEnd) {
  ASSERT_TRUE(w.db->begin_atomic());
  // The halt begins at 1789040100 and its resume_ts is null, so it has no end. The transaction
  // below is dated 1789040136, 36 seconds into it.
  const std::string halts = R"([{"halt_order_id":"0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("halt_ts":1789040100,"resume_ts":null,"resume_checkpoint_id":null,)"
      R"("ordered_by":"gov","reason":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}])";
  ASSERT_TRUE(w.db->put_meta("halt_intervals", Bytes(halts.begin(), halts.end())));
  ASSERT_TRUE(w.db->commit_atomic());
  genesis::testing::LogCapture log(spdlog::level::warn);
  ASSERT_FALSE(precheck(*w.engine, w.tx(w.keys[0], {testing::transfer(w.keys[1].id, 1)}, testing::kGenesisTs + 100)));
  const auto lines = log.with("vertex refused: dated inside a recorded halt interval");
  // Exactly one line, and fatal otherwise, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[tesmir_state::engine] vertex refused"), std::string::npos) << lines[0];
  // An absent end must be printed as the word none, so that the reader of the log can tell an open
  // halt from one with a time.
  EXPECT_NE(lines[0].find("resume_ts=none ordered_by=gov"), std::string::npos) << lines[0];
}

TEST_F(EngineMendsAdmission, TheAppliedLineCarriesTheEngineTarget) {
  genesis::testing::LogCapture log;
  auto r = apply_transaction(*w.engine, w.tx(w.keys[0], {testing::transfer(w.keys[1].id, 1)}, testing::kGenesisTs + 50));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(log.with("[tesmir_state::engine] applied transaction tx_id=").size(), 1u);
  EXPECT_FALSE(w.db->account_writes_sealed());
  // Built only after the first transfer is applied, since tx reads the tips and the nonce from the
  // store. The amount is half the largest Balance, more than the sender can cover, so the refusal
  // is about funds and not about a stale nonce.
  auto refused = apply_transaction(
      *w.engine, w.tx(w.keys[0], {testing::transfer(w.keys[1].id, ~Balance{0} >> 1)}, testing::kGenesisTs + 60));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(w.db->account_writes_sealed()) << "a refused action leaves the store writable for the next sweep";
}

}  // namespace
}  // namespace tesmir::engine
