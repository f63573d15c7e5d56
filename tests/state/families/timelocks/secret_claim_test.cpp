// Claims with a secret on the development genesis: e-mail locks opened by their claim code
// (one code opening every pending lock of the same recipient), swap locks opened by a
// hexadecimal preimage under the 32-byte rule of the locks created once it was active.
#include <gtest/gtest.h>

#include "core/actions/timelocks.hpp"
#include "crypto/sha.hpp"
#include "dag/vertex.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/planted_parents.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/families/timelocks/verbs.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace {
namespace secret_claim_cases {

namespace st = records::timelock_status;

// A marker is the kind byte followed by the 32 hash bytes, 33 in all. The tests pair 0xC5 with the
// BLAKE3 of a claim code and 0xC6 with the SHA-256 of a swap preimage.
Bytes marker(std::uint8_t kind, const Bytes32& hash) {
  Bytes m{kind};
  m.insert(m.end(), hash.begin(), hash.end());
  return m;
}
// Only a to f are shifted, so digits pass unchanged: 'a' is 97 and becomes 65, 'A'.
std::string hex_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
  return s;
}

// The helpers share one clock and one set of parents: jump moves the clock far ahead, send moves
// it by 3 seconds per transaction, and both feed the timestamps the tests compare with.
class SecretClaimChain : public ::testing::Test, public PlantedParents {
 protected:
  SecretClaimChain() : PlantedParents("secret jump") {}
  World w;
  Timestamp now = kGenesisTs + 20;
  Transaction last;

  void SetUp() override { ASSERT_GE(w.keys.size(), 4u); }

  void jump(Timestamp t) {
    plant_vertex(w, t);
    now = t;
  }
  // The clock and `last` change even when the transaction is refused, but `parents` moves on only
  // after success, so a refused transaction is never built upon.
  Result<void> send(const DevKey& from, std::vector<Action> actions) {
    now += 3;
    last = w.tx(from, std::move(actions), now, parents);
    auto r = apply_transaction(*w.engine, last);
    if (r) parents = std::vector<TxId>{last.tx_id};
    return r;
  }
  void ok(const DevKey& from, std::vector<Action> actions) {
    auto r = send(from, std::move(actions));
    ASSERT_TRUE(r) << r.error().message();
  }
  // Errors are compared by message text. The first check must stop the helper on success, since
  // there would be no error to read.
  void refused(const DevKey& from, std::vector<Action> actions, const TesmirError& want) {
    auto r = send(from, std::move(actions));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want.message());
  }

  // Locks of `a` to each recipient, all with the same marker, in one transaction.
  std::vector<Bytes32> create(const DevKey& a, const std::vector<const DevKey*>& to, const Bytes& m,
                              Timestamp unlock_at) {
    std::vector<Action> actions;
    for (const DevKey* r : to) {
      TimeLockCreate c;
      c.recipient = r->public_key;
      c.amount = 10'000;
      c.unlock_at = unlock_at;
      c.lock_marker = m;
      c.claim_window_secs = 100'000;
      actions.push_back(Action(c));
    }
    // Counted before the move below, after which the vector's size can't be relied on.
    const std::size_t n = actions.size();
    ok(a, std::move(actions));
    std::vector<Bytes32> ids;
    // A lock's id comes from its transaction id and the index of its action, so ids[i] belongs to
    // to[i]. This must run before another send replaces `last`.
    for (std::size_t i = 0; i < n; ++i) ids.push_back(time_lock_id(last.tx_id, static_cast<std::uint32_t>(i)));
    return ids;
  }
  static Action claim(const Bytes32& id, std::string secret) {
    return Action(TimeLockClaimWithSecret{TimeLockId{TxId{id}}, std::move(secret)});
  }
  // The outer test covers a failed lookup and the inner one a lock that isn't there; either
  // records a failure and yields a default status instead of dereferencing nothing.
  records::TimeLockStatus status_of(const Bytes32& id) {
    auto l = state::get_timelock(*w.db, id);
    EXPECT_TRUE(l && *l);
    return l && *l ? (*l)->status : records::TimeLockStatus{};
  }
};

