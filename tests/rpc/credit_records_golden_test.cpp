// The credit-instrument, ledger-entry and promise records written byte for byte, each built
// from the stored record it shows: member order, null for every absent option, whole QV as
// text beside decimal velkins, deposit QV as doubles that keep ".0", keys as the stored bytes
// in hexadecimal, summaries read as lossy UTF-8.
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "rpc/bodies/credit_forms.hpp"
#include "rpc/records/credit.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/instruments/invoice.hpp"
#include "state/records/instruments/ledger_entry.hpp"

namespace tesmir::rpc {
namespace {
namespace credit_golden_cases {

Bytes32 id_of(std::uint8_t b) {
  Bytes32 id;
  id.fill(b);
  return id;
}
std::string rep(const char* pair) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += pair;
  return s;
}
template <class T>
std::string written(const T& v) {
  std::string s;
  json::Writer w(s, json::Order::ValuesSorted);
  json::Codec<T>::write(w, v);
  return s;
}

const Bytes kIssuer{0x0a, 0xbc};
const Bytes kPayer{0xff, 0x00};

records::InvoiceRecord invoice(std::uint64_t amount) {
  records::InvoiceRecord r;
  r.invoice_id = id_of(0x11);
  r.issuer_pubkey = kIssuer;
  r.amount_velkins = amount;
  r.expiry = 5;
  r.created_at = 4;
  r.encrypted_memo = Bytes{1, 2};  // kept by the ledger, never shown
  return r;
}

TEST(RpcCreditRecords, InvoiceWithEveryOptionAbsentAndPresent) {
  EXPECT_EQ(written(invoice_view(invoice(1'999'999))),
            R"({"invoice_id":")" + rep("11") +
                R"(","issuer_pubkey":"0abc","payer_pubkey":null,"amount_velkins":"1999999","amount_qv":"1",)"
                R"("expiry":5,"status":"Open","created_at":4,"fulfilled_at":null})");
  records::InvoiceRecord r = invoice(2'500'000);
  r.payer_pubkey = kPayer;
  r.status = records::InvoiceStatus::Rejected;
  r.fulfilled_at = 9;
  EXPECT_EQ(written(invoice_view(r)),
            R"({"invoice_id":")" + rep("11") +
                R"(","issuer_pubkey":"0abc","payer_pubkey":"ff00","amount_velkins":"2500000","amount_qv":"2",)"
                R"("expiry":5,"status":"Rejected","created_at":4,"fulfilled_at":9})");
}

TEST(RpcCreditRecords, CreditWithEveryOptionAbsentAndPresentAndItsOwnStatusNames) {
  records::CreditRecord r;
  r.credit_id = id_of(0x22);
  r.grantor_pubkey = kIssuer;
  r.beneficiary_pubkey = kPayer;
  r.ceiling_velkins = 2'500'000;
  r.drawn_velkins = 1'999'999;
  r.expiry = 7;
  r.created_at = 3;
  const std::string head = R"({"credit_id":")" + rep("22") +
                           R"(","grantor_pubkey":"0abc","beneficiary_pubkey":"ff00","ceiling_velkins":"2500000",)"
                           R"("ceiling_qv":"2","per_draw_max_velkins":)";
  const std::string tail = R"(,"expiry":7,"drawn_velkins":"1999999","drawn_qv":"1","status":")";
  EXPECT_EQ(written(credit_view(r)), head + "null" + tail + R"(Open","created_at":3})");
  // The stored Exhausted line shows as "Closed"; a per-draw cap of zero is a cap.
  r.per_draw_max_velkins = 0;
  r.status = records::CreditStatus::Exhausted;
  EXPECT_EQ(written(credit_view(r)), head + R"("0")" + tail + R"(Closed","created_at":3})");
  r.per_draw_max_velkins = 500'000;
  r.status = records::CreditStatus::Revoked;
  EXPECT_EQ(written(credit_view(r)), head + R"("500000")" + tail + R"(Revoked","created_at":3})");
}

