// Signature schemes and the authority-policy shape rules, as tables of cases over real ML-DSA-44 and
// Ed25519 keys generated from fixed seeds.
#include "core/signatures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/auth_policy.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/mldsa44.hpp"
#include "crypto/sha.hpp"
#include "support/checked.hpp"

namespace tesmir {
namespace {

namespace mldsa = crypto::mldsa44;

// Keys 0 to 2 make up the three-key policies, which leaves key 3 as a signer outside them and as
// the destination of authority changes.
constexpr std::size_t kMlKeys = 4;

// Holds the key pairs shared by the whole suite and signs with them by index. Callers get copies
// of keys and signatures as Bytes, so a test can damage one without touching the shared pair.
struct TestKeys {
  std::array<mldsa::KeyPair, kMlKeys> ml;
  std::array<crypto::Ed25519KeyPair, 2> ed;

  TestKeys() {
    for (std::size_t i = 0; i < kMlKeys; ++i) {
      std::array<std::uint8_t, 32> seed{};
      // The index goes into the fill byte, giving ML-DSA seeds of 0x10 to 0x13 and Ed25519 seeds
      // of 0xe0 and 0xe1. Every key is therefore distinct and the same on each run.
      seed.fill(static_cast<std::uint8_t>(0x10 + i));
      ml[i] = tesmir::test::checked(mldsa::keygen(seed), "key pair");
    }
    for (std::size_t i = 0; i < ed.size(); ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed.fill(static_cast<std::uint8_t>(0xe0 + i));
      ed[i] = tesmir::test::checked(crypto::Ed25519KeyPair::from_seed(seed), "key pair");
    }
  }
  Bytes pk(std::size_t i) const { return {ml[i].public_key.begin(), ml[i].public_key.end()}; }
  Bytes ml_sign(std::size_t i, std::span<const std::uint8_t> m) const {
    auto s = tesmir::test::checked(mldsa::sign(ml[i].secret_key, m), "signing");
    return {s.begin(), s.end()};
  }
  Bytes ed_sign(std::size_t i, std::span<const std::uint8_t> m) const {
    auto s = tesmir::test::checked(ed[i].sign(m), "signing");
    return {s.begin(), s.end()};
  }
  // The result is a 4-byte length prefix, the 32-byte Ed25519 key and the 1312-byte ML-DSA key,
  // 1348 bytes in all. The first index picks the Ed25519 pair and the second the ML-DSA pair.
  Bytes composite_key(std::size_t e, std::size_t i) const { return composite_public_key(ed[e].public_key, pk(i)); }
};

// Key generation runs once, on the first call, and later calls return the same const object. A
// test that needs a damaged key has to copy it first.
const TestKeys& keys() {
  static const TestKeys k;
  return k;
}

// The leading bytes are the Ed25519 signature length, 64, as a 4-byte little-endian number. With
// whole legs the total is 4 + 64 + 2420 = 2488 bytes. Neither leg's length is checked here, which
// lets a test pass in a shortened ML-DSA leg.
Bytes composite_signature(std::span<const std::uint8_t> ed_sig, std::span<const std::uint8_t> ml_sig) {
  Bytes out{64, 0, 0, 0};
  out.insert(out.end(), ed_sig.begin(), ed_sig.end());
  out.insert(out.end(), ml_sig.begin(), ml_sig.end());
  return out;
}

Bytes32 group_a() {
  Bytes32 g{};
  g.fill(0xa1);
  return g;
}

// ---------------------------------------------------------------------------------------
// Low-level scheme checks

TEST(SignatureSchemes, MlDsaAndCompositeVerdicts) {
  const auto& k = keys();
  Bytes msg = {'m', 's', 'g'};
  Bytes ml = k.ml_sign(0, msg);
  Bytes ed = k.ed_sign(0, msg);
  Bytes cpk = k.composite_key(0, 0);
  ASSERT_EQ(cpk.size(), 1348u);
  Bytes csig = composite_signature(ed, ml);
  ASSERT_EQ(csig.size(), 2488u);

  using E = CryptoError;
  auto short_by_one = [](Bytes b) { b.pop_back(); return b; };
  auto flip = [](Bytes b, std::size_t at) { b[at] ^= 1; return b; };
  // S is the second half of the Ed25519 signature, little-endian, so its top byte sits 63 bytes
  // past the 4-byte prefix. Setting the high four bits lifts S well above the group order, which
  // is only a little over 2^252, while the length and prefix stay right.
  Bytes high_s = csig;
  high_s[4 + 63] |= 0xf0;
  // y = p does not decode as a point.
  Bytes bad_point = cpk;
  // After the 4-byte prefix, the key's 32 bytes become 0xed, thirty times 0xff and 0x7f, which is
  // 2^255 - 19 in little-endian order.
  bad_point[4] = 0xed;
  std::fill(bad_point.begin() + 5, bad_point.begin() + 35, 0xff);
  bad_point[35] = 0x7f;
  // The verdict is stored in the table itself, so every verification has already run before the
  // loop starts. An empty want means the check must succeed.
  struct Case {
    const char* name;
    std::expected<void, CryptoError> got;
    std::optional<CryptoError> want;
  };
  // The damaged offsets pick the leg. Byte 10 lies in the Ed25519 signature at 4 to 67, byte 100
  // in the ML-DSA signature from 68 on, and byte 0 turns a prefix of 32 into 33 or 64 into 65.
  // Lengths of 35 and 67 are one short of 4 + 32 and 4 + 64. A wrong ML-DSA leg length keeps its
  // specific error even inside a composite, while framing and Ed25519 faults all come back as a
  // plain invalid signature.
  const Case cases[] = {
      {"ml-dsa valid", verify_ml_dsa_44(k.pk(0), msg, ml), std::nullopt},
      {"ml-dsa 2419-byte signature", verify_ml_dsa_44(k.pk(0), msg, short_by_one(ml)), E::non_canonical_signature()},
      // The signature length is judged before the key's.
      {"ml-dsa short key and short signature", verify_ml_dsa_44(short_by_one(k.pk(0)), msg, short_by_one(ml)),
       E::non_canonical_signature()},
      {"ml-dsa 1311-byte key", verify_ml_dsa_44(short_by_one(k.pk(0)), msg, ml), E::invalid_public_key_length(1312, 1311)},
      {"ml-dsa other key", verify_ml_dsa_44(k.pk(1), msg, ml), E::invalid_signature()},
      {"ml-dsa other message", verify_ml_dsa_44(k.pk(0), Bytes{'x'}, ml), E::invalid_signature()},
      {"composite valid", verify_composite(cpk, csig, msg), std::nullopt},
      {"composite ML-DSA leg 2419 bytes", verify_composite(cpk, short_by_one(csig), msg), E::non_canonical_signature()},
      {"composite ML-DSA key leg 1311 bytes", verify_composite(short_by_one(cpk), csig, msg),
       E::invalid_public_key_length(1312, 1311)},
      {"composite Ed25519 leg broken", verify_composite(cpk, flip(csig, 10), msg), E::invalid_signature()},
      {"composite ML-DSA leg broken", verify_composite(cpk, flip(csig, 100), msg), E::invalid_signature()},
      {"composite non-canonical S", verify_composite(cpk, high_s, msg), E::invalid_signature()},
      {"composite key prefix not 32", verify_composite(flip(cpk, 0), csig, msg), E::invalid_signature()},
      {"composite signature prefix not 64", verify_composite(cpk, flip(csig, 0), msg), E::invalid_signature()},
      {"composite key too short for its Ed25519 leg", verify_composite(Bytes(35, 0), csig, msg), E::invalid_signature()},
      {"composite signature too short", verify_composite(cpk, Bytes(67, 0), msg), E::invalid_signature()},
      {"composite undecodable Ed25519 key", verify_composite(bad_point, csig, msg), E::invalid_signature()},
  };
  for (const auto& c : cases) {
    if (c.want) {
      // This must be an ASSERT, because error() may be read only once the result is known to be a
      // failure. In the success branch error() is safe to name, since the streamed text is
      // evaluated only when the expectation fails.
      ASSERT_FALSE(c.got) << c.name;
      EXPECT_EQ(c.got.error(), *c.want) << c.name << ": " << c.got.error().debug();
    } else {
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().debug();
    }
  }
  EXPECT_EQ(E::invalid_public_key_length(1312, 7).debug(), "InvalidPublicKeyLength { expected: 1312, got: 7 }");
  EXPECT_EQ(E::invalid_signature().debug(), "InvalidSignature");
  EXPECT_EQ(E::non_canonical_signature().debug(), "NonCanonicalSignature");
}

TEST(SignatureSchemes, NodeKeyPairSignsWhatVerifies) {
  KeyPair kp{keys().ml[2]};
  Bytes msg = {1, 2, 3};
  auto sig = kp.sign(msg);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 2420u);
  EXPECT_TRUE(verify_ml_dsa_44(kp.public_key(), msg, *sig));
  // An account id is the BLAKE3 hash of the raw public key. The sender binding tested below relies
  // on the same rule.
  EXPECT_EQ(kp.account_id().as_bytes(), crypto::blake3(keys().pk(2)));

