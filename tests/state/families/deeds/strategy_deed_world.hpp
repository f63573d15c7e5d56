#pragma once
// A native reference strategy on the development genesis, driven through the engine with
// signed transactions: the grantor (the first funded development seat) funds a plain native
// QV deed whose policy commitment is the mandate's digest, for the second seat, and then
// sends one 231 command per day. The relay keys are made, and every source and batch is
// signed, by the JavaScript ML-DSA-44 of tests/interop, in one call for all the days a test
// needs. Days that close before the funding are applied at once; later days are applied a
// minute after their midnight, on a vertex planted just before so that the clock may jump.
#include <gtest/gtest.h>

#include <map>

#include "core/actions/deeds.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "investment/interop.hpp"
#include "native_strategy/strategy_fixture.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/planted_parents.hpp"
#include "state/families/deeds/strategy_record.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/strategies.hpp"

namespace tesmir::engine::testing {

namespace ns = native_strategy;

struct StrategyWorld : PlantedParents {
  World w;
  Bytes32 chain{};
  ns::testing::StrategyFixture f;
  Transaction funding_tx;
  Timestamp now = kGenesisTs;
  std::map<Bytes32, Bytes> signatures;  // by signed digest
  Bytes relay_secret;

  const DevKey& grantor() const { return w.keys[0]; }
  const DevKey& beneficiary() const { return w.keys[1]; }

  // `maturity_after` is the maturity's distance from the first midnight after the funding.
  explicit StrategyWorld(std::int64_t maturity_after = 40 * ns::kDaySecs) : PlantedParents("strategy jump") {
    chain = *state::committed_chain_identity(*w.db);
    f.chain = chain;
    f.grantor = grantor().id.bytes;
    f.beneficiary = beneficiary().id.bytes;
    f.maturity = f.first_midnight + maturity_after;
    const auto key = investment::testing::noble_mldsa({"keygen " + std::string(64, '7')});
    if (key.size() == 1) {
      const auto space = key[0].find(' ');
      f.public_keys = {*crypto::hex_decode(key[0].substr(0, space))};
      relay_secret = *crypto::hex_decode(key[0].substr(space + 1));
    }
  }

  void jump(Timestamp t) { plant_vertex(w, t); }
  Transaction build(const DevKey& from, std::vector<Action> actions, Timestamp at) {
    return w.tx(from, std::move(actions), at, parents_for(w, at));
  }
  // Applies a built transaction; a refusal must leave the state root as it was.
  std::string apply(const Transaction& tx) {
    const Bytes32 before = *w.db->compute_state_root();
    auto r = apply_transaction(*w.engine, tx);
    if (!r) {
      EXPECT_EQ(*w.db->compute_state_root(), before) << r.error().message();
      return r.error().message();
    }
    follow_applied(tx);
    now = tx.timestamp;
    return "applied";
  }
  std::string send_at(const DevKey& from, std::vector<Action> actions, Timestamp at) {
    return apply(build(from, std::move(actions), at));
  }

  // The plain 229 at the fixture's funding time; the deed is its transaction's id.
  std::string fund() {
    const Bytes32 commitment = f.mandate_digest();
    funding_tx = build(
        grantor(), {Action(NativeQvDeedFund{NativeQvDeedFunding{beneficiary().id, 1'000'000, f.maturity, commitment}})},
        f.binding_at);
    f.deed = funding_tx.tx_id.bytes;
    return apply(funding_tx);
  }

  // Signs days 1 to `days` (by the JavaScript signer), with `prices` per day.
  void sign_days(std::uint64_t days, const std::function<ns::testing::DayPrices(std::uint64_t)>& prices) {
    std::vector<std::string> requests;
    std::vector<Bytes32> digests;
    for (std::uint64_t d = 1; d <= days; ++d)
      for (const Bytes32& digest : ns::testing::signing_digests(f.unsigned_evidence(d, prices(d), published(d))))
        if (!signatures.count(digest) && std::find(digests.begin(), digests.end(), digest) == digests.end()) {
          digests.push_back(digest);
          requests.push_back("sign " + crypto::hex_encode(relay_secret) + " " + crypto::hex_encode(digest) + " -");
        }
    if (requests.empty()) return;
    const auto sigs = investment::testing::noble_mldsa(requests);
    ASSERT_EQ(sigs.size(), digests.size());
    for (std::size_t i = 0; i < digests.size(); ++i) signatures[digests[i]] = *crypto::hex_decode(sigs[i]);
  }
  std::int64_t published(std::uint64_t day) const { return f.close_of(day) + 60; }
  // When day `day` is applied: a second apart while its close lies before the funding, else a
  // minute after its close.
  std::int64_t applied_at(std::uint64_t day) const {
    return std::max<std::int64_t>(published(day), f.binding_at + static_cast<std::int64_t>(day));
  }

  ns::ObservationCommand command(std::uint64_t day, const ns::testing::DayPrices& p, std::uint64_t revision,
                                 const Bytes32& digest) {
    ns::SignedMidnightObservation o = f.unsigned_evidence(day, p, published(day));
    ns::testing::sign_evidence(o, 1, [&](std::size_t, const Bytes32& d) {
      auto it = signatures.find(d);
      EXPECT_NE(it, signatures.end()) << "day " << day << " was not signed";
      return it == signatures.end() ? Bytes(2420, 0) : it->second;
    });
    return ns::ObservationCommand{1,      f.deed,      revision,
                                  digest, f.mandate(), ns::observation_operation::Midnight{f.recipe(), std::move(o)}};
  }
  static Action record(const ns::ObservationCommand& c) {
    return Action(NativeReferenceStrategyRecord{*ns::encode_observation_command(c)});
  }

  StrategyDeedFunding funding() { return *load_strategy_deed_funding(*w.db, chain, f.deed); }
  // The committed strategy, loaded as a command would load it.
  Result<std::optional<state::CommittedStrategy>> load() {
    const StrategyDeedFunding fd = funding();
    return state::load_committed_strategy(*w.db, ns::StrategyIdentity{chain, f.deed}, fd.binding, fd.execution);
  }
  std::pair<std::uint64_t, Bytes32> committed() {
    auto c = load();
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c || !*c) return {0, {}};
    return {(*c)->snapshot.revision, (*c)->state_digest};
  }
  // Anyone may send a command; the days rotate over the funded seats, since each wallet sends
  // at most ten transactions a day.
  const DevKey& sender_of(std::uint64_t day) const { return w.keys[day % w.keys.size()]; }
  // Day `day` against the committed strategy, at its time.
  std::string send_day(std::uint64_t day, const ns::testing::DayPrices& p) {
    const auto [revision, digest] = committed();
    return send_at(sender_of(day), {record(command(day, p, revision, digest))}, applied_at(day));
  }

  std::optional<Bytes> meta(const std::string& key) const { return *w.db->get_meta(key); }
  void put_meta(const std::string& key, const Bytes& value) {
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_meta(key, value));
    ASSERT_TRUE(w.db->commit_atomic());
    w.engine->supply_tracker.forget();
  }
  void drop_meta(const std::string& key) {
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->remove_meta(key));
    ASSERT_TRUE(w.db->commit_atomic());
    w.engine->supply_tracker.forget();
  }
  std::string event_key(std::uint64_t seq) const { return state::strategy_event_key(chain, f.deed, seq); }
  std::string strategy_key() const { return ns::strategy_record_key(ns::StrategyIdentity{chain, f.deed}); }
};

}  // namespace tesmir::engine::testing
