// The account reads over a real state database: the view's figures, the refusals and their
// exact texts, and the committed-read guard.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc {
namespace {

using test::filled_id;

// Sets up rows in the fixture's database, runs the account reads on it and compares figures, JSON
// text and errors exactly. Well-formed rows go in through put_account, put_lock, put_type_k,
// put_tip and store; rows that are malformed or stored under the wrong key go straight into the
// raw store. The reads get_balance, get_account and list_accounts are then called on *db, mostly
// without a guard. Only the last error test goes through under_committed_read. Several tests check
// the listing against the single read, so the two must change together.
class AccountReads : public test::ReadsDb {};

// The body under the committed-read guard, as the method frame runs it.
template <class F>
auto under_committed_read(state::StateDb& db, F&& body) -> decltype(body()) {
  // The guard's callback yields only an int, so the body's own result leaves through this
  // optional. A failing body still returns 0 to the guard, which keeps its error apart from a
  // refusal by the guard.
  std::optional<decltype(body())> out;
  auto g = db.committed_read<int>([&]() -> Result<int> {
    out.emplace(body());
    return 0;
  });
  // This test must come before out is read: a refused guard may not have run the body, leaving out
  // empty. The body's type must be a Result, or std::unexpected could not convert to it.
  if (!g) return std::unexpected(read_internal(g.error()));
  return std::move(*out);
}

TEST_F(AccountReads, UnknownAndMalformedIds) {
  const std::string unknown = filled_id(5).to_b58();
  // A well-formed id with no record is an answer, not an error: the balance is the text "0" and
  // the account is an empty optional.
  EXPECT_EQ(get_balance(*db, unknown).value(), "0");
  EXPECT_EQ(get_account(*db, unknown).value(), std::nullopt);

  const std::string too_small = "invalid account id: buffer provided to decode base58 encoded string into was too small";
  // Each leading '1' in base58 stands for one zero byte, so thirty-one of them decode to 31 bytes,
  // one short of an id. '0' is outside the base58 alphabet, so it is named at byte 0. In the last
  // row the two ASCII letters fill bytes 0 and 1, which puts the two-byte character at byte 2.
  const std::pair<std::string, std::string> bad[] = {
      {"", too_small},
      {"1111111111111111111111111111111", too_small},  // 31 bytes
      {"0OIl", "invalid account id: provided string contained invalid character '0' at byte 0"},
      {"ab\xc3\xa9", "invalid account id: provided string contained non-ascii character starting at byte 2"},
  };
  for (const auto& [text, message] : bad) {
    // Both reads must refuse the same text in the same words, so a change to id parsing in one of
    // them shows here.
    for (const auto& e : {get_balance(*db, text).error(), get_account(*db, text).error()}) {
      EXPECT_EQ(e.code, -32602) << text;
      EXPECT_EQ(e.message, message) << text;
      EXPECT_FALSE(e.data);
    }
  }
}

TEST_F(AccountReads, ViewFigures) {
  const AccountId id = filled_id(1);
  // One velkin short of 2,000,000, so the whole-unit figure must round down: 1,999,999 / 1,000,000
  // gives balance_qv 1.
  records::Account a = put_account(id, 1'999'999, 7);
  a.savings_lock = records::SavingsLock{};
  a.savings_lock->mint_authority_pledged_velkins = 3'000'000;
  a.savings_lock->shared_yield_velkins = 500'000;
  a.lock_marker = Bytes{2};  // neither 0 nor 1: unreadable, so shown as locked
  a.incoming_locks_count = 9;  // stored counters are shown as stored
  a.total_locked_incoming_velkins = 123;
  // A single key that hashes to the id: the key is shown.
  const Bytes key(16, 0x42);
  const auto hashed = crypto::blake3(key);
  AccountId keyed;
  std::copy(hashed.begin(), hashed.end(), keyed.bytes.begin());
  store(a);
  // The copy keeps the figures of a but has its own id and key, so it lands in a second row and
  // leaves the first as it was.
  records::Account k = a;
  k.account_id = keyed;
  k.auth_policy = auth_policy::SingleSig{key};
  store(k);

  // Only the first two locks count for id: 1,000,000 + 2,000,000 = 3,000,000 velkins, shown as 3
  // whole units.
  put_lock(0x10, id, 1'000'000, true);
  put_lock(0x11, id, 2'000'000, true);
  put_lock(0x12, id, 4'000'000, false);           // not pending: not counted
  put_lock(0x13, filled_id(2), 8'000'000, true);  // another sender
  // The 2,500,000 sent by id rounds down to 2 whole units. The send of 1 belongs to another sender
  // and must not appear in the list.
  put_type_k(0x20, id, 2'500'000);
  put_type_k(0x21, filled_id(2), 1);
  // With tips at depths 3 and 9 the view must give the greater, whichever is stored last.
  put_tip(0xa1, 3);
  put_tip(0xa2, 9);

  // The outer value() opens the Result, the inner one the optional that is empty for an unknown
  // account.
  const auto view = get_account(*db, id.to_b58()).value().value();
  EXPECT_EQ(view.balance_velkins, 1'999'999u);
  EXPECT_EQ(view.balance_qv, 1u);
  EXPECT_EQ(view.nonce, 7u);
  EXPECT_EQ(view.locked_velkins, 3'000'000u);
  EXPECT_EQ(view.locked_qv, 3u);
  EXPECT_TRUE(view.savings_lock_present);
  // Principal and yield added: 3,000,000 + 500,000.
  EXPECT_EQ(view.savings_velkins, 3'500'000u);
  EXPECT_TRUE(view.spend_locked);
  EXPECT_EQ(view.incoming_locks_count, 9u);
  EXPECT_EQ(view.incoming_locked_velkins, 123u);
  EXPECT_EQ(view.tip_height, 9u);
  // Asserted rather than expected, because the next check indexes the first element.
  ASSERT_EQ(view.type_k_pending_sends.size(), 1u);
  EXPECT_EQ(view.type_k_pending_sends[0].amount_velkins, 2'500'000u);
  EXPECT_EQ(view.type_k_pending_out_qv, 2u);
  // The policy's key does not hash to this id.
  EXPECT_FALSE(view.public_key);
  EXPECT_EQ(get_account(*db, keyed.to_b58()).value()->public_key, json::HexBytes{key});

  // A multi-signature account never shows a key.
  records::Account multi = k;
  // The one key held is the same key that does hash to this id, so it is the kind of policy that
  // hides it, not a mismatch.
  multi.auth_policy = auth_policy::MultiSig{1, 1, {key}};
  store(multi);
  EXPECT_FALSE(get_account(*db, keyed.to_b58()).value()->public_key);

  EXPECT_EQ(get_balance(*db, id.to_b58()).value(), "1999999");
  // Storing multi replaced the row of k, as both have the id keyed, so two accounts remain and not
  // three.
  const auto all = list_accounts(*db).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LT(all[0].account_id, all[1].account_id);  // key order
}

TEST_F(AccountReads, ListingIsTheSingleReadsOfEveryAccount) {
  for (std::uint8_t n = 1; n <= 4; ++n) put_account(filled_id(n), n * 1'000'001u, n);
  // Locks and sends of accounts 1 and 3 alternate in key order, so the listing has to gather them
  // by sender and cannot rely on neighbouring rows.
  put_lock(0x10, filled_id(1), 5, true);
  put_lock(0x11, filled_id(3), 7, true);
  put_lock(0x12, filled_id(1), 9, true);
  put_lock(0x13, filled_id(9), 11, true);  // a sender without an account
  put_type_k(0x20, filled_id(3), 13);
  put_type_k(0x21, filled_id(1), 15);
  put_type_k(0x22, filled_id(3), 17);
  put_tip(0xa1, 2);
  const auto all = list_accounts(*db).value();
  ASSERT_EQ(all.size(), 4u);
  // Comparing the encoded text covers every written member at once, so a member added to the view
  // is checked without a change here.
  for (const auto& view : all)
    EXPECT_EQ(json::encode(view), json::encode(get_account(*db, view.account_id.to_b58()).value().value()));
  // 5 + 9 for account 1 and 7 for account 3 make 21. The 11 of the sender without an account must
  // be added to no other view.
  EXPECT_EQ(all[0].locked_velkins + all[1].locked_velkins + all[2].locked_velkins + all[3].locked_velkins, 21u);

  // A listing past the response limit is refused as the frame refuses an oversized answer.
  const std::size_t one = json::encode(all[0]).size();
  // Four views of about the same length cannot fit into twice the length of one. The limit below
  // leaves 200 bytes more per view, for longer views and the separators.
  EXPECT_EQ(list_accounts(*db, 2 * one).error(), response_too_big(2 * one));
  EXPECT_TRUE(list_accounts(*db, 4 * (one + 200)).has_value());
}

TEST_F(AccountReads, WithoutSavingsOrTipsTheFiguresAreZero) {
  put_account(filled_id(1), 5);
  const auto view = get_account(*db, filled_id(1).to_b58()).value().value();
  EXPECT_FALSE(view.savings_lock_present);
  EXPECT_EQ(view.savings_principal_velkins + view.savings_realized_yield_velkins + view.savings_velkins, 0u);
  EXPECT_EQ(view.tip_height, 0u);
  EXPECT_FALSE(view.spend_locked);
}

TEST_F(AccountReads, FailuresOfTheView) {
  records::Account a = put_account(filled_id(1), 5);
  a.savings_lock = records::SavingsLock{};
  // The largest 128-bit value plus a yield of 1 is one past the range, so the view must fail
  // rather than wrap to 0.
  a.savings_lock->mint_authority_pledged_velkins = U128_MAX;
  a.savings_lock->shared_yield_velkins = 1;
  store(a);
  auto e = get_account(*db, a.account_id.to_b58()).error();
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.message, "arithmetic overflow: RPC savings principal plus realized yield would overflow");

