// The result records written byte for byte: member order, null against left-out members,
// numbers against decimal strings, hexadecimal and Base58 ids.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "rpc/records/account.hpp"
#include "rpc/records/amounts.hpp"
#include "rpc/records/chain.hpp"
#include "rpc/records/node_info.hpp"
#include "rpc/records/timelock.hpp"
#include "rpc/records/transaction.hpp"
#include "state/records/timelocks/timelock.hpp"

namespace tesmir::rpc {
namespace {

// Fills the whole id with one byte, so the Base58 text depends on that byte alone. The expected
// records below write byte 7 as the literal beginning US517 and byte 9 as the one beginning cGfH,
// so another byte here needs a new literal there too.
AccountId golden_id(std::uint8_t byte) {
  AccountId id;
  id.bytes.fill(byte);
  return id;
}
// The 32-byte hexadecimal counterpart of golden_id. Its expected text is rep() of the same byte in
// two lower-case digits, so hex32(0x0c) goes with rep("0c"). The two must change together.
json::Hex32 hex32(std::uint8_t byte) {
  json::Hex32 h;
  h.bytes.fill(byte);
  return h;
}

// A 32-byte id of one repeated byte, as its hexadecimal text.
std::string rep(const char* pair) {
  // Two characters taken 32 times give 64, the length of a 32-byte value in hexadecimal.
  std::string s;
  for (int i = 0; i < 32; ++i) s += pair;
  return s;
}

// 2^128 - 1, the largest unsigned 128-bit value. It is kept as text so that the expected output
// does not pass through the to_decimal being tested.
constexpr std::string_view kMax128 = "340282366920938463463374607431768211455";
// kMax128 without its last six digits, because one QV is 1,000,000 velkins. The digits dropped,
// 211455, come back as the fraction in QvForms.
constexpr std::string_view kMax128Qv = "340282366920938463463374607431768";

// Nothing is set, so this pins the defaults as well as the layout. The comparison takes in the
// whole text: adding, renaming or moving a member fails it. Amounts are quoted decimals even at
// zero, counters are bare numbers, and an absent created_at or public_key is written as null
// instead of being left out. The account id is 32 ones because Base58 writes each leading zero
// byte as '1'.
TEST(RecordsGolden, AccountWithEveryOptionalAbsent) {
  const RpcAccount a;
  EXPECT_EQ(json::encode(a),
            R"({"account_id":"11111111111111111111111111111111","balance_velkins":"0","balance_qv":"0",)"
            R"("spendable_velkins":"0","spendable_qv":"0","locked_velkins":"0","locked_qv":"0",)"
            R"("savings_principal_velkins":"0","savings_realized_yield_velkins":"0","savings_velkins":"0",)"
            R"("savings_lock_present":false,"nonce":0,"tip_height":0,"account_version":0,"created_at":null,)"
            R"("incoming_locks_count":0,"outgoing_locks_count":0,"incoming_locked_velkins":"0",)"
            R"("outgoing_locked_velkins":"0","spend_locked":false,"type_k_enabled":false,"type_k_delay_secs":0,)"
            R"("type_k_pending_out_velkins":"0","type_k_pending_out_qv":"0","type_k_pending_sends":[],)"
            R"("public_key":null})");
}

// The values are chosen for how they are written, not to make a consistent account: spendable
// equals balance although something is locked. Encoding writes the members as they stand and does
// not reconcile them.
TEST(RecordsGolden, AccountWithEveryMemberPresentAndTheLargestAmount) {
  RpcAccount a;
  AccountId id;
  // Bytes 1 to 32 all differ, so an id reversed or cut short would give other text. A repeated
  // byte could not show a reversal.
  for (std::size_t i = 0; i < 32; ++i) id.bytes[i] = static_cast<std::uint8_t>(i + 1);
  a.account_id = id;
  a.balance_velkins = a.spendable_velkins = U128_MAX;
  a.balance_qv = a.spendable_qv = whole_qv(U128_MAX);
  a.locked_velkins = 1'999'999;
  // Whole QV rounds down: 1,999,999 / 1,000,000 is written as "1", not "2".
  a.locked_qv = whole_qv(1'999'999);
  a.savings_principal_velkins = 5;
  a.savings_realized_yield_velkins = 6;
  a.savings_velkins = 11;
  a.savings_lock_present = true;
  // Written as a bare number, 18446744073709551615, unlike the amounts. It is above 2^53, so a
  // reader that parses JSON numbers as doubles loses its last digits.
  a.nonce = UINT64_MAX;
  a.tip_height = 12;
  a.account_version = 2;
  // A negative time keeps its sign and stays a number.
  a.created_at = -3;
  a.incoming_locks_count = 4;
  // The largest unsigned 32-bit value. Passing through a signed 32-bit type would turn it into -1
  // in the output.
  a.outgoing_locks_count = 4'294'967'295u;
  a.incoming_locked_velkins = 999'999;
  a.outgoing_locked_velkins = 1'000'000;
  a.spend_locked = true;
  a.type_k_enabled = true;
  a.type_k_delay_secs = 86'400;
  a.type_k_pending_out_velkins = 2'500'000;
  a.type_k_pending_out_qv = whole_qv(2'500'000);
  // The values are positional: record id, sender, recipient, velkins, whole QV, created_at,
  // settle_at, status. The 2 is given by hand and must agree with 2,500,000 velkins rounded down.
  // Sender and recipient, and 100 and 200, differ so that swapping two members of the same type
  // changes the text.
  a.type_k_pending_sends.push_back({rep("ab"), golden_id(7).to_b58(), golden_id(9).to_b58(), 2'500'000, 2, 100, 200,
                                    "Pending"});
  // These bytes need their zero digits kept on either side: 00 0f f0 ff must become "000ff0ff", in
  // lower case and with no prefix.
  a.public_key = json::HexBytes{Bytes{0x00, 0x0f, 0xf0, 0xff}};
  EXPECT_EQ(json::encode(a),
            std::string(R"({"account_id":"4wBqpZM9xaSheZzJSMawUKKwhdpChKbZ5eu5ky4Vigw","balance_velkins":")") +
                std::string(kMax128) + R"(","balance_qv":")" + std::string(kMax128Qv) + R"(","spendable_velkins":")" +
                std::string(kMax128) + R"(","spendable_qv":")" + std::string(kMax128Qv) +
                R"(","locked_velkins":"1999999","locked_qv":"1","savings_principal_velkins":"5",)"
                R"("savings_realized_yield_velkins":"6","savings_velkins":"11","savings_lock_present":true,)"
                R"("nonce":18446744073709551615,"tip_height":12,"account_version":2,"created_at":-3,)"
                R"("incoming_locks_count":4,"outgoing_locks_count":4294967295,"incoming_locked_velkins":"999999",)"
                R"("outgoing_locked_velkins":"1000000","spend_locked":true,"type_k_enabled":true,)"
                R"("type_k_delay_secs":86400,"type_k_pending_out_velkins":"2500000","type_k_pending_out_qv":"2",)"
                R"("type_k_pending_sends":[{"record_id":"abababababababababababababababababababababababababababababababab",)"
                R"("sender":"US517G5965aydkZ46HS38QLi7UQiSojurfbQfKCELFx",)"
                R"("recipient":"cGfHiC6Kgg3FpFZvgwGcswsCRtp4aBP2fzuXRQPizuN","amount_velkins":"2500000",)"
                R"("amount_qv":"2","created_at":100,"settle_at":200,"status":"Pending"}],"public_key":"000ff0ff"})");
  EXPECT_EQ(kMax128.size(), 39u);
}

// Two readings of one amount. whole_qv divides by 1,000,000 and drops the remainder; exact_qv_text
// keeps it as a fraction without trailing zeros, and without a point when nothing remains. So
// 1,500,000 gives "1" and "1.5", while 1,000,001 gives "1" and "1.000001", where the zeros after
// the point must stay.
TEST(RecordsGolden, QvForms) {
  struct Case {
    u128 velkins;
    std::string whole, exact;
  };
  const Case cases[] = {{0, "0", "0"},
                        {999'999, "0", "0.999999"},
                        {1'000'000, "1", "1"},
                        {1'500'000, "1", "1.5"},
                        {1'000'001, "1", "1.000001"},
                        {1'999'999, "1", "1.999999"},
                        {2'000'000, "2", "2"},
                        {U128_MAX, std::string(kMax128Qv), std::string(kMax128Qv) + ".211455"}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_decimal(whole_qv(c.velkins)), c.whole);
    EXPECT_EQ(exact_qv_text(c.velkins), c.exact);
  }
}

// The kind decides which members are written at all. Those belonging to another kind are left out,
// not set to null, so a reader has to look at kind first.
TEST(RecordsGolden, AuthorityMembers) {
  auth_policy::MultiSig multi;
  // The thresholds differ so that exchanging spend and admin would show in the text.
  multi.spend_threshold = 2;
  multi.admin_threshold = 3;
  // Keys of two, two and one bytes: the list keeps its order, and each key is written at its own
  // length without padding.
  multi.public_keys = {Bytes{0x01, 0x02}, Bytes{0x0a, 0x0b}, Bytes{0xff}};
  EXPECT_EQ(json::encode(AuthPolicyView::from(multi)),
            R"({"kind":"multi_sig","public_keys_hex":["0102","0a0b","ff"],"spend_threshold":2,"admin_threshold":3})");

  EXPECT_EQ(json::encode(AuthPolicyView::from(auth_policy::SingleSig{Bytes{0xde, 0xad}})),
            R"({"kind":"single_sig","public_key_hex":"dead"})");
  auth_policy::Group group;
  group.group_id.fill(0x11);
  EXPECT_EQ(json::encode(AuthPolicyView::from(group)),
            R"({"kind":"group","group_id":"1111111111111111111111111111111111111111111111111111111111111111"})");
  auth_policy::HybridSig hybrid;
  hybrid.public_key = Bytes{0x01};
  hybrid.classical.fill(0x02);
  EXPECT_EQ(json::encode(AuthPolicyView::from(hybrid)),
            R"({"kind":"hybrid_sig","public_key_hex":"01",)"
            R"("classical_public_key_hex":"0202020202020202020202020202020202020202020202020202020202020202"})");

  // The share is a bare number in basis points, hundredths of a percent, so 250 is 2.5 percent.
  EXPECT_EQ(json::encode(std::vector<TitheSplitView>{{golden_id(7), 250}}),
            R"([{"destination":"US517G5965aydkZ46HS38QLi7UQiSojurfbQfKCELFx","basis_points":250}])");
  // An absent optional encodes as null even when it is the whole value and not a member of a
  // record.
  EXPECT_EQ(json::encode(std::optional<PostRecoveryRestrictionView>{}), "null");
  // Here the time and the day are quoted, "-5" and "-2", whereas the account record writes
  // created_at as a bare number. Readers depend on the difference, so the two styles must not be
  // merged.
  EXPECT_EQ(json::encode(PostRecoveryRestrictionView{-5, U128_MAX, 7, -2}),
            std::string(R"({"expires_at_unix":"-5","daily_limit_velkins":")") + std::string(kMax128) +
                R"(","transferred_today_velkins":"7","last_transfer_day":"-2"})");
}

