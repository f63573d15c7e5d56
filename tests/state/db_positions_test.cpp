// The account-position index: the writer guard, the hook that files one record and the
// rebuild at open.
#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "support/store_test_hooks.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;

// Checks the index that lists record keys by owning account, along with the strict walks over time
// locks and conditionals. The helpers build records whose ids and owners are one repeated byte,
// then write each row the way a store would: take the writer guard, change the tree through the
// journal, and pass the same key and value to the index hook. The tests then read back through
// account_positions, or call decode_position_record directly to see why a row cannot be filed. Raw
// inserts skip both guard and hook, so rows written that way reach the index only at the next
// open.
records::TypeKRecord send(std::uint8_t id, std::uint8_t sender) {
  records::TypeKRecord r;
  r.record_id.fill(id);
  r.sender.bytes.fill(sender);
  r.recipient.bytes.fill(0xEE);
  r.amount_velkins = 5;
  return r;
}
// acct(7) equals the sender that send(1, 7) sets, since both repeat the same byte 32 times;
// lookups in the tests rely on this match.
AccountId acct(std::uint8_t n) {
  AccountId a;
  a.bytes.fill(n);
  return a;
}

// A writer of a position-bearing record, as the record stores do it.
void write_send(StateDb& db, const Bytes& key, const std::optional<Bytes>& value) {
  // The guard lives until the helper returns, so the row and its index entry change under one
  // hold. A failed ASSERT leaves only this helper; the calling test carries on.
  auto g = db.lock_position_writer();
  ASSERT_TRUE(g);
  ASSERT_TRUE(value ? db.journaled_put(Tree::type_k_pending_sends, key, *value)
                    : db.journaled_remove(Tree::type_k_pending_sends, key));
  // An absent value reports a removal. The hook is told the key but not the previous sender, and
  // the row has already been replaced or removed by the time it runs.
  ASSERT_TRUE(db.update_position_index("type_k_pending_sends", key, value));
}

TEST(StateDbPositions, KindsComeFromTreeAndKey) {
  EXPECT_EQ(position_kind("timelocks", v("x")), PositionKind::TimeLock);
  EXPECT_EQ(position_kind("conditionals", {}), PositionKind::Conditional);
  EXPECT_EQ(position_kind("type_k_pending_sends", {}), PositionKind::TypeKPendingSend);
  // The prefix alone decides the kind: "ab" is no valid pair of ids, yet the key still counts as a
  // deed. Its shape is judged later, by decode_position_record.
  EXPECT_EQ(position_kind("meta", v("native_reference_m4:deed:ab")), PositionKind::NativeReferenceDeed);
  EXPECT_EQ(position_kind("meta", v("native_reference_m4:horizon_floor")), std::nullopt);
  EXPECT_EQ(position_kind("accounts", {}), std::nullopt);
}

