// Every walk of the stores over a tree holding good rows and one corrupt row: the strict
// walks refuse and return nothing, the lenient ones pass over the bad row and return the
// rest.
#include <functional>

#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/loans/loan_records.hpp"
#include "state/stores/node_rewards/storage_rewards.hpp"
#include "state/stores/offers/offers_settings.hpp"
#include "state/stores/accounts/type_k_settings.hpp"
#include "state/stores/oracle.hpp"
#include "state/stores/raw_values.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/stores_fixture.hpp"

namespace tesmir::state::test {
namespace {

using namespace records;

// One row of the table the first two tests share. seed writes the good rows through the typed
// stores, run walks them and renders the answer as text, and the corrupt key and value are planted
// only by the first test. The second test never plants them: it uses tree to pick which reads to
// fail.
struct WalkCase {
  const char* name;
  Tree tree;
  Bytes corrupt_key;  // sorts between the good rows
  Bytes corrupt_value;
  // The ASSERT_ macros inside return from this function alone, so a failed put ends the seeding
  // but not the test, which goes on to run the walk and report its answer too.
  std::function<void(StateDb&)> seed;
  // The walk's answer as text: its refusal, or a summary of what it returned.
  std::function<std::string(const StateDb&)> run;
  // Compared after the corrupt row is planted: the refusal's text for a strict walk, the unchanged
  // summary for a lenient one.
  std::string want;
  // Left empty when the bad row makes no difference to the answer; both tests then fall back to
  // want.
  std::string clean;  // the answer before the corrupt row is added
};

// A 32-byte key with every byte equal to fill, so keys sort by fill: key_of(2) falls between the
// rows stored under id32(1) and id32(3).
Bytes key_of(std::uint8_t fill) {
  auto k = id32(fill);
  return Bytes(k.begin(), k.end());
}

// The builders from here on set only what a walk selects by or what keeps rows apart. Here the
// lender has to be the "w" that the loan walk is asked for, or the loan would not be counted.
FriendlyLoanRecord loan(std::uint8_t id) {
  FriendlyLoanRecord l;
  l.loan_id = id32(id);
  l.lender = "w";
  return l;
}
ExecutorWithdrawalRecord withdrawal(Timestamp at) {
  ExecutorWithdrawalRecord w;
  w.submitted_at = at;
  return w;
}
// The payee has to match the acct(0x70) in the rewards case, since it forms the first half of the
// row's key.
PendingReward reward(std::uint8_t id) {
  PendingReward p;
  p.payee = acct(0x70);
  p.reward_id = id32(id);
  return p;
}
// Offers share one relic id, so has_pending_relic_offer can be asked about 0x80 whichever offers
// are stored.
RelicOfferRecord offer(std::uint8_t id) {
  RelicOfferRecord o;
  o.offer_id = id32(id);
  o.relic_id = id32(0x80);
  return o;
}
TwapOrderRecord twap(std::uint8_t id) {
  TwapOrderRecord t;
  t.order_id = id32(id);
  t.wallet = "w";
  return t;
}

// Builds a fresh table on each call, so a test may alter its copy. The order matters in one place:
// the first test patches the rewards case by its index, 2. Each case needs a tree no other case
// uses, because all of them run against one store.
std::vector<WalkCase> walk_cases() {
  std::vector<WalkCase> c;
  // The brace opens an object, so the parser moves on to column 2 and stops at the n, where a
  // quoted key has to start. That is the column in the expected text.
  c.push_back({"friendly loans by wallet (strict)", Tree::friendly_loans, key_of(2), b("{not json"),
               [](StateDb& db) {
                 ASSERT_OK(put_friendly_loan(db, loan(1)));
                 ASSERT_OK(put_friendly_loan(db, loan(3)));
               },
               [](const StateDb& db) {
                 auto r = iter_friendly_loans(db, "w");
                 return r ? std::to_string(r->size()) : r.error().message();
               },
               "serialization error: key must be a string at line 1 column 2", "2"});
  // Keys here are plain text rather than 32-byte ids, so "b" is what lands between "a" and "c".
  // Two bytes are too few for a withdrawal, and the decoder runs out of input.
  c.push_back({"executor withdrawals in the last day (strict)", Tree::executor_withdrawals, b("b"), Bytes{1, 2},
               [](StateDb& db) {
                 ASSERT_OK(put_executor_withdrawal(db, v("a"), withdrawal(100)));
                 ASSERT_OK(put_executor_withdrawal(db, v("c"), withdrawal(100)));
               },
               [](const StateDb& db) {
                 // This walk hands back a number, not a list, so the value itself is printed. Both
                 // withdrawals carry time 100, the same as the time asked about.
                 auto r = iter_executor_withdrawals(db, 100);
                 return r ? std::to_string(*r) : r.error().message();
               },
               "serialization error: io error: unexpected end of file", "2"});
  c.push_back({"pending rewards of a payee (strict)", Tree::pending_rewards,
               [] {
                 // Payee bytes followed by reward id bytes, 64 in all. The bad row has to share
                 // the payee's prefix, or the walk over this payee would not meet it; the id of 2
                 // then puts it between rewards 1 and 3.
                 Bytes k = key_of(0x70);
                 auto r = id32(2);
                 k.insert(k.end(), r.begin(), r.end());
                 return k;
               }(),
               Bytes(10, 1),
               [](StateDb& db) {
                 ASSERT_OK(put_pending_reward(db, reward(1)));
                 ASSERT_OK(put_pending_reward(db, reward(3)));
               },
               [](const StateDb& db) {
                 auto r = iter_pending_rewards(db, acct(0x70).bytes);
                 return r ? std::to_string(r->size()) : r.error().message();
               },
               "", "2"});  // the reward reader's own refusal; filled in below
  c.push_back({"oracle submissions of a pair (strict)", Tree::oracle_submissions,
               [] {
                 // The pair's text comes first and the 32-byte id after it, 38 bytes in all. With
                 // the same pair prefix, id 2 sorts between submitters 1 and 3.
                 Bytes k = b("QV/USD");
                 auto s = id32(2);
                 k.insert(k.end(), s.begin(), s.end());
                 return k;
               }(),
               Bytes{1},
               [](StateDb& db) {
                 ASSERT_OK(put_oracle_submission(db, OracleSubmission{acct(1), "QV/USD", 5, 0}));
                 ASSERT_OK(put_oracle_submission(db, OracleSubmission{acct(3), "QV/USD", 7, 0}));
               },
               [](const StateDb& db) {
                 auto r = oracle_submissions_for_pair(db, "QV/USD");
                 return r ? std::to_string(r->size()) : r.error().message();
               },
               "serialization error: io error: unexpected end of file", "2"});
  c.push_back({"pending relic offers (lenient)", Tree::relic_offers, key_of(2), b("[]"),
               [](StateDb& db) {
                 ASSERT_OK(put_relic_offer(db, offer(1)));
                 // An accepted offer is readable but not pending, so the count is 1 both before
                 // and after the bad row. A walk that ignored the status would answer 2.
                 auto accepted = offer(3);
                 accepted.status = RelicOfferStatus::Accepted;
                 ASSERT_OK(put_relic_offer(db, accepted));
               },
               [](const StateDb& db) {
                 auto list = pending_relic_offers(db);
                 if (!list) return list.error().message();
                 // A second reader over the same tree: it has to get past the bad row as well and
                 // still find offer 1. msg(has) puts a refusal's text in the answer, so an error
                 // cannot pass for a plain "false".
                 auto has = has_pending_relic_offer(db, id32(0x80));
                 return std::to_string(list->size()) + " pending, has_pending " + msg(has) + "=" +
                        (has && *has ? "true" : "false");
               },
               "1 pending, has_pending <ok>=true", ""});
  c.push_back({"escrow deposits (lenient)", Tree::escrow_deposits, key_of(2), b("not json"),
               [](StateDb& db) {
                 ASSERT_OK(put_escrow_deposit(db, id32(1), "a", 1, 0));
                 ASSERT_OK(put_escrow_deposit(db, id32(3), "b", 2, 0));
               },
               [](const StateDb& db) {
                 auto r = iter_escrow_deposits(db);
                 return r ? std::to_string(r->size()) : r.error().message();
               },
               "2", ""});
  // Only the value is bad here, under a well-formed 32-byte key, so this case says nothing about
  // how the walk treats a malformed key.
  c.push_back({"TWAP orders of a wallet (lenient on values)", Tree::twap_orders, key_of(2), Bytes{0},
               [](StateDb& db) {
                 ASSERT_OK(put_twap_order(db, twap(1)));
                 ASSERT_OK(put_twap_order(db, twap(3)));
               },
               [](const StateDb& db) {
                 auto r = iter_twap_orders(db, "w");
                 return r ? std::to_string(r->size()) : r.error().message();
               },
               "2", ""});
  // The bad value is the sought hash cut one byte short. Matching on the bytes present would
  // accept it and give 3; the expected 2 shows that the length counts too.
  c.push_back({"e-mail claim hash scan (lenient)", Tree::email_claim_hashes, key_of(2), Bytes(31, 0x55),
               [](StateDb& db) {
                 ASSERT_OK(put_email_claim_hash(db, id32(1), id32(0x55)));
                 ASSERT_OK(put_email_claim_hash(db, id32(3), id32(0x55)));
               },
               [](const StateDb& db) {
                 auto r = scan_email_claim_hashes(db, id32(0x55));
                 return r ? std::to_string(r->size()) : r.error().message();
               },
               "2", ""});
  c.push_back({"Type-K setting changes (lenient)", Tree::type_k_pending_settings, key_of(2), Bytes(40, 0),
               [](StateDb& db) {
                 ASSERT_OK(put_type_k_setting_change(db, TypeKSettingChange{id32(1), acct(9), true, 1, 1}));
                 ASSERT_OK(put_type_k_setting_change(db, TypeKSettingChange{id32(3), acct(9), false, 2, 2}));
               },
               [](const StateDb& db) {
                 // Reading goes through a cursor: open may refuse, and then each call moves on to
                 // the next row that decodes, until there is none. The bad row adds nothing to n
                 // and does not end the loop early.
                 auto it = TypeKSettingIteration::open(db);
                 if (!it) return it.error().message();
                 int n = 0;
                 while (next_readable_type_k_setting(*it)) ++n;
                 // Both changes belong to acct(9), with delays 1 and 2. The expected 1 shows that
                 // the lowest key wins, and that a bad row further on does not disturb the lookup.
                 auto owner = pending_type_k_setting_of_owner(db, acct(9));
                 if (!owner) return owner.error().message();
                 return std::to_string(n) + " readable, owner's first " +
                        (*owner ? std::to_string((*owner)->new_delay_secs) : "none");
               },
               "2 readable, owner's first 1", ""});
  // Unlike the lenient walks, this one keeps the row: text that does not parse appears as null
  // under its own key. The answer therefore grows by an entry, and both want and clean have to be
  // spelled out.
  c.push_back({"pending draw requests (never refuses a value)", Tree::pending_drawrequests, b("dr:b:1"), b("{"),
               [](StateDb& db) {
                 ASSERT_OK(put_pending_drawrequest(db, v("dr:a:1"), v("{\"x\":1}")));
                 ASSERT_OK(put_pending_drawrequest(db, v("dr:c:1"), v("")));
               },
               [](const StateDb& db) {
                 auto r = iter_pending_drawrequests(db);
                 if (!r) return r.error().message();
                 std::string out;
                 // Printing each key with its value, in the order returned, lets one text
                 // comparison check order, keys and values, where a count would hide a null.
                 for (const auto& [k, val] : *r) out += k + "=" + json::to_string(val) + " ";
                 return out;
               },
               "dr:a:1={\"x\":1} dr:b:1=null dr:c:1=null ", "dr:a:1={\"x\":1} dr:c:1=null "});
  c.push_back({"binding offer reveals (lenient)", Tree::binding_offer_reveals,
               [] {
                 // Offer id then party id, 64 bytes, so the short value sits inside the scanned
                 // offer's rows, between parties 1 and 3.
                 Bytes k = key_of(0x60);
                 auto p = id32(2);
                 k.insert(k.end(), p.begin(), p.end());
                 return k;
               }(),
               Bytes(15, 1),
               [](StateDb& db) {
                 ASSERT_OK(put_binding_offer_reveal(db, id32(0x60), id32(1), 10));
                 ASSERT_OK(put_binding_offer_reveal(db, id32(0x60), id32(3), 30));
               },
               [](const StateDb& db) {
                 auto r = scan_binding_offer_reveals(db, id32(0x60));
                 return r ? std::to_string(r->size()) : r.error().message();
               },
               "2", ""});
  // Two readers of one tree give opposite answers to the same bad row, joined by " / ". The
  // by-sender walk refuses, since a one-byte value cannot show whose lock it is, while the
  // readable walk still returns the two good ones.
  c.push_back({"time locks by sender (strict) and readable time locks (lenient)", Tree::timelocks, key_of(2), Bytes{3},
               [](StateDb& db) {
                 for (std::uint8_t id : {1, 3}) {
                   TimeLockContract t;
                   t.id = TxId{id32(id)};
                   t.sender = acct(0x71);
                   ASSERT_OK(put_timelock(db, t));
                 }
               },
               [](const StateDb& db) {
                 auto r = timelocks_by_sender(db, acct(0x71));
                 auto readable = iter_readable_timelocks(db);
                 return (r ? std::to_string(r->size()) : r.error().message()) + " / " +
                        (readable ? std::to_string(readable->size()) : readable.error().message());
               },
               "serialization error: io error: unexpected end of file / 2", "2 / 2"});
  // The walk returns 2 with a one-byte value in the tree, neither refusing nor counting it. The
  // good records keep their default state, which counts as open.
  c.push_back({"open conditionals (skips values)", Tree::conditionals, key_of(2), Bytes{3},
               [](StateDb& db) {
                 for (std::uint8_t id : {1, 3}) {
                   ConditionalRecord r;
                   r.type_v_id = id32(id);
                   ASSERT_OK(put_conditional(db, r));
                 }
               },
               [](const StateDb& db) {
                 auto r = iter_open_conditionals(db);
                 return r ? std::to_string(r->size()) : r.error().message();
               },
               "2", ""});
  c.push_back({"pending Type-K sends (strict)", Tree::type_k_pending_sends, key_of(2), Bytes{3},
               [](StateDb& db) {
                 for (std::uint8_t id : {1, 3}) {
                   TypeKRecord r;
                   r.record_id = id32(id);
                   ASSERT_OK(put_type_k_pending_send(db, r));
                 }
               },
               [](const StateDb& db) {
                 auto r = load_type_k_pending_sends(db);
                 // A fixed word stands for the refusal here instead of an error's text, which is
                 // why the store-failure test has to accept "refused" as an answer.
                 return r ? std::to_string(r->size()) : "refused";
               },
               "refused", "2"});
  c.push_back({"pending receive-consent offers (lenient)", Tree::receive_consent_offers, key_of(2), Bytes{3},
               [](StateDb& db) {
                 for (std::uint8_t id : {1, 3}) {
                   OfferRecord r;
                   r.offer_id = id32(id);
                   ASSERT_OK(put_receive_consent_offer(db, r));
                 }
               },
               [](const StateDb& db) {
                 auto r = pending_receive_consent_offers(db);
                 return r ? std::to_string(r->size()) : r.error().message();
               },
               "2", ""});
  return c;
}

TEST(StoresWalks, StrictWalksRefuseAndLenientWalksSkipOneCorruptRow) {
  auto all = walk_cases();
  // The expected text is taken from the decoder itself, fed the same ten bytes that are planted,
  // so the case checks that the walk passes that refusal on unchanged. The index is positional: a
  // case inserted earlier in the table would shift it.
  all[2].want = PendingReward::decode(Bytes(10, 1)).error().message();
  // One store for all cases: each walks a tree of its own.
  StoreDb db;
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    c.seed(*db);
    // Checked before planting, so a mistake in the seeding shows up here and is not blamed on the
    // bad row.
    EXPECT_EQ(c.run(*db), c.clean.empty() ? c.want : c.clean);
    // Written past the typed stores, whose puts take records and would encode them properly.
    raw_put(*db, c.tree, c.corrupt_key, c.corrupt_value);
    EXPECT_EQ(c.run(*db), c.want);
  }
}

// A disk that fails part-way through a tree: every walk, the lenient ones included, reports
// the failure instead of returning the rows it got before it (which would read as "nothing
// more to do").
TEST(EngineMendsStoreErrors, EveryWalkFailsWhenTheStoreFailsARow) {
  // The rewards case keeps its blank want in this test. That does no harm, because no corrupt row
  // is planted and its clean answer is set.
  auto all = walk_cases();
  StoreDb db;
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    c.seed(*db);
    // Counts the reads of this case's tree only, starting again for each case. The hook below
    // holds it by reference.
    int rows = 0;
    // The tree test comes first, so reads of other trees neither fail nor count. The first row is
    // delivered and the second refused: with two good rows seeded, the walk already holds one
    // result when the failure arrives.
    db->set_store_fault({{}, [&](Tree t, ByteView) -> std::optional<std::string> {
                           if (t == c.tree && ++rows > 1) return std::string("injected read failure");
                           return std::nullopt;
                         }});
    // The store's text, or the refusal of a reader whose shape drops it.
    const std::string answer = c.run(*db);
    EXPECT_TRUE(answer.find("injected read failure") != std::string::npos || answer == "database error" ||
                answer == "refused")
        << answer;
    // The hook has to go before the iteration ends, since it refers to rows and c. The repeated
    // run then has to give the full answer, so nothing of the failed walk may be remembered.
    db->set_store_fault({});
    EXPECT_EQ(c.run(*db), c.clean.empty() ? c.want : c.clean) << "the failure leaves nothing behind";
  }
}