  // Writes the account anew without the savings lock; otherwise the overflow would still be
  // reported and hide the tip's error.
  put_account(filled_id(1), 5);
  committed([&] { ASSERT_TRUE(db->add_dag_tip(TxId{Bytes32{}})); });  // a tip whose vertex is missing
  // The tip height is part of every view, so one broken tip fails the single read and the listing
  // alike.
  for (const auto& err : {get_account(*db, a.account_id.to_b58()).error(), list_accounts(*db).error()}) {
    EXPECT_EQ(err.code, -32603);
    EXPECT_EQ(err.message, "storage error: DAG tip refers to a missing vertex");
  }
}

TEST_F(AccountReads, ListingFailsAsAWholeOnOneBadRow) {
  put_account(filled_id(1), 5);
  // Goes past the record encoder to store a single byte that does not decode. Account 1 is still
  // readable, yet the listing must give an error and not a shortened list.
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::accounts, Bytes(32, 2), Bytes{9}));
  auto e = list_accounts(*db).error();
  EXPECT_EQ(e.code, -32603);
  EXPECT_TRUE(e.message.starts_with("serialization error: ")) << e.message;

  // Each bad row is removed before the next goes in, so that an error can only come from the row
  // under test.
  ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::accounts, Bytes(32, 2)));
  // A record stored under another account's key.
  records::Account moved;
  moved.account_id = filled_id(3);
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::accounts, Bytes(32, 4), records::encode_account(moved)));
  EXPECT_EQ(list_accounts(*db).error().message, "storage error: account identity differs from its stored key");
  // The single read finds the row by its key, and must still compare the id inside the record
  // before showing it.
  EXPECT_EQ(get_account(*db, filled_id(4).to_b58()).error().message,
            "storage error: account identity differs from its stored key");
  ASSERT_TRUE(state::raw_store(*db).remove(state::Tree::accounts, Bytes(32, 4)));

  // The record also names another account, so the expected text shows that the key's length is
  // reported ahead of the identity.
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::accounts, Bytes(31, 4), records::encode_account(moved)));
  EXPECT_EQ(list_accounts(*db).error().message, "storage error: account storage key is not exactly 32 bytes");
}

