// Bilateral contracts, agent grants and membership standing over a scratch store: the terms
// a contract opens with, the postings and what each close returns, the ceilings an agent
// binds its principal within, and the standing that accelerates a forced close.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/actions/groups.hpp"
#include "core/actions/transfer.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/pool_accounts.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/groups/agent_standing.hpp"

namespace tesmir::engine {
namespace contracts_cases {
namespace {

using testing::b32;

constexpr Timestamp kT = 1'800'000'000;

struct Key {
  Bytes pub;
  crypto::mldsa44::SecretKey sec{};
  AccountId id() const { return AccountId::from_bytes(crypto::blake3(pub)); }
};

const Key& key(std::uint8_t seed) {
  static std::map<std::uint8_t, Key> keys;
  auto it = keys.find(seed);
  if (it != keys.end()) return it->second;
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  auto kp = crypto::mldsa44::keygen(s);
  EXPECT_TRUE(kp.has_value());
  return keys.emplace(seed, Key{Bytes(kp->public_key.begin(), kp->public_key.end()), kp->secret_key}).first->second;
}

std::string err(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

// A is the sender unless a test says otherwise, B its counterparty, G the agent key, S a
// member of the counterparty set.
struct AgentContractsTest : testing::DispatchDb {
  const Key& a = key(1);
  const Key& b = key(2);
  const Key& g = key(3);
  records::Account sender;
  testing::VerbRig rig{*db};
  std::unique_ptr<StateEngine> engine = testing::engine_over(*db);
  TxId tx_id = TxId::from_bytes(b32(0x71));
  VerbSite site{tx_id, 0, kT, kT};

  records::Account holder(const Key& k, Balance balance) {
    records::Account acc;
    acc.account_id = k.id();
    acc.balance = balance;
    acc.auth_policy = auth_policy::SingleSig{k.pub};
    return acc;
  }
  void SetUp() override {
    rig.engine = engine.get();
    store(holder(b, 1000));
    be(holder(a, 1000));
  }
  // The sender of the next transaction (stored first, as the driver would find it).
  void be(records::Account who) {
    store(who);
    sender = std::move(who);
    rig.tx.from = sender.account_id;
  }
  void at(Timestamp t) {
    rig.tx.timestamp = t;
    site.chain_time = site.chain_now = t;
  }
  void sign(std::initializer_list<const Key*> by) {
    rig.tx.signatures.clear();
    const Bytes msg = rig.tx.sighash(Bytes32{});
    for (const Key* k : by) {
      auto sig = crypto::mldsa44::sign(k->sec, msg);
      ASSERT_TRUE(sig.has_value());
      rig.tx.signatures.push_back(TaggedSignature{1, k->pub, Bytes(sig->begin(), sig->end())});
    }
  }
  Result<void> run(const Action& x) { return rig.run(sender, x, site); }
  // What the driver does after the last action: the sender and the staged copies are stored.
  void commit() {
    ASSERT_TRUE(db->put_account(sender).has_value());
    for (const auto& acc : rig.staged()) ASSERT_TRUE(db->put_account(acc).has_value());
    rig.next_transaction();
  }
  Balance balance(const AccountId& id) {
    if (id == sender.account_id) return sender.balance;
    for (const auto& acc : rig.staged())
      if (acc.account_id == id) return acc.balance;
    auto stored = load(id);
    return stored ? stored->balance : 0;
  }
  ContractOpen open_terms(u128 collateral = 100, u128 bond = 10) const {
    ContractOpen o;
    o.counterparty = b.id();
    o.terms_hash = b32(5);
    o.max_exposure = 100;
    o.close_by = kT + 100;
    o.collateral_mode = collateral == 0 ? CollateralMode::Uncollateralised
                        : collateral == 100 ? CollateralMode::Full
                                            : CollateralMode::Partial;
    o.collateral = collateral;
    o.settlement_bond = bond;
    return o;
  }
  // Opens a contract under `id` at kT, signed by A and B, and commits it.
  void open(std::uint8_t id, ContractOpen o) {
    tx_id = TxId::from_bytes(b32(id));
    at(kT);
    sign({&a, &b});
    ASSERT_EQ(err(run(Action(o))), "ok");
    commit();
  }
  void group_of(const Bytes32& id, std::vector<const Key*> members) {
    records::GroupRecord grp;
    grp.group_id = id;
    for (const Key* k : members) grp.members.push_back(k->pub);
    grp.member_count = grp.members.size();
    grp.spend_threshold = grp.admin_threshold = 1;
    ASSERT_TRUE(state::put_group(*db, grp).has_value());
  }
};

TEST_F(AgentContractsTest, TermsAreOneDeclaration) {
  at(kT);
  sign({&a, &b});
  auto with = [&](auto edit) {
    ContractOpen o = open_terms();
    edit(o);
    return Action(o);
  };
  const std::string tail = ". The mode and the posted amount are one declaration and must agree on the wire.";
  const std::string pre = "contract terms are inconsistent: ";
  struct Case {
    Action x;
    std::string answer;
  };
  const Case cases[] = {
      {with([&](ContractOpen& o) { o.on_behalf_of = a.id(); }),
       pre + "on_behalf_of names the sender: a party binding itself leaves this field None, so that one situation has "
             "one representation on the wire" + tail},
      {with([&](ContractOpen& o) { o.counterparty = a.id(); }), pre + "a contract needs two parties" + tail},
      {with([](ContractOpen& o) { o.max_exposure = 0; }), pre + "max_exposure is zero: the contract can settle nothing" + tail},
      {with([](ContractOpen& o) { o.close_by = kT; }),
       pre + "close_by 1800000000 is not after this vertex's chain time 1800000000: the contract would open already "
             "force-closable" + tail},
      {with([](ContractOpen& o) { o.settlement_bond = 0; }),
       pre + "settlement_bond is zero: closing cooperatively would cost nothing to refuse" + tail},
      {with([](ContractOpen& o) { o.collateral_mode = CollateralMode::Partial; }),
       pre + "collateral_mode is Partial but collateral 100 is not strictly between zero and max_exposure 100" + tail},
      {with([](ContractOpen& o) { o.collateral = 99; }),
       pre + "collateral_mode is Full but collateral 99 is not max_exposure 100" + tail},
      {with([](ContractOpen& o) { o.subject = ContractSubject{0, b32(1), 1}; }),
       TesmirError::ContractKindUnknown(0).message()},
      {with([](ContractOpen& o) { o.subject = ContractSubject{7, b32(1), 1}; }),
       TesmirError::ContractKindUnknown(7).message()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(err(run(c.x)), c.answer);
    EXPECT_EQ(sender.balance, 1000u);
    EXPECT_TRUE(rig.staged().empty());
  }
  sign({&a});
  EXPECT_EQ(err(run(Action(open_terms()))),
            TesmirError::ContractMissingCounterpartySignature(tx_id.to_hex(), b.id().to_b58()).message());

  meta("contract_kinds", R"({"7":"swap"})");
  sign({&a, &b});
  ContractOpen kinded = open_terms();
  kinded.subject = ContractSubject{7, b32(1), 3};
  ASSERT_EQ(err(run(Action(kinded))), "ok");
  EXPECT_EQ(sender.balance, 890u);
  EXPECT_EQ(balance(b.id()), 890u);
  // A second open in the same transaction takes the same id.
  EXPECT_EQ(err(run(Action(open_terms()))), TesmirError::ContractAlreadyExists(tx_id.to_hex()).message());
  auto stored = state::get_contract(*db, tx_id.to_hex());
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->subject->quantity, 3u);
  EXPECT_EQ((*stored)->party, a.id().to_b58());
}

TEST_F(AgentContractsTest, SettlementUntilTheDeadlineAndForcedCloseAfterIt) {
  open(0x10, open_terms());
  open(0x11, open_terms());
  ASSERT_EQ(balance(a.id()), 780u);
  ContractSettle settle{TxId::from_bytes(b32(0x10)), a.id(), 30};
  ContractForceClose force{TxId::from_bytes(b32(0x11))};
  at(kT + 100);
  sign({&a, &b});
  EXPECT_EQ(err(run(Action(force))),
            TesmirError::ContractDeadlineNotReached(force.contract_id.to_hex(), kT + 100, kT + 100).message());
  ASSERT_EQ(err(run(Action(settle))), "ok");
  EXPECT_EQ(balance(a.id()), 780u + 110 - 30);
  EXPECT_EQ(balance(b.id()), 780u + 110 + 30);
  commit();

  // Either party force-closes alike; the pool takes both bonds.
  be(*load(b.id()));
  at(kT + 101);
  sign({&b});
  const Balance pool_before = balance(state::node_rewards_pool_account());
  ASSERT_EQ(err(run(Action(force))), "ok");
  EXPECT_EQ(balance(a.id()), 860u + 100);
  EXPECT_EQ(balance(b.id()), 920u + 100);
  EXPECT_EQ(balance(state::node_rewards_pool_account()), pool_before + 20);
  EXPECT_FALSE(state::get_contract(*db, force.contract_id.to_hex())->has_value());
  commit();
  sign({&a, &b});
  EXPECT_EQ(err(run(Action(force))), TesmirError::ContractNotFound(force.contract_id.to_hex()).message());
}

TEST_F(AgentContractsTest, APayerCoveredExactlyEndsAtZero) {
  be(holder(a, 110));
  ContractOpen o = open_terms(100, 10);
  o.max_exposure = 200;
  o.collateral_mode = CollateralMode::Partial;
  open(0x10, o);
  ASSERT_EQ(sender.balance, 0u);
  at(kT + 1);
  sign({&a, &b});
  EXPECT_EQ(err(run(Action(ContractSettle{TxId::from_bytes(b32(0x10)), a.id(), 111}))),
            TesmirError::InsufficientBalance(111, 110).message());
  ASSERT_EQ(err(run(Action(ContractSettle{TxId::from_bytes(b32(0x10)), a.id(), 110}))), "ok");
  EXPECT_EQ(balance(a.id()), 0u);
  EXPECT_EQ(balance(b.id()), 890u + 220);
}

TEST_F(AgentContractsTest, SpendLocksHoldForPostings) {
  records::Account locked = holder(b, 1000);
  locked.lock_marker = Bytes{1};
  store(locked);
  at(kT);
  sign({&a, &b});
  EXPECT_EQ(err(run(Action(open_terms()))), TesmirError::AccountLocked().message());
  locked.lock_marker = Bytes{};
  store(locked);
  EXPECT_EQ(err(run(Action(open_terms()))), TesmirError::LockMarkerUnreadable().message());
  EXPECT_EQ(sender.balance, 1000u);
  EXPECT_TRUE(rig.staged().empty());
  EXPECT_FALSE(state::get_contract(*db, tx_id.to_hex())->has_value());
}

// The party is judged (lock, then what it posts) before the counterparty is loaded: a party that
// cannot post is refused for that even when the counterparty, whose key can sign, has no account.
using ContractOpenOrder = AgentContractsTest;

TEST_F(ContractOpenOrder, ThePartyIsJudgedBeforeTheCounterpartyIsLoaded) {
  const Key& stranger = key(4);  // signs, but has no account
  struct Row {
    const char* name;
    Balance party_balance;
    bool party_locked;
    bool counterparty_has_account;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"short party, counterparty with an account", 109, false, true,
       TesmirError::InsufficientBalance(110, 109).message()},
      {"short party, counterparty without an account", 109, false, false,
       TesmirError::InsufficientBalance(110, 109).message()},
      {"covered party, counterparty with an account", 110, false, true, "ok"},
      {"covered party, counterparty without an account", 110, false, false,
       TesmirError::UnknownAccount(stranger.id().to_b58()).message()},
      {"spend-locked party, counterparty without an account", 1000, true, false,
       TesmirError::AccountLocked().message()},
  };
  std::uint8_t next_id = 0x40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tx_id = TxId::from_bytes(b32(next_id++));
    records::Account party = holder(a, row.party_balance);
    if (row.party_locked) party.lock_marker = Bytes{1};
    be(party);
    const Key& other = row.counterparty_has_account ? b : stranger;
    ContractOpen o = open_terms();
    o.counterparty = other.id();
    at(kT);
    sign({&a, &other});
    EXPECT_EQ(err(run(Action(o))), row.want);
    if (row.want != "ok") {
      EXPECT_EQ(sender.balance, row.party_balance);
      EXPECT_TRUE(rig.staged().empty());
      EXPECT_FALSE(state::get_contract(*db, tx_id.to_hex())->has_value());
    } else {
      EXPECT_EQ(sender.balance, 0u);
    }
    rig.next_transaction();
  }
}

TEST_F(AgentContractsTest, ACreditStagedEarlierInTheTransactionIsKept) {
  // A Transfer to B stages B credited; the open that debits B stages another copy, which the
  // merge sums with the first instead of writing over it.
  Transfer t;
  t.to = b.id();
  t.amount = 50;
  at(kT);
  sign({&a, &b});
  ASSERT_EQ(err(run(Action(t))), "ok");
  ASSERT_EQ(err(run(Action(open_terms()))), "ok");
  long long delta = 0;  // each staged copy's change from the stored 1000, as the merge sums them
  for (const auto& acc : rig.staged())
    if (acc.account_id == b.id()) delta += static_cast<long long>(acc.balance) - 1000;
  EXPECT_EQ(delta, 50 - 110);
  EXPECT_EQ(sender.balance, 1000u - 50 - 110);
}

// ---- agent mode

// The residue destination the forced close has to open is opened with the zero key, the
// form every pool account takes, never the empty key of an account opened by receipt.
using FamilyFaultsForcedClosePool = AgentContractsTest;

TEST_F(FamilyFaultsForcedClosePool, TheForfeitedBondsOpenThePoolWithTheZeroKey) {
  const AccountId& pool = state::node_rewards_pool_account();
  ASSERT_FALSE(load(pool).has_value()) << "the pool must be absent for the opening to be seen";
  open(0x12, open_terms());
  at(kT + 101);
  sign({&a});
  ASSERT_EQ(err(run(Action(ContractForceClose{TxId::from_bytes(b32(0x12))}))), "ok");
  const records::Account* opened = nullptr;
  for (const auto& acc : rig.staged())
    if (acc.account_id == pool) opened = &acc;
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->balance, 20u);
  EXPECT_EQ(std::get<auth_policy::SingleSig>(opened->auth_policy).public_key, Bytes(1312, 0));
}

struct AgentModeTest : AgentContractsTest {
  const Key& s = key(4);  // another member of the set
  void SetUp() override {
    AgentContractsTest::SetUp();
    group_of(b32(0x50), {&b, &s});
    be(holder(a, 10'000));  // the principal grants
  }
  static AgentAuthorityGrant grant_terms(const Key& agent, u128 total, u128 per) {
    AgentAuthorityGrant gr;
    gr.agent_pubkey = agent.pub;
    gr.max_total = total;
    gr.max_per_contract = per;
    gr.expiry = kT + 1000;
    gr.counterparty_set = b32(0x50);
    return gr;
  }
  void grant(u128 total, u128 per) {
    at(kT);
    rig.tx.signatures.clear();
    ASSERT_EQ(err(run(Action(grant_terms(g, total, per)))), "ok");
    commit();
  }
  // The agent G opens for A against B, signed by G and B.
  Result<void> agent_open(std::uint8_t id, ContractOpen o, Timestamp when = kT) {
    records::Account agent = holder(g, 0);
    if (!load(g.id())) store(agent);
    be(*load(g.id()));
    tx_id = TxId::from_bytes(b32(id));
    at(when);
    o.on_behalf_of = a.id();
    sign({&g, &b});
    return run(Action(o));
  }
  std::optional<records::AgentGrantRecord> stored_grant() {
    auto r = state::get_agent_grant(*db, a.id().to_b58(), crypto::hex_encode(g.pub));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
};

TEST_F(AgentModeTest, GrantShape) {
  at(kT);
  AgentAuthorityGrant expired = grant_terms(g, 100, 100);
  expired.expiry = kT;
  AgentAuthorityGrant no_set = grant_terms(g, 100, 100);
  no_set.counterparty_set = b32(0x51);
  const std::string tail = ". A grant whose ceilings cannot bind is a grant with no ceilings.";
  const std::string pre = "agent authority grant is malformed: ";
  struct Case {
    AgentAuthorityGrant gr;
    std::string answer;
  };
  const Case cases[] = {
      {grant_terms(g, 0, 1), pre + "max_total is zero: the grant authorises nothing" + tail},
      {grant_terms(g, 10, 0), pre + "max_per_contract is zero: the grant authorises nothing" + tail},
      {grant_terms(g, 10, 11),
       pre + "max_per_contract 11 exceeds max_total 10: the per-contract ceiling could never be the binding one" + tail},
      {expired, pre + "expiry 1800000000 is not after this vertex's chain time 1800000000" + tail},
      {no_set, TesmirError::AgentGrantCounterpartySetNotFound(crypto::hex_encode(b32(0x51))).message()},
      {grant_terms(g, 100, 100), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(run(Action(c.gr))), c.answer);
}

TEST_F(AgentModeTest, TheLifetimeCeilingIsNeverRestored) {
  grant(250, 100);
  ASSERT_EQ(err(agent_open(0x20, open_terms(0, 10))), "ok");
  commit();
  ASSERT_EQ(err(agent_open(0x21, open_terms(0, 10))), "ok");
  commit();
  EXPECT_EQ(stored_grant()->used_total, 200u);
  ContractOpen fifty = open_terms(0, 10);
  fifty.max_exposure = 50;
  ContractOpen fifty_one = fifty;
  fifty_one.max_exposure = 51;
  EXPECT_EQ(err(agent_open(0x22, fifty_one)), TesmirError::AgentGrantTotalExceeded(51, 200, 251, 250).message());
  ContractOpen big = open_terms(0, 10);
  big.max_exposure = 101;
  EXPECT_EQ(err(agent_open(0x22, big)), TesmirError::AgentGrantPerContractExceeded(101, 100).message());
  ASSERT_EQ(err(agent_open(0x22, fifty)), "ok");  // exactly up to the ceiling
  commit();
  EXPECT_EQ(stored_grant()->used_total, 250u);

  // Granting again keeps the use; revoking and granting again starts from nothing.
  be(*load(a.id()));
  grant(1000, 100);
  EXPECT_EQ(stored_grant()->used_total, 250u);
  at(kT);
  ASSERT_EQ(err(run(Action(AgentAuthorityRevoke{g.pub}))), "ok");
  EXPECT_EQ(err(run(Action(AgentAuthorityRevoke{g.pub}))),
            TesmirError::AgentGrantNotFound(a.id().to_b58(), crypto::hex_encode(g.pub)).message());
  commit();
  grant(1000, 100);
  EXPECT_EQ(stored_grant()->used_total, 0u);
}

TEST_F(AgentModeTest, TheGrantBoundsExpiryKeysBondAndCounterparty) {
  grant(1000, 100);
  ContractOpen late = open_terms(0, 10);
  late.close_by = kT + 5000;
  EXPECT_EQ(err(agent_open(0x20, late, kT + 1000)),
            TesmirError::AgentGrantExpired(a.id().to_b58(), kT + 1000, kT + 1000).message());
  // A signature by the grant's key that does not verify is no grant.
  ContractOpen o = open_terms(0, 10);
  o.on_behalf_of = a.id();
  be(*load(g.id()));
  at(kT);
  sign({&g, &b});
  rig.tx.signatures[0].signature[5] ^= 1;
  EXPECT_EQ(err(run(Action(o))), TesmirError::AgentGrantNotFound(a.id().to_b58(), g.id().to_b58()).message());
  // The principal's forfeitable bond is bounded by the exposure.
  ContractOpen bond = open_terms(0, 101);
  EXPECT_EQ(err(agent_open(0x21, bond)),
            "contract terms are inconsistent: settlement_bond 101 exceeds max_exposure 100: an agent may not post a "
            "forfeitable bond its grant does not bound. The mode and the posted amount are one declaration and must "
            "agree on the wire.");
  ASSERT_EQ(err(agent_open(0x21, open_terms(0, 100))), "ok");
  EXPECT_EQ(balance(a.id()), 10'000u - 100);
  // A counterparty outside the set.
  store(holder(key(9), 1000));
  ContractOpen outside = open_terms(0, 10);
  outside.counterparty = key(9).id();
  outside.on_behalf_of = a.id();
  tx_id = TxId::from_bytes(b32(0x22));
  sign({&g, &key(9)});
  EXPECT_EQ(err(run(Action(outside))),
            TesmirError::AgentGrantCounterpartyOutsideSet(key(9).id().to_b58(), crypto::hex_encode(b32(0x50))).message());
}

TEST_F(AgentModeTest, ExpulsionAfterOpeningAccelerates) {
  grant(1000, 100);
  auto expel = [&](Timestamp when) {
    be(holder(s, 0));
    at(when);
    sign({&s});
    ASSERT_EQ(err(run(Action(MembershipExpel{b32(0x50), b.id()}))), "ok");
    commit();
  };
  be(*load(b.id()));  // B is admitted by a member of the set
  at(kT - 10);
  sign({&s});
  ASSERT_EQ(err(run(Action(MembershipAdmit{b32(0x50), b.id()}))), "ok");
  commit();
  ASSERT_EQ(err(agent_open(0x20, open_terms(0, 10))), "ok");
  commit();
  ASSERT_EQ(err(agent_open(0x21, open_terms(0, 10), kT + 5)), "ok");
  commit();
  expel(kT + 5);  // at the second contract's opening: only the first is accelerated

  be(*load(b.id()));
  at(kT + 6);
  sign({&b});
  ContractForceClose second{TxId::from_bytes(b32(0x21))};
  EXPECT_EQ(err(run(Action(second))),
            TesmirError::ContractDeadlineNotReached(second.contract_id.to_hex(), kT + 100, kT + 6).message());
  ASSERT_EQ(err(run(Action(ContractForceClose{TxId::from_bytes(b32(0x20))}))), "ok");
  commit();
  // An expelled counterparty takes no new agent contract.
  EXPECT_EQ(err(agent_open(0x22, open_terms(0, 10), kT + 6)),
            TesmirError::MembershipCounterpartyExpelled(crypto::hex_encode(b32(0x50)), b.id().to_b58(), kT + 5).message());
}

// ---- memberships

struct MembershipsTest : AgentContractsTest {
  void SetUp() override {
    AgentContractsTest::SetUp();
    group_of(b32(0x50), {&a});
    at(kT);
    sign({&a});
  }
  std::optional<records::MembershipRecord> standing(const AccountId& who) {
    auto r = state::get_membership(*db, crypto::hex_encode(b32(0x50)), who.to_b58());
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
};

TEST_F(MembershipsTest, ExpulsionIsRecordedOnceAndReadmissionRestores) {
  const std::string set = crypto::hex_encode(b32(0x50));
  const std::string who = b.id().to_b58();
  EXPECT_EQ(err(run(Action(MembershipExpel{b32(0x50), b.id()}))), TesmirError::MembershipNotFound(set, who).message());
  ASSERT_EQ(err(run(Action(MembershipAdmit{b32(0x50), b.id()}))), "ok");
  EXPECT_EQ(err(run(Action(MembershipAdmit{b32(0x50), b.id()}))),
            TesmirError::MembershipAlreadyAdmitted(set, who).message());
  at(kT + 5);
  sign({&a});
  ASSERT_EQ(err(run(Action(MembershipExpel{b32(0x50), b.id()}))), "ok");
  at(kT + 9);
  sign({&a});
  EXPECT_EQ(err(run(Action(MembershipExpel{b32(0x50), b.id()}))),
            TesmirError::MembershipAlreadyExpelled(set, who, kT + 5).message());
  EXPECT_EQ(standing(b.id())->expelled_at, kT + 5);
  ASSERT_EQ(err(run(Action(MembershipAdmit{b32(0x50), b.id()}))), "ok");
  EXPECT_EQ(standing(b.id())->admitted_at, kT + 9);
  EXPECT_FALSE(standing(b.id())->expelled_at.has_value());
  EXPECT_EQ(err(run(Action(MembershipAdmit{b32(0x51), b.id()}))),
            TesmirError::MembershipSetNotFound(crypto::hex_encode(b32(0x51))).message());
  sign({&b});  // not a member of the set's group
  EXPECT_EQ(err(run(Action(MembershipExpel{b32(0x50), b.id()}))),
            "Insufficient group signatures: 1 required, 0 provided");
}

TEST_F(MembershipsTest, RowsThatDoNotDecodeAreRefusedNotReadAsAbsent) {
  const std::string grant_key = records::agent_grant_key(a.id().to_b58(), crypto::hex_encode(g.pub));
  meta(grant_key, "{\"principal\":");
  group_of(b32(0x52), {&b});
  AgentAuthorityGrant gr;
  gr.agent_pubkey = g.pub;
  gr.max_total = gr.max_per_contract = 10;
  gr.expiry = kT + 10;
  gr.counterparty_set = b32(0x52);
  auto r = run(Action(gr));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TesmirError::Storage("").kind());
  EXPECT_NE(r.error().message().find(grant_key), std::string::npos) << r.error().message();
  const std::string_view bad = "{\"principal\":";
  EXPECT_EQ(*db->get_meta(grant_key), std::optional<Bytes>(Bytes(bad.begin(), bad.end())));

  meta(records::membership_key(crypto::hex_encode(b32(0x50)), b.id().to_b58()), "[]");
  auto m = run(Action(MembershipAdmit{b32(0x50), b.id()}));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), TesmirError::Storage("").kind());
}

}  // namespace
}  // namespace contracts_cases
}  // namespace tesmir::engine
