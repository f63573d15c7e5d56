// The reads of ledger entries, identity, promise chains, axioms and consents, and the
// release and trigger status of a lock, through the method frame over a scratch store. The
// promise chains, axiom texts, consents and promise triggers no verb writes are seeded as
// bytes; the rest through their stores' writers. The store's fault hook stands under each
// read.
#include <cstdio>

#include "rpc/credit_reads_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/records/promises/promise_records.hpp"
#include "state/stores/instruments/partial_releases.hpp"

namespace tesmir::rpc::test {
namespace {
namespace credit_promise_cases {

using namespace credit_fixture;

constexpr std::int64_t kNow = 1'789'040'500;

records::LedgerEntryRecord entry(std::uint8_t id, std::string type, std::string_view summary,
                                 std::optional<Bytes32> promise = std::nullopt, Timestamp at = kNow - 100) {
  records::LedgerEntryRecord e;
  e.entry_id = filled32(id);
  e.author_pubkey = Bytes(4, id);
  e.promise_id = promise;
  e.entry_type = std::move(type);
  e.content_hash = filled32(static_cast<std::uint8_t>(id + 1));
  e.content_summary = Bytes(summary.begin(), summary.end());
  e.timestamp = at;
  return e;
}

// What the system's own sha256sum makes of `text`, as an independent check of the digest.
std::string sha256sum_of(const std::string& text) {
  const std::string path = ::testing::TempDir() + "credit_axioms_input";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::FILE* p = ::popen(("sha256sum " + path).c_str(), "r");
  if (p == nullptr) return "";
  char buf[65] = {};
  const std::size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

// ---- ledger entries

using RpcCreditLedgerEntries = CreditReadsDb;

TEST_F(RpcCreditLedgerEntries, TheEntriesThePromisesIndexListsInItsOrder) {
  const Bytes32 promise = filled32(0x70);
  const auto first = entry(0x01, "Decision", "one", promise, kNow - 10);
  const auto second = entry(0x02, "Milestone", "two", promise, kNow - 20);  // older, listed later
  write([&](state::StateDb& d) { return state::put_ledger_entry(d, first); });
  write([&](state::StateDb& d) { return state::put_ledger_entry(d, second); });
  const std::string both = result("[" + written(ledger_entry_view(first)) + "," + written(ledger_entry_view(second)) + "]");
  EXPECT_EQ(call1("tesmir_getLedgerEntries", hex(promise)), both);
  EXPECT_EQ(call1("tesmir_getLedgerEntries", upper(hex(promise))), both);
  EXPECT_EQ(call("tesmir_getLedgerEntries", R"({"promiseIdHex":")" + hex(promise) + R"("})"), both);
  // An indexed id without an entry is passed over; a promise without an index has none.
  plant(state::Tree::ledger_promise_index, promise,
        records::encode_entry_id_list({first.entry_id, filled32(0x09), second.entry_id}));
  EXPECT_EQ(call1("tesmir_getLedgerEntries", hex(promise)), both);
  EXPECT_EQ(call1("tesmir_getLedgerEntries", hex(filled32(0x71))), result("[]"));
  // An index row that does not decode lists nothing, as a missing one.
  plant(state::Tree::ledger_promise_index, filled32(0x72), view_of("x"));
  EXPECT_EQ(call1("tesmir_getLedgerEntries", hex(filled32(0x72))), result("[]"));
}

TEST_F(RpcCreditLedgerEntries, AFailedReadOfTheIndexOrOfAListedEntryFailsTheCall) {
  const Bytes32 promise = filled32(0x70);
  write([&](state::StateDb& d) { return state::put_ledger_entry(d, entry(0x01, "Decision", "one", promise)); });
  fail_reads_of(state::Tree::ledger_promise_index);
  EXPECT_EQ(call1("tesmir_getLedgerEntries", hex(promise)), error(-32603, "storage error: the node's store could not be read"));
  fail_reads_of(state::Tree::ledger_entries);
  EXPECT_EQ(call1("tesmir_getLedgerEntries", hex(promise)), error(-32603, "storage error: the node's store could not be read"));
  heal();
  plant(state::Tree::ledger_entries, filled32(0x01), view_of("short"));
  const std::string r = call1("tesmir_getLedgerEntries", hex(promise));
  EXPECT_TRUE(r.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )")) << r;
}

// ---- identity

class IdentityIndex : public CreditReadsDb {
 protected:
  void index(const records::LedgerEntryRecord& e, std::string_view wallet = kWallet) {
    write([&](state::StateDb& d) -> Result<void> {
      TESMIR_TRY(state::put_ledger_entry(d, e));
      return state::append_identity_index(d, view_of(wallet), e.entry_id);
    });
  }
  std::string verified(std::string_view wallet = kWallet) { return call1("tesmir_getVerifiedIdentity", wallet); }
  static constexpr std::string_view kWallet = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
};
using RpcCreditIdentity = IdentityIndex;

TEST_F(RpcCreditIdentity, TheLatestIndexedEntryGivesTheBadge) {
  EXPECT_EQ(verified(), result("null"));
  EXPECT_EQ(call1("tesmir_getIdentityHistory", kWallet), result("[]"));
  // Written by an author the verifier registry does not list: the index is trusted as it is.
  const auto first = entry(0x01, "IdentityVerified", R"({"display":"Ann","expires":0})");
  index(first);
  const std::string id1 = hex(first.entry_id);
  EXPECT_EQ(verified(), result(R"({"wallet":")" + std::string(kWallet) +
                               R"(","issuer_wallet":"01010101","display_name":"Ann","badge_code":"",)"
                               R"("badge_color":null,"verified":true,"entry_id":")" +
                               id1 + R"(","issued_at":1789040400,"expires_at":null,"issuer_notes":null})"));
  struct Case {
    std::string summary;
    std::string type;
    bool verified;
    std::string tail;  // the members after `entry_id`
  };
  const std::string at = R"(","issued_at":1789040400,"expires_at":)";
  const Case cases[] = {
      {R"({"code":"G1","color":"gold","expires":1789040499,"notes":"n"})", "IdentityVerified", false,
       at + R"(1789040499,"issuer_notes":"n"})"},
      {R"({"code":"G1","color":"gold","expires":1789040500,"notes":"n"})", "IdentityVerified", true,
       at + R"(1789040500,"issuer_notes":"n"})"},
      {R"({"code":"G1","expires":1789049999})", "IdentityRevoked", false, at + R"(1789049999,"issuer_notes":null})"},
      {"plain text", "IdentityVerified", true, at + R"(null,"issuer_notes":null})"},
      {R"({"display":7,"expires":-1,"color":null})", "IdentityVerified", true, at + R"(null,"issuer_notes":null})"},
  };
  std::uint8_t n = 0x10;
  for (const Case& c : cases) {
    const auto e = entry(n, c.type, c.summary);
    index(e);
    const std::string got = verified();
    EXPECT_NE(got.find(std::string(R"("verified":)") + (c.verified ? "true" : "false") + R"(,"entry_id":")" +
                       hex(e.entry_id) + c.tail),
              std::string::npos)
        << c.summary << "\n" << got;
    n += 2;
  }
  // The last two plain summaries show empty texts and nulls.
  EXPECT_NE(verified().find(R"("display_name":"","badge_code":"","badge_color":null,)"), std::string::npos);
  // The history lists every entry in index order.
  const std::string history = call1("tesmir_getIdentityHistory", kWallet);
  EXPECT_TRUE(history.starts_with(R"({"jsonrpc":"2.0","id":1,"result":[)" + written(ledger_entry_view(first)) + ","))
      << history;
}