TEST_F(AccountReads, CommittedReadRefusesWhileABracketIsOpenOrRecoveryIsPending) {
  put_account(filled_id(1), 5);
  const std::string refused = "storage error: committed read: atomic work or recovery active";
  const std::string id = filled_id(1).to_b58();
  // Kept as lambdas so the same guarded read can be run again while the bracket is open, after it
  // is committed and with the journal row present.
  auto view = [&] { return under_committed_read(*db, [&] { return get_account(*db, id); }); };
  auto listing = [&] { return under_committed_read(*db, [&] { return list_accounts(*db); }); };
  ASSERT_TRUE(db->begin_atomic());
  for (const auto& e : {view().error(), listing().error()}) {
    EXPECT_EQ(e.code, -32603);
    EXPECT_EQ(e.message, refused);
  }
  // The balance takes no guard.
  EXPECT_EQ(get_balance(*db, filled_id(1).to_b58()).value(), "5");
  // Closing the bracket is enough for the guard to let the view through again, which also shows
  // that the refusal below comes from the journal row alone.
  ASSERT_TRUE(db->commit_atomic());
  EXPECT_TRUE(view().has_value());

  // An entry left in the durable journal by an interrupted bracket.
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::undo_durable, Bytes{0}, Bytes{0}));
  EXPECT_EQ(view().error().message, refused);
}

