// Accreditations: the stored record's bytes and digests, the receipts that authenticate a
// record and its withdrawal, and whether an accreditation is in force for a scope through its
// chain of admitting predecessors.
#include <gtest/gtest.h>

#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/accreditation_fixture.hpp"
#include "crypto/blake3.hpp"

namespace tesmir::engine::testing {
namespace {

using records::AccreditationRecord;
using records::AccreditationWithdrawal;
using records::WithdrawalReceipt;
namespace auth = accreditation_authority;
namespace ground = accreditation_withdrawal_ground;
namespace effect = accreditation_withdrawal_effect;

// The admission time of most records below. Expiry, withdrawal and query times are written as
// offsets from it, so each boundary can be read off the numbers.
constexpr Timestamp kAt = 1'000'000;

// A founder-admitted record with fixed id and verifier and no optional field set. Two calls give
// equal records, which the digest test relies on when it compares a changed record with a new one.
AccreditationRecord bare(AccreditationScope scope = AccreditationScope::Personhood) {
  return founder_accreditation(filled(0xa1), filled(0xb1), scope, kAt);
}

// The 85 bytes are id 32, verifier 32, scope 4, authority tag 4, admission time 8, and one
// presence byte for each of five optional fields. A predecessor adds its 32-byte id and a quorum
// its 2-byte threshold.
TEST(AccreditationRecords, EncodedSizeFollowsAuthorityAndOptionals) {
  struct Case {
    const char* name;
    AccreditationAuthority authority;
    std::size_t size;
  };
  const Case cases[] = {
      {"Founder", auth::Founder{}, 85},
      {"Predecessor", auth::Predecessor{filled(9)}, 117},
      {"VerifierQuorum", auth::VerifierQuorum{6'600}, 87},
      {"SelfAttested", auth::SelfAttested{}, 85},
  };
  for (const auto& c : cases) {
    AccreditationRecord r = bare();
    r.authority = c.authority;
    EXPECT_EQ(records::encode_accreditation_record(r).size(), c.size) << c.name;
  }
  AccreditationRecord full = bare();
  full.bond_velkins = u128{1} << 100;
  full.attestation_limit = 3;
  full.limit_period_seconds = 86'400;
  // A negative expiry makes sure the signed value survives the round trip.
  full.expires_at = -5;
  full.withdrawal = AccreditationWithdrawal{ground::SignOfLifeSilence{77}, effect::TransferredTo{filled(4)}, kAt, filled(5)};
  // 85 + 16 + 4 + 8 + 8, and the withdrawal: ground 4 + 8, effect 4 + 32, time 8, hash 1 + 32.
  EXPECT_EQ(records::encode_accreditation_record(full).size(), 85u + 36 + 89);
  auto back = records::decode_record<AccreditationRecord>(records::encode_accreditation_record(full));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == full);
}

// Raw bytes are written straight into the tree, since the encoder would not produce the malformed
// ones. A value that cannot be decoded must come back as an error and not as an absent record.
TEST(AccreditationRecords, StoredValuesThatDoNotDecodeAreSerializationErrors) {
  World w;
  const Bytes good = records::encode_accreditation_record(bare());
  struct Case {
    const char* name;
    Bytes value;
    bool reads;
  };
  Bytes scope13 = good, scope12 = good, bond_tag2 = good, short_value(good.begin(), good.end() - 1);
  // Offset 64 is where the scope index starts, after the 32-byte id and the 32-byte verifier. 12
  // still decodes and 13 does not, which pins the upper end.
  scope13[64] = 13;
  scope12[64] = 12;
  bond_tag2[72] = 2;  // after the id, the verifier, the scope and the Founder tag
  // Bytes after a complete record are tolerated, while a record one byte short is not.
  Bytes tailed = good;
  tailed.push_back(0xff);
  const Case cases[] = {
      {"scope index 13", scope13, false}, {"scope index 12 is Audit", scope12, true},
      {"bond tag byte 2", bond_tag2, false}, {"one byte short", short_value, false},
      {"bytes after the record", tailed, true},
  };
  for (const auto& c : cases) {
    // The position in the table becomes the key, so each case reads its own row and never one left
    // by an earlier case.
    const Bytes32 key = filled(static_cast<std::uint8_t>(&c - cases));
    ASSERT_TRUE(w.db->begin_atomic());
    ASSERT_TRUE(w.db->journaled_put(state::Tree::accreditations, state::ByteView(key.data(), key.size()), c.value));
    ASSERT_TRUE(w.db->commit_atomic());
    auto got = state::get_accreditation(*w.db, key);
    EXPECT_EQ(got.has_value(), c.reads) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().message().starts_with("serialization error: ")) << c.name << got.error().message();
    }
  }
  // A key that was not written is a success holding no record. Callers must therefore test both
  // the result and the optional inside it.
  auto none = state::get_accreditation(*w.db, filled(0x77));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(AccreditationRecords, DigestsHashTheirTagWithItsZeroByte) {
  AccreditationRecord r = bare();
  const Bytes body = records::encode_accreditation_record(r);
  // Recomputes a digest by hand as tag followed by encoded record. The body was encoded before any
  // withdrawal was added.
  auto over = [&](std::string_view tag) {
    crypto::Blake3Hasher h;
    h.update(tag);
    h.update(body);
    return h.finalize();
  };
  const Bytes32 grant = records::admitted_grant_digest(r);
  // 38 visible characters and the zero byte. The plain literal below loses that byte when it
  // becomes a string_view, so its hash must differ.
  EXPECT_EQ(records::kAdmittedGrantTag.size(), 39u);
  EXPECT_TRUE(std::equal(grant.begin(), grant.end(), over(records::kAdmittedGrantTag).begin()));
  const auto no_zero = over("tesmir:accreditation:admitted-grant:v1");
  EXPECT_FALSE(std::equal(grant.begin(), grant.end(), no_zero.begin()));

  // A withdrawal added later leaves the admitted grant as it was.
  r.withdrawal = AccreditationWithdrawal{ground::Resigned{}, effect::Prospective{}, kAt + 9, std::nullopt};
  // The grant digest leaves the withdrawal out, so the receipt written at admission still matches
  // the record after it is withdrawn. The general record digest covers the withdrawal and
  // therefore changes.
  EXPECT_EQ(records::admitted_grant_digest(r), grant);
  EXPECT_NE(records::accreditation_record_digest(records::kBeforeWithdrawalTag, r),
            records::accreditation_record_digest(records::kBeforeWithdrawalTag, bare()));

  Bytes wbody;
  records::encode_accreditation_withdrawal(wbody, *r.withdrawal);
  crypto::Blake3Hasher h;
  // The explicit length 35 keeps the trailing zero byte, which a string_view made from the bare
  // literal would stop short of.
  h.update(std::string_view{"tesmir:accreditation:withdrawal:v1\0", 35});
  h.update(wbody);
  const auto expect = h.finalize();
  const Bytes32 wd = records::withdrawal_digest(*r.withdrawal);
  EXPECT_TRUE(std::equal(wd.begin(), wd.end(), expect.begin()));
}

// A founder capability is a 4-byte index at the end of the 142 bytes, so it starts at byte 138. A
// predecessor capability adds a 32-byte id: 142 + 32 = 174.
TEST(AccreditationRecords, ReceiptsHaveTheirFixedSizes) {
  AccreditationRecord r = bare();
  EXPECT_EQ(records::encode_record(admission_receipt_for(r, r.verifier)).size(), 142u);
  r.authority = auth::Predecessor{filled(3)};
  EXPECT_EQ(records::encode_record(admission_receipt_for(r, r.verifier)).size(), 174u);
  EXPECT_EQ(records::encode_record(WithdrawalReceipt{}).size(), 138u);
}

// A record with a withdrawal, its admission receipt and a withdrawal receipt that binds it.
struct Withdrawn {
  AccreditationRecord record = bare();
  WithdrawalReceipt receipt;
  // The times are ordered: admitted at kAt, withdrawn at kAt + 50, expiring at kAt + 100. The
  // receipt's digest is not filled in here, so seal() must run before the pair is stored.
  Withdrawn() {
    record.expires_at = kAt + 100;
    record.withdrawal = AccreditationWithdrawal{ground::Resigned{}, effect::Prospective{}, kAt + 50, std::nullopt};
    receipt.accreditation_id = record.accreditation_id;
    receipt.signer = record.verifier;
    receipt.transaction_id = filled(0xcc);
    receipt.withdrawn_at = kAt + 50;
  }
  // Call it after the last change to the withdrawal, since any later change breaks the digest. It
  // dereferences the withdrawal, so one must be present.
  void seal() { receipt.withdrawal_digest = records::withdrawal_digest(*record.withdrawal); }
};

// Each case bends one part of a matching set of record, admission receipt and withdrawal receipt,
// stores the set, and checks which of the provenance errors comes back, if any.
TEST(AccreditationProvenance, ReceiptsBindTheRecordTheCapabilityAndTheWithdrawal) {
  const std::string grant_mismatch = "storage error: accreditation provenance: grant and admission receipt do not match";
  const std::string capability = "storage error: accreditation provenance: admission capability does not match the claimed authority";
  const std::string withdrawal_mismatch =
      "storage error: accreditation provenance: withdrawal and authenticated receipt do not match";
  struct Case {
    const char* name;
    // A case either changes the record and its admission receipt or fills in the Withdrawn. Once
    // the latter is filled in, the loop replaces the other two, so changes to them would be lost.
    std::function<void(AccreditationRecord&, records::AdmissionReceipt&, std::optional<Withdrawn>&)> shape;
    std::string error;  // empty: authenticates
  };
  const std::vector<Case> cases = {
      {"founder", [](auto&, auto&, auto&) {}, ""},
      {"receipt version 2", [](auto&, auto& rc, auto&) { rc.version = 2; }, grant_mismatch},
      {"admitted a second late", [](auto&, auto& rc, auto&) { rc.admitted_at += 1; }, grant_mismatch},
      {"grant digest of another record", [](auto&, auto& rc, auto&) { rc.grant_digest[0] ^= 1; }, grant_mismatch},
      {"governance record, founder capability",
       [](auto& r, auto& rc, auto&) {
         // The receipt is rebuilt after the authority changes so that its grant digest fits the
         // new record. Only the capability set next is then wrong, and the error is about the
         // capability and not the grant.
         r.authority = auth::Governance{};
         rc = admission_receipt_for(r, r.verifier);
         rc.capability = records::admission_capability::Founder{};
       },
       capability},
      {"predecessor of another id",
       [](auto& r, auto& rc, auto&) {
         // Record and capability are both of the predecessor kind, so it is the id inside them, 1
         // against 2, that must agree.
         r.authority = auth::Predecessor{filled(1)};
         rc = admission_receipt_for(r, r.verifier);
         rc.capability = records::admission_capability::Predecessor{filled(2)};
       },
       capability},
      {"self-attested, signed by its verifier",
       [](auto& r, auto& rc, auto&) {
         // A self-attested record authenticates when its own verifier signed the receipt; the next
         // case changes only the signer and is refused.
         r.authority = auth::SelfAttested{};
         rc = admission_receipt_for(r, r.verifier);
       },
       ""},
      {"self-attested, signed by another",
       [](auto& r, auto& rc, auto&) {
         r.authority = auth::SelfAttested{};
         rc = admission_receipt_for(r, filled(0x42));
       },
       capability},
      {"verifier quorum",
       [](auto& r, auto& rc, auto&) {
         // Even with a receipt rebuilt for the record and signed by its verifier, a quorum
         // authority does not authenticate. The membership set and external body cases end the
         // same way.
         r.authority = auth::VerifierQuorum{5'000};
         rc = admission_receipt_for(r, r.verifier);
       },
       capability},
      {"membership set",
       [](auto& r, auto& rc, auto&) {
         r.authority = auth::MembershipSet{filled(6)};
         rc = admission_receipt_for(r, r.verifier);
       },
       capability},
      {"external body",
       [](auto& r, auto& rc, auto&) {
         r.authority = auth::ExternalBody{filled(6)};
         rc = admission_receipt_for(r, r.verifier);
       },
       capability},
      {"orphan withdrawal receipt",
       [](auto&, auto&, auto& wd) {
         wd.emplace();
         // Leaves a withdrawal receipt with nothing to bind to. The loop then skips seal(), which
         // would dereference the missing withdrawal.
         wd->record.withdrawal.reset();
       },
       "storage error: accreditation provenance: orphan withdrawal receipt"},
      {"resignation bound", [](auto&, auto&, auto& wd) { wd.emplace(); }, ""},
      {"resignation signed by another", [](auto&, auto&, auto& wd) { wd.emplace().receipt.signer = filled(0x42); },
       withdrawal_mismatch},
      {"lapsed at expiry",
       [](auto&, auto&, auto& wd) {
         auto& w = wd.emplace();
         w.record.withdrawal->ground = ground::Lapsed{};
         // A lapse is accepted when it happens at the expiry, kAt + 100. The next case keeps the
         // default time of kAt + 50 with the same ground and is refused.
         w.receipt.withdrawn_at = w.record.withdrawal->effective_at = kAt + 100;
       },
       ""},
      {"lapsed before expiry",
       [](auto&, auto&, auto& wd) { wd.emplace().record.withdrawal->ground = ground::Lapsed{}; }, withdrawal_mismatch},
      {"cause", [](auto&, auto&, auto& wd) { wd.emplace().record.withdrawal->ground = ground::Cause{}; },
       withdrawal_mismatch},
      {"retroactive", [](auto&, auto&, auto& wd) { wd.emplace().record.withdrawal->effect = effect::Retroactive{}; },
       withdrawal_mismatch},
      {"effective before the receipt",
       [](auto&, auto&, auto& wd) { wd.emplace().record.withdrawal->effective_at = kAt + 49; }, withdrawal_mismatch},
      {"withdrawn before admission",
       [](auto&, auto&, auto& wd) {
         auto& w = wd.emplace();
         // Both times move together, so they still agree with each other and only the rule against
         // withdrawing before admission is broken.
         w.receipt.withdrawn_at = w.record.withdrawal->effective_at = kAt - 1;
       },
       withdrawal_mismatch},
      {"receipt version 0", [](auto&, auto&, auto& wd) { wd.emplace().receipt.version = 0; }, withdrawal_mismatch},
  };
  for (const auto& c : cases) {
    World w;
    AccreditationRecord r = bare();
    records::AdmissionReceipt rc = admission_receipt_for(r, r.verifier);
    std::optional<Withdrawn> wd;
    c.shape(r, rc, wd);
    if (wd) {
      const bool keep_withdrawal = wd->record.withdrawal.has_value();
      // Sealing after the case has shaped the withdrawal makes the digest fit it. The mismatch
      // cases therefore fail on signer, ground, effect, time or version and not on a stale digest.
      if (keep_withdrawal) wd->seal();
      r = wd->record;
      // The record was just replaced by the withdrawn one, so its admission receipt has to be
      // built again from that record.
      rc = admission_receipt_for(r, r.verifier);
      store_meta(*w.db, records::withdrawal_receipt_key(r.accreditation_id), records::encode_record(wd->receipt));
    }
    // The shaped receipt is handed over explicitly; one made from the record would undo what the
    // case changed.
    store_admitted(*w.db, r, std::nullopt, rc);
    auto got = state::authenticated_accreditation(*w.db, r.accreditation_id);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // The first check rules out an error, this one an empty optional, which would mean that
      // nothing was authenticated.
      ASSERT_TRUE(*got) << c.name;
      EXPECT_TRUE((*got)->record == r) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

// Separates absence from damage. A missing record or a missing admission receipt gives an empty
// answer, while a receipt that cannot be read, or a withdrawal without its receipt, gives an
// error.
TEST(AccreditationProvenance, MissingAndUnreadablePiecesAreTold) {
  World w;
  const AccreditationRecord r = bare();
  // No record, or a record without a receipt: unauthenticated, and not in force, without error.
  auto none = state::authenticated_accreditation(*w.db, r.accreditation_id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(w.db->begin_atomic());
  // Writes the record alone, without the admission receipt that store_admitted would add.
  ASSERT_TRUE(state::put_accreditation(*w.db, r));
  ASSERT_TRUE(w.db->commit_atomic());
  none = state::authenticated_accreditation(*w.db, r.accreditation_id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto live = state::accreditation_live_for_scope(*w.db, r.accreditation_id, r.scope, kAt);
  ASSERT_TRUE(live);
  EXPECT_FALSE(*live);

  Bytes receipt = records::encode_record(admission_receipt_for(r, r.verifier));
  // Byte 138 begins the last 4 bytes of a founder receipt, and index 4 does not decode. The length
  // is unchanged, so the failure comes from the value.
  receipt[138] = 4;  // the capability's index
  store_meta(*w.db, records::admission_receipt_key(r.accreditation_id), receipt);
  auto bad = state::authenticated_accreditation(*w.db, r.accreditation_id);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("storage error: accreditation provenance: bad admission receipt: "))
      << bad.error().message();

  // Puts a readable admission receipt back, so that the next error can only come from the
  // withdrawal receipt.
  store_admitted(*w.db, r);
  Bytes withdrawal = records::encode_record(WithdrawalReceipt{});
  // One byte short of its fixed 138. The record has no withdrawal, yet the error reports an
  // unreadable receipt and not an orphan one, so decoding comes first.
  withdrawal.pop_back();
  store_meta(*w.db, records::withdrawal_receipt_key(r.accreditation_id), withdrawal);
  bad = state::authenticated_accreditation(*w.db, r.accreditation_id);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("storage error: accreditation provenance: bad withdrawal receipt: "))
      << bad.error().message();
  // A consumer asking whether it is in force gets the error, not a quiet no.
  EXPECT_FALSE(state::accreditation_live_for_scope(*w.db, r.accreditation_id, r.scope, kAt));

  AccreditationRecord withdrawn = r;
  // A new id is needed because the damaged withdrawal receipt is still stored under the first one
  // and would be reported instead.
  withdrawn.accreditation_id = filled(0xa2);
  withdrawn.withdrawal = AccreditationWithdrawal{ground::Resigned{}, effect::Prospective{}, kAt, std::nullopt};
  store_admitted(*w.db, withdrawn);
  bad = state::authenticated_accreditation(*w.db, withdrawn.accreditation_id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "storage error: accreditation provenance: withdrawal has no authenticated receipt");
}

// In force is a half-open span: it includes the admission second and excludes the second of expiry
// or withdrawal. With admission at kAt and expiry at kAt + 100, the last live second is kAt + 99.
TEST(AccreditationLiveness, InForceFromAdmissionUntilExpiryOrWithdrawalForItsOwnScope) {
  World w;
  AccreditationRecord r = bare();
  r.expires_at = kAt + 100;
  store_admitted(*w.db, r);
  Withdrawn wd;
  // Record and receipt must name the same id. The receipt is also stored under a key made from it,
  // so all three uses change together.
  wd.record.accreditation_id = filled(0xa2);
  wd.receipt.accreditation_id = wd.record.accreditation_id;
  wd.seal();
  store_admitted(*w.db, wd.record);
  store_meta(*w.db, records::withdrawal_receipt_key(wd.record.accreditation_id), records::encode_record(wd.receipt));
  // Authentic but not in force: the query must answer no without an error, because a self-attested
  // record has no admitting authority behind it.
  AccreditationRecord self = bare();
  self.accreditation_id = filled(0xa3);
  self.authority = auth::SelfAttested{};
  store_admitted(*w.db, self);

  struct Case {
    const char* name;
    Bytes32 id;
    AccreditationScope scope;
    Timestamp at;
    bool live;
  };
  const Case cases[] = {
      {"at admission", r.accreditation_id, AccreditationScope::Personhood, kAt, true},
      {"a second before admission", r.accreditation_id, AccreditationScope::Personhood, kAt - 1, false},
      {"a second before expiry", r.accreditation_id, AccreditationScope::Personhood, kAt + 99, true},
      {"at expiry", r.accreditation_id, AccreditationScope::Personhood, kAt + 100, false},
      {"another scope", r.accreditation_id, AccreditationScope::Custody, kAt, false},
      {"a second before the withdrawal takes effect", wd.record.accreditation_id, AccreditationScope::Personhood,
       kAt + 49, true},
      {"when the withdrawal takes effect", wd.record.accreditation_id, AccreditationScope::Personhood, kAt + 50, false},
      {"self-attested", self.accreditation_id, AccreditationScope::Personhood, kAt, false},
  };
  for (const auto& c : cases) {
    auto live = state::accreditation_live_for_scope(*w.db, c.id, c.scope, c.at);
    // A case expected to be not in force must still return a value; an error here would be a
    // failure of provenance and not an answer.
    ASSERT_TRUE(live) << c.name << ": " << live.error().message();
    EXPECT_EQ(*live, c.live) << c.name;
  }
}

// A chain: the target (Personhood) admitted by the verifier of link 1, link k admitted by the
// verifier of link k+1, the last founder-admitted; every link of scope Accreditation.
void store_chain(state::StateDb& db, int links, bool last_is_founder = true) {
  // Ids start at 0x10 and verifiers at 0x60, so with up to 16 links the two ranges do not meet.
  // The target is link 0, with id 0x10.
  auto id_of = [](int k) { return filled(static_cast<std::uint8_t>(0x10 + k)); };
  auto verifier_of = [](int k) { return filled(static_cast<std::uint8_t>(0x60 + k)); };
  // The upper bound is inclusive, so this stores links + 1 records: the target and its
  // predecessors.
  for (int k = 0; k <= links; ++k) {
    // Admission times fall by 10 seconds per link towards the root. With 15 links the target is
    // admitted at kAt + 150 and the root at kAt, so each predecessor was already in force when it
    // admitted the next.
    AccreditationRecord r = founder_accreditation(id_of(k), verifier_of(k),
                                                  k == 0 ? AccreditationScope::Personhood : AccreditationScope::Accreditation,
                                                  kAt + 10 * (links - k));
    if (k < links || !last_is_founder) r.authority = auth::Predecessor{id_of(k + 1)};
    // Link k is signed by the verifier of link k + 1, which is what makes the admission count. Any
    // other signer leaves the record not in force, as the last test checks.
    store_admitted(db, r, verifier_of(k + 1));
  }
}

TEST(AccreditationLiveness, ChainsOfPredecessorsEndInARootWithinFifteenLinks) {
  // 15 predecessors are still followed and 16 are not. The longer chain is sound in every other
  // respect, and the answer is a plain no and not an error.
  for (const auto& [links, live] : {std::pair{1, true}, {15, true}, {16, false}}) {
    World w;
    store_chain(*w.db, links);
    // The query time lies after the latest admission in the longest chain, kAt + 160, so the
    // target itself has been admitted in each case.
    auto got = state::accreditation_live_for_scope(*w.db, filled(0x10), AccreditationScope::Personhood, kAt + 1'000);
    ASSERT_TRUE(got) << links << ": " << got.error().message();
    EXPECT_EQ(*got, live) << links << " predecessors";
  }

  // A and B each admitted by the other's verifier.
  World w;
  // Both records have the right scope, time and signer, so what they lack is a root. The walk has
  // to end by itself and report not in force.
  AccreditationRecord a = founder_accreditation(filled(0x10), filled(0x60), AccreditationScope::Accreditation, kAt);
  AccreditationRecord b = founder_accreditation(filled(0x11), filled(0x61), AccreditationScope::Accreditation, kAt);
  a.authority = auth::Predecessor{b.accreditation_id};
  b.authority = auth::Predecessor{a.accreditation_id};
  store_admitted(*w.db, a, b.verifier);
  store_admitted(*w.db, b, a.verifier);
  auto cyc = state::accreditation_live_for_scope(*w.db, a.accreditation_id, AccreditationScope::Accreditation, kAt);
  ASSERT_TRUE(cyc);
  EXPECT_FALSE(*cyc);
}

// The predecessor is judged at two moments: when it admitted the target and when the question is
// asked. Holding at only one of them is not enough.
TEST(AccreditationLiveness, EveryLinkMustHoldNowAndWhenItAdmitted) {
  struct Case {
    const char* name;
    std::function<void(AccreditationRecord& target, AccreditationRecord& root)> shape;
    bool live;
  };
  // The target is admitted at kAt and the question is asked at kAt + 1'000. A root expiring at kAt
  // + 500 held then but not now; one admitted at kAt + 1 holds now but not then.
  const std::vector<Case> cases = {
      {"sound", [](auto&, auto&) {}, true},
      {"root expired since", [](auto&, auto& root) { root.expires_at = kAt + 500; }, false},
      {"root not yet admitted when it admitted", [](auto&, auto& root) { root.accredited_at = kAt + 1; }, false},
      {"root of the wrong scope", [](auto&, auto& root) { root.scope = AccreditationScope::Custody; }, false},
      {"root self-attested", [](auto&, auto& root) { root.authority = auth::SelfAttested{}; }, false},
      {"root governance-admitted", [](auto&, auto& root) { root.authority = auth::Governance{}; }, true},
  };
  for (const auto& c : cases) {
    World w;
    AccreditationRecord root = founder_accreditation(filled(0x11), filled(0x61), AccreditationScope::Accreditation, kAt);
    AccreditationRecord target = founder_accreditation(filled(0x10), filled(0x60), AccreditationScope::Personhood, kAt);
    target.authority = auth::Predecessor{root.accreditation_id};
    c.shape(target, root);
    // The root is stored after the case has shaped it, so its receipt is made for the changed
    // record and the answer does not turn on a provenance mismatch.
    store_admitted(*w.db, root);
    store_admitted(*w.db, target, root.verifier);
    auto got = state::accreditation_live_for_scope(*w.db, target.accreditation_id, AccreditationScope::Personhood,
                                                   kAt + 1'000);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.live) << c.name;
  }
  // The admitting signer must be the predecessor's verifier.
  World w;
  AccreditationRecord root = founder_accreditation(filled(0x11), filled(0x61), AccreditationScope::Accreditation, kAt);
  AccreditationRecord target = founder_accreditation(filled(0x10), filled(0x60), AccreditationScope::Personhood, kAt);
  target.authority = auth::Predecessor{root.accreditation_id};
  store_admitted(*w.db, root);
  // Signed by 0x99 where the root's verifier is 0x61. The result is still a value, so a wrong
  // signer makes the accreditation not in force without raising an error.
  store_admitted(*w.db, target, filled(0x99));
  auto got = state::accreditation_live_for_scope(*w.db, target.accreditation_id, AccreditationScope::Personhood, kAt);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace tesmir::engine::testing