// One entry in each list, with a different repeated byte for each id, so an id written under the
// wrong member is visible. stored_state_root is left unset in the first record and set in the
// second, which covers both its null and its hexadecimal form.
TEST(RecordsGolden, Positions) {
  RpcAccountPositions p;
  p.account_id = golden_id(7);
  p.chain_domain = hex32(0x01);
  p.pending_type_k_sends.push_back(
      {rep("02"), golden_id(7).to_b58(), golden_id(9).to_b58(), 1'999'999, whole_qv(1'999'999), 1, 2, "Pending"});
  // 500 velkins of which 700 are recorded as released hold nothing, not a negative amount.
  p.funded_conditionals.push_back(
      {hex32(0x03), FundedConditionalView::held_amount(500, 700, true), "PartiallyReleased", 1, 2, 3, 4});
  p.timelock_holdings.push_back({hex32(0x04), golden_id(9), 42, -1, 5, "ClaimOpen"});
  p.savings_deed_ids.push_back(hex32(0x05));
  EXPECT_EQ(json::encode(p),
            R"({"schema_version":1,"account_id":"US517G5965aydkZ46HS38QLi7UQiSojurfbQfKCELFx","chain_domain":")" +
                rep("01") + R"(","stored_state_root":null,"pending_type_k_sends":[{"record_id":")" + rep("02") +
                R"(","sender":"US517G5965aydkZ46HS38QLi7UQiSojurfbQfKCELFx",)"
                R"("recipient":"cGfHiC6Kgg3FpFZvgwGcswsCRtp4aBP2fzuXRQPizuN","amount_velkins":"1999999",)"
                R"("amount_qv":"1","created_at":1,"settle_at":2,"status":"Pending"}],"funded_conditionals":[)"
                R"({"conditional_id":")" +
                rep("03") +
                R"(","amount_velkins":"0","status":"PartiallyReleased","attestations_received":1,"min_attestors":2,)"
                R"("valid_until":3,"created_at":4}],"timelock_holdings":[{"lock_id":")" +
                rep("04") +
                R"(","recipient_account_id":"cGfHiC6Kgg3FpFZvgwGcswsCRtp4aBP2fzuXRQPizuN","amount_velkins":"42",)"
                R"("unlock_at":-1,"created_at":5,"status":"ClaimOpen"}],"savings_deed_ids":[")" +
                rep("05") + R"("]})");
  // Empty lists are written as [], and an unset chain_domain as 64 zeros, because it is a plain
  // value and not an optional. Only the optional root could have been null.
  RpcAccountPositions empty;
  empty.stored_state_root = hex32(0xee);
  EXPECT_EQ(json::encode(empty),
            R"({"schema_version":1,"account_id":"11111111111111111111111111111111","chain_domain":")" +
                std::string(64, '0') + R"(","stored_state_root":")" + rep("ee") +
                R"(","pending_type_k_sends":[],"funded_conditionals":[],"timelock_holdings":[],"savings_deed_ids":[]})");
}