TEST_F(RpcCreditIdentity, TheWalletTextIsTheKeyAndTheClockJudgesTheExpiry) {
  index(entry(0x01, "IdentityVerified", R"({"expires":1789040500})"));
  EXPECT_NE(verified().find(R"("verified":true)"), std::string::npos);
  clock->set(kNow + 1);
  EXPECT_NE(verified().find(R"("verified":false)"), std::string::npos);
  // Another spelling of the same account finds nothing, and a text that is no account at all
  // is not refused.
  EXPECT_EQ(verified(std::string(kWallet) + " "), result("null"));
  EXPECT_EQ(call1("tesmir_getIdentityHistory", "not base58 0OIl"), result("[]"));
  const std::string both = call("tesmir_getVerifiedIdentity", R"({"walletB58":"a","wallet_b58":"a"})");
  EXPECT_TRUE(both.starts_with(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":"duplicate field `wallet_b58`)"))
      << both;
  EXPECT_EQ(call("tesmir_getIdentityHistory", R"({"walletB58":")" + std::string(kWallet) + R"("})"),
            call1("tesmir_getIdentityHistory", kWallet));
}

TEST_F(RpcCreditIdentity, AFailedReadOfTheIndexOrAnEntryFailsBothReads) {
  index(entry(0x01, "IdentityVerified", "{}"));
  for (state::Tree t : {state::Tree::identity_index, state::Tree::ledger_entries}) {
    fail_reads_of(t);
    EXPECT_EQ(verified(), error(-32603, "storage error: the node's store could not be read"));
    EXPECT_EQ(call1("tesmir_getIdentityHistory", kWallet), error(-32603, "storage error: the node's store could not be read"));
  }
  heal();
  plant(state::Tree::identity_index, kWallet, "x");  // a list that does not decode lists nothing
  EXPECT_EQ(verified(), result("null"));
}

// ---- promise chains, axioms and consents

using RpcCreditPromises = CreditReadsDb;

TEST_F(RpcCreditPromises, BothChainMethodsAnswerAlikeForEveryText) {
  records::PromiseChainRecord chain;
  chain.promise_id = filled32(0x7A);
  chain.entry_ids = {filled32(1), filled32(2)};
  chain.created_at = 33;
  plant_record(state::Tree::promise_chains, filled32(0x7A), chain);
  const std::string never_anchored = result(R"({"promise_id":")" + hex(filled32(0x7A)) +
                                            R"(","entry_count":2,"last_anchor_hash":null,"last_anchor_at":null,)"
                                            R"("created_at":33})");
  EXPECT_EQ(call1("tesmir_getPromiseChain", hex(filled32(0x7A))), never_anchored);
  for (const std::string& text : {upper(hex(filled32(0x7A))), std::string(62, 'a'), std::string(63, 'a'),
                                  "z" + std::string(63, 'a'), hex(filled32(0x7B)), std::string("abc")})
    EXPECT_EQ(call1("tesmir_getPromiseChainAnchors", text), call1("tesmir_getPromiseChain", text)) << text;
  EXPECT_EQ(call1("tesmir_getPromiseChainAnchors", upper(hex(filled32(0x7A)))), never_anchored);
  plant(state::Tree::promise_chains, filled32(0x7C), view_of("x"));
  const std::string bad = call1("tesmir_getPromiseChainAnchors", hex(filled32(0x7C)));
  EXPECT_EQ(bad, call1("tesmir_getPromiseChain", hex(filled32(0x7C))));
  EXPECT_TRUE(bad.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )"))
      << bad;
}

