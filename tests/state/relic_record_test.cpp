// The relic record's JSON document and the relic store's two indexes.
#include <gtest/gtest.h>

#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/records/relics/relic.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;
using records::RelicRecord;

std::string ids(std::uint8_t n, std::size_t count = 32) {
  std::string s = "[";
  for (std::size_t i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(n);
  return s + "]";
}

json::Result<RelicRecord> read(const std::string& doc) {
  return RelicRecord::deserialize(stores::bytes_of(doc));
}

TEST(RelicRecordJson, WrittenWithEveryMemberAndReadBack) {
  RelicRecord r;
  r.relic_id.fill(3);
  r.minter = "m";
  r.backing = relic_backing::Backed{2'500'000};
  r.status = records::relic_status::Revoked{5, Bytes32{}};
  const std::string doc = r.serialize();
  EXPECT_TRUE(doc.starts_with(R"({"relic_id":[3,3,)"));
  EXPECT_NE(doc.find(R"("backing":{"Backed":{"entombed_velkins":2500000}})"), std::string::npos);
  EXPECT_NE(doc.find(R"("dedication":null)"), std::string::npos);
  EXPECT_NE(doc.find(R"("on_expiry_policy":"PayHolder")"), std::string::npos);
  EXPECT_TRUE(doc.ends_with(R"("combo_terms":null})"));
  auto back = read(doc);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->serialize(), doc);
}

TEST(RelicRecordJson, ReaderDefaultsAndRefusals) {
  const std::string required = R"("relic_id":)" + ids(1) +
                               R"(,"minter":"m","backing":"Unbacked","denomination":"","expiry_at":0,"status":"Live","minted_at":5,"tx_id":"")";
  auto minimal = read("{" + required + "}");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(minimal->holder, "");
  EXPECT_EQ(minimal->expiry_payee, ExpiryPayee::Clawback);
  EXPECT_EQ(minimal->transfer_policy, RelicTransferPolicy::Free);
  EXPECT_TRUE(std::holds_alternative<on_expiry_policy::PayHolder>(minimal->on_expiry_policy));
  auto unbacked_object = read("{" + required + R"(,"backing":{"Unbacked":null},"unknown":{"x":[1,{}]}})");
  // A key given twice is refused; the unknown member is skipped.
  EXPECT_FALSE(unbacked_object);
  std::string with_object = required;
  with_object.replace(with_object.find(R"("backing":"Unbacked")"), 20, R"("backing":{"Unbacked":null})");
  auto obj = read("{" + with_object + R"(,"unknown":{"x":[1,{}]}})");
  ASSERT_TRUE(obj) << obj.error().to_string();
  EXPECT_TRUE(std::holds_alternative<relic_backing::Unbacked>(obj->backing));
  std::string melted = required;
  melted.replace(melted.find(R"("status":"Live")"), 15, R"("status":"Melted")");
  EXPECT_FALSE(read("{" + melted + "}"));
  melted.replace(melted.find(R"("status":"Melted")"), 17, R"("status":{"Melted":{"melted_at":5}})");
  auto m = read("{" + melted + "}");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(std::get<records::relic_status::Melted>(m->status).melted_at, 5u);
  EXPECT_FALSE(read("{" + required + R"(,"royalty_bps":70000})"));
  std::string short_id = required;
  short_id.replace(short_id.find(ids(1)), ids(1).size(), ids(1, 31));
  EXPECT_FALSE(read("{" + short_id + "}"));
  EXPECT_FALSE(read("{" + required + "} x"));
}

TEST(RelicStore, IndexesFollowTheRecord) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  RelicRecord r;
  r.relic_id.fill(7);
  r.minter = r.holder = "Holder";
  r.backing = relic_backing::Unbacked{};
  ASSERT_TRUE(put_relic(*db, r));  // Live, no expiry
  EXPECT_EQ(db->scan_prefix_collect(Tree::relic_holder_index, {}).value().size(), 1u);
  EXPECT_TRUE(db->scan_prefix_collect(Tree::relic_expiry_index, {}).value().empty());
  r.expiry_at = 99;
  ASSERT_TRUE(put_relic(*db, r));
  EXPECT_EQ(db->scan_prefix_collect(Tree::relic_expiry_index, {}).value().size(), 1u);
  // A holder whose text merely begins with another's never sees its relics.
  RelicRecord other = r;
  other.relic_id.fill(8);
  other.holder = "HolderB";
  ASSERT_TRUE(put_relic(*db, other));
  auto listed = relics_by_holder(*db, "Holder");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().relic_id, r.relic_id);
  // Revoked keeps its holder entry; Melted removes it and the expiry entry.
  r.status = records::relic_status::Revoked{1, Bytes32{}};
  ASSERT_TRUE(put_relic(*db, r));
  EXPECT_EQ(relics_by_holder(*db, "Holder")->size(), 1u);
  r.status = records::relic_status::Melted{2};
  ASSERT_TRUE(put_relic(*db, r));
  EXPECT_TRUE(relics_by_holder(*db, "Holder")->empty());
  EXPECT_EQ(db->scan_prefix_collect(Tree::relic_expiry_index, {}).value().size(), 1u);  // only the other relic's
  ASSERT_TRUE(unindex_relic_holder(*db, "HolderB", other.relic_id));
  EXPECT_TRUE(relics_by_holder(*db, "HolderB")->empty());
  // An unreadable stored value is a Storage error, not an absent relic.
  ASSERT_TRUE(db->journaled_put(Tree::relics, Bytes(32, 9), v("not json")));
  auto bad = get_relic(*db, Bytes32{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::Storage));
  EXPECT_NE(bad.error().message().find("at line 1"), std::string::npos);
}

TEST(RelicStore, LookupById) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  RelicRecord r;
  r.relic_id.fill(4);
  r.minter = r.holder = "Keeper";
  r.backing = relic_backing::Backed{7'000'000};
  r.expiry_at = 1'900'000'000;
  r.dedication = "to the office";
  r.status = records::relic_status::Revoked{6, Bytes32{1}};
  r.royalty_bps = 250;
  Bytes32 other{};
  other.fill(5);
  auto absent = get_relic(*db, r.relic_id);
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(put_relic(*db, r));
  auto found = get_relic(*db, r.relic_id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, r);
  EXPECT_FALSE(get_relic(*db, other).value());
  // The stored form is the record's own document, so either side reads what the other wrote.
  EXPECT_EQ(stores::text_of(*db->get(Tree::relics, r.relic_id).value()), r.serialize());

  // Values that do not read as a relic are Storage errors carrying the reader's text, with its
  // position when it has one; the row stays as it is.
  struct Case {
    const char* what;
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"not JSON", "not json", "storage error: expected ident at line 1 column 2"},
      {"JSON but no relic", R"({"minter":"m"})", "storage error: missing field `relic_id` at line 1 column 14"},
      {"a relic id too short", "{\"relic_id\":" + ids(5, 31) + "}",
       "storage error: invalid length 31, expected an array of length 32 at line 1 column 75"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db->journaled_put(Tree::relics, other, v(c.value))) << c.what;
    auto bad = get_relic(*db, other);
    ASSERT_FALSE(bad) << c.what;
    EXPECT_TRUE(bad.error().is(ErrorKind::Storage)) << c.what;
    EXPECT_EQ(bad.error().message(), c.message) << c.what;
    EXPECT_EQ(stores::text_of(*db->get(Tree::relics, other).value()), c.value) << c.what;
  }
}

}  // namespace
}  // namespace tesmir::state