  // A corrupt secret key (coefficients out of range) yields no signature at all.
  KeyPair bad{keys().ml[2]};
  // Only this copy's secret key is overwritten. The shared pair stays intact for the other tests.
  bad.keys.secret_key.fill(0xff);
  EXPECT_FALSE(bad.sign(msg));
}

TEST(SignatureSchemes, FramingHashingAndKeyBinding) {
  // Each part, the leading text included, is preceded by its length as 8 little-endian bytes. "ab"
  // gives 2 and seven zeros before its two letters. An empty part still writes its eight zero
  // bytes, so moving a byte from one field to the next changes the body.
  EXPECT_EQ(field_sig_body("ab", {Bytes{'c'}}),
            (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 0, 0, 0, 0, 'c'}));
  EXPECT_EQ(field_sig_body("", {Bytes{}, Bytes{7}}),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}));

  auto empty_digest = crypto::sha256(Bytes{});
  EXPECT_TRUE(crypto::sha256_matches(Bytes{}, empty_digest));
  auto other = empty_digest;
  // One flipped bit in the last byte shows that the comparison runs to the end of the digest.
  other[31] ^= 1;
  EXPECT_FALSE(crypto::sha256_matches(Bytes{}, other));

  // The text has 31 characters, so the explicit length of 32 in the check after this one takes in
  // the NUL that follows and must give a different group id.
  EXPECT_TRUE(is_governance_seat_group(crypto::blake3(std::string_view("tesmir:group:governance_seat:v1"))));
  // The terminator is not part of the hashed text.
  EXPECT_FALSE(is_governance_seat_group(crypto::blake3(std::string_view("tesmir:group:governance_seat:v1\0", 32))));
  EXPECT_FALSE(is_governance_seat_group(group_a()));

  AccountId from = AccountId::from_bytes(crypto::blake3(keys().pk(0)));
  EXPECT_TRUE(sender_public_key_binds(keys().pk(0), from));
  EXPECT_FALSE(sender_public_key_binds(keys().pk(1), from));
  Bytes longer = keys().pk(0);
  // The first 1312 bytes still match the account's key, so this fails only if the whole input is
  // hashed, not just a key-sized prefix.
  longer.push_back(0);
  EXPECT_FALSE(sender_public_key_binds(longer, from));
}

