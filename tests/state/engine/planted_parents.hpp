#pragma once
// The parents a test world's next transaction names: the transaction it applied last, or a
// vertex it planted in the store to move the chain's clock. A transaction may not run further
// ahead of its parents than the admission skew allows, so a later time is reached through a
// planted vertex dated just before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/blake3.hpp"
#include "dag/vertex.hpp"
#include "state/engine/engine_fixture.hpp"

namespace tesmir::engine::testing {

struct PlantedParents {
  // `label`: what the planted vertices' ids are made from, which keeps one world's apart from
  // another's.
  explicit PlantedParents(std::string_view label) : planted_label(label) {}
  std::string_view planted_label;
  std::optional<std::vector<TxId>> parents;
  Timestamp parent_max = kGenesisTs;
  std::uint8_t planted = 0;

  // A vertex dated `t` on the parents (the store's tips before any) is put in `w`'s store and
  // is the next transaction's parent.
  void plant_vertex(World& w, Timestamp t) {
    Transaction tx;
    tx.tx_id = TxId{crypto::blake3(planted_label)};
    tx.tx_id.bytes[0] = ++planted;
    tx.timestamp = t;
    tx.parents = parents ? *parents : w.tips();
    dag::Vertex v;
    v.transaction = tx;
    ASSERT_TRUE(w.db->put_vertex(v));
    parents = std::vector<TxId>{tx.tx_id};
    parent_max = t;
  }
  // The parents of a transaction dated `at`, a vertex planted just before it first when `at`
  // runs too far ahead of them.
  const std::optional<std::vector<TxId>>& parents_for(World& w, Timestamp at) {
    if (at > parent_max + 200) plant_vertex(w, at - 1);
    return parents;
  }
  // The applied transaction `tx` is the next one's parent.
  void follow_applied(const Transaction& tx) {
    parents = std::vector<TxId>{tx.tx_id};
    parent_max = std::max(parent_max, tx.timestamp);
  }
};

}  // namespace tesmir::engine::testing
