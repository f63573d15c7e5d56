// Registering, withdrawing and giving up tenant namespaces as signed transactions on the
// development genesis, with bond locks set up as a lock creation would leave them, and the
// sweep that approves applications before each transaction's actions.
#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "state/db_trees.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/families/child_chains/namespace_registry.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace namespaces_cases {
namespace {

struct NamespacesChain : ChildChainWorld {
  json::Array list(std::string_view key) const {
    auto text = meta_text(key);
    if (!text) return {};
    auto v = json::parse(*text);
    EXPECT_TRUE(v && v->is_array());
    return v && v->is_array() ? v->as_array() : json::Array{};
  }
  bool listed(std::string_view key, std::string_view name) const {
    for (const auto& e : list(key))
      if (const auto* n = e.find("namespace"); n && n->is_string() && n->as_string() == name) return true;
    return false;
  }
};

TEST_F(NamespacesChain, NamesFollowTheRule) {
  const std::string format = "Invalid namespace format: lowercase alphanumeric + hyphens, max 32 chars (tenant namespaces begin with '@')";
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"@a", "ok"},
      {"a", "ok"},
      {"@" + std::string(31, 'b'), "ok"},
      {"@", "Invalid namespace format: '@' must be followed by a name"},
      {"@-a", format},
      {"-a", format},
      {"A", format},
      {"a_b", format},
      {std::string(33, 'c'), format},
      {"", format},
  };
  for (const auto& c : cases) {
    auto r = validate_child_chain_namespace(c.name);
    EXPECT_EQ(outcome(r), c.want) << c.name;
  }
}