// A corrupt row a lenient walk passes over is reported the first time it is met, not on every
// walk after; once its bytes change it is reported again.
TEST(EngineMendsStoreErrors, APassedOverRowIsReportedOncePerState) {
  StoreDb db;
  // One readable offer, so each walk below has exactly one row to return beside the bad one.
  ASSERT_OK(put_receive_consent_offer(*db, OfferRecord{}));
  dbtest::LogCapture log;
  // Counts over everything captured so far, so the expected figures add up: 1 after the first
  // three walks, 2 after the next three.
  auto reports = [&] {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.find("passing over an undecodable stored record") != std::string::npos;
    return n;
  };
  raw_put(*db, Tree::receive_consent_offers, key_of(0x5A), Bytes{0x5A, 0x01});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pending_receive_consent_offers(*db).value().size(), 1u);
  EXPECT_EQ(reports(), 1u);
  // Same key and same length, with only the last byte changed. A second report therefore shows
  // that the row's content is what is remembered, not just its key or size.
  raw_put(*db, Tree::receive_consent_offers, key_of(0x5A), Bytes{0x5A, 0x02});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pending_receive_consent_offers(*db).value().size(), 1u);
  EXPECT_EQ(reports(), 2u);
  std::string key_hex;
  for (int i = 0; i < 32; ++i) key_hex += "5a";
  // The report has to identify the row: its tree, its full key in hex (64 digits) and the length
  // of its value, 2.
  EXPECT_NE(log.lines().back().find("tree=receive_consent_offers key=" + key_hex + " bytes=2 "), std::string::npos)
      << log.lines().back();
}

}  // namespace
}  // namespace tesmir::state::test
