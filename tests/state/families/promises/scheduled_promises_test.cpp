// Scheduled promises: the creation refusals in their order, the funding through the debit
// policy, and the distribution run over the due index: shares, the residual, missed windows,
// and payees or residuals that can no longer take a credit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/actions/promises.hpp"
#include "crypto/encoding.hpp"
#include "state/db_test_util.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/promises/scheduled_promises.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/groups/agent_standing.hpp"
#include "state/stores/groups/agent_standing.hpp"
#include "state/stores/meta_values.hpp"
#include "state/stores/promises/scheduled_promises.hpp"

namespace tesmir::engine {
namespace promise_cases {
namespace {

using testing::acct;
using testing::b32;

constexpr Timestamp kT = 1'800'000'000;

std::string err(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

ScheduledPromise promise(std::uint64_t total, std::uint32_t windows, std::uint8_t to = 2) {
  ScheduledPromise p;
  p.promise_id = b32(0x50);
  p.total_amount_velkins = total;
  p.num_distributions = windows;
  p.period_secs = 100;
  p.first_distribution_epoch = kT;
  p.recipient_mode = 0;
  p.recipient = acct(to);
  p.residual = acct(9);
  return p;
}

struct PromiseVerbTest : testing::DispatchDb {
  records::Account sender = account(1, 1000);
  testing::VerbRig rig{*db};
  TxId tx_id{};
  VerbSite site{tx_id, 0, kT, kT};

  void SetUp() override { store(account(9)); }
  Result<void> run(const ScheduledPromise& p) { return rig.run(sender, Action(p), site); }
  std::optional<records::ScheduledPromiseRecord> stored(const Bytes32& id) {
    auto r = state::read_scheduled_promise(*db, id);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
};

TEST_F(PromiseVerbTest, RefusalsInTheirOrder) {
  auto with = [](auto edit) {
    ScheduledPromise p = promise(30, 3);
    edit(p);
    return p;
  };
  using P = ScheduledPromise;
  const struct {
    const char* name;
    ScheduledPromise action;
    std::string want;
  } cases[] = {
      {"zero total", with([](P& p) { p.total_amount_velkins = 0; p.schedule_kind = 1; }),
       TesmirError::ZeroAmount().message()},
      {"extension of 257 bytes", with([](P& p) { p.extension = Bytes(257, 1); p.schedule_kind = 1; }),
       "ScheduledPromise extension exceeds 256 bytes"},
      {"fraction schedule", with([](P& p) { p.schedule_kind = 1; p.num_distributions.reset(); }),
       "ScheduledPromise schedule_kind 1 not implemented (only 0 = fixed_amount_per_period)"},
      {"perpetual", with([](P& p) { p.num_distributions.reset(); p.period_secs = 0; }),
       "ScheduledPromise requires num_distributions: a perpetual schedule cannot be funded at creation"},
      {"no windows", with([](P& p) { p.num_distributions = 0; p.period_secs = 0; }),
       "ScheduledPromise num_distributions must be at least 1"},
      {"zero period", with([](P& p) { p.period_secs = 0; p.total_amount_velkins = 1; }),
       "ScheduledPromise period_secs must be non-zero"},
      {"2 over 3", with([](P& p) { p.total_amount_velkins = 2; }),
       "ScheduledPromise cannot split 2 velkins across 3 distributions"},
      {"last window past u64", with([](P& p) { p.period_secs = UINT64_MAX / 2; p.recipient.reset(); }),
       TesmirError::ArithmeticOverflow(ErrorText("ScheduledPromise last window timestamp")).message()},
      {"mode 0 without recipient", with([](P& p) { p.recipient.reset(); p.set_tag = "x"; }),
       TesmirError::ScheduledPromiseEmptyRecipientSet("recipient_mode 0 with no recipient").message()},
      // Both fields present: the set_tag refusal, not the empty-recipient one.
      {"mode 0 with a set_tag", with([](P& p) { p.set_tag = "x"; }),
       "ScheduledPromise recipient_mode 0 must not carry a set_tag"},
      {"mode 1 without set_tag", with([](P& p) { p.recipient_mode = 1; }),
       TesmirError::ScheduledPromiseEmptyRecipientSet("recipient_mode 1 with no set_tag").message()},
      {"mode 1 blank set_tag", with([](P& p) { p.recipient_mode = 1; p.set_tag = " \t"; }),
       TesmirError::ScheduledPromiseEmptyRecipientSet("recipient_mode 1 with a blank set_tag").message()},
      {"mode 1 with a recipient", with([](P& p) { p.recipient_mode = 1; p.set_tag = "ab"; }),
       "ScheduledPromise recipient_mode 1 must not carry a recipient"},
      {"mode 2", with([](P& p) { p.recipient_mode = 2; }),
       TesmirError::ScheduledPromiseEmptyRecipientSet(
           "recipient_mode 2 is outside {0, 1} and resolves to no recipient at any window")
           .message()},
      {"residual without account", with([](P& p) { p.residual = acct(8); }),
       TesmirError::ScheduledPromiseResidualUnreleasable(acct(8).to_b58(),
                                                         "no such account: a residual must already exist")
           .message()},
      {"over the balance", with([](P& p) { p.total_amount_velkins = 1001; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Balance before = sender.balance;
    const std::string got = err(run(c.action));
    if (c.want.empty()) EXPECT_NE(got, "ok");
    else EXPECT_EQ(got, c.want);
    EXPECT_EQ(sender.balance, before);
    EXPECT_FALSE(stored(c.action.promise_id));
  }
}

TEST_F(PromiseVerbTest, AcceptedShapesDebitTheTotalAndStoreTheRecord) {
  // One velkin a window, the largest extension, a set with no members today, a pool as residual.
  records::Account pool = account(0);
  pool.account_id = state::node_rewards_pool_account();
  pool.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  store(pool);
  ScheduledPromise one_each = promise(3, 3);
  one_each.extension = Bytes(256, 7);
  ScheduledPromise to_set = promise(10, 1);
  to_set.promise_id = b32(0x51);
  to_set.recipient_mode = 1;
  to_set.recipient.reset();
  to_set.set_tag = "nobody-yet";
  to_set.residual = pool.account_id;
  to_set.period_secs = UINT64_MAX;  // one window: the product is 0
  ASSERT_EQ(err(run(one_each)), "ok");
  ASSERT_EQ(err(run(to_set)), "ok");
  EXPECT_EQ(sender.balance, 1000u - 13u);
  const auto p = stored(one_each.promise_id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->creator, sender.account_id);
  EXPECT_EQ(p->total_amount_velkins, 3u);
  EXPECT_EQ(p->held_velkins, 3u);
  EXPECT_EQ(p->per_window_velkins, 1u);
  EXPECT_EQ(p->windows_paid, 0u);
  EXPECT_EQ(p->window_aux, 0u);
  EXPECT_EQ(p->created_at, static_cast<std::uint64_t>(kT));
  EXPECT_EQ(p->recipient, acct(2).bytes);
  EXPECT_EQ(stored(to_set.promise_id)->set_tag, std::optional<std::string>("nobody-yet"));
  // The id is taken once.
  EXPECT_EQ(err(run(one_each)), "ScheduledPromise " + crypto::hex_encode(one_each.promise_id) + " already exists");
  EXPECT_EQ(sender.balance, 1000u - 13u);
}

TEST_F(PromiseVerbTest, AnUndecodableRowIsRefusedNotOverwritten) {
  const std::string key = records::scheduled_promise_key(b32(0x50));
  meta(key, "not a promise");
  const std::string got = err(run(promise(30, 3)));
  EXPECT_NE(got.find(key), std::string::npos) << got;
  EXPECT_EQ(sender.balance, 1000u);
  const std::string_view planted = "not a promise";
  EXPECT_EQ(*db->get_meta(key), Bytes(planted.begin(), planted.end()));
}

TEST_F(PromiseVerbTest, ProtectedSendFunderOnceTheFundingPolicyIsActive) {
  sender.type_k_enabled = true;
  sender.type_k_delay_secs = 3600;
  ASSERT_EQ(err(run(promise(30, 3))), "ok");  // before the policy: funded as usual
  EXPECT_EQ(sender.balance, 970u);
  slot("reserved_activation_ts_41", "debit_funding_policy_v1", static_cast<std::uint64_t>(kT));
  ScheduledPromise second = promise(30, 3);
  second.promise_id = b32(0x52);
  const std::string got = err(run(second));
  EXPECT_NE(got.find("Protected Send"), std::string::npos) << got;
  EXPECT_NE(got.find("a scheduled promise"), std::string::npos) << got;
  EXPECT_EQ(sender.balance, 970u);
  EXPECT_TRUE(rig.type_k_sends().empty());
}

// ---------------------------------------------------------------- the distribution run

struct PromiseSweepTest : testing::DispatchDb {
  std::unique_ptr<StateEngine> engine = testing::engine_over(*db);
  const std::string set = crypto::hex_encode(b32(0x77));

  void SetUp() override {
    store(account(9));
    for (std::uint8_t m : {2, 3, 4}) store(account(m));
  }
  records::ScheduledPromiseRecord record(std::uint64_t total, std::uint32_t windows, std::uint8_t id = 0x50) {
    records::ScheduledPromiseRecord p;
    p.promise_id = b32(id);
    p.creator = acct(1);
    p.total_amount_velkins = total;
    p.held_velkins = total;
    p.per_window_velkins = total / windows;
    p.num_distributions = windows;
    p.period_secs = 100;
    p.first_distribution_epoch = kT;
    p.recipient = acct(2).bytes;
    p.residual = acct(9);
    return p;
  }
  records::ScheduledPromiseRecord to_set(records::ScheduledPromiseRecord p) {
    p.recipient_mode = 1;
    p.recipient.reset();
    p.set_tag = set;
    return p;
  }
  void file(const records::ScheduledPromiseRecord& p) {
    ASSERT_TRUE(state::put_filed_scheduled_promise(*db, p).has_value());
  }
  void admit(std::uint8_t m, bool expelled = false) {
    records::MembershipRecord r{set, acct(m).to_b58(), kT - 10, std::nullopt};
    if (expelled) r.expelled_at = kT - 5;
    ASSERT_TRUE(state::put_membership(*db, r).has_value());
  }
  std::uint32_t sweep(Timestamp now) {
    auto n = sweep_scheduled_promises(*engine, now);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    return n ? *n : 0;
  }
  Balance bal(std::uint8_t who) { return load(acct(who))->balance; }
  records::ScheduledPromiseRecord now_stored(std::uint8_t id = 0x50) { return *state::read_scheduled_promise(*db, b32(id)).value(); }
};

TEST_F(PromiseSweepTest, WindowsPayTheirAmountsAndTheLastTakesTheRest) {
  file(record(10, 3));
  EXPECT_EQ(sweep(kT - 1), 0u);  // not yet due
  EXPECT_EQ(sweep(kT), 1u);      // at the window time exactly
  EXPECT_EQ(bal(2), 3u);
  EXPECT_EQ(sweep(kT + 99), 0u);
  EXPECT_EQ(sweep(kT + 100), 1u);
  EXPECT_EQ(bal(2), 6u);
  EXPECT_EQ(sweep(kT + 200), 1u);
  EXPECT_EQ(bal(2), 10u);
  const auto p = now_stored();
  EXPECT_EQ(p.held_velkins, 0u);
  EXPECT_EQ(p.windows_paid, 3u);
  EXPECT_EQ(p.window_aux, 0u);
  EXPECT_EQ(sweep(kT + 10'000), 0u);  // fully paid: nothing is due again
  EXPECT_EQ(bal(2), 10u);
}

TEST_F(PromiseSweepTest, MissedWindowsArePaidInOrderInOneRun) {
  auto p = record(10, 3);
  p.recipient = acct(7).bytes;  // no account: windows go to the residual
  file(p);
  state::dbtest::LogCapture log;
  EXPECT_EQ(sweep(kT + 250), 3u);
  EXPECT_EQ(bal(9), 10u);
  EXPECT_EQ(now_stored().window_aux, 3u);
  EXPECT_EQ(now_stored().held_velkins, 0u);
  std::vector<std::string> warns;
  for (const auto& l : log.lines())
    if (l.find("Scheduled promise window resolved no recipient — paid to the residual, not retained") !=
        std::string::npos)
      warns.push_back(l);
  ASSERT_EQ(warns.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NE(warns[k].find("window=" + std::to_string(k)), std::string::npos) << warns[k];
    EXPECT_NE(warns[k].find("redirected=" + std::string(k == 2 ? "4" : "3")), std::string::npos) << warns[k];
  }
}

TEST_F(PromiseSweepTest, SharesAmongTheMembersLowestIdFirst) {
  const struct {
    std::uint64_t total;
    std::vector<Balance> want;  // members 2, 3, 4
  } cases[] = {{10, {4, 3, 3}}, {2, {2, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    for (std::uint8_t m : {2, 3, 4}) store(account(m));
    admit(4);
    admit(2);
    admit(3);
    auto p = to_set(record(c.total, 1));
    p.promise_id = b32(static_cast<std::uint8_t>(c.total));
    file(p);
    EXPECT_EQ(sweep(kT), 1u);
    EXPECT_EQ((std::vector<Balance>{bal(2), bal(3), bal(4)}), c.want);
  }
}

TEST_F(PromiseSweepTest, AnEmptySetPaysTheResidualAndTheNextWindowIsStillTried) {
  file(to_set(record(10, 3)));
  state::dbtest::LogCapture log;
  EXPECT_EQ(sweep(kT), 1u);
  EXPECT_EQ(bal(9), 3u);
  EXPECT_EQ(now_stored().window_aux, 1u);
  EXPECT_TRUE(log.contains("Scheduled promise window resolved no recipient — paid to the residual, not retained"));
  EXPECT_TRUE(log.contains("promise_id=" + crypto::hex_encode(b32(0x50))));
  admit(3);
  admit(2, /*expelled=*/true);  // not in good standing
  EXPECT_EQ(sweep(kT + 100), 1u);
  EXPECT_EQ(bal(3), 3u);
  EXPECT_EQ(bal(2), 0u);
  EXPECT_EQ(now_stored().window_aux, 1u);
}

TEST_F(PromiseSweepTest, PayeesAndResidualsThatCannotBeCreditedHoldUpNobody) {
  // Member 2 made itself unreleasable: it is left out and the others share the window.
  records::Account zero = account(2);
  zero.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  store(zero);
  admit(2);
  admit(3);
  auto shared = to_set(record(10, 1, 0x60));
  // A promise earlier in key order whose residual turned unreleasable after creation.
  auto stuck = record(10, 1, 0x40);
  stuck.recipient = acct(7).bytes;
  stuck.residual = acct(2);
  file(stuck);
  file(shared);
  state::dbtest::LogCapture log;
  EXPECT_EQ(sweep(kT), 1u);
  EXPECT_EQ(bal(3), 10u);
  EXPECT_EQ(bal(2), 0u);
  EXPECT_EQ(now_stored(0x40).windows_paid, 0u);
  EXPECT_EQ(now_stored(0x40).held_velkins, 10u);
  // Tried again on every transaction, said once.
  EXPECT_EQ(sweep(kT), 0u);
  std::size_t said = 0;
  for (const auto& l : log.lines()) said += l.find("residual can no longer be credited") != std::string::npos;
  EXPECT_EQ(said, 1u);
  // The waiting window is tried again, and pays once its residual can take it.
  store(account(2));
  EXPECT_EQ(sweep(kT + 1), 1u);
  EXPECT_EQ(bal(2), 10u);
  EXPECT_EQ(now_stored(0x40).held_velkins, 0u);
}

TEST_F(PromiseSweepTest, AMembershipRowThatNamesNoAccountPaysNobodyAndIsSaidOnce) {
  admit(3);
  const std::string undecodable = records::membership_key(set, "x");
  meta(undecodable, "garbage");
  records::MembershipRecord bad_member{set, "not base58 0OIl", kT - 10, std::nullopt};
  ASSERT_TRUE(state::put_membership(*db, bad_member).has_value());
  file(to_set(record(10, 2)));
  state::dbtest::LogCapture log;
  EXPECT_EQ(sweep(kT), 1u);
  EXPECT_EQ(sweep(kT + 100), 1u);
  EXPECT_EQ(bal(3), 10u);
  EXPECT_EQ(bal(9), 0u);
  for (const std::string& row : {undecodable, records::membership_key(set, bad_member.member)}) {
    std::size_t said = 0;
    for (const auto& l : log.lines())
      said += l.find("passed over a membership row that names no account row=" + row) != std::string::npos;
    EXPECT_EQ(said, 1u) << row;
  }
}

TEST_F(PromiseSweepTest, TheDueIndexAgreesWithTheFullWalk) {
  // The same promises on a second store, swept by reading every row: the same payments.
  state::dbtest::TempDir other_dir;
  auto other = state::dbtest::open_ok(other_dir.path);
  auto walker = testing::engine_over(*other);
  walker->sweep_full_walks = true;
  for (auto* d : {db.get(), other.get()}) {
    for (std::uint8_t m : {2, 3, 4, 9}) ASSERT_TRUE(d->put_account(account(m)).has_value());
    for (std::uint8_t i = 0; i < 6; ++i) {
      auto p = record(100 + i, 1 + i % 3, static_cast<std::uint8_t>(0x30 + i));
      p.first_distribution_epoch = kT + 50 * i;
      p.recipient = acct(static_cast<std::uint8_t>(2 + i % 3)).bytes;
      ASSERT_TRUE(state::put_filed_scheduled_promise(*d, p).has_value());
    }
  }
  for (Timestamp now : {kT, kT + 120, kT + 260, kT + 1000}) {
    SCOPED_TRACE(now);
    const auto paid = sweep(now);
    auto walked = sweep_scheduled_promises(*walker, now);
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(paid, *walked);
    for (std::uint8_t m : {2, 3, 4, 9}) EXPECT_EQ(bal(m), (*other->get_account(acct(m)))->balance);
  }
  EXPECT_EQ(bal(2) + bal(3) + bal(4), 100u + 101 + 102 + 103 + 104 + 105);
}

TEST_F(PromiseSweepTest, PromisesStoredBeforeTheIndexAreFiledOnce) {
  // A row written without a filing, on a store whose index was never built.
  ASSERT_TRUE(state::put_scheduled_promise(*db, record(10, 2)).has_value());
  EXPECT_EQ(sweep(kT + 100), 2u);
  EXPECT_EQ(bal(2), 10u);
}

TEST_F(PromiseSweepTest, AnUndecodableRowIsNeverPaidAndOthersAre) {
  file(record(10, 1, 0x60));
  meta(records::scheduled_promise_key(b32(0x10)), "garbage");
  EXPECT_EQ(sweep(kT), 1u);
  EXPECT_EQ(bal(2), 10u);
  EXPECT_EQ(sweep(-1), 0u);
}

}  // namespace
}  // namespace promise_cases
}  // namespace tesmir::engine