TEST_F(RpcCreditPromises, TheAxiomHashIsTheSha256OfBothTextsJoinedAsTheyStand) {
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  ASSERT_EQ(sha256sum_of(""), empty);
  EXPECT_EQ(call("tesmir_getPromiseAxioms", "not json at all"),
            result(R"({"promise_axioms":"","trading_axioms":"","combined_axiom_hash":")" + empty + R"("})"));
  put_meta("promise_axioms", "keep promises.");
  put_meta("trading_axioms", "trade fair");
  const std::string joined = call("tesmir_getPromiseAxioms", "[]");
  EXPECT_EQ(joined, result(R"({"promise_axioms":"keep promises.","trading_axioms":"trade fair","combined_axiom_hash":")" +
                           sha256sum_of("keep promises.trade fair") + R"("})"));
  // Moving a character across the join keeps the digest: nothing separates the two texts.
  put_meta("promise_axioms", "keep promises");
  put_meta("trading_axioms", ".trade fair");
  const std::string moved = call("tesmir_getPromiseAxioms", "[]");
  EXPECT_EQ(moved.substr(moved.find("combined_axiom_hash")), joined.substr(joined.find("combined_axiom_hash")));
  // Stored bytes that are not UTF-8 are read with U+FFFD, and the digest is over that text.
  put_meta("promise_axioms", "a\xff");
  put_meta("trading_axioms", "");
  EXPECT_NE(call("tesmir_getPromiseAxioms", "[]").find(sha256sum_of("a\xEF\xBF\xBD")), std::string::npos);
  fail_reads_of(state::Tree::meta);
  EXPECT_EQ(call("tesmir_getPromiseAxioms", "[]"), error(-32603, "storage error: the node's store could not be read"));
}

