// The views of a reference deed's records (mandate and terms as their own JSON, operations,
// fills, recovery), the posted funding intents with their identity checks, and the deed
// limits.
#include "rpc/deed_reads_fixture.hpp"
#include "state/stores/deeds/state_keys.hpp"

namespace tesmir::rpc::test {
namespace {
namespace deed_views_cases {

// Held as a u128 so that the sums below go past the 64-bit range instead of wrapping: kU64Max + 1
// is 18446744073709551616, where a 64-bit value would become 0.
const u128 kU64Max = std::numeric_limits<std::uint64_t>::max();

// Takes the names in the object's own iteration order and does not sort them, so the is_sorted
// checks below test the view's order and not this helper's.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}
// Sorted output gives equal values equal text whatever order their members were built in. The
// comparisons of whole records and the searches for neighbouring members both depend on that.
std::string sorted(const json::Value& v) { return json::to_string(v, json::Order::Sorted); }

TEST(RpcDeedsViews, MandateAndTermsAreTheirRecordsOwnJson) {
  records::FundingIntent f = state::deedtest::valid_intent();
  f.mandate.maturity = -5;
  // The largest budget that still fits a 64-bit JSON number. The same field one higher makes the
  // view fail at the end of this test.
  f.mandate.data_budget_velkins_per_year = kU64Max;
  f.terms.ltc_network = records::LtcNetwork::Testnet;
  // An absent tag must show as null and an empty attestor list as [], so neither member drops out
  // of the view. The threshold stays 1 with no attestors, because rendering does not weigh one
  // field against another.
  f.terms.beneficiary_tag.reset();
  f.terms.attestors.clear();
  auto mandate = mandate_v2_json(f.mandate);
  auto terms = execution_terms_json(f.terms);
  ASSERT_TRUE(mandate && terms);
  const auto mk = keys_of(*mandate);
  const auto tk = keys_of(*terms);
  // The counts pin the whole member list: a field added to or removed from the record's JSON fails
  // here even if no piece below names it.
  EXPECT_EQ(mk.size(), 27u);
  EXPECT_EQ(mk.front(), "backoff_mult");
  EXPECT_EQ(mk.back(), "valuation_pair");
  EXPECT_EQ(tk.size(), 24u);
  EXPECT_EQ(tk.front(), "asset_decimals");
  EXPECT_EQ(tk.back(), "watcher");
  EXPECT_TRUE(std::is_sorted(mk.begin(), mk.end()));
  EXPECT_TRUE(std::is_sorted(tk.begin(), tk.end()));

  const std::string m = sorted(*mandate);
  // Byte fields appear here as arrays of numbers, not as hex. The chain_domain piece ends on a
  // comma inside its array, so it checks the leading bytes only, while the valuation_pair piece
  // includes the closing brace and so also proves that it comes last.
  for (const std::string piece :
       {R"("chain_domain":[193,193,193,193,193,193,193,193,193,193,193,193,193,193,193,193,193,193,193,193,)",
        R"("data_budget_velkins_per_year":18446744073709551615,)", R"("maturity":-5,)",
        R"("ratchet":[{"allowance_bps":8000,"drawdown_bps":500},{"allowance_bps":5000,"drawdown_bps":1000}],)",
        R"("replacement_authority":"None",)", R"("strategy":{"Rsi14Simple":{"buy_at":30,"sell_at":70}},)",
        R"("sources":[{"entry":[225,225,)", R"("valuation_pair":[0,1]})"})
    EXPECT_NE(m.find(piece), std::string::npos) << piece << "\n" << m;
  const std::string t = sorted(*terms);
  // The first piece includes the opening brace and four neighbouring members, so it holds only in
  // sorted order. The public key begins 2,121,190,102, which is 02 79 be 66 in hex, the start of
  // the compressed secp256k1 generator.
  for (const std::string piece :
       {R"({"asset_decimals":6,"attestor_threshold":1,"attestors":[],"beneficiary_tag":null,)",
        R"("custody":{"claim":[5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5,5],)",
        R"("executor_ltc_pubkey":[2,121,190,102,)", R"("vault_profile":"vault-v1",)", R"("ltc_network":"Testnet",)",
        R"("orientation":{"base":"LTC","quote":"USDC"},"pay_as":"Held",)", R"("reference_corpus":1000000,)"})
    EXPECT_NE(t.find(piece), std::string::npos) << piece << "\n" << t;

  // One past the 64-bit range has no number: the whole view fails, never a partial one.
  f.mandate.data_budget_velkins_per_year = kU64Max + 1;
  EXPECT_EQ(mandate_v2_json(f.mandate).error().message(), "serialization error: number out of range");
  // The mandate is still out of range at this point, which does not matter: this view is given the
  // terms alone, so the error can come only from min_trade_asset.
  f.terms.min_trade_asset = kU64Max + 1;
  EXPECT_EQ(execution_terms_json(f.terms).error().message(), "serialization error: number out of range");
}

TEST(RpcDeedsViews, OperationsAsTheirRecordsShowThem) {
  records::IntentRecord r = operation();
  // Captures the record by reference and varies only the clock. The stored status stays the same
  // between calls, so a different answer comes from `now` alone.
  auto at = [&](Timestamp now) { return json::encode(render_operation(filled32(0xD1), r, now)); };
  // The deadline is inclusive: at 1,000, the deadline printed below, the operation is still open,
  // and one second later it reads as unresolved without any write to the record.
  EXPECT_NE(at(1'000).find(R"("status":"open")"), std::string::npos);
  EXPECT_NE(at(1'001).find(R"("status":"unresolved")"), std::string::npos);
  const std::string open = at(1'000);
  // The two amounts are written differently: amount_denom is a bare number, here at the 64-bit
  // maximum, while amount_asset is a quoted decimal and so can carry 2^64 without loss.
  EXPECT_NE(open.find(R"("amount_denom":18446744073709551615,"amount_asset":"18446744073709551616")"), std::string::npos)
      << open;
  EXPECT_NE(open.find(R"("out_leg":null,"in_leg":null)"), std::string::npos);
  EXPECT_NE(open.find(R"("price":"-7")"), std::string::npos);
  EXPECT_NE(open.find(R"("direction":"Sell")"), std::string::npos);
  EXPECT_NE(open.find(R"("price_ref":{"entry":")" + crypto::hex_encode(filled32(0xE1)) + R"(","publisher":")"),
            std::string::npos);
  // The nested contract has its own direction, in lower case and independent of the operation's:
  // this one says "buy" inside an operation that says "Sell". Both public key and address are hex,
  // but only the address has the 0x prefix.
  EXPECT_NE(open.find(R"("htlc":{"intent_id":")" + crypto::hex_encode(filled32(0x50)) +
                      R"(","direction":"buy","htlc_profile":"htlc-ltc-usdc-v1","counterparty_ltc_pubkey":"0203",)"
                      R"("counterparty_evm":"0x0707070707070707070707070707070707070707","ltc_amount":"18446744073709551615",)"
                      R"("usdc_amount":"18446744073709551616","ltc_timelock":2000,"usdc_timelock":2100,"deadline":1000})"),
            std::string::npos)
      << open;

  // Each kind of event carries its own members, the others null.
  r.status = records::IntentStatus::Settled;
  r.out_leg = records::LegOutcome::Paid;
  r.in_leg = records::LegOutcome::Received;
  records::LegReceipt with_cause = leg(records::LegOutcome::Received, 0);
  with_cause.cause = filled32(0xCA);
  // The second argument of event() numbers the event, and the other values follow from it: event 4
  // has an id filled with 4, a tx_id filled with 5 and a recorded_at of 504. The expected texts
  // below are built on this.
  r.events = {event(records::leg_evidence::AuthorityReleased{filled32(0x91)}, 1),
              event(records::leg_evidence::BroadcastObserved{filled32(0x92), filled32(0x93)}, 2),
              event(records::leg_evidence::Expired{filled32(0x94)}, 3), event(with_cause, 4)};
  // The clock is far past the deadline, yet the status stays "settled": time changes how an open
  // operation reads, not one that has already ended.
  const RpcReferenceOperation v = render_operation(filled32(0xD1), r, 5'000);
  EXPECT_EQ(v.status, "settled");
  EXPECT_EQ(v.out_leg, "paid");
  ASSERT_EQ(v.events.size(), 4u);
  const auto h = [](std::uint8_t b) { return crypto::hex_encode(filled32(b)); };
  // The ending shared by the events compared in full below. Keeping it in one place means a new
  // trailing member is added here once.
  const std::string tail = R"(,"signers":[")" + ::tesmir::test::acct(0x31).to_b58() +
                           R"("],"attestors":[],"reference_cash_after":"900","reference_qty_after":"100"})";
  EXPECT_EQ(json::encode(v.events[0]), R"({"id":")" + h(1) + R"(","kind":"authority_released","leg":null,"tx_id":")" +
                                           h(2) + R"(","recorded_at":501,"ltc_txid":null,"ltc_vout":null,)"
                                           R"("arbitrum_txid":null,"evidence":")" + h(0x91) +
                                           R"(","gross":null,"fee":null,"receivable":null,"external_fees":null,)"
                                           R"("cause":null)" + tail);
  EXPECT_EQ(json::encode(v.events[1]), R"({"id":")" + h(2) + R"(","kind":"broadcast_observed","leg":null,"tx_id":")" +
                                           h(3) + R"(","recorded_at":502,"ltc_txid":")" + h(0x92) +
                                           R"(","ltc_vout":null,"arbitrum_txid":")" + h(0x93) +
                                           R"(","evidence":null,"gross":null,"fee":null,"receivable":null,)"
                                           R"("external_fees":null,"cause":null)" + tail);
  EXPECT_NE(json::encode(v.events[2]).find(R"("kind":"expired","leg":null)"), std::string::npos);
  // The leg is derived from the outcome: a received receipt is the "in" leg. The operation view
  // prints the receipt's zero-filled Litecoin id as 64 zeros and not as null, whereas the fill
  // view below passes over such an id.
  EXPECT_EQ(json::encode(v.events[3]), R"({"id":")" + h(4) + R"(","kind":"received","leg":"in","tx_id":")" + h(5) +
                                           R"(","recorded_at":504,"ltc_txid":")" + std::string(64, '0') +
                                           R"(","ltc_vout":2,"arbitrum_txid":")" + h(0xAB) + R"(","evidence":")" +
                                           h(0xEE) + R"(","gross":"1000","fee":"10","receivable":"5",)"
                                           R"("external_fees":"1","cause":")" + h(0xCA) + "\"" + tail);
}

