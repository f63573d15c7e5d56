// VerifierAccreditationWithdraw through signed transactions on the development genesis, its
// breaker cleared by a matured GovernanceVerbEnable and the accreditations stored by the test
// fixture: the exits the chain can prove (resignation, lapse), every refusal in its order,
// the receipt it writes, and the accreditation's standing after it.
#include <gtest/gtest.h>

#include "state/families/governance/governance.hpp"
#include "state/engine/commons_fixture.hpp"
#include "state/engine/accreditation_fixture.hpp"

namespace tesmir::engine::testing {
namespace {

using records::AccreditationRecord;
namespace ground = accreditation_withdrawal_ground;
namespace effect = accreditation_withdrawal_effect;
namespace bond = accreditation_bond_disposition;

// Every refusal built from this prefix belongs to the accreditation authorization step, while the
// ext refusal and the already-withdrawn refusal have errors of their own.
constexpr std::string_view kAuth = "accreditation authorization: ";

struct WithdrawWorld : CommonsWorld {
  DevKey verifier = keys.at(1);
  DevKey other = keys.at(2);
  // The checks here are EXPECT because a fatal gtest assertion cannot be used in a constructor. A
  // failed step is recorded and construction goes on, so the first failure reported is the one to
  // read.
  WithdrawWorld() {
    EXPECT_TRUE(has("verb_disabled:VerifierAccreditationWithdraw")) << "held back at genesis";
    EXPECT_EQ(message_of(gov_run(verb_enable("VerifierAccreditationWithdraw"))), "ok");
    // The enabling vote alone does not open the verb. The clock has to pass the change delay
    // before any withdrawal in these tests can be accepted.
    EXPECT_EQ(message_of(tick(clock + GOVERNANCE_VERB_CHANGE_DELAY_SECS)), "ok");
  }
  // store_admitted writes the record together with its admission receipt, which the withdrawal
  // path requires. With expires left out the accreditation has no expiry, so it can be resigned
  // but never proven lapsed.
  AccreditationRecord accredit(std::uint8_t id, std::optional<Timestamp> expires = std::nullopt) {
    AccreditationRecord r = founder_accreditation(filled(id), verifier.id.bytes, AccreditationScope::Personhood, clock);
    r.expires_at = expires;
    store_admitted(*db, r, gov.id.bytes);
    return r;
  }
  // A failed read and an absent record both return nullopt, but the failed read also fails the
  // test, so callers may take nullopt to mean absent.
  std::optional<AccreditationRecord> stored(std::uint8_t id) const {
    auto r = state::get_accreditation(*db, filled(id));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
};

// The accepted baseline that the other tests alter one field at a time. It leaves effective_at and
// ext unset, and an unset effective_at is recorded as the apply time.
VerifierAccreditationWithdraw resign(std::uint8_t id) {
  VerifierAccreditationWithdraw w;
  w.accreditation_id = filled(id);
  w.ground = ground::Resigned{};
  w.effect = effect::Prospective{};
  w.bond_disposition = bond::NoBond{};
  return w;
}

TEST(AccreditationWithdrawal, AResignationWritesTheEntryAndItsReceipt) {
  WithdrawWorld w;
  w.accredit(1);
  const Timestamp n = w.next();
  const Transaction t = w.tx(w.verifier, {Action(resign(1))}, n);
  // The transaction is built and applied by hand, not through run, because its tx_id is compared
  // with the receipt below.
  ASSERT_EQ(message_of(apply_transaction(*w.engine, t)), "ok");
  const auto rec = w.stored(1);
  ASSERT_TRUE(rec && rec->withdrawal);
  EXPECT_TRUE(std::holds_alternative<ground::Resigned>(rec->withdrawal->ground));
  EXPECT_EQ(rec->withdrawal->effective_at, n);

  // The key is spelled out instead of taken from withdrawal_receipt_key, so this pins the stored
  // key format itself.
  const std::string key = "accreditation_withdrawal:v1:" + crypto::hex_encode(filled(1));
  auto raw = w.db->get_meta(key);
  ASSERT_TRUE(raw && *raw);
  const Bytes& b = **raw;
  // The layout adds up as 1 + 1 + 4 * 32 + 8 = 138: two leading bytes, the accreditation id at 2,
  // the digest of the withdrawal entry at 34, the submitting account at 66, the transaction id at
  // 98 and the time at 130.
  ASSERT_EQ(b.size(), 138u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0);
  EXPECT_TRUE(std::equal(b.begin() + 2, b.begin() + 34, filled(1).begin()));
  const Bytes32 digest = records::withdrawal_digest(*rec->withdrawal);
  EXPECT_TRUE(std::equal(b.begin() + 34, b.begin() + 66, digest.begin()));
  EXPECT_TRUE(std::equal(b.begin() + 66, b.begin() + 98, w.verifier.id.bytes.begin()));
  EXPECT_TRUE(std::equal(b.begin() + 98, b.begin() + 130, t.tx_id.bytes.begin()));
  Timestamp at = 0;
  // The time is stored least significant byte first, so the loop starts at byte 137 and shifts
  // down to 130. Bytes 10 27 followed by six zeros, in hex, give 0x2710, which is 10000.
  for (int i = 7; i >= 0; --i) at = (at << 8) | b[130 + i];
  EXPECT_EQ(at, n);

  // The receipt binds the entry: the accreditation still authenticates, and stops counting at n.
  auto live = state::accreditation_live_for_scope(*w.db, filled(1), AccreditationScope::Personhood, n - 1);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_TRUE(*live);
  live = state::accreditation_live_for_scope(*w.db, filled(1), AccreditationScope::Personhood, n);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_FALSE(*live);

  // The account, ground and effect are as valid as the first time, so only the withdrawal already
  // on the record can cause this refusal.
  auto again = w.run(w.verifier, {Action(resign(1))}, w.next());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TesmirError::AccreditationAlreadyWithdrawn(ErrorText(crypto::hex_encode(filled(1)))));

