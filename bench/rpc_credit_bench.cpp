// The wallet listings of the credit reads beside a bare decode of every record in one run:
// tesmir_getOpenInvoices and tesmir_getActiveDeposits through the call frame, on a store of
// many invoices and deposits of which a few name the wallet's key, against a walk that only
// decodes each stored record with its store's codec. Prints the best time of several rounds of
// each, their ratio, and the heap each path held at most (counted by this program's own
// operator new), so that a listing that kept something per record it does not answer with
// would show.
//
//   rpc_credit_bench [records=100000] [matching=10] [rounds=7] [key_bytes=64] [dir]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "core/wire.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/account.hpp"
#include "state/records/instruments/deposit.hpp"
#include "state/records/instruments/invoice.hpp"
#include "state/stores/instruments/deposits_invoices.hpp"

#include "heap_counter.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

Bytes32 nth_id(std::uint64_t n) {
  std::mt19937_64 g(n * 0x9E3779B97F4A7C15ull + 1);
  Bytes32 id;
  for (std::size_t i = 0; i < 32; i += 8) {
    const std::uint64_t x = g();
    for (std::size_t j = 0; j < 8; ++j) id[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }
  return id;
}
Bytes key_of(std::uint64_t n, std::size_t bytes) {
  std::mt19937_64 g(n + 17);
  Bytes k(bytes);
  for (auto& b : k) b = static_cast<std::uint8_t>(g());
  return k;
}

void build(state::StateDb& db, std::uint64_t records, std::uint64_t matching, const Bytes& mine, std::size_t key_bytes) {
  auto raw = state::raw_store(db);
  for (std::uint64_t i = 0; i < records; ++i) {
    // The wallet's records are spread through the key space, on either side of half of them.
    const bool ours = i % (records / matching) == 0 && i / (records / matching) < matching;
    const Bytes a = ours && i % 2 == 0 ? mine : key_of(2 * i, key_bytes);
    const Bytes b = ours && i % 2 == 1 ? mine : key_of(2 * i + 1, key_bytes);

    records::InvoiceRecord inv;
    inv.invoice_id = nth_id(i);
    inv.issuer_pubkey = a;
    inv.payer_pubkey = b;
    inv.amount_velkins = 1'500'000 + i;
    inv.expiry = 1'790'000'000;
    inv.memo_hash = nth_id(i + 1);
    inv.created_at = 1'789'040'100;
    must(raw.insert(state::Tree::invoices, inv.invoice_id, wire::encode(inv)).has_value(), "invoice row");

    records::DepositRecord dep;
    dep.deposit_id = nth_id(i);
    dep.depositor_pubkey = a;
    dep.obligor_pubkey = b;
    dep.principal_velkins = 3'000'000 + i;
    dep.rate_basis_points = 500;
    dep.term_seconds = 86'400 * 90;
    dep.compounding = "Monthly";
    dep.maturity_timestamp = 1'796'816'100;
    dep.total_due_velkins = 3'037'000 + i;
    dep.created_at = 1'789'040'100;
    const std::string text = records::encode_deposit_record_json(dep);
    must(raw.insert(state::Tree::deposits, dep.deposit_id, Bytes(text.begin(), text.end())).has_value(), "deposit row");
  }
  must(db.flush().has_value(), "flush");
}

// The reference: every record of the tree decoded by its store's codec, nothing kept.
std::size_t bare_decode_invoices(const state::StateDb& db) {
  std::size_t n = 0;
  must(state::walk_invoices(db, [&](records::InvoiceRecord&&) { return ++n, true; }).has_value(), "invoice walk");
  return n;
}
std::size_t bare_decode_deposits(const state::StateDb& db) {
  std::size_t n = 0;
  must(state::walk_deposits(db, [&](records::DepositRecord&&) { return ++n, true; }).has_value(), "deposit walk");
  return n;
}

struct Figure {
  double best_ms = 1e300;
  double peak_mib = 0;
};

void measure(Figure& fig, const std::function<void()>& f) {
  const std::int64_t base = g_live.load();
  g_peak.store(base);
  const auto t0 = SteadyClock::now();
  f();
  fig.best_ms = std::min(fig.best_ms, std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  fig.peak_mib = std::max(fig.peak_mib, static_cast<double>(g_peak.load() - base) / (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::uint64_t matching = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  const std::size_t key_bytes = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 64;
  const fs::path dir = argc > 5 ? fs::path(argv[5]) : fs::temp_directory_path() / "rpc_credit_bench";
  must(matching > 0 && records >= matching, "records >= matching > 0");
  fs::remove_all(dir);

  auto opened = state::StateDb::open(dir);
  must(opened.has_value(), "open");
  std::shared_ptr<state::StateDb> db(std::move(*opened));
  const Bytes mine = key_of(999'999'999, key_bytes);
  records::Account wallet;
  wallet.account_id.bytes.fill(0x5A);
  wallet.auth_policy = auth_policy::SingleSig{mine};
  must(db->begin_atomic().has_value() && db->put_account(wallet).has_value() && db->commit_atomic().has_value(),
       "wallet account");
  std::printf("building %llu invoices and %llu deposits (%zu-byte keys), %llu of each the wallet's...\n",
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(records), key_bytes,
              static_cast<unsigned long long>(matching));
  build(*db, records, matching, mine, key_bytes);

  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  const rpc::MethodRegistry reg = rpc::build_registry();
  const std::string params = "[\"" + wallet.account_id.to_b58() + "\"]";

  struct Pair {
    const char* method;
    std::size_t (*bare)(const state::StateDb&);
    Figure listing, reference;
    std::size_t answer_bytes = 0;
  };
  Pair pairs[] = {{"tesmir_getOpenInvoices", &bare_decode_invoices, {}, {}},
                  {"tesmir_getActiveDeposits", &bare_decode_deposits, {}, {}}};
  for (Pair& p : pairs) {
    const rpc::RegisteredMethod* m = reg.find(p.method);
    must(m != nullptr, p.method);
    must(p.bare(*db) == records, "warm-up walk");  // fills the store's block cache first
    for (int r = 0; r < rounds; ++r) {
      measure(p.reference, [&] { must(p.bare(*db) == records, "every record decodes"); });
      measure(p.listing, [&] {
        const auto answer = rpc::call_blocking(server, *m, "1", params);
        must(answer.text.find("\"error\"") == std::string::npos, "listing answered");
        must(std::count(answer.text.begin(), answer.text.end(), '{') > static_cast<long>(matching),
             "every record of the wallet listed");
        p.answer_bytes = answer.text.size();
      });
    }
  }
  std::printf("%-26s %12s %12s %8s %14s %14s %12s\n", "method", "listing ms", "decode ms", "ratio", "listing MiB",
              "decode MiB", "answer B");
  for (const Pair& p : pairs)
    std::printf("%-26s %12.1f %12.1f %8.3f %14.3f %14.3f %12zu\n", p.method, p.listing.best_ms, p.reference.best_ms,
                p.listing.best_ms / p.reference.best_ms, p.listing.peak_mib, p.reference.peak_mib, p.answer_bytes);
  db.reset();
  fs::remove_all(dir);
  return 0;
}