TEST(RecordsGolden, TimeLockLeavesOutClaimAndAnchorMembersButWritesConvertToAsNull) {
  records::TimeLockContract c;
  c.id.bytes.fill(0x0c);
  c.sender = golden_id(7);
  c.recipient_account_id = golden_id(9);
  c.amount = 999'999;
  c.unlock_at = 10;
  c.created_at = 5;
  // A marker of 33 bytes: 0xc5 in front, then 32 bytes of 0xaa. The contract is given no separate
  // claim hash, yet the expected record has claim_secret_hash as 64 digits of "aa":
  // time_lock_members takes it from the bytes after the first, while lock_marker is written whole.
  c.lock_marker = Bytes(33, 0xaa);
  c.lock_marker->front() = 0xc5;
  // The action becomes one piece of text, the name with the Base58 id in parentheses. That text
  // puts a closing parenthesis right before a quote, which would end an ordinary raw string, so
  // its piece of the expected text uses the ~ delimiter.
  c.unclaimed_action = unclaimed_action::ForwardTo{golden_id(9)};
  const std::string hash = rep("aa");
  const RpcTimeLock lock = time_lock_members(c);
  EXPECT_EQ(json::encode(lock),
            R"({"lock_id":")" + rep("0c") + R"(","sender":"US517G5965aydkZ46HS38QLi7UQiSojurfbQfKCELFx",)"
                  R"("recipient_account_id":"cGfHiC6Kgg3FpFZvgwGcswsCRtp4aBP2fzuXRQPizuN","amount_velkins":"999999",)"
                  R"("amount_qv":"0","unlock_at":10,"created_at":5,"status":"Pending","memo":null,"tags":null,)"
                  R"("private":false,"lock_version":0,"claim_secret_hash":")" +
                hash + R"(","lock_marker":"c5)" + hash +
                R"(","cancellation_window_secs":null,"email_recipient_hash":null,"claim_window_secs":null,)"
                R"~("unclaimed_action":"ForwardTo(cGfHiC6Kgg3FpFZvgwGcswsCRtp4aBP2fzuXRQPizuN)","lock_type":null,)~"
                R"("lock_metadata":null,"convert_to":null})");

  // Starts from the same members as above, so what differs in the output comes from the
  // assignments below.
  RpcTimeLock claimed = lock;
  // A present but empty list gives [], while the unset tags of the first record gave null. The two
  // must stay distinguishable.
  claimed.tags = std::vector<std::string>{};
  claimed.claim_secret = "s3";
  claimed.swap_lock_version = 2;
  claimed.claim_secret_status = "revealed";
  claimed.claim_tx_id = hex32(0x0d);
  claimed.anchor_promise_id = "p1";
  claimed.anchor_exit_rules = "refund_v1";
  claimed.anchor_refund_at = 77;
  claimed.anchor_refund_to = golden_id(7).to_b58();
  const std::string out = json::encode(claimed);
  EXPECT_NE(out.find(R"("tags":[],)"), std::string::npos);
  // Pins the place as well as the presence of the claim members: directly after lock_marker, in
  // this order.
  EXPECT_NE(out.find(R"("lock_marker":"c5)" + hash +
                     R"(","claim_secret":"s3","swap_lock_version":2,"claim_secret_status":"revealed","claim_tx_id":")"),
            std::string::npos);
  // Matching the end of the text shows that the anchor members come last, after convert_to, which
  // stays null even when they are present.
  EXPECT_TRUE(out.ends_with(R"("lock_metadata":null,"convert_to":null,"anchor_promise_id":"p1",)"
                            R"("anchor_exit_rules":"refund_v1","anchor_refund_at":77,)"
                            R"("anchor_refund_to":"US517G5965aydkZ46HS38QLi7UQiSojurfbQfKCELFx"})"))
      << out;
}