TEST(StateDbPositions, HookFilesMovesAndRemoves) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // Thirty-two bytes of 1, equal to the record id that send(1, ...) fills in; a record is filed
  // only when the two agree.
  const Bytes key(32, 1);
  write_send(*db, key, records::encode_type_k_record(send(1, 7)));
  EXPECT_EQ(db->account_positions(PositionKind::TypeKPendingSend, acct(7)).value(), std::vector<Bytes>{key});
  write_send(*db, key, records::encode_type_k_record(send(1, 7)));  // same sender: no change
  write_send(*db, key, records::encode_type_k_record(send(1, 8)));  // moves to the new sender
  EXPECT_TRUE(db->account_positions(PositionKind::TypeKPendingSend, acct(7)).value().empty());
  EXPECT_EQ(db->account_positions(PositionKind::TypeKPendingSend, acct(8)).value(), std::vector<Bytes>{key});
  write_send(*db, key, std::nullopt);
  EXPECT_TRUE(db->account_positions(PositionKind::TypeKPendingSend, acct(8)).value().empty());

  // A record whose id differs from its key is unfilable, the writer still succeeds, and the
  // kind's readers answer "unavailable" rather than a list that may be short.
  const Bytes other(32, 2);
  // The key is all 2s and the record id all 3s. One such row makes the whole kind unreadable, for
  // accounts it does not concern as well, because its owner cannot be trusted to be known.
  write_send(*db, other, records::encode_type_k_record(send(3, 8)));
  EXPECT_EQ(err(db->account_positions(PositionKind::TypeKPendingSend, acct(8)).error()),
            "storage error: account positions unavailable: malformed canonical position record");
  write_send(*db, other, records::encode_type_k_record(send(2, 8)));  // repaired
  EXPECT_EQ(db->account_positions(PositionKind::TypeKPendingSend, acct(8)).value(), std::vector<Bytes>{other});

  // Writes elsewhere take no index lock: they succeed even with the index poisoned.
  StoreTestHooks::poison_lock(*db, StoreTestHooks::Lock::PositionIndex);
  // This key lies in the meta tree but has no position kind, so put_meta never needs the poisoned
  // lock.
  EXPECT_TRUE(db->put_meta("native_reference_m4:horizon_floor", v("1")));
  EXPECT_TRUE(db->update_position_index("accounts", Bytes(32, 1), Bytes{1}));
  EXPECT_EQ(err(db->update_position_index("type_k_pending_sends", key, std::nullopt).error()),
            "storage error: position index mutex poisoned");
  // The deed write is journaled and stored, then its index update fails.
  EXPECT_EQ(err(db->put_meta("native_reference_m4:deed:x", v("1")).error()),
            "storage error: position index mutex poisoned");
  // An error from put_meta therefore does not prove that nothing was stored: here the row is
  // present although the call failed.
  EXPECT_EQ(*db->get_meta("native_reference_m4:deed:x").value(), b("1"));
}

TEST(StateDbPositions, DeedKeysMustNameTwoIds) {
  const std::string hex64(64, 'a');
  for (const std::string& bad : {std::string("native_reference_m4:deed:") + hex64,              // no colon
                                 std::string("native_reference_m4:deed:") + std::string(63, 'a') + ":" + hex64,
                                 std::string("native_reference_m4:deed:") + hex64 + ":" + hex64 + ":"}) {
    // The one-byte value is no deed state, yet the error is about identity, so the key's shape is
    // checked before the value is decoded. The third key fails on its trailing colon alone.
    auto r = decode_position_record(PositionKind::NativeReferenceDeed, v(bad), Bytes{1});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(err(r.error()), "storage error: position record identity differs from its stored key") << bad;
  }
  // No value means no position, which is a success holding nullopt. An empty Bytes, as in the next
  // check, is a value that is present but has no content.
  EXPECT_EQ(decode_position_record(PositionKind::TypeKPendingSend, Bytes(32, 1), std::nullopt).value(), std::nullopt);
  EXPECT_EQ(err(decode_position_record(PositionKind::TypeKPendingSend, Bytes(31, 1), Bytes{}).error()),
            "storage error: Type-K record key must be exactly 32 bytes");
}

TEST(StateDbPositions, ReadersSeeWritersAndRebuildAtOpen) {
  TempDir tmp;
  {
    auto db = open_ok(tmp.path);
    const auto gen = db->write_generation();
    {
      // The inner scope matters: the guard has to be released before the checks below expect a
      // clean index and the final generation.
      auto g = db->lock_position_writer();
      EXPECT_TRUE(db->positions_dirty());
      // Taking the guard advances the generation by 2 and releasing it by 2 more, so one guarded
      // section with no writes ends at gen + 4.
      EXPECT_EQ(db->write_generation(), gen + 2);
      // A reader is refused at once instead of waiting. Waiting would hang here, as this same
      // thread holds the guard.
      EXPECT_EQ(err(db->account_positions(PositionKind::TypeKPendingSend, acct(1)).error()),
                "storage error: account positions BUSY: indexed write in progress");
    }
    EXPECT_FALSE(db->positions_dirty());
    EXPECT_EQ(db->write_generation(), gen + 4);
    // Rows written behind the hook's back are found by the rebuild at the next open.
    ASSERT_TRUE(raw_store(*db).insert(Tree::type_k_pending_sends, Bytes(32, 4), records::encode_type_k_record(send(4, 1))));
    ASSERT_TRUE(raw_store(*db).insert(Tree::type_k_pending_sends, Bytes(32, 5), records::encode_type_k_record(send(5, 1))));
    // The rows are in the tree but the answer is still empty, which shows that readers consult the
    // index and do not scan.
    EXPECT_TRUE(db->account_positions(PositionKind::TypeKPendingSend, acct(1)).value().empty());
    // Kept to the end of this scope because every later guarded write on this handle fails. The
    // poison sits in the in-memory lock, so the reopened database below is not affected.
    StoreTestHooks::poison_lock(*db, StoreTestHooks::Lock::PositionWriter);
    EXPECT_EQ(err(db->lock_position_writer().error()), "storage error: position writer mutex poisoned");
    EXPECT_EQ(err(db->put_meta("native_reference_m4:deed:y", v("1")).error()),
              "storage error: position writer mutex poisoned");
    EXPECT_FALSE(db->get_meta("native_reference_m4:deed:y").value());  // nothing written
    // No bracket was opened in this test, yet the error is the mutex's: rollback asks for the
    // writer lock first.
    EXPECT_EQ(err(db->rollback_atomic().error()), "storage error: position writer mutex poisoned");
  }
  auto db = open_ok(tmp.path);
  // Both rows belong to sender 1 and come back in key order, 4 before 5.
  EXPECT_EQ(db->account_positions(PositionKind::TypeKPendingSend, acct(1)).value(),
            (std::vector<Bytes>{Bytes(32, 4), Bytes(32, 5)}));
}

