// After a failure of this node's store the transaction it met is refused with the store's own
// error, at submission and on the apply path, and applies once the store answers: a reader that
// read the failure as a default told the client something else (a rescue "signed wrongly"); and
// where a reader outside the sweeps passes a failure over, the driver's own checks refuse the
// transaction uncommitted all the same, whatever the reader made of it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/actions/all.hpp"
#include "crypto/blake3.hpp"
#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/services.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::engine::testing {
namespace store_fault_recovery_readers_cases {
namespace {

constexpr std::string_view kFailed = "injected local store fault";

bool equal_bytes(state::ByteView a, state::ByteView b) { return std::ranges::equal(a, b); }

Bytes bytes_of(const Bytes32& b) { return Bytes(b.begin(), b.end()); }

// The store's own failure as the reader that met it passed it on.
template <class T>
void expect_store_error(const Result<T>& r) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Storage)) << r.error().message();
  EXPECT_NE(r.error().message().find(kFailed), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("failure was passed over"), std::string::npos) << r.error().message();
}

// A dead-man rescue: the development seat 0 has been silent past its fuse, and its principal
// (seat 1, whose account is held by a one-member group) signs a transfer of seat 0's funds to
// itself in seat 0's place. Admission reads the principal's group to judge that signature.
struct Rescue {
  World w;
  Bytes32 group_id = crypto::blake3(std::string_view("store fault recovery principal group"));
  Transaction tx;