  // A receipt one byte short leaves the accreditation unreadable to every consumer.
  Bytes short_receipt(b.begin(), b.end() - 1);
  store_meta(*w.db, key, short_receipt);
  auto broken = state::authenticated_accreditation(*w.db, filled(1));
  ASSERT_FALSE(broken);
  // Only the prefix is compared, which leaves the detail after it free to change.
  EXPECT_TRUE(broken.error().message().starts_with("storage error: accreditation provenance: bad withdrawal receipt: "));
}

// Three records serve the cases: 1 is admitted and can be resigned, 2 is admitted but bonded, and
// 3 has no admission receipt. Each case starts from a valid resignation of record 1, so the field
// it changes is what gets refused.
TEST(AccreditationWithdrawal, RefusalsInOrder) {
  WithdrawWorld w;
  w.accredit(1, w.clock + 1'000'000);
  AccreditationRecord bonded = founder_accreditation(filled(2), w.verifier.id.bytes, AccreditationScope::Personhood, w.clock);
  bonded.bond_velkins = 5;
  store_admitted(*w.db, bonded, w.gov.id.bytes);
  ASSERT_TRUE(w.db->begin_atomic());
  // put_accreditation stores the bare record. Going through store_admitted here would add the
  // receipt whose absence the third case needs.
  ASSERT_TRUE(state::put_accreditation(*w.db, founder_accreditation(filled(3), w.verifier.id.bytes,
                                                                    AccreditationScope::Personhood, w.clock)));
  ASSERT_TRUE(w.db->commit_atomic());
  struct Case {
    const char* name;
    std::function<void(VerifierAccreditationWithdraw&)> shape;
    std::string error;
    const DevKey* from = nullptr;  // the verifier when null
  };
  const std::string retro = std::string(kAuth) + "this exit may not retroactively change existing attestations";
  const std::string ground_text =
      std::string(kAuth) + "withdrawal ground requires a concrete authenticated authority or objective predicate";
  const std::string bond_text =
      std::string(kAuth) + "bond disposition requires the actual accreditation escrow; nominal values are not refundable";
  std::vector<Case> cases = {
      {"one byte of ext, before anything is read",
       [](auto& a) {
         // Both ext and the id are wrong here. Getting the ext error shows that ext is judged
         // before the accreditation is looked up.
         a.ext = Bytes{7};
         a.accreditation_id = filled(0x99);
       },
       TesmirError::VerifierAccreditationWithdrawOpaqueForbidden(1).message()},
      {"no such accreditation", [](auto& a) { a.accreditation_id = filled(0x99); },
       std::string(kAuth) + "exit requires authenticated accreditation provenance"},
      {"no admission receipt", [](auto& a) { a.accreditation_id = filled(3); },
       std::string(kAuth) + "exit requires authenticated accreditation provenance"},
      {"a bonded accreditation", [](auto& a) { a.accreditation_id = filled(2); }, bond_text},
      {"a disposition other than NoBond", [](auto& a) { a.bond_disposition = bond::Return{}; }, bond_text},
      {"effective a second before the apply time", [&](auto& a) { a.effective_at = w.clock + 9; },
       std::string(kAuth) + "withdrawal cannot predate its authenticated admission"},
      {"resigned by another account", [](auto&) {}, ground_text, &w.other},
      {"lapsed before expiry", [](auto& a) { a.ground = ground::Lapsed{}; }, ground_text},
      {"for cause", [](auto& a) { a.ground = ground::Cause{}; }, ground_text},
      {"by quorum vote", [](auto& a) { a.ground = ground::QuorumVote{6'000}; }, ground_text},
  };
  // These effects are refused even with a valid resignation by the verifier itself, so the ground
  // does not excuse the effect.
  const AccreditationWithdrawalEffect retroactive[] = {effect::Retroactive{},     effect::RetroactiveFrom{5},
                                                       effect::ReviewRequired{}, effect::Quarantined{9},
                                                       effect::Suspended{},      effect::TransferredTo{filled(4)}};
  for (const auto& e : retroactive) cases.push_back({"a retroactive effect", [e](auto& a) { a.effect = e; }, retro});
  for (const auto& c : cases) {
    // The action is shaped before the clock moves to the apply time ten seconds on. An
    // effective_at of clock + 9 is therefore one second early, and it is refused although it falls
    // after the admission.
    VerifierAccreditationWithdraw a = resign(1);
    c.shape(a);
    auto r = w.run(c.from ? *c.from : w.verifier, {Action(a)}, w.next());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Record 1 has to survive every case unchanged, since the accepted withdrawal at the end of the
  // test uses it.
  const auto untouched = w.stored(1);
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(untouched->withdrawal) << "a refusal writes nothing";
  EXPECT_FALSE(w.has(records::withdrawal_receipt_key(filled(1))));

  // A future effective time is recorded as given.
  VerifierAccreditationWithdraw later = resign(1);
  later.effective_at = w.clock + 11;
  ASSERT_EQ(message_of(w.run(w.verifier, {Action(later)}, w.next())), "ok");
  // The clock has moved ten seconds since effective_at was set, so the old clock + 11 is now clock
  // + 1, one second after the apply time.
  EXPECT_EQ(w.stored(1)->withdrawal->effective_at, w.clock + 1);
}

TEST(AccreditationWithdrawal, ALapseIsProvenByAnyAccountOnceTheExpiryIsReached) {
  // The two passes sit on either side of the expiry. With expiry at clock + 1000, a lapse applied
  // at clock + 999 is refused and one at clock + 1000 is accepted. Each pass builds a fresh world,
  // so neither sees the other's record.
  for (const auto& [offset, accepted] : {std::pair{Timestamp{-1}, false}, {Timestamp{0}, true}}) {
    WithdrawWorld w;
    const Timestamp n = w.clock + 1'000;
    w.accredit(1, n);
    // Stops ten seconds short of the intended apply time, so that the lapse transaction itself is
    // the first thing to run at n + offset.
    ASSERT_EQ(message_of(w.advance(n + offset - 10)), "ok");
    VerifierAccreditationWithdraw lapse = resign(1);
    lapse.ground = ground::Lapsed{};
    // The account signing here does not hold the accreditation. Resignation from that account is
    // refused, but a lapse rests on the stored expiry and not on who reports it.
    auto r = w.run(w.other, {Action(lapse)}, w.at(n + offset));
    EXPECT_EQ(message_of(r), accepted ? "ok"
                                      : std::string(kAuth) +
                                            "withdrawal ground requires a concrete authenticated authority or "
                                            "objective predicate")
        << offset;
    if (accepted) {
      auto authenticated = state::authenticated_accreditation(*w.db, filled(1));
      ASSERT_TRUE(authenticated) << authenticated.error().message();
      EXPECT_TRUE(*authenticated) << "a lapse proven by another account authenticates";
    }
  }
  // Even the accreditation's own verifier cannot claim a lapse when no expiry was stored.
  WithdrawWorld w;
  w.accredit(1);
  VerifierAccreditationWithdraw lapse = resign(1);
  lapse.ground = ground::Lapsed{};
  EXPECT_NE(message_of(w.run(w.verifier, {Action(lapse)}, w.next())), "ok") << "no expiry, no lapse";
}

}  // namespace
}  // namespace tesmir::engine::testing
