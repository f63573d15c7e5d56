// The scoped attestations by subject and by accreditation: a lookup and an issuance count read
// only the rows filed for their question, and must answer byte for byte as the reads of every
// row and commitment do on a sound store. Random rows, renewals, expiries, rollbacks, rows an
// older writer left without index entries (some without commitments) and a rebuild midway;
// then a store that is not sound, where the indexed read judges only the rows it reads.
#include <gtest/gtest.h>

#include <random>

#include "state/db_trees.hpp"
#include "state/engine/engine_fixture.hpp"
#include "state/engine/accreditation_fixture.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/attestations.hpp"
#include "state/stores/verifiers/scoped_attestation_index.hpp"

namespace tesmir::engine::testing {
namespace {

using records::ScopedAttestationRecord;
constexpr Timestamp kT0 = 2'000'000;
using state::ScopedRead;

state::ByteView id_view(const Bytes32& b) { return {b.data(), b.size()}; }

std::string shown(const Result<AuthorityAnswer>& a) {
  if (!a) return "error " + a.error().message();
  return std::string(authority_answer_name(a->kind)) + " " + crypto::hex_encode(a->attestation_id) + " " +
         crypto::hex_encode(a->accreditation_id) + " " + std::to_string(static_cast<int>(a->assurance));
}
std::string shown(const Result<std::uint64_t>& n) { return n ? std::to_string(*n) : "error " + n.error().message(); }

using Dump = std::vector<std::pair<Bytes, Bytes>>;
Dump dump_tree(const state::StateDb& db, state::Tree t) {
  auto all = db.scan_prefix_collect(t, state::ByteView{});
  EXPECT_TRUE(all);
  return all ? *all : Dump{};
}
void drop_indexes(state::StateDb& db) {
  for (auto t : {state::Tree::scoped_attestation_by_subject, state::Tree::scoped_attestation_by_accreditation})
    for (const auto& [k, v] : dump_tree(db, t)) ASSERT_TRUE(state::raw_store(db).remove(t, k));
}
void ensure(state::StateDb& db) {
  ASSERT_TRUE(db.begin_atomic());
  auto r = state::ensure_scoped_attestation_indexes(db);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(db.commit_atomic());
}

// What a writer of a store that predates the indexes left: the row, and its commitment unless
// it predates those too.
void older_writer(state::StateDb& db, const ScopedAttestationRecord& r, bool committed) {
  ASSERT_TRUE(state::raw_store(db).insert(state::Tree::scoped_attestations, id_view(r.attestation_id),
                                          records::scoped_row_bytes(r)));
  if (committed) store_meta(db, records::scoped_row_commitment_key(r.attestation_id), records::scoped_row_commitment(r));
}

struct Sequence {
  World w;
  std::mt19937_64 rng{45};
  std::vector<AccountId> subjects{AccountId{filled(0x51)}, AccountId{filled(0x52)}, AccountId{filled(0x53)}};
  std::vector<AccreditationScope> scopes{AccreditationScope::Custody, AccreditationScope::EntityControl,
                                         AccreditationScope::Age};
  std::vector<Bytes32> accreditations;
  std::vector<ScopedAttestationRecord> made;  // as last committed

  Sequence() {
    // Admitted, expiring, withdrawn, never admitted; and one id no record holds.
    auto custody = founder_accreditation(filled(0xa1), filled(0xb1), AccreditationScope::Custody, kT0);
    auto control = founder_accreditation(filled(0xa2), filled(0xb2), AccreditationScope::EntityControl, kT0);
    control.expires_at = kT0 + 6'000;
    auto age = founder_accreditation(filled(0xa3), filled(0xb3), AccreditationScope::Age, kT0);
    age.withdrawal = records::AccreditationWithdrawal{accreditation_withdrawal_ground::Resigned{},
                                                      accreditation_withdrawal_effect::Prospective{}, kT0 + 4'000,
                                                      std::nullopt};
    for (const auto& a : {custody, control, age}) store_admitted(*w.db, a);
    EXPECT_TRUE(w.db->begin_atomic());
    EXPECT_TRUE(state::put_accreditation(
        *w.db, founder_accreditation(filled(0xa4), filled(0xb4), AccreditationScope::Custody, kT0)));
    EXPECT_TRUE(w.db->commit_atomic());
    accreditations = {filled(0xa1), filled(0xa2), filled(0xa3), filled(0xa4), filled(0xa5)};
  }

