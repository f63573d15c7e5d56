// The stored forms of the Commons: the proposal record and its nested values written
// compactly in declaration order, read back in either form, the ballot journal keys, the
// count rule, and the bond sum over the proposal index.
#include <gtest/gtest.h>

#include <limits>

#include "state/engine/commons_fixture.hpp"
#include "core/json/codec.hpp"

namespace tesmir::engine::testing {
namespace {

using records::BallotRecord;
using records::ProposalRecord;
using records::ProposalStatus;

// Only the ids and the deposit are set. Everything else keeps its default, and the first test
// relies on that when it looks for an Advisory effect, Notice status and null tally. The deposit
// has to be exactly kBond for the bond sum to accept the record.
ProposalRecord fresh(std::uint8_t b) {
  ProposalRecord p;
  p.proposal_id = pid(b);
  p.proposer = pid(2);
  p.deposit_funder = pid(2);
  p.rationale_hash = pid(3);
  p.transaction_id = pid(4);
  p.deposit_velkins = kBond;
  return p;
}

// Puts the text under the key of `id` as raw bytes, bypassing the encoder, so malformed text
// reaches the loader. The id inside the text may differ from `id`. Each call builds its own World,
// so no row carries over from an earlier case.
Result<std::optional<ProposalRecord>> read_stored(std::string_view text, const Bytes32& id) {
  World w;
  EXPECT_TRUE(w.db->begin_atomic());
  EXPECT_TRUE(w.db->put_meta(records::commons_proposal_key(id), Bytes(text.begin(), text.end())));
  EXPECT_TRUE(w.db->commit_atomic());
  return state::get_commons_proposal(*w.db, id);
}

TEST(CommonsProposalsRecord, FreshRecordAndEffectsAreWrittenCompactlyInDeclarationOrder) {
  ProposalRecord p = fresh(1);
  const std::string json = records::encode_proposal_json(p);
  EXPECT_TRUE(json.starts_with("{\"proposal_id\":[1,1,1,")) << json;
  EXPECT_NE(json.find("],\"effect\":\"Advisory\",\"rationale_hash\":[3,"), std::string::npos) << json;
  // Unset optionals are written as null rather than left out, and an empty map as {}.
  EXPECT_NE(json.find(",\"status\":\"Notice\",\"electorate\":null,\"ballots\":{},\"ballot_count\":0,\"tally\":null,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(",\"deposit_velkins\":10000000000000,\"deposit_refunded_at\":null,\"terminal_reason\":null,"
                      "\"transaction_id\":[4,"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find(' '), std::string::npos);

  p.effect = governance_effect::VerbDisable{7, std::nullopt};
  EXPECT_NE(records::encode_proposal_json(p).find("\"effect\":{\"VerbDisable\":{\"verb_ordinal\":7,\"activation_time\":null}}"),
            std::string::npos);
  p.effect = governance_effect::ParamUpdate{"schema_bond_velkins", 5, -3};
  EXPECT_NE(records::encode_proposal_json(p).find(
                "\"effect\":{\"ParamUpdate\":{\"param_name\":\"schema_bond_velkins\",\"value\":5,\"activation_time\":-3}}"),
            std::string::npos);

  // An account inside the effect is its 32 raw bytes, never its Base58 text.
  Bytes32 subject{};
  subject.fill(9);
  p.effect = governance_effect::RegistryWrite{
      registry_op::Upsert{"clubs", "chess", {{"_subject", attribute_value::AccountId{subject}}}}};
  const std::string with_account = records::encode_proposal_json(p);
  // The literal holds the first nine and the loop adds the other 31, making 32 bytes.
  std::string nines = "[9";
  for (int i = 1; i < 32; ++i) nines += ",9";
  nines += "]";
  // Attributes are written as a list of [name, value] pairs, not as an object keyed by name.
  EXPECT_NE(with_account.find("\"effect\":{\"RegistryWrite\":{\"op\":{\"Upsert\":{\"registry_id\":\"clubs\","
                              "\"member_key\":\"chess\",\"attributes\":[[\"_subject\",{\"AccountId\":" +
                              nines + "}]]}}}}"),
            std::string::npos)
      << with_account;
  auto back = records::decode_proposal_json(
      std::span(reinterpret_cast<const std::uint8_t*>(with_account.data()), with_account.size()));
  ASSERT_TRUE(back) << with_account;
  EXPECT_EQ(*back, p);
}

TEST(CommonsProposalsRecord, FullRecordRoundTripsWithExtremeValues) {
  ProposalRecord p = fresh(9);
  p.effect = governance_effect::VerbEnable{200, 77};
  // 2^128 - 1 must come out as a plain number with all 39 digits; passing through a double or a
  // 64-bit integer would lose some of them.
  p.deposit_velkins = std::numeric_limits<u128>::max();
  p.admitted_at = -5;
  p.voting_opens_at = std::numeric_limits<Timestamp>::min();
  p.voting_closes_at = -1;
  p.activation_at = std::numeric_limits<Timestamp>::max();
  p.status = ProposalStatus::Invalidated;
  // "B" is given before "A" so that the order check below cannot pass on insertion order.
  p.electorate = records::Electorate{{"B", {pid(7)}}, {"A", {pid(5), pid(6)}}};
  p.ballots["B"] = BallotRecord{pid(8), pid(7), BallotChoice::Abstain, pid(4), 3, -9, 18'446'744'073'709'551'615ull};
  p.ballots["A"] = BallotRecord{pid(8), pid(5), BallotChoice::For, pid(4), 0, 1, 0};
  p.ballot_count = 2;
  p.tally = records::commons_tally(2, 1, 0, 1);
  p.deposit_refunded_at = -7;
  p.terminal_reason = std::string("quote \" back \\ tab \t nul \x01 é");
  const std::string json = records::encode_proposal_json(p);
  EXPECT_NE(json.find("340282366920938463463374607431768211455"), std::string::npos);
  EXPECT_LT(json.find("\"A\":[[5,"), json.find("\"B\":[[7,")) << "maps are written in byte order of their keys";
  EXPECT_NE(json.find("\"choice\":\"Abstain\""), std::string::npos);
  EXPECT_NE(json.find("quote \\\" back \\\\ tab \\t nul \\u0001 é"), std::string::npos) << json;
  auto back = records::decode_proposal_json(state::ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, p);
}

TEST(CommonsProposalsRecord, LoaderRules) {
  const ProposalRecord p = fresh(1);
  const std::string good = records::encode_proposal_json(p);
  // Cuts from the comma before the member up to the next `,"`. This suits only a member that is
  // neither first nor last and whose value contains no `,"`, such as null or 0.
  auto without = [&](std::string_view member) {
    std::string s = good;
    const auto at = s.find(std::string(",\"") + std::string(member) + "\":");
    const auto end = s.find(",\"", at + 1);
    s.erase(at, end - at);
    return s;
  };
  struct Case {
    std::string text;
    std::string want;  // "" reads back equal
  };
  // Whitespace after the record is accepted, but a second value is not. A missing optional reads
  // as null, while a missing count is an error even though the count here is zero.
  const Case cases[] = {
      {good + " \n\t", ""},
      {without("tally"), ""},
      {without("ballot_count"), "missing field `ballot_count`"},
      {good + " {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_stored(c.text, p.proposal_id);
    if (c.want.empty()) {
      // Two layers are checked: the read succeeded, and it found a row.
      ASSERT_TRUE(r && *r) << c.text;
      EXPECT_EQ(**r, p);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), ErrorKind::Storage);
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    }
  }
  // The record carries pid(1) but sits under the key of pid(2), and the loader compares the two.
  auto moved = read_stored(good, pid(2));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "storage error: proposal key mismatch");
  // The positional form of a choice and of a ballot read as the written ones do.
  auto choice = json::decode<BallotChoice>(std::string_view("{\"Abstain\":null}"));
  ASSERT_TRUE(choice);
  EXPECT_EQ(*choice, BallotChoice::Abstain);
  // Six members are given where a ballot has seven, so decoding must fail rather than fill in the
  // last one.
  auto short_ballot = json::decode<BallotRecord>(std::string_view(
      "{\"voter\":" + json::encode(pid(1)) + ",\"attestation_id\":" + json::encode(pid(1)) +
      ",\"choice\":\"For\",\"transaction_id\":" + json::encode(pid(1)) + ",\"action_index\":0,\"cast_at\":0}"));
  EXPECT_FALSE(short_ballot);
}

TEST(CommonsBallotsRecord, JournalKeysAndTheCountRule) {
  // Each id byte becomes two lowercase hex digits, 64 in all. The number is zero-padded to 20
  // digits, the width of the largest 64-bit value, so byte order of the keys is also numeric
  // order.
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(records::commons_ballot_key(pid(0xab), 7), "commons/v1/ballot/" + abab + "/00000000000000000007");
  EXPECT_EQ(records::commons_ballot_key(pid(0), std::numeric_limits<std::uint64_t>::max()),
            "commons/v1/ballot/" + std::string(64, '0') + "/18446744073709551615");
  struct Case {
    std::uint64_t electorate, yes, no, abstain;
    bool met, passed;
  };
  // Abstentions count towards participation but not towards the result: 4 for and 1 against gives
  // 4*3 >= 5*2. An empty roll never meets participation, although 0 of 0 would satisfy a bare
  // comparison. The last case catches 64-bit wrapping: 3*(2^64-1) would wrap to 2^64-3, below the
  // wrapped 2^64-2 on the other side, and the vote would wrongly fail.
  const Case cases[] = {
      {10, 4, 1, 1, true, true},    // 60 of 60 percent, 12 >= 10
      {10, 3, 2, 1, true, false},   // 9 < 10
      {10, 5, 0, 0, false, false},  // 50 percent
      {10, 0, 0, 6, true, false},   // abstentions alone decide nothing
      {0, 0, 0, 0, false, false},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 0, 0, true, true},
  };
  for (const auto& c : cases) {
    const auto t = records::commons_tally(c.electorate, c.yes, c.no, c.abstain);
    EXPECT_EQ(t.participation_met, c.met) << c.electorate << " " << c.yes << " " << c.no << " " << c.abstain;
    EXPECT_EQ(t.passed, c.passed) << c.electorate << " " << c.yes << " " << c.no << " " << c.abstain;
  }
}

