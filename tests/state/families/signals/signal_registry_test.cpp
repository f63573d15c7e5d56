// The signal registry: entries under governance (names taken for ever, revisions one at a time,
// an orientation declared once), bindings against an exact plain self-lock deposit (one binding
// per lock, 32 per account), samples inside their slot's window with corrections numbered up
// to 9,999, halts and resumes with their event and health logs, and the comms fee of the
// priced kinds. Signed transactions on the development genesis, and the registry asked
// directly on a scratch store where a record's exact chain time or a long history matters.
#include <gtest/gtest.h>

#include "core/actions/authority.hpp"
#include "core/actions/timelocks.hpp"
#include "state/families/signals/signal_world.hpp"
#include "state/state_root_recomputed.hpp"

namespace tesmir::engine::testing {
namespace signal_registry_cases {
namespace {

// Ids made of one repeated byte are easy to tell apart in a failure. Tests that expect "no such
// entry" or "does not exist" pick a fill that they have not declared or stored.
Bytes32 id32(std::uint8_t fill) {
  Bytes32 b;
  b.fill(fill);
  return b;
}

// ---- through signed transactions on the development genesis

struct SignalRegistryChain : SignalChainWorld {};

TEST_F(SignalRegistryChain, EntriesAreDeclaredRevisedAndOrientedByGovernanceOnly) {
  // The governance check runs before any registry state is read: a revision of an entry that
  // does not exist is refused as not governance's, not as a missing entry.
  const std::string denied = "governance action denied: sender is not the governance authority";
  EXPECT_EQ(outcome(post(publisher(), hourly_protocol_add("ltc.usdc"))), denied);
  EXPECT_EQ(outcome(post(publisher(), sg::ProtocolRevise{id32(9), 2})), denied);
  EXPECT_EQ(outcome(post(publisher(), sg::Orientation{id32(9), {"LTC"}, {"USDC"}})), denied);
  // Sent by the governance authority, the same revision passes the sender check and gets as far as
  // the lookup, which now reports the missing entry.
  EXPECT_EQ(outcome(post(gov(), sg::ProtocolRevise{id32(9), 2})), "signal: no such entry");

  const Balance before = balance(gov());
  const Bytes32 entry = declare("ltc.usdc");
  // Read straight after the declaration, because the stored entry carries its own transaction's
  // time and later transactions can move `now`.
  const Timestamp created = now;
  EXPECT_EQ(balance(gov()), before) << "a declaration pays no comms fee";
  auto stored = sigrec::load_signal_entry(*w.db, entry);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, entry_from(hourly_protocol_add("ltc.usdc"), created));
  auto named = meta_raw(sigrec::signal_entry_name_key("ltc.usdc"));
  ASSERT_TRUE(named);
  // Comparing raw bytes with a fresh encoding checks the stored form as well as the meaning; a
  // decoded comparison would miss a change in layout.
  EXPECT_EQ(*named, *sigrec::encode_signal_value(sigrec::EntryNameIndex{entry}));

  // A name stays taken; two declarations in one transaction share its id.
  EXPECT_EQ(outcome(post(gov(), hourly_protocol_add("ltc.usdc"))), "signal: an entry named `ltc.usdc` already exists");
  // The two names differ and neither has been declared, so the shared id is the only thing that
  // can collide here.
  EXPECT_EQ(outcome(send(gov(), {signal_action(hourly_protocol_add("a")), signal_action(hourly_protocol_add("b"))})),
            "signal: an entry with this id already exists");

  EXPECT_EQ(outcome(post(gov(), sg::ProtocolRevise{entry, 3})),
            "signal: new_schema_rev must be exactly 2 (current + 1), got 3");
  ASSERT_EQ(outcome(post(gov(), sg::ProtocolRevise{entry, 2})), "ok");
  const Timestamp revised = now;
  const std::string revision_key = sigrec::signal_revision_key(entry, 2);
  // The revision is padded to ten digits, enough for the largest 32-bit number, 4,294,967,295.
  // Keys of one entry therefore sort as text in numeric order: 0000000002 comes before 0000000010,
  // where unpadded 2 would come after 10.
  EXPECT_EQ(revision_key, "signal_revision:v1:" + crypto::hex_encode(entry) + ":0000000002");
  auto revision = meta_raw(revision_key);
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, *sigrec::encode_signal_value(sigrec::RevisionRecord{2, revised}));
  stored = sigrec::load_signal_entry(*w.db, entry);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->schema_rev, 2u);
  // The history starts with revision 1 from the declaration, so the first revise makes two
  // elements and the new one is at index 1.
  ASSERT_EQ((*stored)->schema_history.size(), 2u);
  EXPECT_EQ((*stored)->schema_history[1].at, static_cast<std::uint64_t>(revised));