TEST_F(NamespacesChain, RegistrationRefusalsInTheirOrder) {
  const DevKey& owner = rich();
  const DevKey& other = keys[1];
  auto good = bond_lock(owner, kBond, 1);
  store_lock(good);
  auto short_bond = bond_lock(owner, kBond - 1'000'000, 2);
  store_lock(short_bond);
  auto foreign = bond_lock(owner, kBond, 3);
  foreign.sender = other.id;
  store_lock(foreign, false);
  auto deposit = bond_lock(owner, kBond - 1, 4);
  store_lock(deposit);
  meta(std::string("signal_deposit_used:v1:") + crypto::hex_encode(deposit.id.bytes), "x");
  auto with_terms = bond_lock(owner, kBond, 5);
  with_terms.max_extensions = 1;
  store_lock(with_terms);

  auto flipped = application(owner, "@flip", good.id.bytes);
  flipped.description += "!";  // signed over another description
  const struct {
    ChildChainRegister action;
    std::string want;
  } cases[] = {
      {application(owner, "@", good.id.bytes), "Invalid namespace format: '@' must be followed by a name"},
      {application(owner, "comms", good.id.bytes), "Namespace already registered"},
      {application(owner, "@none", b32(0x77)), "Bond lock not found"},
      {application(owner, "@dep", deposit.id.bytes), "Bond lock is a signal publisher's collateral"},
      {application(owner, "@short", short_bond.id.bytes), "Bond amount does not match required child_chain_bond_qv"},
      {application(owner, "@foreign", foreign.id.bytes), "Namespace bond is not controlled by its owner"},
      {application(owner, "@terms", with_terms.id.bytes), "Namespace bond carries terms requiring its own release lifecycle"},
      {flipped, "Invalid applicant signature"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(send(other, {Action(c.action)})), c.want) << c.action.namespace_;
  // Any account may file an application: the signature and the bond decide.
  EXPECT_EQ(outcome(send(other, {Action(application(owner, "@ok", good.id.bytes))})), "ok");
}

TEST_F(NamespacesChain, TheApplicationIsStoredInByteOrderWithFiveNulls) {
  const DevKey& owner = rich();
  auto bond = bond_lock(owner, kBond, 1);
  store_lock(bond);
  // The sweep would promote the application in the transaction that follows; the stored
  // pending array is read right after the registration.
  const Timestamp at = now + 7;
  ASSERT_EQ(outcome(send(owner, {Action(application(owner, "@news", bond.id.bytes))})), "ok");
  const std::string want = "[{\"applied_at\":" + std::to_string(at) +
                           ",\"bond_lock_id\":\"" + crypto::hex_encode(bond.id.bytes) +
                           "\",\"description\":\"Description\",\"display_name\":\"Display\",\"edit_rights_waived\":null,"
                           "\"max_record_bytes\":null,\"namespace\":\"@news\",\"owner_pubkey\":\"" +
                           crypto::hex_encode(owner.public_key) +
                           "\",\"reserved_message_count\":null,\"retention\":null,\"status\":\"pending\",\"writer_policy\":null}]";
  EXPECT_EQ(meta_text(kPendingApplications), want);
  // The same name again, and the same bond under another name, in one transaction each.
  EXPECT_EQ(outcome(send(owner, {Action(application(owner, "@news", bond.id.bytes))})), "Namespace already registered");
}

TEST_F(NamespacesChain, OneBondBacksOneRegistrationPerTransaction) {
  const DevKey& owner = rich();
  auto bond = bond_lock(owner, kBond, 1);
  store_lock(bond);
  auto r = send(owner, {Action(application(owner, "@one", bond.id.bytes)), Action(application(owner, "@two", bond.id.bytes))});
  EXPECT_EQ(outcome(r), TesmirError::TimeLockAlreadyClaimed().message());
  EXPECT_FALSE(listed(kPendingApplications, "@one"));
}

TEST_F(NamespacesChain, TheSignedMessageIsPinned) {
  // The full preimage for an application with no terms and one with all five.
  ChildChainRegister a;
  a.namespace_ = "@n";
  a.display_name = "D";
  a.description = "";
  a.owner_pubkey = Bytes{1, 2};
  a.bond_lock_id = b32(0xab);
  const auto preimage = [](const ChildChainRegister& x, const Bytes32& root) {
    Bytes p(root.begin(), root.end());
    const auto part = [&](const Bytes& v) {
      for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(v.size() >> (8 * i)));
      p.insert(p.end(), v.begin(), v.end());
    };
    part(Bytes{'c', 'h', 'i', 'l', 'd', '_', 'c', 'h', 'a', 'i', 'n', '_', 'r', 'e', 'g', 'i', 's', 't', 'e', 'r'});
    part(Bytes(x.namespace_.begin(), x.namespace_.end()));
    part(Bytes(x.display_name.begin(), x.display_name.end()));
    part(Bytes(x.description.begin(), x.description.end()));
    part(x.owner_pubkey);
    part(Bytes(x.bond_lock_id.begin(), x.bond_lock_id.end()));
    return p;
  };
  auto root_raw = w.db->get_meta("genesis_params_root");
  ASSERT_TRUE(root_raw && *root_raw && (*root_raw)->size() == 32);
  Bytes32 root{};
  std::copy((*root_raw)->begin(), (*root_raw)->end(), root.begin());

  Bytes none = preimage(a, root);
  for (int t = 0; t < 5; ++t) none.insert(none.end(), {1, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(namespace_application_digest(*w.db, a).value(), crypto::blake3(none));

  a.max_record_bytes = 0x01020304;
  a.reserved_message_count = 5;
  a.retention = NamespaceRetention{namespace_retention::Permanent{}};
  namespace_writer_policy::Group group_policy;
  group_policy.membership_set = b32(0x11);
  a.writer_policy = NamespaceWriterPolicy{group_policy};
  a.edit_rights_waived = true;
  Bytes all = preimage(a, root);
  const auto term = [&](Bytes v) {
    for (int i = 0; i < 8; ++i) all.push_back(static_cast<std::uint8_t>(v.size() >> (8 * i)));
    all.insert(all.end(), v.begin(), v.end());
  };
  term({1, 4, 3, 2, 1});
  term({1, 5, 0, 0, 0, 0, 0, 0, 0});
  term({1, 1, 0, 0, 0});
  Bytes group{1, 1, 0, 0, 0};
  const Bytes32 set = b32(0x11);
  group.insert(group.end(), set.begin(), set.end());
  term(group);
  term({1, 1});
  EXPECT_EQ(namespace_application_digest(*w.db, a).value(), crypto::blake3(all));
  // Terms with options, a byte vector and a signed time inside them, against digests computed
  // by an independent encoder and BLAKE3 over the development chain's root.
  ASSERT_EQ(crypto::hex_encode(root), "05cd13b845c3db1496e774125a90506c2b357e1c75dd7cd4647427c888ea20d2");
  ChildChainRegister nested = a;
  nested.max_record_bytes.reset();
  nested.reserved_message_count = 7;
  nested.retention = NamespaceRetention{namespace_retention::Compact{100, std::nullopt, 9, 1, Bytes{1, 2, 3}}};
  nested.writer_policy = NamespaceWriterPolicy{namespace_writer_policy::Open{}};
  nested.edit_rights_waived = false;
  EXPECT_EQ(crypto::hex_encode(namespace_application_digest(*w.db, nested).value()),
            "1f38979355ac12deb179d504748aa18b20672a4d261a2ea92529019d04b8efae");
  ChildChainRegister until = a;
  until.reserved_message_count.reset();
  until.retention = NamespaceRetention{namespace_retention::Until{-5}};
  until.writer_policy.reset();
  EXPECT_EQ(crypto::hex_encode(namespace_application_digest(*w.db, until).value()),
            "392f1187f214e1ff796d9e5590ea6420c63ede8d42a1939eb413d573e67e1aff");
  // Another chain's root signs another message.
  ASSERT_TRUE(w.db->put_meta("genesis_params_root", Bytes(32, 0x5a)));
  EXPECT_NE(namespace_application_digest(*w.db, a).value(), crypto::blake3(all));
}

// A store that cannot read the chain's root refuses the application with its own error, not
// as a signature made for another chain.
TEST_F(NamespacesChain, AnUnreadableRootIsTheStoresError) {
  const DevKey& owner = rich();
  auto bond = bond_lock(owner, kBond, 1);
  store_lock(bond);
  const Action app(application(owner, "@root", bond.id.bytes));
  auto a = w.db->get_account(keys[1].id);
  ASSERT_TRUE(a && *a);
  records::Account sender = **a;
  VerbRig rig(*w.db);
  rig.engine = &*w.engine;
  ASSERT_TRUE(w.db->begin_atomic());
  w.db->set_store_fault(state::StoreFault({}, [](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    if (t == state::Tree::meta && k == "genesis_params_root") return "disk gone";
    return std::nullopt;
  }));
  TxId id{b32(9)};
  VerbSite site{id, 0, now, now};
  auto r = rig.run(sender, app, site);
  w.db->set_store_fault(state::StoreFault());
  ASSERT_TRUE(w.db->rollback_atomic());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Storage) << r.error().message();
  EXPECT_NE(r.error().message().find("disk gone"), std::string::npos) << r.error().message();
}

TEST_F(NamespacesChain, DeregistrationRefundsAliveBondAndNothingForASpentOne) {
  const DevKey& owner = rich();
  auto cancellable = bond_lock(owner, kBond, 1);
  cancellable.cancellation_window_secs = 4'000'000'000u;
  store_lock(cancellable);
  auto irrevocable = bond_lock(owner, kBond, 2);
  store_lock(irrevocable);
  // Every transaction below deregisters, so none of them runs the sweep: both stay pending.
  ASSERT_EQ(outcome(send(owner, {Action(application(owner, "@keep", irrevocable.id.bytes)),
                                 Action(application(owner, "@back", cancellable.id.bytes))})),
            "ok");

  // Before unlock and without a cancellation window the bond cannot come back.
  EXPECT_EQ(outcome(send(owner, {Action(ChildChainDeregister{"@keep"})})), TesmirError::TimeLockIrrevocable().message());
  EXPECT_TRUE(listed(kPendingApplications, "@keep"));
  // Only the owner gives a namespace up; a protocol namespace never.
  EXPECT_EQ(outcome(send(keys[1], {Action(ChildChainDeregister{"@back"})})), TesmirError::AuthPolicyViolation().message());
  EXPECT_EQ(outcome(send(owner, {Action(ChildChainDeregister{"comms"})})), "Protocol-owned namespaces cannot be deregistered");
  EXPECT_EQ(outcome(send(owner, {Action(ChildChainDeregister{"@nobody"})})), "Namespace not registered");

  const Balance before = w.balance_of(owner.id);
  ASSERT_EQ(outcome(send(owner, {Action(ChildChainDeregister{"@back"})})), "ok");
  EXPECT_EQ(w.balance_of(owner.id), before + kBond);
  EXPECT_FALSE(listed(kPendingApplications, "@back"));
  auto lock = state::get_timelock(*w.db, cancellable.id.bytes);
  ASSERT_TRUE(lock && *lock);
  EXPECT_TRUE(std::holds_alternative<records::timelock_status::Reverted>((*lock)->status));

  // A bond already spent: the entry goes and nothing is credited.
  auto spent = irrevocable;
  spent.status = records::timelock_status::Claimed{now};
  store_lock(spent, false);
  const Balance before_spent = w.balance_of(owner.id);
  ASSERT_EQ(outcome(send(owner, {Action(ChildChainDeregister{"@keep"})})), "ok");
  EXPECT_EQ(w.balance_of(owner.id), before_spent);
  EXPECT_FALSE(listed(kPendingApplications, "@keep"));
}

TEST_F(NamespacesChain, DeregistrationIsNotGatedWhileRegistrationIs) {
  const DevKey& owner = rich();
  auto bond = bond_lock(owner, kBond, 1);
  bond.cancellation_window_secs = 4'000'000'000u;
  store_lock(bond);
  ASSERT_EQ(outcome(send(owner, {Action(application(owner, "@gate", bond.id.bytes))})), "ok");
  // A bond already named by a registration cannot back another one.
  EXPECT_EQ(outcome(send(owner, {Action(application(owner, "@gate2", bond.id.bytes))})),
            "Bond lock is already committed to another child-chain registration");
  meta("child_chains_enabled", "false");
  ASSERT_EQ(outcome(send(owner, {Action(ChildChainDeregister{"@gate"})})), "ok");
  EXPECT_FALSE(listed(kPendingApplications, "@gate"));
  EXPECT_FALSE(listed(kApprovedNamespaces, "@gate"));
  auto bond2 = bond_lock(owner, kBond, 2);
  store_lock(bond2);
  EXPECT_EQ(outcome(send(owner, {Action(application(owner, "@late", bond2.id.bytes))})),
            "feature not active: Child-chain registrations are disabled");
}

// ---------------------------------------------------------------- promotion

struct NamespacePromotionChain : NamespacesChain {};

TEST_F(NamespacePromotionChain, SixteenPerTransactionInOrderTheRestNext) {
  const DevKey& owner = rich();
  std::vector<Action> apps;
  for (int i = 0; i < 20; ++i) {
    auto bond = bond_lock(owner, Balance{1'000'000} * 1'000'000 / 100, static_cast<std::uint8_t>(i));
    store_lock(bond);
    apps.push_back(Action(application(owner, "@t" + std::to_string(100 + i), bond.id.bytes)));
  }
  meta("child_chain_bond_qv", "10000");  // 10,000 QV, the amount of the bonds above
  const Timestamp filed_at = now + 7;
  // The sweep runs before the actions, so the applications wait for the next transaction.
  ASSERT_EQ(outcome(send(owner, std::move(apps))), "ok");
  EXPECT_EQ(list(kPendingApplications).size(), 20u);
  const std::size_t approved_before = list(kApprovedNamespaces).size();

  const Timestamp sweep_at = now + 7;
  {
    genesis::testing::LogCapture log;
    ASSERT_EQ(outcome(send(owner, {transfer(keys[1].id, 1)})), "ok");
    const auto cap = log.with("namespace promotion cap reached; remaining applications retained");
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_EQ(cap[0].rfind("warning ", 0), 0u) << cap[0];
    EXPECT_NE(cap[0].find("deferred=4 cap=16"), std::string::npos) << cap[0];
    EXPECT_EQ(log.with("namespace promotion sweep committed inside apply promoted=16 expunged=0 still_pending=4").size(), 1u);
  }
  auto approved = list(kApprovedNamespaces);
  ASSERT_EQ(approved.size(), approved_before + 16);
  for (int i = 0; i < 16; ++i) {
    const json::Value& e = approved[approved_before + static_cast<std::size_t>(i)];
    EXPECT_EQ(e.find("namespace")->as_string(), "@t" + std::to_string(100 + i));
    EXPECT_EQ(e.find("status")->as_string(), "active");
    EXPECT_EQ(e.find("bond_paid_qv")->as_u64(), 10'000u);
    EXPECT_EQ(e.find("applied_at")->as_u64(), static_cast<std::uint64_t>(filed_at));
    // The chain time the sweep ran at is the transaction's own on a chain that keeps pace.
    EXPECT_EQ(e.find("approved_at")->as_u64(), static_cast<std::uint64_t>(sweep_at));
    EXPECT_FALSE(e.find("protocol_owned")->as_bool());
    EXPECT_TRUE(e.find("retention")->is_null());
  }
  EXPECT_EQ(list(kPendingApplications).size(), 4u);
  ASSERT_EQ(outcome(send(owner, {transfer(keys[1].id, 1)})), "ok");
  EXPECT_EQ(list(kApprovedNamespaces).size(), approved_before + 20);
  EXPECT_TRUE(list(kPendingApplications).empty());
  // A promoted namespace is its owner's to write.
  EXPECT_EQ(outcome(send(owner, {record("@t119", "r", "hello")})), "ok");
}

TEST_F(NamespacePromotionChain, VerdictsDropKeepOrWait) {
  const DevKey& owner = rich();
  auto claimed = bond_lock(owner, kBond / 100, 1);
  auto given = bond_lock(owner, kBond / 100, 2);
  auto stays = bond_lock(owner, kBond / 100, 4);
  for (auto* l : {&claimed, &given, &stays}) store_lock(*l);
  meta("child_chain_bond_qv", "10000");
  ASSERT_EQ(outcome(send(owner, {Action(application(owner, "@claimed", claimed.id.bytes)),
                                 Action(application(owner, "@given", given.id.bytes)),
                                 Action(application(owner, "@stays", stays.id.bytes))})),
            "ok");
  claimed.status = records::timelock_status::Claimed{now};
  store_lock(claimed, false);
  given.current_beneficiary = keys[1].id;
  store_lock(given, false);
  meta("child_chain_bond_qv", "20000");  // governance raised the bond after filing
  ASSERT_EQ(outcome(send(owner, {transfer(keys[1].id, 1)})), "ok");
  EXPECT_FALSE(listed(kPendingApplications, "@claimed"));
  EXPECT_FALSE(listed(kPendingApplications, "@given"));
  EXPECT_TRUE(listed(kPendingApplications, "@stays"));
  EXPECT_FALSE(listed(kApprovedNamespaces, "@stays"));
  // The dropped applications' bonds are not touched.
  auto g = state::get_timelock(*w.db, given.id.bytes);
  ASSERT_TRUE(g && *g);
  EXPECT_TRUE(std::holds_alternative<records::timelock_status::Pending>((*g)->status));
  meta("child_chain_bond_qv", "10000");
  ASSERT_EQ(outcome(send(owner, {transfer(keys[1].id, 1)})), "ok");
  EXPECT_TRUE(listed(kApprovedNamespaces, "@stays"));
}

// A kept application is met by the sweep of every later transaction; it is logged once for
// each reason it is kept, not once a transaction.
TEST_F(NamespacePromotionChain, AKeptApplicationIsLoggedOncePerReason) {
  const DevKey& owner = rich();
  auto bond = bond_lock(owner, kBond / 100, 1);
  store_lock(bond);
  meta("child_chain_bond_qv", "10000");
  ASSERT_EQ(outcome(send(owner, {Action(application(owner, "@waits", bond.id.bytes))})), "ok");
  meta("child_chain_bond_qv", "20000");
  genesis::testing::LogCapture log;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(outcome(send(owner, {transfer(keys[1].id, 1)})), "ok");
  meta("child_chain_bond_qv", "30000");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(outcome(send(owner, {transfer(keys[1].id, 1)})), "ok");
  const auto kept = log.with("namespace application retained without promotion namespace=@waits");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0].find("current admission requires 20000000000"), std::string::npos) << kept[0];
  EXPECT_NE(kept[1].find("current admission requires 30000000000"), std::string::npos) << kept[1];
  EXPECT_TRUE(listed(kPendingApplications, "@waits"));
}

TEST_F(NamespacePromotionChain, ABrokenRegistryRefusesEveryTransactionButADeregistration) {
  const DevKey& owner = rich();
  meta(kPendingApplications, "[{\"namespace\":\"@x\",\"owner_pubkey\":\"00\",\"bond_lock_id\":\"00\"}]");
  EXPECT_EQ(outcome(send(owner, {transfer(keys[1].id, 1)})),
            "storage error: namespace state owner_pubkey: expected a complete public key encoded as hex");
  meta(kPendingApplications, "{}");
  EXPECT_EQ(outcome(send(owner, {transfer(keys[1].id, 1)})),
            "storage error: namespace state child_chain_pending_applications: expected an array of namespace records");
  meta(kPendingApplications, "[]");
  EXPECT_EQ(outcome(send(owner, {transfer(keys[1].id, 1)})), "ok");
}

}  // namespace
}  // namespace namespaces_cases
}  // namespace tesmir::engine::testing
