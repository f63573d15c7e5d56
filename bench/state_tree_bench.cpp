// The account state tree under the state database's load: one account changed in a tree of
// 100,000 accounts (one leaf plus 256 node hashes), both over bare leaf values and over typed
// accounts whose leaf is streamed from the record; a new account inserted and removed; and
// the one-time build over every stored account.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/state_tree.hpp"
#include "state/account_leaf.hpp"
#include "crypto/blake3.hpp"

namespace {

using namespace tesmir;
using namespace tesmir::state_tree;

constexpr std::size_t kAccounts = 100'000;

Hash32 numbered(std::uint64_t i, std::uint8_t salt) {
  std::uint8_t buf[9];
  for (int b = 0; b < 8; ++b) buf[b] = static_cast<std::uint8_t>(i >> (8 * b));
  buf[8] = salt;
  return crypto::blake3(std::span<const std::uint8_t>(buf, 9));
}

const std::vector<Leaf>& accounts() {
  static const std::vector<Leaf> leaves = [] {
    std::vector<Leaf> v;
    v.reserve(kAccounts);
    for (std::uint64_t i = 0; i < kAccounts; ++i) v.push_back({numbered(i, 0), numbered(i, 1)});
    return v;
  }();
  return leaves;
}

StateTree& full_tree() {
  static StateTree tree = StateTree::from_leaves(accounts());
  return tree;
}

void BM_UpdateOneAccount(benchmark::State& state) {
  StateTree& tree = full_tree();
  const auto& leaves = accounts();
  std::uint64_t n = 0;
  for (auto _ : state) {
    const Leaf& l = leaves[(n * 7919) % kAccounts];
    tree.set(l.key, numbered(n, 2));
    benchmark::DoNotOptimize(tree.root());
    ++n;
  }
}
BENCHMARK(BM_UpdateOneAccount);

void BM_InsertThenRemoveOneAccount(benchmark::State& state) {
  StateTree& tree = full_tree();
  std::uint64_t n = 0;
  for (auto _ : state) {
    Hash32 k = numbered(kAccounts + n, 0);
    tree.set(k, numbered(n, 3));
    tree.set(k, EMPTY_LEAF);
    benchmark::DoNotOptimize(tree.root());
    ++n;
  }
}
BENCHMARK(BM_InsertThenRemoveOneAccount);

// The floor under a write: 256 of these.
void BM_NodeHash(benchmark::State& state) {
  Hash32 a = numbered(1, 0), b = numbered(2, 0);
  for (auto _ : state) {
    a = node_hash(a, b);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_NodeHash);

void BM_LeafOfOneAccount(benchmark::State& state) {
  // About the streamed size of a single-signature account's canonical bytes.
  std::vector<std::uint8_t> canonical(420, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(account_leaf(canonical));
}
BENCHMARK(BM_LeafOfOneAccount);

// Typed accounts as the database holds them: a single ML-DSA-44 key each, a few with a
// savings lock and a multi-signature policy.
const std::vector<records::Account>& typed_accounts() {
  static const std::vector<records::Account> all = [] {
    std::vector<records::Account> v;
    v.reserve(kAccounts);
    for (std::uint64_t i = 0; i < kAccounts; ++i) {
      records::Account a;
      a.account_id = AccountId::from_bytes(numbered(i, 4));
      a.balance = 1'000'000 * (i + 1);
      a.nonce = i;
      a.auth_policy = auth_policy::SingleSig{Bytes(1312, static_cast<std::uint8_t>(i))};
      if (i % 16 == 0) a.savings_lock = records::SavingsLock{1, 2, 3, false, false, std::nullopt};
      if (i % 64 == 0)
        a.auth_policy = auth_policy::MultiSig{2, 3, {Bytes(1312, 1), Bytes(1312, 2), Bytes(1312, 3)}};
      v.push_back(std::move(a));
    }
    return v;
  }();
  return all;
}

void BM_UpsertOneChangedAccount(benchmark::State& state) {
  static IncrementalAccountTree tree = [] {
    std::vector<Leaf> leaves;
    for (const auto& acc : typed_accounts()) leaves.push_back({account_key(acc.account_id), state::account_leaf(acc)});
    return StateTree::from_leaves(leaves);
  }();
  records::Account a = typed_accounts()[4242];
  for (auto _ : state) {
    a.balance += 1;
    state::upsert_account(tree, a);
    benchmark::DoNotOptimize(tree.root());
  }
}
BENCHMARK(BM_UpsertOneChangedAccount);

void BM_LeafOfOneTypedAccount(benchmark::State& state) {
  const records::Account& a = typed_accounts()[1];
  for (auto _ : state) benchmark::DoNotOptimize(state::account_leaf(a));
}
BENCHMARK(BM_LeafOfOneTypedAccount);

void BM_BuildFromAllAccounts(benchmark::State& state) {
  const auto& leaves = accounts();
  for (auto _ : state) benchmark::DoNotOptimize(StateTree::from_leaves(leaves).root());
}
BENCHMARK(BM_BuildFromAllAccounts)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