// ---------------------------------------------------------------------------------------
// Authority policy shape rules

AuthPolicy multi(std::uint32_t spend, std::uint32_t admin, std::vector<std::size_t> idx) {
  // Thresholds and indices go in unchecked, spend before admin, so the cases can build policies
  // that the validator must refuse. Repeating an index, as in {0, 0}, gives a duplicate key.
  auth_policy::MultiSig m{spend, admin, {}};
  for (auto i : idx) m.public_keys.push_back(keys().pk(i));
  return m;
}
AuthPolicy group_policy(const Bytes32& g) { return auth_policy::Group{g}; }


TEST(AuthorityRules, MultiSigShape) {
  using TE = TesmirError;
  struct Case {
    const char* name;
    AuthPolicy policy;
    std::optional<TesmirError> want;
  };
  // Several rows break more than one rule and so fix the order of the checks. No keys with
  // thresholds 0 reports the empty list, so emptiness comes before the range. Spend 4 and admin 4
  // of 3 reports spend, so spend's range comes before admin's. Spend 1 with admin 0 reports the
  // admin range, not the ordering between the two. The last three rows show that the other policy
  // kinds pass whatever bytes they hold.
  const Case cases[] = {
      {"2 of [A, B, C], admin 2", multi(2, 2, {0, 1, 2}), std::nullopt},
      {"1 <= spend <= admin <= n", multi(1, 3, {0, 1, 2}), std::nullopt},
      {"admin below spend", multi(2, 1, {0, 1, 2}), TE::AdminThresholdBelowSpendThreshold(1, 2)},
      {"spend 0", multi(0, 2, {0, 1, 2}), TE::InvalidMultisigThreshold(0, 3)},
      {"spend above n", multi(4, 4, {0, 1, 2}), TE::InvalidMultisigThreshold(4, 3)},
      {"admin 0", multi(1, 0, {0, 1, 2}), TE::InvalidMultisigAdminThreshold(0, 3)},
      {"admin above n", multi(1, 4, {0, 1, 2}), TE::InvalidMultisigAdminThreshold(4, 3)},
      {"duplicate keys", multi(1, 1, {0, 0}), TE::MultisigKeysDuplicate()},
      {"no keys, thresholds 0", multi(0, 0, {}), TE::MultisigKeysEmpty()},
      {"no keys, thresholds 1", multi(1, 1, {}), TE::MultisigKeysEmpty()},
      {"single key of any length", auth_policy::SingleSig{Bytes{1, 2}}, std::nullopt},
      {"group", group_policy(group_a()), std::nullopt},
      {"hybrid", auth_policy::HybridSig{Bytes{}, Bytes32{}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = validate_auth_policy(c.policy);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name << ": " << got.error().debug();
    }
  }
}

TEST(AuthorityRules, GroupThresholds) {
  using TE = TesmirError;
  struct Case {
    std::uint32_t spend, admin;
    std::uint64_t members;
    bool seat;
    std::optional<TesmirError> want;
  };
  // The range is judged first, then admin against spend, and the seat floor of 2 last. Seat row
  // 2/1 of 3 therefore reports the ordering although its admin value is also under the floor, and
  // seat row 4/4 of 3 reports the range. 1/1 of 3 is fine for an ordinary group and refused only
  // for a seat. With 0 members the range 1..0 is empty, so no threshold can pass.
  const Case cases[] = {
      {1, 1, 3, true, TE::GovernanceSeatThresholdBelowFloor("spend", 1, 2)},
      {2, 2, 3, true, std::nullopt},
      {1, 1, 3, false, std::nullopt},
      {2, 1, 3, false, TE::GroupAdminThresholdBelowSpendThreshold(1, 2)},
      {2, 1, 3, true, TE::GroupAdminThresholdBelowSpendThreshold(1, 2)},
      {4, 4, 3, false, TE::Other("spend_threshold must be 1..3 (member count)")},
      {4, 4, 3, true, TE::Other("spend_threshold must be 1..3 (member count)")},
      {0, 1, 3, false, TE::Other("spend_threshold must be 1..3 (member count)")},
      {1, 0, 3, false, TE::Other("admin_threshold must be 1..3 (member count)")},
      {1, 4, 3, false, TE::Other("admin_threshold must be 1..3 (member count)")},
      {1, 1, 0, false, TE::Other("spend_threshold must be 1..0 (member count)")},
  };
  for (const auto& c : cases) {
    auto got = validate_group_thresholds(c.spend, c.admin, c.members, c.seat);
    // The rows have no names, so the label is built from the numbers, for example "1/1 of 3 seat".
    std::string label = std::to_string(c.spend) + "/" + std::to_string(c.admin) + " of " + std::to_string(c.members) +
                        (c.seat ? " seat" : "");
    if (c.want) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error(), *c.want) << label << ": " << got.error().message();
    } else {
      EXPECT_TRUE(got) << label << ": " << got.error().debug();
    }
  }
  // The message prints the floor before the offered value, the reverse of the constructor's order,
  // so swapped arguments would show up here.
  EXPECT_EQ(TE::GovernanceSeatThresholdBelowFloor("spend", 1, 2).message(),
            "governance-seat group threshold must be \u2265 2; got spend_threshold = 1: a seat at threshold 1 is a single "
            "key with extra steps");
}

