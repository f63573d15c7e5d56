// The two recent-transaction lists: the summaries they write, their order and caps, and the
// bounded walk against the literal sort of every vertex.
#include <random>

#include "core/actions/all.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/node_chain_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc {
namespace {
namespace node_chain_recent_cases {

using test::filled_id;
using test::hex;
using test::nth_id;

// The cases send requests through call() and compare the complete answer text, so field order,
// null members and number formatting are all pinned. The vertices come from put_many here or from
// put_vertex of the base fixture.
class RpcNodeChainRecent : public test::NodeChainDb {
 protected:
  std::string recent(std::string_view params) { return call("tesmir_getRecentTransactions", params); }
  std::string detailed(std::string_view params) { return call("tesmir_getRecentTransactionsDetailed", params); }
  // `n` vertices without actions, ids first..first+n-1, all dated `ts`, in one bracket.
  void put_many(std::uint16_t first, std::uint16_t n, Timestamp ts) {
    // All n writes share one bracket. ASSERT_TRUE inside the lambda leaves only the lambda, so a
    // failed write is reported but the calling test still runs on.
    committed([&] {
      for (std::uint16_t i = 0; i < n; ++i) {
        Transaction tx;
        // Ids rise with i while the timestamp stays fixed, so the order of these vertices in a
        // list can come only from the id tie-break.
        tx.tx_id = nth_id(first + i);
        tx.timestamp = ts;
        tx.from = filled_id(0x77);
        ASSERT_TRUE(db->put_vertex(dag::applied_vertex(tx, 1, ts, Bytes32{}, std::nullopt)));
      }
    });
  }
  static std::size_t records(const std::string& answer) {
    std::size_t n = 0;
    // The quotes are part of the searched text, so only the member name matches. Summaries carry
    // lock_id but no tx_id member, which makes the count equal to the number of records in the
    // detailed list too. Resuming at at + 1 keeps the scan moving past the match just found.
    for (std::size_t at = answer.find("\"tx_id\""); at != std::string::npos; at = answer.find("\"tx_id\"", at + 1)) ++n;
    return n;
  }
};

// Builds seven transactions that cover the summary kinds, writes the expected JSON by hand, and
// checks it three ways: through the lookup of a single transaction, the detailed list and the
// short list.
TEST_F(RpcNodeChainRecent, SummariesOfTheDetailedList) {
  Bytes32 email, deposit;
  email.fill(0x11);
  deposit.fill(0x22);
  TimeLockCreate email_lock;
  email_lock.amount = 2'000'000;
  email_lock.unlock_at = 1'789'000'000;
  email_lock.memo = "to you";
  email_lock.email_recipient_hash = email;
  TimeLockCreate time_lock;
  // One below two million: amount_qv for locks and deposits is cut to whole units, so 1999999 /
  // 1000000 is written as "1", while the exact figure stays in amount_velkins.
  time_lock.amount = 1'999'999;
  // A negative unlock time has to pass through unchanged, as the plain number -7 in lock_until.
  time_lock.unlock_at = -7;
  CreateDepositAction create;
  create.principal_velkins = 1'999'999;
  // The deposit's term ends up in lock_until as it is, 86400, so for DepositCreate that member
  // holds a duration and not a point in time.
  create.term_seconds = 86'400;
  SettleDepositAction settle;
  settle.deposit_id = deposit;
  settle.amount_velkins = 3'000'000;
  NativeQvDeedFund half, whole;
  half.funding.beneficiary = filled_id(3);
  // Deed amounts keep their fraction, unlike locks and deposits: 1500000 is expected as "1.5", and
  // 2000000 as "2" without a trailing ".0".
  half.funding.amount_velkins = 1'500'000;
  // 2^53 is the first value past the range in which a double holds each integer exactly. The
  // expected lock_until is null here, and the digits 9007199254740992 survive only inside the memo
  // text. The other deed's 1789000000 is small enough to be written as a number.
  half.funding.maturity = std::int64_t{1} << 53;
  whole.funding.beneficiary = filled_id(3);
  whole.funding.amount_velkins = 2'000'000;
  whole.funding.maturity = 1'789'000'000;
  // Three memo states: absent, "second" and present but empty. The empty one must stay "" and not
  // collapse into null.
  Transfer first_memo, later_memo, empty_memo;
  first_memo.to = later_memo.to = empty_memo.to = filled_id(2);
  later_memo.memo = "second";
  empty_memo.memo = "";
  TimeLockClaim claim;
  claim.lock_id.id.bytes.fill(0x33);

  const std::string deposit_hex = crypto::hex_encode(deposit);
  const std::string to = filled_id(2).to_b58(), deed_to = filled_id(3).to_b58();
  auto summary = [](std::string type, std::string rest) { return R"({"action_type":")" + type + "\"," + rest + "}"; };
  const std::string none = R"("to_address":null,"amount_velkins":null,"amount_qv":null,"lock_until":null,"memo":null,)"
                           R"("email_hash":null,"lock_id":null)";
  struct Row {
    std::vector<Action> actions;
    std::vector<std::string> summaries;  // filled in below: some need the transaction's id
    std::string memo;
  };
  // The last column is the transaction's own memo. A memo is taken from the first action unless
  // that action is of a kind without one, as with the claim before "second". An empty memo still
  // counts, so "" wins over the later "second". In the last row neither action has a memo, which
  // gives null.
  std::vector<Row> rows = {
      {{Action(email_lock)}, {}, R"("to you")"},
      {{Action(time_lock)}, {}, "null"},
      {{Action(create), Action(settle)}, {}, "null"},
      {{Action(half), Action(whole)}, {}, {}},
      {{Action(claim), Action(later_memo)}, {}, R"("second")"},
      {{Action(empty_memo), Action(later_memo)}, {}, R"("")"},
      {{Action(SetTithe{}), Action(first_memo)}, {}, "null"},
  };
  // The recipient hash is what turns a TimeLockCreate into an EmailLock summary; the same action
  // without it is summarised as TimeLock in the next row.
  rows[0].summaries = {summary("EmailLock", R"("to_address":null,"amount_velkins":"2000000","amount_qv":"2",)"
                                            R"("lock_until":1789000000,"memo":"to you","email_hash":")" +
                                                crypto::hex_encode(email) + R"(","lock_id":null)")};
  rows[1].summaries = {summary("TimeLock", R"("to_address":null,"amount_velkins":"1999999","amount_qv":"1",)"
                                           R"("lock_until":-7,"memo":null,"email_hash":null,"lock_id":null)")};
  // Deposits have no receiving address, so to_address carries a fixed label. Only the settlement
  // names an existing deposit, and its id goes into lock_id; the creation leaves that member null.
  rows[2].summaries = {
      summary("DepositCreate", R"("to_address":"Savings","amount_velkins":"1999999","amount_qv":"1",)"
                               R"("lock_until":86400,"memo":null,"email_hash":null,"lock_id":null)"),
      summary("DepositSettle", R"("to_address":"Available Balance","amount_velkins":"3000000","amount_qv":"3",)"
                               R"("lock_until":null,"memo":null,"email_hash":null,"lock_id":")" +
                                   deposit_hex + "\"")};
  // A claim shows nothing but the lock it refers to: 32 bytes of 0x33 give sixty-four '3' digits.
  // The transfer's amount was never set, and zero is written as "0" rather than null.
  rows[4].summaries = {
      summary("Claim", R"("to_address":null,"amount_velkins":null,"amount_qv":null,"lock_until":null,"memo":null,)"
                       R"("email_hash":null,"lock_id":")" +
                           std::string(64, '3') + "\""),
      summary("Transfer", R"("to_address":")" + to +
                              R"(","amount_velkins":"0","amount_qv":"0","lock_until":null,"memo":"second",)"
                              R"("email_hash":null,"lock_id":null)")};
  // The second summary is copied from row 4, so that row has to be filled in before this one.
  rows[5].summaries = {
      summary("Transfer", R"("to_address":")" + to +
                              R"(","amount_velkins":"0","amount_qv":"0","lock_until":null,"memo":"",)"
                              R"("email_hash":null,"lock_id":null)"),
      rows[4].summaries[1]};
  // An action kind without a summary of its own still takes its place in the list, as "Other" with
  // null members, so the number of summaries agrees with action_count.
  rows[6].summaries = {summary("Other", none),
                       summary("Transfer", R"("to_address":")" + to +
                                               R"(","amount_velkins":"0","amount_qv":"0","lock_until":null,)"
                                               R"("memo":null,"email_hash":null,"lock_id":null)")};

  // Row i is dated 1000 - i, so the list shows them in row order.
  std::string expected_detailed, expected_short;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TxId id = nth_id(static_cast<std::uint16_t>(100 + i));
    const Timestamp ts = 1000 - static_cast<Timestamp>(i);
    put_vertex(id, {}, ts, rows[i].actions, 3);
    // Both deed summaries use the id of the transaction that holds them as lock_id, so they can be
    // written only once that id is known. Two deeds in one transaction therefore share the same
    // lock_id.
    if (i == 3) {
      const std::string fund_memo = "Native QV cash funding; maturity_unix=";
      const std::string policy = std::string(64, '0') + " (opaque metadata)";
      rows[i].summaries = {
          summary("NativeQvDeedFund", R"("to_address":")" + deed_to +
                                          R"(","amount_velkins":"1500000","amount_qv":"1.5","lock_until":null,"memo":")" +
                                          fund_memo + "9007199254740992; policy_commitment=" + policy +
                                          R"(","email_hash":null,"lock_id":")" + hex(id) + "\""),
          summary("NativeQvDeedFund", R"("to_address":")" + deed_to +
                                          R"(","amount_velkins":"2000000","amount_qv":"2","lock_until":1789000000,)"
                                          R"("memo":")" +
                                          fund_memo + "1789000000; policy_commitment=" + policy +
                                          R"(","email_hash":null,"lock_id":")" + hex(id) + "\"")};
      // The first deed supplies the transaction's memo, hence the text with 2^53. json::encode
      // adds the quotes that the other rows carry in their literals.
      rows[i].memo = json::encode(fund_memo + "9007199254740992; policy_commitment=" + policy);
    }
    // The head is common to both lists: a short record is the head and a closing brace, a detailed
    // one adds actions and memo before it.
    const std::string head = R"({"tx_id":")" + hex(id) + R"(","timestamp":)" + std::to_string(ts) + R"(,"from":")" +
                             filled_id(0x77).to_b58() + R"(","action_count":)" +
                             std::to_string(rows[i].actions.size()) + R"(,"depth":3)";
    std::string actions;
    for (const std::string& s : rows[i].summaries) actions += (actions.empty() ? "" : ",") + s;
    expected_detailed += std::string(i == 0 ? "" : ",") + head + R"(,"actions":[)" + actions + R"(],"memo":)" +
                         rows[i].memo + "}";
    expected_short += std::string(i == 0 ? "" : ",") + head + "}";
    // The one summary writer: the lookup of one transaction writes the same record.
    EXPECT_EQ(call("tesmir_getTransaction", "[\"" + hex(id) + "\"]"),
              result(head + R"(,"actions":[)" + actions + R"(],"memo":)" + rows[i].memo + "}"));
  }
  // The limit may come by position or by name, and both forms must give the same bytes. Seven rows
  // are below either limit used here, so nothing is cut.
  EXPECT_EQ(detailed("[500]"), result("[" + expected_detailed + "]"));
  EXPECT_EQ(detailed(R"({"limit":500})"), result("[" + expected_detailed + "]"));
  EXPECT_EQ(recent("[10]"), result("[" + expected_short + "]"));
  // No summary above carries a claim secret, and neither list writes the member for it.
  EXPECT_EQ(detailed("[500]").find("claim_secret"), std::string::npos);
}