  Bytes32 fresh_id() {
    Bytes32 id{};
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
    return id;
  }
  Timestamp some_time() { return kT0 + static_cast<Timestamp>(rng() % 9'000); }
  ScopedAttestationRecord new_row() {
    const std::size_t a = rng() % accreditations.size();
    // Mostly the accreditation's own scope; sometimes another, which never satisfies.
    AccreditationScope scope = a < 3 ? scopes[a] : AccreditationScope::Custody;
    if (rng() % 6 == 0) scope = scopes[rng() % scopes.size()];
    ScopedAttestationRecord r =
        scoped_row(fresh_id(), subjects[rng() % subjects.size()].bytes, accreditations[a], scope, some_time());
    r.assurance = static_cast<AttestationAssurance>(rng() % 6);
    if (rng() % 3 == 0) r.expires_at = r.attested_at + static_cast<Timestamp>(rng() % 3'000) + 1;
    return r;
  }
  // A renewal as the verb writes it: the prior retired and the successor, in one bracket.
  std::vector<ScopedAttestationRecord> renewal() {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < made.size(); ++i)
      if (!made[i].superseded_by) open.push_back(i);
    if (open.empty()) return {new_row()};
    ScopedAttestationRecord prior = made[open[rng() % open.size()]];
    ScopedAttestationRecord next = new_row();
    next.subject = prior.subject;
    next.scope = prior.scope;
    next.accreditation_id = prior.accreditation_id;
    next.supersedes = prior.attestation_id;
    prior.superseded_by = next.attestation_id;
    return {prior, next};
  }
  void keep(const ScopedAttestationRecord& r) {
    for (auto& m : made)
      if (m.attestation_id == r.attestation_id) {
        m = r;
        return;
      }
    made.push_back(r);
  }
  void write(const std::vector<ScopedAttestationRecord>& rows, bool commit) {
    ASSERT_TRUE(w.db->begin_atomic());
    for (const auto& r : rows) ASSERT_TRUE(state::put_scoped_attestation_row(*w.db, r));
    if (!commit) {
      ASSERT_TRUE(w.db->rollback_atomic());
      return;
    }
    ASSERT_TRUE(w.db->commit_atomic());
    for (const auto& r : rows) keep(r);
  }

  // Every subject and scope at several times, and every accreditation over several windows.
  int compare(const char* phase) {
    int satisfied = 0;
    std::vector<Timestamp> times = {kT0 - 1, kT0 + 3'999, kT0 + 4'000, kT0 + 6'000, kT0 + 20'000};
    for (int i = 0; i < 3; ++i) times.push_back(some_time());
    for (const auto& m : made) times.push_back(m.attested_at);
    for (const AccountId& s : subjects)
      for (auto scope : {AccreditationScope::Custody, AccreditationScope::EntityControl, AccreditationScope::Age,
                         AccreditationScope::Personhood})
        for (Timestamp at : times) {
          const auto literal = is_attested_for_scope(*w.db, s, scope, at, ScopedRead::Literal);
          EXPECT_EQ(shown(is_attested_for_scope(*w.db, s, scope, at, ScopedRead::Indexed)), shown(literal))
              << phase << " subject " << s.to_b58() << " scope " << static_cast<int>(scope) << " at " << at;
          if (literal && literal->kind == AuthorityAnswerKind::Satisfied) ++satisfied;
        }
    std::vector<std::pair<Timestamp, Timestamp>> windows = {{kT0 - 10, kT0 + 30'000}, {kT0 + 1'000, kT0 + 4'600}};
    for (const auto& m : made) windows.emplace_back(m.attested_at - 3'600, m.attested_at);
    for (int i = 0; i < 3; ++i) {
      const Timestamp a = some_time(), b = some_time();
      windows.emplace_back(std::min(a, b), std::max(a, b));  // an empty one now and then
    }
    for (const Bytes32& acc : accreditations)
      for (const auto& [from, to] : windows)
        EXPECT_EQ(shown(state::count_scoped_issuance(*w.db, acc, from, to, ScopedRead::Indexed)),
                  shown(state::count_scoped_issuance(*w.db, acc, from, to, ScopedRead::Literal)))
            << phase << " accreditation " << crypto::hex_encode(acc) << " (" << from << ", " << to << "]";
    return satisfied;
  }
};

TEST(ScopedAttestationIndex, LookupsAndCountsMatchTheWholeStoreReadOnRandomSequences) {
  Sequence q;
  state::StateDb& db = *q.w.db;
  int satisfied = 0, counted_errors = 0;
  for (int step = 0; step < 120; ++step) {
    // Steps 0-9 and 60-74 run on a store whose indexes are not built: an older writer's rows,
    // a few of them without commitments; each phase ends with the one-time build.
    const bool older = step < 10 || (step >= 60 && step < 75);
    if (step == 60) drop_indexes(db);
    if (step == 10 || step == 75) {
      EXPECT_FALSE(*state::scoped_attestation_indexes_built(db));
      ensure(db);
    }
    if (older) {
      auto r = q.new_row();
      const bool committed = q.rng() % 8 != 0;
      older_writer(db, r, committed);
      if (committed) q.keep(r);
    } else {
      ASSERT_TRUE(*state::scoped_attestation_indexes_built(db));
      switch (q.rng() % 5) {
        case 0: q.write({q.new_row()}, true); break;
        case 4: {
          // The writer rewriting a row under other keys: it must leave no entry behind.
          if (q.made.empty()) break;
          ScopedAttestationRecord r = q.new_row();
          r.attestation_id = q.made[q.rng() % q.made.size()].attestation_id;
          q.write({r}, true);
          break;
        }
        case 1: q.write(q.renewal(), true); break;
        case 2: q.write({q.new_row(), q.new_row()}, true); break;
        default: {
          auto rows = q.renewal();
          rows.push_back(q.new_row());
          q.write(rows, false);  // rolled back: neither rows nor entries remain
        }
      }
    }
    if (step % 5 == 4 || step == 10 || step == 75) satisfied += q.compare(older ? "older" : "indexed");
  }
  EXPECT_GT(satisfied, 20) << "the lookups often satisfy";
  for (const Bytes32& acc : q.accreditations)
    if (!state::count_scoped_issuance(db, acc, kT0 - 10, kT0 + 30'000)) ++counted_errors;
  EXPECT_GT(counted_errors, 0) << "some accreditation holds an uncommitted row";
  EXPECT_LT(counted_errors, 5);
  // The writers kept exactly what a build from the rows files.
  const Dump by_subject = dump_tree(db, state::Tree::scoped_attestation_by_subject);
  const Dump by_accreditation = dump_tree(db, state::Tree::scoped_attestation_by_accreditation);
  EXPECT_GT(by_subject.size(), 100u);
  drop_indexes(db);
  ensure(db);
  EXPECT_EQ(dump_tree(db, state::Tree::scoped_attestation_by_subject), by_subject);
  EXPECT_EQ(dump_tree(db, state::Tree::scoped_attestation_by_accreditation), by_accreditation);
}

// On a store that is not sound the whole-store read refuses every lookup and count; the
// indexed read refuses only where it reads a faulty row, and answers elsewhere as a sound store
// would. A build on such a store is refused with the whole-store read's error.
TEST(ScopedAttestationIndex, AFaultyStoreIsReportedWhereTheIndexedReadMeetsIt) {
  const Bytes32 acc_id = filled(0xa1);
  const AccountId asked{filled(0x51)};
  const AccountId other{filled(0x52)};
  const auto row = [&](std::uint8_t id, const AccountId& s, Timestamp at) {
    return scoped_row(filled(id), s.bytes, acc_id, AccreditationScope::Custody, at);
  };
  const std::string T = "scoped attestation: ";
  struct Case {
    const char* name;
    std::function<void(state::StateDb&)> corrupt;  // after the build
    std::string lookup;                            // the indexed lookup for `asked`, or its error
    std::string count;                             // the indexed count, or its error
  };
  const auto plant = [](state::StateDb& db, const Bytes32& id, const Bytes& value) {
    ASSERT_TRUE(state::raw_store(db).insert(state::Tree::scoped_attestations, id_view(id), value));
  };
  const std::string satisfied = "Satisfied " + crypto::hex_encode(filled(1)) + " " + crypto::hex_encode(acc_id) + " 1";
  const Bytes garbage{1, 2, 3};
  const std::string undecodable = "error storage error: " + T + "indexed row does not decode: " +
                                  records::decode_record<ScopedAttestationRecord>(garbage).error().detail;
  const Case cases[] = {
      {"the asked row does not decode", [&](auto& db) { plant(db, filled(1), garbage); }, undecodable, undecodable},
      {"another subject's row does not decode", [&](auto& db) { plant(db, filled(9), garbage); }, satisfied, "2"},
      {"a commitment key of another version",
       [&](auto& db) { store_meta(db, "scoped_attestation/v2/row/" + crypto::hex_encode(filled(1)), Bytes{1}); },
       satisfied, "2"},
      {"the asked row is gone", [&](auto& db) { ASSERT_TRUE(state::raw_store(db).remove(state::Tree::scoped_attestations, id_view(filled(1)))); },
       "error storage error: " + T + "attestation index/key mismatch", "error storage error: " + T + "attestation index/key mismatch"},
      {"the asked row now names another subject",
       [&](auto& db) { plant(db, filled(1), records::scoped_row_bytes(row(1, other, kT0))); },
       "error storage error: " + T + "attestation index/key mismatch", "error storage error: " + T + "row does not match its enforced commitment"},
      {"the asked row lost its commitment", [&](auto& db) { ASSERT_TRUE(state::raw_store(db).remove(state::Tree::meta, [] {
         const std::string k = records::scoped_row_commitment_key(filled(1));
         return Bytes(k.begin(), k.end());
       }())); },
       "UntrustedChain " + crypto::hex_encode(Bytes32{}) + " " + crypto::hex_encode(Bytes32{}) + " 0",
       "error storage error: " + T + "attestation index/key mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    store_admitted(*w.db, founder_accreditation(acc_id, filled(0xb1), AccreditationScope::Custody, kT0));
    store_scoped_row(*w.db, row(1, asked, kT0));
    store_scoped_row(*w.db, row(2, other, kT0 + 5));
    ensure(*w.db);
    c.corrupt(*w.db);
    EXPECT_EQ(shown(is_attested_for_scope(*w.db, asked, AccreditationScope::Custody, kT0 + 10)), c.lookup);
    EXPECT_EQ(shown(state::count_scoped_issuance(*w.db, acc_id, kT0 - 1, kT0 + 10)), c.count);
    const auto literal = is_attested_for_scope(*w.db, asked, AccreditationScope::Custody, kT0 + 10, ScopedRead::Literal);
    if (c.lookup == satisfied) {
      ASSERT_FALSE(literal) << "the whole-store read refuses";
      // The same fault stops a build of the indexes.
      drop_indexes(*w.db);
      ASSERT_TRUE(w.db->begin_atomic());
      auto built = state::ensure_scoped_attestation_indexes(*w.db);
      ASSERT_TRUE(w.db->rollback_atomic());
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), literal.error());
    }
  }
}

}  // namespace
}  // namespace tesmir::engine::testing
