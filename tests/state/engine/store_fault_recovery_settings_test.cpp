// The read-fault differential (store_fault_differential.hpp) over the account settings, the
// governance seat's rotation, the open and waterfall offers and the estates the interleaved
// corpus leaves out: a delayed send killed by its sender, a tithe, the seat handed on, an open
// offer claimed and an adjudicated one awarded, a waterfall, a directive revoked, an estate
// found dormant and passed on by its directive, and a lapsed inheritance reclaimed.
#include <gtest/gtest.h>

#include <iostream>

#include "state/debit_policy.hpp"
#include "state/engine/services.hpp"
#include "state/engine/store_fault_differential.hpp"
#include "state/stores/succession/inheritance_directives.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace settings_corpus_cases {
namespace {

Bytes32 directive_of(const Chain& c, std::size_t seat) {
  auto d = state::get_inheritance_directive(*c.answering.db, c.key(seat).id);
  EXPECT_TRUE(d && *d);
  return d && *d ? (*d)->directive_hash : Bytes32{};
}

Corpus corpus() {
  CorpusBuilder b;
  b.add("accounts", "delayed sends switched on", 0, [](Chain&) { return one(Action(TypeKConfigure{true, 3'600})); });
  b.add("accounts", "a delayed send", 0, [](Chain& c) { return one(transfer(c.key(1).id, 700)); });
  b.add("accounts", "the delayed send killed", 0,
        [](Chain& c) { return one(Action(TypeKKill{state::type_k_record_id(c.tx_of("a delayed send"), 0)})); });
  b.add("accounts", "a tithe", 1, [](Chain& c) {
    SetTithe t;
    t.splits.push_back(TitheSplit{c.key(2).id, 100});
    return one(Action(t));
  });
  b.add("authority", "the governance seat handed on", 0, [](Chain& c) {
    return one(Action(SetGovernanceAuthority{c.key(1).id.to_b58()}));
  }).plant = [](Chain& c) -> std::function<void(World&)> { return meta("governance_authority", c.key(0).id.to_b58()); };
  b.add("offers", "an open offer and an adjudicated one", 0, [](Chain&) {
    std::vector<Action> v;
    v.push_back(Action(CreateOpenOffer{300, std::nullopt, false, std::nullopt, std::nullopt}));
    v.push_back(Action(CreateOpenOffer{500, 1'000, true, std::nullopt, std::nullopt}));
    return v;
  });
  const auto open_offer = [](Chain& c, std::uint32_t n) {
    return derived_id(c.tx_of("an open offer and an adjudicated one").bytes, "open_offer", n);
  };
  b.add("offers", "the open offer claimed", 1, [=](Chain& c) { return one(Action(ClaimOpenOffer{open_offer(c, 0)})); });
  b.add("offers", "the adjudicated offer awarded", 0,
        [=](Chain& c) { return one(Action(AwardOpenOffer{open_offer(c, 1), c.key(2).id})); });
  b.add("offers", "a waterfall offer", 0, [](Chain& c) {
    return one(Action(CreateWaterfallOffer{900, {c.key(1).id, c.key(2).id, c.key(3).id}, 100}));
  });
  b.add("succession", "a directive", 1, [](Chain& c) {
    return one(Action(SetInheritanceDirective{{{c.key(2).id, 5}}, c.key(0).id, false}));
  });
  b.add("succession", "the directive revoked", 1,
        [](Chain& c) { return one(Action(RevokeInheritanceDirective{directive_of(c, 1)})); });
  b.add("succession", "an estate's directive", 3, [](Chain& c) {
    return one(Action(SetInheritanceDirective{{{c.key(2).id, 100}, {c.key(1).id, 200}}, c.key(0).id, false}));
  });
  // Seat 3 falls silent: its last activity is moved four hundred days back, as that silence
  // would leave it.
  Step& dormant = b.add("succession", "the silent estate found dormant", 2,
                        [](Chain& c) { return one(Action(TriggerDormancy{c.key(3).id, 0})); });
  dormant.plant = [](Chain& c) -> std::function<void(World&)> {
    const AccountId estate = c.key(3).id;
    const std::uint64_t day = static_cast<std::uint64_t>(c.now) / 86'400;
    return [estate, day](World& w) {
      ASSERT_TRUE(w.db->begin_atomic());
      auto a = w.db->get_account(estate);
      ASSERT_TRUE(a && *a);
      (*a)->last_active_epoch = day - 400;
      ASSERT_TRUE(w.db->put_account(**a));
      ASSERT_TRUE(w.db->commit_atomic());
    };
  };
  b.add("succession", "the estate passed on by its directive", 2,
        [](Chain& c) { return one(Action(ExecuteSuccession{c.key(3).id, directive_of(c, 3)})); });
  Step& lapse = b.add("succession", "a lapsed inheritance reclaimed by its estate", 1, [](Chain& c) {
    return one(Action(InheritanceLapseReclaim{"inheritance_lapsed:corpus", c.key(1).id.to_b58()}));
  });
  lapse.plant = [](Chain& c) -> std::function<void(World&)> {
    return meta("inheritance_lapsed:corpus",
                "{\"amount\":\"5\",\"estate_account\":\"" + c.key(1).id.to_b58() + "\",\"lapsed_at\":1,\"offer_id\":\"ab\"}");
  };
  return std::move(b.steps);
}

}  // namespace
}  // namespace settings_corpus_cases

Corpus settings_corpus() { return settings_corpus_cases::corpus(); }

namespace settings_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, TheAccountSettingsOffersAndEstates) {
  Chain c;
  c.settle_genesis();
  ASSERT_GE(c.answering.keys.size(), 4u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("account settings, offers and estates") << "\n";
}

}  // namespace
}  // namespace settings_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential
