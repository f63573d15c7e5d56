#pragma once
// The relic tests' world: the development genesis with the relic breakers cleared, signed
// transactions of three funded seats at a chain time the test moves forward, and readers of
// the records the verbs leave.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/actions/all.hpp"
#include "core/json/value.hpp"
#include "state/db_trees.hpp"
#include "state/engine/attestations.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_check.hpp"
#include "state/families/relics/mint.hpp"
#include "state/records/relics/relic_sale.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/supply.hpp"

namespace tesmir::engine::testing {

using records::RelicOfferStatus;
namespace rs = records::relic_status;

inline Bytes32 id_of(std::uint8_t n) {
  Bytes32 b{};
  b[0] = n;
  b[31] = 0xA5;
  return b;
}

inline RelicMintAction unbacked(const Bytes32& id) {
  RelicMintAction m;
  m.relic_id = id;
  m.backing = relic_backing::Unbacked{};
  m.denomination = "testnet";
  return m;
}
inline RelicMintAction backed(const Bytes32& id, u128 velkins, std::uint64_t expiry = 0) {
  RelicMintAction m = unbacked(id);
  m.backing = relic_backing::Backed{velkins};
  m.expiry_at = expiry;
  return m;
}

class RelicWorld : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 100;
  Transaction last;

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 3u) << "three funded development seats are needed";
    // The development genesis holds several relic verbs behind their breakers.
    for (std::string_view verb : ACTION_VERB_NAMES) {
      if (verb.find("Relic") != std::string_view::npos) {
        ASSERT_TRUE(w.db->remove_meta("verb_disabled:" + std::string(verb)));
      }
    }
  }
  // Moves the chain's epoch `days` back, so that day indexes well past zero are reached
  // without the hundreds of transactions a year of signed time would take.
  void genesis_days_ago(std::uint64_t days) {
    put_meta("genesis_timestamp", std::to_string(kGenesisTs - static_cast<Timestamp>(days * 86'400)));
  }
  std::uint64_t today() const {
    return (static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(kGenesisTs)) / 86'400 + shifted_days;
  }
  std::uint64_t shifted_days = 0;
  const DevKey& a() const { return w.keys[0]; }
  const DevKey& b() const { return w.keys[1]; }
  const DevKey& c() const { return w.keys[2]; }

  Result<void> send_at(const DevKey& from, std::vector<Action> actions, Timestamp at) {
    now = at;
    last = w.tx(from, std::move(actions), now);
    last.sender_public_key = from.public_key;
    return apply_transaction(*w.engine, last);
  }
  Result<void> send(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    return send_at(from, std::move(actions), now + step);
  }
  void ok(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    auto r = send(from, std::move(actions), step);
    ASSERT_TRUE(r) << r.error().message();
  }
  records::RelicRecord relic(const Bytes32& id) {
    auto r = state::get_relic(*w.db, id);
    EXPECT_TRUE(r && *r) << crypto::hex_encode(id);
    return r && *r ? **r : records::RelicRecord{};
  }
  records::RelicOfferRecord offer(const Bytes32& id) {
    auto o = state::get_relic_offer(*w.db, id);
    EXPECT_TRUE(o && *o) << crypto::hex_encode(id);
    return o && *o ? **o : records::RelicOfferRecord{};
  }
  std::optional<std::string> meta(std::string_view key) {
    auto m = w.db->get_meta(key);
    if (!m || !*m) return std::nullopt;
    return std::string((*m)->begin(), (*m)->end());
  }
  void put_meta(std::string_view key, std::string_view value) {
    ASSERT_TRUE(w.db->put_meta(key, Bytes(value.begin(), value.end())));
  }
  void policy(const DevKey& who, std::uint32_t p) {
    SetReceivePolicy s;
    s.new_policy = p;
    ok(who, {Action(s)});
  }
  // A transaction of C that touches no relic or balance: the sweeps run at its time.
  void tick(Timestamp step) {
    SetReceivePolicy s;
    s.new_policy = 1;
    ok(c(), {Action(s)}, step);
  }
  // The supply walk's bucket of value held in live relics, and the same sum taken from the
  // relic records themselves.
  u128 live_relic_bucket() {
    auto b = state::compute_qv_supply_breakdown(*w.db);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    if (!b) return 0;
    for (const auto& k : b->buckets)
      if (k.label == "relic_backing_live") return k.amount;
    ADD_FAILURE() << "no relic_backing_live bucket";
    return 0;
  }
  u128 entombed_in_live_funded_relics() {
    u128 sum = 0;
    EXPECT_TRUE(w.db->scan_prefix(state::Tree::relics, {}, [&](state::ByteView, state::ByteView v) {
      auto r = records::RelicRecord::deserialize(v);
      EXPECT_TRUE(r);
      if (r && r->funder && std::holds_alternative<rs::Live>(r->status))
        if (const auto* b = std::get_if<relic_backing::Backed>(&r->backing)) sum += b->entombed_velkins;
      return true;
    }));
    return sum;
  }
  // The keys of the expiry index, each as (expiry, relic id).
  std::vector<std::pair<std::uint64_t, Bytes32>> expiry_entries() {
    std::vector<std::pair<std::uint64_t, Bytes32>> out;
    EXPECT_TRUE(w.db->scan_prefix(state::Tree::relic_expiry_index, {}, [&](state::ByteView k, state::ByteView) {
      EXPECT_EQ(k.size(), 40u);
      std::uint64_t at = 0;
      for (std::size_t i = 0; i < 8; ++i) at = at << 8 | k[i];
      Bytes32 id{};
      std::copy(k.begin() + 8, k.end(), id.begin());
      out.emplace_back(at, id);
      return true;
    }));
    return out;
  }
  std::vector<std::uint64_t> expiry_entries_of(const Bytes32& id) {
    std::vector<std::uint64_t> out;
    for (const auto& [at, which] : expiry_entries())
      if (which == id) out.push_back(at);
    return out;
  }
  std::vector<Bytes32> held_by(const AccountId& who) {
    std::vector<Bytes32> out;
    auto held = state::relics_by_holder(*w.db, who.to_b58());
    EXPECT_TRUE(held);
    if (held)
      for (const auto& r : *held) out.push_back(r.relic_id);
    return out;
  }
  void expect_supply_whole() {
    auto full = walk_supply_totals(*w.db);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS);
  }
};

inline Action offer_to(const Bytes32& relic, const AccountId& to, std::optional<std::uint64_t> window = std::nullopt) {
  RelicTransferOffer o;
  o.relic_id = relic;
  o.recipient = to;
  o.offer_window_secs = window;
  return Action(o);
}


}  // namespace tesmir::engine::testing
