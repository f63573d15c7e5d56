// Scoped attestations: the stored row and its commitment, the loader's cross-checks and the
// lookup's answer over stored rows; then VerifierAccredit and ScopedAttest through signed
// transactions on the development genesis (both are held back there for good, so the fixture
// clears their breakers), with the issuance limit's window, renewal and every refusal.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>

#include "crypto/blake3.hpp"
#include "state/db_trees.hpp"
#include "state/engine/attestations.hpp"
#include "state/engine/due_indexes.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/families/governance/governance.hpp"
#include "state/engine/commons_fixture.hpp"
#include "state/engine/accreditation_fixture.hpp"
#include "state/records/verifiers/personhood.hpp"
#include "state/stores/verifiers/scoped_attestation_index.hpp"

namespace tesmir::engine::testing {
namespace {

using records::AccreditationRecord;
using records::ScopedAttestationRecord;
using K = AuthorityAnswerKind;
constexpr Timestamp kScopedAt = 1'000'000;
constexpr auto kCustody = AccreditationScope::Custody;

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }
state::ByteView view(const Bytes32& b) { return {b.data(), b.size()}; }

TEST(ScopedAttestationRows, EncodingAndCommitmentBytes) {
  ScopedAttestationRecord r = scoped_row(filled(1), filled(2), filled(3), AccreditationScope::EntityControl, -7);
  EXPECT_EQ(records::scoped_row_bytes(r).size(), 115u);
  r.expires_at = kScopedAt;
  r.supersedes = filled(4);
  r.superseded_by = filled(5);
  const Bytes bytes = records::scoped_row_bytes(r);
  EXPECT_EQ(bytes.size(), 115u + 8 + 32 + 32);
  auto back = records::decode_record<ScopedAttestationRecord>(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == r);
  // The scope is the fourth field, a 32-bit index: 13 has no variant.
  Bytes bad = bytes;
  bad[96] = 13;
  EXPECT_FALSE(records::decode_record<ScopedAttestationRecord>(bad));

  crypto::Blake3Hasher h;
  h.update(std::string_view("tesmir:scoped-attestation:row:v1\0", 33));
  h.update(bytes);
  const auto d = h.finalize();
  Bytes want{1, 0};
  want.insert(want.end(), d.begin(), d.end());
  EXPECT_EQ(records::scoped_row_commitment(r), want);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(records::scoped_row_commitment_key(filled(0xab)), "scoped_attestation/v1/row/" + ab);
}

// The lookup over stored rows and accreditations. Each case builds its own store.
TEST(ScopedAttestationRows, LookupAnswersAndLoaderFaults) {
  const AccountId subject{filled(0x51)};
  const Bytes32 acc_id = filled(0xa1);
  const auto admitted = [&](state::StateDb& db) {
    store_admitted(db, founder_accreditation(acc_id, filled(0xb1), kCustody, kScopedAt));
  };
  const auto row = [&](std::uint8_t id, Timestamp at = kScopedAt) { return scoped_row(filled(id), subject.bytes, acc_id, kCustody, at); };
  const auto plant_row = [](state::StateDb& db, const ScopedAttestationRecord& r) {
    ASSERT_TRUE(state::raw_store(db).insert(state::Tree::scoped_attestations, view(r.attestation_id),
                                            records::scoped_row_bytes(r)));
  };
  struct Case {
    const char* name;
    std::function<void(state::StateDb&)> store;
    AccreditationScope scope;
    Timestamp at;
    K want;
    std::string error;  // a lookup that fails instead
  };
  const std::string T = "scoped attestation: ";
  const Case cases[] = {
      {"a live row of an admitted founder accreditation", [&](auto& db) { admitted(db); store_scoped_row(db, row(1)); },
       kCustody, kScopedAt + 5, K::Satisfied, ""},
      {"asked at the attestation time", [&](auto& db) { admitted(db); store_scoped_row(db, row(1)); }, kCustody, kScopedAt,
       K::Satisfied, ""},
      {"asked at its expiry", [&](auto& db) {
         admitted(db);
         auto r = row(1);
         r.expires_at = kScopedAt + 10;
         store_scoped_row(db, r);
       },
       kCustody, kScopedAt + 10, K::AttestationNotLive, ""},
      {"personhood, whatever is stored", [&](auto& db) {
         admitted(db);
         store_scoped_row(db, row(1));
         plant_row(db, row(2));
       },
       AccreditationScope::Personhood, kScopedAt + 5, K::NoAttestation, ""},
      {"another scope only", [&](auto& db) { admitted(db); store_scoped_row(db, row(1)); }, AccreditationScope::Age,
       kScopedAt + 5, K::NoAttestation, ""},
      {"a withdrawn accreditation, then an expired row", [&](auto& db) {
         auto acc = founder_accreditation(acc_id, filled(0xb1), kCustody, kScopedAt);
         acc.withdrawal = records::AccreditationWithdrawal{accreditation_withdrawal_ground::Resigned{},
                                                           accreditation_withdrawal_effect::Prospective{}, kScopedAt + 3,
                                                           std::nullopt};
         store_admitted(db, acc);
         store_scoped_row(db, row(1));
         auto expired = row(2);
         expired.expires_at = kScopedAt + 4;
         store_scoped_row(db, expired);
       },
       kCustody, kScopedAt + 5, K::AccreditationNotLive, ""},
      {"an uncommitted row, then a superseded one", [&](auto& db) {
         admitted(db);
         plant_row(db, row(1));
         auto renewed = row(2);
         renewed.superseded_by = filled(9);
         store_scoped_row(db, renewed);
       },
       kCustody, kScopedAt + 5, K::UntrustedChain, ""},
      {"an accreditation without its admission receipt", [&](auto& db) {
         ASSERT_TRUE(db.begin_atomic());
         ASSERT_TRUE(state::put_accreditation(db, founder_accreditation(acc_id, filled(0xb1), kCustody, kScopedAt)));
         ASSERT_TRUE(db.commit_atomic());
         store_scoped_row(db, row(1));
       },
       kCustody, kScopedAt + 5, K::UntrustedChain, ""},
      {"no accreditation at all", [&](auto& db) { store_scoped_row(db, row(1)); }, kCustody, kScopedAt + 5,
       K::AccreditationNotLive, ""},
      {"an upper-case commitment key", [&](auto& db) {
         admitted(db);
         store_scoped_row(db, row(0xab));
         std::string upper = crypto::hex_encode(filled(0xab));
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         store_meta(db, "scoped_attestation/v1/row/" + upper, records::scoped_row_commitment(row(0xab)));
       },
       kCustody, kScopedAt + 5, K::Satisfied, T + "noncanonical row commitment key"},
      {"a key of another version", [&](auto& db) {
         admitted(db);
         store_scoped_row(db, row(1));
         store_meta(db, "scoped_attestation/v2/row/" + crypto::hex_encode(filled(1)), records::scoped_row_commitment(row(1)));
       },
       kCustody, kScopedAt + 5, K::Satisfied, T + "unsupported row commitment namespace"},
      {"a commitment of version 2", [&](auto& db) {
         admitted(db);
         store_scoped_row(db, row(1));
         Bytes c = records::scoped_row_commitment(row(1));
         c[0] = 2;
         store_meta(db, records::scoped_row_commitment_key(filled(1)), c);
       },
       kCustody, kScopedAt + 5, K::Satisfied, T + "malformed or unsupported row commitment"},
      {"a row changed without its commitment", [&](auto& db) {
         admitted(db);
         store_scoped_row(db, row(1));
         auto changed = row(1);
         changed.superseded_by = filled(7);
         plant_row(db, changed);
       },
       kCustody, kScopedAt + 5, K::Satisfied, T + "row does not match its enforced commitment"},
      {"a commitment without its row", [&](auto& db) {
         admitted(db);
         store_meta(db, records::scoped_row_commitment_key(filled(1)), records::scoped_row_commitment(row(1)));
       },
       kCustody, kScopedAt + 5, K::Satisfied, T + "committed scoped row is missing"},
      {"a row under another id", [&](auto& db) {
         admitted(db);
         ASSERT_TRUE(state::raw_store(db).insert(state::Tree::scoped_attestations, view(filled(3)),
                                                 records::scoped_row_bytes(row(1))));
       },
       kCustody, kScopedAt + 5, K::Satisfied, "scoped attestation key mismatch"},
  };
  for (const auto& c : cases) {
    World w;
    c.store(*w.db);
    // First the whole-store read of a store that predates the indexes, then their one-time
    // build: refused on a store that read refuses, else answering alike from the indexes.
    for (bool built : {false, true}) {
      if (built) {
        ASSERT_TRUE(w.db->begin_atomic());
        auto r = state::ensure_scoped_attestation_indexes(*w.db);
        if (!c.error.empty()) {
          ASSERT_TRUE(w.db->rollback_atomic());
          ASSERT_FALSE(r) << c.name;
          EXPECT_EQ(r.error(), TesmirError::Storage(ErrorText(c.error))) << c.name;
          break;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        ASSERT_TRUE(w.db->commit_atomic());
        ASSERT_TRUE(*state::scoped_attestation_indexes_built(*w.db));
      }
      auto answer = is_attested_for_scope(*w.db, subject, c.scope, c.at);
      if (!c.error.empty()) {
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().kind(), ErrorKind::Storage) << c.name;
        EXPECT_EQ(answer.error(), TesmirError::Storage(ErrorText(c.error))) << c.name;
        continue;
      }
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
      EXPECT_EQ(authority_answer_name(answer->kind), authority_answer_name(c.want)) << c.name << " built " << built;
      if (c.want == K::Satisfied) {
        EXPECT_EQ(answer->attestation_id, filled(1)) << c.name;
        EXPECT_EQ(answer->accreditation_id, acc_id) << c.name;
        EXPECT_EQ(answer->assurance, AttestationAssurance::Standard) << c.name;
      }
    }
  }
}

TEST(ScopedAttestationRows, IssuanceCountWindowAndItsFaults) {
  const Bytes32 acc_id = filled(0xa1);
  const auto row = [&](std::uint8_t id, Timestamp at, const Bytes32& acc) {
    return scoped_row(filled(id), filled(0x51), acc, kCustody, at);
  };
  // Each store is read as it stands, then once its indexes are built (where a build may be).
  const auto build = [](state::StateDb& db) {
    ASSERT_TRUE(db.begin_atomic());
    ASSERT_TRUE(state::ensure_scoped_attestation_indexes(db));
    ASSERT_TRUE(db.commit_atomic());
  };
  for (bool built : {false, true}) {
    SCOPED_TRACE(built ? "built" : "whole store");
    World w;
    if (built) build(*w.db);
    EXPECT_EQ(state::count_scoped_issuance(*w.db, acc_id, kScopedAt, kScopedAt).error(), TesmirError::Storage(ErrorText("invalid scoped issuance window")));
    store_scoped_row(*w.db, row(1, kScopedAt - 100, acc_id));  // at the window's start: not counted
    store_scoped_row(*w.db, row(2, kScopedAt - 99, acc_id));
    store_scoped_row(*w.db, row(3, kScopedAt, acc_id));  // at its end: counted
    store_scoped_row(*w.db, row(4, kScopedAt + 50, filled(0xa2)));  // another issuer's, future dated: ignored
    ASSERT_TRUE(state::raw_store(*w.db).insert(state::Tree::scoped_attestations, view(filled(5)),
                                               records::scoped_row_bytes(row(5, kScopedAt, filled(0xa2)))));
    auto n = state::count_scoped_issuance(*w.db, acc_id, kScopedAt - 100, kScopedAt);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 2u);
    store_scoped_row(*w.db, row(6, kScopedAt + 1, acc_id));
    EXPECT_EQ(state::count_scoped_issuance(*w.db, acc_id, kScopedAt - 100, kScopedAt).error(),
              TesmirError::Storage(ErrorText("scoped issuance history is future dated")));
  }
  for (bool built : {false, true}) {
    SCOPED_TRACE(built ? "built" : "whole store");
    World w;
    // Uncommitted and far outside the window, it still fails the count; a store that holds
    // one predates the indexes, whose build files it as it is.
    ASSERT_TRUE(state::raw_store(*w.db).insert(state::Tree::scoped_attestations, view(filled(1)),
                                               records::scoped_row_bytes(row(1, kScopedAt - 10'000, acc_id))));
    if (built) build(*w.db);
    EXPECT_EQ(state::count_scoped_issuance(*w.db, acc_id, kScopedAt - 100, kScopedAt).error(),
              TesmirError::Storage(ErrorText("uncommitted scoped issuance history requires authenticated replay or migration")));
    // Which of two faults is reported follows the rows' id order.
    store_scoped_row(*w.db, row(0, kScopedAt + 5, acc_id));
    EXPECT_EQ(state::count_scoped_issuance(*w.db, acc_id, kScopedAt - 100, kScopedAt).error(),
              TesmirError::Storage(ErrorText("scoped issuance history is future dated")));
  }
  {
    World w;
    ASSERT_FALSE(state::put_scoped_attestation_row(*w.db, row(1, kScopedAt, acc_id))) << "outside a bracket";
    EXPECT_FALSE(w.db->get(state::Tree::scoped_attestations, view(filled(1))).value());
  }
}

// ---- the verbs

struct AttestWorld : CommonsWorld {
  DevKey verifier = keys.at(1);
  DevKey other = keys.at(2);
  AttestWorld() {
    for (const char* verb : {"VerifierAccredit", "ScopedAttest"}) {
      EXPECT_TRUE(has(std::string("verb_disabled:") + verb)) << verb << " is held back at genesis";
      edit([&](state::StateDb& d) { return d.remove_meta(std::string("verb_disabled:") + verb); });
    }
  }
  AccreditationRecord accredit(std::uint8_t id, AccreditationScope scope = kCustody,
                               std::optional<std::uint32_t> limit = std::nullopt,
                               std::optional<std::uint64_t> period = std::nullopt) {
    AccreditationRecord r = founder_accreditation(filled(id), verifier.id.bytes, scope, clock);
    r.attestation_limit = limit;
    r.limit_period_seconds = period;
    store_admitted(*db, r, gov.id.bytes);
    return r;
  }
  std::optional<ScopedAttestationRecord> row(std::uint8_t id) const {
    auto r = state::get_scoped_attestation(*db, filled(id));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
};

VerifierAccredit accredit_action(std::uint8_t id, const AccountId& verifier) {
  VerifierAccredit a;
  a.accreditation_id = filled(id);
  a.verifier = verifier;
  a.scope = kCustody;
  a.authority = accreditation_authority::Founder{};
  return a;
}

ScopedAttest attest(std::uint8_t id, const AccountId& subject, std::uint8_t accreditation) {
  ScopedAttest a;
  a.attestation_id = filled(id);
  a.subject = subject;
  a.accreditation_id = filled(accreditation);
  a.scope = kCustody;
  a.assurance = AttestationAssurance::High;
  return a;
}

TEST(AccreditationRecording, VerifierAccreditRecordsOnceAndOnlyWhileUnexpired) {
  AttestWorld w;
  const Timestamp n = w.next();
  VerifierAccredit at_now = accredit_action(1, w.other.id);
  at_now.expires_at = n;
  auto refused = w.run(w.verifier, {Action(at_now)}, n);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TesmirError::AccreditationNotLive(ErrorText(crypto::hex_encode(filled(1))), n));
  VerifierAccredit with_ext = accredit_action(1, w.other.id);
  with_ext.ext = Bytes{1, 2};
  EXPECT_EQ(w.run(w.verifier, {Action(with_ext)}, w.next()).error(), TesmirError::VerifierAccreditOpaqueForbidden(2));

  const Timestamp m = w.next();
  VerifierAccredit good = accredit_action(1, w.other.id);
  good.expires_at = m + 1;
  good.attestation_limit = 4;
  good.bond_velkins = 77;
  ASSERT_EQ(message_of(w.run(w.verifier, {Action(good)}, m)), "ok");
  auto stored = state::get_accreditation(*w.db, filled(1));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->verifier, w.other.id.bytes);
  EXPECT_EQ((*stored)->accredited_at, m);
  EXPECT_EQ((*stored)->expires_at, m + 1);
  EXPECT_EQ((*stored)->attestation_limit, 4u);
  EXPECT_FALSE((*stored)->withdrawal);
  // A record only: without an admission receipt it confers nothing.
  EXPECT_FALSE(*state::authenticated_accreditation(*w.db, filled(1)));

  VerifierAccredit again = accredit_action(1, w.verifier.id);
  again.scope = AccreditationScope::Age;
  EXPECT_EQ(w.run(w.verifier, {Action(again)}, w.next()).error(),
            TesmirError::AccreditationAlreadyExists(ErrorText(crypto::hex_encode(filled(1)))));
}

TEST(ScopedAttestationVerb, RefusalsInOrderThenTheRowAndItsRenewal) {
  AttestWorld w;
  const AccountId subject = w.keys.at(3).id;
  w.accredit(0xa1);
  w.accredit(0xa2, AccreditationScope::Age);
  store_admitted(*w.db, founder_accreditation(filled(0xa3), w.other.id.bytes, kCustody, w.clock), w.gov.id.bytes);
  ASSERT_TRUE(w.db->begin_atomic());
  ASSERT_TRUE(state::put_accreditation(*w.db, founder_accreditation(filled(0xa4), w.verifier.id.bytes, kCustody, w.clock)));
  ASSERT_TRUE(w.db->commit_atomic());
  records::PersonhoodRecord person;
  person.attestation_id = filled(0x77);
  const std::string person_json = records::encode_personhood_json(person);
  store_meta(*w.db, records::personhood_key(filled(0x77)), Bytes(person_json.begin(), person_json.end()));
  const std::string hex_a1 = crypto::hex_encode(filled(0xa1));
  const std::string A = "scoped attestation authorization: ";
  struct Case {
    const char* name;
    std::function<void(ScopedAttest&)> shape;
    TesmirError error;
  };
  const Case cases[] = {
      {"one byte of ext", [](auto& a) { a.ext = Bytes{0}; }, TesmirError::ScopedAttestOpaqueForbidden(1)},
      {"personhood, before any read", [](auto& a) {
         a.scope = AccreditationScope::Personhood;
         a.attestation_id = filled(0x77);
         a.accreditation_id = filled(0x99);
       },
       TesmirError::ScopedAttestPersonhoodForbidden()},
      {"an id a personhood attestation holds", [](auto& a) { a.attestation_id = filled(0x77); },
       TesmirError::AttestationAlreadyExists(ErrorText(crypto::hex_encode(filled(0x77))))},
      {"no such accreditation", [](auto& a) { a.accreditation_id = filled(0x99); },
       TesmirError::AccreditationNotFound(ErrorText(crypto::hex_encode(filled(0x99))))},
      {"another verifier's accreditation", [](auto& a) { a.accreditation_id = filled(0xa3); },
       TesmirError::AttestationNotByAccreditedVerifier(ErrorText(crypto::hex_encode(filled(0xa3))))},
      {"a scope beyond the grant", [](auto& a) { a.accreditation_id = filled(0xa2); },
       TesmirError::AttestationScopeExceedsAccreditation(ErrorText(crypto::hex_encode(filled(0xa2))), ErrorText("Age"),
                                                         ErrorText("Custody"))},
      {"an accreditation never admitted", [](auto& a) { a.accreditation_id = filled(0xa4); },
       TesmirError::Other(ErrorText(A + "issuer has no live authenticated accreditation for this scope"))},
      {"renewing what is not stored", [](auto& a) { a.supersedes = filled(0x55); },
       TesmirError::AttestationSupersedesMismatch(ErrorText(crypto::hex_encode(filled(0x55))))},
  };
  for (const auto& c : cases) {
    ScopedAttest a = attest(1, subject, 0xa1);
    c.shape(a);
    auto r = w.run(w.verifier, {Action(a)}, w.next());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message();
  }
  ScopedAttest expiring = attest(1, subject, 0xa1);
  const Timestamp apply_at = w.next();
  expiring.expires_at = apply_at;
  EXPECT_EQ(w.run(w.verifier, {Action(expiring)}, apply_at).error(),
            TesmirError::AccreditationNotLive(ErrorText(crypto::hex_encode(filled(1))), apply_at));
  EXPECT_FALSE(w.row(1)) << "a refusal writes nothing";

  const Timestamp n = w.next();
  ScopedAttest first = attest(1, subject, 0xa1);
  first.expires_at = n + 1'000'000;
  ASSERT_EQ(message_of(w.run(w.verifier, {Action(first)}, n)), "ok");
  const auto stored = w.row(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->attested_at, n);
  EXPECT_EQ(stored->assurance, AttestationAssurance::High);
  EXPECT_EQ(w.meta(records::scoped_row_commitment_key(filled(1))), text(records::scoped_row_commitment(*stored)));
  auto answer = is_attested_for_scope(*w.db, subject, kCustody, n);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, K::Satisfied);

  // Renewal: another subject's or another scope's prior is refused; the own one is retired once.
  ScopedAttest wrong_subject = attest(2, w.keys.at(4).id, 0xa1);
  wrong_subject.supersedes = filled(1);
  EXPECT_EQ(w.run(w.verifier, {Action(wrong_subject)}, w.next()).error(),
            TesmirError::AttestationSupersedesMismatch(ErrorText(crypto::hex_encode(filled(1)))));
  ScopedAttest renew = attest(2, subject, 0xa1);
  renew.supersedes = filled(1);
  ASSERT_EQ(message_of(w.run(w.verifier, {Action(renew)}, w.next())), "ok");
  const auto retired = w.row(1);
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->superseded_by, filled(2));
  EXPECT_EQ(w.meta(records::scoped_row_commitment_key(filled(1))), text(records::scoped_row_commitment(*retired)))
      << "the commitment is rewritten with the row";
  EXPECT_EQ(w.row(2)->supersedes, filled(1));
  ScopedAttest twice = attest(3, subject, 0xa1);
  twice.supersedes = filled(1);
  EXPECT_EQ(w.run(w.verifier, {Action(twice)}, w.next()).error(),
            TesmirError::AttestationSupersedesMismatch(ErrorText(crypto::hex_encode(filled(1)))));
  answer = is_attested_for_scope(*w.db, subject, kCustody, w.clock);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->attestation_id, filled(2));
}

