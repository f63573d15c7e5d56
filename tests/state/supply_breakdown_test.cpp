// The supply conservation walk: bucket by bucket what counts, what is skipped, what fails
// the walk, and the one-line attribution of the total.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "crypto/encoding.hpp"
#include "state/db_test_util.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "state/records/governance/commons.hpp"
#include "state/records/offers/offers.hpp"
#include "state/records/relics/relic.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/supply.hpp"

namespace tesmir::state {
namespace {

using namespace dbtest;

// Finds a bucket by its label, so the tests do not depend on positions. An unknown label is
// recorded as a failure and yields 0; since the function returns a value, it cannot use the fatal
// ASSERT_ macros.
u128 bucket(const SupplyBreakdown& b, std::string_view label) {
  for (const auto& x : b.buckets)
    if (x.label == label) return x.amount;
  ADD_FAILURE() << "no bucket " << label;
  return 0;
}

// Sixteen bytes, lowest first: 0x0102 becomes 02 01 and then fourteen zeros. Stake, reserve and
// shielded pool values are planted in this form, while the lease amounts below run the other way.
Bytes le128(u128 v) {
  Bytes b(16);
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// n fills both the account id and the policy's bytes, so different values of n give different
// rows, and a repeated n would overwrite the earlier account.
void put_account(StateDb& db, std::uint8_t n, Balance balance) {
  records::Account a;
  a.account_id.bytes.fill(n);
  a.balance = balance;
  a.auth_policy = auth_policy::SingleSig{Bytes(1312, n)};
  ASSERT_TRUE(db.put_account(a));
}

// Encodes the lock and writes it straight into the tree under its id. The status is the caller's
// choice because it decides whether the amount still counts towards supply.
void put_lock(StateDb& db, std::uint8_t n, Balance amount, records::TimeLockStatus status) {
  records::TimeLockContract l;
  l.id.bytes.fill(n);
  l.amount = amount;
  l.status = std::move(status);
  ASSERT_TRUE(db.journaled_put(Tree::timelocks, l.id.bytes, records::encode_timelock_contract(l)));
}

TEST(SupplySummary, AttributionLine) {
  // Largest amount first, empty buckets left out, and the equal a and d kept in the order they
  // were given.
  SupplyBreakdown b{17, {{"a", 5}, {"b", 0}, {"c", 7}, {"d", 5}}};
  EXPECT_EQ(supply_breakdown_summary(b), "total=17 [c=7, a=5, d=5]");
  EXPECT_EQ(supply_breakdown_summary(SupplyBreakdown{9, {{"a", 9}}}), "total=9 [a=9]");
  // The total is printed as it stands in the struct and not summed again from the buckets: here it
  // is 3 although the only bucket holds nothing.
  EXPECT_EQ(supply_breakdown_summary(SupplyBreakdown{3, {{"a", 0}}}), "total=3 (every bucket empty)");
  EXPECT_EQ(supply_breakdown_summary(SupplyBreakdown{0, {}}), "total=0 (every bucket empty)");
}

TEST(SupplyWalk, EmptyDatabaseGivesEveryBucketZero) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  auto b = compute_qv_supply_breakdown(*db);
  ASSERT_TRUE(b) << b.error().message();
  // Fatal on purpose, because the fixed indices below would read past the end of a shorter list.
  ASSERT_EQ(b->buckets.size(), kSupplyBucketCount);
  EXPECT_EQ(b->total, u128{0});
  EXPECT_EQ(b->buckets.front().label, "account_balances");
  // Pins where the reserves begin: index 30 is reserve_1, right after the shielded pool, and
  // reserve_32 closes the list. A bucket added ahead of them moves these positions.
  EXPECT_EQ(b->buckets[29].label, "shielded_pool_total");
  EXPECT_EQ(b->buckets[30].label, "reserve_1");
  EXPECT_EQ(b->buckets.back().label, "reserve_32");
}

// Plants one or more rows for several buckets in a single database, mixing rows that count with
// rows that must not. The amounts differ from bucket to bucket, so a value credited to the wrong
// one shows up.
TEST(SupplyWalk, WhatEachBucketCounts) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  put_account(*db, 1, 100);
  put_account(*db, 2, 50);
  // A lock whose cancellation has only been announced still holds its funds, as a pending one
  // does: 7 + 3 = 10. The cancelled lock's 1000 is large enough to be obvious if it were added.
  put_lock(*db, 1, 7, records::timelock_status::CancelNoticeGiven{});
  put_lock(*db, 2, 1000, records::timelock_status::Cancelled{});
  put_lock(*db, 3, 3, records::timelock_status::Pending{});
  records::BindingOfferRecord offer;
  // Paid out in total: 60 + 30 + 30 = 120, more than the 100 put in. The bucket is expected to
  // stop at 0 and neither wrap round to a huge unsigned number nor fail the walk.
  offer.escrow_velkins = 100;
  offer.settled_total = 60;
  offer.forfeited_total = 30;
  offer.refunded_total = 30;
  offer.status = records::type_b::OfferStatus::Active;
  ASSERT_TRUE(db->journaled_put(Tree::binding_offers, Bytes(32, 1), records::encode_binding_offer_record(offer)));
  // The amount is a string and may carry a leading plus sign, so this counts as 5. The same field
  // as a bare JSON number is refused in the next test.
  ASSERT_TRUE(db->journaled_put(Tree::escrow_deposits, Bytes(32, 1), v(R"({"amount_velkins":"+5"})")));
  // A bare number with a newline after it is still read as 12.
  ASSERT_TRUE(db->put_meta("eternal_residual_balance", v("12\n")));
  ASSERT_TRUE(db->put_meta("storage_stake:x", Bytes(15, 1)));  // not 16 bytes: passed over
  ASSERT_TRUE(db->put_meta("storage_stake:y", le128(4)));
  // "reserve_1" is a prefix of "reserve_10", so matching on the name without the colon would
  // credit these 9 to both. The two reserve checks below tell the cases apart.
  ASSERT_TRUE(db->put_meta("reserve_10:a", le128(9)));
  // A Live backed relic counts its entombed value only when it names its funder.
  records::RelicRecord relic;
  relic.relic_id.fill(1);
  relic.backing = relic_backing::Backed{11};
  relic.funder = "someone";
  ASSERT_TRUE(put_relic(*db, relic));
  relic.relic_id.fill(2);
  // The same backing of 11 with the funder removed: counting it would turn the bucket's 11 into
  // 22.
  relic.funder.reset();
  ASSERT_TRUE(put_relic(*db, relic));
  // The shortest lease the rent read accepts, 17 bytes. The amount fills bytes 1 to 16 with the
  // highest byte first, so an 8 in the last byte means 8.
  ASSERT_TRUE(db->journaled_put(Tree::storage_leases, Bytes(32, 1), [] {
    Bytes v(17, 0);
    v[0] = 1;
    v[16] = 8;
    return v;
  }()));

