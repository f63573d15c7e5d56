// The static rules of a funding intent, one field changed per row of one valid intent: each
// rule's bounds on both sides, its text with its numbers, and the order of the groups.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "state/families/deeds/funding_rules.hpp"
#include "state/deed_fixtures.hpp"

namespace tesmir::state {
namespace {
namespace deed_funding_rules_cases {

using namespace records;
using deedtest::account;
using deedtest::filled32;
using state::deeds::validate_funding_intent;

// The prefix tells which group of rules refused. Rows expecting this one break a rule on the
// mandate alone; the other prefix covers terms, custody and principal, and also the rule that
// compares the mandate's beneficiary with the terms' executor.
const std::string V2 = "native reference v2: ";
const std::string M4 = "native reference M4: ";

// The change works on a fresh valid intent, so a row states only what differs from it. The
// expected text is the complete message, prefix included.
struct Row {
  std::string name;
  std::function<void(FundingIntent&)> change;
  std::string want;  // empty: passes
};

// Entry and publisher vary independently because a source is identified by both: entry 1 under
// publishers 1 and 2 makes two sources, while the same pair twice is a duplicate.
MandateSource source(std::uint8_t entry, std::uint8_t publisher) { return {filled32(entry), account(publisher), 1}; }
// Returns a reference into the intent's variant, so assigning to it edits the intent in place.
// std::get throws if the fixture ever holds another strategy.
mandate_strategy::Rsi14Simple& rsi(FundingIntent& f) { return std::get<mandate_strategy::Rsi14Simple>(f.mandate.strategy); }

TEST(M4RecordsFundingRules, OneFieldChangedPerRow) {
  // One text serves several bounds, so the row's name is what tells them apart. For example, 13
  // observation slots fall one short of the minimum of 14.
  const std::string shell =
      V2 + "shell terms: shelter_min >= 1, observe_min >= 14, backoff_mult >= 1, max_shelter_slots >= shelter_min, "
           "max_shelters_then_silent >= 1, all <= 100000";
  // Drawdowns must rise strictly, but allowances may stay level: (100,500),(200,500) passes,
  // (100,400) after (100,500) repeats a drawdown, and (200,600) raises the allowance.
  const std::string ratchet_order = V2 + "ratchet drawdowns must strictly increase and allowances never rise";
  // The lower bound depends on the list: 0 of 0 is valid, 0 of 2 is not. 3 of 2 fails at the upper
  // end, where the threshold could never be met.
  const std::string t5 = M4 + "attestor_threshold is 1..=attestors when attestors are named, and 0 when none are";
  // The length counts bytes: 64 pass and 65 fail. Trimmed covers more than ASCII blanks, since a
  // trailing no-break space is refused as well.
  const std::string t15 = M4 + "beneficiary_tag is 1..=64 bytes, trimmed";
  // 3599 and 2592001 lie one outside each end, so a bound moved by a single second is noticed.
  const std::string t19 = M4 + "corpus_window_secs is 3600..=2592000";
  // The lower bound is another field, not a constant. 7 attempts fail because the valid intent
  // allows more fills than that, so changing the fixture's fill limit can break this row.
  const std::string t21 = M4 + "max_buy_attempts_per_30d is max_fills_per_30d..=256 (DR-19)";
  // A space does not count as printable here, so "vault v1" fails although its length is fine.
  const std::string c1 = M4 + "vault_profile is 1..=64 printable ASCII bytes";
  // Four different faults share this text: 32 bytes instead of 33, an x with no point on the
  // curve, an x of all 0xFF bytes, which exceeds the field prime, and the prefix 0x04, which marks
  // an uncompressed key. Only 0x02 and 0x03 start a compressed one.
  const std::string c2 = M4 + "a custodian's Litecoin key must be a valid 33-byte compressed secp256k1 point";
  // The first row checks the fixture itself: if the unchanged intent were refused, the other rows
  // would prove nothing. Where a change breaks two rules, the expected text also fixes their
  // order. Clearing the sources leaves the source indices pointing at nothing, yet the count is
  // what gets reported.
  const Row rows[] = {
      {"the intent as it stands", [](FundingIntent&) {}, ""},
      {"four sources", [](FundingIntent& f) { f.mandate.sources = {source(1, 1), source(2, 1), source(3, 1), source(4, 1)}; }, ""},
      {"five sources",
       [](FundingIntent& f) { f.mandate.sources = {source(1, 1), source(2, 1), source(3, 1), source(4, 1), source(5, 1)}; },
       V2 + "a mandate elects 1..=4 sources, got 5"},
      {"no source", [](FundingIntent& f) { f.mandate.sources.clear(); }, V2 + "a mandate elects 1..=4 sources, got 0"},
      {"one entry, two publishers", [](FundingIntent& f) { f.mandate.sources = {source(1, 1), source(1, 2)}; }, ""},
      {"one source twice",
       [](FundingIntent& f) { f.mandate.sources = {source(1, 1), source(1, 1)}; }, V2 + "a source is elected twice"},
      {"strategy source out of range", [](FundingIntent& f) { f.mandate.strategy_source = 2; },
       V2 + "strategy_source and valuation_pair must index the sources"},
      {"valuation pair one source", [](FundingIntent& f) { f.mandate.valuation_pair = {1, 1}; },
       V2 + "the valuation pair must be two distinct sources"},
      {"rsi 10/90", [](FundingIntent& f) { rsi(f) = {10, 90}; }, ""},
      {"rsi 9/90", [](FundingIntent& f) { rsi(f) = {9, 90}; }, V2 + "RSI thresholds must satisfy 10 <= buy_at < sell_at <= 90"},
      {"rsi 10/91", [](FundingIntent& f) { rsi(f) = {10, 91}; }, V2 + "RSI thresholds must satisfy 10 <= buy_at < sell_at <= 90"},
      {"rsi 50/50", [](FundingIntent& f) { rsi(f) = {50, 50}; }, V2 + "RSI thresholds must satisfy 10 <= buy_at < sell_at <= 90"},
      {"fill ceiling 10001", [](FundingIntent& f) { f.mandate.fill_ceiling_bps = 10001; },
       V2 + "fill_ceiling_bps and investable_bps must be 1..=10000"},
      {"one fill per sample off", [](FundingIntent& f) { f.mandate.one_fill_per_sample = false; },
       V2 + "one_fill_per_sample must be true"},
      {"65 fills", [](FundingIntent& f) { f.mandate.max_fills_per_30d = 65; }, V2 + "max_fills_per_30d must be 1..=64"},
      {"turnover 640000", [](FundingIntent& f) { f.mandate.turnover_cap_bps_per_30d = 640000; }, ""},
      {"turnover 640001", [](FundingIntent& f) { f.mandate.turnover_cap_bps_per_30d = 640001; },
       V2 + "turnover_cap_bps_per_30d is out of range"},
      {"turnover 0", [](FundingIntent& f) { f.mandate.turnover_cap_bps_per_30d = 0; },
       V2 + "turnover_cap_bps_per_30d is out of range"},
      {"a data budget", [](FundingIntent& f) { f.mandate.data_budget_velkins_per_year = 1; },
       V2 + "data_budget_velkins_per_year must be 0: v2 defines no data purchase"},
      {"tolerance 10001", [](FundingIntent& f) { f.mandate.obs_tolerance_bps = 10001; },
       V2 + "obs_tolerance_bps and reentry_allowance_bps are at most 10000"},
      {"observe 13", [](FundingIntent& f) { f.mandate.observe_min_valid_slots = 13; }, shell},
      {"backoff 1,000,000", [](FundingIntent& f) { f.mandate.backoff_mult = 1'000'000; }, ""},
      {"max shelter below min", [](FundingIntent& f) { f.mandate.max_shelter_slots = 2; }, shell},
      {"never silent", [](FundingIntent& f) { f.mandate.max_shelters_then_silent = 0; }, shell},
      {"five ratchet rows",
       [](FundingIntent& f) { f.mandate.ratchet = {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}; }, V2 + "at most 4 ratchet rows"},
      {"ratchet (100,500),(200,500)", [](FundingIntent& f) { f.mandate.ratchet = {{100, 500}, {200, 500}}; }, ""},
      {"ratchet (100,500),(100,400)", [](FundingIntent& f) { f.mandate.ratchet = {{100, 500}, {100, 400}}; }, ratchet_order},
      {"ratchet (100,500),(200,600)", [](FundingIntent& f) { f.mandate.ratchet = {{100, 500}, {200, 600}}; }, ratchet_order},
      {"ratchet drawdown 0", [](FundingIntent& f) { f.mandate.ratchet = {{0, 500}}; }, V2 + "a ratchet row is out of range"},
      // The range of a row is judged before its order against the row above it.
      {"ratchet (100,500),(50,10001)", [](FundingIntent& f) { f.mandate.ratchet = {{100, 500}, {50, 10001}}; },
       V2 + "a ratchet row is out of range"},
      {"zero disclosure", [](FundingIntent& f) { f.mandate.disclosure_hash = {}; }, V2 + "the disclosure hash cannot be zero"},
      {"zero grantor", [](FundingIntent& f) { f.mandate.grantor = {}; }, V2 + "zero identity"},
      {"zero watcher", [](FundingIntent& f) { f.terms.watcher = {}; }, M4 + "executor and watcher must be non-zero accounts"},
      {"executor watches", [](FundingIntent& f) { f.terms.watcher = f.terms.executor; },
       M4 + "the executor and the watcher must be two distinct accounts (A3)"},
      {"four attestors",
       [](FundingIntent& f) { f.terms.attestors = {account(0x41), account(0x42), account(0x43), account(0x44)}; },
       M4 + "at most 3 attestors"},
      {"attestor is the watcher", [](FundingIntent& f) { f.terms.attestors = {f.terms.watcher}; },
       M4 + "attestors are distinct non-zero accounts, neither the executor nor the watcher"},
      {"attestor twice", [](FundingIntent& f) { f.terms.attestors = {account(0x41), account(0x41)}; },
       M4 + "attestors are distinct non-zero accounts, neither the executor nor the watcher"},
      {"0 of 0", [](FundingIntent& f) { f.terms.attestors.clear(); f.terms.attestor_threshold = 0; }, ""},
      {"0 of 2", [](FundingIntent& f) { f.terms.attestors = {account(0x41), account(0x42)}; f.terms.attestor_threshold = 0; }, t5},
      {"3 of 2", [](FundingIntent& f) { f.terms.attestors = {account(0x41), account(0x42)}; f.terms.attestor_threshold = 3; }, t5},
      {"19 decimals", [](FundingIntent& f) { f.terms.asset_decimals = 19; }, M4 + "unit decimals are at most 18"},
      {"no corpus", [](FundingIntent& f) { f.terms.reference_corpus = 0; }, M4 + "the reference corpus must be positive"},
      {"spread 10000", [](FundingIntent& f) { f.terms.max_spread_bps = 10000; }, M4 + "max_spread_bps must be below 10000"},
      {"beneficiary executes", [](FundingIntent& f) { f.mandate.beneficiary = f.terms.executor; },
       M4 + "the beneficiary signs nothing, ever: it cannot be executor or watcher"},
      {"no receiver keys", [](FundingIntent& f) { f.terms.receiver_keys = {}; },
       M4 + "receiver_keys pins the receiver's descriptor record; zero names none (df Q3)"},
      {"orientation lower case", [](FundingIntent& f) { f.terms.orientation = {"ltc", "USDC"}; },
       M4 + "the orientation names two distinct codes of 1..=16 bytes of A-Z0-9"},
      {"orientation twice one code", [](FundingIntent& f) { f.terms.orientation = {"LTC", "LTC"}; },
       M4 + "the orientation names two distinct codes of 1..=16 bytes of A-Z0-9"},
      {"close allowance 10001", [](FundingIntent& f) { f.terms.close_allowance_bps = 10001; },
       M4 + "close_allowance_bps is 0..=10000 (0: none)"},
      {"close window 0", [](FundingIntent& f) { f.terms.close_window_secs = 0; },
       M4 + "close_window_secs is 1..=43200 (at most half the one-day grace)"},
      {"min trade 3299", [](FundingIntent& f) { f.terms.min_trade_denom = 3299; },
       M4 + "the minimum trade is at least 3300 DENOM units (dust) and 1 holdable unit (DR-06)"},
      {"tag \" x\"", [](FundingIntent& f) { f.terms.beneficiary_tag = " x"; }, t15},
      {"tag ending in a no-break space", [](FundingIntent& f) { f.terms.beneficiary_tag = "x\u00a0"; }, t15},
      {"65-byte tag", [](FundingIntent& f) { f.terms.beneficiary_tag = std::string(65, 'x'); }, t15},
      {"64-byte tag", [](FundingIntent& f) { f.terms.beneficiary_tag = std::string(64, 'x'); }, ""},
      {"empty tag", [](FundingIntent& f) { f.terms.beneficiary_tag = ""; }, t15},
      {"no evidence profile", [](FundingIntent& f) { f.terms.evidence_profile = 0; },
       M4 + "evm_chain_id and evidence_profile are non-zero"},
      {"vault profile with a space", [](FundingIntent& f) { f.terms.custody.vault_profile = "vault v1"; }, c1},
      {"executor key of 32 bytes", [](FundingIntent& f) { f.terms.custody.executor_ltc_pubkey.pop_back(); }, c2},
      {"watcher key off the curve",  // x = 5: 5^3 + 7 = 132 is no square modulo p
       [](FundingIntent& f) {
         // A compressed key is one prefix byte followed by x as 32 big-endian bytes, so index 32
         // holds the lowest byte of x and the key encodes x = 5.
         Bytes k(33, 0);
         // Prefix and length are both well formed, so nothing but the curve equation can refuse
         // this key. A check of the shape alone would let it through.
         k[0] = 0x02;
         k[32] = 5;
         f.terms.custody.watcher_ltc_pubkey = k;
       },
       c2},
      {"x at the field's top", [](FundingIntent& f) { f.terms.custody.watcher_ltc_pubkey = Bytes(33, 0xFF); f.terms.custody.watcher_ltc_pubkey[0] = 0x03; }, c2},
      {"uncompressed prefix", [](FundingIntent& f) { f.terms.custody.executor_ltc_pubkey[0] = 0x04; }, c2},
      {"equal custodian keys",
       [](FundingIntent& f) { f.terms.custody.watcher_ltc_pubkey = f.terms.custody.executor_ltc_pubkey; },
       M4 + "the two custodians' Litecoin keys must differ"},
      {"zero desk", [](FundingIntent& f) { f.terms.custody.desk_evm = {}; }, M4 + "the custody's EVM addresses are non-zero"},
      {"1001 confirmations", [](FundingIntent& f) { f.terms.corpus_min_confirmations = 1001; },
       M4 + "corpus_min_confirmations is 1..=1000"},
      {"window 3599", [](FundingIntent& f) { f.terms.corpus_window_secs = 3599; }, t19},
      {"window 2592001", [](FundingIntent& f) { f.terms.corpus_window_secs = 2592001; }, t19},
      {"close budget 86400", [](FundingIntent& f) { f.terms.close_budget_secs = 86400; }, ""},
      {"close budget 299", [](FundingIntent& f) { f.terms.close_budget_secs = 299; }, M4 + "close_budget_secs is 300..=86400"},
      {"attempts below fills", [](FundingIntent& f) { f.terms.max_buy_attempts_per_30d = 7; }, t21},
      {"257 attempts", [](FundingIntent& f) { f.terms.max_buy_attempts_per_30d = 257; }, t21},
      {"no principal", [](FundingIntent& f) { f.principal_velkins = 0; }, M4 + "the 229 principal must be positive"},
      {"no fee reserve, principal at the top",
       [](FundingIntent& f) {
         // All bits set gives the largest value the type holds. With a reserve of 0 the sum still
         // fits, so this row reaches the reserve rule and not the overflow rule.
         f.principal_velkins = ~u128{0};
         f.initial_fee_reserve_velkins = 0;
       },
       M4 + "a strategy deed is funded with a fee reserve (Q4)"},
      {"principal at the top, reserve 1",
       [](FundingIntent& f) {
         // The same principal as in the row before, now with a reserve of 1. The sum is one more
         // than the type can hold and would wrap to 0 if it were added unchecked.
         f.principal_velkins = ~u128{0};
         f.initial_fee_reserve_velkins = 1;
       },
       M4 + "principal plus fee reserve overflows"},
      {"a mandate fault before a terms fault",
       [](FundingIntent& f) {
         // Three faults at once: a zero watcher, an empty vault profile and a mandate flag
         // switched off. The mandate's text must win although it is set last here, because the
         // order of the rules decides and not the order of the changes.
         f.terms.watcher = {};
         f.terms.custody.vault_profile.clear();
         f.mandate.one_fill_per_sample = false;
       },
       V2 + "one_fill_per_sample must be true"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to every failure inside the loop body. Without it, rows that share a
    // text could not be told apart.
    SCOPED_TRACE(row.name);
    // Built anew for each row, so one row's change cannot leak into the next.
    FundingIntent f = deedtest::valid_intent();
    row.change(f);
    auto r = validate_funding_intent(f);
    if (row.want.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that succeeded.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // ASSERT and not EXPECT: if the intent passed by mistake there would be no error to read
      // below. It ends the whole test, so later rows do not run after such a failure.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Other);
      // Compares the whole text, numbers included, so rewording a rule or changing a bound in its
      // message means updating the rows here too.
      EXPECT_EQ(r.error().message(), row.want);
    }
  }
}

}  // namespace deed_funding_rules_cases
}  // namespace
}  // namespace tesmir::state
