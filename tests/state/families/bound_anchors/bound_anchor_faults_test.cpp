// A released deed leaves its creator's locked-outgoing total, whoever releases it and whoever
// the beneficiary is: the total is the stake a storage provider pledges against, so a deed
// that stayed counted after release would let create-and-release loops inflate it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/actions/bound_anchors.hpp"
#include "core/binding_message.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/meta_read_fault.hpp"

namespace tesmir::engine::testing {
namespace bound_anchor_fault_cases {
namespace {

const Bytes kSecret{'s', 'e', 'c', 'r', 'e', 't'};
constexpr Balance kDeed = 1'000'000;

Bytes32 id_of(std::uint8_t n) {
  Bytes32 b;
  b.fill(n);
  return b;
}

struct FamilyFaultsBoundAnchors : ::testing::Test {
  World w;
  Timestamp now = kGenesisTs + 100;

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 3u);
    ASSERT_TRUE(w.db->put_meta("bound_anchor_activation_ts", Bytes{'1'}));
  }
  const DevKey& k(std::size_t i) const { return w.keys[i]; }
  std::string send(const DevKey& from, std::vector<Action> actions) {
    auto r = apply_transaction(*w.engine, w.tx(from, std::move(actions), now += 7));
    return r ? std::string("ok") : r.error().message();
  }
  // A deed of `by` for `to`, maturing 20 seconds after the transaction that creates it.
  Action deed(const DevKey& by, const AccountId& to, std::uint8_t id) {
    BoundAnchorCreate a;
    a.creator_pubkey = by.public_key;
    a.release_condition = release_condition::Time{static_cast<std::uint64_t>(now + 7) + 20};
    a.anchor_kind = AnchorKind::None;
    const auto digest = crypto::sha256(kSecret);
    std::copy(digest.begin(), digest.end(), a.anchor_hash.begin());
    a.secret_custody = SecretCustody{2, 3, {"v1", "v2", "v3"}, 0};
    a.release_currency = ReleaseCurrency::Qv;
    a.beneficiary.address = to;
    a.promise_id = id_of(id);
    a.income_delivery = IncomeDelivery::OnChainQV;
    a.proof_deadline = static_cast<std::uint64_t>(now + 7) + 10;
    auto message = bound_anchor_binding_message(a);
    EXPECT_TRUE(message.has_value());
    const Bytes32 domain = w.engine->genesis_params_root_or_zero();
    Bytes signed_bytes(domain.begin(), domain.end());
    signed_bytes.insert(signed_bytes.end(), message->begin(), message->end());
    auto sig = crypto::mldsa44::sign(by.secret_key, signed_bytes);
    EXPECT_TRUE(sig.has_value());
    a.pq_binding_sig = Bytes(sig->begin(), sig->end());
    return Action(std::move(a));
  }
  u128 locked_out(const AccountId& id) const { return (*w.db->get_account(id))->total_locked_outgoing_velkins; }
};

TEST_F(FamilyFaultsBoundAnchors, AReleasedDeedLeavesTheCreatorsLockedTotalWhoeverReleasesItToWhomever) {
  // Creator 0 each time; the beneficiary and the account that sends the release vary.
  struct Case {
    std::size_t beneficiary, releaser;
    const char* what;
  };
  const Case cases[] = {
      {1, 0, "the creator releases to another beneficiary"},
      {1, 2, "a third party releases to another beneficiary"},
      {0, 2, "a third party releases to the creator as beneficiary"},
      {0, 0, "the creator releases to itself"},
      {1, 1, "the beneficiary releases to itself"},
  };
  std::uint8_t id = 0x61;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DevKey& creator = k(0);
    const u128 before = locked_out(creator.id);
    const Balance to_before = w.balance_of(k(c.beneficiary).id);
    ASSERT_EQ(send(creator, {deed(creator, k(c.beneficiary).id, id)}), "ok");
    EXPECT_EQ(locked_out(creator.id), before + kDeed);
    now += 30;
    ASSERT_EQ(send(k(c.releaser), {Action(BoundAnchorRelease{id_of(id), kSecret, k(c.beneficiary).id})}), "ok");
    EXPECT_EQ(locked_out(creator.id), before) << "the released deed is still counted";
    // Value: the deed went from the creator to the beneficiary, nothing more (no fees here).
    const Balance expected = c.beneficiary == 0 ? to_before : to_before + kDeed;
    EXPECT_EQ(w.balance_of(k(c.beneficiary).id), expected);
    ++id;
  }
}

TEST_F(FamilyFaultsBoundAnchors, CreateAndReleaseLoopsDoNotRaiseTheStake) {
  const u128 before = locked_out(k(0).id);
  for (std::uint8_t id = 0x71; id < 0x74; ++id) {
    ASSERT_EQ(send(k(0), {deed(k(0), k(1).id, id)}), "ok");
    now += 30;
    ASSERT_EQ(send(k(1), {Action(BoundAnchorRelease{id_of(id), kSecret, k(1).id})}), "ok");
  }
  EXPECT_EQ(locked_out(k(0).id), before);
  // A deed still held stays counted.
  ASSERT_EQ(send(k(0), {deed(k(0), k(1).id, 0x74)}), "ok");
  EXPECT_EQ(locked_out(k(0).id), before + kDeed);
}

TEST_F(FamilyFaultsBoundAnchors, AReleaseSeesTheDeedLockCreatedEarlierInItsTransaction) {
  // Held from the creating action on: only its maturity stands in the way.
  EXPECT_EQ(send(k(0), {deed(k(0), k(1).id, 0x81), Action(BoundAnchorRelease{id_of(0x81), kSecret, k(1).id})}),
            "bound anchor time-release maturity has not been reached");
}

// A store that cannot read the chain's parameters root fails the deed with its own error: the
// binding signature is never judged against a root that was not read, which would refuse it as
// a bad binding signature; nothing of the deed is kept.
struct ReadErrorsBoundAnchors : FamilyFaultsBoundAnchors {};

TEST_F(ReadErrorsBoundAnchors, ADeedWhoseRootCannotBeReadFailsWithTheStoresError) {
  ASSERT_NE(w.engine->genesis_params_root_or_zero(), Bytes32{});
  const u128 before = locked_out(k(0).id);
  Action a = deed(k(0), k(1).id, 0x91);
  const Transaction tx = w.tx(k(0), {std::move(a)}, now += 7);
  MetaReadFault root_read{"genesis_params_root", "root read failed"};
  auto r = apply_failing_after_admission(*w.engine, root_read, tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
  EXPECT_NE(r.error().message().find("root read failed"), std::string::npos) << r.error().message();
  EXPECT_EQ(locked_out(k(0).id), before);
}

}  // namespace
}  // namespace bound_anchor_fault_cases
}  // namespace tesmir::engine::testing
