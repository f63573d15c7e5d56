// The shape every verb family shares: the one staging path (accounts only through the merge,
// staged kinds written by their rows or refused, at-once writes seen by later actions and
// deferred ones not), the verb and sweep tables as fixed data with per-engine overrides, the
// table of refusal texts, the two record descriptions, and docs/verbs.md's list of verbs this
// node does not apply yet.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/actions/accounts.hpp"
#include "core/actions/loans.hpp"
#include "core/actions/offers.hpp"
#include "core/actions/promises.hpp"
#include "core/actions/relics.hpp"
#include "core/actions/succession.hpp"
#include "core/actions/timelocks.hpp"
#include "core/json/codec.hpp"
#include "core/wire.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/family_table.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/pending_writes.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/services.hpp"
#include "state/families/loans/loans.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/succession/succession.hpp"
#include "state/records/offers/offer_markers.hpp"
#include "state/records/succession/inheritance_lapse.hpp"
#include "state/records/timelocks/lock_terms.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/succession/inheritance_directives.hpp"

namespace tesmir::engine {
namespace {

using testing::acct;
using testing::b32;

// Exercises the engine at three depths: a bare database with a Staging handle over it, a World
// whose transactions go through apply_transaction, and plain tables, texts and encodings compared
// with literals. The bare-database tests stage records and call write_pending_records themselves
// to play the end of a transaction, while the World tests let the driver do that and then look in
// the store. Sweep overrides live in one engine, whereas the tables behind them are shared, so
// tests that override a row do it on an engine they built. This constant is just a fixed, late
// clock value for calls that take a time.
constexpr Timestamp kShapeTs = 1789040036 + 5000;

// ---- one staging path

struct EngineShapeStaging : testing::DispatchDb {};

// The seal is a switch on the database: while it is on, both account writers return an error, and
// the meta tree still takes writes. Lifting it lets the very same record through, so the refusal
// depends on the switch and not on the record.
TEST_F(EngineShapeStaging, WhileActionsRunAnAccountReachesTheStoreOnlyThroughTheMerge) {
  const records::Account a = account(3, 5);
  db->set_account_writes_sealed(true);
  auto direct = db->put_account(a);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), ErrorKind::Storage);
  EXPECT_NE(direct.error().message().find(acct(3).to_b58() + " written directly while actions run"), std::string::npos)
      << direct.error().message();
  // Handing over ready-made bytes instead of a record meets the same seal.
  EXPECT_FALSE(db->put_account_raw(a.account_id.bytes, Bytes{1}));
  // An action names no account write at all (the store's account writes are not journaled
  // writes a verb may ask for); its other at-once writes stay open.
  Staging staging(*db);
  EXPECT_TRUE(staging.put_meta_now("other_trees_stay_writable", "1"));
  db->set_account_writes_sealed(false);
  EXPECT_TRUE(db->put_account(a));
  EXPECT_EQ(load(a.account_id)->balance, 5u);
}

// A record type no row of the pending list writes.
struct UnlistedRecord {
  int value = 0;
};

// A kind that has a writer goes first, to show that the pass works, and then a kind without one is
// staged in the same handle. The second type is local to this test, so no row of the list can name
// it.
TEST_F(EngineShapeStaging, AStagedKindWithoutAWriterFailsInsteadOfVanishing) {
  Staging staging(*db);
  records::OfferRecord o;
  o.offer_id = b32(0x31);
  o.sender = acct(1);
  o.recipient = acct(2);
  // This is long past at kShapeTs, yet the offer is found in the store below: writing pending
  // records does not judge expiry.
  o.expires_at = 9;
  staging.stage_at_end(o);
  ASSERT_TRUE(write_pending_records(*db, staging, kShapeTs));
  EXPECT_TRUE(*state::get_receive_consent_offer(*db, b32(0x31)));

  // Two records of one unlisted kind give the count 2 in the message; the offer staged earlier
  // through this handle is not part of that count.
  staging.stage_at_end(UnlistedRecord{7});
  staging.stage_at_end(UnlistedRecord{8});
  auto r = write_pending_records(*db, staging, kShapeTs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().message(),
            "the transaction staged 2 record(s) of a kind that no pending writer stores; refusing rather than "
            "dropping them");
  // Asking for a kind without staging any is not staging it.
  Staging empty(*db);
  // The lookup gives null for a kind with nothing staged and must leave no trace, or the write on
  // the next line would report an unlisted kind and fail.
  EXPECT_EQ(empty.pending_if<UnlistedRecord>(), nullptr);
  EXPECT_TRUE(write_pending_records(*db, empty, kShapeTs));
}