TEST_F(AccountReads, ViewWrittenThroughTheRecord) {
  put_account(filled_id(1), 2'000'000, 3);
  const auto view = get_account(*db, filled_id(1).to_b58()).value();
  const std::string out = json::encode(view);
  // Members stand in the record's own order here, not sorted, and amounts are quoted decimal
  // strings while the nonce below is a bare number.
  EXPECT_TRUE(out.starts_with(R"({"account_id":")" + filled_id(1).to_b58() +
                              R"(","balance_velkins":"2000000","balance_qv":"2","spendable_velkins":"2000000")"))
      << out;
  EXPECT_NE(out.find(R"("nonce":3,)"), std::string::npos);
}


// The answer's text on a table of accounts is what the escaping writer makes of the same view:
// the text read back as a generic value and written again, every string through the escape
// scan.
TEST_F(AccountReads, ViewTextIsTheEscapingWritersOnATableOfAccounts) {
  struct Case {
    std::size_t key_size;  // 0: no key of its own
    bool multi;
  };
  // The third and fifth cases have the same key size and so the same key bytes and id. The fifth
  // replaces the third, which is why four accounts are listed at the end.
  const Case cases[] = {{0, false}, {16, false}, {1312, false}, {2592, false}, {1312, true}};
  put_tip(0xa1, 4);
  for (const Case& c : cases) {
    Bytes key(c.key_size);
    // Gives each size a repeatable key: for 16 the bytes run 16, 53, 90 and so on, wrapping at
    // 256.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + c.key_size);
    const auto hashed = crypto::blake3(key);
    AccountId id = filled_id(3);
    // A key is shown only when it hashes to the account's id, so the id is made from the key.
    // Without a key a fixed id serves.
    if (c.key_size) std::copy(hashed.begin(), hashed.end(), id.bytes.begin());
    records::Account a = put_account(id, 5'000'123, 11);
    if (c.key_size) {
      if (c.multi) a.auth_policy = auth_policy::MultiSig{1, 1, {key}};
      else a.auth_policy = auth_policy::SingleSig{key};
      store(a);
    }
    const auto view = get_account(*db, id.to_b58()).value();
    const std::string out = json::encode(view);
    // Members sorted on both sides: the record's writer against the generic value's.
    EXPECT_EQ(json::encode(view, json::Order::Sorted), json::encode(json::parse(out).value(), json::Order::Sorted))
        << c.key_size;
    const bool shown = c.key_size && !c.multi;
    // The key's hex must be in the text for a single matching key, and absent both without a key
    // and under a multi-signature policy.
    EXPECT_EQ(out.find(R"("public_key":")" + crypto::hex_encode(key) + "\"") != std::string::npos, shown) << c.key_size;
  }
  const auto all = list_accounts(*db).value();
  ASSERT_EQ(all.size(), 4u);
  for (const auto& view : all) EXPECT_EQ(json::encode(view), json::encode(get_account(*db, view.account_id.to_b58()).value()));
}

}  // namespace
}  // namespace tesmir::rpc
