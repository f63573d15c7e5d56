// The account-positions read and the bounded reader of the position index beneath it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/json/value.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "rpc/positions.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::rpc {
namespace {

using namespace tesmir::engine::testing;
using state::PositionKind;
using state::PositionReadBudget;

// Writes position records for one owner into a World and reads them back, either as the client's
// JSON or through the indexed reader. The write helpers store record and index together, since the
// reader finds records by way of the index.
struct Positions : ::testing::Test {
  World w;
  const DevKey& owner() { return w.keys.at(0); }

  // A writer of a position-bearing record, as the record stores do it.
  void write(state::Tree tree, std::string_view tree_name, const Bytes& key, const Bytes& value) {
    // The guard is held until the function ends, so it covers both the record and its index entry
    // and no other position writer can come between them.
    auto g = w.db->lock_position_writer();
    ASSERT_TRUE(g);
    ASSERT_TRUE(w.db->journaled_put(tree, key, value));
    ASSERT_TRUE(w.db->update_position_index(tree_name, key, value));
  }
  void send(std::uint8_t id, u128 amount, records::TypeKStatus status = records::TypeKStatus::Pending) {
    // The record is stored under its own id, 32 equal bytes. The owner is the sender and the
    // recipient is someone else, so the position is found through the sending side.
    records::TypeKRecord r;
    r.record_id.fill(id);
    r.sender = owner().id;
    r.recipient.bytes.fill(0xEE);
    r.amount_velkins = amount;
    r.created_at = 10;
    r.settle_at = 20;
    r.status = status;
    write(state::Tree::type_k_pending_sends, "type_k_pending_sends", Bytes(32, id), records::encode_type_k_record(r));
  }
  void conditional(std::uint8_t id, std::uint64_t amount, std::uint64_t released, records::ConditionalStatus status) {
    records::ConditionalRecord c;
    c.type_v_id.fill(id);
    // Conditionals name their sender by public key and not by account id, so the index has to
    // connect that key with the owner's account.
    c.sender_pubkey = owner().public_key;
    c.amount_velkins = amount;
    c.released_velkins = released;
    c.status = status;
    c.min_attestors = 2;
    write(state::Tree::conditionals, "conditionals", Bytes(32, id), records::encode_conditional_record(c));
  }
  void lock(std::uint8_t id, records::TimeLockStatus status, Balance amount = 700) {
    records::TimeLockContract l;
    l.id.bytes.fill(id);
    l.sender = owner().id;
    // The recipient is a different account, so a lock listed for the owner is listed because the
    // owner is its sender.
    l.recipient_account_id.bytes.fill(0xAB);
    l.amount = amount;
    l.unlock_at = 99;
    l.created_at = 9;
    l.status = status;
    write(state::Tree::timelocks, "timelocks", Bytes(32, id), records::encode_timelock_contract(l));
  }
  PermitPool permits{kPositionReadPermits};
  // The answer as the client reads it (null for an unknown account).
  json::Value read_ok(const AccountId& a) {
    auto r = get_account_positions(*w.db, a.to_b58(), permits);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    // An error and an unknown account both end as JSON null here; the EXPECT above is what tells
    // them apart.
    if (!r || !*r) return json::Value();
    auto v = json::parse(to_json_text(**r));
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }
};

TEST_F(Positions, UnknownAccountIsNullAndAnEmptyOneHasFourEmptyLists) {
  AccountId nobody;
  nobody.bytes.fill(0x42);
  EXPECT_TRUE(read_ok(nobody).is_null());
  auto answer = get_account_positions(*w.db, owner().id.to_b58(), permits);
  ASSERT_TRUE(answer && *answer);
  const std::string s = to_json_text(**answer);
  // The root is read from the same database instead of being assumed, and the expected text has
  // null when none is stored.
  const auto root = w.db->get_meta("latest_state_root").value();
  const std::string stored = root ? "\"" + crypto::hex_encode(*root) + "\"" : "null";
  EXPECT_EQ(s, R"({"schema_version":1,"account_id":")" + owner().id.to_b58() + R"(","chain_domain":")" +
                   crypto::hex_encode(w.engine->genesis_params_root_or_zero()) + R"(","stored_state_root":)" + stored +
                   R"(,"pending_type_k_sends":[],"funded_conditionals":[],"timelock_holdings":[],"savings_deed_ids":[]})");
}

