// The read-fault differential (state/engine/store_fault_differential.hpp) over the child-chain
// verbs the interleaved corpus leaves out, with the node-reward payout and the bound-anchor
// verbs beside them: a record in a tenant namespace, a namespace given up for its bond, the
// amendment and promotion that refuse, a payout to the active set, and a bound anchor reshared
// and handed to a new beneficiary.
#include <gtest/gtest.h>

#include <iostream>

#include "core/binding_message.hpp"
#include "core/json/json.hpp"
#include "crypto/sha.hpp"
#include "state/engine/store_fault_differential.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/families/child_chains/namespace_registry.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "support/checked.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace child_chains_corpus_cases {
namespace {

constexpr Bytes32 kAnchor = {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
                             0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F};
const Bytes kSecret{'k', 'e', 'y'};

// A bond lock of the richest seat with a cancellation window, its amount taken from its
// balance as a lock creation would.
records::TimeLockContract cancellable_bond(const DevKey& owner) {
  records::TimeLockContract l;
  l.id.bytes = crypto::blake3(std::string_view("store fault recovery cancellable bond"));
  l.sender = owner.id;
  l.recipient_key = owner.public_key;
  l.recipient_account_id = owner.id;
  l.amount = Balance{1'000'000} * 1'000'000;
  l.unlock_at = kGenesisTs + 10'000'000;
  l.created_at = kGenesisTs;
  l.status = records::timelock_status::Pending{};
  l.cancellation_window_secs = 4'000'000'000u;
  return l;
}

Corpus corpus() {
  CorpusBuilder b;
  // A tenant namespace of seat 0, approved as the promotion sweep leaves one.
  Step& tenant = b.add("child_chains", "a record in a tenant namespace", 0, [](Chain&) {
    ChildChainRecord r;
    r.namespace_ = "abc";
    r.record_id = "r1";
    r.payload = "hello";
    r.payload_hash = crypto::blake3(std::string_view("hello"));
    return one(Action(std::move(r)));
  });
  tenant.plant = [](Chain& c) -> std::function<void(World&)> {
    const std::string owner = crypto::hex_encode(c.key(0).public_key);
    return [owner](World& w) {
      auto raw = w.db->get_meta(kApprovedNamespaces);
      ASSERT_TRUE(raw && *raw);
      auto v = json::parse(std::string((*raw)->begin(), (*raw)->end()));
      ASSERT_TRUE(v && v->is_array());
      json::Object e;
      e.set("namespace", std::string("abc"));
      e.set("status", "active");
      e.set("protocol_owned", false);
      e.set("owner_pubkey", owner);
      e.set("bond_lock_id", crypto::hex_encode(id_of(0x51, 0x51)));
      e.set("max_records_per_day", json::Value(std::uint64_t{100'000}));
      v->as_array().push_back(json::Value(std::move(e)));
      const std::string text = json::to_string(*v, json::Order::Sorted);
      ASSERT_TRUE(w.db->put_meta(kApprovedNamespaces, Bytes(text.begin(), text.end())));
    };
  };
  Step& apply = b.add("child_chains", "a namespace applied for on a bond that can come back", kRichest, [](Chain& c) {
    const DevKey& owner = c.key(kRichest);
    ChildChainRegister a;
    a.namespace_ = "@back";
    a.display_name = "Display";
    a.description = "Description";
    a.owner_pubkey = owner.public_key;
    a.bond_lock_id = cancellable_bond(owner).id.bytes;
    const Bytes32 digest = tesmir::test::checked(namespace_application_digest(*c.answering.db, a), "digest");
    auto sig = crypto::mldsa44::sign(owner.secret_key, digest);
    EXPECT_TRUE(sig);
    if (sig) a.applicant_signature = Bytes(sig->begin(), sig->end());
    return one(Action(a));
  });
  apply.before = [](World& w) {
    const records::TimeLockContract l = cancellable_bond(w.keys[richest(w)]);
    ASSERT_TRUE(w.db->begin_atomic());
    auto a = w.db->get_account(l.sender);
    ASSERT_TRUE(a && *a && (*a)->balance >= l.amount);
    (*a)->balance -= l.amount;
    ASSERT_TRUE(w.db->put_account(**a));
    ASSERT_TRUE(state::put_timelock(*w.db, l));
    ASSERT_TRUE(w.db->commit_atomic());
  };
  b.add("child_chains", "the namespace given up", kRichest, [](Chain&) { return one(Action(ChildChainDeregister{"@back"})); });
  b.add("child_chains", "an amendment refused", 0, [](Chain&) {
    ChildChainRecordAmend a;
    a.namespace_ = "abc";
    a.record_id = "r1";
    a.operation = child_chain_amend_op::DeleteRecord{};
    return one(Action(std::move(a)));
  }).applies = false;
  b.add("child_chains", "a promotion refused", 0, [](Chain& c) {
    ChildChainPromote p;
    p.namespace_ = "@promoted";
    p.owner_pubkey = c.key(0).public_key;
    p.payer = c.key(0).id;
    return one(Action(std::move(p)));
  }).applies = false;

  b.add("node_rewards", "an operator enrolled", 1, [](Chain&) { return one(Action(EnrollOperator{1'000'000'000, {}})); });
  b.add("node_rewards", "a payout asked for by the operator", 1, [](Chain& c) {
    return one(Action(DistributeToActiveSet{Bytes{1}, static_cast<std::uint64_t>(c.now) / 86'400}));
  }, 86'400);

  b.add("bound_anchors", "a bound anchor", 1, [](Chain& c) {
    BoundAnchorCreate a;
    a.creator_pubkey = c.key(1).public_key;
    a.release_condition = release_condition::Time{static_cast<std::uint64_t>(c.now + 600)};
    a.anchor_kind = AnchorKind::None;
    const auto h = crypto::sha256(kSecret);
    std::copy(h.begin(), h.end(), a.anchor_hash.begin());
    a.secret_custody = SecretCustody{1, 1, {"v"}, 0};
    a.release_currency = ReleaseCurrency::Qv;
    a.beneficiary.address = c.key(2).id;
    a.promise_id = kAnchor;
    a.income_delivery = IncomeDelivery::OnChainQV;
    a.proof_deadline = static_cast<std::uint64_t>(c.now + 10);
    const auto message = tesmir::test::checked(bound_anchor_binding_message(a), "binding message");
    const Bytes32 domain = c.answering.engine->genesis_params_root_or_zero();
    Bytes signed_bytes(domain.begin(), domain.end());
    signed_bytes.insert(signed_bytes.end(), message.begin(), message.end());
    const auto sig = tesmir::test::checked(crypto::mldsa44::sign(c.key(1).secret_key, signed_bytes), "signing");
    a.pq_binding_sig = Bytes(sig.begin(), sig.end());
    return one(Action(a));
  });
  b.add("bound_anchors", "the anchor's custody reshared", 1,
        [](Chain&) { return one(Action(BoundAnchorReshare{kAnchor, {"w1", "w2"}, 2, 2, 1})); });
  b.add("bound_anchors", "the anchor handed to a new beneficiary", 2,
        [](Chain& c) { return one(Action(BoundAnchorTransfer{kAnchor, c.key(3).id, std::nullopt})); });
  return std::move(b.steps);
}

}  // namespace
}  // namespace child_chains_corpus_cases

Corpus child_chains_corpus() { return child_chains_corpus_cases::corpus(); }

namespace child_chains_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, TheChildChainNodeRewardAndBoundAnchorVerbs) {
  Chain c;
  c.settle_genesis();
  ASSERT_GE(c.answering.keys.size(), 4u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("child chains, node rewards and bound anchors") << "\n";
}

}  // namespace
}  // namespace child_chains_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential
