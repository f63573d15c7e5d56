// The native strategy host's costs, each beside its reference measured in the same run:
// one Midnight command at full signature load (16 relay signatures on each source and on each
// derived batch) applied to a strategy at revision 30, loader's replay included, beside the
// bare ML-DSA-44 verifications the apply performs (the replayed day's 64 and the new day's
// 64); the exact ratio and the fill on the four-limb integer beside the same arithmetic on
// boost::multiprecision::uint256_t; and the stored-event writer on a 500 KB event beside one
// memcpy of its bytes.
#include <benchmark/benchmark.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "native_strategy/strategy_fixture.hpp"
#include "core/actions/deeds.hpp"
#include "core/transaction.hpp"
#include "native_qv_cash/cash.hpp"
#include "state/db.hpp"
#include "state/engine/verb.hpp"
#include "state/engine/verb_table.hpp"
#include "state/records/account.hpp"
#include "state/stores/deeds/cash_deeds.hpp"
#include "state/stores/deeds/strategies.hpp"

namespace {

using namespace tesmir;
namespace ns = native_strategy;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The calling thread's CPU time: the store's fsync waits and its background threads are not in it.
std::chrono::nanoseconds thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Seconds and nanoseconds are added as durations, so the sum converts to nanoseconds by itself.
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}
using boost::multiprecision::uint256_t;

// Being noreturn, this lets the must overloads go on to use a result after the check without a
// second branch.
[[noreturn]] void failed(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::abort();
}
// Hands back the value moved out of the result; on an error the process ends, so a benchmark is
// not measured over a failed step.
template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) failed(what);
  return std::move(*r);
}
template <class E>
void must(std::expected<void, E> r, const char* what) {
  if (!r) failed(what);
}
// The conversion of std::expected to bool is explicit, so a result does not slip into this
// overload by accident.
void must(bool ok, const char* what) {
  if (!ok) failed(what);
}

fs::path bench_dir() {
  const char* d = std::getenv("TESMIR_BENCH_DIR");
  return fs::path(d ? d : "native-strategy-bench-data");
}

// Sets the signature load: 2 sources, each with a source batch and a derived batch, at 16
// signatures give 2 * 2 * 16 = 64 verifications a day.
constexpr std::size_t kKeys = 16;
constexpr std::uint64_t kDays = 30;

// A strategy at revision 30 in a scratch store, with every relay policy at 16 keys of
// threshold 16, and day 31's command ready to apply.
struct World {
  std::unique_ptr<state::StateDb> db;
  ns::testing::StrategyFixture f;
  Action next;
  records::Account sender;
  std::vector<std::pair<std::size_t, ns::Id>> verifications;  // (key, digest) the apply checks
  // Runs parallel to verifications: entry i here is the signature checked against key and digest i
  // there, so the two are pushed together.
  std::vector<Bytes> signatures;

  // The id is 0x70 throughout except its first byte, n, so callers must pass a distinct n for each
  // transaction that is to have its own id. No signatures are attached, since run calls the verb's
  // handler directly.
  static Transaction tx_of(const Action& a, std::uint8_t n) {
    Transaction tx;
    tx.tx_id.bytes.fill(0x70);
    tx.tx_id.bytes[0] = n;
    tx.actions = {a};
    return tx;
  }
  // The command names the state it builds on: revision and digest must be the ones committed()
  // returns at that moment. Its evidence is dated 60 seconds after the day's close.
  Action command(std::uint64_t day, std::uint64_t revision, const Bytes32& digest) {
    auto o = ns::testing::evidence(f, day, ns::testing::rising_prices(day), f.close_of(day) + 60, kKeys);
    return Action(NativeReferenceStrategyRecord{*ns::encode_observation_command(ns::ObservationCommand{
        1, f.deed, revision, digest, f.mandate(), ns::observation_operation::Midnight{f.recipe(), std::move(o)}})});
  }
  // Applies one action in a bracket of its own, so no other bracket may be open when it is called.
  // With commit false the writes are rolled back, which lets the same command be applied again and
  // again to the same revision.
  void run(const Action& a, std::uint8_t n, std::int64_t at, bool commit) {
    const Transaction tx = [&] {
      Transaction t = tx_of(a, n);
      t.from = sender.account_id;
      return t;
    }();
    const engine::VerbSite site{tx.tx_id, 0, at, at};
    must(db->begin_atomic(), "bracket");
    engine::Staging staging(*db);
    // The handler works on a copy, so sender stays the same for the next run.
    records::Account s = sender;
    // The seal spans the handler call alone and is lifted before the bracket is committed or
    // rolled back.
    db->set_account_writes_sealed(true);
    auto r = engine::verb_table()[a.tag()].handler(engine::VerbCtx{*db, s, staging, site, nullptr, nullptr, tx, a});
    db->set_account_writes_sealed(false);
    if (!r) {
      std::fprintf(stderr, "apply: %s\n", r.error().message().c_str());
      std::abort();
    }
    if (commit)
      must(db->commit_atomic(), "commit");
    else
      must(db->rollback_atomic(), "rollback");
  }
  // Reads the stored strategy's revision and state digest. When the load finds none, it gives
  // revision 0 and a zero digest, and day 1's command is built on those.
  std::pair<std::uint64_t, Bytes32> committed() {
    const ns::FundingBinding b = f.funding();
    auto c = must(state::load_committed_strategy(*db, ns::StrategyIdentity{f.chain, f.deed}, b,
                                                 native_qv_cash::Execution{f.deed, f.binding_at}),
                  "load");
    return c ? std::pair{c->snapshot.revision, c->state_digest} : std::pair{std::uint64_t{0}, Bytes32{}};
  }

