// What one read costs when an outsider has filed many records under its account: the loan,
// order and relic listings of a wallet that 100,000 records name, beside the same listing of
// a wallet that one record names (the same store), and the child-record window over 200,000
// index entries (a hundred a second, and one a second) read from 0 and from a time of the
// stored digit count, beside a namespace of one entry. Through the call frame, in one run; prints the time and the peak heap of each
// call and the ratios.
//
//   rpc_bounded_reads_bench [records=100000] [entries=200000] [rounds=5] [dir]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "heap_counter.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/child_chains/child_chain_record.hpp"
#include "state/records/loans/loan_events.hpp"
#include "state/records/relics/relic_vow.hpp"
#include "state/stores/loans/loan_records.hpp"
#include "state/stores/relics/relics.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::exit(1);
}

Bytes32 nth_id(std::uint64_t i, std::uint8_t fill) {
  Bytes32 id;
  id.fill(fill);
  for (int b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
  return id;
}
AccountId account(std::uint8_t b) {
  AccountId a;
  a.bytes.fill(b);
  return a;
}
state::ByteView view_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// `records` loan documents, charge-offs and vows naming `many`, then one of each naming `one`.
void build_listings(state::StateDb& db, std::uint64_t records, const AccountId& many, const AccountId& one) {
  auto raw = state::raw_store(db);
  const std::string padding(120, 'p');
  auto file = [&](std::uint64_t i, const AccountId& who, std::uint8_t fill) {
    const Bytes32 id = nth_id(i, fill);
    const std::string doc = R"({"borrower_wallet":")" + who.to_b58() + R"(","loan_id":")" + crypto::hex_encode(id) +
                            R"(","memo":")" + padding + R"(","status":"pending"})";
    must(raw.insert(state::Tree::loans, id, view_of(doc)).has_value(), "loan row");
    records::ChargeOffRecord c;
    c.loan_id = id;
    c.reason = charge_off_reason::BorrowerDeceased{};
    c.lender_wallet = who.to_b58();
    c.tx_id = std::string(64, 'c');
    must(state::put_charge_off(db, c).has_value(), "charge-off");
    records::RelicVowRecord v;
    v.vow_id = id;
    v.relic_id = id;
    v.keeper = who;
    must(state::put_relic_vow(db, v).has_value(), "vow");
  };
  constexpr std::uint64_t kBatch = 5'000;
  for (std::uint64_t n = 0; n < records; n += kBatch) {
    must(db.begin_atomic().has_value(), "begin");
    for (std::uint64_t i = n; i < std::min(records, n + kBatch); ++i) file(i, many, 0x11);
    must(db.commit_atomic().has_value(), "commit");
  }
  must(db.begin_atomic().has_value(), "begin");
  file(0, one, 0x99);
  must(db.commit_atomic().has_value(), "commit");
}

// `entries` heartbeats of namespace "hb", a hundred a second, as many of "sparse", one a second,
// and one of namespace "one".
void build_child_index(state::StateDb& db, std::uint64_t entries, std::uint64_t first) {
  auto raw = state::raw_store(db);
  auto plant = [&](const std::string& ns, std::uint64_t at, const std::string& id) {
    must(raw.insert(state::Tree::child_index, view_of("child_idx:" + ns + ":" + std::to_string(at) + ":" + id),
                    view_of(id))
             .has_value(),
         "index row");
    records::ChildChainRecordEntry e;
    e.name_space = ns;
    e.record_id = id;
    e.stored_at = at;
    must(raw.insert(state::Tree::child_records, view_of("child:" + ns + ":" + id), view_of(json::encode(e))).has_value(),
         "record");
  };
  for (std::uint64_t i = 0; i < entries; ++i) {
    plant("hb", first + i / 100, "beat" + std::to_string(1'000'000 + i));
    plant("sparse", first + i, "beat" + std::to_string(1'000'000 + i));
  }
  plant("one", first, "beat");
}

struct Measure {
  double best_ms = 1e300;
  std::int64_t peak = 0;
  std::size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::uint64_t entries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200'000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const fs::path dir = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / "rpc_bounded_reads_bench";
  must(records > 0 && entries > 0 && rounds > 0, "records, entries and rounds > 0");
  fs::remove_all(dir);
  auto opened = state::StateDb::open(dir);
  must(opened.has_value(), "open");
  auto db = std::shared_ptr<state::StateDb>(std::move(*opened));
  const AccountId many = account(0x5a), one = account(0x6b);
  constexpr std::uint64_t kFirst = 1'789'040'036;
  std::printf("building %llu records of each listing naming one wallet, and %llu child-index entries...\n",
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(entries));
  build_listings(*db, records, many, one);
  build_child_index(*db, entries, kFirst);

  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  const rpc::MethodRegistry registry = rpc::build_registry();
  auto measure = [&](const char* method, const std::string& params) {
    const rpc::RegisteredMethod* m = registry.find(method);
    must(m != nullptr, method);
    Measure out;
    (void)rpc::call_blocking(server, *m, "1", params);  // the store's cache warmed
    for (int r = 0; r < rounds; ++r) {
      const std::int64_t before = g_live.load();
      g_peak.store(before);
      const auto t0 = SteadyClock::now();
      const auto answer = rpc::call_blocking(server, *m, "1", params);
      out.best_ms = std::min(out.best_ms, std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
      out.peak = std::max(out.peak, g_peak.load() - before);
      out.bytes = answer.text.size();
    }
    return out;
  };
  auto wallet = [](const AccountId& a) { return "[\"" + a.to_b58() + "\"]"; };

  // The wallet that many records name is refused once its answer passes the limit: its peak
  // is set beside the limit, its time beside the one-record wallet's (a whole walk of the tree
  // where the listing has no index).
  std::printf("%-26s %10s %12s %12s %10s %10s %10s\n", "listing", "many ms", "many KiB", "peak/limit", "one ms",
              "one KiB", "time x");
  for (const char* method : {"tesmir_getLoanOffers", "tesmir_getLoanChargeOffs", "tesmir_getKeeperVows"}) {
    const Measure m = measure(method, wallet(many));
    const Measure o = measure(method, wallet(one));
    std::printf("%-26s %10.1f %12lld %12.2f %10.2f %10lld %10.2f\n", method, m.best_ms,
                static_cast<long long>(m.peak / 1024), static_cast<double>(m.peak) / static_cast<double>(rpc::kMaxResponseBytes),
                o.best_ms, static_cast<long long>(o.peak / 1024), m.best_ms / std::max(o.best_ms, 1e-3));
  }
  auto window = [](const char* ns, std::uint64_t from) {
    return std::string("[\"") + ns + "\"," + std::to_string(from) + ",18446744073709551615,1000]";
  };
  const Measure zero = measure("tesmir_getChildRecords", window("hb", 0));
  const Measure dated = measure("tesmir_getChildRecords", window("hb", kFirst));
  const Measure single = measure("tesmir_getChildRecords", window("one", 0));
  const Measure sparse_zero = measure("tesmir_getChildRecords", window("sparse", 0));
  const Measure sparse_dated = measure("tesmir_getChildRecords", window("sparse", kFirst));
  std::printf("tesmir_getChildRecords over %llu entries: from 0 %.2f ms, from %llu %.2f ms (x%.2f); "
              "one entry from 0 %.3f ms\n",
              static_cast<unsigned long long>(entries), zero.best_ms, static_cast<unsigned long long>(kFirst),
              dated.best_ms, zero.best_ms / dated.best_ms, single.best_ms);
  // One a second, every ten seconds of longer times is a block the shorter digit counts must
  // look past (the index has no other way to say that no shorter time sits after it).
  std::printf("  one a second: from 0 %.2f ms, from %llu %.2f ms (x%.2f)\n", sparse_zero.best_ms,
              static_cast<unsigned long long>(kFirst), sparse_dated.best_ms, sparse_zero.best_ms / sparse_dated.best_ms);
  fs::remove_all(dir);
  return 0;
}
