// The namespace registry's readers (the sweep's validating loader, the record path's lookup,
// the signal registry's bond question and the deed engine's bond reading) against the copy the
// store keeps for the two stored lists. On random sequences of registrations, promotions,
// deregistrations, transactions and brackets rolled back, reopened stores and damaged values,
// every reader answers exactly what its literal read gives, refusals included, and a chain
// whose readers use the kept copy applies the same transactions to the same outcomes and the
// same stored lists as one that reads them literally.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/json/value.hpp"
#include "state/db_trees.hpp"
#include "state/engine/child_chain_world.hpp"
#include "state/families/child_chains/namespace_registry.hpp"
#include "state/families/deeds/deeds.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/groups/faucet_engine.hpp"

namespace tesmir::engine::testing {
namespace namespace_promotion_cache_cases {
namespace {

namespace nr = state::deeds;

// The bond the sequences' chains require, small enough for many applications of one key.
constexpr Balance kSmallBond = Balance{10'000} * 1'000'000;

using Loaded = Result<std::shared_ptr<const NamespaceRegistry>>;

// Two loads agree: the same refusal, or the same arrays and the same tenant bonds.
void expect_same(const Loaded& kept, const Loaded& literal, const std::string& where) {
  ASSERT_EQ(kept.has_value(), literal.has_value()) << where << ": " << (kept ? literal.error() : kept.error());
  if (!kept) {
    EXPECT_EQ(kept.error(), literal.error()) << where;
    return;
  }
  EXPECT_EQ((*kept)->approved(), (*literal)->approved()) << where;
  EXPECT_EQ((*kept)->pending(), (*literal)->pending()) << where;
  EXPECT_EQ((*kept)->approved_list->present, (*literal)->approved_list->present) << where;
  EXPECT_EQ((*kept)->pending_list->present, (*literal)->pending_list->present) << where;
  EXPECT_EQ((*kept)->tenant_bonds, (*literal)->tenant_bonds) << where;
}

std::string answer(const Result<bool>& r) { return r ? (*r ? "true" : "false") : r.error().debug(); }

struct NamespacePromotionCacheChain : ChildChainWorld {
  std::set<std::string> names{"comms", "heartbeat", "forum", "office", "signal", "@never"};
  std::vector<Bytes32> bonds{Bytes32{}};

  void SetUp() override {
    ChildChainWorld::SetUp();
    meta("child_chain_bond_qv", "10000");
  }

  // Every reader in both modes. The kept readers are asked twice, so the second answer comes
  // from the copy the first one left (and the next step's writes meet a kept copy).
  void compare_readers(const std::string& where) {
    const state::StateDb& db = *w.db;
    const Loaded literal = load_namespace_registry(db, RegistryRead::Literal);
    for (int round = 0; round < 2; ++round) {
      const std::string at = where + (round ? " (kept)" : " (first)");
      expect_same(load_namespace_registry(db, RegistryRead::Derived), literal, at);
      for (const std::string& n : names) {
        const auto k = approved_namespace_for_records(db, n, RegistryRead::Derived);
        const auto l = approved_namespace_for_records(db, n, RegistryRead::Literal);
        ASSERT_EQ(k.has_value(), l.has_value()) << at << " " << n;
        if (!k) {
          EXPECT_EQ(k.error(), l.error()) << at << " " << n;
          continue;
        }
        ASSERT_EQ(k->entry == nullptr, l->entry == nullptr) << at << " " << n;
        if (k->entry) {
          EXPECT_EQ(*k->entry, *l->entry) << at << " " << n;
        }
      }
      auto kept_bonds = nr::namespace_bonds(db);
      auto literal_bonds = nr::namespace_bonds(db, true);
      ASSERT_EQ(kept_bonds.has_value(), literal_bonds.has_value()) << at;
      if (!kept_bonds) {
        EXPECT_EQ(kept_bonds.error(), literal_bonds.error()) << at;
      }
      for (const Bytes32& b : bonds) {
        EXPECT_EQ(answer(deposit_lock_backs_namespace(db, b, RegistryRead::Derived)),
                  answer(deposit_lock_backs_namespace(db, b, RegistryRead::Literal)))
            << at;
        if (kept_bonds) {
          EXPECT_EQ(answer((*kept_bonds)->backs(b)), answer((*literal_bonds)->backs(b))) << at;
        }
      }
    }
  }

  std::string stored(std::string_view key) { return meta_text(key).value_or("<absent>"); }

  // Both lists as a store written before the lists were kept in byte order may hold them:
  // every object's members in reverse order and a line break after the array. Values that
  // are not an array of objects stay as they are.
  void store_in_older_form() {
    for (std::string_view key : {kApprovedNamespaces, kPendingApplications}) {
      const std::optional<std::string> text = meta_text(key);
      if (!text) continue;
      auto list = json::parse(*text);
      if (!list || !list->is_array()) continue;
      json::Array older;
      for (const json::Value& e : list->as_array()) {
        if (!e.is_object()) {
          older.push_back(e);
          continue;
        }
        std::vector<json::Member> members(e.as_object().begin(), e.as_object().end());
        json::Object reversed;
        for (auto it = members.rbegin(); it != members.rend(); ++it) reversed.push_back(it->first, it->second);
        older.push_back(json::Value(std::move(reversed)));
      }
      meta(key, json::to_string(json::Value(std::move(older)), json::Order::Declared) + "\n");
    }
  }
};

// The fixture as one run of a sequence builds it, several to a test.
struct SequenceChain final : NamespacePromotionCacheChain {
  void TestBody() override {}
};

// Stored values a broken store may hold, each refused (or read past) in its own way.
std::vector<std::pair<std::string_view, std::string>> damaged_values(const std::string& owner_hex) {
  const std::string bond = std::string(64, 'a');
  const auto tenant = [&](std::string name, std::string bond_hex, std::string extra = "") {
    return "{\"namespace\":\"" + name + "\",\"owner_pubkey\":\"" + owner_hex + "\",\"bond_lock_id\":\"" + bond_hex +
           "\"" + extra + "}";
  };
  return {
      {kApprovedNamespaces, "{}"},
      {kApprovedNamespaces, "not json"},
      {kApprovedNamespaces, ""},
      {kApprovedNamespaces, "[5]"},
      {kApprovedNamespaces, "[{\"namespace\":\"@x\"}]"},
      {kApprovedNamespaces, "[{\"namespace\":\"comms\",\"protocol_owned\":true},{\"namespace\":\"comms\","
                            "\"protocol_owned\":true,\"status\":\"active\"}]"},
      {kApprovedNamespaces, "[" + tenant("@y", bond, ",\"protocol_owned\":false") + "," +
                                tenant("@z", bond, ",\"protocol_owned\":false") + "]"},
      {kApprovedNamespaces, "[" + tenant("A", bond, ",\"protocol_owned\":false") + "]"},
      {kPendingApplications, "[" + tenant("@p", bond, ",\"protocol_owned\":true") + "]"},
      {kPendingApplications, "[{\"namespace\":\"@p\",\"owner_pubkey\":\"00\",\"bond_lock_id\":\"00\"}]"},
      {kPendingApplications, "[" + tenant("@p", bond.substr(2)) + "]"},
      {kPendingApplications, "[" + tenant("@p", "zz") + "]"},
      {kPendingApplications, "[" + tenant("comms", bond) + "]"},
      {kPendingApplications, "[" + tenant("@p", bond) + "]trailing"},
      {kPendingApplications, "[{\"namespace\":1}]"},
  };
}

// One random sequence; `literal` runs the engine's readers literally. Returns the outcome of
// every step and the stored lists at the end.
std::vector<std::string> run_sequence(NamespacePromotionCacheChain& t, std::uint32_t seed, bool literal) {
  t.w.engine->literal_namespace_registry = literal;
  std::mt19937 rng(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<std::string> transcript;
  std::vector<std::pair<std::string, std::size_t>> taken;  // name, owner key
  std::uint8_t next_bond = 1;
  const std::string owner_hex = crypto::hex_encode(t.keys[0].public_key);
  const auto damaged = damaged_values(owner_hex);

  for (int step = 0; step < 70; ++step) {
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    const std::size_t kind = pick(11);
    std::string line;
    if (kind <= 2 && next_bond < 200) {
      // A registration, its bond matured or not, now and then in a transaction that fails.
      const std::size_t who = pick(2);
      const DevKey& owner = t.keys[who];
      const Timestamp unlock = pick(2) ? kGenesisTs : kGenesisTs + 10'000'000;
      auto bond = t.bond_lock(owner, kSmallBond, next_bond++, unlock);
      t.store_lock(bond);
      t.bonds.push_back(bond.id.bytes);
      const std::string name = "@n" + std::to_string(step);
      t.names.insert(name);
      std::vector<Action> actions{Action(t.application(owner, name, bond.id.bytes))};
      const bool fails = pick(4) == 0;
      if (fails) actions.push_back(transfer(t.keys[2].id, Balance{1} << 100));
      line = "register " + name + ": " + outcome(t.send(owner, std::move(actions)));
      if (!fails) taken.emplace_back(name, who);
    } else if (kind <= 4) {
      // A transaction whose sweep promotes what waits, now and then refused after it.
      const bool fails = pick(3) == 0;
      line = "sweep: " + outcome(t.send(t.keys[0], {transfer(t.keys[1].id, fails ? Balance{1} << 100 : 1)}));
    } else if (kind == 5 && !taken.empty()) {
      const auto& [name, who] = taken[pick(taken.size())];
      line = "deregister " + name + ": " + outcome(t.send(t.keys[who], {Action(ChildChainDeregister{name})}));
    } else if (kind == 6) {
      // A bracket that writes either list and is rolled back, read inside and after.
      const auto& [key, value] = damaged[pick(damaged.size())];
      EXPECT_TRUE(t.w.db->begin_atomic());
      EXPECT_TRUE(t.w.db->put_meta(key, Bytes(value.begin(), value.end())));
      t.compare_readers(where + " inside a bracket");
      EXPECT_TRUE(t.w.db->rollback_atomic());
      line = "rolled back " + std::string(key);
    } else if (kind == 7) {
      // A damaged value committed, every transaction meeting it, then the value put back.
      const auto& [key, value] = damaged[pick(damaged.size())];
      const std::string saved = t.stored(key);
      t.meta(key, value);
      t.compare_readers(where + " damaged");
      line = "damaged " + std::string(key) + ": " + outcome(t.send(t.keys[0], {transfer(t.keys[1].id, 1)}));
      if (saved == "<absent>") {
        EXPECT_TRUE(t.w.db->begin_atomic());
        EXPECT_TRUE(t.w.db->remove_meta(key));
        EXPECT_TRUE(t.w.db->commit_atomic());
      } else {
        t.meta(key, saved);
      }
    } else if (kind == 8) {
      // A record into a name the sequence used (or one it never did).
      auto it = t.names.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(t.names.size())));
      const std::size_t who = pick(2);
      line = "record " + *it + ": " + outcome(t.send(t.keys[who], {t.record(*it, "r" + std::to_string(step), "x")}));
    } else if (kind == 10) {
      // A store an older node wrote, opened by this one.
      t.store_in_older_form();
      t.w.close();
      t.w.open();
      t.w.engine->literal_namespace_registry = literal;
      line = "older form";
    } else {
      // A store closed inside a bracket that wrote a list: reopening rolls it back.
      const auto& [key, value] = damaged[pick(damaged.size())];
      EXPECT_TRUE(t.w.db->begin_atomic());
      EXPECT_TRUE(t.w.db->put_meta(key, Bytes(value.begin(), value.end())));
      t.compare_readers(where + " before reopening");
      t.w.close();
      t.w.open();
      t.w.engine->literal_namespace_registry = literal;
      line = "reopened";
    }
    t.compare_readers(where);
    transcript.push_back(line);
  }
  transcript.push_back(t.stored(kApprovedNamespaces));
  transcript.push_back(t.stored(kPendingApplications));
  return transcript;
}

TEST(NamespacePromotionCacheSequences, DerivedAndLiteralReadersAgreeOnEveryStore) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    std::vector<std::string> runs[2];
    for (int literal = 0; literal < 2; ++literal) {
      SequenceChain chain;
      chain.SetUp();
      if (::testing::Test::HasFatalFailure()) return;
      runs[literal] = run_sequence(chain, seed, literal == 1);
      if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (std::size_t i = 0; i < runs[0].size(); ++i) EXPECT_EQ(runs[0][i], runs[1][i]) << "seed " << seed << " line " << i;
    // The sequences reach what they are meant to: promotions (an approved tenant at the end),
    // refusals of a damaged store and deregistrations.
    const auto has = [&](std::string_view what) {
      for (const std::string& l : runs[0])
        if (l.find(what) != std::string::npos) return true;
      return false;
    };
    const auto approved = json::parse(runs[0][runs[0].size() - 2]);
    ASSERT_TRUE(approved && approved->is_array()) << "seed " << seed;
    bool promoted = false;
    for (const json::Value& e : approved->as_array()) {
      const json::Value* po = e.find("protocol_owned");
      const json::Value* status = e.find("status");
      promoted = promoted || (po && po->is_bool() && !po->as_bool() && status && status->is_string() &&
                              status->as_string() == "active");
    }
    EXPECT_TRUE(promoted) << "seed " << seed;
    EXPECT_TRUE(has("damaged child_chain_pending_applications: storage error: namespace state")) << "seed " << seed;
    EXPECT_TRUE(has("deregister @n")) << "seed " << seed;
  }
}

// A transaction with nothing to promote is answered from the kept copy itself; a write of
// either list, a rolled-back bracket and a refused transaction each give a new one.
TEST_F(NamespacePromotionCacheChain, TheDerivedCopyServesUntilEitherListIsWritten) {
  auto first = load_namespace_registry(*w.db);
  ASSERT_TRUE(first);
  ASSERT_EQ(outcome(send(rich(), {transfer(keys[1].id, 1)})), "ok");
  auto again = load_namespace_registry(*w.db);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  auto record_list = approved_namespace_for_records(*w.db, "comms")->list;
  EXPECT_EQ(record_list.get(), (*again)->approved_list.get());

  auto bond = bond_lock(rich(), kSmallBond, 1);
  store_lock(bond);
  ASSERT_EQ(outcome(send(rich(), {Action(application(rich(), "@kept", bond.id.bytes))})), "ok");
  auto registered = load_namespace_registry(*w.db);
  ASSERT_TRUE(registered);
  EXPECT_NE(registered->get(), again->get());
  ASSERT_EQ((*registered)->pending().size(), 1u);
  // Only the pending list was written: the approved one is still the decoding it was.
  EXPECT_EQ((*registered)->approved_list.get(), (*again)->approved_list.get());

  // Promoted, then refused: the bracket puts both lists back and the copy follows them.
  ASSERT_NE(outcome(send(rich(), {transfer(keys[1].id, Balance{1} << 100)})), "ok");
  auto after = load_namespace_registry(*w.db);
  ASSERT_TRUE(after);
  expect_same(after, load_namespace_registry(*w.db, RegistryRead::Literal), "after the refused transaction");
  EXPECT_EQ((*after)->pending().size(), 1u);
  ASSERT_EQ(outcome(send(rich(), {transfer(keys[1].id, 1)})), "ok");
  auto promoted = load_namespace_registry(*w.db);
  ASSERT_TRUE(promoted);
  EXPECT_TRUE((*promoted)->pending().empty());
  EXPECT_NE((*promoted)->approved_list->first_named("@kept"), nullptr);
  EXPECT_TRUE((*promoted)->tenant_bonds.contains(bond.id.bytes));
}

// A refusal is kept like a registry is, and a read error is never kept: once the store reads
// again the answer is the stored value's.
TEST_F(NamespacePromotionCacheChain, RefusalsAreKeptAndReadErrorsAreNot) {
  meta(kPendingApplications, "{}");
  auto refused = load_namespace_registry(*w.db);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "storage error: namespace state child_chain_pending_applications: expected an array of namespace records");
  EXPECT_EQ(load_namespace_registry(*w.db).error(), refused.error());
  meta(kPendingApplications, "[]");
  // Written again, so that nothing kept answers for it and the next load must read it.
  const std::string approved = *meta_text(kApprovedNamespaces);
  meta(kApprovedNamespaces, approved);
  w.db->set_store_fault(state::StoreFault({}, [](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    if (t == state::Tree::meta && k == kApprovedNamespaces) return "disk gone";
    return std::nullopt;
  }));
  auto failed = load_namespace_registry(*w.db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), load_namespace_registry(*w.db, RegistryRead::Literal).error());
  auto again = load_namespace_registry(*w.db);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), failed.error());
  // The record path meets the store's error too, not an unregistered namespace.
  for (RegistryRead read : {RegistryRead::Derived, RegistryRead::Literal}) {
    auto for_records = approved_namespace_for_records(*w.db, "comms", read);
    ASSERT_FALSE(for_records);
    EXPECT_EQ(for_records.error(), failed.error());
  }
  w.db->set_store_fault(state::StoreFault());
  compare_readers("after the read error");
  auto for_records = approved_namespace_for_records(*w.db, "comms");
  ASSERT_TRUE(for_records);
  EXPECT_NE(for_records->entry, nullptr);
}