TEST_F(Positions, ListsOpenPositionsWithTheirAmounts) {
  // Id 2 is written before id 1, while the checks below expect id 1 first, so the list is ordered
  // by key and not by time of writing.
  send(2, 2'500'000);
  send(1, 999'999);
  send(3, 5, records::TypeKStatus::Settled);
  // More is released than the record holds. The listed amount is what remains, and 100 - 250 must
  // stop at "0" and not wrap around.
  conditional(7, 100, 250, records::ConditionalStatus::PartiallyReleased);
  conditional(6, 100, 0, records::ConditionalStatus::Released);
  // The contract's amount is 700, but the listed amount must be 100, the second value of the
  // status, which is what a partly released lock still holds.
  lock(9, records::timelock_status::PartiallyReleased{600, 100, 1});
  lock(8, records::timelock_status::Claimed{});
  const json::Value v = read_ok(owner().id);

  const auto& sends = v.find("pending_type_k_sends")->as_array();
  ASSERT_EQ(sends.size(), 2u);  // the settled one is not a position
  EXPECT_EQ(sends[0].find("record_id")->as_string(), crypto::hex_encode(Bytes(32, 1)));
  EXPECT_EQ(sends[0].find("amount_velkins")->as_string(), "999999");
  // Whole units only: 999999 gives "0" and 2500000 gives "2", while amount_velkins keeps the exact
  // value.
  EXPECT_EQ(sends[0].find("amount_qv")->as_string(), "0");
  EXPECT_EQ(sends[1].find("amount_velkins")->as_string(), "2500000");
  EXPECT_EQ(sends[1].find("amount_qv")->as_string(), "2");
  EXPECT_EQ(sends[1].find("status")->as_string(), "Pending");

  const auto& conds = v.find("funded_conditionals")->as_array();
  ASSERT_EQ(conds.size(), 1u);
  EXPECT_EQ(conds[0].find("status")->as_string(), "PartiallyReleased");
  EXPECT_EQ(conds[0].find("amount_velkins")->as_string(), "0");
  EXPECT_EQ(conds[0].find("min_attestors")->as_u64(), 2u);

  const auto& locks = v.find("timelock_holdings")->as_array();
  ASSERT_EQ(locks.size(), 1u);  // the claimed lock is terminal
  EXPECT_EQ(locks[0].find("status")->as_string(), "PartiallyReleased");
  EXPECT_EQ(locks[0].find("amount_velkins")->as_string(), "100");
  EXPECT_EQ(locks[0].find("lock_id")->as_string(), crypto::hex_encode(Bytes(32, 9)));
}

TEST_F(Positions, DeedsAreListedOnceInLowerCase) {
  const Bytes deed(32, 0xCD);
  // The same deed id is stored under two chains, so there are two keys and two records but only
  // one id to list.
  for (std::uint8_t chain : {0xA1, 0xB2}) {
    records::DeedStateM4 st;
    st.mandate.chain_domain.fill(chain);
    st.mandate.beneficiary = owner().id;
    auto bytes = records::encode_deed_state_m4(st);
    ASSERT_TRUE(bytes) << bytes.error().message();
    std::string key = std::string(state::kDeedKeyPrefix) + crypto::hex_encode(Bytes(32, chain)) + ":" +
                      crypto::hex_encode(deed);
    // Only the part after the prefix is put in upper case, since the prefix has to match as it is.
    // The answer must still show the id in lower case, and both entries must merge into one.
    std::transform(key.begin() + static_cast<std::ptrdiff_t>(state::kDeedKeyPrefix.size()), key.end(), key.begin() +
                   static_cast<std::ptrdiff_t>(state::kDeedKeyPrefix.size()), [](char c) { return static_cast<char>(std::toupper(c)); });
    // Deeds live in the metadata, so this put is the only write; the test makes no separate index
    // update for them.
    auto put = w.db->put_meta(key, *bytes);
    ASSERT_TRUE(put) << put.error().message();
  }
  const json::Value v = read_ok(owner().id);
  const auto& deeds = v.find("savings_deed_ids")->as_array();
  ASSERT_EQ(deeds.size(), 1u);
  EXPECT_EQ(deeds[0].as_string(), crypto::hex_encode(deed));
}

TEST_F(Positions, BusyWhileABracketIsOpenAndPermitsRunOut) {
  // The bracket makes no change at all. Being open is enough for the read to answer BUSY instead
  // of showing state that might be rolled back.
  ASSERT_TRUE(w.db->begin_atomic());
  auto busy = get_account_positions(*w.db, owner().id.to_b58(), permits);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, -32603);
  EXPECT_EQ(busy.error().message,
            "storage error: account positions BUSY: the state moved or atomic work is active; retry");
  // Without the rollback the calls below would still meet an open bracket and fail for the wrong
  // reason.
  ASSERT_TRUE(w.db->rollback_atomic());

  PermitPool none(0);
  auto refused = get_account_positions(*w.db, owner().id.to_b58(), none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "storage error: account positions unavailable: the read permit pool is exhausted; retry");
  // A pool with a single permit shows a leak at once: the second call succeeds only if the first
  // gave its permit back.
  PermitPool one(1);
  EXPECT_TRUE(get_account_positions(*w.db, owner().id.to_b58(), one));
  EXPECT_TRUE(get_account_positions(*w.db, owner().id.to_b58(), one));  // given back after each call

  // Base58 leaves out exactly these four characters because they look alike, so decoding fails
  // whatever the length. This is the caller's mistake, hence -32602 and not the storage code.
  auto bad = get_account_positions(*w.db, "0OIl", permits);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32602);
  EXPECT_TRUE(bad.error().message.starts_with("invalid account id: ")) << bad.error().message;
}