TEST(StateDbPositions, RollbackRefilesRestoredRecords) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const Bytes key(32, 1);
  write_send(*db, key, records::encode_type_k_record(send(1, 7)));
  ASSERT_TRUE(db->begin_atomic());
  // Inside the bracket key 1 moves from account 7 to 8, and the next line adds key 2 for account
  // 8. Rollback must undo both kinds of change: refile key 1 under 7 and leave 8 with nothing.
  write_send(*db, key, records::encode_type_k_record(send(1, 8)));
  write_send(*db, Bytes(32, 2), records::encode_type_k_record(send(2, 8)));
  ASSERT_TRUE(db->rollback_atomic());
  EXPECT_EQ(db->account_positions(PositionKind::TypeKPendingSend, acct(7)).value(), std::vector<Bytes>{key});
  EXPECT_TRUE(db->account_positions(PositionKind::TypeKPendingSend, acct(8)).value().empty());
}

records::TimeLockContract lock(std::uint8_t id, std::uint8_t sender) {
  records::TimeLockContract c;
  c.id.bytes.fill(id);
  c.sender.bytes.fill(sender);
  return c;
}

// The hook as every positional writer calls it, for any kind.
void write_row(StateDb& db, Tree t, ByteView key, const std::optional<Bytes>& value) {
  auto g = db.lock_position_writer();
  ASSERT_TRUE(g);
  ASSERT_TRUE(value ? db.journaled_put(t, key, *value) : db.journaled_remove(t, key));
  // The name is derived from the same enum value used for the write, so the row and the index
  // update cannot refer to different trees.
  ASSERT_TRUE(db.update_position_index(tree_name(t), key, value));
}

