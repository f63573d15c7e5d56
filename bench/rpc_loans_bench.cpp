// The wallet listings of the loan reads beside a bare walk of the same tree in one run:
// tesmir_getLoansByWallet and tesmir_getFriendlyLoansByWallet through the call frame, on a
// store of many loans of which a few belong to the wallet, against a walk that only parses
// each row's JSON. Prints the best time of several rounds of each, their ratio, and the heap
// each path held at most (counted by this program's own operator new), so that a listing
// that kept something per row that does not match would show.
//
//   rpc_loans_bench [loans=100000] [matching=10] [rounds=7] [dir]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "crypto/encoding.hpp"
#include "rpc/call.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/loans/friendly_loan.hpp"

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
std::string wallet_of(std::uint64_t n) { return "W" + crypto::hex_encode(nth_id(n + 7'000'000)).substr(0, 43); }

// A loan document of the size and shape the loan verbs keep (members in byte order).
std::string loan_document(const Bytes32& id, const std::string& lender, const std::string& borrower) {
  std::string ids = "[";
  for (std::size_t i = 0; i < 32; ++i) ids += (i ? "," : "") + std::to_string(id[i]);
  ids += "]";
  return R"({"agreement_hash":null,"authorized_payers":[],"borrower_wallet":")" + borrower +
         R"(","created_at":1789040100,"grace_period_days":7,"interest_rate":{"Fixed":500},"lender_wallet":")" + lender +
         R"(","loan_id":)" + ids + R"(,"loan_id_hex":")" + crypto::hex_encode(id) +
         R"(","loan_type":"FixedSchedule","maturity":"Perpetual","memo":"monthly rent advance",)"
         R"("payment_source_policy":"Open","principal_qv":25,"principal_velkins":25000000,)"
         R"("stages":[{"amount_qv":25,"due_at":1789640100,"pay_as":"FixedQV","payment_type":"PrincipalOnly","stage_index":0}],)"
         R"("status":"active","terms_visibility":"Public","transferable":"Free"})";
}

std::string friendly_document(const Bytes32& id, const std::string& lender, const std::string& borrower) {
  records::FriendlyLoanRecord f;
  f.loan_id = id;
  f.lender = lender;
  f.borrower_wallet = borrower;
  f.borrower_email_hash = crypto::hex_encode(nth_id(id[0] + 99));
  f.principal_anchor_cents = 50'000;
  f.locked_qv_anchor_rate_cents = 120;
  f.escrow_velkins = 416'000'000;
  f.term_days = 90;
  f.grace_days = 10;
  f.repayment_base_address = "base:" + lender;
  f.created_at = 1'789'040'100;
  f.due_at = 1'796'816'100;
  f.status = "Active";
  f.loan_currency = "USD";
  f.claim_token = crypto::hex_encode(nth_id(id[1] + 5));
  return records::encode_friendly_loan_record_json(f);
}

void build(state::StateDb& db, std::uint64_t loans, std::uint64_t matching, const std::string& wallet) {
  auto raw = state::raw_store(db);
  for (std::uint64_t i = 0; i < loans; ++i) {
    const Bytes32 id = nth_id(i);
    // The wallet's loans are spread through the key space, lender of half and borrower of half.
    const bool mine = i % (loans / matching) == 0 && i / (loans / matching) < matching;
    const std::string lender = mine && i % 2 == 0 ? wallet : wallet_of(2 * i);
    const std::string borrower = mine && i % 2 == 1 ? wallet : wallet_of(2 * i + 1);
    const std::string loan = loan_document(id, lender, borrower);
    const std::string friendly = friendly_document(id, lender, borrower);
    must(raw.insert(state::Tree::loans, id, Bytes(loan.begin(), loan.end())).has_value(), "loan row");
    must(raw.insert(state::Tree::friendly_loans, id, Bytes(friendly.begin(), friendly.end())).has_value(),
         "friendly row");
  }
  must(db.flush().has_value(), "flush");
}

// The reference: every row of the tree read and its JSON parsed, nothing kept.
std::size_t bare_walk(const state::StateDb& db, state::Tree tree) {
  std::size_t objects = 0;
  auto walked = db.scan_prefix(tree, {}, [&](state::ByteView, state::ByteView v) {
    auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    if (doc && doc->is_object()) ++objects;
    return true;
  });
  must(walked.has_value(), "bare walk");
  return objects;
}

struct Figure {
  double best_ms = 1e300;
  double peak_mib = 0;
};

// Best time and greatest heap over `rounds` runs of `f`.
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
  const std::uint64_t loans = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::uint64_t matching = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  const fs::path dir = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / "rpc_loans_bench";
  must(matching > 0 && loans >= matching, "loans >= matching > 0");
  fs::remove_all(dir);

  auto opened = state::StateDb::open(dir);
  must(opened.has_value(), "open");
  std::shared_ptr<state::StateDb> db(std::move(*opened));
  const std::string wallet = "Wmine" + std::string(39, 'x');
  std::printf("building %llu loans and %llu friendly loans, %llu of each the wallet's...\n",
              static_cast<unsigned long long>(loans), static_cast<unsigned long long>(loans),
              static_cast<unsigned long long>(matching));
  build(*db, loans, matching, wallet);

  auto server = std::make_shared<rpc::RpcServer>();
  server->db = db;
  const rpc::MethodRegistry reg = rpc::build_registry();
  const std::string params = "[\"" + wallet + "\"]";

  struct Pair {
    const char* method;
    state::Tree tree;
    Figure listing, bare;
    std::size_t answer_bytes = 0;
  };
  Pair pairs[] = {{"tesmir_getLoansByWallet", state::Tree::loans, {}, {}},
                  {"tesmir_getFriendlyLoansByWallet", state::Tree::friendly_loans, {}, {}}};
  for (Pair& p : pairs) {
    const rpc::RegisteredMethod* m = reg.find(p.method);
    must(m != nullptr, p.method);
    // One untimed walk first, so that the store's block cache is filled before any figure.
    must(bare_walk(*db, p.tree) == loans, "warm-up walk");
    for (int r = 0; r < rounds; ++r) {
      measure(p.bare, [&] { must(bare_walk(*db, p.tree) == loans, "every row an object"); });
      measure(p.listing, [&] {
        const auto answer = rpc::call_blocking(server, *m, "1", params);
        must(answer.text.find("\"error\"") == std::string::npos, "listing answered");
        p.answer_bytes = answer.text.size();
      });
    }
  }
  std::printf("%-34s %12s %12s %8s %14s %14s %12s\n", "method", "listing ms", "bare ms", "ratio", "listing MiB",
              "bare MiB", "answer B");
  for (const Pair& p : pairs)
    std::printf("%-34s %12.1f %12.1f %8.3f %14.3f %14.3f %12zu\n", p.method, p.listing.best_ms, p.bare.best_ms,
                p.listing.best_ms / p.bare.best_ms, p.listing.peak_mib, p.bare.peak_mib, p.answer_bytes);
  db.reset();
  fs::remove_all(dir);
  return 0;
}
