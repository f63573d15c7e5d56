// Bound anchors over a scratch store (the activation gate, the signed terms, the foreign
// binding's checks and the creation refusals in their order) and through the development
// genesis (a deed created, reshared, handed to a new beneficiary and released, with its lock,
// record and index rows).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/actions/bound_anchors.hpp"
#include "core/binding_message.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"
#include "state/engine/dispatch_fixture.hpp"
#include "state/engine/driver.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/verb_rig.hpp"
#include "state/families/bound_anchors/anchor_verbs.hpp"
#include "state/families/governance/governance.hpp"
#include "state/engine/governance_fixture.hpp"
#include "state/records/loans/loan_document.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "support/checked.hpp"

namespace tesmir::engine {
namespace bound_anchor_cases {
namespace {

using testing::b32;
using testing::text;

// The scratch-store tests take this as both times of the verb site and as the rig transaction's
// timestamp, so every offset in the refusal table is measured from it. The chain tests further
// down keep their own moving clock instead.
constexpr Timestamp kNow = 1'800'000'000;
// terms() commits to the SHA-256 of these bytes in anchor_hash, and a release has to reveal the
// bytes themselves.
const Bytes kSecret{'s', 'e', 'c', 'r', 'e', 't'};

struct Creator {
  Bytes pub;
  crypto::mldsa44::SecretKey sec{};
  AccountId id;
};

// The 32-byte seed repeats one value, so a given number yields the same key pair, and hence the
// same account, on each run. Seeds 0x21 and 0x22 are the two parties of the scratch-store tests.
Creator creator(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  auto kp = crypto::mldsa44::keygen(s);
  EXPECT_TRUE(kp.has_value());
  Creator c{Bytes(kp->public_key.begin(), kp->public_key.end()), kp->secret_key, {}};
  // The account id is the BLAKE3 hash of the public key. The sender account built from this id and
  // the creator_pubkey carried in the terms therefore refer to the same party.
  c.id = AccountId::from_bytes(crypto::blake3(c.pub));
  return c;
}

// The creator's signature over the chain domain followed by the binding message.
void sign_terms(BoundAnchorCreate& a, const crypto::mldsa44::SecretKey& sec, const Bytes32& domain) {
  // The message is computed from the terms as they stand now, so signing has to be the last step:
  // a covered field changed afterwards makes the signature fail. A failed ASSERT here returns from
  // this helper alone, and the caller goes on with the terms unsigned.
  const auto message = bound_anchor_binding_message(a);
  ASSERT_TRUE(message.has_value());
  // The domain's 32 bytes come first and the message after them. Swapping the two, or using
  // another domain, gives bytes the engine does not accept as signed.
  Bytes signed_bytes(domain.begin(), domain.end());
  signed_bytes.insert(signed_bytes.end(), message->begin(), message->end());
  auto sig = crypto::mldsa44::sign(sec, signed_bytes);
  ASSERT_TRUE(sig.has_value());
  a.pq_binding_sig = Bytes(sig->begin(), sig->end());
}

// Builds terms that creation accepts, still without a signature, so a test can change one field
// and then sign. The proof deadline is fixed at now + 10, so matures_in has to be at least 10 or
// the deadline falls after the release and the deed is refused for that instead.
BoundAnchorCreate terms(const Creator& by, const AccountId& beneficiary, std::uint8_t id, Timestamp now,
                        std::uint64_t matures_in = 1'000) {
  BoundAnchorCreate a;
  a.creator_pubkey = by.pub;
  a.release_condition = release_condition::Time{static_cast<std::uint64_t>(now) + matures_in};
  a.anchor_kind = AnchorKind::None;
  const auto digest = crypto::sha256(kSecret);
  std::copy(digest.begin(), digest.end(), a.anchor_hash.begin());
  // A threshold of 2 out of 3 shares, with one verifier named per share, and epoch 0. The epoch
  // matters later: the first resharing of such a deed has to carry epoch 1.
  a.secret_custody = SecretCustody{2, 3, {"v1", "v2", "v3"}, 0};
  a.release_currency = ReleaseCurrency::Qv;
  a.beneficiary.address = beneficiary;
  a.promise_id = b32(id);
  a.income_delivery = IncomeDelivery::OnChainQV;
  a.proof_deadline = static_cast<std::uint64_t>(now) + 10;
  return a;
}

// Builds a scheme 1 binding of the given length. Its fixed part takes 46 bytes, and whatever
// follows is the lock program, whose length is declared in bytes 36 and 37, low byte first. A
// length of 46 with a declared length of zero is thus the shortest well-formed binding.
ForeignBinding utxo(std::uint32_t chain, std::uint8_t network, std::size_t length) {
  ForeignBinding b;
  b.chain_id = chain;
  b.network = network;
  b.binding_scheme = 1;
  b.binding.bytes = Bytes(length, 0x5a);
  // Without this the 0x5a filler would be read as a declared program length of 0x5a5a, or 23'130
  // bytes. The guard keeps index 37 inside shorter bindings.
  if (length >= 38) b.binding.bytes[36] = b.binding.bytes[37] = 0;  // no lock program
  return b;
}

// Success becomes "ok" and a failure its full message, so a single string comparison checks both
// the outcome and which rule refused.
std::string err(const Result<void>& r) { return r ? std::string("ok") : text(r.error()); }

// Runs the creation verb directly on an in-memory sender, without a signed transaction around it.
// Members initialise in declaration order, and that order is needed: sender is built from me, rig
// from the open store, and site from tx_id. The sender keeps its changes between runs within one
// test.
struct BoundAnchorsTest : testing::DispatchDb {
  Creator me = creator(0x21);
  // The generic account gets the id and single-key policy of me, so that the key in the terms is
  // the sender's own. Its 5'000'000 leaves room for the three creations the refusal table accepts,
  // at 1'000'000 a deed.
  records::Account sender = [&] {
    records::Account a = account(1, 5'000'000);
    a.account_id = me.id;
    a.auth_policy = auth_policy::SingleSig{me.pub};
    return a;
  }();
  testing::VerbRig rig{*db};
  const TxId tx_id{};
  VerbSite site{tx_id, 0, kNow, kNow};