// The record path's gate: a store error reading "child_chains_enabled" fails the
// transaction with that error instead of refusing it as a chain with child chains off.
TEST_F(NamespacePromotionCacheChain, AStoreErrorAtTheRecordGateIsThatError) {
  meta("child_chains_enabled", "1");
  w.db->set_store_fault(state::StoreFault({}, [](state::Tree t, state::ByteView key) -> std::optional<std::string> {
    const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    if (t == state::Tree::meta && k == "child_chains_enabled") return "disk gone";
    return std::nullopt;
  }));
  const std::string failed = outcome(send(keys[0], {record("@gate", "r1", "x")}));
  w.db->set_store_fault(state::StoreFault());
  EXPECT_NE(failed.find("disk gone"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("Child chains not enabled"), std::string::npos) << failed;
  EXPECT_EQ(outcome(send(keys[0], {record("@gate", "r1", "x")})), "Namespace not registered");
}

// A reader at a pinned snapshot sees the store as the snapshot holds it and leaves nothing
// behind: the next reader of the live store is not answered from the older bytes it read.
TEST_F(NamespacePromotionCacheChain, APinnedReaderNeitherUsesNorKeepsACopy) {
  ASSERT_TRUE(load_namespace_registry(*w.db));
  records::GroupFaucet f;
  f.faucet_id = b32(7);
  records::FaucetEngine one;
  one.faucets.emplace_back(f.faucet_id, f);
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(state::put_faucet_engine(*w.db, records::FaucetEngine{}));
  ASSERT_TRUE(w.db->commit_atomic());
  ASSERT_TRUE(state::read_faucet_engine(*w.db));
  {
    auto pinned = w.db->pin_snapshot();
    meta(kPendingApplications, "{}");
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_meta(records::kFaucetEngineKey, records::encode_faucet_engine(one)));
    ASSERT_TRUE(w.db->commit_atomic());
    // The snapshot still holds the empty pending list and the empty faucet map.
    auto at_snapshot = load_namespace_registry(*w.db);
    ASSERT_TRUE(at_snapshot);
    EXPECT_TRUE((*at_snapshot)->pending().empty());
    auto faucets = state::read_faucet_engine(*w.db);
    ASSERT_TRUE(faucets);
    EXPECT_TRUE((*faucets)->faucets.empty());
  }
  auto live = load_namespace_registry(*w.db);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error(), load_namespace_registry(*w.db, RegistryRead::Literal).error());
  auto faucets = state::read_faucet_engine(*w.db);
  ASSERT_TRUE(faucets);
  EXPECT_EQ((*faucets)->faucets.size(), 1u);
}

}  // namespace
}  // namespace namespace_promotion_cache_cases
}  // namespace tesmir::engine::testing