TEST(AuthorityRules, DeadmanShape) {
  // The two ids come from different keys, so only the row that passes self as its own principal
  // can trip the self-revert rule.
  AccountId self = AccountId::from_bytes(crypto::blake3(keys().pk(0)));
  AccountId other = AccountId::from_bytes(crypto::blake3(keys().pk(1)));
  const std::string principal_only =
      "deadman_principal set without deadman_period_secs: a destination with no term is not a fuse";
  struct Case {
    const char* name;
    std::optional<AccountId> principal;
    std::optional<std::uint64_t> period, cure;
    std::optional<std::string> want;  // the Other text
  };
  // A period and a principal must come together, and the cure window is optional beside them. A
  // principal without a period gives the same text with or without a cure window, so that check
  // goes before the one for a lone cure window. An explicit period of 0 differs from an absent one
  // and has its own error. The last row pairs a period of 1 with the largest 64-bit cure window,
  // so the shape check sets no upper bound on the window.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"cure window alone", std::nullopt, std::nullopt, 60,
       "deadman_cure_window_secs set without deadman_period_secs: a cure window with no period is not a partial "
       "configuration, it is a fuse that never fires while appearing to be armed"},
      {"principal alone", other, std::nullopt, std::nullopt, principal_only},
      {"principal and cure window", other, std::nullopt, 60, principal_only},
      {"period alone", std::nullopt, 86400, std::nullopt,
       "deadman_period_secs set without deadman_principal: a fuse with no revert destination has no permitted direction "
       "for the value to move, and no other direction exists on the wire"},
      {"zero period", other, 0, std::nullopt, "deadman_period_secs must be > 0: a zero period is claimable from birth"},
      {"self as principal", self, 86400, std::nullopt,
       "deadman_principal must not be the account itself: reverting to oneself moves nothing and protects no one"},
      {"armed, period 1, no cure window", other, 1, std::nullopt, std::nullopt},
      {"armed, period 1, cure window 0", other, 1, 0, std::nullopt},
      {"armed, period 1, huge cure window", other, 1, UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = validate_deadman_shape(self, c.principal, c.period, c.cure);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), TesmirError::Other(*c.want)) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name << ": " << got.error().debug();
    }
  }
}

TEST(AuthorityRules, AuthorityChangeClassification) {
  // One-byte values are enough here, because signers are compared only as byte strings and no
  // signature is verified.
  const Bytes A{'A'}, B{'B'}, C{'C'};
  using K = AuthorityChangeClass;
  struct Case {
    const char* name;
    SignerSet old_set, new_set;
    AuthorityChangeClass want;
  };
  // What counts is which coalitions can sign before and after. If one that could not sign now can,
  // the change is a Contraction: from 1 of [A] to 1 of [A, B], B alone becomes enough. If no such
  // coalition appears but an old one is lost, it is an Expansion: from 2 to 3 of [A, B, C], A with
  // B no longer suffices. If the coalitions are the same, it is a NeutralRotation, whatever the
  // order of the keys.
  const Case cases[] = {
      {"sole A to sole B", {1, {A}}, {1, {B}}, K::Contraction},
      {"1 of [A] to 1 of [A, B]", {1, {A}}, {1, {A, B}}, K::Contraction},
      {"2 of [A, B, C] to 3 of [A, B, C]", {2, {A, B, C}}, {3, {A, B, C}}, K::Expansion},
      {"[A, B] to [B, A]", {2, {A, B}}, {2, {B, A}}, K::NeutralRotation},
      {"3 of [A, B, C] to 2 of [A, B, C]", {3, {A, B, C}}, {2, {A, B, C}}, K::Contraction},
      {"1 of [A, B] to 1 of [A]", {1, {A, B}}, {1, {A}}, K::Expansion},
      {"1 of [A] to 2 of [A, B]", {1, {A}}, {2, {A, B}}, K::Expansion},
      // Both directions admit a foreign coalition: the contraction is what matters.
      {"2 of [A, B] to 2 of [B, C]", {2, {A, B}}, {2, {B, C}}, K::Contraction},
      {"unchanged", {2, {A, B, C}}, {2, {A, B, C}}, K::NeutralRotation},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_authority_change(c.old_set, c.new_set), c.want) << c.name;
}

