// The group-faucet verbs over a scratch store (creation, funding, member claims with rations
// and owner approvals), and through the development genesis: admission's drawbridge for
// public faucets, the escort of a public claim through the driver, and the supply walk's
// faucet bucket.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/actions/authority.hpp"
#include "core/actions/bound_anchors.hpp"
#include "core/actions/groups.hpp"
#include "core/actions/timelocks.hpp"
#include "core/binding_message.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"
#include "state/engine/admission.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/supply_tracker.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/groups/faucet_engine.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/supply.hpp"

namespace tesmir::engine {
namespace group_faucets_cases {
namespace {

using testing::b32;
using testing::text;

// The verbs are driven at two depths. GroupFaucetsTest runs single actions through a rig on a
// scratch store, with one sender whose balance, clock and staging carry over from call to call.
// GroupFaucetsChain works on a development world, where signed transactions pass through the whole
// driver, or through its inner apply when admission would refuse them first. Both read the faucet
// map back from the store to check pools, claims and approvals. Table rows run in order on the
// state the rows before them left, so moving a row can change its answer.
constexpr Timestamp kTs = 20000LL * 86'400 + 5;  // ration epoch 20000 of a daily faucet

struct Owner {
  Bytes pub;
  crypto::mldsa44::SecretKey sec{};
};

// The key pair comes from a fixed seed, so it is the same on each run, and the static keeps key
// generation to one call for the whole program.
const Owner& owner() {
  static const Owner o = [] {
    std::array<std::uint8_t, 32> s{};
    s.fill(0x0f);
    auto kp = crypto::mldsa44::keygen(s);
    EXPECT_TRUE(kp.has_value());
    return Owner{Bytes(kp->public_key.begin(), kp->public_key.end()), kp->secret_key};
  }();
  return o;
}

Bytes sign(const Bytes32& digest) {
  auto sig = crypto::mldsa44::sign(owner().sec, digest);
  EXPECT_TRUE(sig.has_value());
  return Bytes(sig->begin(), sig->end());
}

// Folds success and refusal into one string, so a table row needs a single comparison and a
// mismatch prints the actual message.
std::string err(const Result<void>& r) { return r ? std::string("ok") : text(r.error()); }

// Without a group the faucet is public; with one it is keyed to that group's members. The epoch is
// a day, which places kTs in epoch 20000.
GroupFaucetCreate create(std::uint8_t id, std::optional<Bytes32> group, std::uint64_t ration = 10,
                         bool approval = false) {
  GroupFaucetCreate a;
  a.faucet_id = b32(id);
  a.owner_pubkey = owner().pub;
  a.membership_group = group;
  a.per_member_ration_velkins = ration;
  a.ration_epoch_seconds = 86'400;
  a.requires_owner_approval = approval;
  return a;
}
Action fund(std::uint8_t id, std::uint64_t amount) { return Action(GroupFaucetFund{b32(id), amount}); }
Action claim(std::uint8_t id, std::uint64_t amount, std::optional<Bytes> approval = std::nullopt) {
  GroupFaucetClaim c;
  c.faucet_id = b32(id);
  c.amount_velkins = amount;
  c.claimer_pubkey = Bytes(1312, 0x33);  // never consulted
  c.owner_approval_signature = std::move(approval);
  return Action(c);
}

struct GroupFaucetsTest : testing::DispatchDb {
  records::Account sender = account(1, 10'000);
  testing::VerbRig rig{*db};
  // Declared before site, which is initialised from it: members are initialised in the order of
  // their declaration.
  const TxId tx_id{};
  VerbSite site{tx_id, 0, kTs, kTs};
  const Bytes32 group_id = b32(0x60);

  void SetUp() override {
    rig.tx.from = sender.account_id;
    rig.tx.timestamp = kTs;
    rig.tx.sender_public_key = Bytes(1312, 1);  // the sender's own key
    group(records::GroupStatus::Active);
  }
  // Writes the whole record under the same id, so a second call with Dissolved replaces the active
  // group. The dissolve verb does not run, so the faucets stay in the map with their pools and the
  // tests can see how they answer.
  void group(records::GroupStatus status) {
    records::GroupRecord g;
    g.group_id = group_id;
    g.members = {Bytes(1312, 1), Bytes(1312, 2)};
    g.member_count = 2;
    g.spend_threshold = g.admin_threshold = 1;
    g.status = status;
    ASSERT_TRUE(state::put_group(*db, g));
  }
  // The sender is the fixture's own account, changed in place by the verb, so tests read its
  // balance straight from the field.
  Result<void> run(const Action& a) { return rig.run(sender, a, site); }
  // Returns a copy because the pointer from find leads into the locally loaded map, which ends
  // with this call. A missing faucet is recorded as a failure and comes back as an empty record,
  // so the caller does not dereference null.
  records::GroupFaucet faucet(std::uint8_t id) {
    auto e = state::load_faucet_engine(*db);
    EXPECT_TRUE(e.has_value());
    const records::GroupFaucet* f = e ? e->find(b32(id)) : nullptr;
    EXPECT_NE(f, nullptr);
    return f ? *f : records::GroupFaucet{};
  }
  // The raw bytes under the key, or nothing when no map has been written. Comparing these catches
  // a change that decoding could hide.
  std::optional<Bytes> stored_engine() {
    auto v = db->get_meta("faucet_engine");
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
};

TEST_F(GroupFaucetsTest, CreationRefusalsInOrder) {
  ASSERT_EQ(err(run(Action(create(1, group_id)))), "ok");
  GroupFaucetCreate short_key = create(2, group_id), zero_key = create(2, group_id);
  short_key.owner_pubkey.pop_back();
  zero_key.owner_pubkey.assign(1312, 0);
  // Two faults in one action show which is answered first: dup reuses faucet 1 and also carries
  // 257 bytes of metadata, and the duplicate is what gets reported.
  GroupFaucetCreate dup = create(1, group_id), big = create(2, group_id), max_meta = create(2, group_id);
  dup.metadata = big.metadata = Bytes(257, 1);
  max_meta.metadata = Bytes(256, 1);
  GroupFaucetCreate no_epoch = create(2, group_id);
  no_epoch.ration_epoch_seconds = 0;
  struct Case {
    GroupFaucetCreate a;
    std::string answer;
  };
  // Apart from dup, each row uses faucet 2, and the one that succeeds comes last. Had a refused
  // row stored faucet 2, the row with 256 bytes of metadata would be answered as a duplicate.
  const Case cases[] = {
      {short_key, "GroupFaucetCreate: owner_pubkey must be exactly 1312 bytes, got 1311"},
      {zero_key, "GroupFaucetCreate: owner_pubkey is the all-zero key. Nobody holds its private half, so a faucet "
                 "owned by it can never be funded out, modified, or refunded on dissolution — the pool would strand "
                 "at the faucet/brevane seat."},
      {create(2, b32(0x61)), "GroupFaucetCreate: backing group " + crypto::hex_encode(b32(0x61)) + " does not exist"},
      {dup, "faucet already exists (duplicate faucet ID)"},
      {big, "faucet metadata too large (max 256 bytes)"},
      {create(2, group_id, 0), "faucet invalid ration (per_member_ration must be > 0)"},
      {no_epoch, "faucet invalid epoch (ration_epoch_seconds must be > 0)"},
      {max_meta, "ok"},
  };
  for (const Case& c : cases) {
    const auto before = stored_engine();
    const std::string got = err(run(Action(c.a)));
    EXPECT_EQ(got, c.answer);
    if (got != "ok") {
      EXPECT_EQ(stored_engine(), before) << "a refusal leaves the map as it was";
    }
  }
  const records::GroupFaucet made = faucet(2);
  EXPECT_EQ(made.pool_balance_velkins, 0u);
  EXPECT_EQ(made.metadata, Bytes(256, 1));
  group(records::GroupStatus::Dissolved);
  // Faucet 3 has not been used yet, so the answer can only come from the state of the group.
  EXPECT_EQ(err(run(Action(create(3, group_id)))),
            "GroupFaucetCreate: backing group " + crypto::hex_encode(group_id) + " is dissolved");
  // Nothing is debited by a creation.
  EXPECT_EQ(sender.balance, 10'000u);
}

TEST_F(GroupFaucetsTest, FundingNeedsAClaimThatCanRunAndAFaucetSomeoneCanClaimFrom) {
  ASSERT_EQ(err(run(Action(create(1, group_id)))), "ok");
  ASSERT_EQ(err(run(Action(create(2, std::nullopt)))), "ok");  // public: creation moves no value
  const std::string exit_refusal =
      "VerifierRegister rejected: posting a verifier bond would put value into conservation bucket 13 while exit "
      "GroupFaucetClaim cannot run, so the bond could never be returned. Enable GroupFaucetClaim before registering "
      "verifiers";
  struct Case {
    Action a;
    std::string answer;
  };
  // The balance row asks for one velkin more than the 10,000 held. The two accepted rows then add
  // up: 300 + 200 = 500 in the pool, 9,500 left with the sender.
  const Case cases[] = {
      {fund(1, 0), "amount must be greater than zero"},
      {fund(9, 5), "faucet not found"},
      {fund(2, 5), exit_refusal},
      {fund(1, 10'001), "insufficient balance: need 10001 Velkins, have 10000"},
      {fund(1, 300), "ok"},
      {fund(1, 200), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(run(c.a)), c.answer);
  EXPECT_EQ(sender.balance, 9'500u);
  EXPECT_EQ(faucet(1).pool_balance_velkins, 500u);
  // Nothing has left the pool yet, so its high-water mark equals its balance.
  EXPECT_EQ(faucet(1).pool_high_water_velkins, 500u);
  EXPECT_EQ(faucet(2).pool_balance_velkins, 0u);

  // With the claim verb switched off, even a keyed faucet has no way out for its value, so funding
  // it gets the same refusal as funding the public one. The flag is dropped again below because
  // the next funding must pass.
  meta("verb_disabled:GroupFaucetClaim", "1");
  EXPECT_EQ(err(run(fund(1, 5))), exit_refusal);
  drop_meta("verb_disabled:GroupFaucetClaim");

  // Protected Send: the value waits in a delayed send and the pool is not touched.
  sender.type_k_enabled = true;
  sender.type_k_delay_secs = 3'600;
  EXPECT_EQ(err(run(fund(1, 40))), "ok");
  EXPECT_EQ(faucet(1).pool_balance_velkins, 500u);
  // The sender pays at once although the pool waits: 9,500 - 40 = 9,460.
  EXPECT_EQ(sender.balance, 9'460u);
  ASSERT_EQ(rig.type_k_sends().size(), 1u);
  EXPECT_EQ(rig.type_k_sends()[0].amount_velkins, 40u);
  // The pending send carries the faucet's id, which tells its completion which pool to credit.
  EXPECT_EQ(std::get<records::type_k_completion::FundGroupFaucet>(rig.type_k_sends()[0].completion).faucet_id, b32(1));

  // A faucet whose group record is gone can still be funded; a dissolved group refuses.
  sender.type_k_enabled = false;
  group(records::GroupStatus::Dissolved);
  EXPECT_EQ(err(run(fund(1, 5))), "GroupFaucetFund: backing group " + crypto::hex_encode(group_id) + " is dissolved");
}

TEST_F(GroupFaucetsTest, ClaimsKeepTheRationOfTheEpoch) {
  ASSERT_EQ(err(run(Action(create(1, group_id, 10)))), "ok");
  ASSERT_EQ(err(run(fund(1, 100))), "ok");
  const Balance start = sender.balance;
  struct Case {
    Timestamp at;
    Action a;
    std::string answer;
  };
  // A whole day later, five seconds into epoch 20001.
  const Timestamp next_epoch = kTs + 86'400;
  // The claim of 101 exceeds both the pool of 100 and the ration of 10, and the pool is what the
  // answer names. Then 4 + 6 = 10 fills the ration, so one more velkin in the same epoch is
  // refused.
  const Case cases[] = {
      {kTs, claim(1, 0), "amount must be greater than zero"},
      {kTs, claim(9, 1), "faucet not found"},
      {kTs, claim(1, 101), "faucet insufficient balance (pool does not have enough funds)"},
      {kTs, claim(1, 4), "ok"},
      {kTs, claim(1, 6), "ok"},  // the ration reached exactly
      {kTs, claim(1, 1), "faucet ration exceeded (claimer has exceeded per-member ration for this epoch)"},
      {next_epoch, claim(1, 10), "ok"},  // a new epoch starts from 0
      {next_epoch, claim(1, 1), "faucet ration exceeded (claimer has exceeded per-member ration for this epoch)"},
  };
  for (const Case& c : cases) {
    // Only the chain's clock moves here; the transaction's own timestamp stays at kTs. The fresh
    // ration therefore shows that the epoch is taken from the chain's time.
    site.chain_now = c.at;
    EXPECT_EQ(err(run(c.a)), c.answer);
  }
  // Two full rations of 10 were paid, one in each epoch, which leaves 100 - 20 = 80 in the pool.
  EXPECT_EQ(sender.balance, start + 20);
  const records::GroupFaucet f = faucet(1);
  EXPECT_EQ(f.pool_balance_velkins, 80u);
  // Only the current epoch's claim is kept, under the hash of the claimant's account.
  using Claims = std::vector<std::pair<Bytes32, std::pair<std::uint64_t, std::uint64_t>>>;
  // The pair holds the epoch and the total claimed in it. The entry for epoch 20000 has been
  // replaced, not kept beside the new one.
  EXPECT_EQ(f.member_claims, (Claims{{crypto::blake3(sender.account_id.bytes), {20001, 10}}}));
}

TEST_F(GroupFaucetsTest, MembershipIsTheActingKeys) {
  ASSERT_EQ(err(run(Action(create(1, group_id)))), "ok");
  ASSERT_EQ(err(run(fund(1, 50))), "ok");
  rig.tx.sender_public_key.reset();
  EXPECT_EQ(err(run(claim(1, 1))), "sender_public_key required for GroupFaucetClaim");
  rig.tx.sender_public_key = Bytes(1312, 2);  // a member's key, but not one of the sender's
  // Member key 2 would pass the membership check, so this refusal shows that the key must first
  // belong to the sender's own account.
  auto not_own = run(claim(1, 1));
  ASSERT_FALSE(not_own);
  EXPECT_EQ(not_own.error().kind(), TesmirError::AuthPolicyViolation().kind());
  // A sender whose own key is no member is refused whatever claimer key the action names.
  sender.auth_policy = auth_policy::SingleSig{Bytes(1312, 9)};
  rig.tx.sender_public_key = Bytes(1312, 9);
  EXPECT_EQ(err(run(claim(1, 1))), "faucet non-member rejected (claimer is not a member of the group)");
  // Putting the member key back in the policy makes the same claim succeed, so the refusal above
  // was about the key alone.
  sender.auth_policy = auth_policy::SingleSig{Bytes(1312, 1)};
  rig.tx.sender_public_key = Bytes(1312, 1);
  EXPECT_EQ(err(run(claim(1, 1))), "ok");
  group(records::GroupStatus::Dissolved);
  // A claim treats a dissolved group as having no members, whereas a funding names the dissolution
  // in its refusal.
  EXPECT_EQ(err(run(claim(1, 1))), "faucet non-member rejected (claimer is not a member of the group)");
}

TEST_F(GroupFaucetsTest, AnOwnerApprovalSignsThePinnedDigestAndServesOncePerEpoch) {
  // The digest of faucet 0x11.., account 0x01.., 5 velkins, ration epoch 20000 on a chain
  // with no genesis parameters root: a fixed vector, computed outside the node.
  const Bytes32 pinned =
      *crypto::hex_decode_array<32>("f224edaf434f7a86ca08566f80d52e119a39a38cc3ea63c721d763126acb836b");
  // The pinned digest binds the faucet, the account, the amount and the epoch. Changing this id,
  // the fixture's sender or kTs makes the good signature fail.
  ASSERT_EQ(err(run(Action(create(0x11, group_id, 100, true)))), "ok");
  ASSERT_EQ(err(run(fund(0x11, 50))), "ok");
  const Bytes good = sign(pinned);
  // Not the digest of a real other epoch: flipping one bit of the pinned one is enough to give a
  // valid signature over a different message.
  Bytes32 other_epoch = pinned;
  other_epoch[0] ^= 1;
  struct Case {
    Action a;
    std::string answer;
  };
  // The last row fails on the approval alone: after 5 velkins the ration of 100 and the pool of 45
  // would both still allow another 5.
  const Case cases[] = {
      {claim(0x11, 5), "faucet owner approval required (requires_owner_approval = true, but no signature provided)"},
      {claim(0x11, 4, good), "faucet owner approval signature invalid (signature failed verification against owner "
                             "pubkey)"},  // signed for another amount
      {claim(0x11, 5, sign(other_epoch)),
       "faucet owner approval signature invalid (signature failed verification against owner pubkey)"},
      {claim(0x11, 5, good), "ok"},
      {claim(0x11, 5, good), "faucet owner approval signature already consumed in this epoch"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(run(c.a)), c.answer);
  const records::GroupFaucet f = faucet(0x11);
  EXPECT_EQ(f.pool_balance_velkins, 45u);
  using Used = std::vector<std::pair<std::uint64_t, std::vector<Bytes32>>>;
  // What is kept is the hash of the signature, filed under the epoch in which it was used.
  EXPECT_EQ(f.consumed_approvals, (Used{{20000, {crypto::blake3(good)}}}));
}

TEST_F(GroupFaucetsTest, APublicClaimIsOneVelkinOncePerTransaction) {
  // Planted as if funded before the fund refusal: a public pool of 5.
  records::FaucetEngine e;
  records::GroupFaucet pub;
  pub.faucet_id = b32(2);
  pub.owner_pubkey = owner().pub;
  pub.per_member_ration_velkins = 5;
  pub.ration_epoch_seconds = 86'400;
  pub.pool_balance_velkins = 5;
  e.put(pub);
  // The same record goes in under a second id, so that a later claim can meet a faucet with an
  // untouched pool.
  pub.faucet_id = b32(3);
  e.put(pub);
  ASSERT_TRUE(state::put_faucet_engine(*db, e));
  // The pool and the ration are both 5, so neither explains this refusal; the limit of one velkin
  // belongs to public faucets.
  EXPECT_EQ(err(run(claim(2, 2))), "the free faucet dispenses exactly 1 velkin, never 2: it exists to make a lock "
                                   "possible, not to hand out value");
  const Balance before = sender.balance;
  ASSERT_EQ(err(run(claim(2, 1))), "ok");
  // The claim is noted in the staging, with the sender's balance from before the payout. The rig
  // keeps that staging between runs, so the claim on faucet 3 below counts as part of the same
  // transaction.
  ASSERT_TRUE(rig.staging().free_faucet_claim().has_value());
  EXPECT_EQ(rig.staging().free_faucet_claim()->faucet_id, b32(2));
  EXPECT_EQ(rig.staging().free_faucet_claim()->dispensed, 1u);
  EXPECT_EQ(rig.staging().free_faucet_claim()->free_balance_before, before);
  EXPECT_EQ(err(run(claim(3, 1))), "one public faucet claim per transaction");  // even from another faucet
}

// ---- through the development genesis

using testing::DevKey;
using testing::World;

struct GroupFaucetsChain : ::testing::Test {
  World w;
  Timestamp now = testing::kGenesisTs + 100;
  const DevKey& a() { return w.keys[0]; }
  const DevKey& b() { return w.keys[1]; }

  // Plants a faucet with a pool, the pool's value taken from `a` so that the supply holds.
  void plant(const Bytes32& id, std::optional<Bytes32> group, std::uint64_t pool) {
    // Starts from the stored map, so planting a second faucet keeps the first.
    auto engine = state::load_faucet_engine(*w.db);
    ASSERT_TRUE(engine);
    records::GroupFaucet f;
    f.faucet_id = id;
    f.owner_pubkey = owner().pub;
    f.membership_group = group;
    f.per_member_ration_velkins = 5;
    f.ration_epoch_seconds = 86'400;
    f.pool_balance_velkins = pool;
    f.pool_high_water_velkins = pool;
    engine->put(f);
    ASSERT_TRUE(state::put_faucet_engine(*w.db, *engine));
    auto sender = w.db->get_account(a().id);
    ASSERT_TRUE(sender && *sender);
    records::Account copy = **sender;
    // Without this debit the planted pool would be new value, and the supply totals would no
    // longer add up.
    copy.balance -= pool;
    ASSERT_TRUE(w.db->put_account(copy));
  }
  Transaction tx(const DevKey& from, std::vector<Action> actions) {
    Transaction t = w.tx(from, std::move(actions), now += 7);
    return t;
  }
  Result<void> send(const DevKey& from, std::vector<Action> actions) {
    return apply_transaction(*w.engine, tx(from, std::move(actions)));
  }
  // The driver's apply inside its bracket, without admission (which refuses a scheme-1
  // claim of a public faucet before it could run).
  Result<void> apply_unadmitted(const DevKey& from, std::vector<Action> actions) {
    Transaction t = w.tx(from, std::move(actions), now += 7);
    // The key is set after w.tx has built the transaction, so it is signed again in its final
    // form.
    t.sender_public_key = from.public_key;
    w.sign(t, from);
    auto sender = w.db->get_account(from.id);
    EXPECT_TRUE(sender && *sender);
    // Walked before the bracket opens, because apply_inner is handed the totals from before the
    // transaction.
    auto before = walk_supply_totals(*w.db);
    EXPECT_TRUE(before);
    EXPECT_TRUE(w.db->begin_atomic());
    auto r = apply_inner(*w.engine, t, **sender, t.timestamp, t.timestamp, before->qv, before->xqv);
    // A refusal rolls the bracket back, so a test can check afterwards that the pool was not
    // touched.
    EXPECT_TRUE(r ? w.db->commit_atomic() : w.db->rollback_atomic());
    return r;
  }
  u128 faucet_bucket() {
    auto b = state::compute_qv_supply_breakdown(*w.db);
    EXPECT_TRUE(b);
    for (const auto& bucket : b->buckets)
      if (bucket.label == "faucet_group_pools") return bucket.amount;
    // A missing bucket is reported as a failure, since a returned 0 alone would look like a pool
    // that has been emptied.
    ADD_FAILURE() << "no faucet bucket";
    return 0;
  }
};

TEST_F(GroupFaucetsChain, AdmissionKeepsEachShapeOfFaucetToItsWitness) {
  plant(b32(0x21), std::nullopt, 5);   // public
  // This test creates no group 0x60, and the claim under scheme 1 is admitted all the same:
  // admission looks at the shape of the faucet and leaves membership to the verb.
  plant(b32(0x22), b32(0x60), 5);      // keyed
  auto admitted = [&](Transaction t, std::uint8_t scheme) {
    // Changing the witness changes the transaction, so it is signed again. For scheme 1 it goes to
    // precheck as built.
    if (scheme == 2) {
      t.pow_witness.scheme = 2;
      t.pow_witness.witness = Bytes(72, 0);
      w.sign(t, a());
    }
    auto r = precheck(*w.engine, t);
    return r ? std::string("admitted") : r.error().message();
  };
  struct Case {
    Action a;
    std::uint8_t scheme;
    std::string answer;
  };
  const Case cases[] = {
      {claim(0x21, 1), 1,
       "a claim against the free faucet must carry the scheme-2 witness; scheme 1 is the ordinary L1 proof and would "
       "walk past the drawbridge"},
      {claim(0x22, 1), 2,
       "scheme 2 is the public faucet's drawbridge; a keyed faucet already has a membership gate and must use scheme 1"},
      {claim(0x23, 1), 2, "faucet not found"},
      {claim(0x21, 1), 2, "feature not active: scheme-2 faucet proof of work"},
  };
  for (const Case& c : cases) EXPECT_EQ(admitted(tx(a(), {c.a}), c.scheme), c.answer);
  // The keyed faucet's claim is the verb's to judge under scheme 1.
  EXPECT_EQ(admitted(tx(a(), {claim(0x22, 1)}), 1), "admitted");
  // Funding a public faucet is refused as a pool nothing can drain.
  auto r = send(a(), {fund(0x21, 3)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TesmirError::VerifierBondEntranceExitUnreachable(ErrorText("")).kind());
}

TEST_F(GroupFaucetsChain, APublicClaimIsEscortedByTheOneLockItCreates) {
  plant(b32(0x21), std::nullopt, 5);
  TimeLockCreate escort;
  escort.recipient = b().public_key;
  escort.amount = 1;
  // The transaction is stamped 7 seconds after this point, so the lock is still closed for 993
  // seconds when it is created.
  escort.unlock_at = now + 1'000;
  const Balance a_before = w.balance_of(a().id);
  ASSERT_EQ(err(apply_unadmitted(a(), {claim(0x21, 1), Action(escort)})), "ok");
  auto locks = state::timelocks_by_recipient(*w.db, b().id);
  ASSERT_TRUE(locks);
  ASSERT_EQ(locks->size(), 1u);
  // The lock is tagged with this one byte followed by the faucet's 32-byte id, 33 bytes together,
  // which ties it to the pool that paid.
  Bytes marker{0xE5};
  const Bytes32 id = b32(0x21);
  marker.insert(marker.end(), id.begin(), id.end());
  EXPECT_EQ(locks->front().lock_marker, marker);
  EXPECT_EQ(w.balance_of(a().id), a_before);  // +1 from the pool, -1 into the lock
  EXPECT_EQ(faucet_bucket(), 4u);

  // A release stages a stored lock again; with a transfer carrying the velkin away, the claim
  // would look escorted by a lock it never created.
  ASSERT_TRUE(w.db->put_meta("bound_anchor_activation_ts", Bytes{'1'}));
  BoundAnchorCreate deed;
  deed.creator_pubkey = a().public_key;
  // The extra 7 is the step send takes before it stamps the deed. Release opens 20 seconds after
  // creation and the proof deadline falls 10 seconds after it.
  deed.release_condition = release_condition::Time{static_cast<std::uint64_t>(now + 7 + 20)};
  const auto digest = crypto::sha256(std::string_view("s"));
  // The anchor is the hash of "s", the secret the release below reveals.
  std::copy(digest.begin(), digest.end(), deed.anchor_hash.begin());
  deed.secret_custody = SecretCustody{1, 1, {"v"}, 0};
  deed.beneficiary.address = b().id;
  deed.promise_id = b32(0x71);
  deed.proof_deadline = static_cast<std::uint64_t>(now + 7 + 10);
  const Bytes32 domain = w.engine->genesis_params_root_or_zero();
  // The signature covers the chain's parameters root followed by the binding message, so the root
  // must come first.
  Bytes signed_bytes(domain.begin(), domain.end());
  const auto message = bound_anchor_binding_message(deed);
  ASSERT_TRUE(message);
  signed_bytes.insert(signed_bytes.end(), message->begin(), message->end());
  const auto sig = crypto::mldsa44::sign(a().secret_key, signed_bytes);
  ASSERT_TRUE(sig);
  deed.pq_binding_sig = Bytes(sig->begin(), sig->end());
  ASSERT_EQ(err(send(a(), {Action(deed)})), "ok");
  // The release is stamped 30 + 7 = 37 seconds after the deed, past the 20 its time condition asks
  // for.
  now += 30;
  EXPECT_EQ(err(apply_unadmitted(a(), {claim(0x21, 1), Action(BoundAnchorRelease{deed.promise_id, Bytes{'s'}, b().id}),
                                       testing::transfer(w.keys[2].id, 1)})),
            "a free-faucet claim must be escorted by exactly one lock-creating action, not 0");
  // Still 4: the claim had run inside the bracket and was taken back with the rest of the
  // transaction.
  EXPECT_EQ(faucet_bucket(), 4u);
}

TEST_F(GroupFaucetsChain, ClaimsThroughTheDriverKeepTheMapAndTheSupply) {
  // A group of the two dev keys, a faucet funded by a signed transaction, claims by both.
  CreateGroupAction g;
  g.group_id = b32(0x60);
  g.members = {a().public_key, b().public_key};
  g.spend_threshold = g.admin_threshold = 1;
  g.dissolvable = true;
  ASSERT_EQ(err(send(a(), {Action(g)})), "ok");
  ASSERT_EQ(err(send(a(), {Action(create(0x31, g.group_id, 5))})), "ok");
  ASSERT_EQ(err(send(a(), {fund(0x31, 40)})), "ok");
  EXPECT_EQ(faucet_bucket(), 40u);
  // Names the claimant's own key, which the membership check needs, and signs again once it is
  // set.
  auto claim_by = [&](const DevKey& k, std::uint64_t n) {
    Transaction t = w.tx(k, {claim(0x31, n)}, now += 7);
    t.sender_public_key = k.public_key;
    w.sign(t, k);
    return apply_transaction(*w.engine, t);
  };
  const Balance b_before = w.balance_of(b().id);
  ASSERT_EQ(err(claim_by(b(), 3)), "ok");
  ASSERT_EQ(err(claim_by(a(), 5)), "ok");
  // The ration is counted per member: a has taken its full 5, while b is refused because 3 + 3 = 6
  // would exceed 5. The pool stands at 40 - 3 - 5 = 32.
  EXPECT_EQ(err(claim_by(b(), 3)), "faucet ration exceeded (claimer has exceeded per-member ration for this epoch)");
  EXPECT_EQ(w.balance_of(b().id), b_before + 3);
  EXPECT_EQ(faucet_bucket(), 32u);

  // The map reads back from its bytes equal to the copy kept beside the store, claims in
  // key order.
  auto kept = state::read_faucet_engine(*w.db);
  ASSERT_TRUE(kept);
  auto raw = w.db->get_meta("faucet_engine");
  ASSERT_TRUE(raw && *raw);
  auto decoded = records::decode_faucet_engine(**raw);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, **kept);
  // Decoding alone could accept bytes in a looser form; encoding the result again shows that the
  // stored bytes are exactly what a writer produces.
  EXPECT_EQ(records::encode_faucet_engine(*decoded), **raw);
  const auto& claims = decoded->find(b32(0x31))->member_claims;
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_LT(claims[0].first, claims[1].first);

  // A dissolution refunds the owner and empties the bucket.
  DissolveGroupAction d;
  d.group_id = g.group_id;
  ASSERT_EQ(err(send(a(), {Action(d)})), "ok");
  // The owner's account id is the hash of its public key. That account has received nothing
  // earlier in this test, so its balance is exactly the 32 left in the pool.
  EXPECT_EQ(w.balance_of(AccountId::from_bytes(crypto::blake3(owner().pub))), 32u);
  EXPECT_EQ(faucet_bucket(), 0u);
  EXPECT_EQ(err(claim_by(b(), 1)), "faucet non-member rejected (claimer is not a member of the group)");
}

TEST_F(GroupFaucetsChain, TheDerivedMapFollowsEveryWriteAndRollback) {
  plant(b32(0x41), b32(0x60), 7);
  auto first = state::read_faucet_engine(*w.db);
  ASSERT_TRUE(first);
  auto again = state::read_faucet_engine(*w.db);
  ASSERT_TRUE(again);
  // Compares addresses, not contents: both reads must hand out the same decoded object.
  EXPECT_EQ(first->get(), again->get()) << "unchanged, the map is decoded once";
  // A write under a bracket that is rolled back leaves the old map readable again.
  ASSERT_TRUE(w.db->begin_atomic());
  // Works on a copy, because the map returned by the read is shared and must not be altered in
  // place.
  records::FaucetEngine changed = **first;
  changed.find(b32(0x41))->pool_balance_velkins = 99;
  ASSERT_TRUE(state::put_faucet_engine(*w.db, changed));
  EXPECT_EQ((*state::read_faucet_engine(*w.db))->find(b32(0x41))->pool_balance_velkins, 99u);
  ASSERT_TRUE(w.db->rollback_atomic());
  EXPECT_EQ((*state::read_faucet_engine(*w.db))->find(b32(0x41))->pool_balance_velkins, 7u);
  // A raw write of the key (not through the faucet store) is seen too.
  ASSERT_TRUE(w.db->put_meta("faucet_engine", records::encode_faucet_engine(changed)));
  EXPECT_EQ((*state::read_faucet_engine(*w.db))->find(b32(0x41))->pool_balance_velkins, 99u);
  // So is its removal: the map kept a moment ago is gone with the key.
  ASSERT_TRUE(w.db->remove_meta("faucet_engine"));
  // With the key gone the read still succeeds and gives an empty map, so find returns null.
  EXPECT_EQ((*state::read_faucet_engine(*w.db))->find(b32(0x41)), nullptr);
  ASSERT_TRUE(w.db->put_meta("faucet_engine", Bytes{1, 2, 3}));
  // Bytes that cannot be decoded give an error, not an empty map or the one read before.
  auto bad = state::read_faucet_engine(*w.db);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("faucet_engine deserialize: "));
}

}  // namespace
}  // namespace group_faucets_cases
}  // namespace tesmir::engine