TEST(RpcDeedsViews, FillsRecoveryAndTheInvestedShare) {
  records::IntentRecord r = operation();
  r.direction = records::Direction::Buy;
  r.amount_asset = 990;
  r.status = records::IntentStatus::Settled;
  // The received receipt before the paid one is still a fill.
  r.events = {event(leg(records::LegOutcome::Received, 0), 1), event(leg(records::LegOutcome::Paid, 0x1C), 2)};
  // The invested share expected below is value over value plus cash: 100 units scaled from 6 to 8
  // decimals are 10,000, and 10,000 / (10,000 + 900) is 9,174.3 basis points, cut to 9,174.
  auto fill = render_fill_event(r, 8, 6, 8);
  ASSERT_TRUE(fill);
  // The fill takes its time from the received receipt, recorded at 501, and not from the paid one
  // at 502.
  EXPECT_EQ(fill->chain_time, 501);
  EXPECT_EQ(fill->direction, "Buy");
  // 985 is the received leg's gross of 1,000 less its fee of 10 and its receivable of 5. The
  // external fee of 1 is not taken off.
  EXPECT_EQ(fill->net_in, 985u);
  EXPECT_EQ(fill->ltc_txid.bytes, filled32(0x1C));  // the paid leg is the Litecoin one
  EXPECT_EQ(fill->arbitrum_txid.bytes, filled32(0xAB));
  // 100 holdable units at 1.0 with 8 and 6 decimals are worth 10,000 beside 900 of cash.
  EXPECT_EQ(fill->invested_after_bps, 9'174u);
  // With no Litecoin id on the paid leg, the received leg names it.
  r.events[1] = event(leg(records::LegOutcome::Paid, 0), 2);
  r.events[0] = event(leg(records::LegOutcome::Received, 0x2D), 1);
  EXPECT_EQ(render_fill_event(r, 8, 6, 8)->ltc_txid.bytes, filled32(0x2D));
  // Without a paid receipt (a returned out leg), or unsettled, it is no fill.
  r.events[1] = event(leg(records::LegOutcome::Returned, 0x1C), 2);
  EXPECT_FALSE(render_fill_event(r, 8, 6, 8));
  // Puts the paid receipt back first, so that the status is the only thing left that can stop the
  // record from being a fill.
  r.events[1] = event(leg(records::LegOutcome::Paid, 0x1C), 2);
  r.status = records::IntentStatus::Returned;
  EXPECT_FALSE(render_fill_event(r, 8, 6, 8));

  // With no cash, the whole value is invested, which is 10,000 basis points. With neither cash nor
  // holdings the total is zero, and the share is defined as 0 so that nothing is divided by zero.
  EXPECT_EQ(invested_bps(0, 100, 100'000'000, 8, 8, 6), 10'000u);
  EXPECT_EQ(invested_bps(0, 0, 100'000'000, 8, 8, 6), 0u);
  EXPECT_EQ(invested_bps(5, 100, 0, 8, 8, 6), 0u);  // no positive price: no value
  // Ten to the power of 200 is far beyond 128 bits. A scale that cannot be computed gives 0, not
  // an overflowed share.
  EXPECT_EQ(invested_bps(5, 100, 100'000'000, 200, 8, 6), 0u);

  records::DeedStateM4 s;
  s.mandate.maturity = 7;
  s.terms = state::deedtest::valid_intent().terms;
  s.receiving_record = filled32(0x51);
  // With a null third argument the receiver's key and address are both null, while
  // receiving_record still shows the id held in the state.
  const std::string bare = json::encode(render_recovery(filled32(0xD1), s, nullptr));
  // Compared as one whole string, so member order counts too. The spellings differ from the terms'
  // own JSON: pay_as is "HELD" here and "Held" there, and keys and addresses are hex, not number
  // arrays.
  EXPECT_EQ(bare, R"({"deed_id":")" + crypto::hex_encode(filled32(0xD1)) +
                      R"(","network":"ltc-mainnet","vault_profile":"vault-v1","executor_ltc_pubkey":")" +
                      crypto::hex_encode(state::deedtest::point_g()) + R"(","watcher_ltc_pubkey":")" +
                      crypto::hex_encode(state::deedtest::point_2g()) + R"(","receiver_ltc_pubkey":null,"receiving_record":")" +
                      crypto::hex_encode(filled32(0x51)) +
                      R"(","maturity":7,"grace_seconds":86400,"evm_chain_id":42161,)"
                      R"("executor_evm":"0x0101010101010101010101010101010101010101",)"
                      R"("watcher_evm":"0x0202020202020202020202020202020202020202",)"
                      R"("desk_evm":"0x0303030303030303030303030303030303030303","receiver_evm":null,)"
                      R"("usdc":"0x0404040404040404040404040404040404040404",)"
                      R"("claim":"0x0505050505050505050505050505050505050505",)"
                      R"("deed_vault_factory":"0x0606060606060606060606060606060606060606","pay_as":"HELD",)"
                      R"("close_window":7200})");
}