  ASSERT_EQ(outcome(post(gov(), sg::Orientation{entry, {"LTC"}, {"USDC"}})), "ok");
  // The second orientation names different assets, so the read below can tell a refused write from
  // a repeated one: the base must still be LTC.
  EXPECT_EQ(outcome(post(gov(), sg::Orientation{entry, {"BTC"}, {"USD"}})),
            "signal: an entry's orientation is declared once and never changes");
  auto o = sigrec::load_signal_orientation(*w.db, entry);
  ASSERT_TRUE(o && *o);
  EXPECT_EQ((*o)->base.text, "LTC");
}

TEST_F(SignalRegistryChain, ABindingNeedsItsOwnExactDepositOnce) {
  const Bytes32 entry = declare("ltc.usdc");
  const Bytes32 other = declare("btc.usdc");
  // One velkin under the required 100,000,000, to pin the exact boundary. The lock belongs to the
  // publisher, so the amount is what gets it refused.
  const records::TimeLockContract short_lock = deposit(publisher(), 99'999'999, 1);
  EXPECT_EQ(outcome(post(publisher(), sg::Bind{entry, short_lock.id.bytes, std::nullopt})),
            "signal: deposit lock holds 99999999 velkins; the deposit is 100000000");
  EXPECT_EQ(outcome(post(publisher(), sg::Bind{entry, id32(0x5A), std::nullopt})), "signal: deposit lock does not exist");
  // Another account's lock is not the publisher's deposit.
  const records::TimeLockContract foreign = deposit(keys[2], 100'000'000, 2);
  EXPECT_EQ(outcome(post(publisher(), sg::Bind{entry, foreign.id.bytes, std::nullopt})),
            "signal: deposit lock is not a self-lock of the publisher");

  const Bytes32 lock = deposit(publisher(), 100'000'000, 3).id.bytes;
  // The balance is read after the deposit exists, so that setting up the lock cannot be mistaken
  // for a fee on the binding.
  const Balance before = balance(publisher());
  ASSERT_EQ(outcome(post(publisher(), sg::Bind{entry, lock, std::nullopt})), "ok");
  EXPECT_EQ(balance(publisher()), before) << "a binding pays no comms fee";
  auto binding = sigrec::decode_signal_binding(*w.db, entry, publisher().id);
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ(**binding, (sigrec::SignalBinding{lock, std::nullopt, static_cast<std::uint64_t>(now), false}));
  auto use = sigrec::load_deposit_use(*w.db, lock);
  ASSERT_TRUE(use && *use);
  EXPECT_EQ(**use, (sigrec::DepositUse{entry, publisher().id}));
  auto list = sigrec::load_signal_id_list(*w.db, sigrec::signal_binds_of_key(publisher().id));
  ASSERT_TRUE(list && *list);
  EXPECT_EQ(**list, std::vector<Bytes32>{entry});

  // This repeat breaks two rules at once, since the account is already bound and the lock is
  // already used. The answer fixes their order: the existing binding is reported first. The next
  // post changes the entry to get past that check and reach the one on the lock.
  EXPECT_EQ(outcome(post(publisher(), sg::Bind{entry, lock, std::nullopt})),
            "signal: the sender is already bound to this entry");
  EXPECT_EQ(outcome(post(publisher(), sg::Bind{other, lock, std::nullopt})),
            "signal: this deposit lock already backs a binding");
}

