// Dormancy, succession and inheritance directives against a scratch store: the windows, the
// shares of a full and a short estate, the directive's validation order and versioning, and
// the reclaim of a parked residue.
#include <gtest/gtest.h>

#include "core/actions/succession.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/succession/inheritance.hpp"
#include "state/records/offers/offer_markers.hpp"
#include "state/stores/succession/inheritance_directives.hpp"

namespace tesmir::engine {
namespace {

using testing::acct;
using testing::b32;
using testing::text;

constexpr Timestamp kSuccessionTs = 1789040036 + 5000;
constexpr std::uint64_t kToday = static_cast<std::uint64_t>(kSuccessionTs) / 86'400;

using Bequests = std::vector<std::tuple<AccountId, std::uint64_t>>;

struct Estates : testing::DispatchDb {
  testing::VerbRig rig{*db};
  const TxId tx_id{b32(0xAB)};
  records::Account caller = account(0x42);  // sends the verbs that act on another account

  template <class A>
  Result<void> run_at(records::Account& sender, const A& action, Timestamp at) {
    return rig.run(sender, Action(action), VerbSite{tx_id, 0, at, at});
  }
  template <class A>
  Result<void> run(records::Account& sender, const A& action) {
    return run_at(sender, action, kSuccessionTs);
  }

