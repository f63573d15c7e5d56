// What a later action of one transaction sees of a record an earlier action staged: one table
// of the verbs that read a staged kind, each run through the rig after an earlier action of
// the same transaction left its copy, answered as that copy reads (never as the store does).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/actions/child_chains.hpp"
#include "core/actions/timelocks.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/child_chains/child_chains.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine::testing {
namespace one_view_cases {
namespace {

namespace st = records::timelock_status;
constexpr Balance kNamespaceBond = Balance{1'000'000} * 1'000'000;  // the development genesis's namespace bond

struct OneViewStagedVisibility : ::testing::Test {
  World w;
  Timestamp now = kGenesisTs + 1000;
  const DevKey* owner = nullptr;

  void SetUp() override {
    ASSERT_FALSE(w.keys.empty());
    owner = &*std::max_element(w.keys.begin(), w.keys.end(), [&](const DevKey& a, const DevKey& b) {
      return w.balance_of(a.id) < w.balance_of(b.id);
    });
  }

  // A plain self-lock of the owner, its amount taken from the owner's balance as a lock
  // creation would have done.
  records::TimeLockContract bond(std::uint8_t tag) const {
    records::TimeLockContract l;
    l.id.bytes = crypto::blake3(std::string("one view bond ") + std::to_string(tag));
    l.sender = owner->id;
    l.recipient_key = owner->public_key;
    l.recipient_account_id = owner->id;
    l.amount = kNamespaceBond;
    l.unlock_at = kGenesisTs + 10'000'000;
    l.created_at = kGenesisTs;
    l.status = st::Pending{};
    return l;
  }
  void store(const records::TimeLockContract& l) {
    ASSERT_TRUE(w.db->begin_atomic());
    auto a = w.db->get_account(l.sender);
    ASSERT_TRUE(a && *a && (*a)->balance >= l.amount);
    (*a)->balance -= l.amount;
    ASSERT_TRUE(w.db->put_account(**a));
    ASSERT_TRUE(state::put_timelock(*w.db, l));
    ASSERT_TRUE(w.db->commit_atomic());
  }
  ChildChainRegister application(std::string name, const Bytes32& bond_id) const {
    ChildChainRegister a;
    a.namespace_ = std::move(name);
    a.display_name = "Display";
    a.description = "Description";
    a.owner_pubkey = owner->public_key;
    a.bond_lock_id = bond_id;
    auto sig = crypto::mldsa44::sign(owner->secret_key, namespace_application_digest(*w.db, a).value());
    EXPECT_TRUE(sig);
    if (sig) a.applicant_signature = Bytes(sig->begin(), sig->end());
    return a;
  }