TEST_F(RpcNodeChainRecent, LimitsAndOrder) {
  EXPECT_EQ(recent("[5]"), result("[]"));  // an empty store
  // 600 vertices exceed both caps, 200 for the short list and 500 for the detailed one. The
  // vertices added next lie on either side of timestamp 50: one older, two newer.
  put_many(1, 600, 50);
  put_vertex(nth_id(900), {}, -1);
  put_vertex(nth_id(901), {}, 60);
  put_vertex(nth_id(0), {}, 60);

  // Zero is a valid limit that yields an empty list; it is neither an error nor a request for the
  // default or the maximum.
  EXPECT_EQ(recent("[0]"), result("[]"));
  EXPECT_EQ(detailed("[0]"), result("[]"));
  // A limit above the cap is lowered to it and not refused, up to 4294967295, the largest unsigned
  // 32-bit value.
  const std::string shorts = recent("[1000]"), details = detailed("[4294967295]");
  EXPECT_EQ(records(shorts), 200u);
  EXPECT_EQ(records(details), 500u);
  // Newest first; equal timestamps in ascending id order; the negative timestamp last.
  const std::string at60 = R"({"tx_id":")" + hex(nth_id(0)) + R"(","timestamp":60,)";
  // Id 0 was stored last and shares timestamp 60 with id 901, so finding it first shows that the
  // id decides ties and the order of writing does not.
  EXPECT_TRUE(shorts.starts_with(R"({"jsonrpc":"2.0","id":1,"result":[)" + at60)) << shorts.substr(0, 200);
  EXPECT_LT(shorts.find(hex(nth_id(901))), shorts.find(hex(nth_id(1))));
  EXPECT_LT(shorts.find(hex(nth_id(1))), shorts.find(hex(nth_id(2))));
  EXPECT_EQ(shorts.find(hex(nth_id(900))), std::string::npos);
  const auto all = get_recent_transactions(*db, 1000).value();
  ASSERT_EQ(all.size(), 200u);
  // Positions 0 and 1 hold ids 0 and 901 from timestamp 60. The other 198 places go to ids 1 to
  // 198, so index 199 is id 198.
  EXPECT_EQ(all[199].tx_id.bytes, nth_id(198).bytes);
  // The lowest possible timestamp cannot be negated without overflow, so it tests the ordering at
  // its edge. It must sort last: with 500 places, two go to timestamp 60 and the rest to ids 1 to
  // 498.
  put_vertex(nth_id(902), {}, std::numeric_limits<Timestamp>::min());
  const auto details_all = get_recent_transactions_detailed(*db, 500).value();
  EXPECT_EQ(details_all.back().tx_id.bytes, nth_id(498).bytes);

  // `limit` is required and must be an unsigned 32-bit number.
  for (std::string_view bad : {"[]", "[-1]", "[1.5]", "[4294967296]", R"(["5"])"})
    EXPECT_TRUE(recent(bad).starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,)")) << bad;
}