// ---- posted funding intents

struct RpcDeedsFundingIntents : DeedReads {};

TEST_F(RpcDeedsFundingIntents, PostedIntentsAndTheirIdentity) {
  const Bytes32 posting = filled32(0xE0);
  const std::string p = "[\"" + crypto::hex_encode(posting) + "\"]";
  // An id that was never posted is answered with a null result, not with an error.
  EXPECT_EQ(call("tesmir_getFundingIntent", p), envelope("null"));
  ASSERT_EQ(outcome(post(intent), posting), "applied");
  auto posted = json::parse(call("tesmir_getFundingIntent", p));
  ASSERT_TRUE(posted);
  // A reference into `posted`, which therefore has to outlive every use of v below.
  const json::Value& v = *posted->find("result");
  EXPECT_EQ(v.find("id")->as_string(), crypto::hex_encode(posting));
  EXPECT_EQ(v.find("mandate_hash")->as_string(), crypto::hex_encode(*intent.mandate.digest()));
  EXPECT_EQ(v.find("intent_hash")->as_string(), crypto::hex_encode(*engine::deeds::funding_intent_digest(intent)));
  EXPECT_EQ(sorted(*v.find("mandate")), sorted(*mandate_v2_json(intent.mandate)));
  EXPECT_EQ(sorted(*v.find("terms")), sorted(*execution_terms_json(intent.terms)));
  EXPECT_EQ(v.find("principal_velkins")->as_string(), to_decimal(intent.principal_velkins));
  EXPECT_TRUE(v.find("funded_deed")->is_null());
  const std::string text = call("tesmir_getFundingIntent", p);
  // Order is checked on the raw answer. Neither pair is alphabetical, so this shows that the outer
  // object keeps its own member order and is not sorted like the records inside it.
  EXPECT_LT(text.find("\"posted_at\""), text.find("\"intent_hash\""));
  EXPECT_LT(text.find("\"terms\""), text.find("\"principal_velkins\""));

  // Funded: the posting names its deed; the deed itself has no posting of its own.
  const Bytes32 deed = filled32(0xE1);
  // The id passed with the funding command becomes the deed's id, just as the id passed with the
  // post became the posting's.
  ASSERT_EQ(outcome(fund(posting), deed), "applied");
  auto funded = json::parse(call("tesmir_getFundingIntent", p));
  ASSERT_TRUE(funded && funded->find("result") && funded->find("result")->find("funded_deed"));
  EXPECT_EQ(funded->find("result")->find("funded_deed")->as_string(), crypto::hex_encode(deed));
  EXPECT_EQ(call("tesmir_getFundingIntent", "[\"" + crypto::hex_encode(deed) + "\"]"), envelope("null"));

  const std::string key = state::m4_posted_key(state::kM4Prefix, chain, posting);
  // The result has two layers, a failed read outside and an absent row inside. Both are checked
  // before the double dereference below.
  auto posted_row = db->get_meta(key);
  ASSERT_TRUE(posted_row && *posted_row);
  // The intact row is kept aside, and each case starts from a copy of it, so every answer reflects
  // a single change.
  const Bytes good = **posted_row;
  const std::string mismatch = "storage error: native reference M4 state: record version, kind or canonical encoding mismatch";
  // Overwrites the row and asks again. Nothing restores it afterwards, so each case must store its
  // complete record.
  const auto stored = [&](const Bytes& b) {
    put_raw(key, b);
    return call("tesmir_getFundingIntent", p);
  };
  Bytes v3 = good;
  // Byte 0 holds the record version and byte 2 the kind. Changing either one is enough for the row
  // to be refused, with the same message.
  v3[0] = 3;
  EXPECT_EQ(stored(v3), error_envelope(-32603, mismatch));
  Bytes kind2 = good;
  kind2[2] = 2;
  EXPECT_EQ(stored(kind2), error_envelope(-32603, mismatch));
  Bytes longer = good;
  // Decoding must use up the whole row: a valid record followed by one extra byte is an error, and
  // the tail is not ignored.
  longer.push_back(7);
  EXPECT_EQ(stored(longer), error_envelope(-32603, "storage error: native reference M4 state: decoding: Slice had bytes "
                                                   "remaining after deserialization"));
  // Decodes the intact row, edits one field and encodes it again. The bytes stay canonical, so a
  // refusal comes from the checks made after decoding. It returns a value, so it cannot use ASSERT
  // macros; it records a failure and returns empty bytes instead.
  const auto posted_record = [&](auto edit) -> Bytes {
    auto r = records::decode_m4_record<records::PostedIntent>(good, records::M4Kind::PostedIntent);
    if (!r) {
      ADD_FAILURE() << r.error();
      return {};
    }
    edit(*r);
    auto bytes = records::encode_posted_intent(*r);
    if (!bytes) {
      ADD_FAILURE() << bytes.error();
      return {};
    }
    return *bytes;
  };
  const std::string identity = "storage error: native reference M4 state: posted intent identity mismatch";
  // The row is filed under one id but names another. The view compares the two and does not answer
  // with a record that belongs elsewhere; the next case does the same for the chain.
  EXPECT_EQ(stored(posted_record([](records::PostedIntent& r) { r.id = filled32(0xE9); })), error_envelope(-32603, identity));
  EXPECT_EQ(stored(posted_record([](records::PostedIntent& r) { r.intent.mandate.chain_domain = filled32(0xC2); })),
            error_envelope(-32603, identity));
  // The record can store a budget wider than 64 bits but the view cannot show it, so the request
  // fails as a serialization error and not as a storage error.
  EXPECT_EQ(stored(posted_record([](records::PostedIntent& r) { r.intent.mandate.data_budget_velkins_per_year = kU64Max + 1; })),
            error_envelope(-32603, "serialization error: number out of range"));
  // The principal is a decimal string, so it has no 64-bit limit: 18446744073709551615 + 9 is
  // shown as 18446744073709551624.
  EXPECT_NE(stored(posted_record([](records::PostedIntent& r) { r.intent.principal_velkins = kU64Max + 9; }))
                .find(R"("principal_velkins":"18446744073709551624")"),
            std::string::npos);
}

