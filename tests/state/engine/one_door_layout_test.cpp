// One door into each family: the engine reaches a family only through the rows and answers
// the family fills in its table, never through its headers; a family writes a store filed under
// another family only through that family's own operations; and the checks and conditions the
// families own run where the engine ran them, in the same order.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/action.hpp"
#include "core/actions/child_chains.hpp"
#include "core/actions/deeds.hpp"
#include "core/actions/node_rewards.hpp"
#include "core/reserved_slots.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/source_text.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/governance/governance.hpp"

namespace tesmir::engine::testing {
namespace one_door_layout_cases {
namespace {

namespace fs = std::filesystem;
const fs::path kRoot{TESMIR_SOURCE_DIR};

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

std::size_t line_of(const std::string& text, std::size_t at) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// ---- the engine includes no family

TEST(OneDoorLayout, NoEngineSourceIncludesAFamilyHeader) {
  const std::regex include(R"re(#include "state/families/[^"]+")re");
  std::vector<std::string> faults;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kRoot / "src/state/engine")) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
    ++files;
    const std::string rel = fs::relative(e.path(), kRoot).generic_string();
    const std::string t = text_of(e.path());
    for (std::sregex_iterator m(t.begin(), t.end(), include), end; m != end; ++m)
      faults.push_back(rel + ":" + std::to_string(line_of(t, static_cast<std::size_t>(m->position()))) + " " + m->str());
  }
  EXPECT_GT(files, 50u);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// ---- a family writes only the stores filed under it

using FamilySources = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;  // family -> (file, text)

// Each journaled write declared under stores/<folder>/, with its folder (the family it is filed
// under); the writes at the top of stores/ are nobody's alone.
std::map<std::string, std::string> filed_store_writes() {
  const std::regex declared(R"(TESMIR_JOURNALED_WRITE\(&tesmir::state::(\w+)\);)");
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kRoot / "src/state/stores")) {
    if (!e.is_regular_file() || e.path().extension() != ".hpp") continue;
    const fs::path rel = fs::relative(e.path(), kRoot / "src/state/stores");
    if (std::distance(rel.begin(), rel.end()) < 2) continue;
    const std::string t = text_of(e.path());
    for (std::sregex_iterator m(t.begin(), t.end(), declared), end; m != end; ++m) out[(*m)[1].str()] = rel.begin()->string();
  }
  return out;
}

// Every write a family's source makes of a store filed under another family, as
// "file:line writes NAME, filed under FOLDER": through a handle (`write_now<&state::put_x>`,
// `write_now<&put_x>`) or by calling the store's function itself.
std::vector<std::string> foreign_store_writes(const std::map<std::string, std::string>& folder_of,
                                              const FamilySources& families) {
  const std::regex through_a_handle(R"(write(?:_now)?\s*<\s*&\s*(?:tesmir::)?(?:state::)?(\w+)\s*>)");
  const std::regex called(R"(\bstate::(\w+)\s*\()");
  std::vector<std::string> out;
  for (const auto& [family, files] : families)
    for (const auto& [file, text] : files)
      for (const std::regex* r : {&through_a_handle, &called})
        for (std::sregex_iterator m(text.begin(), text.end(), *r), end; m != end; ++m) {
          const auto it = folder_of.find((*m)[1].str());
          if (it == folder_of.end() || it->second == family) continue;
          out.push_back(file + ":" + std::to_string(line_of(text, static_cast<std::size_t>(m->position()))) + " writes " +
                        it->first + ", filed under " + it->second);
        }
  return out;
}