TEST(RecordsGolden, TransactionSummaryLeavesOutAnAbsentClaimSecretOnly) {
  RpcTransactionSummary t;
  t.tx_id = hex32(0x01);
  t.timestamp = 1'789'040'100;
  t.from = golden_id(7);
  t.action_count = 2;
  t.depth = 3;
  // This action sets its claim secret, so the member is written. The transfer below never does and
  // its object has no such member, although its other unset members, such as lock_until and
  // email_hash, appear as null.
  RpcActionSummary claim;
  claim.action_type = "EmailClaim";
  claim.lock_id = "ab";
  claim.claim_secret = "";
  RpcActionSummary transfer;
  transfer.action_type = "Transfer";
  transfer.to_address = "x";
  // In an action both amounts are already text, so the caller formats them; here 1 velkin goes
  // with "0" whole QV.
  transfer.amount_velkins = "1";
  transfer.amount_qv = "0";
  transfer.memo = "";
  t.actions = {claim, transfer};
  t.memo = "";
  EXPECT_EQ(json::encode(t),
            R"({"tx_id":")" + rep("01") +
                R"(","timestamp":1789040100,"from":"US517G5965aydkZ46HS38QLi7UQiSojurfbQfKCELFx","action_count":2,)"
                R"("depth":3,"actions":[{"action_type":"EmailClaim","to_address":null,"amount_velkins":null,)"
                R"("amount_qv":null,"lock_until":null,"memo":null,"email_hash":null,"lock_id":"ab","claim_secret":""},)"
                R"({"action_type":"Transfer","to_address":"x","amount_velkins":"1","amount_qv":"0","lock_until":null,)"
                R"("memo":"","email_hash":null,"lock_id":null}],"memo":""})");
}

