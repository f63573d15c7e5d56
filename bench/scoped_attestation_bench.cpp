// The scoped-attestation reads on a store holding 100,000 committed rows of other subjects
// and other accreditations, beside the few of the subject and accreditation asked about: the
// lookup `is_attested_for_scope` and the issuance count read from their indexes against the
// reads of every row and commitment (the reference mode). Then the executor withdrawals' rate
// window beside 100,000 withdrawal records older than a day, from its index against the walk.
// Each pair is measured in the same run; the ratio is the figure. The data directory is
// TESMIR_BENCH_DIR (default ./scoped-attestation-bench-data).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <random>

#include "core/wire.hpp"
#include "crypto/encoding.hpp"
#include "ledger_references.hpp"
#include "state/db.hpp"
#include "state/engine/attestations.hpp"
#include "state/records/timelocks/lock_extension.hpp"
#include "state/records/verifiers/accreditation.hpp"
#include "state/stores/timelocks/lock_side.hpp"
#include "state/stores/verifiers/accreditation.hpp"
#include "state/stores/verifiers/scoped_attestation.hpp"
#include "state/stores/verifiers/scoped_attestation_index.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
using bench::must;

constexpr Timestamp kT0 = 1'800'000'000;
constexpr std::size_t kOtherRows = 100'000;
constexpr std::size_t kPerBracket = 2'000;

Bytes32 filled(std::uint8_t b) {
  Bytes32 id{};
  id.fill(b);
  return id;
}
Bytes32 random_id(std::mt19937_64& rng) {
  Bytes32 id{};
  for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  return id;
}

// An accreditation in force: the record and its admission receipt in the one form a receipt
// writer must use (version 1, the admitted-grant digest, admitted at the record's own time).
void store_admitted(state::StateDb& db, const records::AccreditationRecord& r) {
  records::AdmissionReceipt receipt;
  receipt.accreditation_id = r.accreditation_id;
  receipt.grant_digest = records::admitted_grant_digest(r);
  receipt.signer = r.verifier;
  receipt.transaction_id = filled(0xee);
  receipt.admitted_at = r.accredited_at;
  receipt.capability = records::admission_capability::Founder{};
  must(db.begin_atomic().has_value(), "bracket");
  must(state::put_accreditation(db, r).has_value(), "accreditation");
  must(db.put_meta(records::admission_receipt_key(r.accreditation_id), records::encode_record(receipt)).has_value(),
       "receipt");
  must(db.commit_atomic().has_value(), "commit");
}

records::AccreditationRecord founder(const Bytes32& id, AccreditationScope scope) {
  records::AccreditationRecord r;
  r.accreditation_id = id;
  r.verifier = filled(0xb1);
  r.scope = scope;
  r.authority = accreditation_authority::Founder{};
  r.accredited_at = kT0;
  return r;
}

records::ScopedAttestationRecord row(const Bytes32& id, const Bytes32& subject, const Bytes32& accreditation,
                                     Timestamp at) {
  records::ScopedAttestationRecord r;
  r.attestation_id = id;
  r.subject = subject;
  r.accreditation_id = accreditation;
  r.scope = AccreditationScope::Custody;
  r.assurance = AttestationAssurance::High;
  r.attested_at = at;
  return r;
}

// The subject asked about holds a renewed attestation and its live successor under the
// accreditation counted, which issued three inside the hour; 100,000 rows of 1,000 other
// accreditations about random subjects surround them.
struct Store {
  fs::path dir;
  std::unique_ptr<state::StateDb> db;
  AccountId subject{filled(0x51)};
  Bytes32 accreditation = filled(0xa1);