TEST(ScopedAttestationVerb, IssuanceLimitCountsTheHalfOpenWindow) {
  AttestWorld w;
  w.accredit(0xa1, kCustody, 3, 3'600);
  const AccountId subject = w.keys.at(3).id;
  // Attested at n - 3,600, n - 3,599 and n - 1: at n the first is outside (n - 3,600, n], so
  // a fourth is accepted; a fifth at n finds three inside and is refused; at n + 1 the one at
  // n - 3,599 has left the window.
  const Timestamp n = w.clock + 10'000;
  std::uint8_t id = 1;
  for (Timestamp at : {n - 3'600, n - 3'599, n - 1, n})
    ASSERT_EQ(message_of(w.run(w.verifier, {Action(attest(id++, subject, 0xa1))}, w.at(at))), "ok") << at - n;
  auto fifth = w.run(w.verifier, {Action(attest(id, subject, 0xa1))}, w.at(n));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message(), "scoped attestation authorization: issuer period limit exhausted");
  EXPECT_EQ(message_of(w.run(w.verifier, {Action(attest(id, subject, 0xa1))}, w.at(n + 1))), "ok");
}

TEST(ScopedAttestationVerb, IssuanceLimitFaults) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint64_t> period;
    std::string error;
  };
  const Case cases[] = {
      {"a limit without a period", 3, std::nullopt, "scoped attestation: issuance limit lacks a period"},
      {"a period beyond the clock", 3, std::uint64_t{1} << 63, "scoped attestation: issuance period exceeds clock range"},
      {"a zero limit", 0, 60, "scoped attestation: zero issuance limit or period"},
      {"a zero period", 3, 0, "scoped attestation: zero issuance limit or period"},
  };
  AttestWorld w;
  std::uint8_t acc = 0xb0;
  for (const auto& c : cases) {
    w.accredit(++acc, kCustody, c.limit, c.period);
    auto r = w.run(w.verifier, {Action(attest(1, w.keys.at(3).id, acc))}, w.next());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), TesmirError::Storage(ErrorText(c.error))) << c.name;
  }
  // One uncommitted row of the issuer fails its count, wherever it lies.
  w.accredit(0xc0, kCustody, 3, 3'600);
  ASSERT_TRUE(state::raw_store(*w.db).insert(
      state::Tree::scoped_attestations, view(filled(0x33)),
      records::scoped_row_bytes(scoped_row(filled(0x33), filled(0x51), filled(0xc0), kCustody, w.clock - 50'000))));
  auto r = w.run(w.verifier, {Action(attest(1, w.keys.at(3).id, 0xc0))}, w.next());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TesmirError::Storage(ErrorText("uncommitted scoped issuance history requires authenticated replay or migration")));
}

// ScopedAttest through signed transactions on two worlds, one counting issuance from the
// indexes and one reading every row: random attestations under limits, renewals (some refused)
// and expiries, with the indexes dropped midway so that the next count builds them again.
TEST(ScopedAttestationVerb, IndexedAndWholeStoreWorldsDecideAlike) {
  AttestWorld indexed;
  AttestWorld literal;
  literal.engine->sweep_full_walks = true;
  for (AttestWorld* w : {&indexed, &literal}) {
    w->accredit(0xa1, kCustody, 3, 3'600);
    w->accredit(0xa2, kCustody, 2, 86'400);
    w->accredit(0xa3, AccreditationScope::EntityControl);
  }
  std::mt19937_64 rng(203);
  std::vector<std::pair<Bytes32, ScopedAttest>> made;
  Timestamp now = indexed.next();
  int accepted = 0, limited = 0;
  for (int step = 0; step < 90; ++step) {
    if (step == 45)
      for (auto t : {state::Tree::scoped_attestation_by_subject, state::Tree::scoped_attestation_by_accreditation}) {
        auto all = indexed.db->scan_prefix_collect(t, state::ByteView{});
        ASSERT_TRUE(all);
        for (const auto& [k, v] : *all) ASSERT_TRUE(state::raw_store(*indexed.db).remove(t, k));
      }
    now += static_cast<Timestamp>(rng() % 1'500) + 1;
    const std::uint8_t acc = static_cast<std::uint8_t>(0xa1 + rng() % 3);
    Bytes32 id{};
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
    ScopedAttest a = attest(0, indexed.keys.at(3 + rng() % 3).id, acc);
    a.attestation_id = id;
    if (acc == 0xa3) a.scope = AccreditationScope::EntityControl;
    if (rng() % 4 == 0) a.expires_at = now + static_cast<Timestamp>(rng() % 5'000) + 1;
    if (!made.empty() && rng() % 3 == 0) {
      const auto& [prior, was] = made[rng() % made.size()];
      a.supersedes = prior;
      if (rng() % 3) {
        a.subject = was.subject;
        a.scope = was.scope;
      }
    }
    const Transaction t = indexed.tx(indexed.verifier, {Action(a)}, now);
    auto x = apply_transaction(*indexed.engine, t);
    auto y = apply_transaction(*literal.engine, t);
    ASSERT_EQ(message_of(x), message_of(y)) << "step " << step;
    if (x) {
      ++accepted;
      made.emplace_back(id, a);
    } else if (message_of(x) == "scoped attestation authorization: issuer period limit exhausted") {
      ++limited;
    }
  }
  EXPECT_GT(accepted, 40);
  EXPECT_GT(limited, 3);
  EXPECT_TRUE(*state::scoped_attestation_indexes_built(*indexed.db));
  EXPECT_EQ(records_but_indexes(*indexed.db), records_but_indexes(*literal.db));
}

}  // namespace
}  // namespace tesmir::engine::testing
