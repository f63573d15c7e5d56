// Executor withdrawals on the development genesis, before the lock transition model and under it: the
// sealed executor takes value out of an agent-managed lock within the grantor's ceiling, the
// owner vetoes, the sweep pays after a day, and an owner's consent signature authorises one
// withdrawal only. Then the consent messages of both regimes.
#include <gtest/gtest.h>

#include <random>

#include "core/actions/timelocks.hpp"
#include "crypto/mldsa44.hpp"
#include "dag/vertex.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/timelocks/executor.hpp"
#include "state/families/timelocks/extend.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace {
namespace executor_withdraw_cases {

namespace st = records::timelock_status;
// The key is compared as text, so for these tests any string serves, provided the store and the
// withdrawal carry the same one.
constexpr std::string_view kExecutorKeyText = "executor key text";

// Tests drive the chain through at(), by way of ok() and refused(). It shares now and parents
// between calls: each call moves the clock, and the next one builds on the vertex left behind.
class ExecutorWithdrawChain : public ::testing::Test {
 protected:
  World w;
  Timestamp now = kGenesisTs + 20;
  std::optional<std::vector<TxId>> parents;
  // Each counter becomes the first byte of an id and keeps the ids distinct. At eight bits that
  // holds for up to 255 jumps and 255 locks in one test.
  std::uint8_t jumps = 0, planted = 0;

  const DevKey& owner() { return w.keys[0]; }
  const DevKey& executor() { return w.keys[1]; }

  std::optional<Bytes> sealed_wallet, sealed_pubkey;  // what the development genesis sealed

  void SetUp() override {
    // The tests use keys 0 and 1 as owner and executor and key 3 as an outsider, so four keys must
    // exist before any of them is indexed.
    ASSERT_GE(w.keys.size(), 4u);
    // Saved before the entries are overwritten below, so that the test of the sealed executor can
    // put them back.
    sealed_wallet = *w.db->get_meta("kerta_executor_wallet");
    sealed_pubkey = *w.db->get_meta("kerta_executor_pubkey");
    // The wallet is stored as the account's base58 text, not as its raw bytes.
    const std::string wallet = executor().id.to_b58();
    ASSERT_TRUE(w.db->put_meta("kerta_executor_wallet", Bytes(wallet.begin(), wallet.end())));
    ASSERT_TRUE(w.db->put_meta("kerta_executor_pubkey", Bytes(kExecutorKeyText.begin(), kExecutorKeyText.end())));
  }