TEST(CommonsProposalsRecord, BondSumOverTheIndex) {
  World w;
  // Records from earlier calls stay in the store, while the index is replaced whole. A failed
  // ASSERT here leaves only the lambda, not the test.
  auto store = [&](std::vector<ProposalRecord> ps, std::vector<Bytes32> index) {
    ASSERT_TRUE(w.db->begin_atomic());
    for (const auto& p : ps) ASSERT_TRUE(state::put_commons_proposal(*w.db, p));
    ASSERT_TRUE(state::write_commons_id_list(*w.db, records::kCommonsProposalIndexKey, index));
    ASSERT_TRUE(w.db->commit_atomic());
  };
  auto sum = [&]() { return state::sum_commons_proposal_bonds(*w.db); };
  auto sum_error = [&]() -> std::string {
    auto r = sum();
    return r ? std::string("ok") : r.error().message();
  };
  // A store with no index written yet sums to zero instead of failing.
  ASSERT_TRUE(sum());
  EXPECT_EQ(*sum(), 0u);
  ProposalRecord held = fresh(1);
  ProposalRecord refunded = fresh(2);
  // Having any refund time takes a bond out of the sum, so two stored deposits add up to one
  // kBond.
  refunded.deposit_refunded_at = 5;
  store({held, refunded}, {pid(1), pid(2)});
  ASSERT_TRUE(sum());
  EXPECT_EQ(*sum(), kBond);
  // No record is rewritten; only the index changes. The repeated proposal is the refunded one,
  // which would add nothing to the sum, yet the duplicate is still refused.
  store({}, {pid(1), pid(2), pid(2)});
  EXPECT_EQ(sum_error(), "storage error: duplicate Commons proposal index");
  // A held bond must match exactly, so one unit less is an error and not a smaller sum. The index
  // is also cut back to one entry, or the duplicate error would still be reported.
  held.deposit_velkins = kBond - 1;
  store({held}, {pid(1)});
  EXPECT_EQ(sum_error(), "storage error: bad Commons bond amount");
}

}  // namespace
}  // namespace tesmir::engine::testing