TEST_F(RpcDeedsFundingIntents, PlainIntents) {
  const Bytes32 posting = filled32(0xF0);
  const std::string p = "[\"" + crypto::hex_encode(posting) + "\"]";
  EXPECT_EQ(call("tesmir_getPlainFundingIntent", p), envelope("null"));
  const records::PlainIntent plain{chain, grantor.account_id, intent.mandate.beneficiary, dw::kNow + 100, 5};
  ASSERT_EQ(outcome(strategy(dw::command(Bytes32{}, ov::PostPlain{plain})), posting), "applied");
  // posted_at is the fixture's `now`, while maturity was set from dw::kNow, so the two are
  // formatted from different sources.
  EXPECT_EQ(call("tesmir_getPlainFundingIntent", p),
            envelope(R"({"id":")" + crypto::hex_encode(posting) + R"(","posted_at":)" + std::to_string(now) +
                     R"(,"grantor":")" + grantor.account_id.to_b58() + R"(","beneficiary":")" +
                     intent.mandate.beneficiary.to_b58() + R"(","maturity":)" + std::to_string(dw::kNow + 100) +
                     R"(,"principal_velkins":"5","funded_deed":null})"));
  // Plain postings have a key function and an RPC method of their own, apart from the full intents
  // above.
  const std::string key = state::m4_posted_plain_key(state::kM4Prefix, chain, posting);
  auto stored_plain = db->get_meta(key);
  ASSERT_TRUE(stored_plain && *stored_plain);
  Bytes kind1 = **stored_plain;
  // The kind byte has the same place as in a full posting. A row that carries another kind is
  // refused even though it is filed under the plain key.
  kind1[2] = 1;
  put_raw(key, kind1);
  EXPECT_EQ(call("tesmir_getPlainFundingIntent", p),
            error_envelope(-32603,
                           "storage error: native reference M4 state: record version, kind or canonical encoding mismatch"));
  // A well-formed record whose id differs from the id in its key, so only the identity check can
  // refuse it.
  records::PostedPlain misfiled{filled32(0xF9), now, plain, std::nullopt};
  put_raw(key, *records::encode_posted_plain(misfiled));
  EXPECT_EQ(call("tesmir_getPlainFundingIntent", p),
            error_envelope(-32603, "storage error: native reference M4 state: posted plain intent identity mismatch"));
  // Filed under this chain and this id, but naming another chain.
  records::PlainIntent elsewhere = plain;
  elsewhere.chain_domain = filled32(0xC2);
  put_raw(key, *records::encode_posted_plain(records::PostedPlain{posting, now, elsewhere, std::nullopt}));
  EXPECT_EQ(call("tesmir_getPlainFundingIntent", p),
            error_envelope(-32603, "storage error: native reference M4 state: posted plain intent identity mismatch"));
}

