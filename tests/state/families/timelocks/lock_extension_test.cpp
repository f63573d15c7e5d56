// Extending a lock's maturity on the development genesis, whose policy allows three extensions
// of at most ten years each and a 30-day offer window: the limits, the two-party protocol
// (offer, identical acceptance), a lock that is its own counterparty, and the digest.
#include <gtest/gtest.h>

#include "core/actions/timelocks.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/meta_read_fault.hpp"
#include "state/engine/services.hpp"
#include "state/families/timelocks/extend.hpp"
#include "state/families/timelocks/verbs.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace {
namespace lock_extension_cases {

constexpr std::uint64_t kTenYears = 315'360'000;

class LockExtensionChain : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 20;
  Transaction last;

  void SetUp() override { ASSERT_GE(w.keys.size(), 4u); }

  Result<void> send(const DevKey& from, std::vector<Action> actions) {
    now += 3;
    last = w.tx(from, std::move(actions), now);
    return apply_transaction(*w.engine, last);
  }
  void ok(const DevKey& from, std::vector<Action> actions) {
    auto r = send(from, std::move(actions));
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string refusal(const DevKey& from, std::vector<Action> actions) {
    auto r = send(from, std::move(actions));
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  }
  // With a claim window, so that no sweep delivers it at maturity.
  Bytes32 create(const DevKey& from, const DevKey& to, Timestamp unlock_at) {
    TimeLockCreate c;
    c.claim_window_secs = static_cast<std::uint64_t>(unlock_at - now) + 1'000;
    c.recipient = to.public_key;
    c.amount = 50'000;
    c.unlock_at = unlock_at;
    ok(from, {Action(c)});
    return time_lock_id(last.tx_id, 0);
  }
  Bytes32 root() {
    auto r = w.db->get_meta("genesis_params_root");
    Bytes32 out{};
    if (r && *r && (*r)->size() == 32) std::copy((*r)->begin(), (*r)->end(), out.begin());
    return out;
  }
  // The action signed by `signer` over its digest.
  Action extend(const Bytes32& id, std::uint64_t secs, ExtensionTrigger trigger, const DevKey& signer,
                std::optional<std::string> memo = std::nullopt) {
    TimeLockExtend a;
    a.lock_id = id;
    a.extension_seconds = secs;
    a.trigger = std::move(trigger);
    a.memo = std::move(memo);
    const Bytes32 digest = build_extension_digest(root(), a);
    auto sig = crypto::mldsa44::sign(signer.secret_key, digest);
    EXPECT_TRUE(sig);
    a.signature = Bytes(sig->begin(), sig->end());
    return Action(std::move(a));
  }
  static ExtensionTrigger offer(const DevKey& by, std::uint64_t window = 0) {
    return extension_trigger::LenderOffer{by.id, window, true};
  }
  Timestamp unlock_of(const Bytes32& id) {
    auto l = state::get_timelock(*w.db, id);
    EXPECT_TRUE(l && *l);
    return l && *l ? (*l)->unlock_at : 0;
  }
};

TEST_F(LockExtensionChain, LimitsOfTheDevelopmentPolicyOnALockThatIsItsOwnCounterparty) {
  const DevKey& a = w.keys[0];
  const Timestamp unlock = now + 86'400;
  const Bytes32 id = create(a, a, unlock);
  EXPECT_EQ(refusal(a, {extend(id, 0, offer(a), a)}), "TimeLockExtend: duration is outside permitted positive range");
  EXPECT_EQ(refusal(a, {extend(id, kTenYears + 1, offer(a), a)}),
            "TimeLockExtend: duration is outside permitted positive range");
  ok(a, {extend(id, kTenYears, offer(a), a)});
  EXPECT_EQ(unlock_of(id), unlock + static_cast<Timestamp>(kTenYears));
  ok(a, {extend(id, 10, offer(a), a)});
  ok(a, {extend(id, 10, offer(a), a)});
  EXPECT_EQ(refusal(a, {extend(id, 10, offer(a), a)}), "TimeLockExtend: extension count exhausted");
  EXPECT_EQ(unlock_of(id), unlock + static_cast<Timestamp>(kTenYears) + 20);
  // Two extensions of one lock in one transaction.
  const Bytes32 other = create(a, a, now + 86'400);
  EXPECT_EQ(refusal(a, {extend(other, 10, offer(a), a), extend(other, 20, offer(a), a)}),
            TesmirError::TimeLockAlreadyClaimed().message());
}

TEST_F(LockExtensionChain, MemoAndMaturityBounds) {
  const DevKey& a = w.keys[0];
  Bytes32 missing{};
  missing.fill(0xAB);
  EXPECT_EQ(refusal(a, {extend(missing, 10, offer(a), a, std::string(257, 'm'))}),
            TesmirError::PersistedFieldTooLong("memo", 256, 257).message());
  EXPECT_EQ(refusal(a, {extend(missing, 10, offer(a), a, std::string(256, 'm'))}),
            TesmirError::TimeLockNotFound(ErrorText("TL:" + crypto::hex_encode(missing))).message());
  const Bytes32 id = create(a, a, now + 9);
  now += 3;  // the next transaction is dated at the lock's maturity
  EXPECT_EQ(refusal(a, {extend(id, 10, offer(a), a)}), "TimeLockExtend: extension consent closes at original maturity");
}

TEST_F(LockExtensionChain, GrantorOffersAndTheRecipientAcceptsTheIdenticalAction) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const Timestamp unlock = now + 86'400;
  const Bytes32 id = create(a, b, unlock);
  const Action first = extend(id, 100, offer(a), a);
  ok(a, {first});
  EXPECT_EQ(unlock_of(id), unlock);
  auto row = state::get_lock_extension_offer(*w.db, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "pending");
  // A third party cannot accept the grantor's signed offer.
  EXPECT_EQ(refusal(w.keys[2], {first}), TesmirError::AuthPolicyViolation().message());
  ok(b, {first});
  EXPECT_EQ(unlock_of(id), unlock + 100);
  row = state::get_lock_extension_offer(*w.db, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "accepted");
  // Accepted once: the same action again finds no proposal.
  EXPECT_EQ(refusal(b, {first}), "TimeLockExtend: no bound proposal to accept; legacy rows must be proposed again");

  // The grantor changes the terms after offering: the recipient's copy of the first offer fails.
  const Action second = extend(id, 300, offer(a), a);
  ok(a, {second});
  ok(a, {extend(id, 200, offer(a), a)});
  EXPECT_EQ(refusal(b, {second}), "TimeLockExtend: proposal terms or original lock changed");
  EXPECT_EQ(unlock_of(id), unlock + 100);
}

// A store that cannot read the chain's parameters root fails the extension with its own error:
// no digest is taken over a root that was never read, so it is no bad signature, and nothing
// of the extension is staged. Admission reads the root before any verb runs; those reads,
// counted on the same transaction, are let through, so that the extension's read is the one
// that fails.
TEST_F(LockExtensionChain, AFailingRootReadIsTheStoresErrorNotABadSignature) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const Timestamp unlock = now + 86'400;
  const Bytes32 own = create(a, a, unlock);
  const Bytes32 offered = create(a, b, unlock);
  ASSERT_NE(root(), Bytes32{});
  MetaReadFault root_read{"genesis_params_root", "root read failed"};
  for (const Bytes32& id : {own, offered}) {
    SCOPED_TRACE(crypto::hex_encode(id));
    now += 3;
    const Transaction tx = w.tx(a, {extend(id, 100, offer(a), a)}, now);
    root_read.reads = 0;
    root_read.pass = std::numeric_limits<int>::max();
    w.db->set_store_fault(root_read.fault());
    const bool admitted = precheck(*w.engine, tx).has_value();
    root_read.pass = root_read.reads;
    root_read.reads = 0;
    auto r = apply_transaction(*w.engine, tx);
    w.db->set_store_fault(state::StoreFault{});
    ASSERT_TRUE(admitted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TesmirError::Storage(ErrorText("root read failed")).kind()) << r.error().message();
    EXPECT_NE(r.error().message().find("root read failed"), std::string::npos) << r.error().message();
    EXPECT_EQ(unlock_of(id), unlock);
    auto row = state::get_lock_extension_offer(*w.db, id);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
  }
}

TEST(LockExtensionDigest, TypedMessageDigestFramesEveryPartWithItsLength) {
  Bytes expected(32, 0);
  const std::uint8_t len[8] = {3, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), std::begin(len), std::end(len));
  expected.insert(expected.end(), {'a', 'b', 'c'});
  EXPECT_EQ(typed_message_digest(Bytes32{}, "abc", {}), crypto::blake3(expected));
}

}  // namespace lock_extension_cases
}  // namespace
}  // namespace tesmir::engine::testing
