// The servicing sweeps against their reference forms on the same stores: the loan pass that
// walks `loans` row by row against the one that copies the whole tree first, and the
// friendly-loan sweep that reads its due index against the one that walks every open loan.
// Both must journal the same writes in the same order and leave the same records.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "state/db_trees.hpp"
#include "state/engine/due_indexes.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/loans/rules_sweep.hpp"
#include "state/records/loans/loan_document.hpp"
#include "state/stores/due_index.hpp"
#include "state/stores/loans/friendly_loans.hpp"
#include "state/stores/loans/loan_records.hpp"

namespace tesmir::engine::testing {
namespace sweep_differential_cases {

namespace {

// Plants the same seeded random records in two worlds, one of them with sweep_full_walks set, runs
// the same sweep in both and demands equal results. The loan-rules case compares the journals
// while the atomic bracket is open and full dumps after the commit. The friendly-loan cases
// compare the records with the indexes left out, and the last one also checks the due index
// against rows worked out from the records. Both worlds must draw the same random numbers in the
// same order, or a difference would say nothing about the sweeps.
constexpr std::int64_t kDay = 86'400;

// The id depends on n alone, so the same number reaches the same account in either world; both
// planters use 11 for the unspendable one.
AccountId party(std::uint8_t n) {
  AccountId a{};
  a.bytes.fill(n);
  a.bytes[2] = 0x3C;
  return a;
}

// The same random mix of loans in any world given the same seed: staged and v1, due and not,
// with creditors that are missing, unspendable or ordinary.
void plant_loans(World& w, Timestamp now, std::uint64_t seed) {
  // The C++ standard fixes the output of mt19937_64, so a failing seed can be run again. Adding or
  // moving a draw changes the records planted after it.
  std::mt19937_64 rng(seed);
  for (std::uint8_t n = 1; n <= 12; ++n) {
    records::Account a = account_opened_by_receipt(party(n));
    // Balances are 0, 3 or 6 million velkins, so some borrowers may have nothing to pay with.
    a.balance = (rng() % 3) * 3'000'000;
    if (n == 11) a.auth_policy = auth_policy::SingleSig{Bytes(1'312, 0)};
    ASSERT_TRUE(w.db->put_account(a));
  }
  for (std::uint8_t i = 1; i <= 60; ++i) {
    Bytes32 id{};
    id.fill(i);
    id[1] = static_cast<std::uint8_t>(rng());
    // Borrowers come from 1 to 10 and creditors from 1 to 13. The loop above plants 12 accounts,
    // so party(13) is the creditor without one.
    const AccountId borrower = party(static_cast<std::uint8_t>(1 + rng() % 10));
    const AccountId creditor = party(static_cast<std::uint8_t>(1 + rng() % 13));  // 12: none, 11: unspendable
    const std::int64_t since = now - static_cast<std::int64_t>(rng() % (40 * kDay));
    const std::uint64_t principal = 1'000'000 + rng() % 9'000'000;
    const char* statuses[] = {"active", "reinstated", "Active", "defaulted", "payment_failed"};
    std::string stages;
    // About half the loans get two stages: the first a day overdue, the second either 5 s overdue
    // or due in a day.
    if (rng() % 2)
      stages = fmt::format(R"(,"stages":[{{"amount_qv":1,"due_at":{},"payment_type":"PrincipalAndInterest"}},)"
                           R"({{"amount_qv":2,"due_at":{},"payment_type":"{}"}}])",
                           now - kDay, now + (rng() % 2 ? -5 : kDay), rng() % 2 ? "BulletFinal" : "PrincipalOnly");
    auto doc = json::parse(fmt::format(
        R"({{"borrower_wallet":"{}","interest_rate":{{"Fixed":{}}},"last_settlement_at":{},"lender_wallet":"{}",)"
        R"("principal_velkins":{},"status":"{}"{}}})",
        borrower.to_b58(), rng() % 20'000, since, creditor.to_b58(), principal, statuses[rng() % 5], stages));
    ASSERT_TRUE(doc);
    ASSERT_TRUE(state::put_loan_bytes(*w.db, id, records::loan_document_bytes(*doc)));
    if (rng() % 3 == 0) {
      records::LoanRulesV1 rules;
      // One payment is 20 days late and the other is due tomorrow, so with default_after_days at
      // 10 the late one is 10 days past that limit.
      rules.payments = {{static_cast<std::uint64_t>(now - 20 * kDay), 1}, {static_cast<std::uint64_t>(now + kDay), 1}};
      if (rng() % 2) rules.default_after_days = 10;
      ASSERT_TRUE(state::put_loan_rules_v1(*w.db, id, rules));
    }
  }
  w.engine->supply_tracker.forget();
}

// The test calls this before commit_atomic, while the sweep's undo entries are still at hand. The
// lists are compared in order, so the same writes in another order count as a difference.
std::vector<state::UndoEntry> journal(const World& w) {
  auto log = w.db->undo_log_snapshot();
  EXPECT_TRUE(log);
  return log ? *log : std::vector<state::UndoEntry>{};
}

TEST(LoanRulesSweepDifferential, TheRowByRowPassWritesWhatTheCopyingPassWrites) {
  for (std::uint64_t seed : {3u, 11u, 29u}) {
    World streamed, copied;
    copied.engine->sweep_full_walks = true;
    // Fifty days past genesis leaves room for settlement times up to 40 days back.
    const Timestamp now = kGenesisTs + 50 * kDay;
    plant_loans(streamed, now, seed);
    plant_loans(copied, now, seed);
    ASSERT_TRUE(streamed.db->begin_atomic());
    ASSERT_TRUE(copied.db->begin_atomic());
    auto a = sweep_loan_rules(*streamed.engine, now, 1000);
    auto b = sweep_loan_rules(*copied.engine, now, 1000);
    ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
    EXPECT_EQ(*a, *b) << seed;
    // A count above zero keeps two idle passes from passing as agreement.
    EXPECT_GT(*a, 0u) << seed;
    EXPECT_EQ(journal(streamed), journal(copied)) << seed;
    ASSERT_TRUE(streamed.db->commit_atomic());
    ASSERT_TRUE(copied.db->commit_atomic());
    EXPECT_EQ(genesis::testing::dump(*streamed.db), genesis::testing::dump(*copied.db)) << seed;
  }
}

// The friendly-loan sweep as the driver runs it.
VerbResult run_friendly_sweep(World& w, Timestamp now) {
  SweepFn fn = nullptr;
  // Looking the step up by name runs the very function the table holds. If the step is renamed or
  // moved out of before_actions, fn stays null and the check below fails.
  for (const SweepStep& s : sweep_tables().before_actions)
    if (s.name == "sweep_friendly_loans_v2") fn = s.run;
  EXPECT_TRUE(fn);
  Transaction tx;
  SweepPass pass;
  return fn(SweepArgs{*w.engine, tx, now, now, pass});
}

void plant_friendly(World& w, Timestamp now, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const AccountId unspendable = party(11);
  records::Account a = account_opened_by_receipt(unspendable);
  a.auth_policy = auth_policy::SingleSig{Bytes(1'312, 0)};
  ASSERT_TRUE(w.db->put_account(a));
  for (std::uint8_t i = 1; i <= 80; ++i) {
    records::FriendlyLoanRecord r;
    r.loan_id.fill(i);
    r.loan_id[3] = static_cast<std::uint8_t>(rng());
    r.lender = rng() % 7 == 0 ? unspendable.to_b58() : w.keys[rng() % 3].id.to_b58();
    r.repayment_base_address = "0xrepay";
    r.escrow_velkins = rng() % 3 == 0 ? 0 : 1'000 + rng() % 5'000;
    const std::uint64_t t = static_cast<std::uint64_t>(now);
    // Dates run from now - 500 to now + 499, so they fall on both sides of the clock.
    const std::uint64_t when = t - 500 + rng() % 1'000;
    switch (rng() % 4) {
      case 0: r.status = "PendingAcceptance"; r.base_address_expires_at = when; break;
      case 1: r.status = "Active"; r.write_off_at = when; break;
      case 2:
        r.status = "Active";
        r.write_off_at = when;
        r.suspended = true;
        if (rng() % 2) r.suspension_until = t - 250 + rng() % 500;
        break;
      default: r.status = rng() % 2 ? "Repaid" : "Expired"; r.write_off_at = when; break;
    }
    ASSERT_TRUE(state::put_friendly_loan(*w.db, r));
  }
  w.engine->supply_tracker.forget();
}

TEST(FriendlyLoanSweepDifferential, TheDueIndexSettlesWhatTheWalksSettle) {
  for (std::uint64_t seed : {5u, 17u}) {
    World indexed, walked;
    walked.engine->sweep_full_walks = true;
    const Timestamp now = kGenesisTs + 10 * kDay;
    plant_friendly(indexed, now, seed);
    plant_friendly(walked, now, seed);
    // The first pass runs before the earliest planted date, now - 500, and the last after the
    // latest, now + 499. Each pass works on what the earlier ones left.
    for (Timestamp t : {now - 600, now, now + 300, now + 700}) {
      ASSERT_TRUE(indexed.db->begin_atomic());
      ASSERT_TRUE(walked.db->begin_atomic());
      auto a = run_friendly_sweep(indexed, t);
      auto b = run_friendly_sweep(walked, t);
      ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
      ASSERT_TRUE(indexed.db->commit_atomic());
      ASSERT_TRUE(walked.db->commit_atomic());
      EXPECT_EQ(records_but_indexes(*indexed.db), records_but_indexes(*walked.db)) << seed << " at " << t;
    }
  }
}

// The rows of the due index, the built mark left out.
std::vector<Bytes> index_rows(const World& w) {
  std::vector<Bytes> rows;
  EXPECT_TRUE(w.db->scan_prefix(state::Tree::friendly_loan_due, {}, [&](state::ByteView k, state::ByteView) {
    if (!k.empty()) rows.emplace_back(k.begin(), k.end());
    return true;
  }));
  return rows;
}

// The rows the records call for: each open loan under the time it next falls due.
std::vector<Bytes> rows_called_for(const World& w) {
  std::vector<Bytes> rows;
  EXPECT_TRUE(w.db->scan_prefix(state::Tree::friendly_loans, {}, [&](state::ByteView, state::ByteView v) {
    auto r = records::decode_friendly_loan_record_json(v);
    EXPECT_TRUE(r);
    if (r)
      if (auto at = state::friendly_loan_due_at(*r)) rows.push_back(state::due_key(*at, r->loan_id));
    return true;
  }));
  // Rows are gathered in loan order while index_rows yields them in key order, so they are sorted
  // before the two lists are compared.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A store written before the index existed: the index tree empty, its built mark gone.
void drop_index(World& w) {
  // Keys are gathered first and removed afterwards, so the tree does not change under its own
  // scan. Unlike index_rows, this takes the empty key too, and with it the built mark.
  std::vector<Bytes> keys;
  ASSERT_TRUE(w.db->scan_prefix(state::Tree::friendly_loan_due, {}, [&](state::ByteView k, state::ByteView) {
    keys.emplace_back(k.begin(), k.end());
    return true;
  }));
  for (const Bytes& k : keys) ASSERT_TRUE(w.db->journaled_remove(state::Tree::friendly_loan_due, k));
}

// Random histories of writes, sweeps, rolled-back brackets and an index dropped midway: the
// index always holds exactly the rows its records call for once built, and the indexed sweep
// leaves the records the walking sweep leaves.
TEST(FriendlyLoanSweepDifferential, TheIndexFollowsEveryWriteRollbackAndRebuild) {
  for (std::uint64_t seed : {7u, 23u, 41u}) {
    World indexed, walked;
    walked.engine->sweep_full_walks = true;
    Timestamp t = kGenesisTs + 10 * kDay;
    plant_friendly(indexed, t, seed);
    plant_friendly(walked, t, seed);
    std::mt19937_64 rng(seed * 977);
    for (int step = 0; step < 60; ++step) {
      t += static_cast<Timestamp>(rng() % 400);
      const bool rollback = rng() % 4 == 0;
      const std::uint64_t op = rng() % 6;
      // The drop comes before the bracket opens, so a rollback in this step does not bring the
      // index back.
      if (op == 5 && rng() % 3 == 0) drop_index(indexed);
      Bytes32 id{};
      id.fill(static_cast<std::uint8_t>(1 + rng() % 80));
      std::optional<records::FriendlyLoanRecord> change;
      auto stored = state::get_friendly_loan(*indexed.db, id);
      ASSERT_TRUE(stored);
      if (op < 3 && *stored) {
        records::FriendlyLoanRecord r = **stored;
        const std::uint64_t u = static_cast<std::uint64_t>(t);
        switch (op) {
          case 0: r.status = "Active"; r.write_off_at = u - 200 + rng() % 800; break;
          case 1:
            r.suspended = rng() % 2 == 0;
            r.suspension_until = rng() % 2 ? std::optional<std::uint64_t>(u + rng() % 600) : std::nullopt;
            break;
          default: r.status = rng() % 2 ? "PendingAcceptance" : "Repaid"; r.base_address_expires_at = u + rng() % 600;
        }
        change = r;
      }
      // The change and the choice to roll back are settled before this loop, so both worlds go
      // through the same step.
      for (World* w : {&indexed, &walked}) {
        ASSERT_TRUE(w->db->begin_atomic());
        if (change) {
          ASSERT_TRUE(state::put_friendly_loan(*w->db, *change));
        }
        // The sweep shares the bracket with the write, so a rollback undoes both. The clock is not
        // turned back, and the next sweep starts from the restored records at the same or a later
        // time.
        auto swept = run_friendly_sweep(*w, t);
        ASSERT_TRUE(swept) << swept.error().message();
        ASSERT_TRUE(rollback ? w->db->rollback_atomic() : w->db->commit_atomic());
      }
      EXPECT_EQ(records_but_indexes(*indexed.db), records_but_indexes(*walked.db)) << seed << " step " << step;
      auto built = state::index_built(*indexed.db, state::Tree::friendly_loan_due);
      ASSERT_TRUE(built);
      // The index can be unbuilt here, for example when it was dropped and the bracket that would
      // have rebuilt it was rolled back. Its rows are then not compared, while the records above
      // still are.
      if (*built) {
        EXPECT_EQ(index_rows(indexed), rows_called_for(indexed)) << seed << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace sweep_differential_cases
}  // namespace tesmir::engine::testing