TEST(StateDbPositions, LocksConditionalsAndDeedsAreFiled) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  const Bytes k1(32, 1);
  write_row(*db, Tree::timelocks, k1, records::encode_timelock_contract(lock(1, 7)));
  // Writing the same record twice must leave a single entry, not list k1 two times.
  write_row(*db, Tree::timelocks, k1, records::encode_timelock_contract(lock(1, 7)));
  EXPECT_EQ(db->account_positions(PositionKind::TimeLock, acct(7)).value(), std::vector<Bytes>{k1});
  write_row(*db, Tree::timelocks, k1, records::encode_timelock_contract(lock(1, 8)));
  EXPECT_TRUE(db->account_positions(PositionKind::TimeLock, acct(7)).value().empty());
  EXPECT_EQ(db->account_positions(PositionKind::TimeLock, acct(8)).value(), std::vector<Bytes>{k1});
  // An id that differs from its key: unfilable, the write itself succeeds.
  EXPECT_EQ(err(decode_position_record(PositionKind::TimeLock, Bytes(32, 2),
                                       records::encode_timelock_contract(lock(3, 8)))
                    .error()),
            "storage error: position record identity differs from its stored key");
  // The key is well formed here, so decoding the two-byte value is what fails, and the error kind
  // is Serialization, not the storage error for a mismatched identity.
  EXPECT_TRUE(decode_position_record(PositionKind::TimeLock, k1, Bytes{1, 2}).error().is(ErrorKind::Serialization));

  records::ConditionalRecord c;
  c.type_v_id.fill(5);
  c.sender_pubkey = Bytes(1312, 4);
  // A conditional holds the sender's public key, not an account id, so its owner is the BLAKE3
  // hash of that key.
  const AccountId sender{crypto::blake3(c.sender_pubkey)};
  const Bytes k5(32, 5);
  write_row(*db, Tree::conditionals, k5, records::encode_conditional_record(c));
  EXPECT_EQ(db->account_positions(PositionKind::Conditional, sender).value(), std::vector<Bytes>{k5});
  write_row(*db, Tree::conditionals, k5, std::nullopt);
  EXPECT_TRUE(db->account_positions(PositionKind::Conditional, sender).value().empty());

  records::DeedStateM4 d;
  d.mandate.chain_domain.fill(0xC1);
  d.mandate.grantor.bytes.fill(0x11);
  d.mandate.beneficiary.bytes.fill(0x22);
  Bytes32 deed_id;
  deed_id.fill(0xD1);
  // The key joins the chain domain, which the record also carries, with the deed id. The domain in
  // the key must match the one in the record, as the check with 0xC2 further down shows.
  const std::string key = records::deed_state_m4_key(d.mandate.chain_domain, deed_id);
  auto bytes = records::encode_deed_state_m4(d);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // No guard or hook call is needed around this: put_meta takes the writer lock and updates the
  // index itself for deed keys.
  ASSERT_TRUE(db->put_meta(key, *bytes));
  // Deeds are filed under the beneficiary, and the listed position is the full text of the meta
  // key as bytes.
  EXPECT_EQ(db->account_positions(PositionKind::NativeReferenceDeed, d.mandate.beneficiary).value(),
            std::vector<Bytes>{b(key)});
  // The same state under another chain's key does not belong there.
  Bytes32 other_chain;
  other_chain.fill(0xC2);
  EXPECT_EQ(err(decode_position_record(PositionKind::NativeReferenceDeed,
                                       v(records::deed_state_m4_key(other_chain, deed_id)), *bytes)
                    .error()),
            "storage error: position record identity differs from its stored key");
  ASSERT_TRUE(db->remove_meta(key));
  EXPECT_TRUE(db->account_positions(PositionKind::NativeReferenceDeed, d.mandate.beneficiary).value().empty());
}

TEST(StateDbWalks, TimelockAndConditionalWalksAreStrict) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  EXPECT_TRUE(state::iter_all_timelocks(*db).value().empty());
  EXPECT_TRUE(state::iter_all_conditionals(*db).value().empty());
  // Inserted as 3 then 1, so the order checked below comes from the keys and not from insertion.
  for (std::uint8_t n : {3, 1})
    ASSERT_TRUE(raw_store(*db).insert(Tree::timelocks, Bytes(32, n), records::encode_timelock_contract(lock(n, n))));
  auto all = state::iter_all_timelocks(*db).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], lock(1, 1));  // key order
  EXPECT_EQ(all[1], lock(3, 3));
  // The damaged row sorts between the two good ones. The walk must fail as a whole, neither
  // skipping it nor returning the part read before it.
  ASSERT_TRUE(raw_store(*db).insert(Tree::timelocks, Bytes(32, 2), Bytes{1, 2, 3}));
  auto bad = state::iter_all_timelocks(*db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(err(bad.error()),
            "serialization error: timelock record " + crypto::hex_encode(Bytes(32, 2)) +
                " is undecodable (3 bytes): io error: unexpected end of file. This row is counted by the "
                "conservation walk, so it refuses every apply until it is readable.");
  ASSERT_TRUE(raw_store(*db).insert(Tree::conditionals, Bytes(32, 1), Bytes{9}));
  EXPECT_TRUE(state::iter_all_conditionals(*db).error().is(ErrorKind::Serialization));
}

}  // namespace
}  // namespace tesmir::state