// Two actions of one transaction through the driver: a directive is written at once, so the
// second action amends it; an offer waits for the end, and a second action reads it from the
// staging handle, as the transaction's current view shows it.
class EngineShapeVisibility : public ::testing::Test {
 protected:
  testing::World w;
  Timestamp now = testing::kGenesisTs + 100;
  // Applies the actions as one transaction, so they are kept or refused together. The clock steps
  // five seconds first, which puts successive sends at 105, 110 and 115 seconds after genesis.
  Result<void> send(const testing::DevKey& from, std::vector<Action> actions) {
    now += 5;
    last = w.tx(from, std::move(actions), now);
    return apply_transaction(*w.engine, last);
  }
  Transaction last;
};

TEST_F(EngineShapeVisibility, AnAtOnceWriteAndAStagedOfferAreBothSeenByTheNextAction) {
  ASSERT_GE(w.keys.size(), 3u);
  const testing::DevKey& owner = w.keys[0];
  const std::vector<std::pair<AccountId, std::uint64_t>> terms = {{w.keys[1].id, 5}};
  // The hash is worked out in advance because the second action must name the directive before any
  // transaction has stored it. It covers the owner, the terms, the residuary beneficiary and the
  // flag, so these must match the first action exactly.
  const Bytes32 first = inheritance_directive_hash(owner.id, terms, w.keys[2].id, false);
  auto both = send(owner, {Action(SetInheritanceDirective{{{w.keys[1].id, 5}}, w.keys[2].id, false}),
                           Action(AmendInheritanceDirective{first, {{w.keys[1].id, 9}}, w.keys[2].id, false})});
  ASSERT_TRUE(both) << both.error().message();
  auto d = state::get_inheritance_directive(*w.db, owner.id);
  ASSERT_TRUE(d && *d);
  // Amending changes the bequest from 5 to 9 but leaves content_hash at the hash of the terms
  // first set.
  EXPECT_EQ((*d)->content_hash, first);
  EXPECT_EQ(std::get<1>((*d)->bequests.at(0)), 9u);

  // An estate silent for more than a year with a bequest to keys[1]: its share is an offer
  // whose id the heir knows in advance, stored only once the transaction ends.
  AccountId estate_id;
  estate_id.bytes.fill(0x5E);
  {
    auto seat = w.db->get_account(w.keys[0].id);
    ASSERT_TRUE(seat && *seat);
    records::Account funder = **seat;
    funder.balance -= 100;  // the estate's velkins come out of a seat, so the total stays whole
    ASSERT_TRUE(w.db->put_account(funder));
    records::Account estate = account_opened_by_receipt(estate_id);
    estate.balance = 100;
    // Epochs are day numbers, seconds divided by 86,400, so subtracting 400 means 400 days of
    // silence.
    estate.last_active_epoch = static_cast<std::uint64_t>(now / 86'400) - 400;
    ASSERT_TRUE(w.db->put_account(estate));
    records::InheritanceDirective d;
    d.owner = estate_id;
    d.bequests = {{w.keys[1].id, 60}};
    d.residuary_beneficiary = w.keys[2].id;
    d.directive_hash = inheritance_directive_hash(estate_id, d.bequests, w.keys[2].id, false);
    ASSERT_TRUE(state::put_inheritance_directive(*w.db, d));
    // The balances above were changed straight in the store and not by a transaction, so the
    // engine's supply tracker has to drop what it remembers before the next apply.
    w.engine->supply_tracker.forget();
    // The offer id follows from the directive hash, a label and the bequest's index, here 0 for
    // the first bequest. That lets an action name the share before the share exists.
    const Bytes32 share = derived_id(d.directive_hash, "bequest", 0);
    const Action execute(ExecuteSuccession{estate_id, d.directive_hash});
    // The staged share is answered once: a second answer refuses the transaction, and the
    // staged offer and the at-once marker go with the bracket.
    auto twice = send(w.keys[1], {execute, Action(AcceptOffer{share}), Action(AcceptOffer{share})});
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message().find("already acted on in this transaction"), std::string::npos)
        << twice.error().message();
    // Both kinds of write are checked: the offer waits in staging and the marker is written at
    // once, so they are undone by different means.
    EXPECT_FALSE(*state::get_receive_consent_offer(*w.db, share));
    EXPECT_FALSE(*w.db->get_meta(records::succession_marker_key(share))) << "the at-once marker went with the bracket";
    // The balance is read after the refused attempt, so the 60 measured below comes from the
    // successful transaction alone. The heir is also its sender, and a difference of exactly 60
    // shows that nothing else was taken from that account.
    const Balance heir = w.balance_of(w.keys[1].id);
    auto same_tx = send(w.keys[1], {execute, Action(AcceptOffer{share})});
    ASSERT_TRUE(same_tx) << same_tx.error().message();
    EXPECT_EQ((*state::get_receive_consent_offer(*w.db, share))->status, records::OfferStatus::Accepted);
    EXPECT_EQ(w.balance_of(w.keys[1].id), heir + 60);
  }
}