TEST(RpcCreditRecords, DepositAmountsAreNumbersAndItsQvDoublesKeepTheirPoint) {
  records::DepositRecord r;
  r.deposit_id = id_of(0x33);
  r.depositor_pubkey = kIssuer;
  r.obligor_pubkey = kPayer;
  r.rate_basis_points = 500;
  r.term_seconds = 86'400;
  r.compounding = "Daily";
  r.maturity_timestamp = 90;
  r.created_at = 4;
  struct Case {
    std::uint64_t principal, total;
    const char* principal_qv;
    const char* total_qv;
  };
  for (const Case& c : {Case{1'500'000, 1'000'000, "1.5", "1.0"}, Case{0, 2'000'000, "0.0", "2.0"},
                        Case{1, 1'000'001, "1e-6", "1.000001"}}) {
    r.principal_velkins = c.principal;
    r.total_due_velkins = c.total;
    EXPECT_EQ(written(deposit_view(r)),
              R"({"deposit_id":")" + rep("33") + R"(","depositor_pubkey":"0abc","obligor_pubkey":"ff00",)" +
                  R"("principal_velkins":)" + std::to_string(c.principal) + R"(,"principal_qv":)" + c.principal_qv +
                  R"(,"rate_basis_points":500,"term_seconds":86400,"compounding":"Daily","maturity_timestamp":90,)" +
                  R"("total_due_velkins":)" + std::to_string(c.total) + R"(,"total_due_qv":)" + c.total_qv +
                  R"(,"status":"Active","created_at":4,"settled_at":null})")
        << c.principal;
  }
  r.principal_velkins = 1'000'000;
  r.total_due_velkins = 1'000'000;
  r.status = records::DepositStatus::Settled;
  r.settled_at = 77;
  const std::string text = written(deposit_view(r));
  EXPECT_NE(text.find(R"("principal_qv":1.0,)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("status":"Settled","created_at":4,"settled_at":77})")) << text;
}

TEST(RpcCreditRecords, LedgerEntryReadsItsSummaryAsLossyUtf8) {
  records::LedgerEntryRecord e;
  e.entry_id = id_of(0x44);
  e.author_pubkey = kIssuer;
  e.mandate_id = id_of(0x01);  // kept, never shown
  e.entry_type = "Milestone";
  e.content_hash = id_of(0x55);
  e.content_summary = Bytes{'a', 0xff, 'b', 0xe2, 0x82, '"'};  // a lone byte, a cut sequence, a quote
  e.timestamp = 1'789'040'100;
  EXPECT_EQ(written(ledger_entry_view(e)),
            R"({"entry_id":")" + rep("44") + R"(","author_pubkey":"0abc","promise_id":null,"entry_type":"Milestone",)" +
                R"("content_hash":")" + rep("55") + R"(","content_summary":"a)" + "\xEF\xBF\xBD" + "b" +
                "\xEF\xBF\xBD" + R"(\"","timestamp":1789040100})");
  e.promise_id = id_of(0x66);
  e.content_summary = {};
  EXPECT_EQ(written(ledger_entry_view(e)),
            R"({"entry_id":")" + rep("44") + R"(","author_pubkey":"0abc","promise_id":")" + rep("66") +
                R"(","entry_type":"Milestone","content_hash":")" + rep("55") +
                R"(","content_summary":"","timestamp":1789040100})");
}

TEST(RpcCreditRecords, PromiseChainKeepsBothAnchorMembersAsNullUntilAnchored) {
  records::PromiseChainRecord c;
  c.promise_id = id_of(0x77);
  c.created_at = 12;
  EXPECT_EQ(written(promise_chain_view(c)), R"({"promise_id":")" + rep("77") +
                                                R"(","entry_count":0,"last_anchor_hash":null,"last_anchor_at":null,)"
                                                R"("created_at":12})");
  c.entry_ids = {id_of(1), id_of(2), id_of(1)};
  c.last_anchor_hash = id_of(0xab);
  c.last_anchor_at = 99;
  EXPECT_EQ(written(promise_chain_view(c)), R"({"promise_id":")" + rep("77") + R"(","entry_count":3,"last_anchor_hash":")" +
                                                rep("ab") + R"(","last_anchor_at":99,"created_at":12})");
}

