// Backfill: the cost of one back-fill answer (plan_backfill) on a chain of 1,000 vertices and on
// one of 100,000, for requesters that know nothing, are one vertex behind, or are far behind
// (they hold the first 500 vertices), answered through the index of vertices by depth and, in
// the same run, by the walk down alone (the answer as it was before the index: what a store
// without the index still gets). Mean time per answer and the vertex reads it made; the figure
// that matters is each row's ratio of the long chain to the short one, the median of rounds
// taken in turn.
//
//   backfill_bench [dir]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dag/vertex.hpp"
#include "node/backfill.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/stores/vertex_depths.hpp"

namespace {

using namespace tesmir;
using SteadyClock = std::chrono::steady_clock;

TxId numbered(std::uint32_t n) {
  TxId t;
  t.bytes.fill(0x3C);
  // The high bytes scrambled, so that key order is not depth order.
  const std::uint32_t k = n * 2654435761u;
  for (int i = 0; i < 4; ++i) t.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(k >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) t.bytes[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return t;
}

// A chain of `n` vertices, each with a signature of 1 KiB, the last the one tip.
bool grow_chain(state::StateDb& db, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) {
    Transaction tx;
    tx.tx_id = numbered(i);
    if (i > 0) tx.parents = {numbered(i - 1)};
    tx.timestamp = 1789040036 + static_cast<Timestamp>(i);
    tx.signatures.push_back(TaggedSignature{1, {}, Bytes(1024, static_cast<std::uint8_t>(i))});
    if (!db.put_vertex(dag::applied_vertex(std::move(tx), i, 1789040036 + static_cast<Timestamp>(i), Bytes32{},
                                           std::nullopt)))
      return false;
  }
  return static_cast<bool>(db.add_dag_tip(numbered(n - 1)));
}

struct Figure {
  double us = 0;
  double reads = 0;
  std::uint64_t total = 0;
  std::uint64_t window = 0;
};

// Mean over enough answers to fill a tenth of a second (at least three).
Figure measure(state::StateDb& db, const std::vector<TxId>& known) {
  auto reads = std::make_shared<std::uint64_t>(0);
  db.set_store_fault(state::StoreFault{{}, [reads](state::Tree t, state::ByteView) -> std::optional<std::string> {
    if (t == state::Tree::vertices) ++*reads;
    return std::nullopt;
  }});
  Figure f;
  int runs = 0;
  const auto start = SteadyClock::now();
  while (runs < 3 || SteadyClock::now() - start < std::chrono::milliseconds(100)) {
    auto a = node::plan_backfill(db, known);
    if (!a) {
      std::fprintf(stderr, "answer failed: %s\n", a.error().message().c_str());
      break;
    }
    f.total = a->total;
    f.window = a->window;
    ++runs;
  }
  db.set_store_fault({});
  f.us = std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count() / runs;
  f.reads = static_cast<double>(*reads) / runs;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "tesmir-backfill-bench";
  const std::vector<std::uint32_t> lengths = {1'000, 100'000};
  struct Shape {
    const char* name;
    std::function<std::vector<TxId>(std::uint32_t)> known;
  };
  const std::vector<Shape> shapes = {
      {"knows nothing", [](std::uint32_t) { return std::vector<TxId>{}; }},
      {"one vertex behind", [](std::uint32_t n) { return std::vector<TxId>{numbered(n - 2)}; }},
      {"holds the first 500", [](std::uint32_t) { return std::vector<TxId>{numbered(499)}; }},
  };
  std::vector<std::unique_ptr<state::StateDb>> stores;
  for (std::uint32_t n : lengths) {
    const auto path = dir / ("chain-" + std::to_string(n));
    const bool fresh = !std::filesystem::exists(path / "chain-ready");
    if (fresh) std::filesystem::remove_all(path);
    auto opened = state::StateDb::open(path);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      return 1;
    }
    stores.push_back(std::move(*opened));
    if (fresh) {
      const auto t0 = SteadyClock::now();
      if (!grow_chain(*stores.back(), n) || !stores.back()->flush()) return 1;
      std::ofstream(path / "chain-ready") << n << "\n";
      std::printf("grew a chain of %u vertices in %.1f s\n", n,
                  std::chrono::duration<double>(SteadyClock::now() - t0).count());
    }
    if (!state::ensure_vertex_depths(*stores.back())) return 1;
  }
  // Rounds in turn, the short chain then the long one, so that the ratio of each round pairs
  // two figures taken on the same machine moment; the medians are printed.
  constexpr int kRounds = 9;
  std::printf("%-20s %-11s %8s %8s %7s %8s %11s %11s %9s\n", "requester", "answered by", "chain", "total", "window",
              "reads", "us/answer", "long/short", "spread");
  for (const char* mode : {"index", "walk alone"}) {
    const bool walk = std::string(mode) == "walk alone";
    // The answer as a store without the index gets it (the answer before the index): the walk
    // down alone, which is what an unbuilt index leaves.
    std::vector<Bytes> marks;
    for (auto& db : stores) {
      auto mark = db->get(state::Tree::vertex_depths, state::ByteView{});
      if (!mark || !*mark) return 1;
      marks.push_back(**mark);
      if (walk && !state::raw_store(*db).remove(state::Tree::vertex_depths, state::ByteView{})) return 1;
    }
    for (const Shape& s : shapes) {
      std::vector<std::vector<double>> us(lengths.size());
      std::vector<double> ratios;
      std::vector<Figure> last(lengths.size());
      for (int r = 0; r < kRounds; ++r) {
        for (std::size_t i = 0; i < lengths.size(); ++i) {
          last[i] = measure(*stores[i], s.known(lengths[i]));
          us[i].push_back(last[i].us);
        }
        ratios.push_back(us.back().back() / us.front().back());
      }
      for (std::size_t i = 0; i < lengths.size(); ++i) {
        const bool longest = i + 1 == lengths.size();
        const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("%-20s %-11s %8u %8llu %7llu %8.0f %11.1f", s.name, mode, lengths[i],
                    static_cast<unsigned long long>(last[i].total), static_cast<unsigned long long>(last[i].window),
                    last[i].reads, median(us[i]));
        if (longest) std::printf(" %10.2fx %4.2f-%.2f\n", median(ratios), *lo, *hi);
        else std::printf("\n");
      }
    }
    if (walk)
      for (std::size_t i = 0; i < stores.size(); ++i)
        if (!state::raw_store(*stores[i]).insert(state::Tree::vertex_depths, state::ByteView{}, marks[i])) return 1;
  }
  return 0;
}