TEST_F(SignalRegistryChain, TheThirtyThirdBindingIsRefusedAfterItsLockIsChecked) {
  const Bytes32 first = declare("ltc.usdc");
  const Bytes32 second = declare("btc.usdc");
  // Thirty-one earlier bindings of the publisher, as the registry lists them.
  std::vector<Bytes32> earlier;
  // The ids run from 0x80 to 0x9E. Only the list is stored, with no entries or bindings behind it,
  // so the limit must be counted from the list itself. One real binding then brings it from 31 to
  // 32.
  for (std::uint8_t i = 0; i < 31; ++i) earlier.push_back(id32(static_cast<std::uint8_t>(0x80 + i)));
  auto list = sigrec::encode_binds_of_record(earlier);
  ASSERT_TRUE(list);
  ASSERT_TRUE(w.db->put_meta(sigrec::signal_binds_of_key(publisher().id), *list));

  bind(publisher(), first, 1);
  const records::TimeLockContract short_lock = deposit(publisher(), 99'999'999, 2);
  // The list is already full here, yet the short deposit is what gets reported, so the lock is
  // checked before the limit. A lock of the right amount is needed to see the limit's own refusal.
  EXPECT_EQ(outcome(post(publisher(), sg::Bind{second, short_lock.id.bytes, std::nullopt})),
            "signal: deposit lock holds 99999999 velkins; the deposit is 100000000");
  const records::TimeLockContract lock = deposit(publisher(), 100'000'000, 3);
  EXPECT_EQ(outcome(post(publisher(), sg::Bind{second, lock.id.bytes, std::nullopt})),
            "signal: an account holds at most 32 bindings");
  auto stored = sigrec::load_signal_id_list(*w.db, sigrec::signal_binds_of_key(publisher().id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->size(), 32u);
  // New bindings go on the end of the list. With `first` still last and the size still 32, the
  // refused attempts have left it unchanged.
  EXPECT_EQ((*stored)->back(), first);
}

TEST_F(SignalRegistryChain, ASamplePaysForItsPayloadAndSignatures) {
  const Bytes32 entry = declare("ltc.usdc");
  bind(publisher(), entry, 1);
  // An hour whose close lies ahead; samples are posted once it has closed.
  const std::uint64_t slot = static_cast<std::uint64_t>(now) / 3'600 + 2;
  // Slots are counted in hours from time zero, and slot n closes where n + 1 begins. If `now`
  // falls in hour 100, the slot is 102 and it closes at 103 * 3,600 = 370,800. The posts below
  // come 10 to 50 seconds after the close, inside the time allowed for posting.
  const Timestamp close = static_cast<Timestamp>((slot + 1) * 3'600);

  Balance before = balance(publisher()), pool_before = pool();
  ASSERT_EQ(outcome(post_at(publisher(), sg::Sample{entry, 1, slot, 42, false}, close + 10)), "ok");
  // 128 characters of payload and one 2,420-byte signature at one velkin a byte.
  EXPECT_EQ(before - balance(publisher()), 2'548u);
  // The pool gains exactly what the publisher pays, so no part of the fee is lost or created.
  EXPECT_EQ(pool() - pool_before, 2'548u);
  auto sample = sigrec::load_sample_record(*w.db, sigrec::signal_sample_key(entry, publisher().id, slot));
  ASSERT_TRUE(sample && *sample);
  EXPECT_EQ(**sample, (sigrec::SampleRecord{42, 1, close + 10, last_tx()}));

  // At a rate of zero the size of the payload adds nothing, which leaves the minimum charge as the
  // whole fee. The correction below is priced like an original sample.
  meta("comms_fee_velkins_per_byte", "0");
  before = balance(publisher());
  pool_before = pool();
  ASSERT_EQ(outcome(post_at(publisher(), sg::Sample{entry, 1, slot, 43, true}, close + 20)), "ok");
  EXPECT_EQ(before - balance(publisher()), 1'000u) << "the floor";
  EXPECT_EQ(pool() - pool_before, 1'000u);
  // Corrections are stored under their own numbered keys, starting at 1, with a separate counter
  // for each slot. The original keeps its own key and is not overwritten.
  EXPECT_TRUE(meta_raw(sigrec::signal_correction_key(entry, publisher().id, slot, 1)));
  auto count = sigrec::read_counter_u64(*w.db, sigrec::signal_correction_seq_key(entry, publisher().id, slot));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);

  EXPECT_EQ(outcome(post_at(publisher(), sg::Sample{entry, 1, slot, 44, false}, close + 30)),
            "signal: an original sample already exists for slot " + std::to_string(slot));
  // This correction would otherwise be acceptable, since the slot has an original and is still
  // open; naming revision 2 while the entry is at 1 is what refuses it.
  EXPECT_EQ(outcome(post_at(publisher(), sg::Sample{entry, 2, slot, 44, true}, close + 40)),
            "signal: schema_rev 2 is not the entry's current revision 1");
  EXPECT_EQ(outcome(post_at(keys[2], sg::Sample{entry, 1, slot, 44, false}, close + 50)),
            "signal: the sender has no binding on this entry");
}

TEST_F(SignalRegistryChain, HaltsResumesAndAuthorityChangesShareTheEventLog) {
  const Bytes32 entry = declare("ltc.usdc");
  bind(publisher(), entry, 1);
  const Balance before = balance(publisher());
  ASSERT_EQ(outcome(post(publisher(), sg::Halt{{entry, publisher().id}})), "ok");
  // The payload is charged as hex text, two characters a byte: 67 bytes make 134 characters, and
  // with the 2,420-byte signature the halt costs 2,554.
  EXPECT_EQ(before - balance(publisher()), 134u + 2'420u) << "a halt pays for its 67-byte envelope";
  const Timestamp halted_at = now;
  const std::uint64_t slot = static_cast<std::uint64_t>(now) / 3'600 + 2;
  // The sample is timed 100 seconds after its slot closes, well inside the posting window, so the
  // halt is the only reason left to refuse it.
  EXPECT_EQ(outcome(post_at(publisher(), sg::Sample{entry, 1, slot, 5, false},
                            static_cast<Timestamp>((slot + 1) * 3'600 + 100))),
            "signal: the binding is halted");

  // The publisher's authority changes: one more event, the health log untouched.
  ChangeAccountAuthority change;
  change.account_id = publisher().id;
  // The policy names the key the publisher already signs with. The event is still written, so it
  // records that the action took place and does not depend on the key being a different one.
  change.new_auth_policy = auth_policy::SingleSig{publisher().public_key};
  ASSERT_EQ(outcome(send(publisher(), {Action(change)})), "ok");
  const Timestamp changed_at = now;

  const std::string first = sigrec::signal_event_key(entry, publisher().id, 1);
  ASSERT_TRUE(first.ends_with(":00000000000000000001"));
  // Event code 1 is a halt and 3 an authority change; code 2, a resume, is checked further down.
  // One counter numbers them all, so the halt takes 1 and the authority change takes 2.
  EXPECT_EQ(meta_raw(first), *sigrec::encode_signal_value(sigrec::SignalEvent{1, halted_at}));
  EXPECT_EQ(meta_raw(sigrec::signal_event_key(entry, publisher().id, 2)),
            *sigrec::encode_signal_value(sigrec::SignalEvent{3, changed_at}));
  auto events = sigrec::read_counter_u64(*w.db, sigrec::signal_event_seq_key(entry, publisher().id));
  ASSERT_TRUE(events);
  EXPECT_EQ(*events, 2u);
  // The health log counts halts and resumes. It stays at 1 after the authority change, while the
  // event log has moved on to 2.
  auto health = sigrec::read_counter_u64(*w.db, sigrec::signal_health_seq_key(entry, publisher().id));
  ASSERT_TRUE(health);
  EXPECT_EQ(*health, 1u);

  // An account bound to three entries records the change in each of their logs, in order.
  const std::vector<Bytes32> three = {id32(0xA1), id32(0xA2), id32(0xA3)};
  // Only the list of bindings is stored for this account, so the authority change must find the
  // logs to write through that list, without needing the entries or bindings to exist.
  ASSERT_TRUE(w.db->put_meta(sigrec::signal_binds_of_key(keys[2].id), *sigrec::encode_binds_of_record(three)));
  ChangeAccountAuthority other = change;
  other.account_id = keys[2].id;
  other.new_auth_policy = auth_policy::SingleSig{keys[2].public_key};
  ASSERT_EQ(outcome(send(keys[2], {Action(other)})), "ok");
  for (const Bytes32& e : three)
    EXPECT_EQ(meta_raw(sigrec::signal_event_key(e, keys[2].id, 1)),
              *sigrec::encode_signal_value(sigrec::SignalEvent{3, now}));
  // One bound to none changes its authority and writes no signal record.
  ChangeAccountAuthority unbound = change;
  unbound.account_id = keys[3].id;
  unbound.new_auth_policy = auth_policy::SingleSig{keys[3].public_key};
  EXPECT_EQ(outcome(send(keys[3], {Action(unbound)})), "ok");
}

// The registry's records hold no value, so a signal transaction carries the supply over from
// the accounts it touched instead of recounting every account.
TEST_F(SignalRegistryChain, ASignalRecordWalksNoAccounts) {
  // With 400 extra accounts, a full recount would need at least 400 reads, so the limit of 100
  // below separates it clearly from reading just the accounts touched.
  for (std::uint32_t n = 0; n < 400; ++n) {
    records::Account a;
    // The index is spread over the first four bytes, lowest first, so the ids are distinct:
    // account 300 begins 0x2C, 0x01. The fixed last byte marks them as this test's filler
    // accounts.
    for (int i = 0; i < 4; ++i) a.account_id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    a.account_id.bytes[31] = 0xEE;
    a.auth_policy = auth_policy::SingleSig{Bytes(1312, 3)};
    ASSERT_TRUE(w.db->put_account(a));
  }
  ASSERT_EQ(outcome(send(rich(), {transfer(keys[1].id, 1)})), "ok");  // the tracker holds the totals again
  const records::TimeLockContract lock = deposit(publisher(), 100'000'000, 1);
  // Placing the deposit is more setup, so another ordinary transfer settles the totals before the
  // counting starts. Without it, the cost of catching up could land on the declaration and hide
  // what is being measured.
  ASSERT_EQ(outcome(send(rich(), {transfer(keys[1].id, 1)})), "ok");
  state::recomputed::AccountReads reads(*w.db);
  const Bytes32 entry = declare("ltc.usdc");
  EXPECT_LT(reads.take(), 100u) << "a declaration";
  ASSERT_EQ(outcome(post(publisher(), sg::Bind{entry, lock.id.bytes, std::nullopt})), "ok");
  EXPECT_LT(reads.take(), 100u) << "a binding";
  ASSERT_EQ(outcome(post(publisher(), sg::Halt{{entry, publisher().id}})), "ok");
  EXPECT_LT(reads.take(), 100u) << "a priced halt";
}

TEST_F(SignalRegistryChain, AdmissionRefusesAMalformedSignalRecord) {
  // The check runs at admission too, before any action: nothing of the transaction is applied.
  const Balance before = balance(gov());
  // The transfer comes first on purpose: if actions ran before the record was checked, its 5
  // velkins would already have left the balance compared at the end. The payload 0100 is two
  // bytes, one short of the three that hold a version and a kind.
  EXPECT_EQ(outcome(send(gov(), {transfer(keys[1].id, 5), record("signal", "signal:sample", "0100")})),
            "signal: envelope shorter than its version and kind");
  EXPECT_EQ(outcome(send(gov(), {record("signal", "signal:register", "010007")})),
            "feature not active: signal kind `register` (7) is reserved and not active");
  EXPECT_EQ(balance(gov()), before);
}

// ---- the registry itself, at exact chain times and over long histories

struct SignalRegistryStore : SignalRegistryDb {
  Bytes32 entry = id32(0xE1);
  // This is a template in memory and is not in the store until a test plants it. Tests may copy
  // and alter it first, as the revision test does.
  sigrec::SignalEntry e = entry_from(hourly_protocol_add("ltc.usdc"), 0);
};

TEST_F(SignalRegistryStore, ASampleIsTakenFromItsSlotsCloseToItsDeadline) {
  plant_binding(entry, e, std::nullopt);
  const auto original = [&](Timestamp at, std::uint64_t slot = 10, i128 value = 5) {
    // Passing false leaves the returned writes unapplied, so the same slot can be asked about
    // again and again. If they were applied, the second accepted sample would fail because an
    // original already exists.
    return ask(sg::Sample{entry, 1, slot, value, false}, context(at, publisher_id), false);
  };
  // Hourly slots, 900 s to post: slot 10 closes at 39,600, its deadline is 40,500.
  EXPECT_EQ(original(39'599), "signal: slot 10 has not ended: it closes at 39600, chain_now is 39599");
  EXPECT_EQ(original(39'600), "ok");
  EXPECT_EQ(original(40'500), "ok");
  EXPECT_EQ(original(40'501), "signal: slot 10's deadline 40500 has passed: chain_now is 40501");
  EXPECT_EQ(original(39'600, 10, 1), "ok") << "valid_min is admitted";
  EXPECT_EQ(original(39'600, 10, 1'000'000), "ok") << "valid_max is admitted";
  EXPECT_EQ(original(39'600, 10, 0), "signal: value 0 is outside [1, 1000000]");
  // Both values would overflow while the close is computed. For the largest slot, adding one wraps
  // to zero; for the largest divided by 3,600, the slot itself fits but (slot + 1) * 3,600 does
  // not. Without the range check, a wrapped close could look long past.
  EXPECT_EQ(original(39'600, std::numeric_limits<std::uint64_t>::max()), "signal: slot is out of range");
  EXPECT_EQ(original(39'600, std::numeric_limits<std::uint64_t>::max() / 3'600), "signal: slot is out of range");
  sg::SignalRegistryResult result;
  ASSERT_EQ(ask(sg::Sample{entry, 1, 10, 5, false}, context(39'600, publisher_id), false, &result), "ok");
  EXPECT_TRUE(result.priced);
  ASSERT_EQ(result.writes.size(), 1u);
  EXPECT_EQ(result.writes[0].value.size(), 62u);
  EXPECT_FALSE(db->get_meta(sigrec::signal_sample_key(entry, publisher_id, 10)).value()) << "the registry writes nothing";
}

TEST_F(SignalRegistryStore, ASlotKeepsItsOriginalAndAtMost9999Corrections) {
  plant_binding(entry, e, std::nullopt);
  const auto post = [&](bool correction) {
    // Writes are applied here, unlike in the previous test, because each step depends on the
    // original and the counter left by the one before.
    return ask(sg::Sample{entry, 1, 10, 7, correction}, context(39'700, publisher_id));
  };
  EXPECT_EQ(post(true), "signal: no original sample for slot 10 to correct");
  ASSERT_EQ(post(false), "ok");
  ASSERT_EQ(post(true), "ok");
  EXPECT_TRUE(db->get_meta(sigrec::signal_correction_key(entry, publisher_id, 10, 1)).value());
  // Setting the counter to 9,998 stands in for thousands of posts. The next correction takes
  // 9,999, the largest number that fits the key's four digits, and the one after it must be
  // refused.
  meta_bytes(sigrec::signal_correction_seq_key(entry, publisher_id, 10), sigrec::encode_counter_u64(9'998));
  ASSERT_EQ(post(true), "ok") << "the 9,999th";
  const std::string last = sigrec::signal_correction_key(entry, publisher_id, 10, 9'999);
  EXPECT_TRUE(last.ends_with(":00000000000000000010:9999")) << last;
  EXPECT_TRUE(db->get_meta(last).value());
  EXPECT_EQ(post(true), "signal: the slot's corrections are exhausted");
  // A damaged counter stops the post with a storage error. Reading it as zero would restart the
  // numbering at 1 and overwrite an existing correction.
  meta_bytes(sigrec::signal_correction_seq_key(entry, publisher_id, 10), Bytes{1, 2, 3});
  EXPECT_EQ(post(true), "storage error: signal state " + sigrec::signal_correction_seq_key(entry, publisher_id, 10) +
                            ": counter is not 8 bytes");
}

TEST_F(SignalRegistryStore, RevisionsGrowTheEntryUntilItsEncodingIsFull) {
  // A one-byte name and no quantity or provider: 91 bytes and 12 per revision.
  sigrec::SignalEntry small = e;
  small.name.text = "a";
  small.quantity.text.clear();
  small.provider.text.clear();
  small.schema_history.clear();
  // The history is built directly, just below the limit, with one revision left to add.
  for (std::uint32_t rev = 1; rev <= 5'452; ++rev) small.schema_history.push_back({rev, 0});
  small.schema_rev = 5'452;
  plant(sigrec::signal_entry_key(entry), small);
  ASSERT_EQ(ask(sg::ProtocolRevise{entry, 5'453}, context(500, publisher_id)), "ok");
  auto stored = db->get_meta(sigrec::signal_entry_key(entry));
  ASSERT_TRUE(stored && *stored);
  // The stored size is 2 + 91 + 65,436 = 65,529 bytes. One more revision would make it 65,541,
  // which the encoder refuses.
  EXPECT_EQ((*stored)->size(), 2u + 91 + 12 * 5'453);
  EXPECT_EQ(ask(sg::ProtocolRevise{entry, 5'454}, context(600, publisher_id)),
            "serialization error: signal encoding: the size limit has been reached");
  small.schema_rev = std::numeric_limits<std::uint32_t>::max();
  // Cutting the history to one element makes the entry small again, so the size limit cannot be
  // what refuses it. Revision 2 is not current + 1 either, so the answer also shows that
  // exhaustion is checked before that comparison, where adding one to the maximum would wrap to
  // zero.
  small.schema_history.resize(1);
  plant(sigrec::signal_entry_key(entry), small);
  EXPECT_EQ(ask(sg::ProtocolRevise{entry, 2}, context(700, publisher_id)), "signal: schema_rev is exhausted");
}

TEST_F(SignalRegistryStore, BindRefusalsInTheirOrder) {
  // The entry is planted without a binding, and the refused asks leave the store alone, so the
  // same lock is still unused when the accepted bind comes.
  plant(sigrec::signal_entry_key(entry), e);
  Bytes32 lock_id = id32(0x71);
  put_lock(lock_of(lock_id, publisher_id, publisher_key));
  auto bind_ctx = [&](bool backs_namespace, std::uint64_t horizon) {
    sg::SignalContext c = context(1'000, publisher_id);
    c.deposit_backs_namespace = backs_namespace;
    c.horizon_secs = horizon;
    return c;
  };
  EXPECT_EQ(ask(sg::Bind{id32(0xE2), lock_id, std::nullopt}, bind_ctx(false, 0), false), "signal: no such entry");
  EXPECT_EQ(ask(sg::Bind{entry, lock_id, std::nullopt}, bind_ctx(true, 0), false),
            "signal: this deposit lock already backs a namespace registration");
  // Now, the horizon and the 48-hour lifetime still fit an unsigned 64-bit sum, so the refusal
  // shows that the limit is tighter than unsigned wraparound.
  EXPECT_EQ(ask(sg::Bind{entry, lock_id, std::nullopt}, bind_ctx(false, std::uint64_t{1} << 63), false),
            "signal: deposit horizon overflows");
  // The horizon is the governed deed horizon and the entry's lifetime past now: the lock must
  // not unlock before it.
  const std::uint64_t room = 1'000'000'000 - 1'000 - 48 * 3'600;
  EXPECT_EQ(ask(sg::Bind{entry, lock_id, std::nullopt}, bind_ctx(false, room + 1), false),
            "signal: deposit lock unlocks at 1000000000, before the 1000000001 it must cover");
  sg::SignalRegistryResult result;
  ASSERT_EQ(ask(sg::Bind{entry, lock_id, std::nullopt}, bind_ctx(false, room), true, &result), "ok");
  EXPECT_FALSE(result.priced);
  ASSERT_EQ(result.writes.size(), 3u);
  EXPECT_EQ(result.writes[1].value.size(), 66u);
  // Halted or not, a lock that once backed a binding backs no other.
  plant(sigrec::signal_entry_key(id32(0xE2)), e);
  // The horizon is back to zero and the second entry exists, so nothing but the earlier use of the
  // lock stands in the way.
  EXPECT_EQ(ask(sg::Bind{id32(0xE2), lock_id, std::nullopt}, bind_ctx(false, 0), false),
            "signal: this deposit lock already backs a binding");
}

TEST_F(SignalRegistryStore, HaltsAndResumesByWhomAndHowOften) {
  const AccountId guardian = acct(0x22), stranger = acct(0x23);
  plant_binding(entry, e, guardian);
  // The same publisher gets a second binding with no guardian and its own lock, to show that a
  // guardian's power is tied to one binding and does not extend to the publisher's others.
  plant_binding(id32(0xE2), e, std::nullopt, 0x72);
  const sg::BindingRef ref{entry, publisher_id};
  auto halt = [&](const AccountId& by, Timestamp at, const sg::BindingRef& r) {
    return ask(sg::Halt{r}, context(at, by));
  };
  auto resume = [&](const AccountId& by, Timestamp at, const sg::BindingRef& r) {
    return ask(sg::Resume{r}, context(at, by));
  };
  const std::string who_halts = "signal: only the publisher or its guardian may halt a binding";
  EXPECT_EQ(halt(stranger, 3'600, ref), who_halts);
  EXPECT_EQ(halt(stranger, 3'600, {id32(0xE2), publisher_id}), who_halts);
  EXPECT_EQ(halt(guardian, 3'600, {id32(0xE2), publisher_id}), who_halts) << "another binding's guardian";
  EXPECT_EQ(halt(publisher_id, 3'600, {id32(0xE3), publisher_id}), "signal: no such binding");
  EXPECT_EQ(resume(publisher_id, 3'600, ref), "signal: the binding is not halted");

  sg::SignalRegistryResult result;
  ASSERT_EQ(ask(sg::Halt{ref}, context(3'600, guardian), true, &result), "ok");
  EXPECT_TRUE(result.priced);
  EXPECT_EQ(result.writes.size(), 6u);
  EXPECT_EQ(halt(guardian, 3'601, ref), "signal: the binding is already halted");
  EXPECT_EQ(halt(publisher_id, 3'601, ref), "signal: the binding is already halted");
  EXPECT_EQ(resume(guardian, 3'601, ref), "signal: only the publisher may resume a binding; a guardian may only halt");
  // Slot 0 closed at 3,600 and can be posted until 4,500, so the halt alone blocks this sample.
  // The same sample is accepted one second after the resume.
  EXPECT_EQ(ask(sg::Sample{entry, 1, 0, 5, false}, context(3'602, publisher_id), false), "signal: the binding is halted");
  ASSERT_EQ(resume(publisher_id, 3'602, ref), "ok");
  EXPECT_EQ(ask(sg::Sample{entry, 1, 0, 5, false}, context(3'603, publisher_id), false), "ok");
  // Two changes in slot 1; the third waits for slot 2.
  EXPECT_EQ(halt(publisher_id, 7'199, ref), "signal: a binding records at most 2 halts and resumes per slot");
  ASSERT_EQ(halt(publisher_id, 7'200, ref), "ok");
  auto window = sigrec::load_health_window(*db, sigrec::signal_health_window_key(entry, publisher_id));
  ASSERT_TRUE(window && *window);
  EXPECT_EQ(**window, (sigrec::HealthWindow{2, 1}));
  EXPECT_EQ(db->get_meta(sigrec::signal_health_window_key(entry, publisher_id)).value()->size(), 11u);
  // The third health record is the halt at 7,200, which shows that the refused halts and resumes
  // in between used up no numbers.
  auto third = sigrec::load_health_record(*db, entry, publisher_id, 3);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(**third, (sigrec::HealthRecord{true, 7'200}));
  auto events = sigrec::read_counter_u64(*db, sigrec::signal_event_seq_key(entry, publisher_id));
  ASSERT_TRUE(events);
  EXPECT_EQ(*events, 3u);
  EXPECT_EQ(db->get_meta(sigrec::signal_event_key(entry, publisher_id, 2)).value(),
            *sigrec::encode_signal_value(sigrec::SignalEvent{2, 3'602}));
  // The binding is halted at this point and the publisher is the one asking, so the negative time
  // is the only fault in this resume.
  EXPECT_EQ(resume(publisher_id, -1, ref), "signal: negative chain time");
}

// ---- a deposit lock an earlier action of the same transaction listed

// The lock's own verb first, then the record that leans on it as a deposit, in one signed
// transaction: the record sees the lock as the listing left it, never the Pending row under it.
struct FamilyFaultsDepositInTransaction : SignalChainWorld {
  // Stores a full deposit that can be both listed for sale and used for a binding. It unlocks
  // 40,000,000 seconds after genesis, late enough for the bind below to accept it.
  Bytes32 sellable_deposit(std::uint8_t tag) {
    records::TimeLockContract l = bond_lock(publisher(), 100'000'000, tag, kGenesisTs + 40'000'000);
    l.transferable = transfer_flag::Free{};
    store_lock(l);
    return l.id.bytes;
  }
  static Action sell(const Bytes32& lock) { return Action(TimeLockSell{TimeLockId{TxId{lock}}, 50'000}); }
};

TEST_F(FamilyFaultsDepositInTransaction, AListedDepositBacksNeitherABindingNorASample) {
  const Bytes32 entry = declare("ltc.usdc");
  const Bytes32 listed = sellable_deposit(1);
  // Actions apply in order, so the bind sees the lock as already listed. In the opposite order the
  // lock would still be Pending when the bind looked at it.
  EXPECT_EQ(outcome(send(publisher(), {sell(listed), signal_action(sg::Bind{entry, listed, std::nullopt})})),
            "signal: deposit lock is not Pending");
  // Neither the binding nor the mark on the deposit may remain, or a refused transaction would use
  // up the lock for good.
  EXPECT_FALSE(meta_raw(sigrec::signal_bind_key(entry, publisher().id)));
  EXPECT_FALSE(meta_raw(sigrec::signal_deposit_used_key(listed)));

  const Bytes32 sampled = declare("btc.usdc");
  const Bytes32 bound = sellable_deposit(2);
  ASSERT_EQ(outcome(post(publisher(), sg::Bind{sampled, bound, std::nullopt})), "ok");
  const std::uint64_t slot = static_cast<std::uint64_t>(now) / 3'600 + 2;
  const Timestamp close = static_cast<Timestamp>((slot + 1) * 3'600);
  // This bind was accepted earlier, while the lock was Pending, so the refusal shows that a sample
  // checks the deposit again and does not rely on the check made at binding. The time is inside
  // the posting window, which rules out the slot as the cause.
  EXPECT_EQ(outcome(send_at(publisher(), {sell(bound), signal_action(sg::Sample{sampled, 1, slot, 42, false})},
                            close + 10)),
            "signal: deposit lock is not Pending");
  EXPECT_FALSE(meta_raw(sigrec::signal_sample_key(sampled, publisher().id, slot)));
  for (const Bytes32& id : {listed, bound}) {
    auto l = state::get_timelock(*w.db, id);
    ASSERT_TRUE(l && *l);
    EXPECT_TRUE(std::holds_alternative<records::timelock_status::Pending>((*l)->status)) << "the refusal undid the listing";
  }
}

}  // namespace
}  // namespace signal_registry_cases
}  // namespace tesmir::engine::testing