TEST(AuthorityRules, SpendLockMarker) {
  struct Case {
    std::optional<Bytes> marker;
    std::optional<bool> want;  // nullopt: unreadable
  };
  // The first byte alone decides: 1 is locked, 0 is not, and whatever follows is ignored, so {0,
  // 7, 7} reads as unlocked. An absent marker means unlocked, but a marker that is present and
  // empty, or starts with another value, is an error. Treating that as unlocked would let a
  // damaged marker lift a lock.
  const Case cases[] = {
      {std::nullopt, false},  {Bytes{1}, true},       {Bytes{0}, false},       {Bytes{0, 7, 7}, false},
      {Bytes{1, 9}, true},    {Bytes{}, std::nullopt}, {Bytes{2}, std::nullopt}, {Bytes{0xff, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = is_spend_locked(c.marker);
    std::string label = c.marker ? "marker of " + std::to_string(c.marker->size()) + " bytes" : "absent";
    if (c.want) {
      ASSERT_TRUE(got) << label;
      EXPECT_EQ(*got, *c.want) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error(), TesmirError::LockMarkerUnreadable()) << label;
    }
  }
  // Ties the reader to the writer: an encoded lock is the single byte 1, which the table above
  // reads as locked.
  EXPECT_EQ(wire::encode(SpendLockPolicy{true}), Bytes{1});
}

TEST(AuthorityRules, StorageCommitmentBindsOnce) {
  // The binding function accepts these local types, so it is a template that needs only a
  // storage_commitment optional on the lock and a callable giving a commitment's tier and root.
  struct Commitment {
    StorageTierTag tier;
    Bytes32 root;
  };
  struct Lock {
    std::optional<Commitment> storage_commitment;
  };
  auto describe = [](const Commitment& c) { return std::pair{c.tier, c.root}; };
  Bytes32 root1{}, root2{};
  root1.fill(0x11);
  root2.fill(0x22);
  Lock lock;
  ASSERT_TRUE(bind_storage_commitment(lock, Commitment{StorageTierTag::Commons, root1}, describe));
  auto second = bind_storage_commitment(lock, Commitment{StorageTierTag::TermWithUpdateRight, root2}, describe);
  ASSERT_FALSE(second);
  // The refusal describes the commitment already held, hence root1 and not the root2 just offered.
  EXPECT_EQ(second.error().message(),
            "savings lock already carries a storage commitment (tier tag 0x02, root " + hex_root(root1) +
                "). Binding a second one would re-bind content_root on a tier that may not have it re-bound; the "
                "update-rights tier moves its root through StorageCommitment::update_right and no other tier moves it "
                "at all.");
  // The refused call must leave the first binding as it was, so tier and root are both read back.
  ASSERT_TRUE(lock.storage_commitment);
  EXPECT_EQ(lock.storage_commitment->tier, StorageTierTag::Commons);
  EXPECT_EQ(lock.storage_commitment->root, root1);
}


// ---------------------------------------------------------------------------------------
// A transaction's signatures against its sender's policy

Bytes32 chain_domain() {
  Bytes32 d{};
  d.fill(0xd0);
  return d;
}

// The sender is the account of key 0 in every case, whatever policy is tested against it.
// Signatures stay empty here, because they can be made only once the finished transaction has
// given its signing message.
Transaction make_tx(AuthScheme scheme, std::vector<Action> actions) {
  Transaction tx;
  tx.parents = {TxId::from_bytes(group_a())};
  tx.timestamp = 1'789'040'100;
  tx.nonce = 1;
  tx.from = AccountId::from_bytes(crypto::blake3(keys().pk(0)));
  tx.actions = std::move(actions);
  tx.auth_scheme = std::move(scheme);
  return tx;
}

// How a case's signature list is made from the signing message.
enum class Sig : std::uint8_t {
  Key0, Key1, Key2, Key3,  // scheme 1 by that key
  Garbage,                 // scheme 1, right length, key 0, random bytes
  Key0PlusByte,            // scheme 1, key 0 with one trailing byte, valid signature
  Scheme3,                 // a valid key-0 signature under scheme number 3
  Composite0,              // scheme 2, Ed25519 key 0 and ML-DSA key 0
  CompositeShortMl,        // scheme 2 whose ML-DSA leg is 2419 bytes
};

// Turns a case's symbolic entry into a real signature over the message. The table cannot hold
// finished signatures, since each row's scheme and actions produce their own transaction to sign.
TaggedSignature make_sig(Sig s, std::span<const std::uint8_t> m) {
  const auto& k = keys();
  switch (s) {
    case Sig::Key0: return TaggedSignature::ml_dsa_44(k.pk(0), k.ml_sign(0, m));
    case Sig::Key1: return TaggedSignature::ml_dsa_44(k.pk(1), k.ml_sign(1, m));
    case Sig::Key2: return TaggedSignature::ml_dsa_44(k.pk(2), k.ml_sign(2, m));
    case Sig::Key3: return TaggedSignature::ml_dsa_44(k.pk(3), k.ml_sign(3, m));
    // The length is right, so this entry gets past a length check and has to fail in verification
    // itself. The constant fill makes it the same on each run.
    case Sig::Garbage: return TaggedSignature::ml_dsa_44(k.pk(0), Bytes(ML_DSA_44_SIGNATURE_LEN, 0x5a));
    case Sig::Key0PlusByte: {
      // The signature is genuine and only the presented key is changed, so a refusal comes from
      // the key bytes and not from the signature.
      Bytes key = k.pk(0);
      key.push_back(0);
      return TaggedSignature::ml_dsa_44(key, k.ml_sign(0, m));
    }
    case Sig::Scheme3: return TaggedSignature{3, k.pk(0), k.ml_sign(0, m)};
    case Sig::Composite0:
      return TaggedSignature{SIG_SCHEME_ED25519_ML_DSA_44, k.composite_key(0, 0),
                             composite_signature(k.ed_sign(0, m), k.ml_sign(0, m))};
    case Sig::CompositeShortMl: {
      Bytes ml = k.ml_sign(0, m);
      // Takes one byte off the ML-DSA leg only. The length prefix and the Ed25519 signature stay
      // correct.
      ml.pop_back();
      return TaggedSignature{SIG_SCHEME_ED25519_ML_DSA_44, k.composite_key(0, 0), composite_signature(k.ed_sign(0, m), ml)};
    }
  }
  // Reached only for a value outside the enumeration, as every named case returns above.
  return {};
}

AuthPolicy single(std::size_t i) { return auth_policy::SingleSig{keys().pk(i)}; }

Action change_to(AuthPolicy p) {
  ChangeAccountAuthority c;
  c.new_auth_policy = std::move(p);
  return c;
}
Action transfer() { return Transfer{}; }
// Only group_id is set, because the tests vary nothing else: the same action needs the admin
// threshold for the account's own group and the spend threshold for another.
Action add_member(const Bytes32& g) {
  AddGroupMemberAction a;
  a.group_id = g;
  return a;
}

Bytes32 group_b() {
  Bytes32 g{};
  g.fill(0xb2);
  return g;
}

// The group read a case gives the check: none, a group, or a storage failure.
struct GroupCase {
  // Missing is the default, so a row that writes {} for its group gets a resolver that finds
  // nothing.
  enum Kind : std::uint8_t { Missing, Present, Fails } kind = Missing;
  GroupAuthority group{};
};

// Thresholds are stored unchecked, so a row can describe a group whose rules cannot be met, such
// as spend 3 with two members.
GroupCase group_of(std::vector<std::size_t> members, std::uint32_t spend, std::uint32_t admin, bool dissolved = false) {
  GroupCase g{GroupCase::Present, {}};
  for (auto i : members) g.group.member_keys.push_back(keys().pk(i));
  g.group.spend_threshold = spend;
  g.group.admin_threshold = admin;
  g.group.dissolved = dissolved;
  return g;
}

TEST(AuthorityRules, SignatureDispatch) {
  using TE = TesmirError;
  const AuthScheme single_scheme = auth_scheme::SingleSig{};
  // The same scheme value goes with policies of admin 2 and admin 3 and with groups, yet the
  // thresholds reported in the errors follow the policy or group. A MultiSig policy refuses a
  // SingleSig scheme and the reverse, while a group accepts either.
  const AuthScheme multi_scheme = auth_scheme::MultiSig{2, 3};
  const std::string ga = hex_root(group_a());
  struct Case {
    const char* name;
    AuthPolicy policy;
    AuthScheme scheme;
    // The actions choose the threshold. ChangeAccountAuthority needs the admin one even beside a
    // plain transfer, so policy 2/3 with two signers fails as 3 needed, 2 given. For a group, a
    // member change to the account's own group is also admin, but one to a different group is an
    // ordinary spend.
    std::vector<Action> actions;
    // A single policy looks at the first signature only, so valid then garbage passes and garbage
    // then valid fails. Multi and group policies count distinct listed keys that verify: Key1
    // given twice counts as 1. A composite entry counts for its ML-DSA key, so Composite0 with
    // Key1 makes 2.
    std::vector<Sig> sigs;
    // A dissolved group still lets the account leave: one authority change to a different policy,
    // signed at the admin threshold. A second action, a return to the same group or an empty
    // action list is refused. Thresholds that cannot be met are refused as well, and a threshold
    // of 0 is among them, since otherwise a transaction with no signatures would pass.
    GroupCase group;
    std::optional<TesmirError> want;
  };
  // The wanted error also shows which check comes first. A Suite scheme is refused although Key0
  // is valid, for single and group policies alike. A malformed multi policy reports its shape
  // error although two good signatures are present.
  const Case cases[] = {
      {"single: valid then garbage", single(0), single_scheme, {transfer()}, {Sig::Key0, Sig::Garbage}, {}, std::nullopt},
      {"single: garbage then valid", single(0), single_scheme, {transfer()}, {Sig::Garbage, Sig::Key0}, {},
       TE::InvalidSignature()},
      {"single: no signature", single(0), single_scheme, {transfer()}, {}, {}, TE::InvalidSignature()},
      {"single: MultiSig scheme", single(0), multi_scheme, {transfer()}, {Sig::Key0}, {}, TE::AuthPolicyViolation()},
      {"single: another key", single(0), single_scheme, {transfer()}, {Sig::Key1}, {}, TE::InvalidSignature()},
      {"single: key plus a byte", single(0), single_scheme, {transfer()}, {Sig::Key0PlusByte}, {},
       TE::InvalidSignature()},
      {"single: scheme 3", single(0), single_scheme, {transfer()}, {Sig::Scheme3}, {}, TE::AuthPolicyViolation()},
      {"single: composite", single(0), single_scheme, {transfer()}, {Sig::Composite0}, {}, std::nullopt},
      {"single: composite over another account's key", single(1), single_scheme, {transfer()}, {Sig::Composite0}, {},
       TE::InvalidSignature()},
      {"single: composite with a 2419-byte ML-DSA leg", single(0), single_scheme, {transfer()},
       {Sig::CompositeShortMl}, {}, TE::InvalidSignature()},
      {"suite refused before any policy", single(0), auth_scheme::Suite{7, 1, 1, std::nullopt}, {transfer()},
       {Sig::Key0}, {}, TE::AuthSuiteNotLive(7)},
      {"suite refused for a group too", group_policy(group_a()), auth_scheme::Suite{9, 2, 3, Bytes{1}}, {transfer()},
       {Sig::Key0}, group_of({0, 1}, 1, 1), TE::AuthSuiteNotLive(9)},

      {"2 of 3: two keys", multi(2, 2, {0, 1, 2}), multi_scheme, {transfer()}, {Sig::Key0, Sig::Key2}, {}, std::nullopt},
      {"2 of 3: the same key twice", multi(2, 2, {0, 1, 2}), multi_scheme, {transfer()}, {Sig::Key1, Sig::Key1}, {},
       TE::MultisigThresholdNotMet(2, 1)},
      {"2 of 3: one entry presented", multi(2, 2, {0, 1, 2}), multi_scheme, {transfer()}, {Sig::Garbage}, {},
       TE::MultisigThresholdNotMet(2, 1)},
      {"2 of 3: a key outside the policy", multi(2, 2, {0, 1, 2}), multi_scheme, {transfer()}, {Sig::Key0, Sig::Key3},
       {}, TE::MultisigThresholdNotMet(2, 1)},
      {"2 of 3: composite counts for its ML-DSA key", multi(2, 2, {0, 1, 2}), multi_scheme, {transfer()},
       {Sig::Composite0, Sig::Key1}, {}, std::nullopt},
      {"2 of 3, admin 3: authority change with two", multi(2, 3, {0, 1, 2}), multi_scheme,
       {transfer(), change_to(single(3))}, {Sig::Key0, Sig::Key1}, {},
       TE::MultisigAdminThresholdNotMet("ChangeAccountAuthority", 3, 2)},
      {"2 of 3, admin 3: authority change with three", multi(2, 3, {0, 1, 2}), multi_scheme,
       {change_to(single(3))}, {Sig::Key0, Sig::Key1, Sig::Key2}, {}, std::nullopt},
      {"2 of 3, admin 3: admin threshold, one bad of three", multi(2, 3, {0, 1, 2}), multi_scheme,
       {change_to(single(3))}, {Sig::Key0, Sig::Key1, Sig::Garbage}, {},
       TE::MultisigAdminThresholdNotMet("ChangeAccountAuthority", 3, 2)},
      {"multi: SingleSig scheme", multi(2, 2, {0, 1, 2}), single_scheme, {transfer()}, {Sig::Key0, Sig::Key1}, {},
       TE::AuthPolicyViolation()},
      {"multi: malformed policy", multi(2, 1, {0, 1, 2}), multi_scheme, {transfer()}, {Sig::Key0, Sig::Key1}, {},
       TE::AdminThresholdBelowSpendThreshold(1, 2)},

      {"group: spend 2 of 3", group_policy(group_a()), single_scheme, {transfer()}, {Sig::Key0, Sig::Key1},
       group_of({0, 1, 2}, 2, 3), std::nullopt},
      {"group: spend short", group_policy(group_a()), multi_scheme, {transfer()}, {Sig::Key0, Sig::Key0},
       group_of({0, 1, 2}, 2, 3), TE::AuthGroupThresholdNotMet("spend", 2, 1)},
      {"group: own member change is admin", group_policy(group_a()), multi_scheme, {add_member(group_a())},
       {Sig::Key0, Sig::Key1}, group_of({0, 1, 2}, 2, 3), TE::AuthGroupThresholdNotMet("admin", 3, 2)},
      {"group: another group's member change is not", group_policy(group_a()), multi_scheme, {add_member(group_b())},
       {Sig::Key0, Sig::Key1}, group_of({0, 1, 2}, 2, 3), std::nullopt},
      {"group: missing", group_policy(group_a()), single_scheme, {transfer()}, {Sig::Key0}, {},
       TE::AuthGroupNotFound(ga)},
      {"group: read failure passes through", group_policy(group_a()), single_scheme, {transfer()}, {Sig::Key0},
       GroupCase{GroupCase::Fails, {}}, TE::Storage("group read failed")},
      {"group: 2 members, spend 3", group_policy(group_a()), single_scheme, {transfer()}, {Sig::Key0, Sig::Key1},
       group_of({0, 1}, 3, 3), TE::AuthGroupThresholdUnsatisfiable(ga, 2, 3)},
      {"group: threshold 0", group_policy(group_a()), single_scheme, {transfer()}, {}, group_of({0, 1}, 0, 0),
       TE::AuthGroupThresholdUnsatisfiable(ga, 2, 0)},
      {"dissolved: move away, admin threshold met", group_policy(group_a()), single_scheme, {change_to(single(3))},
       {Sig::Key0, Sig::Key1}, group_of({0, 1, 2}, 1, 2, true), std::nullopt},
      {"dissolved: move away below admin threshold", group_policy(group_a()), single_scheme, {change_to(single(3))},
       {Sig::Key0}, group_of({0, 1, 2}, 1, 2, true), TE::AuthGroupThresholdNotMet("admin", 2, 1)},
      {"dissolved: move away plus a transfer", group_policy(group_a()), single_scheme,
       {change_to(single(3)), transfer()}, {Sig::Key0, Sig::Key1}, group_of({0, 1, 2}, 1, 2, true),
       TE::AuthGroupDissolved(ga)},
      {"dissolved: back to the same group", group_policy(group_a()), single_scheme, {change_to(group_policy(group_a()))},
       {Sig::Key0, Sig::Key1}, group_of({0, 1, 2}, 1, 2, true), TE::AuthGroupDissolved(ga)},
      {"dissolved: no actions", group_policy(group_a()), single_scheme, {}, {Sig::Key0, Sig::Key1},
       group_of({0, 1, 2}, 1, 2, true), TE::AuthGroupDissolved(ga)},

      {"hybrid policy", auth_policy::HybridSig{keys().pk(0), keys().ed[0].public_key}, single_scheme, {transfer()},
       {Sig::Composite0}, {}, TE::AuthPolicyViolation()},
  };
  for (const auto& c : cases) {
    Transaction tx = make_tx(c.scheme, c.actions);
    // The message is taken before any signature is attached, and validation gets the transaction
    // with signatures added. The passing rows can verify only if the signing message does not
    // depend on the signature list.
    const Bytes message = tx.sighash(chain_domain());
    for (Sig s : c.sigs) tx.signatures.push_back(make_sig(s, message));
    // Stands in for the group lookup and checks that the id asked for is the one in the policy. A
    // group that is not found is a successful result holding nothing, which becomes
    // AuthGroupNotFound, while a storage failure is an error that must come back unchanged. The
    // lambda refers to the current case and is used only within this pass of the loop.
    GroupResolver groups = [&](const Bytes32& id) -> Result<std::optional<GroupAuthority>> {
      EXPECT_EQ(id, group_a()) << c.name;
      if (c.group.kind == GroupCase::Fails) return fail(TesmirError::Storage("group read failed"));
      if (c.group.kind == GroupCase::Missing) return std::nullopt;
      return c.group.group;
    };
    auto got = validate_signatures(tx, c.policy, chain_domain(), groups);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name << ": " << got.error().debug();
    } else {
      EXPECT_TRUE(got) << c.name << ": " << got.error().debug();
    }
    // The check is over the signing message: another chain domain proves nothing.
    if (!c.want && !c.sigs.empty()) {
      Bytes32 other = chain_domain();
      // One changed bit, 0xd0 to 0xd1, gives another signing message. Only passing rows are run
      // again, since a row that already fails would show nothing about the domain.
      other[0] ^= 1;
      EXPECT_FALSE(validate_signatures(tx, c.policy, other, groups)) << c.name << " under another chain domain";
    }
  }
}