// Bounded walk and literal sort answer the same bytes, over random stores with equal and
// negative timestamps, a row that is not a vertex and a row whose front reads but whose
// whole value does not (the bounded walk keeps it, then must walk again without it).
TEST_F(RpcNodeChainRecent, BoundedWalkMatchesTheSortOfEveryVertex) {
  // The fixed seed gives the same stores on each run, so the round and limit printed on a mismatch
  // are enough to repeat it.
  std::mt19937_64 rng(34);
  // The values 3 and 7 are listed more than once, which makes ties frequent, so the limit often
  // falls inside a group of equal timestamps.
  const Timestamp stamps[] = {std::numeric_limits<Timestamp>::min(), -5, -1, 0, 3, 3, 7, 7, 7, 1'789'000'000};
  auto raw = state::raw_store(*db);
  // Rows are not removed between rounds, so the store grows and later rounds compare larger sets.
  // A round may also add nothing, and round 0 could then run on an empty store.
  for (int round = 0; round < 12; ++round) {
    const int n = static_cast<int>(rng() % 70);
    for (int i = 0; i < n; ++i) {
      Transaction tx;
      for (auto& b : tx.tx_id.bytes) b = static_cast<std::uint8_t>(rng());
      tx.timestamp = stamps[rng() % std::size(stamps)];
      tx.from = filled_id(static_cast<std::uint8_t>(rng()));
      if (rng() % 3 == 0) {
        Transfer t;
        t.amount = rng() % 5'000'000;
        tx.actions.push_back(Action(t));
      }
      const auto v = dag::applied_vertex(tx, rng() % 9, tx.timestamp, Bytes32{}, std::nullopt);
      // The value is encoded here and inserted through the raw store, so that it can be damaged
      // before it is written. About two rows in twelve are.
      Bytes value = dag::encode_vertex_wire(v);
      switch (rng() % 12) {
        case 0: value = Bytes{0xde, 0xad}; break;
        case 1: value.resize(value.size() - 1); break;  // the front reads, the rest does not
        default: break;
      }
      ASSERT_TRUE(raw.insert(state::Tree::vertices, tx.tx_id.bytes, value));
    }
    for (std::uint32_t limit : {1u, 2u, 5u, 40u, 500u}) {
      // Comparing the encoded text covers the order and each written field at once. The detailed
      // and the short list are checked separately.
      EXPECT_EQ(json::encode(get_recent_transactions_detailed(*db, limit, RecentSelection::Bounded).value()),
                json::encode(get_recent_transactions_detailed(*db, limit, RecentSelection::SortAll).value()))
          << "round " << round << " limit " << limit;
      EXPECT_EQ(json::encode(get_recent_transactions(*db, limit, RecentSelection::Bounded).value()),
                json::encode(get_recent_transactions(*db, limit, RecentSelection::SortAll).value()))
          << "round " << round << " limit " << limit;
    }
  }
}

}  // namespace node_chain_recent_cases
}  // namespace
}  // namespace tesmir::rpc
