// Whole-process tests of a node whose disk fills or whose store stops taking writes: what it
// acknowledged is applied once the disk answers, by the process that met the fault, to the state
// of a twin that met none; what it could not take is refused with the disk's text; it never
// stops on the store library's assertion, and a stop while the disk is full is clean.
#include "node/store_fault_pair.hpp"

#include <sys/mount.h>
#include <sys/statvfs.h>

namespace tesmir::node::test {
namespace acknowledged_kept_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fault_pair::DiskFault;
using fault_pair::DiskFaultPair;
using fault_pair::PairNode;
using SteadyClock = std::chrono::steady_clock;

std::string id_answer(const SignedTransfer& t) { return R"({"jsonrpc":"2.0","id":1,"result":")" + t.id + R"("})"; }

class AcknowledgedKeptStoreReopen : public DiskFaultPair {
 protected:
  bool all_applied(PairNode& n, const std::vector<SignedTransfer>& txs, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (!n.applied(txs[i])) return false;
    return true;
  }
};

// A read fault met by the store's own work: the compaction the store runs after its open fails a
// read of a table file, and the store holds a background error that it refuses every resume for
// ("Fatal/Unrecoverable"). The fault stands from the start on the store library's own threads, so
// that the compaction meets it while the node's own reads are answered: the transfers B relays
// reach A's apply path, which keeps them while the store takes no writes. A opens its store again
// in place whenever its disk answers the node (here at once, and again after each stop its work
// meets): every transfer is applied by the process that met the fault, within 10 s of the disk
// answering whole, to B's roots.
TEST_F(AcknowledgedKeptStoreReopen, AReadFaultTheStoresCompactionMeetsAfterItsOpenHealsByAReopenOnceTheDiskAnswers) {
  constexpr std::size_t kRelayed = 3;
  const auto& txs = chain(kRelayed);
  ASSERT_GE(txs.size(), kRelayed);
  fail_store();
  start_pair(DiskFault{fault_file(), "rocksdb:*"});
  const pid_t pid = a().child->pid();
  // The premise: the store stopped taking writes after the fault, said by the node.
  ASSERT_TRUE(pump_until([&] { return a().child->out.find("where=store") != std::string::npos; }, 30s))
      << a().child->out;
  const std::size_t mark = a().child->out.size();
  for (std::size_t i = 0; i < kRelayed; ++i) {
    EXPECT_EQ(b().send(txs[i]), id_answer(txs[i]));
    EXPECT_TRUE(pump_until([&] { return b().applied(txs[i]); }, 60s)) << txs[i].id;
  }
  pump_until([] { return false; }, 2s);
  heal_store();
  const auto cleared = SteadyClock::now();
  EXPECT_TRUE(pump_until([&] { return all_applied(a(), txs, 0, kRelayed); }, 10s)) << a().child->out.substr(mark);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - cleared).count();
  const std::string out = a().child->out.substr(mark);
  std::printf("all %zu applied on A %.1f s after the disk answered\n", kRelayed, secs);
  EXPECT_GE(tesmir::node::test::lines_with(a().child->out, "store opened again in place after it stopped taking writes")
                .size(),
            1u)
      << out;
  EXPECT_EQ(tesmir::node::test::lines_with(out, "transaction rejected").size(), 0u) << out;
  EXPECT_EQ(a().child->pid(), pid);
  EXPECT_FALSE(a().child->exited()) << a().child->end_text();
  const std::string health = a().call("tesmir_getNodeHealth");
  EXPECT_NE(health.find(R"("failing":false)"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("restart_needed":"")"), std::string::npos) << health;
  EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

}  // namespace
}  // namespace acknowledged_kept_test
}  // namespace tesmir::node::test