  Store() {
    dir = bench::data_dir("scoped-attestation-bench-data") / "store";
    fs::remove_all(dir);
    auto opened = state::StateDb::open(dir);
    must(opened.has_value(), "open");
    db = std::move(*opened);
    store_admitted(*db, founder(accreditation, AccreditationScope::Custody));
    std::mt19937_64 rng(45);
    std::vector<Bytes32> others;
    for (int i = 0; i < 1'000; ++i) {
      others.push_back(random_id(rng));
      store_admitted(*db, founder(others.back(), AccreditationScope::Custody));
    }
    for (std::size_t done = 0; done < kOtherRows;) {
      must(db->begin_atomic().has_value(), "bracket");
      for (std::size_t i = 0; i < kPerBracket && done < kOtherRows; ++i, ++done)
        must(state::put_scoped_attestation_row(
                 *db, row(random_id(rng), random_id(rng), others[done % others.size()],
                          kT0 + static_cast<Timestamp>(rng() % 3'000)))
                 .has_value(),
             "row");
      must(db->commit_atomic().has_value(), "commit");
    }
    must(db->begin_atomic().has_value(), "bracket");
    auto prior = row(filled(0x01), subject.bytes, accreditation, kT0 + 100);
    auto next = row(filled(0x02), subject.bytes, accreditation, kT0 + 200);
    prior.superseded_by = next.attestation_id;
    next.supersedes = prior.attestation_id;
    for (const auto& r : {prior, next, row(filled(0x03), filled(0x61), accreditation, kT0 + 300)})
      must(state::put_scoped_attestation_row(*db, r).has_value(), "row");
    must(state::ensure_scoped_attestation_indexes(*db).has_value(), "build");
    must(db->commit_atomic().has_value(), "commit");
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_Lookup(benchmark::State& state, state::ScopedRead read) {
  Store& s = store();
  for (auto _ : state) {
    auto a = engine::is_attested_for_scope(*s.db, s.subject, AccreditationScope::Custody, kT0 + 3'000, read);
    must(a && a->kind == engine::AuthorityAnswerKind::Satisfied && a->attestation_id == filled(0x02), "satisfied");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK_CAPTURE(BM_Lookup, indexed, state::ScopedRead::Indexed)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Lookup, whole_store, state::ScopedRead::Literal)->Unit(benchmark::kMillisecond);

void BM_IssuanceCount(benchmark::State& state, state::ScopedRead read) {
  Store& s = store();
  for (auto _ : state) {
    auto n = state::count_scoped_issuance(*s.db, s.accreditation, kT0 + 3'600 - 3'600, kT0 + 3'600, read);
    must(n && *n == 3, "three in the window");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK_CAPTURE(BM_IssuanceCount, indexed, state::ScopedRead::Indexed)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_IssuanceCount, whole_store, state::ScopedRead::Literal)->Unit(benchmark::kMillisecond);

// 100,000 withdrawal records older than a day, two inside it.
struct Withdrawals {
  fs::path dir;
  std::unique_ptr<state::StateDb> db;
  Timestamp now = kT0 + 200 * 86'400;

  Withdrawals() {
    dir = bench::data_dir("scoped-attestation-bench-data") / "withdrawals";
    fs::remove_all(dir);
    auto opened = state::StateDb::open(dir);
    must(opened.has_value(), "open");
    db = std::move(*opened);
    std::mt19937_64 rng(36);
    for (std::size_t done = 0; done < kOtherRows + 2;) {
      must(db->begin_atomic().has_value(), "bracket");
      for (std::size_t i = 0; i < kPerBracket && done < kOtherRows + 2; ++i, ++done) {
        records::ExecutorWithdrawalRecord w;
        w.lock_id = crypto::hex_encode(random_id(rng));
        w.destination = "executor";
        w.amount_velkins = 1'000;
        w.submitted_at = done < kOtherRows ? kT0 + static_cast<Timestamp>(done * 100) : now - 10;
        w.finalize_at = w.submitted_at + 86'400;
        w.status = "Finalized";
        const state::ByteView key(reinterpret_cast<const std::uint8_t*>(w.lock_id.data()), w.lock_id.size());
        must(state::put_executor_withdrawal(*db, key, w).has_value(), "withdrawal");
      }
      must(db->commit_atomic().has_value(), "commit");
    }
    must(db->begin_atomic().has_value(), "bracket");
    must(state::ensure_executor_rate_index(*db).has_value(), "build");
    must(db->commit_atomic().has_value(), "commit");
  }
};

Withdrawals& withdrawals() {
  static Withdrawals w;
  return w;
}

void BM_RateWindow(benchmark::State& state, bool indexed) {
  Withdrawals& w = withdrawals();
  const auto now = static_cast<std::uint64_t>(w.now);
  for (auto _ : state) {
    auto n = indexed ? state::executor_withdrawals_in_rate_window(*w.db, now) : state::iter_executor_withdrawals(*w.db, now);
    must(n && *n == 2, "two in the day");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK_CAPTURE(BM_RateWindow, indexed, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RateWindow, whole_tree, false)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