TEST(OneDoorLayout, TheWriteScanFindsAWriteOfAnotherFamilysStore) {
  const std::map<std::string, std::string> folders = {{"put_faucet", "groups"}, {"put_timelock", "timelocks"}};
  const struct {
    const char* what;
    FamilySources sources;
    std::vector<std::string> want;
  } cases[] = {
      {"its own store, through either handle, and a store read",
       {{"groups", {{"groups/a.cpp", "c.staging.write_now<&state::put_faucet>(f);\ns.write_now<&put_faucet>(f);\n"
                                     "state::get_timelock(db, id);\n"}}}},
       {}},
      {"another family's store, through a handle, however the call is spaced",
       {{"timelocks", {{"timelocks/a.cpp", "x;\nreturn w.template write_now< &tesmir::state::put_faucet >(f);\n"}}}},
       {"timelocks/a.cpp:2 writes put_faucet, filed under groups"}},
      {"another family's store, called on a store",
       {{"groups", {{"groups/b.cpp", "TESMIR_TRY(state::put_timelock (db, lock));\n"}}}},
       {"groups/b.cpp:1 writes put_timelock, filed under timelocks"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(foreign_store_writes(folders, c.sources), c.want);
  }
}

TEST(OneDoorLayout, NoFamilySourceWritesAStoreFiledUnderAnother) {
  const auto folders = filed_store_writes();
  ASSERT_GT(folders.size(), 100u);
  FamilySources families;
  for (const auto& e : fs::directory_iterator(kRoot / "src/state/families")) {
    if (!e.is_directory()) continue;
    auto& files = families[e.path().filename().string()];
    for (const auto& f : fs::directory_iterator(e.path())) {
      const std::string ext = f.path().extension().string();
      if (ext == ".cpp" || ext == ".hpp") files.emplace_back(fs::relative(f.path(), kRoot).generic_string(), text_of(f.path()));
    }
  }
  ASSERT_GT(families.size(), 15u);
  const std::vector<std::string> faults = foreign_store_writes(folders, families);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// ---- the families' admission checks run where the engine ran them

Action record(std::string ns, std::string id, std::string payload) {
  ChildChainRecord r;
  r.namespace_ = std::move(ns);
  r.record_id = std::move(id);
  r.payload_hash = crypto::blake3(std::string_view(payload));
  r.payload = std::move(payload);
  return Action(std::move(r));
}

struct OneDoorAdmission : ::testing::Test {
  World w;
  static constexpr Timestamp kHaltTs = kGenesisTs + 64;
  static constexpr Timestamp kInside = kGenesisTs + 100;
  static constexpr Timestamp kBefore = kGenesisTs + 50;
  const std::string kEnvelopeRefusal = "signal: envelope shorter than its version and kind";

  void put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->put_meta(key, Bytes(value.begin(), value.end())));
    ASSERT_TRUE(w.db->commit_atomic());
  }
  void claim(const auto& slot, std::string_view value) {
    put(reserved_slots::claim_key(slot.slot), "\"" + std::string(slot.purpose) + "\"");
    put(slot.slot, value);
  }
  void halt_from(Timestamp t) {
    put("halt_intervals",
        R"([{"halt_order_id":"0000000000000000000000000000000000000000000000000000000000000000","halt_ts":)" +
            std::to_string(t) +
            R"(,"resume_ts":null,"resume_checkpoint_id":null,"ordered_by":"gov","reason":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}])");
  }
  // A signal record whose envelope is too short to name its kind, once the registry is live.
  Action bad_signal() { return record("signal", "signal:bind", "0100"); }

  // Every transaction of the test stands on the tips the world opened with.
  std::vector<TxId> parents = w.tips();

  // The first heartbeat of a key the store has no account for, with a scheme-1 witness.
  Transaction newcomer(Timestamp ts, Nonce nonce = 0, bool own_key = true) const {
    Transaction t;
    t.parents = parents;
    t.timestamp = ts;
    t.nonce = nonce;
    const Bytes key(1312, 0x5A);
    t.sender_public_key = key;
    t.from = own_key ? AccountId{crypto::blake3(key)} : w.keys.at(0).id;
    if (!own_key) t.from.bytes[0] ^= 1;
    t.actions = {record("heartbeat", "hb", "{}")};
    t.pow_witness = PowWitness::blake3_nonce(0);
    t.tx_id = t.compute_tx_id();
    return t;
  }

  std::string refusal(const Transaction& t) {
    auto r = precheck(*w.engine, t);
    return r ? std::string("admitted") : r.error().message();
  }
};

// Each case is a transaction refused by two checks: the one that ran first in the engine's order
// is the refusal it gets, so moving a family's check to another stage shows here.
TEST_F(OneDoorAdmission, ATransactionFailingTwoChecksGetsTheEarlierRefusal) {
  claim(reserved::signal_registry_activation, "1000");
  claim(reserved::account_birth_evals, "16");
  const std::string birth = birth_witness_refusal(16, 1, false, 0).message();
  const std::string halted = TesmirError::VertexInsideHaltInterval(kInside, kHaltTs, std::nullopt).message();
  const DevKey& from = w.keys.at(0);

  // Applied before the halt is recorded, so that its replay is refused twice over.
  const Transaction stored = w.tx(from, {transfer(w.keys.at(1).id, 1)}, kInside, parents);
  ASSERT_TRUE(apply_transaction(*w.engine, stored));
  const Transaction bad_envelope_parentless = w.tx(from, {bad_signal()}, kInside, std::vector<TxId>{});
  EXPECT_EQ(refusal(bad_envelope_parentless), kEnvelopeRefusal) << "the actions' rules come before the parents";
  EXPECT_EQ(refusal(newcomer(kInside)), birth) << "no halt yet";
  EXPECT_EQ(refusal(newcomer(kInside, 3)), birth) << "the birth witness comes before the nonce";
  EXPECT_EQ(refusal(newcomer(kInside, 0, false)), refuse<Refusal::HeartbeatKeyMismatch>().message())
      << "and after the key is matched to the id";
  EXPECT_EQ(refusal(stored), TesmirError::DuplicateVertex(ErrorText(crypto::hex_encode(stored.tx_id.bytes))).message());

  halt_from(kHaltTs);
  const struct {
    const char* what;
    Transaction tx;
    std::string first;
  } cases[] = {
      {"a malformed signal envelope dated inside a halt", w.tx(from, {bad_signal()}, kInside, parents), kEnvelopeRefusal},
      {"a newcomer short of its birth witness dated inside a halt", newcomer(kInside), halted},
      {"a stored vertex replayed inside a halt", stored, halted},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.tx), c.first) << c.what;
  // Outside the halt the second refusal of each is the one it gets.
  EXPECT_EQ(refusal(w.tx(from, {bad_signal()}, kBefore, parents)), kEnvelopeRefusal);
  EXPECT_EQ(refusal(newcomer(kBefore)), birth);
}

