// Server-built transactions: the storage-commitment record and its payload, the body the
// node signs, the proof of work, and two builds racing on one account.
#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "rpc/builder.hpp"
#include "state/engine/engine_fixture.hpp"

namespace tesmir::rpc {
namespace {

using namespace tesmir::engine::testing;

KeyPair key_of(const DevKey& k) {
  KeyPair out;
  std::copy(k.public_key.begin(), k.public_key.end(), out.keys.public_key.begin());
  out.keys.secret_key = k.secret_key;
  return out;
}

json::Value params(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

struct Builder : ::testing::Test {
  World w;
  KeyPair faucet = key_of(w.keys.at(0));

  PreparedCommitment prepare(std::string_view p, std::string_view op, Timestamp now = kGenesisTs + 50) {
    auto r = prepare_storage_commitment(*w.db, &faucet, params(p), op, now);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : PreparedCommitment{};
  }
  const ChildChainRecord& record(const PreparedCommitment& c) {
    return *c.prepared.tx.actions.at(0).get_if<ChildChainRecord>();
  }
};

TEST_F(Builder, PayloadDropsTheTokenAndCarriesTheOperation) {
  auto top_up = prepare(R"({"subject_id":"s1","auth_token":"secret","operation":"create","z":1,"a":[2]})", "top_up");
  EXPECT_EQ(record(top_up).payload, R"({"a":[2],"operation":"top_up","subject_id":"s1","z":1})");
  EXPECT_EQ(record(top_up).namespace_, "storage_commitment");
  EXPECT_EQ(record(top_up).record_id, "s1");
  EXPECT_FALSE(record(top_up).previous_record_id);
  const std::string& text = record(top_up).payload;
  EXPECT_EQ(record(top_up).payload_hash,
            crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));

  // "create" keeps whatever operation the caller sent.
  auto create = prepare(R"({"subject_id":"s1","operation":"mine"})", "create");
  EXPECT_EQ(record(create).payload, R"({"operation":"mine","subject_id":"s1"})");
}

TEST_F(Builder, RefusalsBeforeAnythingIsBuilt) {
  struct Case {
    const KeyPair* key;
    const char* params;
    SubmitFailure failure;
  };
  const Case cases[] = {
      {nullptr, R"({"subject_id":"s"})", {kCodeUnauthorized, "Faucet not configured: set TESMIR_FAUCET_KEYFILE"}},
      {&faucet, R"({"subject_id":5})", {kCodeInvalidParams, "Missing required field: subject_id"}},
      {&faucet, R"(["s"])", {kCodeInvalidParams, "Missing required field: subject_id"}},
  };
  for (const auto& c : cases) {
    auto r = prepare_storage_commitment(*w.db, c.key, params(c.params), "close", kGenesisTs + 50);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error(), c.failure) << c.params;
  }
  KeyPair stranger;
  stranger.keys.public_key.fill(9);
  auto r = prepare_storage_commitment(*w.db, &stranger, params(R"({"subject_id":"s"})"), "close", kGenesisTs + 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SubmitFailure{kCodeUnauthorized, "Faucet account not found in state"}));
}

TEST_F(Builder, DifficultyZeroMinesNonceZeroAndTheTransactionApplies) {
  auto c = prepare(R"({"subject_id":"s1"})", "create");
  EXPECT_EQ(c.prepared.tx.parents, w.tips());
  EXPECT_EQ(c.prepared.tx.nonce, w.nonce_of(faucet.account_id()));
  auto tx = prove_and_sign(c.prepared, faucet, 0);
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_EQ(tx->pow_witness.scheme, 1);
  EXPECT_EQ(tx->pow_witness.nonce_u64(), 0u);
  EXPECT_EQ(tx->tx_id, tx->compute_tx_id());
  EXPECT_EQ(tx->body_bytes(), c.prepared.body);
  auto answer = commitment_answer(c.answer, *tx);
  EXPECT_EQ(json::to_string(answer),
            R"({"operation":"create","payload_hash":")" + crypto::hex_encode(record(c).payload_hash) +
                R"(","subject_id":"s1","tx_id":")" + crypto::hex_encode(tx->tx_id.bytes) + R"("})");
}

TEST_F(Builder, WorkMeetsTheDifficultyAsked) {
  auto c = prepare(R"({"subject_id":"s1"})", "create");
  auto tx = prove_and_sign(c.prepared, faucet, 8);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(verify_pow(tx->body_bytes(), tx->pow_witness.nonce_u64(), 8));
}

TEST_F(Builder, TwoBuildsBeforeEitherAppliesShareTheNonceAndOnlyOneApplies) {
  auto build = [&](Balance amount) {
    auto p = prepare_server_transaction(*w.db, faucet, {transfer(w.keys.at(1).id, amount)}, kGenesisTs + 50);
    EXPECT_TRUE(p);
    return prove_and_sign(std::move(*p), faucet, 0);
  };
  auto first = build(1);
  auto second = build(2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->pow_witness.nonce_u64(), 0u);
  EXPECT_EQ(first->nonce, second->nonce);
  EXPECT_NE(first->tx_id, second->tx_id);
  auto applied = engine::apply_transaction(*w.engine, *first);
  ASSERT_TRUE(applied) << applied.error().message();
  auto late = engine::apply_transaction(*w.engine, *second);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            fmt::format("invalid nonce: expected {}, got {}", first->nonce + 1, second->nonce));
}

TEST_F(Builder, IdenticalCallsInOneSecondBuildTheSameBody) {
  auto a = prepare(R"({"subject_id":"s"})", "close");
  auto b = prepare(R"({"subject_id":"s"})", "close");
  EXPECT_EQ(a.prepared.body, b.prepared.body);
}

TEST(BodyEncoding, EmptyBodyIsSixtySixBytesPlusSchemeAndTwoAbsentTags) {
  Transaction tx;
  auto bytes = encode_transaction(tx.body());
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 66u + 4 + 1 + 1);
  EXPECT_EQ((*bytes)[70], 0);
  EXPECT_EQ((*bytes)[71], 0);
  EXPECT_EQ(*bytes, tx.body_bytes());
}

}  // namespace
}  // namespace tesmir::rpc