  World() {
    // The relay keys and the maturity are set before anything is derived from the fixture: the
    // grant terms below take both the maturity and the mandate digest.
    f.use_keys(kKeys, kKeys);
    f.maturity = f.first_midnight + 60 * ns::kDaySecs;
    sender.account_id.bytes.fill(0x5E);
    // The directory is removed with all it holds, so the 30 days are replayed into an empty store
    // whatever an earlier run left there.
    fs::remove_all(bench_dir());
    fs::create_directories(bench_dir());
    db = must(state::StateDb::open(bench_dir() / "store"), "open");
    must(db->begin_atomic(), "bracket");
    must(db->put_meta("genesis_params_root", Bytes(f.chain.begin(), f.chain.end())), "chain");
    namespace cash = native_qv_cash;
    const cash::Identity identity{f.chain, f.deed};
    const cash::Ledger empty = *cash::Ledger::empty(identity);
    const cash::GrantTerms grant{f.grantor, f.beneficiary, f.maturity, f.mandate_digest()};
    const auto debit = *cash::NativeDebitPlan::prepare(f.grantor, 10'000'000, 1'000'000);
    // The funding plan is prepared on the empty ledger, and the same ledger is passed again below
    // when the plan becomes the stored candidate.
    auto plan = *empty.prepare_funding(0, cash::Execution{f.deed, f.binding_at}, grant, debit);
    must(state::store_native_qv_deed(*db,
                                     *cash::CashTransitionPlan::into_candidate_if_base_matches(std::move(plan), empty)),
         "deed");
    // The deed's bracket must end here, because run opens a new one for each day.
    must(db->commit_atomic(), "commit");
    // Each command carries the revision and digest left by the commit before it, so the days have
    // to run in order and each must commit.
    for (std::uint64_t d = 1; d <= kDays; ++d) {
      const auto [revision, digest] = committed();
      // A day that closed before the deed's binding time is applied just after it instead; adding
      // d keeps such times increasing, so days 1 and 2 would run at binding_at + 1 and binding_at
      // + 2.
      const std::int64_t at = std::max<std::int64_t>(f.close_of(d) + 60, f.binding_at + static_cast<std::int64_t>(d));
      run(command(d, revision, digest), static_cast<std::uint8_t>(d), at, true);
    }
    const auto [revision, digest] = committed();
    next = command(kDays + 1, revision, digest);
    // The verifications of the replayed day 30 and of day 31, by the same keys over the same
    // digests.
    for (std::uint64_t d : {kDays, kDays + 1}) {
      // These arguments must stay the same as those in command(), or the reference would verify
      // other digests than the apply does.
      const auto o = ns::testing::evidence(f, d, ns::testing::rising_prices(d), f.close_of(d) + 60, kKeys);
      const auto digests = ns::testing::signing_digests(o);
      // The digests come in pairs: for source i, entry 2 * i is signed by the source batch and
      // entry 2 * i + 1 by the derived one. Two days of 64 make 128 verifications.
      for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t k = 0; k < kKeys; ++k) {
          verifications.push_back({k, digests[2 * i]});
          signatures.push_back(o.sources[i].signatures[k].signature);
          verifications.push_back({k, digests[2 * i + 1]});
          signatures.push_back(o.derived.sources[i].signatures[k].signature);
        }
    }
  }
  // The same instant that command() gives day 31's evidence.
  std::int64_t next_at() const { return f.close_of(kDays + 1) + 60; }
  // Any signature that fails to verify ends the process, so the reference time is that of 128
  // successful checks.
  void bare_verifications() const {
    for (std::size_t i = 0; i < verifications.size(); ++i)
      must(crypto::mldsa44::verify(ns::testing::relay_keys()[verifications[i].first].public_key,
                                   verifications[i].second, signatures[i]),
           "verify");
  }
};

