// The read-fault differential (state/engine/store_fault_differential.hpp) over every time-lock
// verb: creation with the terms the exits need, claim, cancel, sale and purchase, extension, a
// claim with a secret, a reclaim past the claim window, an executor's withdrawal and its veto,
// sign of life and guardians, and the claim ceremony with its agents, a challenge and the
// resolutions of a challenged and of an unidentified claim.
#include <gtest/gtest.h>

#include <iostream>

#include "crypto/mldsa44.hpp"
#include "state/engine/store_fault_differential.hpp"
#include "state/families/timelocks/executor.hpp"
#include "state/families/timelocks/extend.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/oracle.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing::store_fault_differential {
namespace timelocks_corpus_cases {
namespace {

constexpr std::string_view kCode = "orchid-4417";
constexpr std::string_view kExecutorKey = "executor key text";
constexpr Balance kQv = 1'000'000;

TimeLockId lid(const Bytes32& id) { return TimeLockId{TxId{id}}; }

TimeLockCreate lock_to(const DevKey& to, Balance amount, Timestamp unlock_at, std::optional<std::uint64_t> window) {
  TimeLockCreate c;
  c.recipient = to.public_key;
  c.amount = amount;
  c.unlock_at = unlock_at;
  c.claim_window_secs = window;
  return c;
}

Bytes32 params_root(const Chain& c) { return c.answering.engine->genesis_params_root_or_zero(); }

Bytes32 salt() {
  Bytes32 s{};
  s.fill(0x5a);
  return s;
}
Bytes evidence_payload() { return text("the claimant's evidence"); }
Bytes32 commit_hash() {
  crypto::Blake3Hasher h;
  h.update(evidence_payload()).update(salt());
  return h.finalize();
}

// The oracle's QV price at 99 cents: the claims' trivial lane (a bond of ten QV).
std::function<std::function<void(World&)>(Chain&)> trivial_lane() {
  return [](Chain& c) -> std::function<void(World&)> {
    const std::uint64_t at = static_cast<std::uint64_t>(c.now);
    return [at](World& w) {
      records::OracleSnapshot s;
      s.pair = "QV/USD";
      s.price_cents = 99;
      s.num_submissions = 3;
      s.updated_at = at;
      ASSERT_TRUE(state::put_oracle_snapshot(*w.db, s));
    };
  };
}

Corpus corpus() {
  CorpusBuilder b;
  b.add("timelocks", "locks for every exit", 0, [](Chain& c) {
    std::vector<Action> v;
    v.push_back(Action(lock_to(c.key(1), 5'000, c.now + 30, 100'000)));  // 0: claimed
    TimeLockCreate cancellable = lock_to(c.key(1), 2'000, c.now + 100'000, std::nullopt);
    cancellable.cancellation_window_secs = 600;
    v.push_back(Action(cancellable));  // 1: cancelled
    TimeLockCreate sold = lock_to(c.key(1), 5'000, c.now + 250, 100'000);
    sold.transferable = transfer_flag::Free{};
    v.push_back(Action(sold));                                         // 2: sold and bought
    v.push_back(Action(lock_to(c.key(2), 4'000, c.now + 20, 100)));    // 3: reclaimed
    TimeLockCreate secret = lock_to(c.key(1), 10'000, c.now + 10, 100'000);
    const auto code_hash = crypto::blake3(kCode);
    secret.lock_marker = Bytes{0xC5};
    secret.lock_marker->insert(secret.lock_marker->end(), code_hash.begin(), code_hash.end());
    v.push_back(Action(secret));                                                   // 4: claimed with the code
    v.push_back(Action(lock_to(c.key(0), 50'000, c.now + 86'400, 87'400)));        // 5: extended
    for (int i = 0; i < 2; ++i) {                                                  // 6, 7: guarded
      TimeLockCreate g = lock_to(c.key(1), 20'000, c.now + 10 * 86'400, 20 * 86'400);
      g.guardian_pubkey = c.key(2).public_key;
      g.sign_of_life_interval_days = 1;
      g.sign_of_life_grace_days = 1;
      v.push_back(Action(g));
    }
    return v;
  });
  const auto lock_n = [](Chain& c, std::uint32_t n) { return time_lock_id(c.tx_of("locks for every exit"), n); };
  b.add("timelocks", "the cancellable lock cancelled", 0,
        [=](Chain& c) { return one(Action(CancelTimeLock{lid(lock_n(c, 1))})); });
  b.add("timelocks", "the transferable lock put up for sale", 1,
        [=](Chain& c) { return one(Action(TimeLockSell{lid(lock_n(c, 2)), 300})); });
  b.add("timelocks", "the lock bought", 2,
        [=](Chain& c) { return one(Action(TimeLockBuy{lid(lock_n(c, 2)), c.key(2).public_key})); });
  b.add("timelocks", "a lock extended by its own counterparty", 0, [=](Chain& c) {
    TimeLockExtend e;
    e.lock_id = lock_n(c, 5);
    e.extension_seconds = 10;
    e.trigger = extension_trigger::LenderOffer{c.key(0).id, 0, true};
    auto sig = crypto::mldsa44::sign(c.key(0).secret_key, build_extension_digest(params_root(c), e));
    EXPECT_TRUE(sig);
    if (sig) e.signature = Bytes(sig->begin(), sig->end());
    return one(Action(std::move(e)));
  });
  b.add("timelocks", "the guarded lock attested by its grantor", 0,
        [=](Chain& c) { return one(Action(SignOfLifeAttest{lid(lock_n(c, 6))})); });
  b.add("timelocks", "an alternate guardian set", 0, [=](Chain& c) {
    return one(Action(GuardianRotate{lid(lock_n(c, 6)), guardian_rotation_op::SetAlternate{c.key(3).public_key}}));
  });
  b.add("timelocks", "the guardian resigns the attested lock", 2,
        [=](Chain& c) { return one(Action(GuardianRotate{lid(lock_n(c, 6)), guardian_rotation_op::Resign{}})); });
  b.add("timelocks", "the matured lock claimed", 1, [=](Chain& c) { return one(Action(TimeLockClaim{lid(lock_n(c, 0))})); },
        40);
  b.add("timelocks", "the marked lock claimed with its code", 1,
        [=](Chain& c) { return one(Action(TimeLockClaimWithSecret{lid(lock_n(c, 4)), std::string(kCode)})); });
  b.add("timelocks", "the lapsed lock reclaimed", 0,
        [=](Chain& c) { return one(Action(ReclaimExpiredLock{lid(lock_n(c, 3))})); }, 120);

  // An agent-managed lock of seat 0 with a quarter investable, and the sealed executor (seat 1).
  const auto managed_id = crypto::blake3(std::string_view("store fault recovery managed lock"));
  Step& withdraw = b.add("timelocks", "an executor's withdrawal with the owner's consent", 1, [=](Chain& c) {
    const Bytes32 digest = executor_withdraw_consent_digest(params_root(c), managed_id, c.key(1).id, 250'000);
    auto sig = crypto::mldsa44::sign(c.key(0).secret_key, digest, {}, crypto::mldsa44::Signing::Hedged);
    EXPECT_TRUE(sig);
    return one(Action(ExecutorWithdraw{lid(managed_id), c.key(1).id, std::string(kExecutorKey),
                                       sig ? std::optional<Bytes>(Bytes(sig->begin(), sig->end())) : std::nullopt,
                                       250'000}));
  });
  withdraw.plant = [=](Chain& c) -> std::function<void(World&)> {
    const DevKey owner = c.key(0);
    const std::string wallet = c.key(1).id.to_b58();
    const Timestamp at = c.now;
    return [=](World& w) {
      ASSERT_TRUE(w.db->put_meta("kerta_executor_wallet", text(wallet)));
      ASSERT_TRUE(w.db->put_meta("kerta_executor_pubkey", text(kExecutorKey)));
      records::TimeLockContract l;
      l.id.bytes = managed_id;
      l.sender = owner.id;
      l.recipient_key = owner.public_key;
      l.recipient_account_id = owner.id;
      l.amount = 1'000'000;
      l.created_at = at;
      l.unlock_at = at + 30 * 86'400;
      l.status = records::timelock_status::Pending{};
      l.lock_type = "M";
      l.lock_metadata = "sealed";
      l.investable_basis_points = 2'500;
      ASSERT_TRUE(w.db->begin_atomic());
      records::Account a = **w.db->get_account(owner.id);
      a.balance -= l.amount;
      ASSERT_TRUE(w.db->put_account(a));
      ASSERT_TRUE(state::put_timelock(*w.db, l));
      ASSERT_TRUE(w.db->commit_atomic());
    };
  };
  b.add("timelocks", "the withdrawal vetoed by the owner", 0,
        [=](Chain&) { return one(Action(CancelExecutorWithdraw{lid(managed_id)})); });

  // The claim ceremony: two identified locks and one without an organisation.
  b.add("timelocks", "locks for the claim ceremony", 0, [](Chain& c) {
    std::vector<Action> v;
    for (int i = 0; i < 3; ++i) v.push_back(Action(lock_to(c.key(1), 1'000 * kQv, c.now + 10, std::nullopt)));
    return v;
  });
  const auto ceremony_lock = [](Chain& c, std::uint32_t n) {
    return time_lock_id(c.tx_of("locks for the claim ceremony"), n);
  };
  Step& opened = b.add("timelocks", "a claim opened by an agent", 2,
                       [=](Chain& c) { return one(Action(OpenClaim{lid(ceremony_lock(c, 0))})); }, 20);
  opened.plant = [=](Chain& c) -> std::function<void(World&)> {
    std::vector<Bytes32> ids = {ceremony_lock(c, 0), ceremony_lock(c, 1), ceremony_lock(c, 2)};
    auto price = trivial_lane()(c);
    return [ids, price](World& w) {
      price(w);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        auto l = state::get_timelock(*w.db, ids[i]);
        ASSERT_TRUE(l && *l);
        records::TimeLockContract lock = **l;
        lock.claim_policy = 1;
        lock.lock_version = 1;
        if (i < 2) lock.org_identifier = "org";
        ASSERT_TRUE(state::put_timelock(*w.db, lock));
      }
    };
  };
  b.add("timelocks", "a second claim opened", 0, [=](Chain& c) { return one(Action(OpenClaim{lid(ceremony_lock(c, 1))})); });
  b.add("timelocks", "an unidentified beneficiary flagged", 0,
        [=](Chain& c) { return one(Action(OpenClaim{lid(ceremony_lock(c, 2))})); });
  b.add("timelocks", "the agent authorised", 1, [](Chain& c) { return one(Action(AuthorizeClaimAgent{c.key(2).id})); });
  b.add("timelocks", "the agent's commitment", 2, [=](Chain& c) {
    return one(Action(SubmitClaimCommit{lid(ceremony_lock(c, 0)), commit_hash(), 10'000'000}));
  });
  b.add("timelocks", "the recipient's own commitment", 1, [=](Chain& c) {
    return one(Action(SubmitClaimCommit{lid(ceremony_lock(c, 1)), commit_hash(), 10'000'000}));
  });
  b.add("timelocks", "the agent's reveal", 2, [=](Chain& c) {
    return one(Action(RevealClaim{lid(ceremony_lock(c, 0)), evidence_payload(), salt(), {}}));
  });
  b.add("timelocks", "the recipient's reveal", 1, [=](Chain& c) {
    return one(Action(RevealClaim{lid(ceremony_lock(c, 1)), evidence_payload(), salt(), {}}));
  });
  b.add("timelocks", "the recipient's reveal challenged", 3, [=](Chain& c) {
    Bytes32 evidence{};
    evidence.fill(0xee);
    return one(Action(ChallengeClaimReveal{lid(ceremony_lock(c, 1)), evidence, 30'000'000}));
  });
  b.add("timelocks", "the unchallenged claim finalised", 0,
        [=](Chain& c) { return one(Action(FinalizeClaim{lid(ceremony_lock(c, 0))})); }, 604'801);
  b.add("timelocks", "the agent revoked", 1, [](Chain& c) { return one(Action(RevokeClaimAgent{c.key(2).id})); });
  b.add("timelocks", "the guarded lock claimed by its guardian", 2,
        [=](Chain& c) { return one(Action(GuardianClaim{lid(lock_n(c, 7))})); });
  b.add("timelocks", "the challenged claim resolved", 0,
        [=](Chain& c) { return one(Action(ResolveAmbiguousClaim{lid(ceremony_lock(c, 1))})); }, 2'592'000);
  b.add("timelocks", "the unidentified beneficiary's lock resolved", 1,
        [=](Chain& c) { return one(Action(ResolveAmbiguousClaim{lid(ceremony_lock(c, 2))})); });
  return std::move(b.steps);
}

}  // namespace
}  // namespace timelocks_corpus_cases

Corpus timelocks_corpus() { return timelocks_corpus_cases::corpus(); }

namespace timelocks_corpus_cases {
namespace {

TEST(StoreFaultRecoveryDifferential, EveryTimeLockVerb) {
  Chain c;
  c.settle_genesis();
  ASSERT_GE(c.answering.keys.size(), 4u);
  for (const Step& s : corpus()) {
    c.run(s);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(c.findings.empty()) << c.findings.size() << " faults:" << c.found();
  std::cout << c.report("time locks") << "\n";
}

}  // namespace
}  // namespace timelocks_corpus_cases
}  // namespace tesmir::engine::testing::store_fault_differential