  // Sets the chain to time t and sends one transaction there. A vertex stamped t goes straight
  // into the store without being applied, and the real transaction names it as its parent. The
  // clock and the parent move even if the transaction is then refused, so a following "now + 3"
  // counts from the refused attempt.
  Result<void> at(Timestamp t, const DevKey& from, std::vector<Action> actions) {
    Transaction v;
    v.tx_id = TxId{crypto::blake3(std::string_view("executor jump"))};
    v.tx_id.bytes[0] = ++jumps;
    v.timestamp = t;
    v.parents = parents ? *parents : w.tips();
    dag::Vertex vertex;
    vertex.transaction = v;
    EXPECT_TRUE(w.db->put_vertex(vertex));
    parents = std::vector<TxId>{v.tx_id};
    now = t;
    const Transaction tx = w.tx(from, std::move(actions), t, parents);
    auto r = apply_transaction(*w.engine, tx);
    // Only an accepted transaction becomes the next parent. After a refusal the next call builds
    // on the jump vertex instead.
    if (r) parents = std::vector<TxId>{tx.tx_id};
    return r;
  }
  void ok(Timestamp t, const DevKey& from, std::vector<Action> actions) {
    auto r = at(t, from, std::move(actions));
    // A failed assertion leaves only this helper. The test itself goes on, so later failures may
    // merely follow from the first one reported.
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string refused(Timestamp t, const DevKey& from, std::vector<Action> actions) {
    auto r = at(t, from, std::move(actions));
    EXPECT_FALSE(r);
    // An accepted transaction yields an empty text, so the caller's comparison with the expected
    // message fails too and shows which refusal was wanted.
    return r ? std::string() : r.error().message();
  }

  // An agent-managed lock of the owner's of 1,000,000 velkins with a 25% ceiling, maturing late.
  Bytes32 plant() {
    records::TimeLockContract l;
    l.id.bytes = crypto::blake3(std::string_view("managed lock"));
    l.id.bytes[0] = ++planted;
    l.sender = owner().id;
    // The owner is sender and recipient at once, so one key signs the consents, sends the vetoes
    // and would receive the matured lock.
    l.recipient_key = owner().public_key;
    l.recipient_account_id = owner().id;
    l.amount = 1'000'000;
    l.created_at = now;
    l.unlock_at = now + 30 * 86'400;
    l.status = st::Pending{};
    l.lock_type = "M";
    l.lock_metadata = "sealed";
    // 2,500 basis points of 1,000,000 are 1,000,000 * 2,500 / 10,000 = 250,000 velkins, the
    // ceiling the tests measure against.
    l.investable_basis_points = 2'500;
    records::Account a = **w.db->get_account(owner().id);
    // The lock is written past the engine, so its amount has to leave the owner's balance here.
    // Otherwise the supply walk at the end of a test would find 1,000,000 velkins too many.
    a.balance -= l.amount;
    EXPECT_TRUE(w.db->put_account(a));
    EXPECT_TRUE(state::put_timelock(*w.db, l));
    // The tracker did not see these direct writes, so what it holds is dropped rather than carried
    // forward from before the lock existed.
    w.engine->supply_tracker.forget();
    return l.id.bytes;
  }
  Bytes32 root() {
    auto r = w.db->get_meta("genesis_params_root");
    Bytes32 out{};
    // An entry that is absent or not 32 bytes long leaves the root at zeros instead of failing the
    // test here.
    if (r && *r && (*r)->size() == 32) std::copy((*r)->begin(), (*r)->end(), out.begin());
    return out;
  }
  Bytes consent(const Bytes32& id, std::uint64_t amount) {
    // Hedged signing mixes in fresh randomness, so two calls with the same arguments return
    // different bytes over the same message. The replay test depends on this: it needs a second
    // signature that is new as bytes but authorises the same thing.
    auto sig = crypto::mldsa44::sign(owner().secret_key,
                                     executor_withdraw_consent_digest(root(), id, executor().id, amount), {},
                                     crypto::mldsa44::Signing::Hedged);
    EXPECT_TRUE(sig);
    return Bytes(sig->begin(), sig->end());
  }
  Action withdraw(const Bytes32& id, std::uint64_t amount, std::optional<Bytes> sig) {
    return Action(ExecutorWithdraw{TimeLockId{TxId{id}}, executor().id, std::string(kExecutorKeyText), std::move(sig), amount});
  }
  Action veto(const Bytes32& id) { return Action(CancelExecutorWithdraw{TimeLockId{TxId{id}}}); }
  records::TimeLockContract lock(const Bytes32& id) { return **state::get_timelock(*w.db, id); }
  std::string record_status(const Bytes32& id) {
    // Withdrawal records are keyed by the lock id's hex text, 64 characters, and not by its 32 raw
    // bytes. A lookup by the raw id would find nothing.
    const std::string key = crypto::hex_encode(id);
    auto r = state::get_executor_withdrawal(*w.db, Bytes(key.begin(), key.end()));
    return r && *r ? (*r)->status : std::string();
  }
};

TEST_F(ExecutorWithdrawChain, CeilingVetoReplayedConsentAndTheSweepsPayment) {
  const Bytes32 id = plant();
  const Bytes sig = consent(id, 250'000);
  // The consent covers the very amount asked for, so only the ceiling can be the reason. The error
  // carries the amount asked, the amount allowed, the basis points and the lock's amount.
  EXPECT_EQ(refused(now + 3, executor(), {withdraw(id, 250'001, consent(id, 250'001))}),
            TesmirError::ExecutorWithdrawExceedsCap(250'001, 250'000, 2'500, 1'000'000).message());
  EXPECT_EQ(refused(now + 3, executor(), {withdraw(id, 250'000, std::nullopt)}),
            TesmirError::ExecutorWithdrawNotMatured().message());
  ok(now + 3, executor(), {withdraw(id, 250'000, sig)});
  EXPECT_TRUE(std::holds_alternative<st::PendingExecutor>(lock(id).status));
  EXPECT_EQ(record_status(id), "PendingExecutor");

  // The veto puts the lock back to Pending but keeps the withdrawal's record, now marked
  // Cancelled.
  ok(now + 3, owner(), {veto(id)});
  EXPECT_TRUE(std::holds_alternative<st::Pending>(lock(id).status));
  EXPECT_EQ(record_status(id), "Cancelled");

  // The same signature bytes again: refused. A fresh signature over the same message: accepted.
  EXPECT_EQ(refused(now + 3, executor(), {withdraw(id, 250'000, sig)}), TesmirError::ExecutorOwnerConsentInvalid().message());
  ok(now + 3, executor(), {withdraw(id, 250'000, consent(id, 250'000))});
  const Timestamp finalize = std::get<st::PendingExecutor>(lock(id).status).finalize_at;
  EXPECT_EQ(finalize, now + 86'400);

  // Three withdrawals in the day, one record per lock: a fourth is refused.
  const Bytes32 second = plant(), third = plant(), fourth = plant();
  // Four submissions are accepted by the end of these lines, yet three count: the vetoed one and
  // its successor were made on the same lock, and the second overwrote the first's record.
  ok(now + 3, executor(), {withdraw(second, 1'000, consent(second, 1'000))});
  ok(now + 3, executor(), {withdraw(third, 1'000, consent(third, 1'000))});
  EXPECT_EQ(refused(now + 3, executor(), {withdraw(fourth, 1'000, consent(fourth, 1'000))}),
            TesmirError::ExecutorWithdrawRateLimited().message());

  const Balance e0 = w.balance_of(executor().id);
  // The transfer of one velkin only serves to bring a transaction to this time, which gives the
  // sweep its chance to run. One second before the due time it pays nothing.
  ok(finalize - 1, owner(), {transfer(w.keys[3].id, 1)});
  EXPECT_EQ(w.balance_of(executor().id), e0);
  ok(finalize, owner(), {transfer(w.keys[3].id, 1)});
  // The two later withdrawals fall due seconds after this one.
  EXPECT_EQ(w.balance_of(executor().id), e0 + 250'000);
  EXPECT_TRUE(std::holds_alternative<st::Pending>(lock(id).status));
  EXPECT_EQ(lock(id).amount, Balance{750'000});
  EXPECT_EQ(record_status(id), "Finalized");
  // The totals are recomputed from the whole store, which also covers the locks that were planted
  // by direct writes.
  auto full = walk_supply_totals(*w.db);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS);
}

// The destination is judged after the lock's own conditions and the owner's consent: a
// withdrawal failing several checks reports the first of them in that order.
TEST_F(ExecutorWithdrawChain, ADestinationElsewhereIsRefusedAfterTheLocksOwnChecks) {
  const Bytes32 id = plant();
  const AccountId elsewhere = w.keys[3].id;
  const auto to = [&](std::uint64_t amount, std::optional<Bytes> sig) {
    return Action(ExecutorWithdraw{TimeLockId{TxId{id}}, elsewhere, std::string(kExecutorKeyText), std::move(sig), amount});
  };
  // The owner really signs for the other destination, so the last row passes the consent check and
  // only the sealed wallet is left to refuse it.
  auto signed_elsewhere = crypto::mldsa44::sign(owner().secret_key,
                                                executor_withdraw_consent_digest(root(), id, elsewhere, 1'000), {},
                                                crypto::mldsa44::Signing::Hedged);
  ASSERT_TRUE(signed_elsewhere);
  struct Case {
    const char* name;
    Action action;
    TesmirError want;
  };
  // Each row has the wrong destination plus an earlier fault, and the earlier fault must be the
  // one reported. The last row has the destination alone. The rows follow the order of the checks.
  const std::vector<Case> cases = {
      {"zero velkins", to(0, std::nullopt), TesmirError::ExecutorWithdrawZeroAmount(ErrorText(crypto::hex_encode(id)))},
      {"above the ceiling", to(250'001, std::nullopt), TesmirError::ExecutorWithdrawExceedsCap(250'001, 250'000, 2'500, 1'000'000)},
      {"no consent before maturity", to(1'000, std::nullopt), TesmirError::ExecutorWithdrawNotMatured()},
      {"a consent for that destination", to(1'000, Bytes(signed_elsewhere->begin(), signed_elsewhere->end())),
       TesmirError::ExecutorWalletMismatch()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(now + 3, executor(), {c.action}), c.want.message());
  }
  EXPECT_TRUE(std::holds_alternative<st::Pending>(lock(id).status));
}

// Under the lock transition model the withdrawal is planned, the executor's budget
// accumulates per lock and the owner's version-2 consent is spent by the withdrawal it
// authorised (its nonce) or by a veto (its epoch).
class ExecutorWithdrawModel : public ExecutorWithdrawChain {
 protected:
  void SetUp() override {
    // The base goes first: it replaces the sealed wallet and key text that the withdrawals under
    // the model are checked against.
    ExecutorWithdrawChain::SetUp();
    const auto put = [&](std::string_view key, std::string_view value) {
      ASSERT_TRUE(w.db->put_meta(key, Bytes(value.begin(), value.end())));
    };
    // The value is a JSON string, so the quotation marks are part of the bytes stored.
    put("reserved_activation_ts_40_claim", "\"lock_transition_model_v1\"");
    // Activation is set to the current time, so every transaction a test sends afterwards, at now
    // or later, already falls under the model.
    put("reserved_activation_ts_40", std::to_string(now));
    Bytes at(8);
    // Written big-endian: the lowest byte goes to index 7 and the highest to index 0. A value of
    // 0x0102 would end in the bytes 01 02.
    for (int i = 0; i < 8; ++i) at[7 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(now) >> (8 * i));
    ASSERT_TRUE(w.db->put_meta("lock_model_activated_at", at));
  }
  // Beyond the version-1 fields this message binds a nonce, a day and an epoch. The day is taken
  // from now when the consent is made, before the transaction carrying it moves the clock.
  Bytes consent_v2(const Bytes32& id, std::uint64_t amount, std::uint64_t nonce, std::uint64_t epoch) {
    const std::uint64_t day = static_cast<std::uint64_t>(now) / 86'400;
    auto sig = crypto::mldsa44::sign(owner().secret_key,
                                     executor_withdraw_consent_digest_v2(root(), id, executor().id, amount, nonce, day, epoch),
                                     {}, crypto::mldsa44::Signing::Hedged);
    EXPECT_TRUE(sig);
    return Bytes(sig->begin(), sig->end());
  }
  lock::ExecutorConsent budget(const Bytes32& id) {
    auto b = lock::executor_consent(*w.db, id);
    EXPECT_TRUE(b && *b);
    // A budget that is absent fails the expectation but still returns a default one, so the caller
    // can go on without dereferencing nothing.
    return b && *b ? **b : lock::ExecutorConsent{};
  }
};

TEST_F(ExecutorWithdrawModel, ConsentIsSpentOnceAndTheBudgetCountsWhatWasNotVetoed) {
  const Bytes32 id = plant();
  const Bytes first = consent_v2(id, 100'000, 0, 0);
  ok(now + 3, executor(), {withdraw(id, 100'000, first)});
  EXPECT_EQ(std::get<st::PendingExecutor>(lock(id).status).finalize_at, now + 86'400);
  EXPECT_EQ(record_status(id), "PendingExecutor");
  lock::ExecutorConsent b = budget(id);
  EXPECT_EQ(b.consent_nonce, 1u);
  // The budget is charged when the withdrawal is submitted, a day before the payment, so a pending
  // amount cannot be asked for a second time.
  EXPECT_EQ(b.withdrawn, Balance{100'000});
  EXPECT_EQ(b.ceiling, Balance{250'000});
  // nonce 1, epoch 0, ceiling 250,000 (0x03d090) and used 100,000 (0x0186a0), little-endian
  Bytes stored(48, 0);
  // The 48 bytes hold the nonce, the epoch, then the ceiling from byte 16 and the used amount from
  // byte 32. Comparing raw bytes catches a change of order or width that reading back through the
  // same code would hide.
  stored[0] = 1;
  stored[16] = 0x90, stored[17] = 0xd0, stored[18] = 0x03;
  stored[32] = 0xa0, stored[33] = 0x86, stored[34] = 0x01;
  EXPECT_EQ(*w.db->get_meta("executor_consent:v1:" + crypto::hex_encode(id)), std::optional<Bytes>(stored));

  EXPECT_EQ(refused(now, w.keys[3], {veto(id)}), TesmirError::CancelNotBySender().message());
  ok(now, owner(), {veto(id)});
  EXPECT_TRUE(std::holds_alternative<st::Pending>(lock(id).status));
  EXPECT_EQ(record_status(id), "Cancelled");
  b = budget(id);
  // The veto hands the 100,000 back and moves the epoch, but leaves the nonce at 1. The next valid
  // consent therefore names nonce 1 and epoch 1.
  EXPECT_EQ(b.withdrawn, Balance{0});
  EXPECT_EQ(b.consent_epoch, 1u);
  EXPECT_EQ(refused(now, owner(), {veto(id)}), TesmirError::CancelExecutorWithdrawNotPending().message());

  // The spent signature, and one made before the veto, no longer verify.
  EXPECT_EQ(refused(now, executor(), {withdraw(id, 100'000, first)}), TesmirError::ExecutorOwnerConsentInvalid().message());
  // The nonce is right here and the epoch is the one from before the veto, which alone is enough
  // to void the consent.
  EXPECT_EQ(refused(now, executor(), {withdraw(id, 100'000, consent_v2(id, 100'000, 1, 0))}),
            TesmirError::ExecutorOwnerConsentInvalid().message());
  // The full 250,000 is accepted only because the vetoed 100,000 no longer counts. With it,
  // 150,000 would be left.
  ok(now, executor(), {withdraw(id, 250'000, consent_v2(id, 250'000, 1, 1))});
  const Timestamp finalize = std::get<st::PendingExecutor>(lock(id).status).finalize_at;

  const Balance e0 = w.balance_of(executor().id);
  ok(finalize, owner(), {transfer(w.keys[3].id, 1)});
  EXPECT_EQ(w.balance_of(executor().id), e0 + 250'000);
  EXPECT_EQ(lock(id).amount, Balance{750'000});
  EXPECT_EQ(record_status(id), "Finalized");
  // The whole ceiling is used: nothing more may leave, whatever the consent.
  EXPECT_EQ(refused(now, executor(), {withdraw(id, 1, consent_v2(id, 1, 2, 1))}),
            TesmirError::ExecutorWithdrawExceedsCap(1, 0, 2'500, 750'000).message());
  auto full = walk_supply_totals(*w.db);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS);
}

TEST_F(ExecutorWithdrawModel, AVetoOfAWithdrawalNoLongerPendingMovesOnlyTheEpoch) {
  const Bytes32 id = plant();
  ok(now + 3, executor(), {withdraw(id, 40'000, consent_v2(id, 40'000, 0, 0))});
  const std::string key = crypto::hex_encode(id);
  auto r = state::get_executor_withdrawal(*w.db, Bytes(key.begin(), key.end()));
  ASSERT_TRUE(r && *r);
  // The record is changed behind the engine's back while the lock still says PendingExecutor,
  // which makes the two disagree.
  records::ExecutorWithdrawalRecord stale = **r;
  stale.status = "Cancelled";
  ASSERT_TRUE(state::put_executor_withdrawal(*w.db, Bytes(key.begin(), key.end()), stale));
  ok(now, owner(), {veto(id)});
  const lock::ExecutorConsent b = budget(id);
  // The amount goes back to the budget only if the record was still pending. Here it is not, so
  // 40,000 stays charged, yet the lock is released and older consents are voided by the new epoch.
  EXPECT_EQ(b.withdrawn, Balance{40'000});
  EXPECT_EQ(b.consent_epoch, 1u);
  EXPECT_TRUE(std::holds_alternative<st::Pending>(lock(id).status));
}

TEST_F(ExecutorWithdrawModel, RefusalsComeInTheirOrder) {
  const Bytes32 id = plant();
  const Bytes32 uncapped = plant();
  {
    records::TimeLockContract l = lock(uncapped);
    // With no basis points on the lock and no budget recorded for it, there is nothing to derive a
    // ceiling from. That is refused and not read as unlimited.
    l.investable_basis_points.reset();
    ASSERT_TRUE(state::put_timelock(*w.db, l));
  }
  const Bytes32 lower = plant();
  {
    records::TimeLockContract l = lock(lower);
    // The lock type is case-sensitive: "M" is agent-managed and "m" is not.
    l.lock_type = "m";
    ASSERT_TRUE(state::put_timelock(*w.db, l));
  }
  const Action wrong_key(ExecutorWithdraw{TimeLockId{TxId{id}}, executor().id, "another key", std::nullopt, 1'000});
  // Under the model the destination is judged with the executor's identity, before the
  // lock's terms: a zero amount to elsewhere is a wallet mismatch, not a zero amount.
  const Action elsewhere(ExecutorWithdraw{TimeLockId{TxId{id}}, w.keys[3].id, std::string(kExecutorKeyText),
                                          std::nullopt, 0});
  struct Case {
    const char* name;
    Action action;
    TesmirError want;
    const DevKey* from = nullptr;  // the executor when unset
  };
  // Where a row fails several checks, it shows which one comes first. The lock's type is judged
  // before the sender, and the sender before the amount. The ceiling comes before the consent:
  // 250,001 without a signature reports the ceiling. The unverifiable consent has 2,420 bytes, the
  // length of an ML-DSA-44 signature, so its length does not give it away.
  const std::vector<Case> cases = {
      {"not agent-managed, sent by the owner", withdraw(lower, 1'000, std::nullopt), TesmirError::NotTypeMlock(),
       &owner()},
      {"sent by the owner", withdraw(id, 0, std::nullopt), TesmirError::ExecutorSenderMismatch(), &owner()},
      {"another key text", wrong_key, TesmirError::ExecutorPubkeyMismatch()},
      {"zero velkins to elsewhere", elsewhere, TesmirError::ExecutorWalletMismatch()},
      {"not agent-managed", withdraw(lower, 1'000, std::nullopt), TesmirError::NotTypeMlock()},
      {"no ceiling and no budget", withdraw(uncapped, 1'000, std::nullopt),
       TesmirError::ExecutorWithdrawNoCap(ErrorText(crypto::hex_encode(uncapped)))},
      {"zero velkins", withdraw(id, 0, std::nullopt), TesmirError::ExecutorWithdrawZeroAmount(ErrorText(crypto::hex_encode(id)))},
      {"above the ceiling", withdraw(id, 250'001, std::nullopt),
       TesmirError::ExecutorWithdrawExceedsCap(250'001, 250'000, 2'500, 1'000'000)},
      {"no consent before maturity", withdraw(id, 1'000, std::nullopt), TesmirError::ExecutorWithdrawNotMatured()},
      {"a consent that does not verify", withdraw(id, 1'000, Bytes(2'420, 7)), TesmirError::ExecutorOwnerConsentInvalid()},
      {"a version-1 consent", withdraw(id, 1'000, consent(id, 1'000)), TesmirError::ExecutorOwnerConsentInvalid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(now + 3, c.from ? *c.from : executor(), {c.action}), c.want.message());
  }
  // None of the refusals above may leave a budget behind, since that would fix a ceiling or spend
  // a nonce for a withdrawal that never took place.
  EXPECT_FALSE(*lock::executor_consent(*w.db, id));
  // A second withdrawal on the lock in the same transaction is refused before anything is read.
  EXPECT_EQ(refused(now + 3, executor(), {withdraw(id, 1'000, consent_v2(id, 1'000, 0, 0)), withdraw(id, 1, std::nullopt)}),
            TesmirError::TimeLockAlreadyClaimed().message());
  EXPECT_FALSE(*lock::executor_consent(*w.db, id));
  EXPECT_TRUE(std::holds_alternative<st::Pending>(lock(id).status));
}

// From maturity on the executor withdraws into its wallet without consent; a consent that is
// given is still verified and spent, and one that does not verify is no refusal. (The claim
// window keeps the matured lock from the sweep's delivery.)
TEST_F(ExecutorWithdrawModel, AMaturedLockNeedsNoConsentButSpendsOneGiven) {
  const Bytes32 id = plant();
  {
    records::TimeLockContract l = lock(id);
    // The first withdrawal is sent at now + 3, exactly the unlock time, so the second of maturity
    // itself already counts as matured.
    l.unlock_at = now + 3;
    l.claim_window_secs = 30 * 86'400;
    ASSERT_TRUE(state::put_timelock(*w.db, l));
  }
  struct Case {
    const char* name;
    std::optional<Bytes> sig;
    std::uint64_t nonce_after;
  };
  // The consents are signed before the loop and must fit the state their row will meet. The second
  // row names epoch 1 because the first row ends in a veto, and nonce 0 because a withdrawal
  // without consent spends none. The failing consent leaves the nonce at 1.
  const std::vector<Case> cases = {
      {"no consent", std::nullopt, 0},
      {"a consent that verifies", consent_v2(id, 10'000, 0, 1), 1},
      {"a consent that does not verify", Bytes(2'420, 7), 1},
  };
  std::uint64_t epoch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ok(now + 3, executor(), {withdraw(id, 10'000, c.sig)});
    EXPECT_TRUE(std::holds_alternative<st::PendingExecutor>(lock(id).status));
    EXPECT_EQ(budget(id).consent_nonce, c.nonce_after);
    // Each round ends in a veto that returns the amount, so the used budget is 10,000 again and
    // does not add up. One lock also means one record, which keeps the rounds clear of the rate
    // limit.
    EXPECT_EQ(budget(id).withdrawn, Balance{10'000});
    ok(now, owner(), {veto(id)});
    EXPECT_EQ(budget(id).consent_epoch, ++epoch);
  }
}

// Three submissions in the last day, on any locks and whatever became of them, refuse a
// fourth; a submission exactly a day old still counts.
TEST_F(ExecutorWithdrawModel, TheRateWindowCountsEveryRecordOfTheLastDay) {
  // Every submission needs a lock of its own, because a second one on the same lock would replace
  // the record and lower the count.
  const Bytes32 a = plant(), b = plant(), c = plant(), d = plant();
  const Timestamp t = now + 3;
  ok(t, executor(), {withdraw(a, 1'000, consent_v2(a, 1'000, 0, 0))});
  ok(t, executor(), {withdraw(b, 1'000, consent_v2(b, 1'000, 0, 0))});
  // The veto frees the lock and its budget but not its place in the rate window: b still counts
  // towards the three.
  ok(t, owner(), {veto(b)});
  ok(t, executor(), {withdraw(c, 1'000, consent_v2(c, 1'000, 0, 0))});
  EXPECT_EQ(refused(t, executor(), {withdraw(d, 1'000, consent_v2(d, 1'000, 0, 0))}),
            TesmirError::ExecutorWithdrawRateLimited().message());
  // A refusal the planner gives comes first.
  EXPECT_EQ(refused(t, executor(), {withdraw(d, 250'001, std::nullopt)}),
            TesmirError::ExecutorWithdrawExceedsCap(250'001, 250'000, 2'500, 1'000'000).message());
  // This runs the sweep, so a is already Finalized when the next submission is judged, and it
  // still counts. The clock now stands at t + 86,400, and the consents below are signed for that
  // day.
  ok(t + 86'400, owner(), {transfer(w.keys[3].id, 1)});
  EXPECT_EQ(record_status(a), "Finalized");
  EXPECT_EQ(refused(t + 86'400, executor(), {withdraw(d, 1'000, consent_v2(d, 1'000, 0, 0))}),
            TesmirError::ExecutorWithdrawRateLimited().message());
  // One second more and the three records made at t are older than a day, so they all leave the
  // window together.
  ok(t + 86'401, executor(), {withdraw(d, 1'000, consent_v2(d, 1'000, 0, 0))});
}

// The rate window as the verb reads it: a store that already holds withdrawal records builds
// the index at the next submission; from then on every refusal is the one the walk of every
// record gives, whichever of the two reads the engine takes, across resubmissions and vetoes.
class ExecutorRateIndexModel : public ExecutorWithdrawModel {};

TEST_F(ExecutorRateIndexModel, EverySubmissionIsDecidedAsTheWalkDecidesIt) {
  std::vector<Bytes32> locks;
  for (int i = 0; i < 6; ++i) {
    const Bytes32 id = plant();
    records::TimeLockContract l = lock(id);
    // The locks are mature from the first submission on, so no consent is needed and the outcome
    // rests on the rate window. Sixty steps of under 30,000 s each span less than 21 days, well
    // inside the 300-day claim window that holds back the sweep's delivery.
    l.unlock_at = now + 3;
    l.claim_window_secs = 300 * 86'400;
    ASSERT_TRUE(state::put_timelock(*w.db, l));
    locks.push_back(id);
  }
  // Written before the index existed: a finalized record of a lock the store no longer holds.
  records::ExecutorWithdrawalRecord old{std::string(64, 'e'), executor().id.to_b58(), 1, now + 3, now + 86'403, "Finalized"};
  // Inserted through the raw store to bypass the ordinary write of a withdrawal. The record must
  // still count in the first day, although its lock cannot be found.
  ASSERT_TRUE(state::raw_store(*w.db).insert(
      state::Tree::executor_withdrawals, state::ByteView(reinterpret_cast<const std::uint8_t*>(old.lock_id.data()), 64),
      wire::encode(old)));
  // The seed is fixed and the generator's sequence is laid down by the standard, so each run takes
  // the same steps and a failing step number can be reproduced.
  std::mt19937_64 rng(22);
  Timestamp t = now + 3;
  int limited = 0, taken = 0;
  for (int step = 0; step < 60; ++step) {
    // The steps average about 15,000 s, close to six a day. That crowds the window often enough to
    // reach the limit and lets it empty again.
    t += static_cast<Timestamp>(rng() % 30'000);
    const Bytes32& id = locks[rng() % locks.size()];
    if (std::holds_alternative<st::PendingExecutor>(lock(id).status)) {
      // Half of the pending withdrawals met here are vetoed and the rest left to fall due, so
      // locks return to use by both routes.
      if (rng() % 2) ok(t, owner(), {veto(id)});
      continue;
    }
    // The engine switches at random between the full walk and the index, so both reads are held to
    // the same answer on one history.
    w.engine->sweep_full_walks = rng() % 2 == 0;
    // The reference count is taken before the submission and for the same time t. Taken
    // afterwards, it would include the submission being judged.
    const auto walked = state::iter_executor_withdrawals(*w.db, static_cast<std::uint64_t>(t));
    ASSERT_TRUE(walked);
    // Sixty withdrawals of 10 velkins come to 600 at most, far below the 250,000 ceiling, so the
    // budget cannot be the cause of a refusal.
    auto r = at(t, executor(), {withdraw(id, 10, std::nullopt)});
    if (*walked >= 3) {
      ASSERT_FALSE(r) << "step " << step;
      EXPECT_EQ(r.error(), TesmirError::ExecutorWithdrawRateLimited());
      ++limited;
    } else {
      ASSERT_TRUE(r) << "step " << step << ": " << r.error().message();
      ++taken;
    }
  }
  w.engine->sweep_full_walks = false;
  // Both outcomes must really have occurred. A run that hardly met the limit, or met little else,
  // would compare nothing of interest.
  EXPECT_GT(limited, 3);
  EXPECT_GT(taken, 10);
  EXPECT_TRUE(*w.db->get(state::Tree::executor_withdrawal_submitted, state::ByteView{})) << "built";
}

// The development chain's own executor: the sealed wallet and key text are those of its dev key.
TEST_F(ExecutorWithdrawModel, TheSealedExecutorWithdrawsWithItsDevKey) {
  ASSERT_TRUE(sealed_wallet && sealed_pubkey);
  ASSERT_TRUE(w.db->put_meta("kerta_executor_wallet", *sealed_wallet));
  ASSERT_TRUE(w.db->put_meta("kerta_executor_pubkey", *sealed_pubkey));
  // The key is found by its seat, so the test does not depend on its position in the list.
  const auto seat = std::find_if(w.keys.begin(), w.keys.end(), [](const DevKey& k) { return k.seat == "kerta_key"; });
  ASSERT_NE(seat, w.keys.end());
  const DevKey& kerta = *seat;
  const std::string pk_hex = crypto::hex_encode(kerta.public_key);
  ASSERT_EQ(std::string(sealed_wallet->begin(), sealed_wallet->end()), kerta.id.to_b58());

  const Bytes32 id = plant();
  const std::uint64_t day = static_cast<std::uint64_t>(now) / 86'400;
  // One signature serves all three attempts. The first two are stopped by the key text and the
  // ceiling before the consent is looked at, so nonce 0 is still unspent for the third.
  auto sig = crypto::mldsa44::sign(owner().secret_key,
                                   executor_withdraw_consent_digest_v2(root(), id, kerta.id, 250'000, 0, day, 0), {},
                                   crypto::mldsa44::Signing::Hedged);
  ASSERT_TRUE(sig);
  const std::string key_text(sealed_pubkey->begin(), sealed_pubkey->end());
  const auto by_kerta = [&](std::string key, std::uint64_t amount) {
    return Action(ExecutorWithdraw{TimeLockId{TxId{id}}, kerta.id, std::move(key), Bytes(sig->begin(), sig->end()), amount});
  };
  // One character too many is refused: the key text must match as a whole, not merely begin with
  // the right key.
  EXPECT_EQ(refused(now + 2, kerta, {by_kerta(pk_hex + "0", 250'000)}), TesmirError::ExecutorPubkeyMismatch().message());
  EXPECT_EQ(refused(now + 2, kerta, {by_kerta(key_text, 250'001)}),
            TesmirError::ExecutorWithdrawExceedsCap(250'001, 250'000, 2'500, 1'000'000).message());
  ok(now + 2, kerta, {by_kerta(key_text, 250'000)});
  const Timestamp finalize = std::get<st::PendingExecutor>(lock(id).status).finalize_at;
  const Balance before = w.balance_of(kerta.id);
  ok(finalize, owner(), {transfer(w.keys[3].id, 1)});
  EXPECT_EQ(w.balance_of(kerta.id), before + 250'000);
  EXPECT_EQ(lock(id).amount, Balance{750'000});
}

// A failing store under the chain's parameters root is an error, not a consent that fails.
TEST_F(ExecutorWithdrawModel, AFailingRootReadIsAStoreErrorNotABadConsent) {
  const Bytes32 id = plant();
  // Signed before the fault is installed, because building the digest reads the same root entry
  // that is about to fail.
  const Bytes sig = consent_v2(id, 1'000, 0, 0);
  // The rig runs the verb by itself, without the rest of the transaction path, so the failing read
  // is met in the withdrawal and not in some earlier step.
  VerbRig rig(*w.db);
  rig.engine = &*w.engine;
  rig.tx.from = executor().id;
  records::Account sender = **w.db->get_account(executor().id);
  const Action a = withdraw(id, 1'000, sig);
  const TxId tx_id{};
  const std::string root_key = "genesis_params_root";
  // Only the root entry fails. An empty result lets the other reads through, so the withdrawal
  // gets as far as the consent.
  w.db->set_store_fault(state::StoreFault{{}, [&](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    if (t == state::Tree::meta && std::string(key.begin(), key.end()) == root_key) return "disk gone";
    return std::nullopt;
  }});
  auto r = rig.run(sender, a, VerbSite{tx_id, 0, now + 3, now + 3});
  // The fault is lifted before the assertions: the budget read below uses the same store, and a
  // failed assertion would otherwise leave the test with the fault still set.
  w.db->set_store_fault(state::StoreFault{});
  ASSERT_FALSE(r);
  // The kinds are compared and not the texts, so the store may add its own wording to the message.
  EXPECT_EQ(r.error().kind(), TesmirError::Storage(ErrorText("disk gone")).kind()) << r.error().message();
  EXPECT_FALSE(*lock::executor_consent(*w.db, id));
}

TEST(ExecutorConsentMessages, TheVersionTwoConsentHoldsForItsDayAndTheDayBefore) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 9;
  auto kp = crypto::mldsa44::keygen(seed);
  ASSERT_TRUE(kp);
  const Bytes pk(kp->public_key.begin(), kp->public_key.end());
  Bytes32 root{}, lock_id{};
  lock_id.fill(0x44);
  AccountId dest;
  dest.bytes.fill(0x45);
  const std::uint64_t day = 20'600;
  // The consent names day + 1. On chain day d the verifier accepts a consent naming d or d + 1, so
  // this one holds on 20,600 and 20,601. On 20,602 it has expired, and on 20,599 it lies too far
  // ahead.
  auto sig = crypto::mldsa44::sign(kp->secret_key,
                                   executor_withdraw_consent_digest_v2(root, lock_id, dest, 5'000, 3, day + 1, 7));
  ASSERT_TRUE(sig);
  const Bytes s(sig->begin(), sig->end());
  // Time is set 100 s into the day, so that it has to be divided down to a day number. Nonce and
  // epoch default to the signed values, and a call can change one alone.
  const auto on = [&](std::uint64_t d, std::uint64_t nonce = 3, std::uint64_t epoch = 7) {
    return verify_executor_consent(root, static_cast<Timestamp>(d * 86'400 + 100), lock_id, dest, 5'000, nonce, epoch, pk, s);
  };
  EXPECT_TRUE(on(day));
  EXPECT_TRUE(on(day + 1));
  EXPECT_FALSE(on(day + 2));
  EXPECT_FALSE(on(day - 1));
  EXPECT_FALSE(on(day, 4));     // the nonce moved on
  EXPECT_FALSE(on(day, 3, 8));  // a veto since

  // Before the epoch the chain is on day 0: a consent naming day 1 holds, one naming day 2 not.
  for (const auto& [expiry, holds] : {std::pair{1u, true}, std::pair{2u, false}}) {
    auto early = crypto::mldsa44::sign(kp->secret_key,
                                       executor_withdraw_consent_digest_v2(root, lock_id, dest, 5'000, 3, expiry, 7));
    ASSERT_TRUE(early);
    // Three days before the epoch is a negative time, which counts as day 0 instead of becoming a
    // huge unsigned day. The days accepted are then 0 and 1.
    EXPECT_EQ(verify_executor_consent(root, -86'400 * 3, lock_id, dest, 5'000, 3, 7, pk, Bytes(early->begin(), early->end())),
              holds)
        << expiry;
  }
}

}  // namespace executor_withdraw_cases
}  // namespace
}  // namespace tesmir::engine::testing