// Built on first use and shared by the benchmarks after that; they leave it at revision 30, since
// their only run call rolls back.
World& world() {
  static World w;
  return w;
}

void BM_MidnightCommandAtRevision30OverBareVerifications(benchmark::State& state) {
  World& w = world();
  Clock::duration apply{}, bare{};
  std::chrono::nanoseconds apply_cpu{}, bare_cpu{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto c0 = thread_cpu();
    // The id byte 0xEE lies outside the 1 to 30 used while building the store. The measured time
    // includes opening the bracket and rolling it back, but no commit.
    w.run(w.next, 0xEE, w.next_at(), false);
    auto t1 = Clock::now();
    auto c1 = thread_cpu();
    w.bare_verifications();
    auto t2 = Clock::now();
    auto c2 = thread_cpu();
    apply += t1 - t0;
    bare += t2 - t1;
    apply_cpu += c1 - c0;
    bare_cpu += c2 - c1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["apply_cpu_ms"] = std::chrono::duration<double, std::milli>(apply_cpu).count() / n;
  state.counters["bare_cpu_ms"] = std::chrono::duration<double, std::milli>(bare_cpu).count() / n;
  state.counters["verifications"] = static_cast<double>(w.verifications.size());
  // Both ratios divide summed times, so long iterations weigh more than short ones. Wall time also
  // holds the waits that the CPU figure leaves out.
  state.counters["cpu_ratio"] = static_cast<double>(apply_cpu.count()) / static_cast<double>(bare_cpu.count());
  state.counters["wall_ratio"] = static_cast<double>(apply.count()) / static_cast<double>(bare.count());
}
// The library's own time for an iteration covers the apply and the bare verifications together;
// the counters tell them apart.
BENCHMARK(BM_MidnightCommandAtRevision30OverBareVerifications)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- the exact arithmetic on two 256-bit types

uint256_t big(u128 v) { return (uint256_t(static_cast<std::uint64_t>(v >> 64)) << 64) | static_cast<std::uint64_t>(v); }
// Keeps the low 128 bits only, so callers must know that the value fits.
u128 small(const uint256_t& v) {
  return (static_cast<u128>(static_cast<std::uint64_t>(v >> 64)) << 64) | static_cast<std::uint64_t>(v);
}

// The ratio and a sale of the whole lot at the midpoint, as exact_usd_ratio and plan_fill
// compute them, on the library type; the checks that the four-limb side makes are made too.
u128 reference_ratio_and_fill(const ns::ExactUsdPrice& base, const ns::ExactUsdPrice& quote, u128 lot, u128 spent) {
  // Prices become integers in units of 10^-18: the whole part times 10^18 plus the fraction.
  const uint256_t scale = uint256_t(1'000'000'000'000'000'000ULL);
  const uint256_t b = uint256_t(base.whole) * scale + base.fraction,
                  y = uint256_t(quote.whole) * scale + quote.fraction;
  // With base 100,000,000, quote 1,000,000 and lot 1,000,000, b is 10^26, y is 10^24 and n is
  // 10^50, far inside 256 bits; q is then 10^26.
  const uint256_t n = b * big(lot) * scale;
  const uint256_t q = n / y, r = n % y;
  if (q < scale || q > scale * scale || r > n) std::abort();
  const uint256_t k = uint256_t(100'000'000) * scale;
  // Equals spent * 8 / 10,000 rounded down, without multiplying the full amount. For 100,001,300
  // it is 80,000 + 1,300 / 1,250 = 80,001.
  const u128 fee = 8 * (spent / 10'000) + (spent % 10'000) / 1'250;
  const uint256_t principal = big(spent - fee);
  const uint256_t received = principal * q / k, rem = principal * q % k;
  const uint256_t back = received * k;
  // The least principal that still buys the received amount, hence the rounding up. At q / k = 0.3
  // a principal of 12 receives 3, whose cost is 10.
  uint256_t cost = back / q;
  if (back % q != 0) cost += 1;
  if (cost > principal || received >> 128 != 0) std::abort();
  // All four results enter the sum so that none of the work can be dropped. The divisors bound the
  // remainders: rem is below 10^26 and r below y.
  return small(received) + small(cost) + small(rem) + small(r);
}

u128 four_limb_ratio_and_fill(const ns::ExactUsdPrice& base, const ns::ExactUsdPrice& quote, u128 lot, u128 spent) {
  const auto ratio = must(ns::exact_usd_ratio(base, quote, lot), "ratio");
  const auto fill = must(ns::plan_fill(ns::PositionBlock{spent, 0, 0, 0, ns::Holding::Base},
                                       investment::Direction::SellBase, ratio.ratio, false),
                         "fill");
  // The sum only keeps the results in use; it is not compared with the reference's sum.
  return fill->fill.received + fill->fill.cost + U256::from_be_bytes(fill->fill.conversion.remainder).limb(0) +
         U256::from_be_bytes(ratio.remainder).limb(0);
}

struct Inputs {
  ns::ExactUsdPrice base, quote;
  u128 spent;
};
// A fixed seed gives the same 256 inputs in each run. Base wholes span 50,000,000 to 149,999,999
// and quote wholes 990,000 to 1,009,999, which keeps the ratio well within the reference's limits.
std::vector<Inputs> arithmetic_inputs() {
  std::vector<Inputs> out;
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 256; ++i) {
    // A xorshift step; it would stay at zero forever from a zero state, so the seed must not be
    // zero.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out.push_back({{50'000'000 + x % 100'000'000, x % 1'000'000'000'000'000'000ULL},
                   {990'000 + x % 20'000, (x >> 3) % 1'000'000'000'000'000'000ULL},
                   100'000'000 + x % 1'000'000});
  }
  return out;
}