TEST_F(RpcCreditPromises, AConsentIsReadUnderBothTextsJoinedByOneColon) {
  plant_record(state::Tree::axiom_consents, view_of("a:b:c"),
               records::AxiomConsentRecord{"lock-a", "grantor", "W", "h", 77});
  const std::string consent = result(
      R"({"lock_id":"lock-a","party_type":"grantor","party_wallet":"W","axiom_hash":"h","consented_at":77})");
  EXPECT_EQ(call("tesmir_getAxiomConsent", R"(["a:b","c"])"), consent);
  EXPECT_EQ(call("tesmir_getAxiomConsent", R"(["a","b:c"])"), consent);
  EXPECT_EQ(call("tesmir_getAxiomConsent", R"({"lockId":"a","party_type":"b:c"})"), consent);
  EXPECT_EQ(call("tesmir_getAxiomConsent", R"(["a","b"])"), result("null"));
  EXPECT_EQ(call("tesmir_getAxiomConsent", R"(["a"])"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":"No more params"}})");
  plant(state::Tree::axiom_consents, "x:y", "\x01");
  const std::string bad = call("tesmir_getAxiomConsent", R"(["x","y"])");
  EXPECT_TRUE(bad.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )"))
      << bad;
  fail_reads_of(state::Tree::axiom_consents);
  EXPECT_EQ(call("tesmir_getAxiomConsent", R"(["a:b","c"])"), error(-32603, "storage error: the node's store could not be read"));
}

// ---- releases and triggers

using RpcCreditTriggers = CreditReadsDb;

TEST_F(RpcCreditTriggers, ThePartialReleaseHistoryUnderTheLowerCaseIdEchoingTheCallersText) {
  const Bytes32 lock = filled32(0xAB);
  write([&](state::StateDb& d) { return state::append_partial_release(d, lock, view_of(R"({"n":1})")); });
  write([&](state::StateDb& d) { return state::append_partial_release(d, lock, view_of(R"({"n":2})")); });
  const std::string id = upper(hex(lock));
  EXPECT_EQ(call1("tesmir_getPartialReleaseHistory", id),
            result(R"({"count":2,"lock_id":")" + id + R"(","releases":[{"n":1},{"n":2}]})"));
  EXPECT_EQ(call1("tesmir_getPartialReleaseHistory", hex(filled32(0x01))),
            result(R"({"count":0,"lock_id":")" + hex(filled32(0x01)) + R"(","releases":[]})"));
  // A row that holds an object, as the conditional family keeps its latest release, is no history.
  plant(state::Tree::partial_release_history, hex(filled32(0x02)), R"({"release_amount":5})");
  EXPECT_EQ(call1("tesmir_getPartialReleaseHistory", hex(filled32(0x02))),
            result(R"({"count":0,"lock_id":")" + hex(filled32(0x02)) + R"(","releases":[]})"));
  EXPECT_EQ(call1("tesmir_getPartialReleaseHistory", std::string(63, 'a')), invalid("Invalid hex"));
  EXPECT_EQ(call1("tesmir_getPartialReleaseHistory", std::string(62, 'a')), invalid("Expected 32 bytes"));
  fail_reads_of(state::Tree::partial_release_history);
  EXPECT_EQ(call1("tesmir_getPartialReleaseHistory", id), error(-32603, "storage error: the node's store could not be read"));
}

class OracleTriggers : public CreditReadsDb {
 protected:
  void put(std::uint8_t id, std::optional<std::string> type, records::ConditionalStatus status,
           std::optional<std::uint64_t> price, std::optional<std::uint64_t> threshold,
           std::optional<std::string> direction = std::nullopt) {
    records::ConditionalRecord c;
    c.type_v_id = filled32(id);
    c.sender_pubkey = Bytes(4, 1);
    c.recipient_pubkey = Bytes(4, 2);
    c.amount_velkins = 10;
    c.valid_until = 1'789'100'000;
    c.fallback = "Void";
    c.status = status;
    c.condition_type = std::move(type);
    c.oracle_pair = "QV/USD";
    c.oracle_creation_price_cents = price;
    c.oracle_trigger_threshold_cents = threshold;
    c.oracle_trigger_direction = std::move(direction);
    write([&](state::StateDb& d) { return state::put_conditional(d, c); });
  }
  std::string status(std::uint8_t id) { return call1("tesmir_getOracleTriggerStatus", upper(hex(filled32(id)))); }
  static std::string answer(std::uint8_t id, const std::string& middle, const std::string& status,
                            const std::string& tail) {
    return result(R"({"condition_type":"OracleTrigger",)" + middle + R"(,"lock_id":")" + upper(hex(filled32(id))) +
                  R"(","oracle_pair":"QV/USD","status":")" + status +
                  R"(","success_payment_velkins":null,"success_payment_wallet":null,)" + tail +
                  R"(,"valid_until":1789100000})");
  }
};
using RpcCreditOracleTriggers = OracleTriggers;

