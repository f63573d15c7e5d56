// The stored vertex: its envelope, its ten fields, the values its writers put in, and the
// budgeted reading of a stored value.
#include "dag/vertex.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/actions/bound_anchors.hpp"
#include "core/actions/timelocks.hpp"
#include "core/actions/transfer.hpp"
#include "core/wire_fixtures.hpp"
#include "crypto/blake3.hpp"
#include "support/allocation_probe.hpp"

TESMIR_DEFINE_ALLOCATION_PROBE()

namespace tesmir::dag {
namespace {

constexpr std::string_view kSizeLimit = "the size limit has been reached";

using test::b32;
using test::put_u64;

std::string body_text(std::string_view detail) {
  return "vertex wire envelope: transaction version 1 accepted but the vertex body did not decode: " +
         std::string(detail);
}

std::string refusal(std::span<const std::uint8_t> in) {
  auto v = decode_vertex_wire(in);
  return v ? std::string("<decoded>") : v.error().message();
}

// A signed one-transfer transaction with a parent, applied with a state root and a chain
// identity: every field of the vertex carries something but the always-empty ones.
Vertex sample_vertex() {
  Transaction tx;
  tx.parents = {TxId{b32(1)}, TxId{b32(2)}};
  tx.timestamp = 1'789'040'100;
  tx.nonce = 7;
  tx.from = AccountId{b32(3)};
  Transfer t;
  t.to = AccountId{b32(4)};
  t.amount = 1'000'000;
  t.memo = "r\xc3\xa9";
  tx.actions.emplace_back(t);
  tx.actions.emplace_back(TimeLockClaim{});
  tx.pow_witness = PowWitness::blake3_nonce(42);
  tx.signatures.push_back(TaggedSignature{1, Bytes(40, 0x11), Bytes(60, 0x22)});
  tx.expires_at = 1'789'050'000;
  tx.tx_id = tx.compute_tx_id();
  return applied_vertex(std::move(tx), 5, 1'789'040'101, b32(9), b32(10));
}

TEST(VertexEnvelope, RefusalTexts) {
  const Bytes one = {0x01};
  EXPECT_EQ(refusal({}),
            "vertex wire envelope: buffer of 0 byte(s) is too short to carry a transaction version marker (need 2)");
  EXPECT_EQ(refusal(one),
            "vertex wire envelope: buffer of 1 byte(s) is too short to carry a transaction version marker (need 2)");
  EXPECT_EQ(decode_vertex_wire(one).error(), VertexWireError{vertex_wire_error::TooShortForVersion{1}});

  // Nothing after an unsupported marker is read: the rest need not be a vertex at all.
  Bytes v2 = {0x02, 0x00, 0xff};
  EXPECT_EQ(refusal(v2),
            "vertex wire envelope: unsupported transaction version 2, this build decodes only version 1 \u2014 "
            "REFUSED WITHOUT DECODING");
  EXPECT_EQ(decode_vertex_wire(Bytes{0x00, 0x01}).error(), VertexWireError{vertex_wire_error::UnsupportedVersion{256}});

  EXPECT_EQ(refusal(Bytes{0x01, 0x00}), body_text(kSizeLimit));
}

TEST(VertexRecord, GenesisVertexAsWrittenAndStamped) {
  const Timestamp genesis_ts = 1'789'040'036;
  Vertex g = genesis_vertex(genesis_ts);
  const Transaction& tx = g.transaction;
  EXPECT_TRUE(tx.parents.empty());
  EXPECT_EQ(tx.timestamp, genesis_ts);
  EXPECT_EQ(tx.pow_witness, (PowWitness{1, Bytes(8, 0)}));
  EXPECT_EQ(tx.tx_id, TxId{crypto::blake3(tx.body_bytes())});
  EXPECT_EQ(g.id(), tx.tx_id);
  EXPECT_EQ(g.depth, 0u);
  EXPECT_EQ(g.chain_time, genesis_ts);
  EXPECT_TRUE(std::holds_alternative<vertex_status::Genesis>(g.status));

  // The transaction's bytes, then 36 bytes of vertex fields; 32 more once stamped.
  const Bytes tx_bytes = encode_transaction_wire(tx);
  EXPECT_EQ(tx_bytes.size(), 149u);
  Bytes stored = encode_vertex_wire(g);
  ASSERT_EQ(stored.size(), tx_bytes.size() + 36);
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 149), tx_bytes);
  EXPECT_EQ(vertex_wire_len(g), stored.size());
  g.genesis_params_root = b32(0xee);
  EXPECT_EQ(encode_vertex_wire(g).size(), tx_bytes.size() + 68);
}

TEST(VertexRecord, AppliedVertexFields) {
  const std::vector<std::optional<std::uint64_t>> three = {4, std::nullopt, 7};
  EXPECT_EQ(child_depth(three), 8u);
  EXPECT_EQ(child_depth({}), 0u);
  const std::vector<std::optional<std::uint64_t>> none_stored = {std::nullopt};
  EXPECT_EQ(child_depth(none_stored), 1u);
  const std::vector<std::optional<std::uint64_t>> deepest = {~std::uint64_t{0}};
  EXPECT_EQ(child_depth(deepest), ~std::uint64_t{0});

  EXPECT_EQ(genesis_params_root_field(Bytes(32, 5)), b32(5));
  EXPECT_EQ(genesis_params_root_field(Bytes(31, 5)), std::nullopt);
  EXPECT_EQ(genesis_params_root_field(Bytes(33, 5)), std::nullopt);
  EXPECT_EQ(genesis_params_root_field(std::nullopt), std::nullopt);

  Vertex v = sample_vertex();
  EXPECT_TRUE(std::holds_alternative<vertex_status::Applied>(v.status));
  EXPECT_EQ(v.state_root_after, b32(9));
  EXPECT_TRUE(v.aux_ids.empty());
  EXPECT_EQ(v.aux_count, 0u);
  EXPECT_FALSE(v.entropy_commit || v.entropy_reveal);
}

TEST(VertexRecord, RoundTripsWithTrailingBytesIgnored) {
  Vertex v = sample_vertex();
  Bytes b = encode_vertex_wire(v);
  EXPECT_EQ(b.size(), vertex_wire_len(v));
  EXPECT_EQ(b.size(), encode_transaction_wire(v.transaction).size() + 36 + 64);
  auto back = decode_vertex_wire(b);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);
  b.insert(b.end(), {0xde, 0xad});
  back = decode_vertex_wire(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(VertexRecord, OtherStatusDecodesAndStatusThreeIsRefused) {
  Vertex v = genesis_vertex(1);
  v.status = vertex_status::Other{"abc"};
  Bytes b = encode_vertex_wire(v);
  const std::size_t status_at = encode_transaction_wire(v.transaction).size() + 16;
  EXPECT_EQ(b.size(), status_at + 4 + 8 + 3 + 8 + 4 + 4);
  auto back = decode_vertex_wire(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_EQ(encode_vertex_wire(*back), b);

  Bytes bad = encode_vertex_wire(genesis_vertex(1));
  bad[status_at] = 3;
  EXPECT_EQ(refusal(bad), body_text("invalid value: integer `3`, expected variant index 0 <= i < 3"));
}

// Every cut short of the end is a size-limit refusal, never an end-of-input one.
TEST(BoundedReading, EveryTruncationIsTheSizeLimit) {
  const Bytes b = encode_vertex_wire(sample_vertex());
  for (std::size_t n = 2; n < b.size(); ++n)
    ASSERT_EQ(refusal(std::span(b.data(), n)), body_text(kSizeLimit)) << "cut to " << n;
}

TEST(BoundedReading, HostileLengthsReserveNothingAhead) {
  Vertex g = genesis_vertex(1);
  const Bytes stored = encode_vertex_wire(g);
  const std::size_t tx_len = encode_transaction_wire(g.transaction).size();

  // A status text declaring 2^63 bytes.
  {
    Bytes b(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(tx_len + 16));
    b.insert(b.end(), {2, 0, 0, 0});
    b.resize(b.size() + 8);
    put_u64(b, b.size() - 8, std::uint64_t{1} << 63);
    b.resize(b.size() + 40, 0x61);
    test::AllocationProbe probe;
    EXPECT_EQ(refusal(b), body_text(kSizeLimit));
    EXPECT_LT(probe.largest(), 4096u);
  }
  // The proof-of-work witness (at byte 106 of a transaction without parents or actions)
  // declaring 10^9 bytes with 20 left.
  {
    Bytes b(stored.begin(), stored.begin() + 106);
    b.resize(106 + 8 + 20, 0);
    put_u64(b, 106, 1'000'000'000);
    test::AllocationProbe probe;
    EXPECT_EQ(refusal(b), body_text(kSizeLimit));
    EXPECT_LE(probe.largest(), std::size_t{1} << 20);
  }
  // 2^40 actions, one valid action, then the end: one action is read, the second tag is
  // past the budget, and the list reserved no more than 1 MiB of actions.
  {
    Bytes b(stored.begin(), stored.begin() + 90);
    b.resize(98, 0);
    put_u64(b, 90, std::uint64_t{1} << 40);
    b.insert(b.end(), {0x81, 0, 0, 0});  // WithdrawOperatorEnrollment, no payload
    test::AllocationProbe probe;
    EXPECT_EQ(refusal(b), body_text(kSizeLimit));
    EXPECT_LE(probe.largest(), std::size_t{1} << 20);
  }
}

TEST(BoundedReading, ValueRefusalTexts) {
  const Bytes stored = encode_vertex_wire(genesis_vertex(1));
  auto with_action = [&](const Bytes& action) {
    Bytes b(stored.begin(), stored.begin() + 90);
    b.resize(98, 0);
    put_u64(b, 90, 1);
    b.insert(b.end(), action.begin(), action.end());
    b.insert(b.end(), stored.begin() + 98, stored.end());
    return b;
  };
  EXPECT_EQ(refusal(with_action({0xeb, 0, 0, 0})),
            body_text("invalid value: integer `235`, expected variant index 0 <= i < 235"));
  // Tag 234 is the last verb: a covenant carrier with an empty payload.
  Bytes last = {0xea, 0, 0, 0};
  last.resize(12, 0);
  auto v = decode_vertex_wire(with_action(last));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->transaction.actions.at(0).verb_name(), "LineageCovenant");

  // A Transfer: 32-byte recipient, amount, then its options and flags.
  Bytes transfer(4 + 32 + 16, 0);
  Bytes bad_option = transfer;
  bad_option.push_back(2);
  EXPECT_EQ(refusal(with_action(bad_option)), body_text("tag for enum is not valid, found 2"));
  Bytes bad_memo = transfer;
  bad_memo.insert(bad_memo.end(), {1, 1, 0, 0, 0, 0, 0, 0, 0, 0xff});
  EXPECT_EQ(refusal(with_action(bad_memo)),
            body_text("string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"));
  Bytes bad_bool = transfer;
  bad_bool.insert(bad_bool.end(), {0, 2});  // an absent memo, then memo_encrypted
  EXPECT_EQ(refusal(with_action(bad_bool)), body_text("invalid u8 while decoding bool, expected 0 or 1, found 2"));
}

TEST(BoundedReading, ForeignBindingCeilingComesBeforeTheBudget) {
  Vertex v = genesis_vertex(1);
  BoundAnchorCreate anchor;
  anchor.foreign_binding.binding.bytes = {0xab, 0xcd, 0xef};
  v.transaction.actions.emplace_back(anchor);
  const Bytes b = encode_vertex_wire(v);
  const Bytes marker = {3, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0xef};
  auto it = std::search(b.begin(), b.end(), marker.begin(), marker.end());
  ASSERT_NE(it, b.end());
  const auto at = static_cast<std::size_t>(it - b.begin());

  Bytes over(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at + 8));
  put_u64(over, at, 16'385);
  EXPECT_EQ(refusal(over), body_text("foreign binding field declares 16385 bytes, ceiling is 16384"));

  auto& kept = *v.transaction.actions[0].get_if<BoundAnchorCreate>();
  kept.foreign_binding.binding.bytes.assign(16'384, 0x5a);
  auto back = decode_vertex_wire(encode_vertex_wire(v));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace tesmir::dag