  // One transaction through the rig: `earlier` stands for the actions before the one run,
  // leaving their staged copies; the action's answer, and the sender as it was left.
  struct Ran {
    std::string outcome;
    records::Account sender;
  };
  Ran run(const Action& action, const std::function<void(Staging&)>& earlier = {},
          const std::function<void(Staging&)>& after = {}) {
    VerbRig rig(*w.db);
    rig.engine = &*w.engine;
    const TxId tx_id{crypto::blake3(std::string_view("one view transaction"))};
    now += 7;
    const VerbSite site{tx_id, 1, now, now};
    auto stored = w.db->get_account(owner->id);
    EXPECT_TRUE(stored && *stored);
    Ran out{"", stored && *stored ? **stored : records::Account{}};
    EXPECT_TRUE(w.db->begin_atomic());
    if (earlier) earlier(rig.staging());
    auto r = rig.run(out.sender, action, site);
    out.outcome = r ? "ok" : r.error().message();
    if (after) after(rig.staging());
    if (r) EXPECT_TRUE(w.db->commit_atomic());
    else EXPECT_TRUE(w.db->rollback_atomic());
    return out;
  }
};

// A copy of `l` as a claim ceremony step leaves it: staged, not committed.
std::function<void(Staging&)> opened_claim(records::TimeLockContract l, Timestamp at) {
  return [l, at](Staging& s) mutable {
    l.status = st::ClaimOpen{at};
    s.stage_at_end(l);
  };
}
std::function<void(Staging&)> created(const records::TimeLockContract& l) {
  return [l](Staging& s) { s.stage_at_end(l); };
}
// The sign-of-life record a lock creation with a guardian stages.
PendingSignOfLife sign_of_life(const Bytes32& lock_id, const DevKey& grantor, const DevKey& guardian, Timestamp now) {
  PendingSignOfLife s;
  s.key = crypto::hex_encode(lock_id);
  s.record.lock_id = s.key;
  s.record.grantor_pubkey = grantor.public_key;
  s.record.guardian_pubkey = guardian.public_key;
  s.record.interval_days = 30;
  s.record.grace_days = 7;
  s.record.last_attestation = static_cast<std::uint64_t>(now);
  s.record.next_due = static_cast<std::uint64_t>(now) + 30 * 86'400;
  s.record.responsible = "Grantor";
  s.record.created_at = static_cast<std::uint64_t>(now);
  return s;
}

TEST_F(OneViewStagedVisibility, EachVerbReadsTheCopyAnEarlierActionStaged) {
  const std::string not_live = "Namespace bond is not an ordinary live timelock";
  const std::string claimed = TesmirError::TimeLockAlreadyClaimed().message();

  const records::TimeLockContract in_ceremony = bond(1);
  store(in_ceremony);
  const records::TimeLockContract fresh = bond(2);  // never stored: made by the earlier action
  const records::TimeLockContract tenant = bond(3);
  store(tenant);
  ASSERT_EQ(run(Action(application("@tenant", tenant.id.bytes))).outcome, "ok");

  ASSERT_GE(w.keys.size(), 2u);
  const DevKey& grantor = w.keys[0].id == owner->id ? w.keys[1] : w.keys[0];
  const Bytes32 guarded = crypto::blake3(std::string_view("one view guarded lock"));
  const PendingSignOfLife staged_record = sign_of_life(guarded, grantor, *owner, now);
  const auto resigned = [&](Staging& s) {
    const PendingSignOfLife* last = s.staged<PendingSignOfLife>(staged_record.key);
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->record.guardian_pubkey) << "the guardian stays on the staged record";
    EXPECT_EQ(last->record.grantor_pubkey, grantor.public_key);
  };

  // An e-mail lock to the owner and its claim hash, both staged by the action that created it.
  records::TimeLockContract mailed = bond(4);
  const Bytes32 code_hash = crypto::blake3(std::string_view("the right code"));
  mailed.lock_marker = Bytes{0xC5};
  mailed.lock_marker->insert(mailed.lock_marker->end(), code_hash.begin(), code_hash.end());
  const auto mailed_with_hash = [&](Staging& s) {
    s.stage_at_end(mailed);
    s.stage_at_end(PendingEmailClaimHash{code_hash, mailed.id.bytes});
  };

  const Balance before = w.balance_of(owner->id);
  struct Row {
    std::string name;
    Action action;
    std::function<void(Staging&)> earlier;
    std::string want;
    std::function<void(Staging&)> after = {};
  };
  const Row rows[] = {
      {"a registration's bond in a claim ceremony", Action(application("@held", in_ceremony.id.bytes)),
       opened_claim(in_ceremony, now), not_live},
      {"a registration's bond created earlier in the transaction", Action(application("@fresh", fresh.id.bytes)),
       created(fresh), claimed},
      {"a deregistration's bond in a claim ceremony", Action(ChildChainDeregister{"@tenant"}),
       opened_claim(tenant, now), not_live},
      {"a guardian resigns from a lock created earlier in the transaction",
       Action(GuardianRotate{TimeLockId{TxId{guarded}}, guardian_rotation_op::Resign{}}),
       [&](Staging& s) { s.stage_at_end(staged_record); }, "ok", resigned},
      // The staged hash is the one the code is proven against (a store read alone found no hash
      // and refused the claim as not the recipient's).
      {"a secret claim of an e-mail lock created earlier in the transaction",
       Action(TimeLockClaimWithSecret{TimeLockId{TxId{mailed.id.bytes}}, "a wrong code"}), mailed_with_hash,
       TesmirError::InvalidClaimSecret().message()},
  };
  for (const Row& row : rows) {
    const Ran r = run(row.action, row.earlier, row.after);
    EXPECT_EQ(r.outcome, row.want) << row.name;
    EXPECT_EQ(r.sender.balance, before) << row.name << ": nothing is refunded";
  }
}

}  // namespace
}  // namespace one_view_cases
}  // namespace tesmir::engine::testing