  auto b = compute_qv_supply_breakdown(*db);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(bucket(*b, "account_balances"), u128{150});
  EXPECT_EQ(bucket(*b, "timelocks_non_terminal"), u128{10});
  EXPECT_EQ(bucket(*b, "type_b_offer_escrow"), u128{0});
  EXPECT_EQ(bucket(*b, "loan_escrow_pending"), u128{5});
  EXPECT_EQ(bucket(*b, "eternal_residual"), u128{12});
  EXPECT_EQ(bucket(*b, "storage_stake"), u128{4});
  EXPECT_EQ(bucket(*b, "reserve_1"), u128{0});
  EXPECT_EQ(bucket(*b, "reserve_10"), u128{9});
  EXPECT_EQ(bucket(*b, "relic_backing_live"), u128{11});
  EXPECT_EQ(bucket(*b, "storage_lease_escrow"), u128{8});
  // The sum is 209. The overdrawn offer adds 0, and the cancelled lock, the short stake value and
  // the relic without a funder add nothing.
  EXPECT_EQ(b->total, u128{150 + 10 + 5 + 12 + 4 + 9 + 11 + 8});
}

TEST(SupplyWalk, RefusalsThatEndTheWalk) {
  // A single write that has to end the walk, with the exact text expected. A case that leaves the
  // text blank is checked by its error kind instead.
  struct Case {
    std::function<void(StateDb&)> write;
    std::string message;
  };
  // Several of these differ only slightly from rows the previous test accepts. Fifteen bytes are
  // passed over as a stake but refused as a reserve; the escrow amount has to be a string, while
  // the residual balance must not be quoted.
  const Case cases[] = {
      {[](StateDb& db) { ASSERT_TRUE(db.put_meta("reserve_3:k", Bytes(15, 0))); },
       "storage error: conservation bucket reserve_3 has a reserve value of 15 bytes; expected 16"},
      {[](StateDb& db) { ASSERT_TRUE(db.journaled_put(Tree::escrow_deposits, Bytes{0xAB}, v(R"({"amount_velkins":5})"))); },
       "loan escrow record ab has no string `amount_velkins` in conservation sum (bucket 12)"},
      {[](StateDb& db) { ASSERT_TRUE(db.put_meta("eternal_residual_balance", v("\"12\""))); },
       "serialization error: invalid number at line 1 column 1"},
      {[](StateDb& db) { ASSERT_TRUE(db.journaled_put(Tree::type_k_pending_sends, Bytes(33, 1), Bytes{1})); },
       "storage error: Type-K record key must be exactly 32 bytes"},
      {[](StateDb& db) { ASSERT_TRUE(db.journaled_put(Tree::storage_leases, Bytes(32, 1), Bytes(16, 1))); },
       "storage error: StorageLeaseRecord too short for rent read: 16 < 17"},
      {[](StateDb& db) { ASSERT_TRUE(db.put_meta("faucet_engine", Bytes{1, 0, 0})); },
       "faucet_engine corrupt in conservation sum (bucket 19): io error: unexpected end of file"},
      {[](StateDb& db) {
         // The index names one proposal, an id of thirty-two 1 bytes, but no row is stored for it.
         // The walk refuses and does not treat the bond as zero.
         ASSERT_TRUE(db.put_meta("commons/v1/proposal_index", v("[" + std::string(R"([1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1])") + "]")));
       },
       "storage error: Commons index missing proposal"},
      {[](StateDb& db) {
         // An expired relic should hold no value any more, so one that still has a backing of 3
         // breaks an invariant and gets an error kind of its own.
         records::RelicRecord r;
         r.relic_id.fill(7);
         r.backing = relic_backing::Backed{3};
         r.status = records::relic_status::Expired{10};
         ASSERT_TRUE(put_relic(db, r));
       },
       ""},
  };
  for (const Case& c : cases) {
    // A new database for every case, so the refusal can only come from the row just written.
    TempDir tmp;
    auto db = open_ok(tmp.path);
    c.write(*db);
    auto b = compute_qv_supply_breakdown(*db);
    ASSERT_FALSE(b) << c.message;
    if (c.message.empty()) {
      EXPECT_TRUE(b.error().is(ErrorKind::RelicTerminalStillBacked)) << b.error().message();
    } else {
      EXPECT_EQ(b.error().message(), c.message);
    }
  }
}

// The buckets that pass over unreadable values still fail the walk when the store cannot
// deliver a row: a sum cut short by a failing disk must not pass for the real supply.
TEST(EngineMendsStoreErrors, TolerantBucketsFailWhenTheStoreFailsARow) {
  struct Case {
    Tree tree;
    std::string key;  // the row planted, and the prefix whose rows the store fails to read
    Bytes value;
  };
  // Some of these values would be readable and some would not; it makes no difference, because the
  // store fails before the walk gets to see them.
  const Case cases[] = {
      {Tree::receive_consent_offers, std::string(32, '\x01'), records::encode_offer_record(records::OfferRecord{})},
      {Tree::relics, std::string(32, '\x02'), b("{}")},
      {Tree::meta, "storage_stake:a", le128(5)},
      {Tree::meta, "contract:a", b("{}")},
      {Tree::meta, "scheduled_promise:a", b("x")},
      {Tree::meta, "shielded_pool:a", le128(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir tmp;
    auto db = open_ok(tmp.path);
    ASSERT_TRUE(db->journaled_put(c.tree, v(c.key), c.value));
    // Only rows under the planted key's prefix fail. The other meta rows and trees stay readable,
    // so the refusal has to come from the bucket that reads this prefix.
    db->set_store_fault({{}, [&](Tree t, ByteView key) -> std::optional<std::string> {
                           const std::string k(key.begin(), key.end());
                           if (t == c.tree && k.starts_with(c.key)) return std::string("injected read failure");
                           return std::nullopt;
                         }});
    auto walked = compute_qv_supply_breakdown(*db);
    ASSERT_FALSE(walked);
    // The injected text comes back with the storage prefix and nothing else, so the failure is not
    // reworded as a decoding problem.
    EXPECT_EQ(walked.error().message(), "storage error: injected read failure");
  }
}

TEST(SupplyWalk, SaturatedTotalMakesTheNextCheckedBucketOverflow) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // The largest 128-bit value plus 1 does not fit. The accounts bucket stays at the maximum and
  // the walk succeeds, with no wrap to 0.
  put_account(*db, 1, ~u128{0});
  put_account(*db, 2, 1);
  auto b = compute_qv_supply_breakdown(*db);
  ASSERT_TRUE(b);
  EXPECT_EQ(bucket(*b, "account_balances"), ~u128{0});
  Bytes lease(17, 0);
  // A lease of just 1, with the lowest byte last. On top of a total already at the maximum, even
  // that overflows, and this bucket's addition is checked, so the walk now refuses.
  lease[0] = 1;
  lease[16] = 1;
  ASSERT_TRUE(db->journaled_put(Tree::storage_leases, Bytes(32, 1), lease));
  auto overflow = compute_qv_supply_breakdown(*db);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "arithmetic overflow: storage lease escrow sum (bucket 21) would overflow");
}

TEST(SupplyWalk, CommonsBondsAndFaucetPools) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // The id as JSON, thirty-two 2s. It has to be the same id as the hex in the row's key and the
  // record's own proposal_id, since the index entry leads the walk to that row.
  const std::string id_json = R"([2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2])";
  ASSERT_TRUE(db->put_meta("commons/v1/proposal_index", v("[" + id_json + "]")));
  const std::string key = "commons/v1/proposal/" + crypto::hex_encode(Bytes(32, 2));
  records::ProposalRecord proposal;
  proposal.proposal_id.fill(2);
  // The bond has to be exactly this constant; a deposit of 1 is refused further down.
  proposal.deposit_velkins = GOVERNANCE_PROPOSAL_BOND_VELKINS;
  ASSERT_TRUE(db->put_meta(key, v(records::encode_proposal_json(proposal))));
  // Two faucets with pools 5 and 6, written in the engine map's binary form.
  Bytes engine = {2, 0, 0, 0, 0, 0, 0, 0};
  // Each turn appends 123 bytes, making 8 + 2 * 123 = 254. There are no separators, so a field of
  // the wrong width shifts everything after it and the second pool is read from the wrong place.
  // The pools are n + 4, that is 5 and 6, hence the 11 expected.
  for (std::uint8_t n : {1, 2}) {
    engine.insert(engine.end(), 32, n);             // map key
    engine.insert(engine.end(), 32, n);             // faucet_id
    engine.insert(engine.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // owner key, empty
    engine.push_back(0);                            // no membership group
    engine.insert(engine.end(), 16, 0);             // ration, epoch
    engine.push_back(0);                            // approval
    engine.insert(engine.end(), {static_cast<std::uint8_t>(n + 4), 0, 0, 0, 0, 0, 0, 0});  // pool
    engine.insert(engine.end(), 8, 0);              // no keyed pairs
    engine.push_back(0);                            // no metadata
    engine.insert(engine.end(), 8, 0);              // no keyed id sets
    engine.insert(engine.end(), 8, 0);              // trailing integer
  }
  ASSERT_TRUE(db->put_meta("faucet_engine", engine));
  auto b = compute_qv_supply_breakdown(*db);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(bucket(*b, "commons_proposal_bonds"), GOVERNANCE_PROPOSAL_BOND_VELKINS);
  EXPECT_EQ(bucket(*b, "faucet_group_pools"), u128{11});
  // Written under the same key, so this replaces the proposal; the faucet row stays valid and
  // cannot be the cause of the refusal.
  proposal.deposit_velkins = 1;
  ASSERT_TRUE(db->put_meta(key, v(records::encode_proposal_json(proposal))));
  auto bad = compute_qv_supply_breakdown(*db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "storage error: bad Commons bond amount");
  // The amount is still the wrong 1, but a refunded deposit is no longer held: the bucket is 0 and
  // the amount is not objected to.
  proposal.deposit_refunded_at = 5;
  ASSERT_TRUE(db->put_meta(key, v(records::encode_proposal_json(proposal))));
  auto refunded = compute_qv_supply_breakdown(*db);
  ASSERT_TRUE(refunded);
  EXPECT_EQ(bucket(*refunded, "commons_proposal_bonds"), u128{0});
  // The three members the bond reads, and nothing else of the record: refused as the Commons
  // store refuses it.
  ASSERT_TRUE(db->put_meta(key, v(R"({"proposal_id":)" + id_json + R"(,"deposit_velkins":10000000000000,"deposit_refunded_at":null})")));
  auto partial = compute_qv_supply_breakdown(*db);
  ASSERT_FALSE(partial);
  // Finding the text at position 0 means the message starts with it; whatever follows is left
  // open.
  EXPECT_EQ(partial.error().message().rfind("storage error: missing field `proposer`", 0), 0u) << partial.error().message();
}


// ---------------------------------------------------------------------------------------
// The accounts walked in ranges of keys side by side, against the one pass

// Every piece on a thread of its own, as the runtime's workers run them.
void on_threads(std::size_t n, const std::function<void(std::size_t)>& job) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back([&job, i] { job(i); });
  for (auto& t : threads) t.join();
}