TEST(AuthorityRules, CountingVerifiedSigners) {
  const auto& k = keys();
  Bytes m = {'c', 'o', 'u', 'n', 't'};
  auto s = [&](std::size_t i) { return TaggedSignature::ml_dsa_44(k.pk(i), k.ml_sign(i, m)); };
  // Key 0 appears at both ends of the list, so counting list positions instead of distinct keys
  // would give 3 for signers 0 and 1, where 2 is right.
  std::vector<Bytes> listed_twice = {k.pk(0), k.pk(1), k.pk(0)};
  struct Case {
    const char* name;
    std::vector<Bytes> keys;
    std::vector<TaggedSignature> sigs;
    std::uint32_t want;
  };
  // The count is of distinct listed keys with a verifying signature, not of signatures. Entries
  // that do not count are skipped without an error: signer 2 is not listed, so {s(2), s(1)} still
  // gives 1. The scheme 9 entry carries a genuine ML-DSA signature and is ignored for its scheme
  // number alone. The last row lists the keys in the opposite order to the signatures, so the two
  // need not line up.
  const Case cases[] = {
      {"no signatures", {k.pk(0)}, {}, 0},
      {"no keys", {}, {s(0)}, 0},
      {"one key proved twice", {k.pk(0), k.pk(1)}, {s(0), s(0)}, 1},
      {"a key listed twice counts once", listed_twice, {s(0), s(1)}, 2},
      {"unlisted signer ignored", {k.pk(0), k.pk(1)}, {s(2), s(1)}, 1},
      {"unknown scheme ignored", {k.pk(0)}, {TaggedSignature{9, k.pk(0), k.ml_sign(0, m)}}, 0},
      {"three of three", {k.pk(2), k.pk(1), k.pk(0)}, {s(0), s(1), s(2)}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(count_verified_signers(c.keys, m, c.sigs), c.want) << c.name;
}

}  // namespace
}  // namespace tesmir