  Rescue() {
    EXPECT_GE(w.keys.size(), 2u);
    const DevKey& silent = w.keys[0];
    const DevKey& principal = w.keys[1];
    EXPECT_TRUE(w.db->begin_atomic());
    records::GroupRecord g;
    g.group_id = group_id;
    g.owner_pubkey = principal.public_key;
    g.members = {principal.public_key};
    g.member_count = 1;
    g.spend_threshold = g.admin_threshold = 1;
    EXPECT_TRUE(state::put_group(*w.db, g));
    auto p = w.db->get_account(principal.id);
    EXPECT_TRUE(p && *p);
    (*p)->auth_policy = auth_policy::Group{group_id};
    EXPECT_TRUE(w.db->put_account(**p));
    auto s = w.db->get_account(silent.id);
    EXPECT_TRUE(s && *s);
    (*s)->deadman_principal = principal.id;
    (*s)->deadman_period_secs = 60;
    (*s)->last_active_secs = 0;
    EXPECT_TRUE(w.db->put_account(**s));
    EXPECT_TRUE(w.db->commit_atomic());
    w.engine->supply_tracker.forget();
    tx = w.tx(silent, {transfer(principal.id, 1'000)}, kGenesisTs + 60);
    w.sign(tx, principal);  // the principal's key, not the silent account's
  }
  state::StoreFault failing_group() const {
    return state::StoreFault({}, [id = bytes_of(group_id)](state::Tree t, state::ByteView k) -> std::optional<std::string> {
      if (t == state::Tree::groups && equal_bytes(k, id)) return std::string(kFailed);
      return std::nullopt;
    });
  }
};

// The readers that answered a default for a failure of this node's store, each read once with
// the failure (the store's error, not another answer) and once without it (the answer every
// node gives).
TEST(StoreFaultRecoveryReaders, EachAnswersTheStoresErrorAndThenAsTheStoreAnswers) {
  struct Row {
    const char* what;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"a dead-man rescue's principal group, at submission",
       [] {
         Rescue r;
         const Bytes32 domain = r.w.engine->genesis_params_root_or_zero();
         r.w.db->set_store_fault(r.failing_group());
         auto failed = check_sender_account(*r.w.engine, r.tx, domain, kGenesisTs + 60);
         r.w.db->set_store_fault({});
         expect_store_error(failed);
         auto admitted = check_sender_account(*r.w.engine, r.tx, domain, kGenesisTs + 60);
         ASSERT_TRUE(admitted) << admitted.error().message();
         EXPECT_EQ(admitted->account_id, r.w.keys[0].id);
       }},
      {"a dead-man rescue's principal group, on the apply path",
       [] {
         Rescue r;
         const Balance before = r.w.balance_of(r.w.keys[1].id);
         r.w.db->set_store_fault(r.failing_group());
         auto failed = apply_transaction(*r.w.engine, r.tx);
         r.w.db->set_store_fault({});
         expect_store_error(failed);
         EXPECT_EQ(r.w.nonce_of(r.w.keys[0].id), r.tx.nonce);
         auto applied = apply_transaction(*r.w.engine, r.tx);
         ASSERT_TRUE(applied) << applied.error().message();
         EXPECT_EQ(r.w.balance_of(r.w.keys[1].id), before + 1'000);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.run();
  }
}

// A reader the test plants beside the first read of one row: it reads a row of its own, which
// the store fails, and passes that failure over; the read it stands beside answers as the store
// does. Whatever the transaction then does is built on a failure no reader passed on.
struct PlantedPassOver {
  state::StateDb* db = nullptr;
  state::Tree tree{};
  Bytes key;
  bool armed = true;
  bool planted_read = false;
  int passed_over = 0;
  state::StoreFault fault() {
    return state::StoreFault({}, [this](state::Tree t, state::ByteView k) -> std::optional<std::string> {
      if (planted_read) return std::string(kFailed);
      if (!armed || t != tree || !equal_bytes(k, key)) return std::nullopt;
      armed = false;
      planted_read = true;
      if (!db->get_meta("store fault recovery planted reader")) ++passed_over;
      planted_read = false;
      return std::nullopt;
    });
  }
};

// A sweep that does nothing but count its runs: whether a transaction got past its admission.
int g_sweep_runs = 0;
VerbResult counted_sweep(const SweepArgs&) {
  ++g_sweep_runs;
  return {};
}

// The driver's checks outside the sweeps: a failure passed over in admission or in an action
// refuses the transaction uncommitted as a failure of the store, and a transaction some other
// rule refused meanwhile is refused as that failure too (the refusal may rest on it); each then
// comes again and ends as on a store that answered. A failure passed over in admission ends the
// transaction there: nothing built on that admission runs.
TEST(StoreFaultRecoveryDriver, AFailurePassedOverOutsideTheSweepsRefusesTheTransactionUncommitted) {
  struct Row {
    const char* what;
    bool in_admission;            // planted at the sender's account (admission), else the recipient's (the transfer)
    bool refused_when_answered;   // the transaction breaks another rule too
  };
  const Row rows[] = {
      {"passed over in admission", true, false},
      {"passed over in admission of a transaction with a stale nonce", true, true},
      {"passed over in an action", false, false},
      {"passed over in an action of a transaction a later action refuses", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    ASSERT_GE(w.keys.size(), 3u);
    ASSERT_TRUE(w.engine->override_sweep("sweep_genesis8_expiry", &counted_sweep));
    const DevKey& from = w.keys[0];
    const DevKey& to = w.keys[1];
    std::vector<Action> actions;
    actions.push_back(transfer(to.id, 1'000));
    if (row.refused_when_answered && !row.in_admission) actions.push_back(transfer(w.keys[2].id, w.balance_of(from.id)));
    Transaction tx = w.tx(from, std::move(actions), kGenesisTs + 60);
    if (row.refused_when_answered && row.in_admission) {
      tx.nonce += 1;
      w.sign(tx, from);
    }
    const AccountId& planted_at = row.in_admission ? from.id : to.id;
    const Nonce nonce = w.nonce_of(from.id);
    PlantedPassOver planted{w.db.get(), state::Tree::accounts, bytes_of(planted_at.bytes)};
    const auto root_before = w.db->get_meta("latest_state_root");
    ASSERT_TRUE(root_before);
    g_sweep_runs = 0;
    w.db->set_store_fault(planted.fault());
    auto refused = apply_transaction(*w.engine, tx);
    w.db->set_store_fault({});
    ASSERT_EQ(planted.passed_over, 1) << "the planted reader ran once and its read failed";
    EXPECT_EQ(g_sweep_runs, row.in_admission ? 0 : 1);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::Storage)) << refused.error().message();
    EXPECT_NE(refused.error().message().find(row_text(Refusal::StoreFaultPassedOver).substr(0, 40)), std::string::npos)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find(kFailed), std::string::npos) << refused.error().message();
    EXPECT_EQ(w.nonce_of(from.id), nonce);
    EXPECT_EQ(w.db->get_meta("latest_state_root"), root_before) << "nothing of the refused transaction is stored";
    auto vertex = w.db->vertex_exists(tx.tx_id);
    ASSERT_TRUE(vertex);
    EXPECT_FALSE(*vertex);

    auto answered = apply_transaction(*w.engine, tx);
    EXPECT_EQ(static_cast<bool>(answered), !row.refused_when_answered)
        << (answered ? "applied" : answered.error().message());
    if (!answered) {
      EXPECT_EQ(answered.error().message().find("failure was passed over"), std::string::npos)
          << answered.error().message();
    }
  }
}

}  // namespace
}  // namespace store_fault_recovery_readers_cases
}  // namespace tesmir::engine::testing
