// Reading and writing the stored JSON records (the 16-member deposit record and the
// 27-member friendly loan record) with our JSON layer, beside RapidJSON's parse and write of
// the very same text, in one run. The records are used through the header-only typed mapping,
// so this program needs the JSON layer alone.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "core/json/json.hpp"
#include "core/types.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/loans/friendly_loan_json.hpp"

namespace {

using namespace tesmir;
using records::DepositRecord;
using records::DepositStatus;
using records::FriendlyLoanRecord;

// Built from fixed arithmetic, with no clock or random source, so each run measures the same
// record and the same JSON text.
DepositRecord make_deposit() {
  DepositRecord d;
  for (std::size_t i = 0; i < 32; ++i) d.deposit_id[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // ML-DSA-44 public keys are 1312 bytes; stored deposits carry two of them.
  d.depositor_pubkey.resize(1312);
  d.obligor_pubkey.resize(1312);
  // The cast keeps the low byte, so each pattern repeats every 256 bytes; the two multipliers and
  // the offset make the keys differ (index 1 gives 13 and 10).
  for (std::size_t i = 0; i < 1312; ++i) {
    d.depositor_pubkey[i] = static_cast<std::uint8_t>(i * 13);
    d.obligor_pubkey[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  d.principal_velkins = 125'000'000'000;
  d.rate_basis_points = 450;
  d.term_seconds = 31'536'000;
  d.compounding = "Monthly";
  // created_at plus term_seconds: 1,789,040,036 + 31,536,000 = 1,820,576,036. Change the three
  // together to keep the sample consistent.
  d.maturity_timestamp = 1'820'576'036;
  d.total_due_velkins = 130'743'000'000;
  d.penalty_basis_points = 200;
  d.status = DepositStatus::Active;
  d.created_at = 1'789'040'036;
  d.renewal_count = 2;
  return d;
}

FriendlyLoanRecord make_loan() {
  FriendlyLoanRecord l;
  for (std::size_t i = 0; i < 32; ++i) l.loan_id[i] = static_cast<std::uint8_t>(255 - i * 5);
  l.lender = "7Xq3hPzK1vWmTn8RbYc5dLsJfGe2uAo9iN4kM6tHwZx";
  l.borrower_email_hash = "9b74c9897bac770ffc029102a200c5de6f1f7e2a8c0b3d4e5f60718293a4b5c6";
  l.borrower_wallet = "4Fq8sLp2mXn7Rt5vYc3bKj9hGd1eWa6oZu0iNkM8tHw";
  l.principal_anchor_cents = 250'000;
  l.locked_qv_anchor_rate_cents = 1'234;
  // Agrees with the two amounts above: 250,000 × 10,000,000 / 1,234, rounded down, is
  // 2,025,931,928.
  l.escrow_velkins = 2'025'931'928;
  l.term_days = 90;
  l.grace_days = 14;
  l.repayment_base_address = "0x52908400098527886E0F7030069857D2E4169EE7";
  l.created_at = 1'789'040'036;
  // created_at plus 90 days of 86,400 seconds; write_off_at is a further 14 days (1,209,600
  // seconds) on, matching term_days and grace_days.
  l.due_at = 1'796'816'036;
  l.write_off_at = 1'798'025'636;
  l.status = "active";
  // The quotes, backslash and newline must be escaped in JSON, so the loan runs also exercise the
  // escape paths of both libraries.
  l.memo = "rent for \"March\" \\ April\n";
  l.loan_currency = "USD";
  l.claim_token = "ct_5f0e1d2c3b4a59687766554433221100";
  l.base_address_expires_at = 1'789'126'436;
  return l;
}

// Times the whole way from text to a typed T. The text is encoded once, outside the loop, so no
// writing is counted.
template <class T>
void BM_OursRead(benchmark::State& state, const T& sample) {
  const std::string text = json::encode(sample);
  for (auto _ : state) {
    auto v = json::decode<T>(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void BM_OursWrite(benchmark::State& state, const T& sample) {
  std::string out;
  for (auto _ : state) {
    // Clearing at the start of a pass, not the end, leaves the last document in the string for the
    // size read after the loop.
    out.clear();
    json::encode_into(out, sample);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// Stops at the generic value and fills no T, which makes it the closer match for RapidJSON's
// parse; the gap to BM_OursRead shows roughly what the typed mapping adds.
template <class T>
void BM_OursParseValue(benchmark::State& state, const T& sample) {
  const std::string text = json::encode(sample);
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void BM_RapidParse(benchmark::State& state, const T& sample) {
  const std::string text = json::encode(sample);
  for (auto _ : state) {
    // A new Document each pass puts the allocation and release of its memory inside the timing.
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Writes from a tree parsed beforehand, whereas BM_OursWrite starts from the typed record, so the
// two differ in their source as well as their writer.
template <class T>
void BM_RapidWrite(benchmark::State& state, const T& sample) {
  const std::string text = json::encode(sample);
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  rapidjson::StringBuffer buf;
  for (auto _ : state) {
    buf.Clear();
    // A Writer keeps nesting state and emits one root value, so each pass takes a fresh one over
    // the reused buffer.
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  // Counts RapidJSON's own output length, which keeps the byte rate right even where its text
  // differs from ours.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.GetSize()));
}

// Defined ahead of the registrations, which name them as arguments; the record's type selects T in
// each template.
const DepositRecord kDeposit = make_deposit();
const FriendlyLoanRecord kLoan = make_loan();

BENCHMARK_CAPTURE(BM_OursRead, deposit16, kDeposit);
BENCHMARK_CAPTURE(BM_RapidParse, deposit16, kDeposit);
BENCHMARK_CAPTURE(BM_OursParseValue, deposit16, kDeposit);
BENCHMARK_CAPTURE(BM_OursWrite, deposit16, kDeposit);
BENCHMARK_CAPTURE(BM_RapidWrite, deposit16, kDeposit);
BENCHMARK_CAPTURE(BM_OursRead, friendly_loan27, kLoan);
BENCHMARK_CAPTURE(BM_RapidParse, friendly_loan27, kLoan);
BENCHMARK_CAPTURE(BM_OursParseValue, friendly_loan27, kLoan);
BENCHMARK_CAPTURE(BM_OursWrite, friendly_loan27, kLoan);
BENCHMARK_CAPTURE(BM_RapidWrite, friendly_loan27, kLoan);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
