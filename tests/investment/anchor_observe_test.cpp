// The anchor strategy's snapshot checks and its observation of signed batches; the oracle
// keys and every signature are made by the independent ML-DSA-44 implementation.
#include <gtest/gtest.h>

#include <map>

#include "investment/anchor_strategy.hpp"
#include "investment/book_fixture.hpp"
#include "investment/interop.hpp"

namespace tesmir::investment {
namespace {
namespace anchor_observe_cases {

using testing::BookFixture;

// Turns a result into text so that passing and failing cases fit in one comparison, and a failure
// prints the reason.
std::string verdict(const std::expected<void, AnchorStrategyError>& r) { return r ? "valid" : r.error().text(); }
const std::string kInvalid = "invalid strategy state or input: ";

TEST(AnchorStrategySnapshot, ChecksInTheirOrder) {
  BookFixture f;
  const AccountingSnapshot a = f.accounting();
  // Fresh is bound to this accounting through the deed id and the deed terms hash, so the edits
  // below each break a state known to pass.
  const StrategySnapshot fresh = f.fresh(a);
  EXPECT_EQ(verdict(validate_strategy_snapshot(fresh, a)), "valid");
  // The fixture's strategy names the deed's second asset as its base and the first as its quote.
  ASSERT_TRUE(same_asset(fresh.terms.quote_asset, a.deeds[0].terms.assets[0].asset));

  struct Case {
    const char* name;
    StrategySnapshot s;
    const char* want;
  };
  std::vector<Case> cases;
  // Works on a copy of the base, so every case carries only its own edit.
  const auto edited = [&](const char* name, const StrategySnapshot& base, auto edit, const char* want) {
    StrategySnapshot s = base;
    edit(s);
    cases.push_back({name, s, want});
  };
  // Two faults at once show the order: the average is judged before the history commitment, which
  // the next case breaks alone.
  edited("average and history both wrong", fresh, [](StrategySnapshot& s) {
    s.average_gain_scaled = 1;
    s.history_hash[0] ^= 1;
  }, "empty RSI average");
  edited("history only", fresh, [](StrategySnapshot& s) { s.history_hash[0] ^= 1; }, "empty history commitment");
  edited("a sample without a candle", fresh, [](StrategySnapshot& s) { s.samples_seen = 1; }, "empty observation state");
  // Changing the terms also changes their hash, so the history seed no longer fits in this case
  // and the two after it. The verdicts still name the deed or the pair, which shows that those
  // checks come before the history commitment.
  edited("no such deed", fresh, [](StrategySnapshot& s) { s.terms.deed_id[0] ^= 1; }, "unknown strategy deed");
  edited("deed terms hash", fresh, [](StrategySnapshot& s) { s.terms.deed_terms_hash[0] ^= 1; }, "deed terms changed");
  edited("pair outside the deed", fresh, [](StrategySnapshot& s) { s.terms.base_asset.chain_id = 9; },
         "strategy pair differs from deed");
  // The fields of the trade clock are either all set or all absent; a time without its execution
  // and candle is refused.
  edited("half a trade clock", fresh, [](StrategySnapshot& s) { s.last_trade_at = 1; }, "incomplete trade clock");
  for (const Case& c : cases)
    EXPECT_EQ(verdict(validate_strategy_snapshot(c.s, a)), c.want ? kInvalid + c.want : "valid") << c.name;

  // A deed whose asset rule allows two compartments cannot carry a strategy.
  AccountingSnapshot wide = a;
  wide.deeds[0].terms.assets[1].allowed_compartments.push_back(testing::id_of(0x99));
  StrategySnapshot bound = fresh;
  // The extra compartment changes the deed's hash, which is part of the strategy terms, whose hash
  // in turn seeds the history. All are rebuilt in that order, so the number of compartments is the
  // only fault left.
  bound.terms.deed_terms_hash = *anchor_deed_terms_hash(wide.deeds[0].terms);
  bound.history_hash = initial_history_hash(*strategy_terms_hash(bound.terms));
  EXPECT_EQ(verdict(validate_strategy_snapshot(bound, wide)), kInvalid + "strategy v1 requires one compartment per asset");
}

// The window holds one change fewer than the samples until it is full and then stays at the
// period: 9 changes after 10 samples, 14 after 40.
TEST(AnchorStrategySnapshot, ChangeWindowLengthFollowsSamplesSeen) {
  BookFixture f;
  const AccountingSnapshot a = f.accounting();
  StrategySnapshot s = f.fresh(a);
  s.terms.rsi_period = 14;
  // The new period changes the terms hash, so the history must be seeded again before the first
  // step.
  s.history_hash = initial_history_hash(*strategy_terms_hash(s.terms));
  for (std::size_t i = 0; i < 40; ++i) {
    // Prices run 100, 101, 102 and back to 100, so both gains and losses enter the averages.
    ASSERT_TRUE(apply_history_step(s, Candle{BookFixture::kFirstClose + static_cast<std::int64_t>(60 * i), 100 + i % 3}));
    // The steps run outside a batch, so the sequence and observation hash that observe_strategy
    // would leave behind are filled in by hand.
    s.next_batch_sequence = 1;
    s.observation_hash = testing::id_of(0x0B);
    // Two points are enough: one while the window is still filling and one long after old changes
    // have begun to drop out.
    if (s.samples_seen != 10 && s.samples_seen != 40) continue;
    EXPECT_EQ(s.recent_changes.size(), s.samples_seen == 10 ? 9u : 14u);
    EXPECT_EQ(verdict(validate_strategy_snapshot(s, a)), "valid") << s.samples_seen;
    StrategySnapshot short_one = s;
    // The expected length follows from samples_seen, so a window one short is caught at both
    // points, with 8 changes as with 13.
    short_one.recent_changes.pop_back();
    EXPECT_EQ(verdict(validate_strategy_snapshot(short_one, a)), kInvalid + "incomplete RSI state");
  }
  // The other window checks, each named in the strategy's own words.
  const std::pair<void (*)(StrategySnapshot&), const char*> window_cases[] = {
      {[](StrategySnapshot& w) { w.recent_changes.push_back(Change{}); }, "RSI state bound"},
      {[](StrategySnapshot& w) { w.recent_changes[3] = Change{2, 1}; }, "invalid RSI change"},
      {[](StrategySnapshot& w) { w.average_gain_scaled = MAX_RSI_AVERAGE + 1; }, "RSI average bound"},
  };
  for (const auto& [edit, want] : window_cases) {
    // s has been through all 40 steps here, so its window is full: one more change exceeds the
    // bound, and index 3 exists. A change with both parts above zero is impossible, as a close
    // cannot rise and fall at once.
    StrategySnapshot broken = s;
    edit(broken);
    EXPECT_EQ(verdict(validate_strategy_snapshot(broken, a)), kInvalid + want);
  }
}

// The oracle keys of the independent signer, and its signatures over batch digests.
struct NobleOracles {
  // The two lists run in parallel: a signer's index picks the same oracle in both, and it is also
  // the index written into a signature.
  std::vector<Bytes> public_keys;
  std::vector<std::string> secret_keys;

