#pragma once
// Transfers between two development accounts, signed and mined by the test for a node to take
// over RPC: on the tips of a stored (and closed) data directory, or as a chain in which each
// transfer is the only child of the one before.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pow.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "dag/vertex.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/engine_fixture.hpp"

namespace tesmir::node::test {

struct SignedTransfer {
  Transaction tx;
  std::string hex;  // the wire encoding, as tesmir_sendTransaction takes it
  std::string id;   // the tx id in lower-case hexadecimal, as the node logs it
  AccountId to;
  Balance to_balance_before = 0;
};

// `actions` from `from` on the stored tips, dated `ts`, mined to the difficulty admission will
// ask and signed over the chain's domain; a verb that acts by the sender's own key carries it
// (`with_sender_key`).
inline Transaction sign_actions_on(state::StateDb& db, const engine::StateEngine& engine,
                                   const engine::testing::DevKey& from, std::vector<Action> actions, Timestamp ts,
                                   bool with_sender_key = false) {
  Transaction tx;
  tx.parents = db.get_dag_tips().value();
  tx.timestamp = ts;
  tx.nonce = db.get_account(from.id).value()->nonce;
  tx.from = from.id;
  tx.actions = std::move(actions);
  if (with_sender_key) tx.sender_public_key = from.public_key;
  tx.pow_witness =
      PowWitness::blake3_nonce(find_pow_nonce(tx.body_bytes(), engine.required_pow_difficulty(tx.parents).value()));
  tx.tx_id = tx.compute_tx_id();
  auto sig = crypto::mldsa44::sign(from.secret_key, tx.sighash(engine.genesis_params_root_or_zero()));
  EXPECT_TRUE(sig);
  if (sig) tx.signatures = {TaggedSignature{1, from.public_key, Bytes(sig->begin(), sig->end())}};
  return tx;
}

// A transfer of `amount` between the first two funded development accounts on the stored tips.
inline SignedTransfer sign_transfer_on(state::StateDb& db, const engine::StateEngine& engine, Timestamp ts,
                                       Balance amount = 12'345) {
  SignedTransfer out;
  auto keys = engine::testing::dev_keys(db, 100'000'000);
  EXPECT_GE(keys.size(), 2u);
  if (keys.size() < 2) return out;
  out.tx = sign_actions_on(db, engine, keys[0], {engine::testing::transfer(keys[1].id, amount)}, ts);
  out.hex = crypto::hex_encode(encode_transaction_wire(out.tx));
  out.id = crypto::hex_encode(out.tx.tx_id.bytes);
  out.to = keys[1].id;
  out.to_balance_before = db.get_account(keys[1].id).value()->balance;
  return out;
}

inline std::optional<engine::StateEngine> open_engine(const std::shared_ptr<state::StateDb>& db) {
  auto engine = engine::read_sealed_admission_params(engine::StateEngine(db, true));
  EXPECT_TRUE(engine) << (engine ? "" : engine.error().message());
  if (!engine) return std::nullopt;
  return std::move(*engine);
}

// A closed data directory opened by the test: its store, the engine over it and the
// development keys funded with 100 QV each.
struct Opened {
  std::shared_ptr<state::StateDb> db;
  std::optional<engine::StateEngine> engine;
  std::vector<engine::testing::DevKey> keys;
};

inline Opened open(const std::filesystem::path& data) {
  Opened o;
  auto db = state::StateDb::open(data);
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  if (!db) return o;
  o.db = std::shared_ptr<state::StateDb>(std::move(*db));
  o.engine = open_engine(o.db);
  o.keys = engine::testing::dev_keys(*o.db, 100'000'000);
  return o;
}

// The wire hex tesmir_sendTransaction takes, and its answer when it accepts the transaction.
inline std::string hex_of(const Transaction& tx) { return crypto::hex_encode(encode_transaction_wire(tx)); }
inline std::string accepted(const Transaction& tx) {
  return R"({"jsonrpc":"2.0","id":1,"result":")" + crypto::hex_encode(tx.tx_id.bytes) + R"("})";
}

// One transfer on the tips of the closed data directory `data`.
inline SignedTransfer sign_transfer(const std::filesystem::path& data, Timestamp ts) {
  auto opened = state::StateDb::open(data);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
  if (!opened) return {};
  std::shared_ptr<state::StateDb> db(std::move(*opened));
  auto engine = open_engine(db);
  if (!engine) return {};
  return sign_transfer_on(*db, *engine, ts);
}

// `count` transfers, the first on the tips of the closed data directory `data`, each next one
// on the one before, dated `ts`, `ts + step`, ... A copy of `data` in `scratch` applies each
// one in turn so that the next is built and mined on it; `data` itself is left as it was.
inline std::vector<SignedTransfer> sign_transfer_chain(const std::filesystem::path& data,
                                                       const std::filesystem::path& scratch, std::size_t count,
                                                       Timestamp ts, Timestamp step) {
  std::filesystem::remove_all(scratch);
  std::filesystem::copy(data, scratch, std::filesystem::copy_options::recursive);
  std::vector<SignedTransfer> out;
  auto opened = state::StateDb::open(scratch);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
  if (!opened) return out;
  std::shared_ptr<state::StateDb> db(std::move(*opened));
  auto engine = open_engine(db);
  if (!engine) return out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(sign_transfer_on(*db, *engine, ts + static_cast<Timestamp>(i) * step));
    auto applied = engine::apply_transaction(*engine, out.back().tx);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().message());
    if (!applied) break;
  }
  return out;
}

// The chain of sign_transfer_chain, its senders taken in turn among the funded development
// accounts (one sender's transactions a minute are bounded, and a sender's next transaction
// is taken only once the one before is applied): each on the one before, dated `ts`,
// `ts + step`, ..., built on a copy of `data` in `scratch`, which keeps them applied. Dated
// the chain's target spacing (10 s) apart they are mined at the floor's difficulty; a second
// apart, at two bits more, four times the work each.
inline std::vector<SignedTransfer> sign_rotating_chain(const std::filesystem::path& data,
                                                       const std::filesystem::path& scratch, std::size_t count,
                                                       Timestamp ts, Timestamp step = 1) {
  std::filesystem::remove_all(scratch);
  std::filesystem::copy(data, scratch, std::filesystem::copy_options::recursive);
  Opened o = open(scratch);
  std::vector<SignedTransfer> out;
  if (!o.engine || o.keys.size() < 2) return out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& from = o.keys[i % o.keys.size()];
    const auto& to = o.keys[(i + 1) % o.keys.size()];
    SignedTransfer t;
    t.tx = sign_actions_on(*o.db, *o.engine, from, {engine::testing::transfer(to.id, 12'345)},
                           ts + static_cast<Timestamp>(i) * step);
    t.hex = hex_of(t.tx);
    t.id = crypto::hex_encode(t.tx.tx_id.bytes);
    t.to = to.id;
    auto applied = engine::apply_transaction(*o.engine, t.tx);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().message());
    if (!applied) break;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tesmir::node::test