TEST_F(RpcCreditOracleTriggers, TheStatusOfAnOracleTriggerByItsOwnNames) {
  using S = records::ConditionalStatus;
  put(0x01, "OracleTrigger", S::Pending, 150, 2, "Above");
  put(0x02, "OracleTrigger", S::PartiallyReleased, std::nullopt, std::nullopt);
  put(0x03, "OracleTrigger", S::Released, 7, 3);
  put(0x04, std::nullopt, S::Pending, 1, 1);
  put(0x05, "oracletrigger", S::Pending, 1, 1);
  EXPECT_EQ(status(0x01), answer(0x01, R"("creation_price":150.0)", "Pending",
                                 R"("trigger_direction":"Above","trigger_price":300.0,"trigger_threshold":2.0,)"
                                 R"("triggered":false)"));
  EXPECT_EQ(status(0x02), answer(0x02, R"("creation_price":0.0)", "PartiallyTriggered",
                                 R"("trigger_direction":"Below","trigger_price":0.0,"trigger_threshold":0.0,)"
                                 R"("triggered":false)"));
  EXPECT_EQ(status(0x03), answer(0x03, R"("creation_price":7.0)", "Triggered",
                                 R"("trigger_direction":"Below","trigger_price":21.0,"trigger_threshold":3.0,)"
                                 R"("triggered":true)"));
  for (std::uint8_t id : {0x04, 0x05})
    EXPECT_EQ(status(id), result(R"({"error":"Not an OracleTrigger conditional","lock_id":")" + upper(hex(filled32(id))) +
                                 R"("})"));
  EXPECT_EQ(status(0x06), result(R"({"error":"Conditional not found","lock_id":")" + upper(hex(filled32(0x06))) + R"("})"));
  EXPECT_EQ(call1("tesmir_getOracleTriggerStatus", "abc"), invalid("Invalid hex"));
  EXPECT_EQ(call1("tesmir_getOracleTriggerStatus", std::string(62, 'a')), invalid("Expected 32 bytes"));
}

TEST_F(RpcCreditOracleTriggers, AFailedOrUndecodableReadIsAnErrorNotAMissingConditional) {
  fail_reads_of(state::Tree::conditionals);
  EXPECT_EQ(status(0x06), error(-32603, "storage error: the node's store could not be read"));
  heal();
  plant(state::Tree::conditionals, filled32(0x07), view_of("x"));
  EXPECT_TRUE(status(0x07).starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )"));
}

TEST_F(RpcCreditTriggers, ThePromiseTriggerUnderTheRawIdWithItsOwnRefusals) {
  const Bytes32 lock = filled32(0x5C);
  plant_record(state::Tree::promise_triggers, lock, records::PromiseTriggerRecord{"lock", 10, "heir", 20, 30, 40});
  const std::string trigger = result(R"({"lock_id":"lock","trigger_fired_at":10,"package_routed_to":"heir",)"
                                     R"("activation_deposit_velkins":20,"remaining_velkins":30,"expiry_at":40})");
  EXPECT_EQ(call1("tesmir_getPromiseTriggerStatus", hex(lock)), trigger);
  EXPECT_EQ(call1("tesmir_getPromiseTriggerStatus", upper(hex(lock))), trigger);
  EXPECT_EQ(call1("tesmir_getPromiseTriggerStatus", hex(filled32(0x5D))), result("null"));
  for (const std::string& bad : {std::string(63, 'a'), "zz" + std::string(62, 'a')})
    EXPECT_EQ(call1("tesmir_getPromiseTriggerStatus", bad), invalid("invalid lock_id hex")) << bad;
  EXPECT_EQ(call1("tesmir_getPromiseTriggerStatus", std::string(62, 'a')),
            invalid("lock_id must be 32 bytes (64 hex chars)"));
  const Bytes full = wire::encode(records::PromiseTriggerRecord{"lock", 10, "heir", 20, 30, 40});
  plant(state::Tree::promise_triggers, filled32(0x5E), Bytes(full.begin(), full.end() - 1));
  const std::string cut = call1("tesmir_getPromiseTriggerStatus", hex(filled32(0x5E)));
  EXPECT_TRUE(cut.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )")) << cut;
  fail_reads_of(state::Tree::promise_triggers);
  EXPECT_EQ(call1("tesmir_getPromiseTriggerStatus", hex(lock)), error(-32603, "storage error: the node's store could not be read"));
}

}  // namespace credit_promise_cases
}  // namespace
}  // namespace tesmir::rpc::test
