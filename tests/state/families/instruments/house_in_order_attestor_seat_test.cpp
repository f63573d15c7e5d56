// The wallets the seats name declare an attestor group failed, with each seat holding what its
// writers leave there: the development genesis seal for both seats, SetGovernanceAuthority for
// the governance seat after a rotation. No value is planted by hand; each seat's text is
// checked to be the bare Base58 form those writers produce before it is relied on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/actions/authority.hpp"
#include "core/actions/instruments.hpp"
#include "state/db_trees.hpp"
#include "state/engine/governance_fixture.hpp"

namespace tesmir::engine::testing {
namespace house_in_order_attestor_seat_cases {
namespace {

constexpr std::string_view kRefusedSeat = "operation not permitted under current auth policy";

Action declare_failure(const std::string& group, const DevKey& as) {
  return Action(DeclareAttestorFailureAction{group, as.id.to_b58(), "Dissolution", Bytes{9}, "gone"});
}

class HouseInOrderAttestorSeat : public ::testing::Test {
 protected:
  // `holder` funded, and its key taken up by its first transaction of its own, as a wallet
  // opened by receipt takes it on a running chain.
  void open_account(const DevKey& holder) {
    if (!w.db->get_account(holder.id).value_or(std::nullopt)) {
      auto r = w.run(w.keys.at(0), {transfer(holder.id, 10'000'000)}, w.next());
      ASSERT_TRUE(r) << message_of(r);
    }
  }
  Result<void> from(const DevKey& holder, const std::string& group) {
    Transaction t = w.tx(holder, {declare_failure(group, holder)}, w.next());
    t.sender_public_key = holder.public_key;
    w.sign(t, holder);
    auto r = apply_transaction(*w.engine, t);
    if (r) w.expect_root_recomputes();
    return r;
  }
  bool declared(const std::string& group) const {
    const std::string_view g = group;
    return w.db->get(state::Tree::attestor_failures, std::span(reinterpret_cast<const std::uint8_t*>(g.data()), g.size()))
        .value()
        .has_value();
  }

  GovWorld w;
};

TEST_F(HouseInOrderAttestorSeat, EachWalletTheGenesisSealSeatsDeclares) {
  int n = 0;
  for (const char* seat : {"governance_wallet", "qvgc_bond_wallet"}) {
    const DevKey holder = seat_key(seat);
    // The seal wrote the seat as the manifest holds it: the bare Base58 text, no JSON quotes.
    ASSERT_EQ(w.meta(seat), holder.id.to_b58()) << seat;
    open_account(holder);
    const std::string group = "sealed-" + std::to_string(++n);
    auto r = from(holder, group);
    EXPECT_TRUE(r) << seat << ": " << message_of(r);
    EXPECT_TRUE(declared(group)) << seat;
  }
  // A wallet no seat names is still refused.
  EXPECT_EQ(message_of(from(w.keys.at(1), "unseated")), kRefusedSeat);
  EXPECT_FALSE(declared("unseated"));
}

TEST_F(HouseInOrderAttestorSeat, TheWalletSetGovernanceAuthoritySeatsDeclaresAndTheOldOneNoLonger) {
  const DevKey next = w.keys.at(1);
  ASSERT_NE(next.id, w.gov.id);
  ASSERT_FALSE(w.meta("governance_wallet") == next.id.to_b58());
  // The dev genesis keeps the rotation behind a breaker; governance opens it.
  w.put("verb_disabled:SetGovernanceAuthority", std::nullopt);
  auto rotated = w.gov_run(Action(SetGovernanceAuthority{next.id.to_b58()}));
  ASSERT_TRUE(rotated) << message_of(rotated);
  ASSERT_EQ(w.meta("governance_wallet"), next.id.to_b58()) << "the rotation writes the bare Base58 text";

  auto r = from(next, "rotated");
  EXPECT_TRUE(r) << message_of(r);
  EXPECT_TRUE(declared("rotated"));
  EXPECT_EQ(message_of(from(w.gov, "former")), kRefusedSeat);
  EXPECT_FALSE(declared("former"));
}

}  // namespace
}  // namespace house_in_order_attestor_seat_cases
}  // namespace tesmir::engine::testing
