// The account leaf against a hand-laid copy of its canonical bytes, and the tree over typed
// accounts: order independence, removal, and which differences the leaf commits to.
#include "state/account_leaf.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/blake3.hpp"

namespace tesmir::state {

using state_tree::account_key;
using state_tree::EMPTY_LEAF;
using state_tree::Hash32;
using state_tree::StateTree;
namespace {

using records::Account;

// All 32 bytes are equal, so ids sort by the one number given, which makes the expected orders
// below easy to read.
AccountId id_of(std::uint8_t b) {
  AccountId id;
  id.bytes.fill(b);
  return id;
}

Bytes32 filled(std::uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

// Lays the canonical bytes out independently of the streaming code.
struct Layout {
  Bytes out;
  template <class I>
  Layout& le(I v, int n) {
    // Low byte first. A negative value is sign-extended by the cast to u128, so -3 over 4 bytes
    // gives FD FF FF FF.
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<u128>(v) >> (8 * i)));
    return *this;
  }
  Layout& raw(std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Layout& byte(std::uint8_t b) {
    out.push_back(b);
    return *this;
  }
  // Text and bytes of varying length enter the layout as a 32-byte hash, so they need no length in
  // front.
  Layout& digest(std::span<const std::uint8_t> b) { return raw(crypto::blake3(b)); }
};

// An account with every optional part present and every collection out of order.
Account rich() {
  Account a;
  a.account_id = id_of(0x11);
  // Above 64 bits, so that a balance cut to its low half would change the leaf.
  a.balance = (u128{1} << 100) + 5;
  a.nonce = 42;
  records::StorageCommitment c;
  c.tier = records::storage_tier::TermWithUpdateRight{{filled(0xc0), 77, 3}, {1000, 10, 86400}};
  c.opened_at = 5;
  c.last_valid_proof_at = 6;
  c.challenge = records::FetchStampedNonce{9, filled(0xcc), 10};
  c.quote_carry = 123;
  a.savings_lock = records::SavingsLock{4096, 500, 60, true, false, c};
  // The keys also differ in length, and their order here says nothing of the order of their
  // hashes, which is what the leaf sorts by.
  a.auth_policy = auth_policy::MultiSig{2, 3, {Bytes{3, 3}, Bytes{1}, Bytes{2, 2, 2}}};
  a.incoming_locks_count = 1;
  a.outgoing_locks_count = 2;
  a.total_locked_incoming_velkins = 300;
  a.total_locked_outgoing_velkins = 400;
  a.receive_policy = 2;
  a.require_payment_reference = true;
  a.type_k_enabled = true;
  a.type_k_delay_secs = 3600;
  a.authorized_claim_agents = {id_of(0x33), id_of(0x22)};
  a.account_version = 1;
  a.key_scheme = 2;
  a.threshold = 1;
  a.last_active_epoch = 17;
  a.matched_disposition = 1;
  a.reference_exhausted = true;
  a.expected_reference = filled(0xe1);
  a.match_sender_group = filled(0xe2);
  a.display_name_hash = filled(0xe3);
  a.lock_marker = Bytes{1};
  a.post_recovery_restriction = records::PostRecoveryRestriction{-5, 1000, 20, -3};
  a.created_at = 1'789'040'036;
  a.preferred_fiat_currency = "EUR";
  a.qv_days_accum = 99;
  a.qv_days_last_update = 98;
  // Two splits share the id 0x44, with 200 before 100, so sorting by id alone would not settle
  // their order.
  a.tithe_splits = {TitheSplit{id_of(0x55), 300}, TitheSplit{id_of(0x44), 200}, TitheSplit{id_of(0x44), 100}};
  a.deadman_principal = id_of(0x66);
  // Present but zero, like the xqv amount below: the leaf must tell this from absent.
  a.deadman_period_secs = 0;
  a.deadman_cure_window_secs = 7;
  a.last_active_secs = 1234;
  a.xqv_amount = 0;
  return a;
}

// Writes out by hand what the leaf code should stream for rich(). The order is the leaf's own, not
// that of the struct, so a field added to the leaf needs its bytes added here at the same place.
Bytes rich_canonical_bytes() {
  Layout l;
  l.raw(id_of(0x11).bytes).le((u128{1} << 100) + 5, 16).raw(Bytes32{}).le(42, 8);
  // Savings lock, its update-rights commitment and the challenge.
  l.byte(1).le(4096, 8).le(500, 16).le(60, 16).byte(1).byte(0);
  // Tags are one byte here and have their own numbering: a single-key policy is 0x01 in the leaf
  // but a u32 0 in the stored record.
  l.byte(1).byte(0x04).raw(filled(0xc0)).le(77, 8).le(3, 4).le(1000, 16).le(10, 16).le(86400, 8);
  // The quote carry (123) comes before the challenge, although the struct holds it after.
  l.le(5, 8).le(6, 8).le(123, 16).byte(1).le(9, 8).raw(filled(0xcc)).le(10, 8);
  // The multi-signature policy with its key hashes in ascending order.
  std::vector<Bytes32> hashes = {crypto::blake3(Bytes{3, 3}), crypto::blake3(Bytes{1}), crypto::blake3(Bytes{2, 2, 2})};
  // Sorted by hash, not by key, so the keys' stored order does not reach the leaf.
  std::sort(hashes.begin(), hashes.end());
  // After the tag and the first threshold come two 3s: the admin threshold, then the number of
  // keys.
  l.byte(0x02).le(2, 4).le(3, 4).le(3, 4);
  for (const auto& h : hashes) l.raw(h);
  l.le(1, 4).le(2, 4).le(300, 16).le(400, 16);
  l.le(2, 4).byte(1);
  l.byte(1).le(3600, 8);
  // The number of agents, then their ids in ascending order, the reverse of how rich() lists them.
  l.le(2, 4).raw(id_of(0x22).bytes).raw(id_of(0x33).bytes);
  l.le(1, 2).le(2, 2).byte(1).le(17, 8).byte(1).byte(1);
  l.byte(1).raw(filled(0xe1)).byte(1).raw(filled(0xe2)).byte(1).raw(filled(0xe3));
  l.byte(1).digest(Bytes{1});
  l.byte(1).le(std::int64_t{-5}, 8).le(1000, 16).le(20, 16).le(std::int32_t{-3}, 4);
  l.byte(1).le(1'789'040'036, 8);
  l.byte(1).digest(Bytes{'E', 'U', 'R'});
  l.le(99, 16).le(98, 8);
  // Sorted by id and then by basis points: 0x44 with 100, 0x44 with 200, 0x55 with 300.
  l.le(3, 4).raw(id_of(0x44).bytes).le(100, 2).raw(id_of(0x44).bytes).le(200, 2).raw(id_of(0x55).bytes).le(300, 2);
  l.byte(1).raw(id_of(0x66).bytes).byte(1).le(0, 8).byte(1).le(7, 8);
  l.le(1234, 8);
  // A presence byte and sixteen zero bytes; an absent amount would be a single 0.
  l.byte(1).le(0, 16);
  return l.out;
}

TEST(AccountTree, LeafStreamsTheCanonicalBytes) {
  EXPECT_EQ(account_leaf(rich()), state_tree::account_leaf(std::span<const std::uint8_t>(rich_canonical_bytes())));

  // The plainest account: nothing optional, a single key.
  Account plain;
  plain.account_id = id_of(0x01);
  plain.auth_policy = auth_policy::SingleSig{Bytes(1312, 0xA5)};
  Layout l;
  l.raw(id_of(0x01).bytes).le(0, 16).raw(Bytes32{}).le(0, 8).byte(0);
  l.byte(0x01).digest(Bytes(1312, 0xA5));
  l.le(0, 4).le(0, 4).le(0, 16).le(0, 16).le(1, 4).byte(0).byte(0).le(0, 8).le(0, 4);
  // The account's defaults are not all zero: version, key scheme and threshold each start at 1.
  l.le(1, 2).le(1, 2).byte(1).le(0, 8).byte(0).byte(0);
  // Seven absent options in a row, from the expected reference to the fiat currency.
  l.byte(0).byte(0).byte(0).byte(0).byte(0).byte(0).byte(0);
  l.le(0, 16).le(0, 8).le(0, 4).byte(0).byte(0).byte(0).le(0, 8).byte(0);
  EXPECT_EQ(account_leaf(plain), state_tree::account_leaf(std::span<const std::uint8_t>(l.out)));
  // Explicitly: BLAKE3 of the domain, the tag big-endian, the version byte and the bytes.
  Bytes whole = {'T', 'e', 's', 'm', 'i', 'r', '.', 'S', 't', 'a', 't', 'e', 'L', 'e', 'a', 'f', '.', 'v', '1', 0, 0, 0, 1, 0x11};
  // The comparisons above pass both sides through the same leaf function, so a changed prefix
  // would go unnoticed there. Here the prefix is laid by hand.
  whole.insert(whole.end(), l.out.begin(), l.out.end());
  EXPECT_EQ(account_leaf(plain), crypto::blake3(whole));

  // The other two storage tiers that carry extra fields, and the group and hybrid policies.
  Account tiers = plain;
  records::StorageCommitment c;
  c.tier = records::storage_tier::InTransitToHot{filled(0xd0), 555};
  // The two bools are the reverse of those in rich(), so writing them in the wrong order cannot
  // pass.
  tiers.savings_lock = records::SavingsLock{1, 2, 3, false, true, c};
  tiers.auth_policy = auth_policy::HybridSig{Bytes{9}, filled(0xed)};
  Layout t;
  t.raw(id_of(0x01).bytes).le(0, 16).raw(Bytes32{}).le(0, 8);
  t.byte(1).le(1, 8).le(2, 16).le(3, 16).byte(0).byte(1).byte(1).byte(0x03).raw(filled(0xd0)).le(555, 8);
  t.le(0, 8).le(0, 8).le(0, 16).byte(0);
  t.byte(0x04).digest(Bytes{9}).raw(filled(0xed));
  // Reuses the plain account's tail. The skipped bytes are id 32, balance 16, zero block 32, nonce
  // 8, absent lock 1, policy tag 1 and key hash 32, 122 in all; a change to any of these fields
  // moves the offset.
  t.out.insert(t.out.end(), l.out.begin() + 32 + 16 + 32 + 8 + 1 + 1 + 32, l.out.end());
  EXPECT_EQ(account_leaf(tiers), state_tree::account_leaf(std::span<const std::uint8_t>(t.out)));
}

TEST(AccountTree, WhatTheLeafCommitsTo) {
  const Account base = rich();
  const Hash32 leaf = account_leaf(base);

  Account reordered = base;
  auto& keys = std::get<auth_policy::MultiSig>(reordered.auth_policy).public_keys;
  std::reverse(keys.begin(), keys.end());
  std::reverse(reordered.authorized_claim_agents.begin(), reordered.authorized_claim_agents.end());
  std::reverse(reordered.tithe_splits.begin(), reordered.tithe_splits.end());
  // Key, agent and split order carry no meaning, so two accounts that differ only there must share
  // a leaf.
  EXPECT_EQ(account_leaf(reordered), leaf);

  struct Change {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*apply)(Account&);
  };
  const Change changes[] = {
      {"deadman period absent instead of 0", [](Account& a) { a.deadman_period_secs.reset(); }},
      {"xqv absent instead of 0", [](Account& a) { a.xqv_amount.reset(); }},
      {"admin threshold", [](Account& a) { std::get<auth_policy::MultiSig>(a.auth_policy).admin_threshold = 2; }},
      {"balance", [](Account& a) { a.balance += 1; }},
      {"last active secs", [](Account& a) { a.last_active_secs += 1; }},
      {"challenge nonce", [](Account& a) { a.savings_lock->storage_commitment->challenge->nonce[0] ^= 1; }},
      {"lock marker byte", [](Account& a) { a.lock_marker = Bytes{0}; }},
      {"tithe basis points", [](Account& a) { a.tithe_splits[0].basis_points += 1; }},
      {"fiat currency", [](Account& a) { a.preferred_fiat_currency = "USD"; }},
  };
  for (const auto& c : changes) {
    // Starts from a fresh copy each time, so one change cannot hide or cause the effect of
    // another.
    Account changed = base;
    c.apply(changed);
    EXPECT_NE(account_leaf(changed), leaf) << c.name;
  }

  Account hybrid = base;
  hybrid.auth_policy = auth_policy::HybridSig{Bytes{1}, filled(0x01)};
  Account other_classical = hybrid;
  // Flips one bit in the last byte of the classical half, which shows that the half is committed
  // to its end.
  std::get<auth_policy::HybridSig>(other_classical.auth_policy).classical[31] ^= 1;
  EXPECT_NE(account_leaf(hybrid), account_leaf(other_classical));
}

TEST(AccountTree, RootOverAccountsIsOrderFreeAndIncremental) {
  // No accounts give the empty leaf's value as root, the same as a tree never written to.
  EXPECT_EQ(account_state_root({}), EMPTY_LEAF);
  StateTree empty;
  EXPECT_EQ(empty.root(), EMPTY_LEAF);

  std::vector<Account> accounts;
  for (std::uint8_t i = 1; i <= 8; ++i) {
    Account a = rich();
    a.account_id = id_of(i);
    a.balance = i;
    accounts.push_back(a);
  }
  const Hash32 root = account_state_root(accounts);
  std::vector<Account> reversed(accounts.rbegin(), accounts.rend());
  EXPECT_EQ(account_state_root(reversed), root);

  StateTree tree;
  // Inserted one at a time in reverse, and still equal to the root computed in one go.
  for (const auto& a : reversed) upsert_account(tree, a);
  EXPECT_EQ(tree.root(), root);
  EXPECT_EQ(tree.get(account_key(accounts[3].account_id)), account_leaf(accounts[3]));

  // One changed account moves the root; writing it back restores it.
  state_tree::IncrementalAccountTree live = account_state_tree(accounts);
  Account changed = accounts[5];
  changed.nonce += 1;
  upsert_account(live, changed);
  EXPECT_NE(live.root(), root);
  // The root depends only on what the tree holds now, not on the writes that led there.
  upsert_account(live, accounts[5]);
  EXPECT_EQ(live.root(), root);

  // A removed account is gone; removing every account empties the tree.
  remove_account(live, accounts[0].account_id);
  EXPECT_EQ(live.root(), account_state_root(std::span(accounts).subspan(1)));
  // The first account was already removed above, so this also removes an id that is not there,
  // which must change nothing.
  for (const auto& a : accounts) remove_account(live, a.account_id);
  EXPECT_EQ(live.root(), EMPTY_LEAF);
  EXPECT_EQ(live.leaf_count(), 0u);
  // Inner nodes must go along with their leaves, or a long-lived tree would keep growing.
  EXPECT_EQ(live.node_count(), 0u);

  // A later entry for the same id wins, as when upserting in order.
  std::vector<Account> twice = accounts;
  // The id of accounts[5] now occurs twice, with nonce 42 and then 43. The one-go root must use
  // the 43, as the upserts in order do.
  twice.push_back(changed);
  StateTree in_order;
  for (const auto& a : twice) upsert_account(in_order, a);
  EXPECT_EQ(account_state_root(twice), in_order.root());
}

}  // namespace
}  // namespace tesmir::state
