// ChangeAccountAuthority on the sender's working copy and SetGovernanceAuthority on the seat:
// the refusals in their order, the schemes and policies an account may move to, the dead-man
// fuse armed once with its principal's signature, and a seat that moves at once.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/actions/authority.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "state/db_test_util.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/authority/authority_verbs.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::engine {
namespace authority_cases {
namespace {

using testing::acct;
using testing::b32;

// Serves as the transaction's timestamp and as the site's times, so an activation slot can be set
// exactly at it or one second after.
constexpr Timestamp kT = 1'800'000'000;

// A real ML-DSA-44 key pair, needed where a signature is verified; elsewhere in these tests a key
// is just 1312 repeated bytes. The account id is the BLAKE3 hash of the public key.
struct Signer {
  Bytes pub;
  crypto::mldsa44::SecretKey sec{};
  AccountId id() const { return AccountId::from_bytes(crypto::blake3(pub)); }
};

// The key pair is derived from the seed byte repeated 32 times, so the same seed gives the same
// signer on each run.
Signer signer(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  auto kp = crypto::mldsa44::keygen(s);
  EXPECT_TRUE(kp.has_value());
  return Signer{Bytes(kp->public_key.begin(), kp->public_key.end()), kp->secret_key};
}

std::string err(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

// run() applies an action to `sender` in memory under the shared rig.tx. Signatures added to that
// transaction stay there for later runs in the same test.
struct AccountAuthorityTest : testing::DispatchDb {
  records::Account sender = account(1, 1000);
  testing::VerbRig rig{*db};
  TxId tx_id{};
  VerbSite site{tx_id, 0, kT, kT};

  void SetUp() override {
    rig.tx.from = sender.account_id;
    rig.tx.timestamp = kT;
    // Scheme 1 alone is registered by default; a test that needs scheme 2 replaces this row.
    meta("sig_schemes", R"({"1":"ml-dsa-44"})");
  }
  Result<void> run(const Action& a) { return rig.run(sender, a, site); }
  // Builds a change that names the sender itself and sets nothing but the policy. Tests then add
  // the one field they are about.
  ChangeAccountAuthority change(AuthPolicy p) const {
    ChangeAccountAuthority a;
    a.account_id = sender.account_id;
    a.new_auth_policy = std::move(p);
    return a;
  }
  void sign_by(const Signer& s) {
    // The signed message is taken from rig.tx as it stands now, so anything it covers must be set
    // before this call.
    const Bytes msg = rig.tx.sighash(Bytes32{});
    auto sig = crypto::mldsa44::sign(s.sec, msg);
    ASSERT_TRUE(sig.has_value());
    // Tagged with scheme 1, which the registry above names ml-dsa-44.
    rig.tx.signatures.push_back(TaggedSignature{1, s.pub, Bytes(sig->begin(), sig->end())});
  }
};

TEST_F(AccountAuthorityTest, RefusalsInTheirOrder) {
  // 1312 bytes is the length of an ML-DSA-44 public key, so this policy is well formed and the
  // cases built on it fail for their other fields.
  const AuthPolicy other_key = auth_policy::SingleSig{Bytes(1312, 7)};
  ChangeAccountAuthority not_mine = change(other_key);
  not_mine.account_id = acct(2);
  // Wrong in three ways: another account, a root owner and a notice term. The answer names the
  // root owner, so that is checked first.
  ChangeAccountAuthority root_owner = not_mine;
  root_owner.designated_root_owner = Bytes(1312, 3);
  root_owner.authority_contraction_notice_secs = 5;
  // Wrong in two ways, and the answer is the notice term's, so that comes before the check that
  // the account is the sender's own.
  ChangeAccountAuthority notice = not_mine;
  notice.authority_contraction_notice_secs = 5;
  ChangeAccountAuthority scheme2 = change(other_key);
  scheme2.new_key_scheme = 2;
  // The policy is hybrid but no new key scheme is stated, so it would sit on scheme 1, which does
  // not go with it.
  ChangeAccountAuthority hybrid_on_1 = change(auth_policy::HybridSig{Bytes(1312, 7), b32(9)});
  // The two members can meet the spend threshold of 1 but never the admin threshold of 3. Moving
  // to this group would leave the account without anyone able to administer it, hence the refusal
  // with the figures 2 and 3.
  records::GroupRecord thin;
  thin.group_id = b32(5);
  thin.members = {Bytes(1312, 4), Bytes(1312, 5)};
  thin.member_count = 2;
  thin.spend_threshold = 1;
  thin.admin_threshold = 3;
  ASSERT_TRUE(state::put_group(*db, thin).has_value());
  struct Case {
    ChangeAccountAuthority a;
    std::string answer;
  };
  const Case cases[] = {
      {root_owner,
       "designated_root_owner is on the wire but not yet honoured (owner ruling 5): the guardian grant is not built, "
       "so the designation is refused rather than recorded and ignored"},
      {notice,
       "authority_contraction_notice_secs is on the wire but not yet honoured (owner ruling 6): the notice window is "
       "not built, so the term is refused rather than recorded and ignored"},
      {not_mine, TesmirError::AuthPolicyViolation().message()},
      {scheme2, TesmirError::UnsupportedSignatureScheme(2).message()},
      {change(auth_policy::SingleSig{}), TesmirError::AuthPolicyViolation().message()},
      {hybrid_on_1, TesmirError::AuthPolicyViolation().message()},
      {change(auth_policy::Group{b32(6)}), TesmirError::AuthGroupNotFound(crypto::hex_encode(b32(6))).message()},
      {change(auth_policy::Group{b32(5)}),
       TesmirError::AuthGroupThresholdUnsatisfiable(crypto::hex_encode(b32(5)), 2, 3).message()},
  };
  const records::Account before = sender;
  for (const Case& c : cases) {
    EXPECT_EQ(err(run(Action(c.a))), c.answer);
    // The whole record is compared, so a refusal that had changed some other field would show too.
    EXPECT_EQ(sender, before);
  }
  // The same scheme 2 request as above: an absent registry and one that is not an object get
  // answers of their own, different from that for an unregistered scheme.
  drop_meta("sig_schemes");
  EXPECT_EQ(err(run(Action(scheme2))), "sig_schemes registry not found in genesis params");
  meta("sig_schemes", "[1]");
  EXPECT_EQ(err(run(Action(scheme2))), "Failed to parse sig_schemes registry");
}

TEST_F(AccountAuthorityTest, ANewSingleKeyIsAppliedAtOnce) {
  const Bytes next(1312, 8);
  // Makes sure the new key differs from the old one, or the test would pass without any change.
  ASSERT_NE(std::get<auth_policy::SingleSig>(sender.auth_policy).public_key, next);
  // Must exist before the action runs, as the lines checked below are written during it.
  state::dbtest::LogCapture log;
  ASSERT_EQ(err(run(Action(change(auth_policy::SingleSig{next})))), "ok");
  EXPECT_EQ(std::get<auth_policy::SingleSig>(sender.auth_policy).public_key, next);
  EXPECT_EQ(sender.key_scheme, 1);
  // The new key alone could not sign before: a contraction on both lenses, said and allowed.
  const std::string account = "account=" + crypto::hex_encode(sender.account_id.as_bytes());
  // The change is judged separately for spending and for administration, and each lens must log
  // its own classification and its own warning.
  for (std::string_view lens : {"spend", "admin"}) {
    SCOPED_TRACE(lens);
    std::size_t classified = 0, warned = 0;
    for (const std::string& l : log.lines()) {
      if (l.find(account) == std::string::npos || l.find("lens=" + std::string(lens)) == std::string::npos) continue;
      // Both policies need one signature, so the counts alone show no difference; the class comes
      // from who can sign. Each find adds 0 or 1, which lets the checks below demand exactly one
      // line and catch a repeated one.
      classified += l.find("authority change classified") != std::string::npos &&
                    l.find("class=Contraction old_required=1 new_required=1") != std::string::npos;
      warned += l.find("AUTHORITY CONTRACTION: a signer set that could not authorize under the old policy can "
                       "authorize under the new one") != std::string::npos;
    }
    EXPECT_EQ(classified, 1u);
    EXPECT_EQ(warned, 1u);
  }
}

TEST_F(AccountAuthorityTest, HybridOnlyOnceItsAuthorityIsActive) {
  // Scheme 2 is registered from the start, so the two refusals below are due to the activation
  // slot and not to an unknown scheme.
  meta("sig_schemes", R"({"1":"ml-dsa-44","2":"ed25519+ml-dsa-44"})");
  ChangeAccountAuthority hybrid = change(auth_policy::HybridSig{Bytes(1312, 7), b32(9)});
  hybrid.new_key_scheme = 2;
  EXPECT_EQ(err(run(Action(hybrid))), TesmirError::AuthPolicyViolation().message());  // slot unset
  slot("reserved_activation_ts_46", "hybrid_account_authority_v1", kT + 1);
  EXPECT_EQ(err(run(Action(hybrid))), TesmirError::AuthPolicyViolation().message());  // not yet fired
  // The activation time is inclusive: a slot of kT admits a transaction at kT, where kT + 1 did
  // not.
  slot("reserved_activation_ts_46", "hybrid_account_authority_v1", kT);
  ASSERT_EQ(err(run(Action(hybrid))), "ok");
  EXPECT_TRUE(std::holds_alternative<auth_policy::HybridSig>(sender.auth_policy));
  // Policy and scheme move together; a hybrid policy left on scheme 1 is the combination refused
  // in the test above.
  EXPECT_EQ(sender.key_scheme, 2);
}

TEST_F(AccountAuthorityTest, TheDeadmanFuseIsArmedOnceWithItsPrincipalsSignature) {
  const Signer principal = signer(21);
  records::Account p = account(2, 0);
  // The id is replaced by the hash of the principal's real key, so that the stored account, its
  // key and the signature made later all belong together.
  p.account_id = principal.id();
  p.auth_policy = auth_policy::SingleSig{principal.pub};
  store(p);
  ChangeAccountAuthority arm = change(auth_policy::SingleSig{Bytes(1312, 1)});
  arm.deadman_principal = principal.id();
  arm.deadman_period_secs = 86'400;
  ChangeAccountAuthority ghost = arm;
  // Account 40 is never stored, so there is no key against which a signature could be checked.
  ghost.deadman_principal = acct(40);

  EXPECT_EQ(err(run(Action(ghost))),
            "deadman_principal names an account that does not exist: a reversion target with no stored authority can "
            "neither co-sign the arming nor ever be verified as the claimant");
  EXPECT_EQ(err(run(Action(arm))),
            "arming a deadman fuse requires the principal's signature on the arming transaction: a delegate that can "
            "name its own principal is not a delegate");
  // Neither refusal left a principal behind, so the fuse can still be armed for the first time
  // below.
  EXPECT_FALSE(sender.deadman_principal.has_value());
  sign_by(principal);
  ASSERT_EQ(err(run(Action(arm))), "ok");
  // The arming request is the one refused just before; the principal's signature on the
  // transaction is the sole difference.
  EXPECT_EQ(sender.deadman_principal, principal.id());
  EXPECT_EQ(sender.deadman_period_secs, 86'400u);

  ChangeAccountAuthority again = arm;
  // The principal stays the same and just the period is shortened, from 86'400 to 60 seconds; even
  // that is refused once the fuse is armed.
  again.deadman_period_secs = 60;
  EXPECT_EQ(err(run(Action(again))),
            "deadman fuse is already armed on this account: the principal, period and cure window are set once and "
            "are immutable thereafter. A fuse whose destination the delegate can re-point is not a fuse, it is a "
            "second spending path with a timer on it");
  // A change that says nothing of the fuse leaves it armed as it was.
  ASSERT_EQ(err(run(Action(change(auth_policy::SingleSig{Bytes(1312, 9)})))), "ok");
  EXPECT_EQ(sender.deadman_principal, principal.id());
  EXPECT_EQ(sender.deadman_period_secs, 86'400u);
}

// The seat is a database row that names an account, and here it starts as the sender's. The base
// SetUp has to run as well, since it gives the transaction its sender and time.
struct GovernanceRotationTest : AccountAuthorityTest {
  void SetUp() override {
    AccountAuthorityTest::SetUp();
    meta("governance_authority", sender.account_id.to_b58());
  }
  static Action rotate(std::string to) { return Action(SetGovernanceAuthority{std::move(to)}); }
  // Returns the row's bytes as text. An absent row gets a marker of its own, so it cannot be
  // confused with one that is present but empty.
  std::string seat(std::string_view key) {
    auto v = db->get_meta(key);
    EXPECT_TRUE(v.has_value());
    return v && *v ? std::string((*v)->begin(), (*v)->end()) : std::string("<absent>");
  }
};

TEST_F(GovernanceRotationTest, HexAndBase58NameTheSameSeat) {
  const records::Account target = account(2);
  store(target);
  // The hex form comes with a space before and a newline after, which are ignored. Whichever form
  // was given, the row is written in Base58.
  for (const std::string& text : {" " + crypto::hex_encode(target.account_id.as_bytes()) + "\n",
                                  target.account_id.to_b58()}) {
    // The round before moved the seat to the target, so without this the sender would no longer be
    // entitled to rotate it.
    meta("governance_authority", sender.account_id.to_b58());
    rig.next_transaction();
    ASSERT_EQ(err(run(rotate(text))), "ok") << text;
    EXPECT_EQ(seat("governance_authority"), target.account_id.to_b58());
    // A rotation writes two rows, and both must name the new account.
    EXPECT_EQ(seat("governance_wallet"), target.account_id.to_b58());
  }
  // The old seat lost its authority with that very action.
  auto again = run(rotate(target.account_id.to_b58()));
  ASSERT_FALSE(again.has_value());
  // The sender is refused with the authority mismatch although the target is valid, so the new
  // seat counts from the next action on and not from some later time.
  EXPECT_EQ(again.error().kind(), TesmirError::GovernanceAuthorityMismatch().kind());
}

TEST_F(GovernanceRotationTest, ATargetMustExistAndBeAbleToSign) {
  records::Account zero = account(3);
  zero.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
  // Account 3 is stored, so it gets past the check that the target exists and is refused for its
  // key.
  store(zero);
  struct Case {
    std::string to;
    std::string answer;
  };
  // Account 4 is never stored. The last text has the 64 characters of a hex id, but g is not a hex
  // digit, so the answer is the Base58 reader's, and the expected text is taken from that same
  // reader.
  const Case cases[] = {
      {acct(4).to_b58(), TesmirError::GovernanceAuthorityTargetUnknown(acct(4).to_b58()).message()},
      {acct(3).to_b58(),
       "SetGovernanceAuthority rejected: " + acct(3).to_b58() + " holds the all-zero key and can never sign"},
      {std::string(64, 'g'), "invalid account Base58: " + AccountId::from_b58(std::string(64, 'g')).error().message()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(err(run(rotate(c.to))), c.answer);
    EXPECT_EQ(seat("governance_authority"), sender.account_id.to_b58());
    // SetUp writes the authority row alone, so a wallet row here would mean that a refused
    // rotation had already written something.
    EXPECT_EQ(seat("governance_wallet"), "<absent>");
  }
}

}  // namespace
}  // namespace authority_cases
}  // namespace tesmir::engine
