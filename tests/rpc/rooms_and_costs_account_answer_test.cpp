// getAccount's answer is the same, byte for byte, whether the store answered the account's row
// from the rows it keeps or read it from its trees: for accounts of every shape, and for each
// again after it is rewritten with another shape.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/random_value.hpp"
#include "crypto/blake3.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/reads_fixture.hpp"
#include "state/db_trees.hpp"

namespace tesmir::rpc {
namespace {

class RoomsAndCostsAccountAnswer : public test::ReadsDb {
 protected:
  // The body's answer as the frame writes it: the result's text, or the error's code and text.
  std::string answer(const AccountId& id) {
    const auto r = get_account(*db, id);
    if (!r) return "error " + std::to_string(r.error().code) + " " + r.error().message;
    return *r ? json::encode(**r) : "null";
  }
  // A read at a pinned snapshot goes to the store's trees and keeps nothing.
  std::string stored_answer(const AccountId& id) {
    const auto pin = db->pin_snapshot();
    return answer(id);
  }
  std::uint64_t kept_answers() const { return db->block_cache(state::Tree::accounts).row_cache_answers; }

  // Random fields and variants; every other one holding its own key, of the real size or another.
  records::Account shape(tesmir::test::Rng& rng, std::mt19937_64& g, const AccountId* id, std::size_t i) {
    auto a = tesmir::test::random_value<records::Account>(rng);
    if (i % 2 == 0) {
      Bytes key(i % 4 == 0 ? 1312 : g() % 40);
      for (auto& b : key) b = static_cast<std::uint8_t>(g());
      a.account_id = AccountId{crypto::blake3(key)};
      a.auth_policy = auth_policy::SingleSig{std::move(key)};
    }
    if (id) a.account_id = *id;
    return a;
  }
};

TEST_F(RoomsAndCostsAccountAnswer, TheKeptRowsAnswerIsTheStoredRowsByteForByte) {
  tesmir::test::Rng rng(120);
  std::mt19937_64 g(120);
  std::vector<AccountId> ids;
  for (std::size_t i = 0; i < 200; ++i) {
    const records::Account a = shape(rng, g, nullptr, i);
    ASSERT_TRUE(state::raw_store(*db).insert(state::Tree::accounts, a.account_id.bytes, records::encode_account(a)));
    ids.push_back(a.account_id);
  }
  std::size_t shown_keys = 0, refused = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string stored = stored_answer(ids[i]);
      const std::string first = answer(ids[i]);
      const std::uint64_t before = kept_answers();
      EXPECT_EQ(first, stored) << "pass " << pass << " account " << i;
      EXPECT_EQ(answer(ids[i]), stored) << "pass " << pass << " account " << i << ", from the kept row";
      EXPECT_EQ(kept_answers(), before + 1) << "pass " << pass << " account " << i;
      if (pass == 0) {
        shown_keys += stored.find("\"public_key\":\"") != std::string::npos;
        refused += stored.starts_with("error");
      }
    }
    // Every account rewritten with another shape under its id: the next answers are the new rows'.
    if (pass == 0)
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const records::Account a = shape(rng, g, &ids[i], i + 1);
        ASSERT_TRUE(db->put_account_raw(ids[i].bytes, records::encode_account(a)));
      }
  }
  // The shapes include keys shown and answers the view refuses (their figures overflow).
  EXPECT_GT(shown_keys, 0u);
  EXPECT_LT(refused, ids.size());
}

}  // namespace
}  // namespace tesmir::rpc
