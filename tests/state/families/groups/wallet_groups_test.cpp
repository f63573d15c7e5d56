// The wallet-group verbs over a scratch store: creation limits, the member-signature count
// of the administrative verbs, membership that never breaks a threshold, the reserved ids,
// the dormancy accumulator, and the faucet refunds of a dissolution.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/actions/groups.hpp"
#include "core/auth_policy.hpp"
#include "core/signatures.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/db_trees.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/groups/wallet_groups.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/groups/faucet_engine.hpp"

namespace tesmir::engine {
namespace groups_cases {
namespace {

using testing::acct;
using testing::b32;
using testing::text;

// Day 20000, a few seconds in.
constexpr Timestamp kTs = 20000LL * 86'400 + 5;

struct Member {
  Bytes pub;
  crypto::mldsa44::SecretKey sec{};
};

Member member(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  auto kp = crypto::mldsa44::keygen(s);
  EXPECT_TRUE(kp.has_value());
  return Member{Bytes(kp->public_key.begin(), kp->public_key.end()), kp->secret_key};
}

const std::vector<Member>& members() {
  static const std::vector<Member> all = [] {
    std::vector<Member> v;
    for (std::uint8_t i = 1; i <= 17; ++i) v.push_back(member(i));
    return v;
  }();
  return all;
}

Bytes32 seat_id() { return crypto::blake3(std::string_view("tesmir:group:governance_seat:v1")); }
Bytes32 comms_id() {
  return *crypto::hex_decode_array<32>("103f09cce41a8dd51d1d21d94a9245039193fe50f4c420eca9f7d66af532e299");
}

struct WalletGroupsTest : testing::DispatchDb {
  records::Account sender = account(1, 10'000);
  testing::VerbRig rig{*db};
  const TxId tx_id{};
  VerbSite site{tx_id, 0, kTs, kTs};

  void SetUp() override {
    rig.tx.from = sender.account_id;
    rig.tx.timestamp = kTs;
  }

  Result<void> run(const Action& a) { return rig.run(sender, a, site); }

  // The transaction signed by each of `who` (indexes into members()), in that order.
  void sign_by(std::initializer_list<std::size_t> who) {
    rig.tx.signatures.clear();
    const Bytes msg = rig.tx.sighash(Bytes32{});
    for (std::size_t i : who) {
      auto sig = crypto::mldsa44::sign(members()[i].sec, msg);
      ASSERT_TRUE(sig.has_value());
      rig.tx.signatures.push_back(TaggedSignature{1, members()[i].pub, Bytes(sig->begin(), sig->end())});
    }
  }

  static CreateGroupAction create(const Bytes32& id, std::size_t n, std::uint32_t spend, std::uint32_t admin,
                                  bool dissolvable = true) {
    CreateGroupAction a;
    a.group_id = id;
    a.owner_pubkey = members()[0].pub;
    for (std::size_t i = 0; i < n; ++i) a.members.push_back(members()[i].pub);
    a.spend_threshold = spend;
    a.admin_threshold = admin;
    a.dissolvable = dissolvable;
    return a;
  }
  static Action add(const Bytes32& id, std::size_t who) {
    AddGroupMemberAction a;
    a.group_id = id;
    a.new_member = members()[who].pub;
    return Action(a);
  }
  static Action remove(const Bytes32& id, std::size_t who) {
    RemoveGroupMemberAction a;
    a.group_id = id;
    a.member = members()[who].pub;
    return Action(a);
  }
  static Action dissolve(const Bytes32& id) {
    DissolveGroupAction a;
    a.group_id = id;
    return Action(a);
  }
  records::GroupRecord group(const Bytes32& id) {
    auto g = state::get_group(*db, id);
    EXPECT_TRUE(g.has_value() && g->has_value());
    return g && *g ? **g : records::GroupRecord{};
  }
  std::optional<Bytes> accumulator(const Bytes32& id) {
    Bytes key{0x00};
    key.insert(key.end(), id.begin(), id.end());
    auto v = db->get(state::Tree::accumulator_0x00_current, key);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
};

std::string err(const Result<void>& r) { return r ? std::string("ok") : text(r.error()); }

TEST_F(WalletGroupsTest, CreationAndMembershipLimits) {
  struct Case {
    std::optional<std::string> stored_max;  // the governed value, or none
    std::size_t created;                    // members at creation
    std::string add_answer;                 // adding one more
  };
  const Case cases[] = {
      {std::nullopt, 16, "Max 16 group members (sealed param)"},
      {"18446744073709551616", 16, "Max 16 group members (sealed param)"},
      {"x", 16, "Max 16 group members (sealed param)"},
      {"3", 3, "Max 3 group members (sealed param)"},
      {"3", 2, "ok"},
  };
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_max.value_or("absent"));
    if (c.stored_max) meta("max_group_members", *c.stored_max);
    else drop_meta("max_group_members");
    const Bytes32 id = b32(++n);
    ASSERT_EQ(err(run(Action(create(id, c.created, 1, 1)))), "ok");
    sign_by({0});
    EXPECT_EQ(err(run(add(id, 16))), c.add_answer);
    // One over the limit is refused at creation too.
    if (c.add_answer != "ok") {
      EXPECT_EQ(err(run(Action(create(b32(100 + n), c.created + 1, 1, 1)))), c.add_answer);
    }
  }
}

TEST_F(WalletGroupsTest, CreationRefusalsInOrder) {
  ASSERT_EQ(err(run(Action(create(b32(1), 2, 1, 1)))), "ok");
  CreateGroupAction big_meta = create(b32(1), 2, 1, 1);
  big_meta.encrypted_meta = Bytes(4097, 1);
  CreateGroupAction dup = create(b32(2), 2, 1, 1);
  dup.members.push_back(members()[0].pub);
  CreateGroupAction ok_meta = create(b32(3), 2, 1, 2);
  ok_meta.encrypted_meta = Bytes(4096, 1);
  struct Case {
    CreateGroupAction a;
    std::string answer;
  };
  const Case cases[] = {
      {big_meta, "encrypted_meta too long: 4097 bytes, maximum 4096. A String on a signed action is paid for once "
                 "by the sender and forever by every node."},
      {create(b32(1), 2, 1, 1), "Group ID already exists"},
      {create(b32(2), 0, 1, 1), "Group must have at least 1 member"},
      {dup, "Duplicate member in group"},
      {create(b32(2), 3, 2, 1), err(fail(validate_group_thresholds(2, 1, 3, false).error()))},
      {create(seat_id(), 3, 1, 2), err(fail(validate_group_thresholds(1, 2, 3, true).error()))},
      {ok_meta, "ok"},
  };
  // The seat id is reserved to the governance authority, which then meets the seat's floor.
  meta("governance_authority", sender.account_id.to_b58());
  for (const Case& c : cases) EXPECT_EQ(err(run(Action(c.a))), c.answer) << c.answer;
  EXPECT_FALSE(state::get_group(*db, b32(2))->has_value());
  EXPECT_FALSE(state::get_group(*db, seat_id())->has_value());
}

TEST_F(WalletGroupsTest, MemberSignaturesCountOncePerMemberAndSignature) {
  ASSERT_EQ(err(run(Action(create(b32(1), 3, 1, 2)))), "ok");
  sign_by({0});
  EXPECT_EQ(err(run(add(b32(1), 5))), "Insufficient group signatures: 2 required, 1 provided");
  sign_by({0, 0});
  EXPECT_EQ(err(run(add(b32(1), 5))), "Insufficient group signatures: 2 required, 1 provided");
  sign_by({0, 7});  // 7 is no member
  EXPECT_EQ(err(run(add(b32(1), 5))), "Insufficient group signatures: 2 required, 1 provided");
  // A member's key with a signature that does not verify counts for nobody.
  sign_by({0, 1});
  rig.tx.signatures[1].signature[10] ^= 1;
  EXPECT_EQ(err(run(add(b32(1), 5))), "Insufficient group signatures: 2 required, 1 provided");
  sign_by({2, 1});
  EXPECT_EQ(err(run(add(b32(1), 5))), "ok");
  EXPECT_EQ(group(b32(1)).member_count, 4u);
  EXPECT_EQ(err(run(add(b32(1), 5))), "Already a member");
  EXPECT_EQ(err(run(add(b32(9), 5))), "Group not found");
}

TEST_F(WalletGroupsTest, CompositeSignaturesNameTheirMemberByTheMlDsaLeg) {
  ASSERT_EQ(err(run(Action(create(b32(1), 3, 1, 1)))), "ok");
  std::array<std::uint8_t, 32> ed_seed{};
  ed_seed.fill(9);
  const auto ed_pub = crypto::ed25519_public_key(ed_seed);
  ASSERT_TRUE(ed_pub.has_value());
  const Bytes msg = rig.tx.sighash(Bytes32{});
  const auto ed_sig = crypto::ed25519_sign(ed_seed, msg);
  const auto ml_sig = crypto::mldsa44::sign(members()[1].sec, msg);
  ASSERT_TRUE(ed_sig && ml_sig);
  Bytes sig{64, 0, 0, 0};
  sig.insert(sig.end(), ed_sig->begin(), ed_sig->end());
  sig.insert(sig.end(), ml_sig->begin(), ml_sig->end());
  const Bytes good_key = composite_public_key(*ed_pub, members()[1].pub);
  Bytes wrong_len = good_key;
  wrong_len[0] = 33;
  struct Case {
    Bytes key;
    std::string answer;
  };
  const Case cases[] = {
      {Bytes(good_key.begin(), good_key.begin() + 35), "Insufficient group signatures: 1 required, 0 provided"},
      {wrong_len, "Insufficient group signatures: 1 required, 0 provided"},
      {good_key, "ok"},
  };
  std::size_t next = 5;
  for (const Case& c : cases) {
    rig.tx.signatures = {TaggedSignature{2, c.key, sig}};
    EXPECT_EQ(err(run(add(b32(1), next++))), c.answer);
  }
}

TEST_F(WalletGroupsTest, RemovalKeepsBothThresholdsSpendFirst) {
  ASSERT_EQ(err(run(Action(create(b32(1), 4, 2, 3)))), "ok");
  sign_by({0, 1, 2});
  EXPECT_EQ(err(run(remove(b32(1), 9))), "Member not found in group");
  EXPECT_EQ(err(run(remove(b32(1), 3))), "ok");
  EXPECT_EQ(err(run(remove(b32(1), 2))), "Cannot remove member: would violate admin_threshold (3)");

  ASSERT_EQ(err(run(Action(create(b32(2), 3, 2, 2)))), "ok");
  sign_by({0, 1});
  EXPECT_EQ(err(run(remove(b32(2), 2))), "ok");  // down to the spend threshold
  // One more breaks both; the spend threshold is named.
  EXPECT_EQ(err(run(remove(b32(2), 1))), "Cannot remove member: would violate spend_threshold (2)");
  EXPECT_EQ(group(b32(2)).members, (std::vector<Bytes>{members()[0].pub, members()[1].pub}));
}

TEST_F(WalletGroupsTest, AdministrativeChangesStampTheDayAndCreationDoesNot) {
  const Bytes32 id = b32(1);
  ASSERT_EQ(err(run(Action(create(id, 2, 1, 1, false)))), "ok");
  EXPECT_FALSE(accumulator(id).has_value());
  EXPECT_EQ(group(id).last_active_epoch, 0u);
  EXPECT_EQ(group(id).created_at, static_cast<std::uint64_t>(kTs));
  TransferGroupOwnershipAction to_empty;
  to_empty.group_id = id;
  std::uint8_t day_low = 0x20;  // day 20000 = 0x4e20, then the two days after it
  for (const Action& a : {add(id, 4), remove(id, 4), Action(to_empty)}) {
    rig.tx.timestamp = kTs + (day_low - 0x20) * 86'400;
    sign_by({0});
    ASSERT_EQ(err(run(a)), "ok");
    EXPECT_EQ(accumulator(id), (Bytes{0, 0, 0, 0, 0, 0, 0x4e, day_low}));
    EXPECT_EQ(group(id).last_active_epoch, 0x4e00u + day_low);
    ++day_low;
  }
  EXPECT_TRUE(group(id).owner_pubkey.empty());  // an empty new owner is accepted
  EXPECT_EQ(err(run(dissolve(id))),
            "group " + crypto::hex_encode(id) +
                " was founded UNDISSOLVABLE and cannot be dissolved: `dissolvable` is declared once at creation and "
                "no path rewrites it. A standing office whose queue can be emptied by its own administrators is not "
                "a standing office");
  EXPECT_EQ(group(id).status, records::GroupStatus::Active);
}

TEST_F(WalletGroupsTest, ReservedIdsNeedTheGovernanceAuthority) {
  const Bytes32 other = b32(7);
  for (const Bytes32& id : {comms_id(), seat_id()}) {
    auto r = run(Action(create(id, 3, 2, 2)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TesmirError::GovernanceAuthorityNotSet().kind());
  }
  meta("governance_authority", acct(9).to_b58());
  auto mismatch = run(Action(create(comms_id(), 3, 2, 2)));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), TesmirError::GovernanceAuthorityMismatch().kind());
  EXPECT_EQ(err(run(Action(create(other, 3, 2, 2)))), "ok");  // any other id is open to anyone