  records::Account silent(std::uint8_t fill, Balance balance, std::uint64_t days) {
    records::Account a = account(fill, balance);
    a.last_active_epoch = kToday - days;
    store(a);
    return a;
  }
  Bytes32 directive(std::uint8_t owner, const Bequests& bequests, std::uint8_t residuary) {
    records::Account me = account(owner);
    auto r = run_at(me, SetInheritanceDirective{bequests, acct(residuary), false}, kSuccessionTs);
    EXPECT_TRUE(r.has_value()) << (r ? "" : text(r.error()));
    auto d = state::get_inheritance_directive(*db, acct(owner));
    return d && *d ? (*d)->directive_hash : Bytes32{};
  }
  // The directive stored for an owner; a store error fails the test and reads as none.
  std::optional<records::InheritanceDirective> stored_directive(std::uint8_t owner) {
    auto d = state::get_inheritance_directive(*db, acct(owner));
    if (!d) {
      ADD_FAILURE() << d.error();
      return std::nullopt;
    }
    return *d;
  }
  Result<void> execute(std::uint8_t estate, const Bytes32& hash) {
    return run(caller, ExecuteSuccession{acct(estate), hash});
  }
  std::vector<Balance> shares() {
    std::vector<Balance> out;
    for (const auto& o : rig.offers()) out.push_back(o.amount_velkins);
    return out;
  }
};

TEST_F(Estates, DormancyWindows) {
  EXPECT_EQ(run(caller, TriggerDormancy{acct(2), 3}).error(),
            TesmirError::InvalidDormancyTier(3));  // before any read: the account does not exist
  EXPECT_EQ(run(caller, TriggerDormancy{acct(2), 0}).error(),
            TesmirError::UnknownAccount(ErrorText(acct(2).to_b58())));
  silent(3, 0, 30);
  EXPECT_TRUE(run(caller, TriggerDormancy{acct(3), 0}).has_value());
  EXPECT_EQ(run(caller, TriggerDormancy{acct(3), 1}).error(),
            TesmirError::AccountNotDormant(kToday - 30, kToday, 365));
  silent(4, 0, 29);
  EXPECT_EQ(run(caller, TriggerDormancy{acct(4), 0}).error(),
            TesmirError::AccountNotDormant(kToday - 29, kToday, 30));
  records::Account never = account(5);
  store(never);
  EXPECT_EQ(run(caller, TriggerDormancy{acct(5), 2}).error(),
            TesmirError::AccountNeverActive(kToday, 36'500));
}

TEST_F(Estates, AFullEstatePaysEveryBequestAndTheResidue) {
  silent(1, 1'000, 400);
  const Bytes32 hash = directive(1, {{acct(2), 100}, {acct(3), 200}}, 4);
  ASSERT_TRUE(execute(1, hash).has_value());
  EXPECT_EQ(shares(), (std::vector<Balance>{100, 200, 700}));
  EXPECT_EQ(rig.offers()[0].offer_id, derived_id(hash, "bequest", 0));
  EXPECT_EQ(rig.offers()[2].offer_id, derived_id(hash, "residuary"));
  EXPECT_EQ(rig.offers()[2].recipient, acct(4));
  auto marker_text = db->get_meta(records::succession_marker_key(derived_id(hash, "residuary")));
  ASSERT_TRUE(marker_text && *marker_text);
  auto marker = records::SuccessionOfferMeta::from_json(**marker_text);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->offer_type, records::SuccessionOfferType::Residuary);
  EXPECT_EQ(marker->estate_account, acct(1).bytes);
  EXPECT_EQ(marker->residuary_beneficiary, acct(4).bytes);
  auto ints = [](std::uint8_t fill) {
    std::string out = "[";
    for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(fill);
    return out + "]";
  };
  EXPECT_EQ(marker->to_json(),
            "{\"estate_account\":" + ints(1) + ",\"offer_type\":\"Residuary\",\"residuary_beneficiary\":" + ints(4) + "}");
  // Beneficiaries opened, the estate emptied and staged last.
  ASSERT_EQ(rig.staged().size(), 4u);
  EXPECT_EQ(rig.staged()[0].balance, 0u);
  EXPECT_EQ(rig.staged().back().account_id, acct(1));
  EXPECT_EQ(rig.staged().back().balance, 0u);
  EXPECT_FALSE(stored_directive(1));
  auto residual = db->get_meta("eternal_residual_balance");
  ASSERT_TRUE(residual) << residual.error();
  EXPECT_FALSE(*residual);
}

TEST_F(Estates, ShortAndExactEstates) {
  struct Case {
    const char* name;
    Balance balance;
    Bequests bequests;
    std::vector<Balance> shares;
    std::optional<std::string> residual;
  };
  const std::vector<Case> cases = {
      {"exact: no residue", 300, {{acct(2), 100}, {acct(3), 200}}, {100, 200}, std::nullopt},
      {"abated", 100, {{acct(2), 100}, {acct(3), 200}, {acct(5), 300}}, {16, 33, 50}, "1"},
      {"a share rounding to nothing", 10, {{acct(2), 1}, {acct(3), 999}}, {9}, "1"},
      {"no bequests", 77, {}, {77}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.next_transaction();
    drop_meta("eternal_residual_balance");
    silent(1, c.balance, 365);
    const Bytes32 hash = directive(1, c.bequests, 4);
    ASSERT_TRUE(execute(1, hash).has_value());
    EXPECT_EQ(shares(), c.shares);
    auto residual = db->get_meta("eternal_residual_balance");
    ASSERT_TRUE(residual);
    EXPECT_EQ(residual->has_value(), c.residual.has_value());
    if (c.residual) {
      EXPECT_EQ(std::string((*residual)->begin(), (*residual)->end()), *c.residual);
    }
    // A bequest that gets nothing still holds its position in the later ids.
    if (c.bequests.size() == 2 && c.shares.size() == 1) {
      EXPECT_EQ(rig.offers().front().offer_id, derived_id(hash, "bequest", 1));
    }
  }
}

TEST_F(Estates, ResidualDustAccumulates) {
  meta("eternal_residual_balance", "41");
  silent(1, 100, 400);
  ASSERT_TRUE(execute(1, directive(1, {{acct(2), 100}, {acct(3), 200}, {acct(5), 300}}, 4)).has_value());
  auto residual = db->get_meta("eternal_residual_balance");
  ASSERT_TRUE(residual && *residual);
  EXPECT_EQ(std::string((*residual)->begin(), (*residual)->end()), "42");
}

TEST_F(Estates, SuccessionRefusals) {
  EXPECT_EQ(execute(1, b32(1)).error(), TesmirError::DirectiveNotFound(ErrorText(acct(1).to_b58())));
  silent(1, 500, 364);
  const Bytes32 hash = directive(1, {{acct(2), 100}}, 4);
  EXPECT_EQ(execute(1, b32(1)).error(),
            TesmirError::DirectiveHashMismatch(ErrorText(crypto::hex_encode(hash)), ErrorText(crypto::hex_encode(b32(1)))));
  EXPECT_EQ(execute(1, hash).error(), TesmirError::AccountNotDormant(kToday - 364, kToday, 365));
  records::Account locked = silent(1, 500, 365);
  locked.lock_marker = Bytes{1};
  store(locked);
  EXPECT_EQ(execute(1, hash).error().kind(), ErrorKind::AccountLocked);
  EXPECT_TRUE(stored_directive(1)) << "a refused execution keeps the directive";
  // An empty estate only loses its directive.
  rig.next_transaction();  // the refused transaction's context is gone with it
  silent(1, 0, 365);
  ASSERT_TRUE(execute(1, hash).has_value());
  EXPECT_TRUE(rig.offers().empty());
  EXPECT_TRUE(rig.staged().empty());
  EXPECT_EQ(execute(1, hash).error().kind(), ErrorKind::DirectiveNotFound);
}

TEST_F(Estates, DirectiveValidationOrder) {
  records::Account me = account(1);
  auto set = [&](const Bequests& b, std::optional<AccountId> residuary) {
    return run_at(me, SetInheritanceDirective{b, residuary, false}, kSuccessionTs);
  };
  EXPECT_EQ(set({}, std::nullopt).error(), TesmirError::DirectiveNoResiduary());
  EXPECT_EQ(set({}, acct(1)).error(), TesmirError::SelfBequest());
  EXPECT_EQ(set({{acct(1), 0}}, acct(4)).error(), TesmirError::SelfBequest());  // self before zero
  EXPECT_EQ(set({{acct(2), 0}}, acct(4)).error(), TesmirError::ZeroBequest());
  // The duplicate check comes after every bequest passed the others.
  EXPECT_EQ(set({{acct(2), 5}, {acct(2), 6}, {acct(3), 0}}, acct(4)).error(), TesmirError::ZeroBequest());
  EXPECT_EQ(set({{acct(2), 5}, {acct(2), 6}}, acct(4)).error(), TesmirError::DuplicateBeneficiary());
  // The account-creation minimum applies to new beneficiaries, and to a new residuary at 0.
  slot("reserved_u64_03", "account_creation_min_velkins_v1", 50);
  EXPECT_EQ(set({{acct(2), 49}}, acct(1)).error().kind(), ErrorKind::Other);
  EXPECT_EQ(set({{acct(2), 50}}, acct(4)).error().kind(), ErrorKind::Other);
  EXPECT_TRUE(set({{acct(2), 50}}, acct(1)).has_value()) << "one bequest to another: the owner may be residuary";
}

TEST_F(Estates, DirectiveVersions) {
  records::Account me = account(1);
  const Bequests terms = {{acct(2), 5}};
  ASSERT_TRUE(run_at(me, SetInheritanceDirective{terms, acct(4), true}, kSuccessionTs));
  auto first = stored_directive(1);
  ASSERT_TRUE(first);
  const std::vector<std::pair<AccountId, std::uint64_t>> pairs = {{acct(2), 5}};
  EXPECT_EQ(first->directive_hash, inheritance_directive_hash(acct(1), pairs, acct(4), true));
  EXPECT_EQ(first->content_hash, Bytes32{}) << "nothing replaced";
  EXPECT_EQ(first->set_at, static_cast<std::uint64_t>(kSuccessionTs));
  // The same terms again: the record names itself as the version it replaced.
  ASSERT_TRUE(run_at(me, SetInheritanceDirective{terms, acct(4), true}, kSuccessionTs + 1));
  auto again = stored_directive(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->directive_hash, first->directive_hash);
  EXPECT_EQ(again->content_hash, first->directive_hash);

  // Amend and Revoke name the version they replace; a stale one is refused, stored hash first.
  const Bytes32 stale = b32(0xEE);
  EXPECT_EQ(run_at(me, AmendInheritanceDirective{stale, {}, acct(1), false}, kSuccessionTs).error(),
            TesmirError::DirectiveHashMismatch(ErrorText(crypto::hex_encode(first->directive_hash)),
                                               ErrorText(crypto::hex_encode(stale))));
  // Amend accepts the owner as sole residuary, which Set refuses.
  ASSERT_TRUE(run_at(me, AmendInheritanceDirective{first->directive_hash, {}, acct(1), false}, kSuccessionTs + 2));
  auto amended = stored_directive(1);
  ASSERT_TRUE(amended);
  EXPECT_EQ(amended->content_hash, first->directive_hash);
  EXPECT_EQ(amended->residuary_beneficiary, acct(1));
  EXPECT_EQ(run(me, RevokeInheritanceDirective{first->directive_hash}).error().kind(),
            ErrorKind::DirectiveHashMismatch);
  ASSERT_TRUE(run(me, RevokeInheritanceDirective{amended->directive_hash}));
  EXPECT_FALSE(stored_directive(1));
  EXPECT_EQ(run(me, RevokeInheritanceDirective{amended->directive_hash}).error(),
            TesmirError::DirectiveNotFound(ErrorText(acct(1).to_b58())));
}

TEST_F(Estates, LapseReclaim) {
  records::Account estate = account(9, 10);
  const std::string b58 = acct(9).to_b58();
  const std::string key = "inheritance_lapsed:anything";
  auto reclaim = [&](const std::string& k, const std::string& who, records::Account& sender) {
    auto r = run(sender, InheritanceLapseReclaim{k, who});
    return r ? std::string("ok") : text(r.error());
  };
  EXPECT_EQ(reclaim("relic_stranded:x", b58, estate),
            "Lapse key relic_stranded:x is outside the inheritance_lapsed: namespace; only counted lapsed inheritance "
            "records may be reclaimed");
  EXPECT_EQ(reclaim(key, b58, estate), "Lapsed inheritance key not found: " + key);
  struct Bad {
    std::string value;
    std::string refusal;
  };
  for (const Bad& b : std::vector<Bad>{
           {"{", "Invalid lapsed inheritance record: "},
           {"{\"estate_account\":\"" + b58 + "\"}", "Missing amount in lapsed record"},
           {"{\"amount\":\"x1\",\"estate_account\":\"" + b58 + "\"}", "Invalid amount: "},
           {"{\"amount\":\"5\"}", "Missing estate_account in lapsed record"},
           {"{\"amount\":\"5\",\"estate_account\":\"" + acct(8).to_b58() + "\"}",
            "Estate account " + b58 + " does not match recorded estate " + acct(8).to_b58()},
           {"{\"amount\":\"0\",\"estate_account\":\"" + b58 + "\"}", "Lapsed amount is zero, nothing to reclaim"},
       }) {
    meta(key, b.value);
    EXPECT_EQ(reclaim(key, b58, estate).substr(0, b.refusal.size()), b.refusal) << b.value;
  }
  meta(key, "{\"amount\":\"5\",\"estate_account\":\"" + b58 + "\",\"lapsed_at\":1,\"offer_id\":\"ab\"}");
  records::Account stranger = account(8, 10);
  EXPECT_EQ(reclaim(key, b58, stranger), "Sender " + acct(8).to_b58() + " is not the estate account " + b58);
  EXPECT_EQ(reclaim(key, b58, estate), "ok");
  EXPECT_EQ(estate.balance, 15u);
  EXPECT_EQ(reclaim(key, b58, estate), "Lapsed inheritance key not found: " + key);
}

}  // namespace
}  // namespace tesmir::engine