TEST(RpcCreditRecords, ConditionalPaymentCountsTheAttestationsOfTheRoundInProgress) {
  records::ConditionalRecord c;
  c.type_v_id = id_of(0x88);
  c.sender_pubkey = kIssuer;
  c.recipient_pubkey = kPayer;
  c.amount_velkins = 1'000'000;
  c.attestor_pubkeys = {Bytes{1}, Bytes{2}, Bytes{3}, Bytes{4}};  // named, not received
  c.attestations = {{Bytes{1}, 10}, {Bytes{2}, 11}, {Bytes{3}, 12}};
  c.min_attestors = 2;
  c.valid_until = 500;
  c.fallback = "Return";
  c.status = records::ConditionalStatus::PartiallyReleased;
  c.created_at = 6;
  EXPECT_EQ(written(conditional_payment_view(c)),
            R"({"type_v_id":")" + rep("88") +
                R"(","sender_pubkey":"0abc","recipient_pubkey":"ff00","amount_velkins":"1000000","amount_qv":"1",)"
                R"("min_attestors":2,"attestations_received":3,"valid_until":500,"fallback":"Return",)"
                R"("status":"PartiallyReleased","created_at":6})");
}

TEST(RpcCreditRecords, TheRecordsTheMethodsWriteThemselves) {
  RpcDrawRequests draws;
  draws.requests.push_back(RpcDrawRequest{5, true, "b", "d", "req-1", 6, 7, "r"});
  draws.count = 1;
  EXPECT_EQ(written(draws), R"({"count":1,"requests":[{"amount_velkins":5,"auto_generated":true,"bond_wallet":"b",)"
                            R"("destination_wallet":"d","id":"req-1","lock_until":6,"queued_at":7,"reason":"r"}]})");
  EXPECT_EQ(written(RpcDrawRequests{}), R"({"count":0,"requests":[]})");
  EXPECT_EQ(written(RpcOraclePrice{"QV/USD", 1'250'000, 1'200'000, 9, "median"}),
            R"({"pair":"QV/USD","spot_price_micro":1250000,"seven_day_avg_micro":1200000,"last_updated":9,)"
            R"("source":"median"})");
  EXPECT_EQ(written(RpcPromiseTrigger{"ab", 1, "heir", 2, 3, 4}),
            R"({"lock_id":"ab","trigger_fired_at":1,"package_routed_to":"heir","activation_deposit_velkins":2,)"
            R"("remaining_velkins":3,"expiry_at":4})");
  EXPECT_EQ(written(RpcAxiomConsent{"l", "grantor", "w", "h", 5}),
            R"({"lock_id":"l","party_type":"grantor","party_wallet":"w","axiom_hash":"h","consented_at":5})");
  RpcVerifiedIdentity v;
  v.wallet = "W";
  v.issuer_wallet = "0abc";
  v.entry_id = json::Hex32{id_of(0x99)};
  v.issued_at = 8;
  v.verified = true;
  EXPECT_EQ(written(v), R"({"wallet":"W","issuer_wallet":"0abc","display_name":"","badge_code":"","badge_color":null,)"
                        R"("verified":true,"entry_id":")" +
                            rep("99") + R"(","issued_at":8,"expires_at":null,"issuer_notes":null})");
  v.badge_color = "gold";
  v.expires_at = 10;
  v.issuer_notes = "n";
  EXPECT_TRUE(written(v).ends_with(R"(,"issued_at":8,"expires_at":10,"issuer_notes":"n"})")) << written(v);

  RpcReserveCapacity c;
  c.warning_level = "GREEN";
  EXPECT_EQ(written(c), R"({"active_grant_count":0,"active_grants":[],"available_capacity_qv":0,"qvgc_balance_qv":0,)"
                        R"("qvgc_wallet":"","reserve_ratio":0.0,"total_granted_obligations_qv":0,"warning_level":"GREEN"})");
  c.active_grants.push_back(*json::parse(R"({"status":"Active","a":[{"z":1,"b":2}]})"));
  c.active_grant_count = 1;
  c.reserve_ratio = -1.0;
  EXPECT_EQ(written(c), R"({"active_grant_count":1,"active_grants":[{"a":[{"b":2,"z":1}],"status":"Active"}],)"
                        R"("available_capacity_qv":0,"qvgc_balance_qv":0,"qvgc_wallet":"","reserve_ratio":-1.0,)"
                        R"("total_granted_obligations_qv":0,"warning_level":"GREEN"})");
}

}  // namespace credit_golden_cases
}  // namespace
}  // namespace tesmir::rpc