void BM_RatioAndFillFourLimbOverBoost(benchmark::State& state) {
  const auto inputs = arithmetic_inputs();
  Clock::duration ours{}, theirs{};
  u128 sink = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The clock is read around the whole pass of 256 inputs, so its own cost is spread thinly over
    // them.
    for (const Inputs& in : inputs) sink += four_limb_ratio_and_fill(in.base, in.quote, 1'000'000, in.spent);
    auto t1 = Clock::now();
    for (const Inputs& in : inputs) sink += reference_ratio_and_fill(in.base, in.quote, 1'000'000, in.spent);
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  benchmark::DoNotOptimize(sink);
  // Counts inputs, not passes, so the two counters below are nanoseconds for one ratio and fill.
  const double n = static_cast<double>(state.iterations() * inputs.size());
  state.counters["four_limb_ns"] = std::chrono::duration<double, std::nano>(ours).count() / n;
  state.counters["boost_ns"] = std::chrono::duration<double, std::nano>(theirs).count() / n;
  state.counters["ratio"] = static_cast<double>(ours.count()) / static_cast<double>(theirs.count());
}
BENCHMARK(BM_RatioAndFillFourLimbOverBoost)->Unit(benchmark::kMicrosecond);

// ---- the stored-event writer

ns::StoredEvent large_event() {
  const World& w = world();
  ns::StoredEvent e;
  e.version = 1;
  e.identity = {w.f.chain, w.f.deed};
  e.sequence = 31;
  auto o = ns::testing::evidence(w.f, 5, ns::testing::rising_prices(5), w.f.close_of(5) + 60, kKeys);
  // Three bodies of 65,536 bytes put 196,608 bytes into the event. They are replaced after
  // signing, which does not matter to a benchmark that only encodes.
  for (Bytes* b : {&o.responses.provider_a_combined, &o.responses.provider_b_base, &o.responses.provider_b_quote})
    b->assign(65'536, 0x42);
  ns::DayRecord day;
  // Must come before the move on the next line, which takes the observation's contents.
  day.observation = o.derived;
  day.midnight = std::move(o);
  day.audit = ns::MidnightAudit{};
  e.effect = ns::stored_effect::Midnight{w.f.recipe(), std::move(day)};
  const std::size_t without = wire::encoded_size(e);
  // Padding makes up the difference: an event measured at 420,000 bytes gets 80,000 more. One
  // already at 500,000 or above is left alone.
  if (without < 500'000) e.preceding_snapshot.assign(500'000 - without, 0x17);
  return e;
}

void BM_EncodeStoredEventOverMemcpy(benchmark::State& state) {
  const ns::StoredEvent e = large_event();
  // Encoding once before the loop proves that the event encodes, and supplies the bytes and the
  // size for the copy.
  const Bytes bytes = must(ns::encode_stored_event(e), "encode");
  Clock::duration encode{}, copy{};
  // Allocated once, so the copy is timed without allocation, whereas the encoder's time includes
  // producing its own output buffer.
  Bytes target(bytes.size());
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto out = ns::encode_stored_event(e);
    benchmark::DoNotOptimize(out->data());
    auto t1 = Clock::now();
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    // The encoded output is freed at the end of the iteration, after this reading, so its release
    // counts towards neither side.
    auto t2 = Clock::now();
    encode += t1 - t0;
    copy += t2 - t1;
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["ratio"] = static_cast<double>(encode.count()) / static_cast<double>(copy.count());
}
BENCHMARK(BM_EncodeStoredEventOverMemcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