TEST_F(SecretClaimChain, OneCodeClaimsEveryPendingLockOfItsRecipient) {
  const DevKey &a = w.keys[0], &b = w.keys[1], &c = w.keys[2];
  const std::string code = "orchid-4417";
  const Bytes m = marker(0xC5, crypto::blake3(std::string_view(code)));
  // With now at genesis + 20, the locks open at + 30, the creation is stamped + 23 and the jump
  // below goes to + 43, past the unlock time.
  const auto ids = create(a, {&b, &b, &c}, m, now + 10);
  jump(now + 20);
  const Balance b0 = w.balance_of(b.id);
  refused(b, {claim(ids[0], "orchid-4418")}, TesmirError::InvalidClaimSecret());
  ok(b, {claim(ids[0], code)});
  // Two locks of 10'000 are paid though only ids[0] was named. The balance was read before the
  // refused claim, so this also shows that the refusal cost b nothing.
  EXPECT_EQ(w.balance_of(b.id), b0 + 20'000);
  EXPECT_EQ(status_of(ids[0]), records::TimeLockStatus(st::Claimed{now}));
  EXPECT_EQ(status_of(ids[1]), records::TimeLockStatus(st::Claimed{now}));
  // Same code, but the recipient is c, so b's claim leaves it pending.
  EXPECT_TRUE(std::holds_alternative<st::Pending>(status_of(ids[2])));
  // Everything the code opens for b is gone: a second claim finds nothing to pay.
  refused(b, {claim(ids[1], code)}, TesmirError::TimeLockAlreadyClaimed());
  // Two claims of the same lock in one transaction.
  refused(c, {claim(ids[2], code), claim(ids[2], code)}, TesmirError::TimeLockAlreadyClaimed());
  // Succeeds only because the refused pair above left no trace, not even of its first claim.
  ok(c, {claim(ids[2], code)});
  EXPECT_TRUE(std::holds_alternative<st::Claimed>(status_of(ids[2])));
}

TEST_F(SecretClaimChain, SwapPreimagesUnderTheRuleOfTheirCreation) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  Bytes p31(31), p32(32);
  for (std::size_t i = 0; i < 31; ++i) p31[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (std::size_t i = 0; i < 32; ++i) p32[i] = static_cast<std::uint8_t>(0xB0 + i);
  // Both hashes are over the raw bytes, while the claims pass the preimage as hexadecimal text.
  const Bytes m31 = marker(0xC6, crypto::sha256(p31)), m32 = marker(0xC6, crypto::sha256(p32));
  const auto before = create(a, {&b}, m31, now + 10);
  const auto upper = create(a, {&b}, m32, now + 10);
  // The rule is active from here on.
  const std::string purpose = "\"swap_preimage_v2\"";
  ASSERT_TRUE(w.db->put_meta("reserved_activation_ts_44_claim", Bytes(purpose.begin(), purpose.end())));
  // Activation falls between the creations: in seconds after genesis, `before` is stamped 23,
  // `upper` 26, the rule starts at 27 and `after` is stamped 31.
  const std::string t = std::to_string(now + 1);
  ASSERT_TRUE(w.db->put_meta("reserved_activation_ts_44", Bytes(t.begin(), t.end())));
  jump(now + 2);
  const auto after = create(a, {&b}, m31, now + 10);
  jump(now + 20);

  // The preimage matches the hash, yet its 31 bytes break the 32-byte rule; the next claim passes
  // with the same text because its lock predates the rule.
  refused(b, {claim(after[0], crypto::hex_encode(p31))}, TesmirError::InvalidClaimSecret());
  ok(b, {claim(before[0], crypto::hex_encode(p31))});
  // Dropping one digit leaves 63, which can't form whole bytes. The lock stays pending, so the
  // full preimage in capitals can still open it.
  refused(b, {claim(upper[0], crypto::hex_encode(p32).substr(1))}, TesmirError::InvalidClaimSecret());
  ok(b, {claim(upper[0], hex_upper(crypto::hex_encode(p32)))});
  EXPECT_TRUE(std::holds_alternative<st::Claimed>(status_of(before[0])));
  EXPECT_TRUE(std::holds_alternative<st::Claimed>(status_of(upper[0])));
  EXPECT_TRUE(std::holds_alternative<st::Pending>(status_of(after[0])));

  // A rule record of another form stops the claim with the record named.
  ASSERT_TRUE(w.db->put_meta("swap_rule:v2:" + crypto::hex_encode(after[0]), Bytes{2, 2}));
  // This lock is still pending after its earlier refusal, so the claim gets as far as the rule
  // record. The two planted bytes 2, 2 show up in the message as 0202.
  auto r = send(b, {claim(after[0], crypto::hex_encode(p31))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "storage error: swap rule record for " + crypto::hex_encode(after[0]) + " is 0202, not a version");
}

TEST_F(SecretClaimChain, AMissingClaimHashEntryRefusesEvenTheRightSecret) {
  const DevKey &a = w.keys[0], &b = w.keys[1];
  const std::string code = "lantern";
  const auto ids = create(a, {&b}, marker(0xC5, crypto::blake3(std::string_view(code))), now + 10);
  // Only the claim hash entry goes; the lock itself stays readable, as the last check needs. The
  // refusal then differs from the one for a wrong code.
  ASSERT_TRUE(w.db->journaled_remove(state::Tree::email_claim_hashes, ids[0]));
  jump(now + 20);
  refused(b, {claim(ids[0], code)}, TesmirError::AuthPolicyViolation());
  EXPECT_TRUE(std::holds_alternative<st::Pending>(status_of(ids[0])));
}

}  // namespace secret_claim_cases
}  // namespace
}  // namespace tesmir::engine::testing
