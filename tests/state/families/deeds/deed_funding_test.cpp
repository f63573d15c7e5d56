// Postings and the 229 that funds them: the posting gates and times, the routes a 229 takes,
// what a strategy funding checks and writes, the plain route, and the election of the
// deed's sources against the signal registry.
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "state/db_trees.hpp"
#include "state/families/deeds/deeds_world.hpp"

namespace tesmir::engine::testing::deedworld {
namespace {
namespace deed_funding_cases {

std::string posted_key(const Bytes32& chain, const Bytes32& id) {
  return state::m4_posted_key(state::kM4Prefix, chain, id);
}

struct M4FundingPostings : M4World {
  // An absent row and a failed read both give nullopt. A row that is there but does not decode
  // also fails the test, so damage cannot pass for "not posted".
  std::optional<records::PostedIntent> posted(const Bytes32& id) {
    auto raw = db->get_meta(posted_key(chain, id));
    if (!raw || !*raw) return std::nullopt;
    auto p = records::decode_m4_record<records::PostedIntent>(**raw, records::M4Kind::PostedIntent);
    EXPECT_TRUE(p);
    return p ? std::optional(*p) : std::nullopt;
  }
  // The beneficiary comes from the fixture's intent, while amount and maturity are the caller's,
  // so a test can put a single field out of step with the posting.
  Action fund_with(const Bytes32& posting, u128 amount, Timestamp maturity) const {
    return Action(NativeQvDeedFund{NativeQvDeedFunding{intent.mandate.beneficiary, amount, maturity, posting}});
  }
  Action post_plain(const records::PlainIntent& p) const { return strategy(command(Bytes32{}, ov::PostPlain{p})); }
};

TEST_F(M4FundingPostings, PostingTimesAndRepeats) {
  // The bound on created_at is inclusive: a mandate created in the very second of its posting
  // passes, one second later is in the future.
  records::FundingIntent at_now = intent;
  at_now.mandate.created_at = now;
  EXPECT_EQ(outcome(post(at_now), filled32(0x01)), "applied");
  at_now.mandate.created_at = now + 1;
  EXPECT_EQ(outcome(post(at_now), filled32(0x02)),
            "native reference M4: created_at must be positive and not in the future");
  records::FundingIntent mature = intent;
  // Maturity is strict the other way: equal to the posting's time is already too early.
  mature.mandate.maturity = now;
  EXPECT_EQ(outcome(post(mature), filled32(0x03)), "native reference M4: maturity must lie after the posting");
  records::FundingIntent other = intent;
  other.mandate.grantor = acct(0x79);
  EXPECT_EQ(outcome(post(other), filled32(0x04)), "native reference M4: only the mandate's grantor posts it, on this chain");

  // One transaction id, one posting, of either kind.
  const records::PlainIntent plain{chain, grantor.account_id, intent.mandate.beneficiary, now + 100, 5};
  // Id 0x01 already holds the strategy posting made above, so this plain one meets a posting of
  // the other kind and the next line one of its own kind.
  EXPECT_EQ(outcome(post_plain(plain), filled32(0x01)), "native reference M4: MandateAlreadyPosted");
  EXPECT_EQ(outcome(post(intent), filled32(0x01)), "native reference M4: MandateAlreadyPosted");

  // Identical intents in two transactions: two postings, one intent hash.
  ASSERT_EQ(outcome(post(intent), filled32(0x05)), "applied");
  ASSERT_EQ(outcome(post(intent), filled32(0x06)), "applied");
  // The hash covers the intent and not the transaction that posted it, so it cannot tell two
  // postings apart; the posting's id does that.
  EXPECT_EQ(posted(filled32(0x05))->intent_hash, posted(filled32(0x06))->intent_hash);
  EXPECT_EQ(posted(filled32(0x05))->intent_hash, *deeds::funding_intent_digest(intent));
  EXPECT_EQ(posted(filled32(0x05))->posted_at, now);
  EXPECT_FALSE(posted(filled32(0x05))->funded_deed);
  // One more velkin of reserve is enough to change the digest, so the reserve is part of what the
  // hash commits to.
  records::FundingIntent more = intent;
  more.initial_fee_reserve_velkins += 1;
  EXPECT_NE(*deeds::funding_intent_digest(more), *deeds::funding_intent_digest(intent));
}

TEST_F(M4FundingPostings, RoutesOfA229) {
  const Bytes32 posting = filled32(0x11);
  ASSERT_EQ(outcome(post(intent), posting), "applied");
  // A plain posting under the same commitment is passed over for the strategy one.
  records::PostedPlain plain{posting, now, {chain, grantor.account_id, intent.mandate.beneficiary, 0, 1}, std::nullopt};
  // Written straight into the store, because a command would be refused for reusing the id. Its
  // maturity 0 and amount 1 match no 229 sent here, so the funding that applies below can only
  // have taken the strategy posting.
  meta_bytes(state::m4_posted_plain_key(state::kM4Prefix, chain, posting), *records::encode_posted_plain(plain));

  // Before the shell's slot a strategy posting cannot be funded, latch or not.
  claim("reserved_activation_ts_02", "deed_shell_activation_v1", now + 1);
  meta_bytes(state::kM4ShellLatchKey, Bytes{4, 0, 10, 1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(outcome(fund(posting), filled32(0x12)), "native reference M4: NewStrategyDeedsPaused: the deed-shell gate is shut");
  // The latch alone keeps the shell open to 229s that name nothing: they are refused by name.
  EXPECT_EQ(outcome(fund(filled32(0x13)), filled32(0x14)),
            "native reference M4: MandateNotPosted: after deed-shell activation a 229 must name a funding intent a "
            "231 posted (strategy `Post` or plain `PostPlain`); " +
                crypto::hex_encode(filled32(0x13)) + " names none");

  claim("reserved_activation_ts_02", "deed_shell_activation_v1", kShellAt);
  // The refusals above did not use the posting up: once the shell's slot lies in the past, the
  // same 229 goes through.
  ASSERT_EQ(outcome(fund(posting), filled32(0x15)), "applied");
  EXPECT_TRUE(deed_state(filled32(0x15)));
  // The deed takes the id of the transaction that funded it, and the posting records that id. This
  // mark is what turns the next 229 away as already funded.
  EXPECT_EQ(posted(posting)->funded_deed, filled32(0x15));
  EXPECT_EQ(outcome(fund(posting), filled32(0x16)), "native reference M4: MandateAlreadyFunded");

  // A stored posting that does not name itself is a damaged store, not a posting.
  records::PostedIntent moved = *posted(posting);
  // The record now says 0x17 but is stored under the key of 0x18. Loading compares the two and
  // reports a storage error, where an ordinary refusal would blame the sender.
  moved.id = filled32(0x17);
  meta_bytes(posted_key(chain, filled32(0x18)), *records::encode_posted_intent(moved));
  EXPECT_EQ(outcome(fund(filled32(0x18)), filled32(0x19)),
            "storage error: native reference M4 state: posted intent identity mismatch");
}

TEST_F(M4FundingPostings, StrategyFundingChecks) {
  // 365 days of 86,400 seconds.
  const Timestamp horizon = 31'536'000;
  struct Case {
    // A case changes the intent or the fixture before anything is posted. The posting itself must
    // always apply, so `want` speaks of the funding alone, and `fund_at_offset` moves the clock
    // between the two.
    const char* name;
    std::function<void(records::FundingIntent&, M4FundingPostings&)> change;
    std::string want;  // of the 229, the posting being made at `now` first
    Timestamp fund_at_offset = 0;
  };
  // Most limits come as a pair, one value on each side. With 86,400 + 3,600 = 90,000 seconds to
  // maturity the window and the budget end exactly at it and the 229 is refused; 90,001 seconds
  // pass. The case funded 10 seconds late has a maturity that is valid when posted and reached
  // when funded.
  const Case cases[] = {
      {"the 229 as posted", [](auto&, auto&) {}, "applied"},
      {"maturity exactly the horizon ahead", [&](auto& i, auto&) { i.mandate.maturity = kNow + horizon; }, "applied"},
      {"one second more", [&](auto& i, auto&) { i.mandate.maturity = kNow + horizon + 1; },
       "native reference M4: DeedHorizonExceeded: maturity is 31536001 s away; deed_max_horizon_secs is 31536000"},
      {"maturity at the funding", [](auto& i, auto&) { i.mandate.maturity = kNow + 10; },
       "native reference M4: the deed would already be mature", 10},
      {"the close budget ends at maturity", [](auto& i, auto&) { i.mandate.maturity = kNow + 86'400 + 3'600; },
       "native reference M4: the corpus funding window and the close budget must both end before maturity (DR-03, "
       "DR-08)"},
      {"one second before it", [](auto& i, auto&) { i.mandate.maturity = kNow + 86'400 + 3'601; }, "applied"},
      {"a reserve one velkin below one fill", [](auto& i, auto&) { i.initial_fee_reserve_velkins = 9'999; },
       "native reference M4: InitialReserveBelowOneFill: the reserve 9999 does not cover one fill (10000)"},
      {"a reserve of exactly one fill", [](auto& i, auto&) { i.initial_fee_reserve_velkins = 10'000; }, "applied"},
      {"a balance of principal and reserve",
       [](auto& i, auto& w) { w.grantor.balance = i.principal_velkins + i.initial_fee_reserve_velkins; }, "applied"},
      {"one velkin less",
       [](auto& i, auto& w) { w.grantor.balance = i.principal_velkins + i.initial_fee_reserve_velkins - 1; },
       "insufficient balance: need 5010000 Velkins, have 5009999"},
      {"a party without an account", [](auto& i, auto&) { i.terms.watcher = acct(0x66); },
       "native reference M4: a party named by the terms has no account"},
      {"Protected Send with no delay", [](auto&, auto& w) { w.grantor.type_k_enabled = true; },
       "native QV deed protected-send funding is not yet supported; no immediate fallback"},
      {"Protected Send with a delay",
       [](auto&, auto& w) {
         // Protected Send is refused with or without a delay, but by different messages, so the
         // delay has to be set here to reach the second one.
         w.grantor.type_k_enabled = true;
         w.grantor.type_k_delay_secs = 3'600;
       },
       "native reference M4: deed funding: a protected (Type-K) account cannot fund without its delay (S2-01); fund "
       "from an unprotected account"},
  };
  // Two ids per case, one for the posting and one for the deed. Thirteen cases use 0x20 to 0x39,
  // clear of the 0x90 and 0x91 used after the loop.
  std::uint8_t id = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock, protection and balance are set back first, since an earlier case may have moved any
    // of them and they live in the fixture.
    now = kNow;
    grantor.type_k_enabled = false;
    grantor.type_k_delay_secs = 0;
    grantor.balance = 100'000'000'000;
    records::FundingIntent i = intent;
    c.change(i, *this);
    const Bytes32 posting = filled32(id++);
    const Bytes32 deed = filled32(id++);
    // The posting is made by an unprotected, funded grantor; the case's grantor funds.
    records::Account funder = grantor;
    // `funder` keeps the case's flags and balance while the posting runs with harmless ones.
    // Without the swap, a case about the funder could already fail at the posting.
    grantor.type_k_enabled = false;
    grantor.balance = 100'000'000'000;
    ASSERT_EQ(outcome(post(i), posting), "applied");
    grantor = funder;
    now = kNow + c.fund_at_offset;
    // Root and balance are taken after the posting, so the comparisons below see the effect of the
    // funding alone.
    const Bytes32 root = this->root();
    const Balance balance = grantor.balance;
    const Action a = Action(NativeQvDeedFund{
        NativeQvDeedFunding{i.mandate.beneficiary, i.principal_velkins, i.mandate.maturity, posting}});
    EXPECT_EQ(outcome(a, deed), c.want);
    if (c.want == "applied") {
      // Principal and reserve both leave the grantor, and the reserve shows up in full under the
      // deed's id.
      EXPECT_EQ(grantor.balance, balance - i.principal_velkins - i.initial_fee_reserve_velkins);
      EXPECT_EQ(reserve(deed), i.initial_fee_reserve_velkins);
    } else {
      // A refused funding leaves no trace: same state root, same balance, no deed.
      EXPECT_EQ(this->root(), root);
      EXPECT_EQ(grantor.balance, balance);
      EXPECT_FALSE(deed_state(deed));
    }
  }

  // The 229 must repeat the posting, field for field.
  const Bytes32 posting = filled32(0x90);
  ASSERT_EQ(outcome(post(intent), posting), "applied");
  // One 229 is a velkin too high, the other a second too early. Both can use id 0x91, because a
  // refused transaction creates no deed under it.
  for (const Action& a : {fund_with(posting, intent.principal_velkins + 1, intent.mandate.maturity),
                          fund_with(posting, intent.principal_velkins, intent.mandate.maturity - 1)})
    EXPECT_EQ(outcome(a, filled32(0x91)), "native reference M4: the 229 does not match the posted mandate");
}

// Pins the order of the metadata writes, which the undo log shows, and which of them belong to the
// first funding only.
TEST_F(M4FundingPostings, TheFundingWritesInTheirOrderAndTheFirstSetsTheFeeBookkeeping) {
  std::optional<std::vector<state::UndoEntry>> undo;
  // Drives the rig by hand instead of through `outcome`, because the undo log has to be copied
  // while the atomic batch is still open.
  const auto fund_logged = [&](const Bytes32& posting, const Bytes32& deed, bool drop_latch) {
    ASSERT_EQ(outcome(post(intent), posting), "applied");
    // The posting's own plan latched the shell; without that latch the funding latches it.
    if (drop_latch) {
      ASSERT_TRUE(db->remove_meta(state::kM4ShellLatchKey));
    }
    rig.next_transaction();
    rig.tx.tx_id = TxId{deed};
    rig.tx.from = grantor.account_id;
    const Action a = fund(posting);
    rig.tx.actions = {a};
    const VerbSite site{rig.tx.tx_id, 0, now, now};
    ASSERT_TRUE(db->begin_atomic());
    auto r = rig.run(grantor, a, site);
    ASSERT_TRUE(r) << r.error().message();
    // Copied before the account is stored and the batch committed, so it holds what the funding
    // itself wrote.
    undo = db->undo_log_snapshot();
    ASSERT_TRUE(db->put_account(grantor));
    ASSERT_TRUE(db->commit_atomic());
  };
  // Log order is kept and the other trees are dropped, so the result can be compared as a
  // sequence.
  const auto meta_keys = [&] {
    std::vector<std::string> keys;
    for (const state::UndoEntry& e : *undo)
      if (e.tree == state::Tree::meta) keys.emplace_back(e.key.begin(), e.key.end());
    return keys;
  };
  const Bytes32 deed = filled32(0x41);
  fund_logged(filled32(0x40), deed, true);
  std::vector<std::string> keys = meta_keys();
  // The first three keys belong to this deed: its record, the posting it marks as funded and its
  // fee reserve. The last four hold for the whole chain and are written here because nothing has
  // set them yet.
  const std::vector<std::string> ordered = {
      state::m4_deed_key(state::kM4Prefix, chain, deed),  posted_key(chain, filled32(0x40)),
      state::fee_reserve_key_v2(chain, deed),             "signal_fee_activation_day",
      std::string(state::kSignalFeeFloorKey),             std::string(state::kM4HorizonFloorKey),
      std::string(state::kM4ShellLatchKey)};
  // The cash deed's own records come first; the funding's seven follow in their order.
  ASSERT_GE(keys.size(), ordered.size());
  // Compares the tail of the log, leaving the number of cash-deed records before it open. The size
  // check above keeps the iterator from stepping back past the beginning.
  EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<std::ptrdiff_t>(ordered.size()), keys.end()), ordered);
  // The value is the day number of the shell's activation, not of the funding, as eight bytes with
  // the low byte first. Two bytes are spelled out, which is enough up to day 65,535.
  const Bytes day = **db->get_meta("signal_fee_activation_day");
  EXPECT_EQ(day, (Bytes{static_cast<std::uint8_t>(kShellAt / 86'400), static_cast<std::uint8_t>((kShellAt / 86'400) >> 8),
                        0, 0, 0, 0, 0, 0}));

  // A second funding under unchanged governance writes neither the day, the floors nor the latch.
  fund_logged(filled32(0x42), filled32(0x43), false);
  keys = meta_keys();
  for (std::string_view k : {"signal_fee_activation_day", "signal_fee_floor", "native_reference_m4:horizon_floor",
                             "native_reference_m4:shell_activated"})
    EXPECT_EQ(std::count(keys.begin(), keys.end(), k), 0) << k;
}

TEST_F(M4FundingPostings, ThePlainRoute) {
  // Maturity is just 1,000 seconds away. The strategy route would refuse that, since it needs more
  // than 90,000; the plain route has no such windows to fit in.
  const records::PlainIntent plain{chain, grantor.account_id, intent.mandate.beneficiary, now + 1'000, 7'000};
  const Bytes32 posting = filled32(0x51);
  ASSERT_EQ(outcome(post_plain(plain), posting), "applied");
  const std::string mismatch = "native reference M4: the 229 does not match the posted plain intent";
  records::Account other = account(0x77, 1'000'000);
  store(other);
  struct Case {
    const char* name;
    Action action;
    records::Account* sender;
  };
  // Each row departs from the posting in one point. In the last one the 229 repeats the posting
  // exactly and the sending account alone differs.
  const Case off[] = {
      {"amount", fund_with(posting, 7'001, plain.maturity), nullptr},
      {"maturity", fund_with(posting, 7'000, plain.maturity + 1), nullptr},
      {"beneficiary", Action(NativeQvDeedFund{NativeQvDeedFunding{acct(0x31), 7'000, plain.maturity, posting}}), nullptr},
      {"another sender", fund_with(posting, 7'000, plain.maturity), &other},
  };
  for (const Case& c : off) EXPECT_EQ(outcome(c.action, filled32(0x52), c.sender), mismatch) << c.name;
  // The clock goes back to one second before the posting. A posting from the future cannot arise
  // in a sound store, so this is a storage error and not a mismatch.
  now = kNow - 1;
  EXPECT_EQ(outcome(fund_with(posting, 7'000, plain.maturity), filled32(0x53)),
            "storage error: native reference M4 state: a posting later than its funding");
  now = kNow;
  // The posting wrote the latch; the first funding to find it missing writes it again.
  ASSERT_TRUE(db->remove_meta(state::kM4ShellLatchKey));
  const Balance before = grantor.balance;
  ASSERT_EQ(outcome(fund_with(posting, 7'000, plain.maturity), filled32(0x54)), "applied");
  // Only the 7,000 leave the account: a plain funding sets no fee reserve aside.
  EXPECT_EQ(grantor.balance, before - 7'000);
  EXPECT_TRUE(*db->get_meta(state::kM4ShellLatchKey));
  EXPECT_EQ(outcome(fund_with(posting, 7'000, plain.maturity), filled32(0x55)), "native reference M4: MandateAlreadyFunded");
  // Nothing posted: the plain route is not taken, the shell being open.
  EXPECT_EQ(outcome(fund_with(filled32(0x56), 7'000, plain.maturity), filled32(0x57)).substr(0, 37),
            "native reference M4: MandateNotPosted");
}

// Calls the election directly, without a posting or a 229, so that a test can spoil one record in
// the store and read the exact refusal.
struct M4FundingElection : M4World {
  // Reads the fixture's `intent` at call time, so a test changes the election by changing that
  // intent. No staging is passed, which means collateral is looked up in the store alone.
  Result<records::DeedStateM4> elect(Timestamp at) {
    return deeds::elect_sources(*db, chain, filled32(0xDE), at, filled32(0xAF), intent, 31'536'000);
  }
  std::string election(Timestamp at) {
    auto r = elect(at);
    return r ? "elected" : r.error().message();
  }
  void set_entry(std::size_t i, const sig::SignalEntry& e) { signal(sig::signal_entry_key(entry_id(i)), e); }
  // Changes both sources alike. If one entry moved alone, the rule that the sources share a slot
  // clock could answer first.
  void set_entries(const sig::SignalEntry& e) {
    set_entry(0, e);
    set_entry(1, e);
  }
};

TEST_F(M4FundingElection, DescriptorAndTag) {
  ASSERT_EQ(outcome(post(intent), filled32(0x61)), "applied");
  // A newer row: no longer postable, still fundable.
  publish_receiving_keys(receiving_row(filled32(0x52), 2), true);
  EXPECT_EQ(outcome(post(intent), filled32(0x62)),
            "native reference M4: ReceiverKeysNotLatest: the pinned receiving descriptor is not the receiver's "
            "latest; pin the latest");
  // The funding does not ask again whether the descriptor is the latest. Otherwise a receiver who
  // publishes new keys would strand a mandate already posted.
  EXPECT_EQ(outcome(fund(filled32(0x61)), filled32(0x63)), "applied");

  const std::string tag_key = "reg/row/qvtag/alice";
  const std::string b58 = intent.mandate.beneficiary.to_b58();
  records::FundingIntent latest = intent;
  // Pins the newer row, because the old one would be refused before the tag is looked at.
  latest.terms.receiver_keys = filled32(0x52);
  meta(tag_key, R"({"registered_at":5,"account_id":")" + b58 + R"(","attestation":null,"attributes":[],"note":1})");
  EXPECT_EQ(outcome(post(latest), filled32(0x64)), "applied") << "members beyond the row's four are ignored";
  // Base58 is case-sensitive, so swapping the case of the letters no longer spells the
  // beneficiary. A comparison that ignored case would let this through.
  std::string flipped = b58;
  for (char& ch : flipped) ch = std::isupper(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(ch)) : static_cast<char>(std::toupper(ch));
  meta(tag_key, R"({"account_id":")" + flipped + R"(","registered_at":0,"attestation":null,"attributes":[]})");
  EXPECT_EQ(outcome(post(latest), filled32(0x65)),
            "native reference M4: the tag `alice` resolves to another account than the mandate's beneficiary (DR-14)");
  // A tag with "/" names no row of the tag schema, whatever a store holds under the key it spells.
  records::FundingIntent slashed = latest;
  slashed.terms.beneficiary_tag = "a/b";
  // The row under this key names the right account. The refusal therefore comes from the form of
  // the tag and not from a missing row.
  meta("reg/row/qvtag/a/b", R"({"account_id":")" + b58 + R"(","registered_at":0,"attestation":null,"attributes":[]})");
  EXPECT_EQ(outcome(post(slashed), filled32(0x66)), "native reference M4: the tag `a/b` resolves to no account (DR-14)");
  // Only the start of the message is compared, as the rest is the parser's own wording.
  meta(tag_key, "{not json");
  const std::string unreadable = "serialization error: governance registry 'qvtag' row 'alice' will not decode: ";
  EXPECT_EQ(outcome(post(latest), filled32(0x67)).substr(0, unreadable.size()), unreadable);

  // A descriptor on the test network under main-network terms.
  sig::ReceivingKeysRecord test_net = receiving_row(filled32(0x53), 3);
  // Published as the newest row, so pinning it cannot fail as outdated. The tag's row is still
  // unreadable at this point, which shows that the networks are compared before the tag is read.
  test_net.keys.ltc_network = records::LtcNetwork::Testnet;
  publish_receiving_keys(test_net, true);
  records::FundingIntent on_test = intent;
  on_test.terms.receiver_keys = filled32(0x53);
  EXPECT_EQ(outcome(post(on_test), filled32(0x68)),
            "native reference M4: the receiver's descriptor receives on other networks than the deed's (DR-14)");
}

TEST_F(M4FundingElection, EntryRules) {
  // The untouched fixture elects, so a refusal below is due to the case's change.
  ASSERT_EQ(election(kNow), "elected");
  struct Case {
    const char* name;
    std::function<void(sig::SignalEntry&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"lifetime 15 slots", [](sig::SignalEntry& e) { e.consumption_lifetime_slots = 15; },
       "native reference M4: an elected entry's lifetime does not cover the strategy window (S2-10)"},
      {"lifetime 16 slots", [](sig::SignalEntry& e) { e.consumption_lifetime_slots = 16; }, "elected"},
      {"valid_min 0", [](sig::SignalEntry& e) { e.valid_min = 0; },
       "native reference M4: an elected entry admits non-positive values: not a price"},
      {"valid_min 1", [](sig::SignalEntry& e) { e.valid_min = 1; }, "elected"},
  };
  for (const Case& c : cases) {
    sig::SignalEntry e = entry;
    c.change(e);
    set_entries(e);
    EXPECT_EQ(election(kNow), c.want) << c.name;
  }
  set_entries(entry);
  sig::SignalEntry slower = entry;
  // Twelve slots a day last 7,200 seconds each. Only source 1 gets them, so the two sources no
  // longer close their slots together.
  slower.slots_per_day = 12;
  set_entry(1, slower);
  EXPECT_EQ(election(kNow), "native reference M4: every source shares the strategy source's slot clock (Q-4b)");
  sig::SignalEntry revised = entry;
  // Both entries move to revision 3 while source 0 still asks for 2. The revision must match
  // exactly; a newer entry does not stand in for an older one.
  revised.schema_rev = 3;
  set_entries(revised);
  intent.mandate.sources[0].schema_rev = 2;
  EXPECT_EQ(election(kNow), "native reference M4: source 0 elects schema_rev 2; its entry is at 3");
}

TEST_F(M4FundingElection, BindingsLocksAndTheClock) {
  const std::string bind1 = sig::signal_bind_key(entry_id(1), publisher(1));
  // The last field is the halt flag. Set, it stops the election; the same binding is written again
  // below with the flag clear and gets as far as the lock.
  signal(bind1, sig::SignalBinding{deposit_lock(1), std::nullopt, 0, true});
  EXPECT_EQ(election(kNow), "native reference M4: source 1 is halted");
  ASSERT_TRUE(db->remove_meta(bind1));
  ASSERT_TRUE(db->begin_atomic());
  // Binding and lock are now both gone, yet the refusal names the binding, so that is checked
  // first. Once it is back, the missing lock comes to light.
  ASSERT_TRUE(db->journaled_remove(state::Tree::timelocks, deposit_lock(1)));
  ASSERT_TRUE(db->commit_atomic());
  EXPECT_EQ(election(kNow), "native reference M4: source 1's publisher is not bound to its entry");
  signal(bind1, sig::SignalBinding{deposit_lock(1), std::nullopt, 0, false});
  EXPECT_EQ(election(kNow), "native reference M4: a source's collateral lock is missing");
  ASSERT_TRUE(db->begin_atomic());
  put_lock(lock_of(1));
  ASSERT_TRUE(db->commit_atomic());
  // The use record ties lock 1 to publisher 0 while the binding belongs to publisher 1. The two
  // records contradict each other, hence a storage error. The line after the check puts the right
  // one back.
  signal(sig::signal_deposit_used_key(deposit_lock(1)), sig::DepositUse{entry_id(1), publisher(0)});
  EXPECT_EQ(election(kNow), "storage error: native reference M4 state: a source's collateral is reserved for another binding");
  signal(sig::signal_deposit_used_key(deposit_lock(1)), sig::DepositUse{entry_id(1), publisher(1)});

  // The lock's own rules.
  struct LockCase {
    const char* name;
    std::function<void(records::TimeLockContract&)> change;
    std::string want;
  };
  // 99,999,999 is one velkin short of the deposit. A cancellation window counts only while it is
  // open: 60 seconds have run out by kNow, 4,000,000,000 have not. A memo or an extension right is
  // harmless, a claim policy or a foreign recipient is not.
  const LockCase locks[] = {
      {"below the deposit", [](auto& l) { l.amount = 99'999'999; },
       "signal: deposit lock holds 99999999 velkins; the deposit is 100000000"},
      {"a cancellation window still open", [](auto& l) { l.cancellation_window_secs = 4'000'000'000u; },
       "signal: deposit lock's cancellation window is still open"},
      {"a closed cancellation window", [](auto& l) { l.cancellation_window_secs = 60; }, "elected"},
      {"a memo", [](auto& l) { l.memo = "ok"; }, "elected"},
      {"a claim policy", [](auto& l) { l.claim_policy = 7; },
       "signal: deposit lock carries terms beyond a plain self-lock"},
      {"an extension right", [](auto& l) { l.extension_right = true; }, "elected"},
      {"another recipient", [](auto& l) { l.recipient_account_id = acct(0x31); },
       "signal: deposit lock is not a self-lock of the publisher"},
  };
  for (const LockCase& c : locks) {
    // Every case starts from a fresh lock and overwrites the last one, so changes do not add up.
    records::TimeLockContract l = lock_of(1);
    c.change(l);
    ASSERT_TRUE(db->begin_atomic());
    put_lock(l);
    ASSERT_TRUE(db->commit_atomic());
    EXPECT_EQ(election(kNow), c.want) << c.name;
  }
  ASSERT_TRUE(db->begin_atomic());
  put_lock(lock_of(1));
  ASSERT_TRUE(db->commit_atomic());

  // The strategy source's clock: 3,600-second slots closing 600 seconds after their end.
  claim("reserved_activation_ts_01", "signal_registry_activation_v1", 0);
  // Slot 0 ends at 3,600 and closes 600 seconds later, at 4,200. That second itself does not count
  // as closed yet; 4,201 does, and the deed then begins with slot 0.
  EXPECT_EQ(election(4'200), "native reference M4: no slot of the strategy source has closed yet");
  auto at_4201 = elect(4'201);
  ASSERT_TRUE(at_4201) << at_4201.error().message();
  EXPECT_EQ(at_4201->next_slot, 0u);
  // Lies before the activation at 0, so a negative time is turned away as inactive before any slot
  // is worked out from it.
  EXPECT_EQ(election(-5), "native reference M4: the signal registry is not active");
  claim("reserved_activation_ts_01", "signal_registry_activation_v1", kNow + 1);
  EXPECT_EQ(election(kNow), "native reference M4: the signal registry is not active");
  claim("reserved_activation_ts_01", "signal_registry_activation_v1", kRegistryAt);

  // One health cursor per source, at the binding's current counter.
  meta_bytes(sig::signal_health_seq_key(entry_id(1), publisher(1)), Bytes{3, 0, 0, 0, 0, 0, 0, 0});
  // The counter is stored low byte first and reads as 3. Source 0, for which none is written here,
  // starts at 0.
  auto s = elect(kNow);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->source_health.size(), 2u);
  EXPECT_EQ(s->source_health[0].health_seq, 0u);
  EXPECT_EQ(s->source_health[1].health_seq, 3u);
  EXPECT_FALSE(s->source_health[1].flag);
  EXPECT_EQ(s->shell, records::ShellState::Unevaluated);
  // The origin is the latest slot already final at the time of the election.
  EXPECT_EQ(s->origin_slot, *deeds::latest_final_slot(entry, kNow));
}

// The funding transaction's view of a source's collateral: a lock an earlier action of it
// settled backs no source, though the store still shows it Pending.
struct OneViewDeedCollateral : M4FundingElection {};

TEST_F(OneViewDeedCollateral, ALockAnEarlierActionSettledBacksNoSource) {
  ASSERT_EQ(election(kNow), "elected");
  Staging staging(*db);
  records::TimeLockContract claimed = lock_of(1);
  claimed.status = records::timelock_status::Claimed{kNow};
  // The claimed lock is staged and not written, so the store goes on showing it as Pending.
  staging.stage_at_end(claimed);
  // Called directly because `elect` passes no staging. With it, the staged status wins over the
  // stored one.
  auto r = deeds::elect_sources(*db, chain, filled32(0xDE), kNow, filled32(0xAF), intent, 31'536'000, &staging);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: deposit lock is not Pending");
  EXPECT_EQ(election(kNow), "elected") << "outside a transaction the store is read alone";
}

}  // namespace deed_funding_cases
}  // namespace
}  // namespace tesmir::engine::testing::deedworld
