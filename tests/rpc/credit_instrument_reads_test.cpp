// The reads of invoices, credit lines, deposits and conditional payments, the draw queue
// and the oracle cache through the method frame over a scratch store: the id and wallet
// refusals, the wallet listings against every status and authority, and the store's fault
// hook under each read.
#include "rpc/credit_reads_fixture.hpp"
#include "state/db_trees.hpp"
#include "state/records/oracle.hpp"
#include "state/stores/raw_values.hpp"

namespace tesmir::rpc::test {
namespace {
namespace credit_instrument_cases {

using namespace credit_fixture;

const Bytes kW = Bytes(8, 0x21);  // the key of the wallet the listings ask about
const Bytes kX = Bytes(8, 0x22);
const Bytes kY = Bytes(8, 0x23);
const std::string k63 = std::string(63, 'a');
const std::string k62 = std::string(62, 'a');

records::InvoiceRecord invoice(std::uint8_t id, Bytes issuer, std::optional<Bytes> payer,
                               records::InvoiceStatus status = records::InvoiceStatus::Open) {
  records::InvoiceRecord r;
  r.invoice_id = filled32(id);
  r.issuer_pubkey = std::move(issuer);
  r.payer_pubkey = std::move(payer);
  r.amount_velkins = 1'500'000;
  r.expiry = 1'789'100'000;
  r.status = status;
  r.created_at = 1'789'040'100;
  return r;
}
records::CreditRecord credit(std::uint8_t id, Bytes grantor, Bytes beneficiary,
                             records::CreditStatus status = records::CreditStatus::Open) {
  records::CreditRecord r;
  r.credit_id = filled32(id);
  r.grantor_pubkey = std::move(grantor);
  r.beneficiary_pubkey = std::move(beneficiary);
  r.ceiling_velkins = 2'500'000;
  r.drawn_velkins = 1'999'999;
  r.expiry = 1'789'100'000;
  r.status = status;
  r.created_at = 1'789'040'100;
  return r;
}
records::DepositRecord deposit(std::uint8_t id, Bytes depositor, Bytes obligor,
                               records::DepositStatus status = records::DepositStatus::Active) {
  records::DepositRecord r;
  r.deposit_id = filled32(id);
  r.depositor_pubkey = std::move(depositor);
  r.obligor_pubkey = std::move(obligor);
  r.principal_velkins = 1'500'000;
  r.rate_basis_points = 500;
  r.term_seconds = 86'400;
  r.compounding = "Simple";
  r.maturity_timestamp = 1'789'126'500;
  r.total_due_velkins = 1'502'054;
  r.status = status;
  r.created_at = 1'789'040'100;
  return r;
}

template <class View, class R>
std::string listed(View (*view)(const R&), std::initializer_list<R> rs) {
  std::string s = "[";
  for (const R& r : rs) {
    if (s.size() > 1) s += ",";
    s += json::encode(view(r));
  }
  return s + "]";
}

// ---- ids

using RpcCreditIds = CreditReadsDb;

TEST_F(RpcCreditIds, EachPointReadRefusesWithTheDecoderTextOrItsOwnLengthTextAndAnswersAnUnknownIdNull) {
  write([](state::StateDb& d) { return state::put_invoice(d, invoice(0xAB, kW, std::nullopt)); });
  struct Case {
    const char* method;
    const char* length_text;
    const char* unknown;
  };
  const Case cases[] = {
      {"tesmir_getInvoice", "invoice_id must be 32 bytes hex", "null"},
      {"tesmir_getCreditAuthorization", "credit_id must be 32 bytes hex", "null"},
      {"tesmir_getDeposit", "deposit_id must be 32 bytes hex", "null"},
      {"tesmir_getConditionalPayment", "type_v_id must be 32 bytes hex", "null"},
      {"tesmir_getLedgerEntries", "promise_id must be 32 bytes hex", "[]"},
      {"tesmir_getPromiseChain", "promise_id must be 32 bytes hex", "null"},
      {"tesmir_getPromiseChainAnchors", "promise_id must be 32 bytes hex", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(call1(c.method, k63), invalid("Odd number of digits"));
    EXPECT_EQ(call1(c.method, k62), invalid(c.length_text));
    EXPECT_EQ(call1(c.method, "z" + k63), invalid("Invalid character 'z' at position 0"));
    EXPECT_EQ(call1(c.method, ""), invalid(c.length_text));
    EXPECT_EQ(call1(c.method, hex(filled32(0x01))), result(c.unknown));
    EXPECT_EQ(call(c.method, "[]"),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":"No more params"}})");
  }
  // Either case names the record; the answer writes its id in lower case.
  const std::string shown = result(written(invoice_view(invoice(0xAB, kW, std::nullopt))));
  EXPECT_EQ(call1("tesmir_getInvoice", upper(hex(filled32(0xAB)))), shown);
  EXPECT_EQ(call("tesmir_getInvoice", R"({"invoiceIdHex":")" + hex(filled32(0xAB)) + R"("})"), shown);
}

TEST_F(RpcCreditIds, PointReadsAnswerWhatTheirStoresHold) {
  write([](state::StateDb& d) { return state::put_credit(d, credit(0x31, kW, kX)); });
  write([](state::StateDb& d) { return state::put_deposit(d, deposit(0x41, kW, kX)); });
  records::ConditionalRecord c;
  c.type_v_id = filled32(0x51);
  c.sender_pubkey = kW;
  c.recipient_pubkey = kX;
  c.amount_velkins = 1'000'000;
  c.attestor_pubkeys = {kX, kY, kW};
  c.attestations = {{kX, 1}, {kY, 2}, {kW, 3}};
  c.min_attestors = 3;
  c.fallback = "Void";
  c.status = records::ConditionalStatus::PartiallyReleased;
  write([&](state::StateDb& d) { return state::put_conditional(d, c); });

  EXPECT_EQ(call1("tesmir_getCreditAuthorization", hex(filled32(0x31))),
            result(written(credit_view(credit(0x31, kW, kX)))));
  EXPECT_EQ(call1("tesmir_getDeposit", hex(filled32(0x41))), result(written(deposit_view(deposit(0x41, kW, kX)))));
  const std::string conditional = call1("tesmir_getConditionalPayment", hex(filled32(0x51)));
  EXPECT_NE(conditional.find(R"("amount_velkins":"1000000","amount_qv":"1","min_attestors":3,)"
                             R"("attestations_received":3,)"),
            std::string::npos)
      << conditional;
  EXPECT_NE(conditional.find(R"("status":"PartiallyReleased")"), std::string::npos) << conditional;
}

TEST_F(RpcCreditIds, AStoreFailureFailsEachPointReadNeverReadingAsAbsent) {
  const struct {
    const char* method;
    state::Tree tree;
  } cases[] = {{"tesmir_getInvoice", state::Tree::invoices},
               {"tesmir_getCreditAuthorization", state::Tree::credits},
               {"tesmir_getDeposit", state::Tree::deposits},
               {"tesmir_getConditionalPayment", state::Tree::conditionals},
               {"tesmir_getPromiseChain", state::Tree::promise_chains},
               {"tesmir_getPromiseChainAnchors", state::Tree::promise_chains}};
  for (const auto& c : cases) {
    fail_reads_of(c.tree);
    EXPECT_EQ(call1(c.method, hex(filled32(0x01))), error(-32603, "storage error: the node's store could not be read")) << c.method;
  }
  heal();
  // A stored value that does not decode is the decoder's refusal, not a missing record.
  plant(state::Tree::credits, filled32(0x02), view_of("short"));
  const std::string undecodable = call1("tesmir_getCreditAuthorization", hex(filled32(0x02)));
  EXPECT_TRUE(undecodable.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )"))
      << undecodable;
}

// ---- wallet listings

class SeededInstruments : public CreditReadsDb {
 protected:
  void SetUp() override {
    CreditReadsDb::SetUp();
    w = single_key_wallet(0x21, kW);
    x = single_key_wallet(0x22, kX);
    using IS = records::InvoiceStatus;
    for (const auto& r : {invoice(0x01, kX, kW), invoice(0x02, kX, kW, IS::Fulfilled), invoice(0x03, kW, kX, IS::Lapsed),
                          invoice(0x04, kW, kX, IS::Cancelled), invoice(0x05, kW, kX, IS::Rejected),
                          invoice(0x06, kW, std::nullopt), invoice(0x07, kY, kX)})
      write([&](state::StateDb& d) { return state::put_invoice(d, r); });
    using CS = records::CreditStatus;
    for (const auto& r : {credit(0x11, kW, kX), credit(0x12, kY, kW), credit(0x13, kW, kX, CS::Exhausted),
                          credit(0x14, kW, kX, CS::Lapsed), credit(0x15, kX, kW, CS::Revoked), credit(0x16, kY, kX)})
      write([&](state::StateDb& d) { return state::put_credit(d, r); });
    using DS = records::DepositStatus;
    for (const auto& r : {deposit(0x21, kW, kX), deposit(0x22, kY, kW, DS::Matured), deposit(0x23, kW, kX, DS::Settled),
                          deposit(0x24, kX, kW, DS::Defaulted), deposit(0x25, kX, kY)})
      write([&](state::StateDb& d) { return state::put_deposit(d, r); });
  }
  std::string w, x;
};
using RpcCreditListings = SeededInstruments;

TEST_F(RpcCreditListings, EachListingKeepsTheLiveRecordsWhereTheWalletsKeyTakesPart) {
  using DS = records::DepositStatus;
  struct Case {
    const char* method;
    const std::string* wallet;
    std::string expected;
  };
  const Case cases[] = {
      // Open as payer or issuer; an invoice without a payer only for its issuer.
      {"tesmir_getOpenInvoices", &w, listed(&invoice_view, {invoice(0x01, kX, kW), invoice(0x06, kW, std::nullopt)})},
      {"tesmir_getOpenInvoices", &x, listed(&invoice_view, {invoice(0x01, kX, kW), invoice(0x07, kY, kX)})},
      {"tesmir_getOpenCredits", &w, listed(&credit_view, {credit(0x11, kW, kX), credit(0x12, kY, kW)})},
      {"tesmir_getOpenCredits", &x, listed(&credit_view, {credit(0x11, kW, kX), credit(0x16, kY, kX)})},
      // Depositor of one and obligor of another: both; Settled and Defaulted left out.
      {"tesmir_getActiveDeposits", &w, listed(&deposit_view, {deposit(0x21, kW, kX), deposit(0x22, kY, kW, DS::Matured)})},
      {"tesmir_getDepositsByWallet", &w,
       listed(&deposit_view, {deposit(0x21, kW, kX), deposit(0x22, kY, kW, DS::Matured),
                              deposit(0x23, kW, kX, DS::Settled), deposit(0x24, kX, kW, DS::Defaulted)})},
  };
  for (const Case& c : cases) EXPECT_EQ(call1(c.method, *c.wallet), result(c.expected)) << c.method << " " << *c.wallet;
}

TEST_F(RpcCreditListings, AWalletWithoutASingleKeyListsNothing) {
  const std::string multi = wallet_with(0x31, auth_policy::MultiSig{1, 1, {kW}});
  const std::string group = wallet_with(0x32, auth_policy::Group{filled32(0x21)});
  const std::string hybrid = wallet_with(0x33, auth_policy::HybridSig{kW, filled32(0x01)});
  const std::string absent = filled_id(0x34).to_b58();
  for (const std::string* wallet : {&multi, &group, &hybrid, &absent})
    for (const char* m : {"tesmir_getOpenInvoices", "tesmir_getOpenCredits", "tesmir_getActiveDeposits",
                          "tesmir_getDepositsByWallet"})
      EXPECT_EQ(call1(m, *wallet), result("[]")) << m << " " << *wallet;
}

TEST_F(RpcCreditListings, WalletTextsAreRefusedWithTheBase58DecodersTexts) {
  const std::string short31 = AccountId{}.to_b58().substr(1);  // 31 bytes of zeros
  const std::string too_small = "buffer provided to decode base58 encoded string into was too small";
  const std::string zero = w.substr(0, 5) + "0" + w.substr(6);
  const std::string bad_char = "provided string contained invalid character '0' at byte 5";
  for (const char* m : {"tesmir_getOpenInvoices", "tesmir_getOpenCredits", "tesmir_getActiveDeposits"}) {
    EXPECT_EQ(call1(m, short31), invalid(too_small)) << m;
    EXPECT_EQ(call1(m, ""), invalid(too_small)) << m;
    EXPECT_EQ(call1(m, zero), invalid(bad_char)) << m;
  }
  EXPECT_EQ(call1("tesmir_getDepositsByWallet", short31), invalid("Invalid wallet: " + too_small));
  EXPECT_EQ(call1("tesmir_getDepositsByWallet", zero), invalid("Invalid wallet: " + bad_char));
  // One spelling of the parameter in the named form.
  EXPECT_EQ(call("tesmir_getOpenInvoices", R"({"wallet":")" + w + R"("})"), call1("tesmir_getOpenInvoices", w));
}

TEST_F(RpcCreditListings, AStoreOrRecordFaultFailsTheListingForEveryWalletNeverShorteningIt) {
  const std::string disk = error(-32603, "storage error: the node's store could not be read");
  const struct {
    const char* method;
    state::Tree tree;
  } walks[] = {{"tesmir_getOpenInvoices", state::Tree::invoices},
               {"tesmir_getOpenCredits", state::Tree::credits},
               {"tesmir_getActiveDeposits", state::Tree::deposits},
               {"tesmir_getDepositsByWallet", state::Tree::deposits}};
  for (const auto& c : walks) {
    fail_reads_of(c.tree);
    EXPECT_EQ(call1(c.method, w), disk) << c.method;
    fail_reads_of(state::Tree::accounts);
    EXPECT_EQ(call1(c.method, w), disk) << c.method << " account";
  }
  heal();
  // One credit that does not decode fails every wallet's listing.
  plant(state::Tree::credits, filled32(0x10), view_of("not a credit"));
  for (const std::string* wallet : {&w, &x}) {
    const std::string r = call1("tesmir_getOpenCredits", *wallet);
    EXPECT_TRUE(r.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )")) << r;
  }
  // The deposits are read first: their fault comes before the wallet text's.
  plant(state::Tree::deposits, filled32(0x20), view_of("{\"not\":\"a deposit\"}"));
  const std::string r = call1("tesmir_getDepositsByWallet", "0");
  EXPECT_TRUE(r.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )")) << r;
}

TEST_F(RpcCreditListings, AListingThatCannotFitItsAnswerIsRefusedAsTooBigNotCut) {
  // Both of the wallet's open invoices, each with the comma after it.
  const std::size_t both = json::encode(invoice_view(invoice(0x01, kX, kW))).size() +
                           json::encode(invoice_view(invoice(0x06, kW, std::nullopt))).size() + 2;
  EXPECT_EQ(get_open_invoices(*db, w, both)->size(), 2u);
  const auto cut = get_open_invoices(*db, w, both - 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, -32008);
  EXPECT_EQ(cut.error().message, "Response is too big");
}

TEST_F(RpcCreditListings, AnEmptyKeyMatchesOnlyADepositThatStoresAnEmptyKey) {
  // A wallet without a single key has the empty key, which only an empty stored key equals.
  write([](state::StateDb& d) { return state::put_deposit(d, deposit(0x26, Bytes{}, kX)); });
  const std::string absent = filled_id(0x35).to_b58();
  EXPECT_EQ(call1("tesmir_getDepositsByWallet", absent), result(listed(&deposit_view, {deposit(0x26, Bytes{}, kX)})));
  EXPECT_EQ(call1("tesmir_getActiveDeposits", absent), result("[]"));
}

// ---- draw requests and the oracle cache

using RpcCreditDrawRequests = CreditReadsDb;

TEST_F(RpcCreditDrawRequests, EachRowTakesEveryMemberOfItsKindElseItsDefault) {
  EXPECT_EQ(call("tesmir_getPendingDrawRequests", "[]"), result(R"({"count":0,"requests":[]})"));
  const auto put = [&](std::string_view key, std::string_view value) {
    write([&](state::StateDb& d) { return state::put_pending_drawrequest(d, view_of(key), view_of(value)); });
  };
  put("a", R"({"amount_velkins":"5","auto_generated":"true","bond_wallet":7,"lock_until":-3,"queued_at":9})");
  put("b", R"({"amount_velkins":12,"auto_generated":true,"bond_wallet":"B","destination_wallet":"D","reason":"r"})");
  put("c", "not json");
  put(std::string_view("d\xff", 2), R"({"amount_velkins":-1})");
  const std::string defaults = R"("amount_velkins":0,"auto_generated":false,"bond_wallet":"","destination_wallet":"",)";
  EXPECT_EQ(call("tesmir_getPendingDrawRequests", "{\"anything\":1}"),
            result(R"({"count":4,"requests":[)"
                   R"({)" + defaults + R"("id":"a","lock_until":0,"queued_at":9,"reason":""},)"
                   R"({"amount_velkins":12,"auto_generated":true,"bond_wallet":"B","destination_wallet":"D","id":"b",)"
                   R"("lock_until":0,"queued_at":0,"reason":"r"},)"
                   R"({)" + defaults + R"("id":"c","lock_until":0,"queued_at":0,"reason":""},)"
                   R"({)" + defaults + "\"id\":\"d\xEF\xBF\xBD\"," + R"("lock_until":0,"queued_at":0,"reason":""}]})"));
  fail_reads_of(state::Tree::pending_drawrequests);
  EXPECT_EQ(call("tesmir_getPendingDrawRequests", "[]"), error(-32603, "storage error: the node's store could not be read"));
}

using RpcCreditOraclePrice = CreditReadsDb;

TEST_F(RpcCreditOraclePrice, TheCachedPairByItsExactTextAndAValueThatEndsAfterItsSource) {
  records::OracleCacheEntry e{"QV/USD", 1'250'000, 1'200'000, 1'789'040'000, "median", 1};
  Bytes bytes = wire::encode(e);
  plant(state::Tree::oracle_cache, view_of("QV/USD"), bytes);
  EXPECT_EQ(call1("tesmir_getOraclePrice", "QV/USD"),
            result(R"({"pair":"QV/USD","spot_price_micro":1250000,"seven_day_avg_micro":1200000,)"
                   R"("last_updated":1789040000,"source":"median"})"));
  EXPECT_EQ(call1("tesmir_getOraclePrice", "qv/usd"), result("null"));
  EXPECT_EQ(call1("tesmir_getOraclePrice", "QV/EUR"), result("null"));
  // The byte after the source must be there; its value and anything after it are not read.
  Bytes cut(bytes.begin(), bytes.end() - 1);
  plant(state::Tree::oracle_cache, view_of("CUT"), cut);
  const std::string refused = call1("tesmir_getOraclePrice", "CUT");
  EXPECT_TRUE(refused.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"serialization error: )"))
      << refused;
  cut.push_back(0xEE);
  cut.push_back(0x00);
  plant(state::Tree::oracle_cache, view_of("CUT"), cut);
  EXPECT_TRUE(call1("tesmir_getOraclePrice", "CUT").find(R"("source":"median"})") != std::string::npos);
  fail_reads_of(state::Tree::oracle_cache);
  EXPECT_EQ(call1("tesmir_getOraclePrice", "QV/USD"), error(-32603, "storage error: the node's store could not be read"));
}

}  // namespace credit_instrument_cases
}  // namespace
}  // namespace tesmir::rpc::test
