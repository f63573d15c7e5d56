#pragma once
// The loan world with the servicing verbs open: the charge-off, forbearance and servicer,
// friendly-loan, authority-grant and obligation ordinals have their genesis breakers
// cleared, and helpers plant the records a case starts from.
#include "state/db_trees.hpp"
#include "state/engine/services.hpp"
#include "state/families/loans/loan_world.hpp"
#include "state/stores/loans/friendly_loans.hpp"

namespace tesmir::engine::testing {

inline bool is_servicing_verb(std::uint32_t o) {
  return (o >= 66 && o <= 73) || (o >= 81 && o <= 85) || o == 87 || (o >= 140 && o <= 142);
}

class LoanServiceWorld : public LoanWorld {
 protected:
  void SetUp() override {
    LoanWorld::SetUp();
    for (std::uint32_t o = 0; o < ACTION_COUNT; ++o) {
      if (is_servicing_verb(o)) {
        ASSERT_TRUE(w.db->remove_meta("verb_disabled:" + std::string(ACTION_VERB_NAMES[o])));
      }
    }
  }
  // A transaction's action that touches no loan.
  static Action idle() {
    SetReceivePolicy s;
    s.new_policy = 1;
    return Action(s);
  }
  // A friendly loan written as it stands, the supply tracker told to read it again.
  void plant_friendly(const records::FriendlyLoanRecord& r) {
    ASSERT_TRUE(state::put_friendly_loan(*w.db, r));
    w.engine->supply_tracker.forget();
  }
  records::FriendlyLoanRecord friendly(const Bytes32& id) {
    auto r = state::get_friendly_loan(*w.db, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : records::FriendlyLoanRecord{};
  }
  // An account whose single key is all zero bytes: it can never spend.
  AccountId plant_unspendable(std::uint8_t n) {
    records::Account a = account_opened_by_receipt(AccountId{});
    a.account_id.bytes.fill(n);
    a.auth_policy = auth_policy::SingleSig{Bytes(1'312, 0)};
    EXPECT_TRUE(w.db->put_account(a));
    w.engine->supply_tracker.forget();
    return a.account_id;
  }
  void put_doc_id(const Bytes32& id, std::string_view text) {
    auto d = json::parse(text);
    ASSERT_TRUE(d) << text;
    ASSERT_TRUE(state::put_loan_bytes(*w.db, id, records::loan_document_bytes(*d)));
  }
  json::Value doc_id(const Bytes32& id) {
    auto raw = w.db->get(state::Tree::loans, id);
    EXPECT_TRUE(raw && *raw);
    if (!raw || !*raw) return json::Value();
    return records::parse_loan_document(**raw).value_or(json::Value());
  }
};

}  // namespace tesmir::engine::testing