  // Built on first use and kept for the whole process, so the external signer is run once for the
  // keys.
  static const NobleOracles& get() {
    static const NobleOracles o = [] {
      NobleOracles out;
      // Fixed seeds of 32 bytes, written as 64 hex digits, give the same two keys on every run.
      const auto lines = testing::noble_mldsa({"keygen " + std::string(64, '1'), "keygen " + std::string(64, '2')});
      for (const std::string& l : lines) {
        const std::size_t space = l.find(' ');
        // The public key is needed as bytes for the terms, while the secret key remains hex
        // because it only goes back into the signer's requests.
        out.public_keys.push_back(*crypto::hex_decode(l.substr(0, space)));
        out.secret_keys.push_back(l.substr(space + 1));
      }
      return out;
    }();
    return o;
  }
};

// The signatures start out empty and are filled in by sign_all. The name also serves as the key
// into the table of expected verdicts, so it must be unique and appear there.
struct Batch {
  const char* name;
  SignedObservationBatch batch;
  std::vector<std::uint8_t> signers;  // key indexes, in order, signed by the key of that index
};

// Signs every batch by its signers' keys in one run of the independent signer (an index
// outside the keys is signed by key 0, so that only the index is wrong).
void sign_all(std::vector<Batch>& batches) {
  const NobleOracles& o = NobleOracles::get();
  // Requests are collected batch by batch and signer by signer. What gets signed is the batch
  // digest, not the encoded batch.
  std::vector<std::string> requests;
  for (const Batch& b : batches)
    for (std::uint8_t k : b.signers)
      requests.push_back("sign " + o.secret_keys[k < o.secret_keys.size() ? k : 0] + " " +
                         crypto::hex_encode(*observation_batch_hash(b.batch.batch)) + " -");
  const auto sigs = testing::noble_mldsa(requests);
  // Walks the answers in the order in which the requests were made; both loops must keep the same
  // nesting, or signatures would end up on the wrong batch.
  std::size_t at = 0;
  for (Batch& b : batches)
    for (std::uint8_t k : b.signers)
      if (at < sigs.size()) b.batch.signatures.push_back(OracleSignature{k, *crypto::hex_decode(sigs[at++])});
}

TEST(AnchorStrategyObservation, SignedBatchesAgainstAFreshStrategy) {
  const NobleOracles& oracles = NobleOracles::get();
  // Without both keys the signing below would have nothing to work with, so the test stops here if
  // the signer failed.
  ASSERT_EQ(oracles.public_keys.size(), 2u);
  BookFixture f;
  const AccountingSnapshot a = f.accounting();
  StrategySnapshot fresh = f.fresh(a);
  // Putting in the real keys changes the terms hash, so the history has to be seeded again on the
  // next line for the state to validate.
  fresh.terms.feed.public_keys = oracles.public_keys;
  fresh.history_hash = initial_history_hash(*strategy_terms_hash(fresh.terms));
  ASSERT_EQ(verdict(validate_strategy_snapshot(fresh, a)), "valid");
  const Id terms_hash = *strategy_terms_hash(fresh.terms);
  const std::int64_t now = BookFixture::kFirstClose + 300;
  // The close of the third candle. Publishing at exactly this second is accepted, one second
  // earlier is not.
  const std::int64_t closed = BookFixture::kFirstClose + 120;
  const auto batch = [&](std::uint64_t sequence, std::int64_t published, std::vector<Candle> candles) {
    return SignedObservationBatch{ObservationBatch{terms_hash, sequence, published, std::move(candles)}, {}};
  };
  // Each batch departs from the accepted one in one respect. Two good signatures do not make up
  // for an extra one with an unknown or repeated index: every signature given must count. The
  // skipped period jumps from the first close to 180 seconds later, leaving out two candles.
  std::vector<Batch> batches = {
      {"accepted", batch(0, closed, f.candles(3)), {0, 1}},
      {"next sequence", batch(1, closed, f.candles(3)), {0, 1}},
      {"published after now", batch(0, now + 1, f.candles(3)), {0, 1}},
      {"published before the last close", batch(0, closed - 1, f.candles(3)), {0, 1}},
      {"threshold and an unknown index", batch(0, closed, f.candles(3)), {0, 1, 2}},
      {"one index twice", batch(0, closed, f.candles(3)), {0, 1, 0}},
      {"below the threshold", batch(0, closed, f.candles(3)), {1}},
      {"a skipped period", batch(0, closed + 60, {Candle{BookFixture::kFirstClose, 5}, Candle{closed + 60, 6}}), {0, 1}},
      {"a flipped byte", batch(0, closed, f.candles(3)), {0, 1}},
  };
  sign_all(batches);
  ASSERT_FALSE(batches.back().batch.signatures.empty());
  // Done after signing, and on the last entry, so the flipped-byte case must stay at the end of
  // the list. The batch and the first signature remain good, and one bad signature is enough for
  // refusal.
  batches.back().batch.signatures[1].signature[100] ^= 0x01;
  const std::map<std::string, std::string> want = {
      {"accepted", "valid"},
      {"next sequence", "observation sequence is not the next canonical sequence"},
      {"published after now", kInvalid + "publication time"},
      {"published before the last close", kInvalid + "candle not yet closed at publication"},
      {"threshold and an unknown index", "oracle signatures do not satisfy the elected policy"},
      {"one index twice", "oracle signatures do not satisfy the elected policy"},
      {"below the threshold", kInvalid + "oracle signature count"},
      {"a skipped period", kInvalid + "noncontiguous or reordered candle"},
      {"a flipped byte", "oracle signatures do not satisfy the elected policy"},
  };
  // Every batch is tried against the same fresh state. An accepted one gives a new state and does
  // not advance this one, so the order of the list has no effect on the verdicts.
  for (const Batch& b : batches) {
    const StrategySnapshot before = fresh;
    auto r = observe_strategy(fresh, b.batch, now, a);
    EXPECT_EQ(r ? "valid" : r.error().text(), want.at(b.name)) << b.name;
    EXPECT_EQ(fresh, before) << b.name;  // the input is never changed
    if (!r) continue;
    // Sequence 0 was taken in, so 1 is due next; three closes give three samples and two changes.
    EXPECT_EQ(r->next_batch_sequence, 1u);
    EXPECT_EQ(r->samples_seen, 3u);
    EXPECT_EQ(r->recent_changes.size(), 2u);
    EXPECT_EQ(r->observation_hash, *observation_batch_hash(b.batch.batch));
    EXPECT_EQ(verdict(validate_strategy_snapshot(*r, a)), "valid");
  }
  // Another chain's terms hash is a wrong domain, before any signature is looked at.
  SignedObservationBatch foreign = batches.front().batch;
  // The signatures no longer fit the altered batch either, yet the verdict names the terms domain.
  foreign.batch.terms_hash[0] ^= 1;
  EXPECT_EQ(observe_strategy(fresh, foreign, now, a).error().text(), kInvalid + "observation terms domain");
}

}  // namespace anchor_observe_cases
}  // namespace
}  // namespace tesmir::investment
