// The storage reads through the method frame on a scratch store: a commitment's status at the
// sealed rate with its retained versions and lifecycle state, an owner's listing (strict:
// one record that does not decode fails every call), and the honesty facts, whose epoch is
// the one in each proof's key.
#include <gtest/gtest.h>

#include <limits>

#include "rpc/storage_operator_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc::test::storage_operator_fixture {
namespace {

class RpcStorageOperatorStorage : public StorageOperatorDb {};

TEST_F(RpcStorageOperatorStorage, StatusDrainYearsRetainedSetAndState) {
  const AccountId owner = filled_id(0x0A);
  const std::string root = hex(filled32(0xC0));
  // The whole answer once: 1 MiB at 365 velkins per MB-year drains one velkin a day, and 730
  // velkins last two years.
  rate(365);
  commitment(0x11, owner, 1'048'576, 730);
  EXPECT_EQ(call1("tesmir_storageStatus", hex(filled32(0x11))),
            result(R"({"content_root":")" + root + R"(","drain_per_chain_day":"1","escrow_balance":"730",)"
                   R"("funding":"TERM","mode":"SAFETY","retained_set":[{"bytes":1048576,"version_root":")" + root +
                   R"("}],"retention_depth":0,"size_ceiling_bytes":1048576,"state":"Active","subject_id":")" +
                   hex(filled32(0x11)) + R"(","years_remaining":"2"})"));

  struct Case {
    const char* name;
    std::uint64_t rate;
    std::uint64_t ceiling;
    u128 escrow;
    std::optional<std::pair<std::vector<std::pair<std::uint64_t, std::uint8_t>>, std::vector<std::int64_t>>> life;
    const char* drain;
    const char* years;
    const char* state;
    const char* retained;  // the retained_set as written
  };
  const std::string r1 = hex(filled32(0x01)), r2 = hex(filled32(0x02));
  const std::vector<Case> cases = {
      {"bytes x rate below one day's divisor", 365, 1'000, 10, std::nullopt, "0", "indefinite", "Active",
       nullptr},
      {"two retained versions count, not the ceiling", 382'730'240, 999'999, 300 * 365 * 3,
       std::make_pair(std::vector<std::pair<std::uint64_t, std::uint8_t>>{{100, 1}, {200, 2}}, std::vector<std::int64_t>{}),
       "300", "3", "Active", "two"},
      {"grace entries without retained versions: the latest end", 365, 1'048'576, 730,
       std::make_pair(std::vector<std::pair<std::uint64_t, std::uint8_t>>{}, std::vector<std::int64_t>{19000, 19010}),
       "0", "indefinite", "Grace{ends_day:19010}", "[]"},
      {"grace ends compared as signed days", 365, 1'048'576, 730,
       std::make_pair(std::vector<std::pair<std::uint64_t, std::uint8_t>>{}, std::vector<std::int64_t>{-5, -3}), "0",
       "indefinite", "Grace{ends_day:-3}", "[]"},
      {"neither list: lapsed", 365, 1'048'576, 730,
       std::make_pair(std::vector<std::pair<std::uint64_t, std::uint8_t>>{}, std::vector<std::int64_t>{}), "0",
       "indefinite", "Lapsed", "[]"},
      {"a ceiling of 0 without a lifecycle retains nothing", 365, 0, 730, std::nullopt, "0", "indefinite", "Active",
       "[]"},
  };
  std::uint8_t id = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rate(c.rate);
    commitment(++id, owner, c.ceiling, c.escrow);
    if (c.life) lifecycle(id, c.life->first, c.life->second);
    const json::Value s = result_of(call1("tesmir_storageStatus", hex(filled32(id))));
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s.find("drain_per_chain_day")->as_string(), c.drain);
    EXPECT_EQ(s.find("years_remaining")->as_string(), c.years);
    EXPECT_EQ(s.find("state")->as_string(), c.state);
    const std::string retained = json::to_string(*s.find("retained_set"));
    if (c.retained == nullptr)
      EXPECT_EQ(retained, R"([{"bytes":)" + std::to_string(c.ceiling) + R"(,"version_root":")" + root + R"("}])");
    else if (std::string_view(c.retained) == "two")
      EXPECT_EQ(retained, R"([{"bytes":100,"version_root":")" + r1 + R"("},{"bytes":200,"version_root":")" + r2 + R"("}])");
    else
      EXPECT_EQ(retained, c.retained);
  }
}