// ---- deed limits

struct RpcDeedsLimits : DeedReads {};

TEST_F(RpcDeedsLimits, TheLimitsAndTheirSources) {
  // The answer before any governed value or floor is stored: the default horizon is 31,536,000
  // seconds, or 365 days, and the floor is null.
  const std::string fresh =
      R"({"chain_time":)" + std::to_string(now) +
      R"(,"deed_max_horizon_secs":31536000,"deed_max_horizon_source":"default","deed_max_horizon_floor_secs":null,)"
      R"("deed_shell_gate_open":true,"deed_shell_ever_activated":true,"signal_publisher_deposit_velkins":"100000000",)"
      R"("fill_fee_base_velkins":"10000","fee_halving_years":2,"fee_receipts_base":1000,"fee_halvings_to_zero":6,)"
      R"("max_catchup_slots":48,"grace_secs":86400,"max_close_window_secs":43200,"max_attestors":3})";
  EXPECT_EQ(call("tesmir_getDeedLimits", "[]"), envelope(fresh));
  // The method takes no parameters and ignores what it is given: an object with an unknown member
  // gets the same answer as an empty list.
  EXPECT_EQ(call("tesmir_getDeedLimits", R"({"anything":1})"), envelope(fresh));

  committed([&] { slot("reserved_u64_05", "deed_max_horizon_secs_v1", 2 * 86'400); });
  const std::string governed = call("tesmir_getDeedLimits", "[]");
  EXPECT_NE(governed.find(R"("deed_max_horizon_secs":172800,"deed_max_horizon_source":"governed")"), std::string::npos)
      << governed;
  // One second under a day. A governed value out of range is an error; the view does not fall back
  // to the default.
  committed([&] { slot("reserved_u64_05", "deed_max_horizon_secs_v1", 86'399); });
  EXPECT_NE(call("tesmir_getDeedLimits", "[]").find(R"("code":-32603)"), std::string::npos);
  // The same bad number under another purpose no longer counts as the horizon. This also clears
  // the way for the floor cases, which would otherwise stop at the horizon error.
  committed([&] { slot("reserved_u64_05", "another_purpose_v1", 86'399); });

  const auto floor_answer = [&](const Bytes& record) {
    put_raw("native_reference_m4:horizon_floor", record);
    return call("tesmir_getDeedLimits", "[]");
  };
  // Exactly one day is accepted, so the lower bound is inclusive.
  EXPECT_NE(floor_answer(state::encode_tagged_u64(86'400)).find(R"("deed_max_horizon_floor_secs":86400)"),
            std::string::npos);
  // 100 years of 365.25 days are 3,155,760,000 seconds, and this is one second more.
  EXPECT_EQ(floor_answer(state::encode_tagged_u64(3'155'760'001)),
            error_envelope(-32603, "storage error: native reference M4 state: horizon floor outside 1 d ..= 100 y"));
  Bytes twelve = state::encode_tagged_u64(86'400);
  twelve.push_back(0);
  EXPECT_EQ(floor_answer(twelve),
            error_envelope(-32603, "storage error: native reference M4 state: decoding: Slice had bytes remaining after "
                                   "deserialization"));
  // Removes the malformed floor, so that the next error can come only from the open bracket.
  committed([&] { drop_meta("native_reference_m4:horizon_floor"); });

  // Read as one committed state: an open bracket refuses it, never a partial answer.
  ASSERT_TRUE(db->begin_atomic());
  EXPECT_EQ(call("tesmir_getDeedLimits", "[]"),
            error_envelope(-32603, "storage error: committed read: atomic work or recovery active"));
  // Closes the bracket, so that the fixture is not torn down with atomic work still open.
  ASSERT_TRUE(db->rollback_atomic());
}

}  // namespace deed_views_cases
}  // namespace
}  // namespace tesmir::rpc::test