TEST(RecordsGolden, NodeInfoMembers) {
  // A slot holding activation time 1,000, judged below against chain times on both sides of it.
  state::ReservedSlotRead armed{state::ReservedSlotRead::State::Value, {}, 1'000};
  // At chain time 999 the slot is still scheduled: the time appears in scheduled_ts, and
  // activation_ts is null.
  EXPECT_EQ(json::encode(judge_reserved_slot("reserved_activation_ts_40", "lock_transition_model_v1", 999, armed)),
            R"({"slot":"reserved_activation_ts_40","purpose":"lock_transition_model_v1","activation_ts":null,)"
            R"("state":"scheduled","scheduled_ts":1000,"chain_time":999})");
  // The boundary is inclusive: at exactly 1,000 the slot is active. The time moves to
  // activation_ts and scheduled_ts becomes null, so the two are not both set.
  EXPECT_EQ(json::encode(judge_reserved_slot("s", "p", 1'000, armed)),
            R"({"slot":"s","purpose":"p","activation_ts":1000,"state":"active","scheduled_ts":null,"chain_time":1000})");
  // A negative chain time is before every activation time.
  EXPECT_NE(json::encode(judge_reserved_slot("s", "p", -1, armed)).find(R"("state":"scheduled")"), std::string::npos);
  // The texts are part of the output and do not all follow the enumerator names: ClaimedFor is
  // written as "claimed_elsewhere".
  const std::pair<state::ReservedSlotRead::State, const char*> states[] = {
      {state::ReservedSlotRead::State::Unclaimed, "unclaimed"},
      {state::ReservedSlotRead::State::ClaimedFor, "claimed_elsewhere"},
      {state::ReservedSlotRead::State::Dormant, "dormant"}};
  // Without a usable value both times are null. The "x" and the 0 carried by the read must not
  // reach the record; a 0 let through would look like an activation time long past.
  for (const auto& [st, text] : states)
    EXPECT_EQ(json::encode(judge_reserved_slot("s", "p", 5, state::ReservedSlotRead{st, "x", 0})),
              std::string(R"({"slot":"s","purpose":"p","activation_ts":null,"state":")") + text +
                  R"(","scheduled_ts":null,"chain_time":5})");
  // A failed read still gives a full record, with state "unreadable", instead of an error. The
  // error's own text is not passed on to the reader.
  const Result<state::ReservedSlotRead> broken = std::unexpected(TesmirError::Storage(ErrorText("x")));
  EXPECT_EQ(json::encode(judge_reserved_slot("s", "p", 5, broken)),
            R"({"slot":"s","purpose":"p","activation_ts":null,"state":"unreadable","scheduled_ts":null,"chain_time":5})");

  // Chain 2 is given before chain 1 and stays there: the list is not sorted.
  EXPECT_EQ(json::encode(std::vector<AnchorAssetView>{{2, 1, 1, ""}, {1, 1, 1, ""}}),
            R"([{"chain_id":2,"network":1,"binding_scheme":1,"asset":""},{"chain_id":1,"network":1,"binding_scheme":1,"asset":""}])");
  // The price is in velkins yet written as a bare number, unlike the quoted account amounts.
  // 1048576 is 1024 * 1024 bytes.
  EXPECT_EQ(json::encode(StoragePricingView{1, 42, 1048576, 32768}),
            R"({"rate_version":1,"velkins_per_mb_year":42,"mb_bytes":1048576,"max_onchain_payload_bytes":32768})");
  EXPECT_EQ(json::encode(CompilerView{"g++ 12", "x86_64-linux-gnu"}),
            R"({"toolchain_release":"g++ 12","target":"x86_64-linux-gnu"})");
}

TEST(RecordsGolden, ChainRecords) {
  // The versions come from the record's defaults, so changing one there means changing this text
  // in the same step.
  EXPECT_EQ(json::encode(RpcVersion{}), R"({"node_version":"1.0.0","protocol_version":"3.3","api_version":"3"})");
  // Only the times and the difficulty are set here; names, supply and rewards are defaults.
  // humanity_unlock, 4922899200, is above the unsigned 32-bit maximum of 4294967295, so it needs a
  // 64-bit type.
  RpcGenesisInfo g;
  g.genesis_timestamp = g.treasury_start = g.node_rewards_start = 1'789'040'036;
  g.pow_difficulty = 20;
  EXPECT_EQ(json::encode(g),
            R"({"protocol":"Tesmir","ticker":"QV","base_unit":"Velkin","velkins_per_qv":1000000,)"
            R"("total_supply_qv":"8270000000","genesis_timestamp":1789040036,"treasury_start":1789040036,)"
            R"("humanity_unlock":4922899200,"pow_difficulty":20,"node_rewards_qv":"1000000000",)"
            R"("node_rewards_start":1789040036})");
  // The supply defaults are non-zero and must agree with each other: 8,270,000,000 QV times
  // 1,000,000 is 8,270,000,000,000,000 velkins. The state root is optional here, so it is null
  // when unset.
  EXPECT_EQ(json::encode(RpcChainStats{}),
            R"({"total_accounts":0,"total_timelocks":0,"total_vertices":0,"dag_tip_count":0,"dag_depth":0,)"
            R"("total_supply_velkins":"8270000000000000","total_supply_qv":"8270000000","state_root":null})");
  // In this record the root is a plain value, so unset it is written as 64 zeros, not as null as
  // in the chain statistics.
  EXPECT_EQ(json::encode(RpcStateRoot{}), R"({"root":")" + std::string(64, '0') + R"(","vertex_count":0})");
  EXPECT_EQ(json::encode(RpcNetworkInfo{}),
            R"({"peer_multiaddr":"","peer_count":0,"distinct_peers":0,"connection_count":0})");
  // An absent key keeps its member and is written as null, so a reader can count on finding
  // pubkey_hex.
  EXPECT_EQ(json::encode(KertaPubkey{}), R"({"pubkey_hex":null})");
}

}  // namespace
}  // namespace tesmir::rpc