TEST_F(RpcStorageOperatorStorage, StatusRefusalsAndTheSubjectIdAsWritten) {
  const AccountId owner = filled_id(0x0A);
  rate(365);
  commitment(0xAB, owner);
  std::string upper = hex(filled32(0xAB));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const json::Value s = result_of(call("tesmir_storageStatus", R"({"subjectId":")" + upper + "\"}"));
  EXPECT_EQ(s.find("subject_id")->as_string(), upper);
  EXPECT_EQ(s.find("content_root")->as_string(), hex(filled32(0xC0)));
  EXPECT_EQ(s.find("retained_set")->as_array().at(0).find("version_root")->as_string(), hex(filled32(0xC0)));

  EXPECT_EQ(call1("tesmir_storageStatus", std::string(62, 'a')), invalid("subject_id must be 32 bytes"));
  EXPECT_EQ(call1("tesmir_storageStatus", std::string(66, 'a')), invalid("subject_id must be 32 bytes"));
  EXPECT_EQ(call1("tesmir_storageStatus", std::string(63, 'a')), invalid("invalid subject_id hex: Odd number of digits"));
  EXPECT_EQ(call1("tesmir_storageStatus", "zz"), invalid("invalid subject_id hex: Invalid character 'z' at position 0"));
  EXPECT_EQ(call1("tesmir_storageStatus", hex(filled32(0x77))), internal("commitment not found"));

  // The rate has no default: a database without it cannot price any commitment.
  committed([&] { ASSERT_TRUE(db->remove_meta("storage_rate_v1_velkins_per_mb_year")); });
  const std::string unsealed = call1("tesmir_storageStatus", hex(filled32(0xAB)));
  EXPECT_NE(unsealed.find(R"("code":-32603,"message":"storage rate unsealed: meta key `storage_rate_v1_velkins_per_mb_year` is absent.)"),
            std::string::npos)
      << unsealed;
  rate(365);

  // A failed read is the store's error, never "not found" or a status without a lifecycle.
  for (state::Tree t : {state::Tree::storage_commitments, state::Tree::storage_lifecycle}) {
    fail_reads_of(t);
    EXPECT_EQ(call1("tesmir_storageStatus", hex(filled32(0xAB))), internal("storage error: the node's store could not be read"));
    heal();
  }
}

TEST_F(RpcStorageOperatorStorage, ListingOfAnOwnerIsStrict) {
  const AccountId owner = filled_id(0x0A), other = filled_id(0x0B);
  EXPECT_EQ(call1("tesmir_storageList", owner.to_b58()), result("[]"));
  commitment(0x33, owner);
  commitment(0x22, other);
  commitment(0x11, owner);
  EXPECT_EQ(call1("tesmir_storageList", owner.to_b58()),
            result("[" + json_text(hex(filled32(0x11))) + "," + json_text(hex(filled32(0x33))) + "]"));
  EXPECT_EQ(call("tesmir_storageList", R"({"owner":")" + other.to_b58() + "\"}"),
            result("[" + json_text(hex(filled32(0x22))) + "]"));

  // A listing its answer could not carry is refused whole, never cut short.
  const auto capped = storage_list(*db, owner.to_b58(), 100);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().code, -32008);
  EXPECT_TRUE(storage_list(*db, owner.to_b58(), 200));

  const std::string short_owner = crypto::base58_encode(Bytes(31, 9));
  const std::string long_owner = crypto::base58_encode(Bytes(33, 9));
  EXPECT_EQ(call1("tesmir_storageList", short_owner), invalid("owner must be 32 bytes"));
  EXPECT_EQ(call1("tesmir_storageList", long_owner), invalid("owner must be 32 bytes"));
  EXPECT_EQ(call1("tesmir_storageList", std::string(200, 'z')), invalid("owner must be 32 bytes"));
  EXPECT_EQ(call1("tesmir_storageList", "ab0c"),
            invalid("invalid owner account: provided string contained invalid character '0' at byte 2"));

  // One record that does not decode fails the listing of every owner.
  ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::storage_commitments, Bytes(32, 0x44), Bytes{1, 2, 3}));
  for (const AccountId& who : {owner, other, filled_id(0x0C)}) {
    const std::string answer = call1("tesmir_storageList", who.to_b58());
    EXPECT_NE(answer.find(R"("code":-32603,"message":"storage error: StorageCommitmentRecord too short: 3 < 175"})"), std::string::npos)
        << answer;
  }
  fail_reads_of(state::Tree::storage_commitments);
  EXPECT_EQ(call1("tesmir_storageList", owner.to_b58()),
            internal("storage error: the node's store could not be read"));
}