  void SetUp() override {
    rig.tx.from = sender.account_id;
    rig.tx.timestamp = kNow;
    // An activation time of 1 is long past at kNow, so the gate is open unless a test rewrites
    // this row.
    meta("bound_anchor_activation_ts", "1");
    // The first entry admits chain 2, network 1, scheme 1, which is what utxo(2, 1, ...) builds.
    // Changing the network or the scheme of such a binding leaves the list.
    meta("anchor_allowlist", encode_anchor_allowlist({{2, 1, 1, {}}, {1, 1, 1, {}}}));
  }
  // The terms arrive by value, so signing here leaves the caller's copy alone. Pass sign = false
  // to keep a signature the terms already carry; otherwise it is replaced by a valid one and a
  // signature test would prove nothing.
  Result<void> create(BoundAnchorCreate a, bool sign = true) {
    if (sign) sign_terms(a, me.sec, Bytes32{});
    rig.next_transaction();
    return rig.run(sender, Action(a), site);
  }
};

// An absent row, or text that is not a number, keeps the gate closed. The value is read as signed,
// so -5 is a time before now and opens it. The limit is inclusive: kNow opens, kNow + 1 does not.
TEST_F(BoundAnchorsTest, TheActivationGateReadsASignedTimeAtOrBeforeNow) {
  struct Case {
    std::optional<std::string> stored;
    bool open;
  };
  const Case cases[] = {{std::nullopt, false}, {"x", false},  {std::to_string(kNow + 1), false},
                        {"-5", true},          {std::to_string(kNow), true}};
  std::uint8_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("absent"));
    // The absent case has to delete the row, because SetUp has already stored an open time. The id
    // goes up for each case, so an accepted deed never makes a later one a duplicate.
    if (c.stored) meta("bound_anchor_activation_ts", *c.stored);
    else drop_meta("bound_anchor_activation_ts");
    const std::string got = err(create(terms(me, testing::acct(9), ++id, kNow)));
    EXPECT_EQ(got, c.open ? "ok" : "bound anchor feature not activated (bound_anchor_activation_ts unset or vertex "
                                   "predates it)");
  }
}

// Each entry starts from acceptable terms, changes them and states the exact answer. Signing
// happens in create(), after the change, so a refusal comes from the rule under test and not from
// a stale signature. Where an entry breaks more than one rule, the expected text fixes which check
// answers first.
TEST_F(BoundAnchorsTest, CreationRefusalsInOrder) {
  const AccountId ben = testing::acct(9);
  const std::string custody = "invalid secret custody commitment (threshold/shares/verifier_set inconsistent)";
  const std::string income =
      "invalid bound anchor income terms (OnChainQV requires income_min_payout == 0; ForeignAnchored requires 0 < "
      "income_min_payout <= bound_anchor_deed_velkins)";
  std::vector<std::pair<BoundAnchorCreate, std::string>> cases;
  auto add = [&](auto change, std::string answer) {
    // The promise id is the entry's position plus one, so the accepted entries do not collide with
    // each other.
    BoundAnchorCreate a = terms(me, ben, static_cast<std::uint8_t>(cases.size() + 1), kNow);
    change(a);
    cases.emplace_back(std::move(a), std::move(answer));
  };
  // A deadline equal to now already counts as past; it has to lie strictly later.
  add([](BoundAnchorCreate& a) { a.proof_deadline = kNow; },
      err(fail(TesmirError::BoundAnchorProofDeadlineInPast(kNow, kNow))));
  add([](BoundAnchorCreate& a) { a.proof_deadline = kNow + 1'000; }, "ok");  // = maturity_ts
  // One second beyond the maturity of kNow + 1'000 is refused, while the entry above, exactly at
  // maturity, passes. The deadline may equal the release time but not exceed it.
  add([](BoundAnchorCreate& a) { a.proof_deadline = kNow + 1'001; },
      err(fail(TesmirError::BoundAnchorProofDeadlineAfterRelease(kNow + 1'001, kNow + 1'000))));
  // The minimum payout may be as large as the whole deed of 1'000'000. The next entry asks for one
  // more and is refused, and the one after it shows that on-chain income allows no minimum at all.
  add([](BoundAnchorCreate& a) {
        a.income_delivery = IncomeDelivery::ForeignAnchored;
        a.income_min_payout = 1'000'000;
      },
      "ok");
  add([](BoundAnchorCreate& a) {
        a.income_delivery = IncomeDelivery::ForeignAnchored;
        a.income_min_payout = 1'000'001;
      },
      income);
  add([](BoundAnchorCreate& a) { a.income_min_payout = 1; }, income);
  // Three ways for custody to be inconsistent: a threshold of zero, a threshold of 3 over 2
  // shares, and 2 shares against 3 named verifiers.
  add([](BoundAnchorCreate& a) { a.secret_custody = SecretCustody{0, 0, {}, 0}; }, custody);
  add([](BoundAnchorCreate& a) { a.secret_custody = SecretCustody{3, 2, {"v1", "v2"}, 0}; }, custody);
  add([](BoundAnchorCreate& a) { a.secret_custody = SecretCustody{2, 2, {"v1", "v2", "v3"}, 0}; }, custody);
  add([](BoundAnchorCreate& a) { a.release_condition = release_condition::Conditional{}; },
      "conditional bound anchor release is not supported in phase 2a (deferred to 2b)");
  add([](BoundAnchorCreate& a) { a.release_condition = release_condition::ToRelicHolder{}; },
      "BoundAnchor create rejected: ToRelicHolder release condition not yet activated");
  add([](BoundAnchorCreate& a) { a.release_currency = ReleaseCurrency::Foreign; },
      err(fail(TesmirError::BoundAnchorReleaseCurrencyNotExecutable(ErrorText("Foreign")))));
  // The binding is well formed, allowlisted and goes with a live anchor, which leaves the managed
  // flag as the reason for refusal.
  add([](BoundAnchorCreate& a) {
        a.managed = true;
        a.anchor_kind = AnchorKind::Live;
        a.foreign_binding = utxo(2, 1, 46);
      },
      "managed flag is invalid for a LIVE anchor (live anchors yield intrinsically, no agent)");
  add([](BoundAnchorCreate& a) { a.foreign_binding = utxo(2, 1, 46); },
      "foreign_binding stated-ness does not match anchor_kind");
  add([](BoundAnchorCreate& a) { a.foreign_binding.network = 1; },  // a partial form is stated
      "foreign_binding stated-ness does not match anchor_kind");
  // The mismatch works both ways: a static anchor without a binding is refused just like an
  // unanchored deed that carries one.
  add([](BoundAnchorCreate& a) { a.anchor_kind = AnchorKind::Static; },
      "foreign_binding stated-ness does not match anchor_kind");
  add([](BoundAnchorCreate& a) {
        a.anchor_kind = AnchorKind::Static;
        a.foreign_binding = utxo(2, 1, 46);
      },
      "ok");
  add([](BoundAnchorCreate& a) {
        a.anchor_kind = AnchorKind::Static;
        a.foreign_binding = utxo(2, 2, 46);
      },
      "foreign binding refused: (chain 2, network 2, scheme 1) is not in anchor_allowlist");
  // The triple is on the allowlist, so the length decides: 45 bytes is one short of the fixed
  // part.
  add([](BoundAnchorCreate& a) {
        a.anchor_kind = AnchorKind::Static;
        a.foreign_binding = utxo(2, 1, 45);
      },
      "foreign binding refused: scheme 1 binding is 45 bytes, min 46");
  // Of the 50 bytes, 46 are the fixed part, so 4 are present as lock program while byte 36
  // declares 3.
  add([](BoundAnchorCreate& a) {
        a.anchor_kind = AnchorKind::Static;
        a.foreign_binding = utxo(2, 1, 50);
        a.foreign_binding.binding.bytes[36] = 3;  // declares 3 bytes of lock program, 4 present
      },
      "foreign binding refused: " + records::ForeignBindingError{records::foreign_binding_error::LockProgramLengthMismatch{3, 4}}.fmt());
  // Scheme 2 takes exactly 104 bytes, so this binding is well formed, and it is refused because
  // the allowlist rows carry scheme 1.
  add([](BoundAnchorCreate& a) {
        a.anchor_kind = AnchorKind::Static;
        a.foreign_binding.chain_id = 2;
        a.foreign_binding.network = 1;
        a.foreign_binding.binding_scheme = 2;
        a.foreign_binding.binding.bytes = Bytes(104, 1);
      },
      "foreign binding refused: (chain 2, network 1, scheme 2) is not in anchor_allowlist");
  // With maturity at now, no deadline can be both later than now and no later than maturity. Such
  // a deed is therefore turned away by the deadline rule, with kNow + 1 against kNow.
  add([](BoundAnchorCreate& a) {
        std::get<release_condition::Time>(a.release_condition).maturity_ts = kNow;
        a.proof_deadline = kNow + 1;
      },
      err(fail(TesmirError::BoundAnchorProofDeadlineAfterRelease(kNow + 1, kNow))));
  for (auto& [a, answer] : cases) {
    SCOPED_TRACE(answer);
    const Balance before = sender.balance;
    const std::string got = err(create(a));
    EXPECT_EQ(got, answer);
    // A refusal has to come before any effect: the sender's balance stays as it was and no record
    // row exists under the promise id.
    if (got != "ok") {
      EXPECT_EQ(sender.balance, before) << "a refusal debits nothing";
      EXPECT_FALSE(*db->get_meta("bound_anchor:" + crypto::hex_encode(a.promise_id)));
    }
  }
}

// A wrong key, changed terms and a wrong domain all give the same message, so the cases are told
// apart by their set-up. Each starts from a signature that is valid for something else, which
// shows that validity alone is not enough.
TEST_F(BoundAnchorsTest, TheCreatorKeyAndItsSignatureBindTheSenderToTheTerms) {
  const Creator other = creator(0x22);
  // Another account's key, with that key's own valid signature: refused before the signature.
  BoundAnchorCreate foreign = terms(other, testing::acct(9), 1, kNow);
  sign_terms(foreign, other.sec, Bytes32{});
  EXPECT_EQ(err(create(foreign, false)), "bound anchor pq_binding_sig verification failed");
  // The sender's key over other terms than those carried.
  BoundAnchorCreate changed = terms(me, testing::acct(9), 2, kNow);
  sign_terms(changed, me.sec, Bytes32{});
  // One second is enough, since the deadline is part of the signed message. The new value would
  // itself be a legal deadline, so the signature is what fails.
  changed.proof_deadline += 1;
  EXPECT_EQ(err(create(changed, false)), "bound anchor pq_binding_sig verification failed");
  // Signed over another chain's domain.
  BoundAnchorCreate elsewhere = terms(me, testing::acct(9), 3, kNow);
  sign_terms(elsewhere, me.sec, b32(7));
  EXPECT_EQ(err(create(elsewhere, false)), "bound anchor pq_binding_sig verification failed");
  EXPECT_EQ(err(create(terms(me, testing::acct(9), 4, kNow))), "ok");
  // The first creation's record persists into the next transaction, so the same promise id is
  // refused even though these terms are properly signed again.
  EXPECT_EQ(err(create(terms(me, testing::acct(9), 4, kNow))),
            "bound anchor with this promise_id already exists: " + crypto::hex_encode(b32(4)));
}

// Calls the structural check directly, with no store or allowlist involved, and compares the typed
// fault with its numbers instead of a message.
TEST(BoundAnchorsForeignBinding, TheStructuralCheckStopsAtTheFirstFault) {
  namespace e = records::foreign_binding_error;
  using E = records::ForeignBindingError;
  auto with = [](auto change) {
    ForeignBinding b = utxo(2, 1, 46);
    change(b);
    return b;
  };
  struct Case {
    ForeignBinding b;
    std::optional<E> fault;
  };
  // The first entry lacks both chain and network, and the chain is reported. The length limits are
  // exact: 10'047 bytes is one over the maximum of 10'046, and it is reported as too long although
  // its declared program length of zero is wrong too. A 47th byte is a fault while the declared
  // length is 0, and is accepted once byte 36 says 1.
  const Case cases[] = {
      {with([](ForeignBinding& b) { b.chain_id = 0; b.network = 0; }), E{e::MissingChainId{}}},
      {with([](ForeignBinding& b) { b.network = 0; }), E{e::MissingNetwork{}}},
      {with([](ForeignBinding& b) { b.network = 4; }), E{e::UnknownNetwork{4}}},
      {with([](ForeignBinding& b) { b.binding_scheme = 0; }), E{e::MissingBindingScheme{}}},
      {with([](ForeignBinding& b) { b.ext.emplace(); }), E{e::EmptyExtTail{}}},
      {with([](ForeignBinding& b) { b.binding_scheme = 2; }), E{e::BindingWrongLength{2, 46, 104}}},
      {with([](ForeignBinding& b) { b.binding_scheme = 2; b.binding.bytes = Bytes(104, 0); }), std::nullopt},
      {utxo(2, 1, 10'047), E{e::BindingTooLong{1, 10'047, 10'046}}},
      {with([](ForeignBinding& b) { b.binding.bytes.resize(47); }), E{e::LockProgramLengthMismatch{0, 1}}},
      {with([](ForeignBinding& b) { b.binding.bytes.resize(47); b.binding.bytes[36] = 1; }), std::nullopt},
      {with([](ForeignBinding& b) { b.binding_scheme = 3; }), E{e::UnknownBindingScheme{3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(check_foreign_binding(c.b), c.fault) << (c.fault ? c.fault->fmt() : "none");
}

// ---- through the development genesis

using testing::DevKey;
using testing::World;

// Sends signed transactions through the whole engine on the development genesis. The clock now
// holds the time of the last transaction sent, and tests move it by hand to reach a maturity.
struct BoundAnchorsChain : ::testing::Test {
  World w;
  Timestamp now = testing::kGenesisTs + 100;
  const DevKey& a() { return w.keys[0]; }
  const DevKey& b() { return w.keys[1]; }
  const DevKey& c() { return w.keys[2]; }

  void SetUp() override {
    ASSERT_GE(w.keys.size(), 3u);
    ASSERT_TRUE(w.db->put_meta("bound_anchor_activation_ts", Bytes{'1'}));
  }
  Result<void> send(const DevKey& from, std::vector<Action> actions) {
    // The clock moves 7 seconds per transaction, refused ones included. To place the next
    // transaction at time T, set now to T - 7.
    return apply_transaction(*w.engine, w.tx(from, std::move(actions), now += 7));
  }
  BoundAnchorCreate deed(const DevKey& by, const AccountId& to, std::uint8_t id, std::uint64_t matures_in) {
    Creator k{by.public_key, by.secret_key, by.id};
    // The terms are dated now + 7, the time the next send() will use. Build a deed right before
    // sending it, or its deadline and maturity no longer line up with the transaction.
    BoundAnchorCreate t = terms(k, to, id, now + 7, matures_in);
    // On a real genesis the signing domain is the chain's parameters root, so it is read from the
    // engine.
    sign_terms(t, by.secret_key, w.engine->genesis_params_root_or_zero());
    return t;
  }
  // A missing row fails the test and yields nullopt; a row that does not parse yields nullopt
  // without a failure of its own, so callers check the result.
  std::optional<json::Value> record(const Bytes32& id) {
    auto raw = w.db->get_meta("bound_anchor:" + crypto::hex_encode(id));
    EXPECT_TRUE(raw && *raw);
    return raw && *raw ? records::parse_loan_document(**raw) : std::nullopt;
  }
  bool has_meta(const std::string& key) {
    auto v = w.db->get_meta(key);
    EXPECT_TRUE(v);
    return v && v->has_value();
  }
  Action release(const Bytes32& id, const Bytes& s, const AccountId& to) {
    return Action(BoundAnchorRelease{id, s, to});
  }
};

// Follows one deed through its whole life, and the steps depend on each other. Created at time T,
// it matures at T + 200; the eight resharing and transfer attempts take 56 seconds, so they all
// come before maturity.
TEST_F(BoundAnchorsChain, ADeedIsHeldInItsLockAndReleasedOnceToTheBeneficiaryOfRecord) {
  const Bytes32 id = b32(0x51);
  const BoundAnchorCreate t = deed(a(), b().id, 0x51, 200);
  const std::uint64_t maturity = std::get<release_condition::Time>(t.release_condition).maturity_ts;
  const Balance a_before = w.balance_of(a().id);
  auto before_acct = w.db->get_account(a().id);
  ASSERT_TRUE(before_acct && *before_acct);
  const u128 locked_before = (*before_acct)->total_locked_outgoing_velkins;
  ASSERT_EQ(err(send(a(), {Action(t)})), "ok");
  // The balance drops by exactly the deed, so no fee is taken, and the same amount is added to the
  // creator's locked outgoing total.
  EXPECT_EQ(w.balance_of(a().id), a_before - 1'000'000);
  EXPECT_EQ((*w.db->get_account(a().id))->total_locked_outgoing_velkins, locked_before + 1'000'000);

  const Bytes32 lock_id = bound_anchor_lock_id(id);
  // Recomputes the lock id independently as BLAKE3 over the text prefix followed by the promise
  // id. A change to either part or to their order would point at different locks than those
  // already stored.
  crypto::Blake3Hasher h;
  h.update(std::string_view("bound_anchor_lock")).update(id);
  EXPECT_EQ(lock_id, h.finalize());
  auto lock = state::get_timelock(*w.db, lock_id);
  ASSERT_TRUE(lock && *lock);
  EXPECT_TRUE(std::holds_alternative<records::timelock_status::AnchorHeld>((*lock)->status));
  EXPECT_EQ((*lock)->recipient_account_id, b().id);
  EXPECT_EQ((*lock)->amount, 1'000'000u);
  EXPECT_EQ((*lock)->unlock_at, static_cast<Timestamp>(maturity));

  auto doc = record(id);
  ASSERT_TRUE(doc);
  EXPECT_EQ(records::member_text(*doc, "deed_velkins"), "1000000");
  EXPECT_EQ(records::member_text(*doc, "creator"), a().id.to_b58());
  EXPECT_EQ(records::member_text(*doc, "beneficiary"), b().id.to_b58());
  EXPECT_EQ(records::member_text(*doc, "funder"), a().id.to_b58());
  EXPECT_EQ(records::member_text(*doc, "status"), "Created");
  // send() has already moved now to the transaction's own time, so the two are equal here.
  EXPECT_EQ(records::member_i64(*doc, "created_at"), now);
  // This row leads from the lock back to the promise id, stored as hex text.
  auto by_lock = w.db->get_meta("bound_anchor_by_lock:" + crypto::hex_encode(lock_id));
  ASSERT_TRUE(by_lock && *by_lock);
  EXPECT_EQ(std::string((*by_lock)->begin(), (*by_lock)->end()), crypto::hex_encode(id));
  EXPECT_TRUE(has_meta("anchor_by_account:" + a().id.to_b58() + ":" + crypto::hex_encode(id)));
  EXPECT_TRUE(has_meta("anchor_by_account:" + b().id.to_b58() + ":" + crypto::hex_encode(id)));

  // Resharing: only the creator, only one epoch on.
  auto reshare = [&](const DevKey& by, std::uint32_t epoch) {
    return err(send(by, {Action(BoundAnchorReshare{id, {"w1", "w2"}, 2, 2, epoch})}));
  };
  // The deed starts at epoch 0, so both repeating 0 and skipping to 2 are refused. The refused
  // attempts, including the one by b with the right number, do not use the epoch up: the creator's
  // 1 still succeeds, and after that 1 is itself stale.
  EXPECT_EQ(reshare(a(), 0), "bound anchor reshare epoch must increment by exactly 1");
  EXPECT_EQ(reshare(a(), 2), "bound anchor reshare epoch must increment by exactly 1");
  EXPECT_EQ(reshare(b(), 1), "bound anchor pq_binding_sig verification failed");
  EXPECT_EQ(reshare(a(), 1), "ok");
  EXPECT_EQ(reshare(a(), 1), "bound anchor reshare epoch must increment by exactly 1");

  // The beneficiary of record moves to c; b keeps no row, a (the creator) keeps its own.
  EXPECT_EQ(err(send(b(), {Action(BoundAnchorTransfer{id, b().id, std::nullopt})})),
            "bound anchor transfer names the current beneficiary as the new beneficiary");
  // An account that is not the current beneficiary cannot assign the deed to itself; the refusal
  // uses the same text as a release to the wrong recipient.
  EXPECT_EQ(err(send(c(), {Action(BoundAnchorTransfer{id, c().id, std::nullopt})})),
            "bound anchor release recipient does not match the beneficiary committed at create");
  ASSERT_EQ(err(send(b(), {Action(BoundAnchorTransfer{id, c().id, std::nullopt})})), "ok");
  EXPECT_FALSE(has_meta("anchor_by_account:" + b().id.to_b58() + ":" + crypto::hex_encode(id)));
  EXPECT_TRUE(has_meta("anchor_by_account:" + c().id.to_b58() + ":" + crypto::hex_encode(id)));

  // Release: not before maturity, only the committed secret, only to the beneficiary, once.
  now = static_cast<Timestamp>(maturity) - 8;  // the next transaction is one second early
  EXPECT_EQ(err(send(a(), {release(id, kSecret, c().id)})), "bound anchor time-release maturity has not been reached");
  now = static_cast<Timestamp>(maturity) - 7;  // at maturity
  // This transaction runs exactly at maturity and is refused for its secret, no longer for its
  // time, which shows that the maturity limit is inclusive.
  EXPECT_EQ(err(send(a(), {release(id, Bytes{'n', 'o'}, c().id)})),
            "revealed secret does not match anchor_hash (SHA256(s) != commitment)");
  // After the transfer the original beneficiary is no longer a valid recipient, although b was the
  // one committed at creation.
  EXPECT_EQ(err(send(a(), {release(id, kSecret, b().id)})),
            "bound anchor release recipient does not match the beneficiary committed at create");
  const Balance c_before = w.balance_of(c().id);
  ASSERT_EQ(err(send(a(), {release(id, kSecret, c().id)})), "ok");
  EXPECT_EQ(w.balance_of(c().id), c_before + 1'000'000);
  EXPECT_TRUE(std::holds_alternative<records::timelock_status::AnchorReleased>(
      (*state::get_timelock(*w.db, lock_id))->status));
  EXPECT_EQ(records::member_text(*record(id), "status"), "Released");
  // The lock's status is what stops a second release, even with the right secret and recipient.
  EXPECT_EQ(err(send(a(), {release(id, kSecret, c().id)})), "bound anchor deed lock is not in AnchorHeld status");
}

// The second release sees the status left by the first inside the same transaction and fails. That
// failure undoes the whole transaction, so the first payment is gone too and b's balance is
// unchanged.
TEST_F(BoundAnchorsChain, OneTransactionReleasesADeedOnce) {
  const Bytes32 id = b32(0x52);
  ASSERT_EQ(err(send(a(), {Action(deed(a(), b().id, 0x52, 20))})), "ok");
  // The deed matures 20 seconds after its creation, so 30 more seconds put the following releases
  // past maturity, and the lock status is the remaining obstacle.
  now += 30;
  const Balance b_before = w.balance_of(b().id);
  EXPECT_EQ(err(send(c(), {release(id, kSecret, b().id), release(id, kSecret, b().id)})),
            "bound anchor deed lock is not in AnchorHeld status");
  EXPECT_EQ(w.balance_of(b().id), b_before);
  // The deed is still held after the failed transaction, so a single release now pays out, sent
  // here by c, who is neither creator nor beneficiary.
  ASSERT_EQ(err(send(c(), {release(id, kSecret, b().id)})), "ok");  // anyone who knows the secret
  EXPECT_EQ(w.balance_of(b().id), b_before + 1'000'000);
}

}  // namespace
}  // namespace bound_anchor_cases
}  // namespace tesmir::engine

// ---- the activation time set by governance

namespace tesmir::engine::testing {
namespace bound_anchor_governance_cases {
namespace {

TEST(BoundAnchorsGovernance, TheActivationTimeSetByAParameterUpdateOpensCreation) {
  GovWorld w;
  const DevKey& a = w.keys.at(0);
  // Builds and signs fresh terms for the given time and runs them at that time, returning the
  // message. The deadline and maturity follow ts, so a change in the answer comes from the gate
  // and not from expired terms.
  auto create = [&](Timestamp ts, std::uint8_t id) {
    BoundAnchorCreate t;
    t.creator_pubkey = a.public_key;
    t.release_condition = release_condition::Time{static_cast<std::uint64_t>(ts) + 1'000};
    t.secret_custody = SecretCustody{1, 1, {"v"}, 0};
    t.beneficiary.address = w.keys.at(1).id;
    t.promise_id = b32(id);
    t.proof_deadline = static_cast<std::uint64_t>(ts) + 10;
    const Bytes32 domain = w.engine->genesis_params_root_or_zero();
    Bytes signed_bytes(domain.begin(), domain.end());
    const auto message = tesmir::test::checked(bound_anchor_binding_message(t), "binding message");
    signed_bytes.insert(signed_bytes.end(), message.begin(), message.end());
    const auto sig = tesmir::test::checked(crypto::mldsa44::sign(a.secret_key, signed_bytes), "signing");
    t.pq_binding_sig = Bytes(sig.begin(), sig.end());
    return message_of(w.run(a, {Action(t)}, w.at(ts)));
  };
  const std::string closed =
      "bound anchor feature not activated (bound_anchor_activation_ts unset or vertex predates it)";
  EXPECT_EQ(create(w.next(), 1), closed) << "the development genesis opens anchors in 2100";
  const Timestamp opens = w.clock + 100'000;
  // The proposed value is the opening time itself, so two moments have to pass: the update must
  // mature and be written, and then the time it names must be reached.
  ASSERT_EQ(message_of(w.gov_run(param_update("bound_anchor_activation_ts", static_cast<u128>(opens)))), "ok");
  // Matured, the update writes the new time; creation opens at it and not earlier.
  ASSERT_EQ(message_of(w.tick(opens - 10)), "ok");
  ASSERT_EQ(w.meta("bound_anchor_activation_ts"), std::to_string(opens));
  EXPECT_EQ(create(opens - 5, 2), closed);
  EXPECT_EQ(create(opens, 3), "ok");
}

}  // namespace
}  // namespace bound_anchor_governance_cases
}  // namespace tesmir::engine::testing
