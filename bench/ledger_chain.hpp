#pragma once
// The set-up the ledger benchmarks share: a fresh store booted to the development genesis,
// signers funded from its richest single-key account, the engine they apply through, and
// signed transactions from those signers.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/mldsa44.hpp"
#include "dag/vertex.hpp"
#include "genesis/ceremony/boot.hpp"
#include "genesis/manifest.hpp"
#include "ledger_references.hpp"
#include "state/db.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine.hpp"
#include "state/records/account.hpp"

namespace tesmir::bench {

struct Signer {
  AccountId id;
  crypto::mldsa44::KeyPair keys;
  Bytes public_key() const { return Bytes(keys.public_key.begin(), keys.public_key.end()); }
};

// The balance each signer starts with.
inline constexpr Balance kSignerBalance = 1'000'000'000;

// `dir` emptied, opened and booted to the development genesis on a clock standing at `now`.
inline std::shared_ptr<state::StateDb> genesis_store(const std::filesystem::path& dir, Timestamp now) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir.parent_path());
  auto opened = state::StateDb::open(dir);
  must(opened.has_value(), "open");
  std::shared_ptr<state::StateDb> db(std::move(*opened));
  FixedClock clock(now);
  must(genesis::genesis_boot(*db, std::optional<json::Value>(json::Value(genesis::sealed_manifest())), clock)
           .has_value(),
       "genesis");
  return db;
}

// The single-key account holding the most, which must hold more than `needed`. Funding from
// it and writing it back keeps the supply whole.
inline records::Account richest_single_key(const state::StateDb& db, Balance needed) {
  std::optional<records::Account> rich;
  auto all = db.iter_all_accounts();
  must(all.has_value(), "accounts");
  for (auto& a : *all)
    if (std::holds_alternative<auth_policy::SingleSig>(a.auth_policy) && (!rich || a.balance > rich->balance)) rich = a;
  must(rich && rich->balance > needed, "a rich account");
  return *rich;
}

// `n` ML-DSA-44 signers from seeds (i's low two bytes, `tag` last), each written with
// kSignerBalance taken from `funder`; the funder itself is the caller's to write back.
inline std::vector<Signer> fund_signers(state::StateDb& db, records::Account& funder, std::size_t n,
                                        std::uint8_t tag) {
  std::vector<Signer> signers;
  signers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    seed[31] = tag;
    auto kp = crypto::mldsa44::keygen(seed);
    must(kp.has_value(), "keygen");
    Signer s{AccountId{crypto::blake3(kp->public_key)}, *kp};
    records::Account a;
    a.account_id = s.id;
    a.balance = kSignerBalance;
    a.auth_policy = auth_policy::SingleSig{s.public_key()};
    funder.balance -= a.balance;
    must(db.put_account(a).has_value(), "signer");
    signers.push_back(std::move(s));
  }
  return signers;
}

// `n` accounts of one velkin each, taken from `funder`, that no transaction comes from.
inline void add_idle_accounts(state::StateDb& db, records::Account& funder, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    records::Account a;
    Bytes32 id{};
    for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
    id[31] = 0xA5;
    a.account_id = AccountId{id};
    a.balance = 1;
    a.auth_policy = auth_policy::SingleSig{Bytes(1312, 7)};
    funder.balance -= 1;
    must(db.put_account(a).has_value(), "account");
  }
}

// The engine under the sealed admission parameters. The proof of work is the sender's cost,
// not the node's: it is left out.
inline std::unique_ptr<engine::StateEngine> sealed_engine(const std::shared_ptr<state::StateDb>& db) {
  auto e = engine::read_sealed_admission_params(engine::StateEngine(db, true));
  must(e.has_value(), "engine");
  auto engine = std::make_unique<engine::StateEngine>(std::move(*e));
  engine->skip_pow_requirement = true;
  return engine;
}

// The first transaction builds what every later one only updates (the account tree, the
// supply totals and whatever index the store predates), so that it is outside the figures.
// A benchmark chain's clock moved on by one second from `ts`; every hundred seconds past
// `genesis` it writes a clock vertex on `parents` and the vertex becomes the parents, which keeps
// each transaction inside its parents' skew. The vertex is the benchmark's own write, outside
// any transaction: it moves the store's write generation, so the engine's kept supply totals
// are taken again here, untimed, rather than by the next measured transaction.
inline void advance_clock(state::StateDb& db, engine::StateEngine* engine, Timestamp genesis, Timestamp& ts,
                          std::vector<TxId>& parents) {
  ts += 1;
  if ((ts - genesis) % 100 != 0) return;
  Transaction v;
  v.tx_id = TxId{crypto::blake3(std::string_view("clock"))};
  for (int b = 0; b < 8; ++b) v.tx_id.bytes[b] = static_cast<std::uint8_t>(ts >> (8 * b));
  v.timestamp = ts;
  v.parents = parents;
  dag::Vertex vertex;
  vertex.transaction = v;
  must(db.put_vertex(vertex).has_value(), "clock vertex");
  parents = {v.tx_id};
  if (engine) must(engine->supply_tracker.before(db).has_value(), "supply totals");
}

inline void warm_up(engine::StateEngine& engine, const Transaction& tx) {
  must(engine::apply_transaction(engine, tx).has_value(), "warm-up transaction");
}

// Gives `tx` its id and `s`'s signature over it.
inline void sign_as(Transaction& tx, const Signer& s, const engine::StateEngine& engine) {
  tx.tx_id = tx.compute_tx_id();
  auto sig = crypto::mldsa44::sign(s.keys.secret_key, tx.sighash(engine.genesis_params_root_or_zero()));
  tx.signatures = {TaggedSignature{1, s.public_key(), Bytes(sig->begin(), sig->end())}};
}

// One action from `s` at `ts` on `parents`, with the sender's current nonce, signed; with
// `name_sender_key` the transaction also carries the sender's public key.
inline Transaction signed_tx(const state::StateDb& db, const engine::StateEngine& engine, const Signer& s,
                             std::vector<TxId> parents, Timestamp ts, Action action, bool name_sender_key = false) {
  Transaction tx;
  tx.parents = std::move(parents);
  tx.timestamp = ts;
  tx.nonce = (*db.get_account(s.id))->nonce;
  tx.from = s.id;
  tx.actions = {std::move(action)};
  if (name_sender_key) tx.sender_public_key = s.public_key();
  sign_as(tx, s, engine);
  return tx;
}

// The same on the store's current tips.
inline Transaction signed_tx_on_tips(const state::StateDb& db, const engine::StateEngine& engine, const Signer& s,
                                     Timestamp ts, Action action, bool name_sender_key = false) {
  return signed_tx(db, engine, s, *db.get_dag_tips(), ts, std::move(action), name_sender_key);
}

// One velkin from `s` to `to` on the store's current tips.
inline Transaction signed_transfer(const state::StateDb& db, const engine::StateEngine& engine, const Signer& s,
                                   const Signer& to, Timestamp ts) {
  Transfer t;
  t.to = to.id;
  t.amount = 1;
  return signed_tx_on_tips(db, engine, s, ts, Action(std::move(t)));
}

}  // namespace tesmir::bench