// ---- the tables

TEST(EngineShapeTables, SweepRowsAreFixedAndAnOverrideBelongsToItsEngine) {
  // The directory is declared before the database so that it is destroyed after it; locals are
  // destroyed in reverse order.
  state::dbtest::TempDir dir;
  auto db = state::dbtest::open_ok(dir.path);
  // Both engines share one database, so an override that leaked into the store or into the shared
  // table would show up in the second engine.
  auto one = testing::engine_over(*db);
  auto two = testing::engine_over(*db);
  // The lambda captures nothing, so it converts to a plain function pointer, which is what allows
  // the comparisons with == below.
  const SweepFn marker = [](const SweepArgs&) -> Result<void> { return {}; };
  const SweepTables& t = sweep_tables();
  // Returns null for a name the table lacks, which is why each lookup is asserted before its
  // result is dereferenced.
  auto row = [&](const std::vector<SweepStep>& table, std::string_view name) -> const SweepStep* {
    for (const SweepStep& s : table)
      if (s.name == name) return &s;
    return nullptr;
  };
  ASSERT_TRUE(row(t.before_actions, "lapse_receive_consent_offers"));
  EXPECT_TRUE(row(t.before_actions, "lapse_receive_consent_offers")->run) << "filled by the offer family";
  ASSERT_TRUE(row(t.with_working_copy, "check_founder_sunset_rules_working_copy"));
  EXPECT_TRUE(row(t.with_working_copy, "check_founder_sunset_rules_working_copy")->run) << "filled by the authority family";
  ASSERT_TRUE(row(t.after_writes, "return_voided_succession_offers"));
  EXPECT_TRUE(row(t.after_writes, "return_voided_succession_offers")->run);

  ASSERT_TRUE(one->override_sweep("sweep_genesis8_expiry", marker));
  // The second argument is the fallback. With nullptr there, a non-null answer can come only from
  // an override held by that engine.
  EXPECT_EQ(one->sweep_function("sweep_genesis8_expiry", nullptr), marker);
  EXPECT_EQ(two->sweep_function("sweep_genesis8_expiry", nullptr), nullptr);
  EXPECT_NE(row(t.before_actions, "sweep_genesis8_expiry")->run, marker) << "the table itself is unchanged";
  // A name that matches no row is refused instead of being remembered, so a misspelt override
  // shows up at once.
  EXPECT_FALSE(one->override_sweep("no_such_row", marker));
  one->clear_sweep_overrides();
  EXPECT_EQ(one->sweep_function("sweep_genesis8_expiry", nullptr), nullptr);
}

