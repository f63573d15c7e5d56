#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/pool_accounts.hpp"

namespace tesmir::engine::testing {

inline std::string twin_outcome(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

// Two chains from the same genesis applying the same signed transactions: `kept` as the node
// runs, `walked` with a reference switch set, so that every stored byte of the two can be
// compared after any sequence.
struct Twin {
  World kept, walked;
  Timestamp now = kGenesisTs + 1000;
  std::optional<std::vector<TxId>> parents;
  Timestamp parent_max = kGenesisTs;
  std::uint8_t planted = 0;
  std::vector<DevKey> keys;

  explicit Twin(const std::function<void(StateEngine&)>& reference) {
    reference(*walked.engine);
    // The sequences set governed values outside any transaction, as a vote's effect would.
    kept.expect_no_supply_walks = walked.expect_no_supply_walks = false;
    keys = kept.keys;
    std::sort(keys.begin(), keys.end(),
              [&](const DevKey& a, const DevKey& b) { return kept.balance_of(a.id) > kept.balance_of(b.id); });
  }
  const DevKey& rich() const { return keys[0]; }
  void both(const std::function<void(World&)>& f) {
    f(kept);
    f(walked);
  }
  void jump(Timestamp t) {
    Transaction tx;
    tx.tx_id = TxId{crypto::blake3(std::string_view("node reward day jump"))};
    tx.tx_id.bytes[0] = ++planted;
    tx.timestamp = t;
    tx.parents = parents ? *parents : kept.tips();
    dag::Vertex v;
    v.transaction = tx;
    both([&](World& w) { ASSERT_TRUE(w.db->put_vertex(v)); });
    parents = std::vector<TxId>{tx.tx_id};
    parent_max = t;
  }
  // The outcome, the same on both chains.
  std::string send(const DevKey& from, std::vector<Action> actions, bool with_key = false) {
    const Timestamp ts = now += 7;
    if (ts > parent_max + 200) jump(ts - 1);
    Transaction t = kept.tx(from, std::move(actions), ts, parents);
    if (with_key) {
      t.sender_public_key = from.public_key;
      kept.sign(t, from);
    }
    const std::string a = twin_outcome(apply_transaction(*kept.engine, t));
    const std::string b = twin_outcome(apply_transaction(*walked.engine, t));
    EXPECT_EQ(a, b) << "kept and walked chains part at " << ts;
    if (a == "ok") {
      parents = std::vector<TxId>{t.tx_id};
      parent_max = std::max(parent_max, ts);
    }
    return a;
  }
  void meta(std::string_view key, std::string_view value) {
    both([&](World& w) { ASSERT_TRUE(w.db->put_meta(key, Bytes(value.begin(), value.end()))); });
  }
  void remove_meta(std::string_view key) {
    both([&](World& w) { ASSERT_TRUE(w.db->remove_meta(key)); });
  }
  // The pool topped up from the richest account, inside a bracket as a sweep would.
  void fund_pool(Balance amount) {
    both([&](World& w) {
      auto p = w.db->get_account(state::node_rewards_pool_account());
      auto r = w.db->get_account(rich().id);
      ASSERT_TRUE(p && *p && r && *r);
      records::Account pool = **p, from = **r;
      from.balance -= amount;
      pool.balance += amount;
      ASSERT_TRUE(w.db->begin_atomic());
      ASSERT_TRUE(w.db->put_account(from));
      ASSERT_TRUE(w.db->put_account(pool));
      ASSERT_TRUE(w.db->commit_atomic());
    });
  }
  // Every row of every tree, the same on both chains.
  void expect_same_state(const std::string& where) {
    auto names = kept.db->list_tree_names();
    ASSERT_TRUE(names);
    for (const std::string& name : *names) {
      auto t = state::tree_from_name(name);
      if (!t) continue;
      auto a = kept.db->scan_prefix_collect(*t, {});
      auto b = walked.db->scan_prefix_collect(*t, {});
      ASSERT_TRUE(a && b) << name;
      ASSERT_EQ(a->size(), b->size()) << where << ": tree " << name;
      for (std::size_t i = 0; i < a->size(); ++i) {
        ASSERT_EQ((*a)[i].first, (*b)[i].first) << where << ": tree " << name << " row " << i;
        ASSERT_TRUE((*a)[i].second == (*b)[i].second)
            << where << ": tree " << name << " key " << crypto::hex_encode((*a)[i].first);
      }
    }
  }
};

}  // namespace tesmir::engine::testing
