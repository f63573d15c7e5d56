// The obligation reads of loan documents through the method frame: who holds an obligation,
// its status and tranches, the obligations of an owner, the transfer history and the yield
// inputs, over documents planted as the store holds them.
#include "rpc/loan_reads_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc::test {
namespace {
namespace loan_obligation_cases {

using namespace loan_fixture;

std::string hex(const Bytes32& id) { return crypto::hex_encode(id); }
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using RpcLoansObligations = LoanReadsDb;
using RpcLoansObligationInputs = LoanReadsDb;

TEST_F(RpcLoansObligations, TheOwnerOfEachDocumentAndTheOwnersListing) {
  struct Case {
    std::string document;
    std::string owner;
  };
  const Case cases[] = {
      {R"({"current_owner":"Holder","lender_wallet":"Lender"})", "Holder"},
      {R"({"lender_wallet":"Lender"})", "Lender"},
      {R"({"current_owner":null,"lender_wallet":"Lender"})", ""},  // present: no fall-back
      {R"({"current_owner":5,"lender_wallet":"Lender"})", ""},
      {R"({"lender_wallet":["Lender"]})", ""},
      {R"({"borrower_wallet":"Lender"})", ""},
      {R"(["current_owner","Holder"])", ""},
  };
  std::uint8_t n = 0xA0;  // ids with letters, to show the case of what is echoed and listed
  for (const Case& k : cases) {
    plant(state::Tree::loans, filled(++n), k.document);
    const std::string id = upper(hex(filled(n)));
    EXPECT_EQ(call1("tesmir_getObligationOwner", id),
              result(R"({"current_owner":)" + json::encode(k.owner) + R"(,"obligation_id":")" + id + "\"}"))
        << k.document;
  }
  // Two rows that are not JSON are passed over by the listing and refused by the point reads.
  plant(state::Tree::loans, filled(0x30), "{broken");
  plant(state::Tree::loans, filled(0x31), "");
  plant(state::Tree::loans, filled(0xC2), R"({"current_owner":"Holder"})");
  for (std::uint8_t b : {0x30, 0x31})
    for (const char* m : {"tesmir_getObligationOwner", "tesmir_getObligationStatus", "tesmir_getTranches",
                          "tesmir_getTransferHistory", "tesmir_getYieldInputs"})
      EXPECT_EQ(call1(m, hex(filled(b))), error(-32603, "Deserialization error")) << m;

  EXPECT_EQ(call1("tesmir_getObligationsByOwner", "Holder"),
            result(R"({"count":2,"obligation_ids":[")" + hex(filled(0xA1)) + "\",\"" + hex(filled(0xC2)) +
                   R"("],"wallet":"Holder"})"));
  // The empty text names every document that names no owner.
  std::string none = "[";
  for (std::uint8_t b = 0xA3; b <= 0xA7; ++b) none += std::string(b > 0xA3 ? "," : "") + "\"" + hex(filled(b)) + "\"";
  EXPECT_EQ(call("tesmir_getObligationsByOwner", R"({"wallet":""})"),
            result(R"({"count":5,"obligation_ids":)" + none + R"(],"wallet":""})"));
  EXPECT_EQ(call1("tesmir_getObligationsByOwner", "holder"),
            result(R"({"count":0,"obligation_ids":[],"wallet":"holder"})"));
  fail_reads_of(state::Tree::loans);
  EXPECT_EQ(call1("tesmir_getObligationsByOwner", "Holder"), error(-32603, "storage error: the node's store could not be read"));
}

TEST_F(RpcLoansObligations, StatusAndTranchesReadTheirMembersByKind) {
  struct Case {
    std::string members;
    std::string status;    // the status answer after `current_owner` and `obligation_id`
    std::string tranches;  // `tranche_count` and `tranched` of the tranche summary
  };
  const Case cases[] = {
      {"", R"("retired_fraction":0.0,"status":"Active","tranche_count":0,"transferable":"Free")",
       R"("tranche_count":0,"tranched":false)"},
      {R"("retirement_status":"PartiallyRetired","retired_fraction":1,"tranche_count":7,"tranched":true,)"
       R"("transferable":{"Restricted":{"to":["a","b"],"after":3}})",
       R"("retired_fraction":1.0,"status":"PartiallyRetired","tranche_count":7,)"
       R"("transferable":{"Restricted":{"after":3,"to":["a","b"]}})",
       R"("tranche_count":7,"tranched":true)"},
      {R"("tranche_count":4294967296,"tranched":"true","retired_fraction":-2)",
       R"("retired_fraction":-2.0,"status":"Active","tranche_count":0,"transferable":"Free")",
       R"("tranche_count":4294967296,"tranched":false)"},
      {R"("tranche_count":-1,"retirement_status":5,"transferable":null,"retired_fraction":"0.5")",
       R"("retired_fraction":0.0,"status":"Active","tranche_count":0,"transferable":null)",
       R"("tranche_count":0,"tranched":false)"},
      {R"("tranche_count":2.5,"retired_fraction":0.25,"tranched":1)",
       R"("retired_fraction":0.25,"status":"Active","tranche_count":0,"transferable":"Free")",
       R"("tranche_count":0,"tranched":false)"},
      {R"("tranche_count":"3")", R"("retired_fraction":0.0,"status":"Active","tranche_count":0,"transferable":"Free")",
       R"("tranche_count":0,"tranched":false)"},
  };
  std::uint8_t n = 0;
  for (const Case& k : cases) {
    plant(state::Tree::loans, filled(++n), R"({"lender_wallet":"L")" + (k.members.empty() ? "" : "," + k.members) + "}");
    const std::string id = upper(hex(filled(n)));
    const std::string tranches = k.status.substr(k.status.find("\"tranche_count\":") + 16);
    const std::string count = tranches.substr(0, tranches.find(','));
    EXPECT_EQ(call1("tesmir_getObligationStatus", id),
              result(R"({"active_tranches":)" + count + R"(,"current_owner":"L","obligation_id":")" + id + "\"," +
                     k.status + "}"))
        << k.members;
    EXPECT_EQ(call("tesmir_getTranches", R"({"parentObligationId":")" + id + "\"}"),
              result(R"({"parent_obligation_id":")" + id + "\"," + k.tranches + "}"))
        << k.members;
  }
}

