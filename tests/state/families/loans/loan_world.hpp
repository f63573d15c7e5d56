#pragma once
// The loan tests' world: the development genesis with the loan breakers cleared, signed
// transactions between funded development seats (the lender, the borrower and a third
// party) at a chain time the test moves forward, loan rules v1 closed (the genesis
// default) or opened by claiming slot 50, and readers of the documents the verbs leave.
#include <gtest/gtest.h>

#include <random>

#include "core/actions/all.hpp"
#include "core/json/value.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/planted_parents.hpp"
#include "state/engine/supply_check.hpp"
#include "state/engine/verb_table.hpp"
#include "state/families/loans/common.hpp"
#include "state/records/loans/loan_document.hpp"
#include "state/stores/loans/loan_records.hpp"
#include "state/supply.hpp"

namespace tesmir::engine::testing {

inline Bytes32 loan_id_of(std::uint8_t n) {
  Bytes32 b{};
  b[0] = 0x4C;
  b[1] = n;
  b[31] = 0x39;
  return b;
}

inline bool is_loan_family_verb(std::uint32_t o) { return (o >= 41 && o <= 65) || (o >= 88 && o <= 91); }

class LoanWorld : public ::testing::Test, public PlantedParents {
 protected:
  LoanWorld() : PlantedParents("loan jump") {}
  World w;
  Timestamp now = kGenesisTs + 100;
  Transaction last;

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 3u) << "three funded development seats are needed";
    for (std::uint32_t o = 0; o < ACTION_COUNT; ++o) {
      if (is_loan_family_verb(o)) {
        ASSERT_TRUE(w.db->remove_meta("verb_disabled:" + std::string(ACTION_VERB_NAMES[o])));
      }
    }
  }
  const DevKey& lender() const { return w.keys[0]; }
  const DevKey& borrower() const { return w.keys[1]; }
  const DevKey& third() const { return w.keys[2]; }

  // Loan rules v1 open from `t` on.
  void open_loan_rules(Timestamp t) {
    put_meta("reserved_activation_ts_50_claim", "\"loan_rules_v1\"");
    put_meta("reserved_activation_ts_50", std::to_string(t));
  }

  void jump(Timestamp t) { plant_vertex(w, t); }
  Result<void> send_at(const DevKey& from, std::vector<Action> actions, Timestamp at) {
    now = at;
    last = w.tx(from, std::move(actions), now, parents_for(w, now));
    last.sender_public_key = from.public_key;
    auto r = apply_transaction(*w.engine, last);
    if (r) follow_applied(last);
    return r;
  }
  Result<void> send(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    return send_at(from, std::move(actions), now + step);
  }
  void ok(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    auto r = send(from, std::move(actions), step);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string refused(const DevKey& from, std::vector<Action> actions, Timestamp step = 7) {
    auto r = send(from, std::move(actions), step);
    EXPECT_FALSE(r);
    return r ? std::string("(applied)") : r.error().message();
  }

  // A plain offer of `principal` velkins at a fixed rate, under the earlier rules' terms.
  LoanOffer offer(std::uint8_t n, u128 principal, std::uint32_t rate_bps = 0) const {
    LoanOffer o;
    o.loan_id = loan_id_of(n);
    o.lender_wallet = lender().id;
    o.borrower_wallet = borrower().id;
    o.principal_velkins = static_cast<std::uint64_t>(principal);
    o.interest_rate = interest_rate::Fixed{rate_bps};
    o.loan_type = loan_type::FixedSchedule{};
    o.payment_source_policy = payment_source_policy::Open{};
    o.maturity = MaturityMode::Perpetual;
    return o;
  }
  // A v1 offer with one payment of the whole principal due `after` seconds from now.
  LoanOffer v1_offer(std::uint8_t n, std::uint64_t principal_qv, Timestamp after = 1'000'000) const {
    LoanOffer o = offer(n, u128{principal_qv} * 1'000'000);
    o.maturity = MaturityMode::Scheduled;
    o.memo = std::string(records::kLoanTermsHeader) + "{\"payments\":[[" + std::to_string(now + after) + "," +
             std::to_string(principal_qv) + "]]}";
    return o;
  }
  static LoanAcceptance accept(std::uint8_t n) {
    LoanAcceptance a;
    a.loan_id = loan_id_of(n);
    a.age_confirmed = true;
    return a;
  }

  json::Value doc(std::uint8_t n) {
    auto raw = w.db->get(state::Tree::loans, loan_id_of(n));
    EXPECT_TRUE(raw && *raw) << "loan " << int(n);
    if (!raw || !*raw) return json::Value();
    auto d = records::parse_loan_document(**raw);
    EXPECT_TRUE(d);
    return d ? *d : json::Value();
  }
  std::string doc_text(std::uint8_t n) { return records::loan_document_text(doc(n)); }
  std::string status(std::uint8_t n) { return records::status_json_text(doc(n)); }
  void put_doc(std::uint8_t n, const json::Value& d) {
    ASSERT_TRUE(state::put_loan_bytes(*w.db, loan_id_of(n), records::loan_document_bytes(d)));
  }
  std::optional<json::Value> escrow(std::uint8_t n) {
    auto e = state::get_escrow_deposit(*w.db, loan_id_of(n));
    EXPECT_TRUE(e);
    return e ? *e : std::nullopt;
  }
  std::optional<std::string> meta(std::string_view key) {
    auto m = w.db->get_meta(key);
    if (!m || !*m) return std::nullopt;
    return std::string((*m)->begin(), (*m)->end());
  }
  void put_meta(std::string_view key, std::string_view value) {
    ASSERT_TRUE(w.db->put_meta(key, Bytes(value.begin(), value.end())));
  }
  Balance balance(const DevKey& k) const { return w.balance_of(k.id); }
  // A transaction of the third seat that touches no loan: the sweeps run at its time.
  void tick(Timestamp step) {
    SetReceivePolicy s;
    s.new_policy = 1;
    ok(third(), {Action(s)}, step);
  }
  void expect_supply_whole() {
    auto full = walk_supply_totals(*w.db);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->qv, TOTAL_SUPPLY_VELKINS);
  }
};

}  // namespace tesmir::engine::testing