TEST(EngineShapeTables, TheWorkingCopyRowRunsBeforeTheActionsWithTheSendersCopy) {
  testing::World w;
  ASSERT_GE(w.keys.size(), 2u);
  // The values are static because the function below has to be a plain pointer and so cannot
  // capture locals; statics can be used without a capture.
  static AccountId seen;
  static Nonce seen_nonce;
  ASSERT_TRUE(w.engine->override_sweep("check_founder_sunset_rules_working_copy", [](const SweepArgs& a) -> Result<void> {
    if (!a.sender) return fail(TesmirError::Storage(ErrorText("no working copy")));
    seen = a.sender->account_id;
    seen_nonce = a.sender->nonce;
    return {};
  }));
  const Nonce before = w.nonce_of(w.keys[0].id);
  auto r = apply_transaction(*w.engine, w.tx(w.keys[0], {testing::transfer(w.keys[1].id, 1)}, testing::kGenesisTs + 50));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, w.keys[0].id);
  EXPECT_EQ(seen_nonce, before) << "the copy the actions start from, before the nonce moves on";
}

// Each case sets the stored setting and the daily marker, runs the gate and reads what it left in
// the pass. A plain number is used as it stands (250), while an absent setting, a quoted number
// and a negative one all give 1000. When the gate is not due the setting is not read, and the 7
// put there beforehand survives.
TEST(EngineShapeTables, TheLoanMinimumSettlementIsReadOnceWhenTheDailyGateIsDue) {
  state::dbtest::TempDir dir;
  auto db = state::dbtest::open_ok(dir.path);
  auto engine = testing::engine_over(*db);
  const Timestamp now = kShapeTs + 3 * 86'400;
  const Transaction tx;
  struct Case {
    std::optional<std::string> stored;
    bool due;
    u128 handed;
  };
  for (const Case& c : {Case{std::nullopt, true, 1000}, Case{"250", true, 250}, Case{"\"250\"", true, 1000},
                        Case{"-1", true, 1000}, Case{"250", false, 7}}) {
    SCOPED_TRACE(c.stored.value_or("absent"));
    if (c.stored) ASSERT_TRUE(db->put_meta("loan_min_settlement_velkins", state::dbtest::v(*c.stored)));
    else ASSERT_TRUE(db->remove_meta("loan_min_settlement_velkins"));
    // A missing marker makes the gate due; today's day number, stored as eight big-endian bytes,
    // makes it not due.
    if (c.due) ASSERT_TRUE(db->remove_meta("last_loan_sweep_epoch"));
    else ASSERT_TRUE(db->put_meta("last_loan_sweep_epoch", be64_of(static_cast<std::uint64_t>(now / 86'400))));
    // A fresh pass for each case keeps one case's result from reaching the next.
    SweepPass pass;
    pass.state<LoanSweepDay>().min_settlement_velkins = 7;  // what a gate that reads nothing leaves
    ASSERT_TRUE(open_daily_loan_gate(SweepArgs{*engine, tx, now, now, pass}));
    EXPECT_EQ(pass.state<LoanSweepDay>().due, c.due);
    EXPECT_TRUE(pass.state<LoanSweepDay>().min_settlement_velkins == c.handed);
  }
}

// docs/verbs.md lists, family by family, exactly the ordinals the verb table has no handler for.
std::string ranges_of(const std::vector<std::uint32_t>& ordinals) {
  std::string out;
  // Each turn takes one run of consecutive numbers: {3, 4, 5, 9} becomes "3-5,9" and {3, 4}
  // becomes "3-4". The input must be ascending, since a run grows only while the next number is
  // exactly one higher. An empty list gives an empty string.
  for (std::size_t i = 0; i < ordinals.size();) {
    std::size_t j = i;
    while (j + 1 < ordinals.size() && ordinals[j + 1] == ordinals[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(ordinals[i]);
    if (j > i) out += "-" + std::to_string(ordinals[j]);
    i = j + 1;
  }
  return out;
}

// Builds the expected lines from the verb table and compares them with the bullets in the
// document, in order. Binding a handler, renaming a verb or moving a family therefore needs the
// document changed too.
TEST(EngineShapeTables, TheReadmeListsTheVerbsWithoutAHandler) {
  std::vector<std::string> expected;
  for (const FamilyEntry& fam : verb_families()) {
    std::vector<std::uint32_t> unbound;
    // Counting upward yields the ascending list that ranges_of needs.
    for (std::uint32_t o = 0; o < ACTION_COUNT; ++o)
      if (verb_table()[o].family == fam.name && !verb_table()[o].handler) unbound.push_back(o);
    // A family whose verbs all have handlers gets no bullet, not an empty one.
    if (unbound.empty()) continue;
    std::string line = "- " + std::string(fam.name) + " (" + ranges_of(unbound) + "): ";
    for (std::size_t i = 0; i < unbound.size(); ++i)
      line += (i ? ", `" : "`") + std::string(verb_table()[unbound[i]].name) + "`";
    expected.push_back(line);
  }
  std::ifstream in(std::string(TESMIR_SOURCE_DIR) + "/docs/verbs.md");
  ASSERT_TRUE(in);
  std::vector<std::string> listed;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // Each second-level heading switches collection on or off, and the comparison is exact, so
    // even a trailing space in the heading would leave the list empty.
    if (line.starts_with("## ")) inside = line == "## Verbs this node does not apply yet";
    else if (inside && line.starts_with("- ")) listed.push_back(line);
  }
  // Joining the lines into one string lets a failure show the two lists as a line-by-line
  // difference.
  std::string want;
  for (const auto& l : expected) want += l + "\n";
  std::string have;
  for (const auto& l : listed) have += l + "\n";
  EXPECT_EQ(have, want);
}

// ---- refusal texts and record descriptions

TEST(EngineShapeRecords, RefusalTextsAreFilledInOrderAndStayOther) {
  struct Case {
    TesmirError error;
    std::string text;
  };
  // The cases cover texts with no argument, one and two. "A" and "B" pin the order of filling, and
  // the last case passes "{}" itself, which must come out unchanged and not be taken for another
  // gap to fill.
  const Case cases[] = {
      {refuse<Refusal::RegistryPreparationStale>(), "registry preparation became stale"},
      {refuse<Refusal::InboundCreditUnreleasable>("ab"), "inbound credit holder is unreleasable: ab"},
      {refuse<Refusal::MergeOpenTimes>("A", "B"),
       "staged savings-lock merge: storage commitment open times disagree (A and B)"},
      {refuse<Refusal::FreeFaucetNeedsScheme2>("2", "1"),
       "a claim against the free faucet must carry the scheme-2 witness; scheme 1 is the ordinary L1 proof and would "
       "walk past the drawbridge"},
      {refuse<Refusal::MergeTierDisagreement>("01", "02"),
       "staged savings-lock merge: storage tier disagreement (tags 0x01 and 0x02). A tier is chosen once, at "
       "creation; two branches cannot have chosen differently."},
      {refuse<Refusal::InboundCreditUnreleasable>("{}"), "inbound credit holder is unreleasable: {}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), ErrorKind::Other);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(EngineShapeRecords, LockTermsAndLapseRecordsKeepTheirStoredBytes) {
  // The values make width and byte order visible: 1 is stored as 01 00, 2 as 02, 0x0304 as 04 03
  // and the eight-byte time as 08 down to 01. That is 2 + 1 + 2 + 8 = 13 bytes, low byte first and
  // with no padding.
  const records::AdmittedLockTerms terms{1, 2, 0x0304, 0x0102030405060708};
  const Bytes bytes = wire::encode(terms);
  EXPECT_EQ(crypto::hex_encode(bytes), "01000204030807060504030201");
  ASSERT_EQ(bytes.size(), records::AdmittedLockTerms::kSize);
  auto back = wire::decode<records::AdmittedLockTerms>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->admitted_routes, 0x0304);
  EXPECT_EQ(back->admitted_at, 0x0102030405060708u);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(records::lock_terms_key(b32(0xAB)), "lock_terms:v1:" + ab);

  // The exact text is compared because these are stored bytes: the keys stand in alphabetical
  // order, the amount is a quoted string and the time, here negative, a bare number. Any change to
  // these would alter records already written.
  const records::InheritanceLapseRecord lapse{60, acct(9), -5, TxId{b32(0x23)}};
  const std::string text = lapse.to_json();
  EXPECT_EQ(text, "{\"amount\":\"60\",\"estate_account\":\"" + acct(9).to_b58() +
                      "\",\"lapsed_at\":-5,\"offer_id\":\"" + crypto::hex_encode(b32(0x23)) + "\"}");
  auto read = json::decode<records::InheritanceLapseRecord>(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->amount, 60u);
  EXPECT_EQ(records::inheritance_lapse_key(b32(0x23)), "inheritance_lapsed:" + crypto::hex_encode(b32(0x23)));
}

}  // namespace
}  // namespace tesmir::engine