  meta("governance_authority", sender.account_id.to_b58());
  for (const Bytes32& id : {comms_id(), seat_id()}) {
    EXPECT_EQ(err(run(Action(create(id, 3, 2, 2)))), "ok");
    EXPECT_EQ(group(id).status, records::GroupStatus::Active);
  }
}

// ---- dissolution

struct GroupDissolutionTest : WalletGroupsTest {
  records::GroupFaucet faucet(std::uint8_t id, const Bytes& owner, std::uint64_t pool,
                              std::optional<Bytes32> group = b32(1)) {
    records::GroupFaucet f;
    f.faucet_id = b32(id);
    f.owner_pubkey = owner;
    f.membership_group = group;
    f.pool_balance_velkins = pool;
    return f;
  }
  void faucets(std::vector<records::GroupFaucet> fs) {
    records::FaucetEngine e;
    for (auto& f : fs) e.put(std::move(f));
    ASSERT_TRUE(state::put_faucet_engine(*db, e).has_value());
  }
  std::optional<Bytes> stored_engine() {
    auto v = db->get_meta("faucet_engine");
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  void SetUp() override {
    WalletGroupsTest::SetUp();
    ASSERT_EQ(err(run(Action(create(b32(1), 2, 1, 1)))), "ok");
    sign_by({0});
  }
};

TEST_F(GroupDissolutionTest, EachPoolGoesBackToItsOwner) {
  const Bytes sender_key(1312, 1);                 // the sender's own key (account(1))
  records::Account existing = account(2, 50);      // an owner with an account
  existing.account_id = AccountId::from_bytes(crypto::blake3(Bytes(1312, 2)));
  records::Account dead = account(3, 7);           // an owner that can never sign
  dead.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  dead.account_id = AccountId::from_bytes(crypto::blake3(Bytes(1312, 0)));
  store(existing);
  store(dead);
  const Bytes newcomer = members()[12].pub;        // a key with no account
  sender.account_id = AccountId::from_bytes(crypto::blake3(sender_key));
  faucets({faucet(1, sender_key, 500), faucet(2, Bytes(1312, 2), 500), faucet(3, Bytes(1312, 0), 500),
           faucet(4, newcomer, 500), faucet(5, Bytes(1312, 2), 0), faucet(6, Bytes(1312, 2), 9, b32(8))});

  const Balance before = sender.balance;
  ASSERT_EQ(err(run(dissolve(b32(1)))), "ok");
  EXPECT_EQ(sender.balance, before + 500);
  EXPECT_EQ(group(b32(1)).status, records::GroupStatus::Dissolved);

  std::map<AccountId, records::Account> staged;
  for (const auto& a : rig.staged()) EXPECT_TRUE(staged.emplace(a.account_id, a).second) << "staged twice";
  ASSERT_EQ(staged.size(), 3u);
  EXPECT_EQ(staged.at(existing.account_id).balance, 550u);
  EXPECT_EQ(staged.at(state::node_rewards_pool_account()).balance, 500u);
  const AccountId opened = AccountId::from_bytes(crypto::blake3(newcomer));
  EXPECT_EQ(staged.at(opened).balance, 500u);
  EXPECT_TRUE(std::get<auth_policy::SingleSig>(staged.at(opened).auth_policy).public_key.empty());
  EXPECT_FALSE(staged.contains(dead.account_id));

  auto e = state::load_faucet_engine(*db);
  ASSERT_TRUE(e.has_value());
  for (std::uint8_t id : {1, 2, 3, 4, 5}) EXPECT_EQ(e->find(b32(id))->pool_balance_velkins, 0u) << int(id);
  EXPECT_EQ(e->find(b32(6))->pool_balance_velkins, 9u);  // another group's faucet
  EXPECT_EQ(err(run(add(b32(1), 5))), "Group is dissolved");
}

TEST_F(GroupDissolutionTest, NothingToRefundWritesNoFaucetEngine) {
  faucets({faucet(1, Bytes(1312, 2), 0), faucet(2, Bytes(1312, 2), 40, b32(8))});
  const auto before = stored_engine();
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(err(run(dissolve(b32(1)))), "ok");
  EXPECT_EQ(stored_engine(), before);
  EXPECT_TRUE(rig.staged().empty());
}

TEST_F(GroupDissolutionTest, AnUnreadableFaucetEngineRefusesAndTheGroupStays) {
  meta_bytes("faucet_engine", Bytes{1, 2, 3});
  auto r = run(dissolve(b32(1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(text(r.error()).starts_with("faucet_engine deserialize: ")) << text(r.error());
  EXPECT_EQ(group(b32(1)).status, records::GroupStatus::Active);
  EXPECT_TRUE(rig.staged().empty());
}

// A pool account the refund has to open is opened with the zero key, the form every pool
// account takes, never the empty key of an account opened by receipt.
using FamilyFaultsPoolOpening = GroupDissolutionTest;

TEST_F(FamilyFaultsPoolOpening, TheRedirectedRefundOpensThePoolWithTheZeroKey) {
  const AccountId& pool = state::node_rewards_pool_account();
  ASSERT_FALSE(load(pool).has_value()) << "the pool must be absent for the opening to be seen";
  records::Account dead = account(3, 7);  // an owner that can never sign
  dead.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  dead.account_id = AccountId::from_bytes(crypto::blake3(Bytes(1312, 0)));
  store(dead);
  faucets({faucet(1, Bytes(1312, 0), 500)});
  ASSERT_EQ(err(run(dissolve(b32(1)))), "ok");
  ASSERT_EQ(rig.staged().size(), 1u);
  const records::Account& opened = rig.staged().front();
  EXPECT_EQ(opened.account_id, pool);
  EXPECT_EQ(opened.balance, 500u);
  EXPECT_EQ(std::get<auth_policy::SingleSig>(opened.auth_policy).public_key, Bytes(1312, 0));
}

}  // namespace
}  // namespace groups_cases
}  // namespace tesmir::engine
