#pragma once
// A scratch state database for the dispatch, gate and verb tests, with the few meta values
// and accounts those tests set up.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/wire_fixtures.hpp"
#include "state/db.hpp"
#include "state/db_test_util.hpp"
#include "state/records/account.hpp"

namespace tesmir::engine::testing {

using tesmir::test::acct;
using tesmir::test::b32;

struct DispatchDb : ::testing::Test {
  // In memory: these tests are of the verbs and the frame, not of the disk, and a store on a
  // disk would spend most of each test's time waiting on the syncs of its opens and commits.
  state::dbtest::TempDir dir{::tesmir::test::kMemoryBacked, "dispatch-test"};
  std::unique_ptr<state::StateDb> db = state::dbtest::open_ok(dir.path);

  void meta(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db->put_meta(key, state::dbtest::v(value)).has_value());
  }
  void meta_bytes(std::string_view key, const Bytes& value) { ASSERT_TRUE(db->put_meta(key, value).has_value()); }
  void drop_meta(std::string_view key) { ASSERT_TRUE(db->remove_meta(key).has_value()); }
  // Claims `slot` for `purpose` and sets its value.
  void slot(std::string_view slot, std::string_view purpose, std::uint64_t value) {
    meta(std::string(slot) + "_claim", "\"" + std::string(purpose) + "\"");
    meta(slot, std::to_string(value));
  }
  records::Account account(std::uint8_t fill, Balance balance = 0) {
    records::Account a;
    a.account_id = acct(fill);
    a.balance = balance;
    a.auth_policy = auth_policy::SingleSig{Bytes(1312, fill)};
    return a;
  }
  void store(const records::Account& a) { ASSERT_TRUE(db->put_account(a).has_value()); }
  std::optional<records::Account> load(const AccountId& id) {
    auto a = db->get_account(id);
    EXPECT_TRUE(a.has_value());
    return a ? *a : std::nullopt;
  }
};

inline std::string text(const TesmirError& e) { return e.message(); }

}  // namespace tesmir::engine::testing