TEST_F(Positions, IndexedReaderBudget) {
  send(1, 5);
  send(2, 5);
  // The budget is passed in and reduced by the read. Two records against a limit of two are
  // allowed and leave zero, so the limit is inclusive.
  PositionReadBudget exact{2, 1'000'000};
  auto ok = w.db->read_indexed_positions(PositionKind::TypeKPendingSend, owner().id, exact);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ(exact.records_left, 0u);

  const std::string over = "storage error: account history exceeds the bounded reader budget; unavailable";
  // Two index entries against one allowed record: the read refuses as a whole and does not return
  // a shortened list, which could pass for complete.
  PositionReadBudget short_one{1, 1'000'000};
  EXPECT_EQ(w.db->read_indexed_positions(PositionKind::TypeKPendingSend, owner().id, short_one).error().message(), over);
  EXPECT_EQ(short_one.bytes_left, 1'000'000u);  // refused before any fetch
  // Here the record count is ample and the 40 bytes are what run out, with the same message as for
  // too many records.
  PositionReadBudget few_bytes{100, 40};
  EXPECT_EQ(w.db->read_indexed_positions(PositionKind::TypeKPendingSend, owner().id, few_bytes).error().message(), over);
}

TEST_F(Positions, MalformedRecordClosesOnlyItsKind) {
  send(1, 5);
  conditional(3, 10, 0, records::ConditionalStatus::Pending);
  // Three bytes cannot be decoded, so no owner can be read from them. The reader therefore refuses
  // the kind as a whole instead of leaving out a position that may belong to the account.
  write(state::Tree::conditionals, "conditionals", Bytes(32, 4), Bytes{1, 2, 3});
  PositionReadBudget budget;
  auto r = w.db->read_indexed_positions(PositionKind::Conditional, owner().id, budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: account positions unavailable: malformed canonical position record");
  EXPECT_TRUE(w.db->read_indexed_positions(PositionKind::TypeKPendingSend, owner().id, budget));
  // Writing a valid record under the same key replaces the malformed one and opens the kind again.
  // Ids 3 and 4 are then both found.
  conditional(4, 10, 0, records::ConditionalStatus::Pending);  // repaired
  auto again = w.db->read_indexed_positions(PositionKind::Conditional, owner().id, budget);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
}

TEST_F(Positions, ReaderNeverWaitsForAWriter) {
  send(1, 5);
  // The test itself holds the writer's guard during the read, so a reader that waited for it would
  // hang here. It has to return BUSY at once.
  auto g = w.db->lock_position_writer();
  ASSERT_TRUE(g);
  PositionReadBudget budget;
  auto r = w.db->read_indexed_positions(PositionKind::TypeKPendingSend, owner().id, budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: account positions BUSY: indexed write in progress");
}

TEST(PositionsUnits, TypeKSumOverflowRefuses) {
  AccountId a;
  a.bytes.fill(1);
  records::TypeKRecord r;
  r.sender = a;
  // All bits set is the largest u128, so adding the second copy would wrap. The sum is refused
  // rather than returned too small.
  r.amount_velkins = ~u128{0};
  auto sum = filter_records_by_account({r, r}, a);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message(), "arithmetic overflow: Type-K pending account sum would overflow");
  AccountId b;
  b.bytes.fill(2);
  // The same records do no harm for an account that is not their sender: they are filtered out
  // before anything is added, and the result is an empty success.
  auto none = filter_records_by_account({r, r}, b);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sends.empty());
}

}  // namespace
}  // namespace tesmir::rpc