TEST_F(RpcLoansObligations, IdsMissingObligationsAndTheTransferHistory) {
  for (const char* m : {"tesmir_getObligationOwner", "tesmir_getObligationStatus", "tesmir_getTranches",
                        "tesmir_getTransferHistory", "tesmir_getYieldInputs"}) {
    EXPECT_EQ(call1(m, std::string(63, 'a')), error(-32602, "Invalid hex")) << m;
    EXPECT_EQ(call1(m, std::string(62, 'a')), error(-32602, "Expected 32 bytes")) << m;
    EXPECT_EQ(call1(m, hex(filled(0xEE))), error(-32603, "Obligation not found")) << m;
  }
  struct Case {
    std::string document;
    std::string history;
  };
  const Case cases[] = {
      {R"({"lender_wallet":"L"})", "[]"},
      {R"({"transfer_history":null})", "null"},
      {R"({"transfer_history":{"z":1,"a":[{"to":"x","at":2}]}})", R"({"a":[{"at":2,"to":"x"}],"z":1})"},
      {R"({"transfer_history":"moved"})", R"("moved")"},
      {"[1]", "[]"},
  };
  std::uint8_t n = 0;
  for (const Case& k : cases) {
    plant(state::Tree::loans, filled(++n), k.document);
    const std::string id = upper(hex(filled(n)));
    EXPECT_EQ(call("tesmir_getTransferHistory", R"({"obligationId":")" + id + "\"}"),
              result(R"({"obligation_id":")" + id + R"(","transfer_history":)" + k.history + "}"))
        << k.document;
  }
}

TEST_F(RpcLoansObligationInputs, PublicTermsOnlyWhenTheTextIsExactlyPublic) {
  const std::string terms = R"("interest_rate":{"Fixed":500},"term_seconds":86400,"payment_schedule":"monthly")";
  struct Case {
    std::string document;
    std::string answer;  // after `obligation_id`, which the test writes
  };
  const std::string private_form = R"("payment_schedule":null,"retired_fraction":0.0,"retirement_status":"Active",)"
                                   R"("term_seconds":null,"terms_visibility":"Private","transfer_history_count":0})";
  const Case cases[] = {
      {R"({"terms_visibility":"Public","lender_wallet":"L","retired_fraction":1,"transfer_history":[1,2,3],)" + terms + "}",
       R"({"current_owner":"L","interest_rate":{"Fixed":500},"obligation_id":"ID","payment_schedule":"monthly",)"
       R"("retired_fraction":1.0,"retirement_status":"Active","term_seconds":86400,"terms_visibility":"Public",)"
       R"("transfer_history_count":3})"},
      {R"({"terms_visibility":"public","current_owner":"H","retirement_status":"FullyRetired",)" + terms + "}",
       R"({"current_owner":"H","interest_rate":null,"obligation_id":"ID","payment_schedule":null,"retired_fraction":0.0,)"
       R"("retirement_status":"FullyRetired","term_seconds":null,"terms_visibility":"Private","transfer_history_count":0})"},
      {R"({"terms_visibility":"Public","interest_rate":"7%","term_seconds":-1,"payment_schedule":3})",
       R"({"current_owner":"","interest_rate":"7%","obligation_id":"ID","payment_schedule":null,"retired_fraction":0.0,)"
       R"("retirement_status":"Active","term_seconds":null,"terms_visibility":"Public","transfer_history_count":0})"},
      {R"([{"terms_visibility":"Public"}])",
       R"({"current_owner":"","interest_rate":null,"obligation_id":"ID",)" + private_form},
  };
  std::uint8_t n = 0;
  for (const Case& k : cases) {
    plant(state::Tree::loans, filled(++n), k.document);
    const std::string id = upper(hex(filled(n)));
    std::string expected = k.answer;
    expected.replace(expected.find("\"ID\""), 4, "\"" + id + "\"");
    EXPECT_EQ(call1("tesmir_getYieldInputs", id), result(expected)) << k.document;
  }
}

}  // namespace loan_obligation_cases
}  // namespace
}  // namespace tesmir::rpc::test