// first sets the leading key byte, and with it the account's place in key order; rest fills the
// other 31 bytes, so two accounts can share a first byte. A pledge of 0 leaves the savings lock
// out altogether.
void put_account_at(StateDb& db, std::uint8_t first, std::uint8_t rest, Balance balance,
                    std::optional<u128> xqv = std::nullopt, Balance pledged = 0) {
  records::Account a;
  a.account_id.bytes.fill(rest);
  a.account_id.bytes[0] = first;
  a.balance = balance;
  a.xqv_amount = xqv;
  if (pledged != 0) a.savings_lock = records::SavingsLock{.mint_authority_pledged_velkins = pledged, .storage_commitment = {}};
  a.auth_policy = auth_policy::SingleSig{Bytes(1312, rest)};
  ASSERT_TRUE(db.put_account(a));
}

// A row no account decoder reads, under an account's key.
void put_unreadable_at(StateDb& db, std::uint8_t first) {
  Bytes key(32, 9);
  key[0] = first;
  ASSERT_TRUE(raw_store(db).insert(Tree::accounts, key, Bytes{1, 2, 3}));
}

// The keys the look saw, range after range, and the ledger or the refusal's text.
struct SplitRun {
  std::optional<SupplyLedger> ledger;
  std::string refusal;
  std::vector<Bytes> seen;
};