TEST_F(RpcStorageOperatorStorage, HonestyFacts) {
  auto facts = [&] { return call("tesmir_storageHonestyFacts"); };
  auto of = [](std::uint64_t operators, std::uint64_t pledged, std::uint64_t proven, std::uint64_t storers) {
    return result(R"({"distinct_operator_count":)" + std::to_string(operators) + R"(,"pledged_capacity_bytes":)" +
                  std::to_string(pledged) + R"(,"proven_bytes_last_epoch":)" + std::to_string(proven) +
                  R"(,"storer_count":)" + std::to_string(storers) + "}");
  };
  EXPECT_EQ(facts(), of(0, 0, 0, 0));

  // Two enrolments of one operator: two storers, one operator.
  storer(0x01, 0xA1, 1'000);
  storer(0x02, 0xA1, 2'000);
  EXPECT_EQ(facts(), of(1, 3'000, 0, 2));
  // The pledged sum stops at the largest 64-bit value.
  storer(0x03, 0xA2, std::numeric_limits<std::uint64_t>::max() - 100);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(facts(), of(2, max, 0, 3));

  // Without last_rotated_epoch only epoch 0's proofs count.
  const AccountId owner = filled_id(0x0A);
  commitment(0x51, owner, 5'000);
  commitment(0x52, owner, 7'000);
  proof(0x51, 0, 1);
  proof(0x52, 7, 1);
  EXPECT_EQ(facts(), of(2, max, 5'000, 3));

  // Epoch 7: three proofs of one commitment add its size once; a proof of epoch 6 adds
  // nothing, nor does one whose commitment is gone.
  Bytes epoch(8, 0);
  epoch[7] = 7;
  put_meta_bytes("last_rotated_epoch", epoch);
  proof(0x51, 6, 1);
  proof(0x52, 7, 2);
  proof(0x52, 7, 3);
  proof(0x5F, 7, 1);
  EXPECT_EQ(facts(), of(2, max, 7'000, 3));
  // The epoch compares in the 32 bits a proof key gives it.
  epoch[3] = 1;
  put_meta_bytes("last_rotated_epoch", epoch);
  EXPECT_EQ(facts(), of(2, max, 7'000, 3));
  // A marker of another width is epoch 0.
  put_meta_bytes("last_rotated_epoch", Bytes{7});
  EXPECT_EQ(facts(), of(2, max, 5'000, 3));

  // Store failures are errors, each naming its walk.
  fail_reads_of(state::Tree::storage_proofs);
  EXPECT_EQ(facts(), internal("storage error: the node's store could not be read"));
  fail_reads_of(state::Tree::storage_storer_enrollments);
  EXPECT_EQ(facts(), internal("storage error: the node's store could not be read"));
  fail_reads_of(state::Tree::storage_commitments);
  EXPECT_EQ(facts(), internal("storage error: the node's store could not be read"));
  // An epoch marker the store cannot read is no epoch 0.
  fail_reads_of(state::Tree::meta);
  EXPECT_EQ(facts(), internal("storage error: the node's store could not be read"));
  heal();

  // A 40-byte enrolment is refused by its length.
  journaled(state::Tree::storage_storer_enrollments, Bytes(32, 0x09), Bytes(40, 1));
  EXPECT_EQ(facts(), internal("storage error: StorerEnrollment too short: 40 < 48"));
}

}  // namespace
}  // namespace tesmir::rpc::test::storage_operator_fixture