// ---- the families' conditions on the sweep rows they fill

VerbResult note_the_row_ran(const SweepArgs& a) {
  const std::string_view yes = "1";
  return a.sweep.put_meta_now("one_door:row_ran", text_bytes(yes));
}

// Each row a family conditions runs in exactly the passes where the engine's gate let it run:
// the row is replaced by one that notes it ran, and a pass is walked inside a bracket that is
// rolled back.
TEST(OneDoorSweepConditions, EachRowRunsExactlyWhereItsConditionHolds) {
  World w;
  const Timestamp now = kGenesisTs + 40 * 86'400;
  const std::uint64_t today = static_cast<std::uint64_t>(now / 86'400);
  const std::string halts =
      R"([{"halt_order_id":"0000000000000000000000000000000000000000000000000000000000000000","halt_ts":)" +
      std::to_string(now - 10) +
      R"(,"resume_ts":null,"resume_checkpoint_id":null,"ordered_by":"gov","reason":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}])";
  using Setup = std::function<Result<void>(state::StateDb&)>;
  const Setup new_day = [](state::StateDb& db) { return db.remove_meta("last_loan_sweep_epoch"); };
  const Setup same_day = [&](state::StateDb& db) { return db.put_meta("last_loan_sweep_epoch", be64_of(today)); };
  const Setup nothing = [](state::StateDb&) -> Result<void> { return {}; };
  const Setup lock_model = [](state::StateDb& db) { return db.put_meta("lock_model_activated_at", be64_of(0)); };
  const Setup halted_lock_model = [&](state::StateDb& db) -> Result<void> {
    TESMIR_TRY(db.put_meta("lock_model_activated_at", be64_of(0)));
    return db.put_meta("halt_intervals", text_bytes(halts));
  };
  ChildChainDeregister deregister;
  deregister.namespace_ = "forum";
  const struct {
    const char* row;
    Setup setup;
    std::vector<Action> actions;
    bool runs;
  } cases[] = {
      {"sweep_loan_rules", new_day, {}, true},
      {"sweep_loan_rules", same_day, {}, false},
      {"sweep_loan_daily", new_day, {}, true},
      {"sweep_loan_daily", same_day, {}, false},
      {"sweep_draw_requests", new_day, {}, true},
      {"sweep_draw_requests", same_day, {}, false},
      {"store_last_loan_sweep_epoch", new_day, {}, true},
      {"store_last_loan_sweep_epoch", same_day, {}, false},
      {"sweep_child_chains", nothing, {transfer(w.keys.at(1).id, 1)}, true},
      {"sweep_child_chains", nothing, {transfer(w.keys.at(1).id, 1), Action(deregister)}, false},
      {"distribute_node_rewards", nothing, {}, true},
      {"distribute_node_rewards", nothing, {Action(DistributeToActiveSet{})}, false},
      {"sweep_locks", lock_model, {}, true},
      {"sweep_locks", halted_lock_model, {}, false},
      {"sweep_locks", nothing, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.row) + (c.runs ? " runs" : " stays"));
    ASSERT_TRUE(w.engine->override_sweep(c.row, &note_the_row_ran));
    Transaction tx;
    tx.from = w.keys.at(0).id;
    tx.timestamp = now;
    tx.actions = c.actions;
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(c.setup(*w.db));
    SweepPass pass;
    auto swept = run_sweeps(*w.engine, tx, now, now, pass);
    EXPECT_TRUE(swept) << swept.error().message();
    auto ran = w.db->get_meta("one_door:row_ran");
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->has_value(), c.runs);
    ASSERT_TRUE(w.db->rollback_atomic());
    w.engine->clear_sweep_overrides();
  }
}

}  // namespace
}  // namespace one_door_layout_cases
}  // namespace tesmir::engine::testing