// Collects keys per range and joins them by range number afterwards, not in order of arrival.
// Threads finish in any order, so a single shared list would differ from run to run.
SplitRun run_split(const StateDb& db, std::size_t ranges) {
  std::vector<std::vector<Bytes>> by_range(ranges);
  std::mutex mu;
  auto r = walk_supply_ledger_split(db, ranges, [&](std::size_t range, ByteView k, ByteView) {
    // The callback can be entered from several threads at once when the database runs its ranges
    // in parallel.
    std::lock_guard l(mu);
    by_range.at(range).emplace_back(k.begin(), k.end());
  });
  SplitRun out;
  if (r) out.ledger = std::move(*r);
  else out.refusal = r.error().message();
  for (auto& keys : by_range) out.seen.insert(out.seen.end(), keys.begin(), keys.end());
  return out;
}

// For each case the one pass gives the reference, then the split walk is repeated on the same
// database for each number of ranges, in turn and on threads. Ledger, keys seen, both folds and
// any refusal have to agree with the reference.
TEST(SupplyWalkSplit, SameLedgerAndRefusalAsTheOnePass) {
  struct Case {
    const char* name;
    std::function<void(StateDb&)> write;
    // Rows the store fails to deliver: those whose key starts with this byte.
    std::optional<std::uint8_t> failing_read;
  };
  const Case cases[] = {
      {"empty", [](StateDb&) {}, std::nullopt},
      {"rows in every range and at their edges",
       [](StateDb& db) {
         // Cutting the first byte evenly into 8 puts borders at multiples of 0x20, so 0x1F and
         // 0x20 lie on either side of one; 0x7F and 0x80 do the same for 2 ranges. Byte 0x20 (32)
         // gets balance 1032, xQV 224 and, as 32 % 3 is 2, a pledge of 5.
         for (int first : {0x00, 0x01, 0x1F, 0x20, 0x7F, 0x80, 0xDF, 0xE0, 0xFE, 0xFF})
           put_account_at(db, static_cast<std::uint8_t>(first), 3, 1000 + first, u128(first) * 7, first % 3 ? 5 : 0);
         // A row under a key that is not an account's id: its balance, nothing else.
         records::Account odd;
         odd.balance = 41;
         odd.savings_lock = records::SavingsLock{.mint_authority_pledged_velkins = 9, .storage_commitment = {}};
         odd.auth_policy = auth_policy::SingleSig{Bytes(1312, 1)};
         ASSERT_TRUE(raw_store(db).insert(Tree::accounts, Bytes{0x90, 1, 2}, records::encode_account(odd)));
       },
       std::nullopt},
      {"balances whose sum overflows across ranges",
       [](StateDb& db) {
         // Neither account overflows alone; only putting the two ends of the key space together
         // does. The split walk has to carry that through its merge just as the one pass does.
         put_account_at(db, 0x10, 1, ~u128{0}, ~u128{0});
         put_account_at(db, 0xF0, 1, 2, 2);
       },
       std::nullopt},
      {"an unreadable row in a later range and an earlier one",
       [](StateDb& db) {
         // The higher bad key is written first to show that writing order has no say; the walk
         // goes by key. Good rows lie on both sides.
         put_account_at(db, 0x05, 1, 10);
         put_unreadable_at(db, 0xC0);
         put_unreadable_at(db, 0x41);
         put_account_at(db, 0xF5, 1, 10);
       },
       std::nullopt},
      {"the store fails rows of one range",
       [](StateDb& db) {
         // 0x62 is a good row close behind the failing 0x61: the walk must not step over the
         // failure and carry on with it.
         put_account_at(db, 0x05, 1, 10);
         put_account_at(db, 0x61, 1, 10);
         put_account_at(db, 0x62, 1, 10);
         put_account_at(db, 0xF5, 1, 10);
       },
       std::uint8_t{0x61}},
      {"an unreadable row before the store's failure",
       [](StateDb& db) {
         // The unreadable row has the lower key, so its decoding error is the answer, even if a
         // thread working on a later range hits the store failure sooner.
         put_unreadable_at(db, 0x30);
         put_account_at(db, 0xA1, 1, 10);
       },
       std::uint8_t{0xA1}},
      {"the store's failure before an unreadable row",
       [](StateDb& db) {
         put_account_at(db, 0x30, 1, 10);
         put_unreadable_at(db, 0xA1);
       },
       std::uint8_t{0x30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto db = open_ok(tmp.path);
    c.write(*db);
    // Stays in place for the reference pass and all split runs, so they meet the same failure. The
    // byte is copied into the hook, and the empty check keeps key[0] valid.
    if (c.failing_read)
      db->set_store_fault({{}, [first = *c.failing_read](Tree t, ByteView key) -> std::optional<std::string> {
                             if (t == Tree::accounts && !key.empty() && key[0] == first)
                               return std::string("injected read failure");
                             return std::nullopt;
                           }});
    std::vector<Bytes> one_pass_seen;
    auto one_pass = walk_supply_ledger(*db, [&](ByteView k, ByteView) { one_pass_seen.emplace_back(k.begin(), k.end()); });
    for (const bool threads : {false, true}) {
      db->set_parallel(threads ? ParallelFor(on_threads) : ParallelFor(serial_for));
      // 1 is the split that splits nothing, 3 does not divide the key space evenly, and 1000 asks
      // for more ranges than a first byte has values, so some may hold no rows.
      for (std::size_t ranges : {1, 2, 3, 8, 256, 1000}) {
        SCOPED_TRACE(testing::Message() << "ranges " << ranges << (threads ? " on threads" : " in turn"));
        const SplitRun split = run_split(*db, ranges);
        if (!one_pass) {
          ASSERT_FALSE(split.ledger);
          EXPECT_EQ(split.refusal, one_pass.error().message());
          // After a refusal there is no ledger to fold, and the keys seen may rightly differ, as
          // other ranges can have read on past the row that ended the one pass.
          continue;
        }
        ASSERT_TRUE(split.ledger) << split.refusal;
        EXPECT_TRUE(*split.ledger == *one_pass);
        EXPECT_EQ(split.seen, one_pass_seen);
        // Folding can itself refuse, as the overflow case is meant to provoke, so success is
        // compared first and then either the totals or the messages.
        auto a = fold_supply_ledger(*split.ledger), b = fold_supply_ledger(*one_pass);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
          EXPECT_EQ(a->total, b->total);
        } else {
          EXPECT_EQ(a.error().message(), b.error().message());
        }
        auto xa = fold_xqv_total(*split.ledger), xb = fold_xqv_total(*one_pass);
        ASSERT_EQ(xa.has_value(), xb.has_value());
        if (xa) {
          EXPECT_EQ(*xa, *xb);
        }
      }
    }
    // A store error is the walk's refusal, never an empty range; a row refused before it
    // (in key order) is the refusal instead.
    if (c.failing_read) {
      ASSERT_FALSE(one_pass);
      // Of the failing bytes only 0xA1 has an unreadable row before it, at 0x30, so only there
      // does the decoding error come first.
      EXPECT_EQ(one_pass.error().message(), c.failing_read == 0xA1 ? "serialization error: io error: unexpected end of file"
                                                                   : "storage error: injected read failure");
    }
  }
}

// Every range reads the state pinned on the thread that began the walk, whichever thread runs
// it: a row written after the pin is in no range.
TEST(SupplyWalkSplit, RangesReadTheCallersPinnedState) {
  TempDir tmp;
  auto db = open_ok(tmp.path);
  // First bytes 0, 17, 34 up to 255: sixteen accounts of 100, or 1600 in all, spread over the key
  // space.
  for (int first = 0; first < 256; first += 17) put_account_at(*db, static_cast<std::uint8_t>(first), 4, 100);
  db->set_parallel(on_threads);
  const auto before = walk_supply_ledger(*db);
  ASSERT_TRUE(before);
  {
    // Held until the end of this block, so the walk inside sees the state from before the writes
    // and the one after the block sees them.
    const auto pin = db->pin_snapshot();
    // The writes come from a thread that does not hold the pin, and the join makes sure they are
    // finished before the walk starts; otherwise the walk could miss them for the wrong reason.
    std::thread([&] {
      // 0x55 and 0xEE are among the first bytes already used, but the remaining bytes are 5, not
      // 4, so these are new accounts and overwrite none.
      put_account_at(*db, 0x55, 5, 1'000'000);
      put_account_at(*db, 0xEE, 5, 1'000'000);
    }).join();
    // The eight ranges run on threads that took no pin themselves, so each has to be given the
    // caller's. One reading the latest state would add a million and break the equality.
    auto pinned = walk_supply_ledger_split(*db, 8);
    ASSERT_TRUE(pinned) << pinned.error().message();
    EXPECT_TRUE(*pinned == *before);
  }
  auto after = walk_supply_ledger_split(*db, 8);
  ASSERT_TRUE(after);
  // With the pin gone both new accounts count: 1600 + 2,000,000 = 2,001,600. This also proves that
  // the writes had really taken place while the pinned walk ignored them.
  EXPECT_EQ(fold_supply_ledger(*after)->total, fold_supply_ledger(*before)->total + 2'000'000);
}

}  // namespace
}  // namespace tesmir::state
