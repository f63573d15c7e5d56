// Whole-process tests of a node whose disk fills or whose store stops taking writes: what it
// acknowledged is applied once the disk answers, by the process that met the fault, to the state
// of a twin that met none; what it could not take is refused with the disk's text; it never
// stops on the store library's assertion, and a stop while the disk is full is clean.
#include "node/store_fault_pair.hpp"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace tesmir::node::test {
namespace acknowledged_kept_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fault_pair::DiskFault;
using fault_pair::DiskFaultPair;
using fault_pair::PairNode;
using fault_pair::PairFixture;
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

// A filesystem of 48 MiB mounted for the test (a memory one: its free space is the test's alone),
// holding node A's data directory; skipped where the test may not mount one.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = ::mount("tesmir-small-disk", at_.c_str(), "tmpfs", 0, "size=48m,mode=0700") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return at_; }
  std::uint64_t free_bytes() const {
    struct statvfs v {};
    return ::statvfs(at_.c_str(), &v) == 0 ? static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize : 0;
  }
  // Another process's file takes every byte left; removed, it gives them back.
  void fill() {
    std::FILE* f = std::fopen((at_ / "filler").c_str(), "ab");
    if (!f) return;
    std::setvbuf(f, nullptr, _IONBF, 0);
    for (std::size_t chunk : {std::size_t(1) << 20, std::size_t(4096), std::size_t(512)}) {
      const std::string bytes(chunk, 'x');
      while (std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size()) {
      }
      std::clearerr(f);
    }
    std::fclose(f);
  }
  void free_up() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

class AcknowledgedKeptFullDisk : public DiskFaultPair {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << "no filesystem of its own can be mounted here: " << disk_.why();
  }
  // The nodes stop before their disk goes.
  void TearDown() override {
    PairFixture::TearDown();
    relay_.reset();
    nodes_.clear();
  }
  void start_on_small_disk(std::map<std::string, std::string> env = {}) {
    start_pair(ASetup{std::nullopt, std::nullopt, disk_.path() / "a", std::move(env)});
  }
  std::string health() { return a().call("tesmir_getNodeHealth"); }
  // A's answer as it comes: the disk's refusal is one a wallet may try again, which the
  // pair's own send waits out.
  std::string send_once(const SignedTransfer& t) {
    return rpc_post(a().rpc_port, R"({"jsonrpc":"2.0","id":1,"method":"tesmir_sendTransaction","params":[")" + t.hex +
                                      R"(",")" + fault_pair::kRelayToken + R"("]})");
  }
  SmallDisk disk_{tmp.path / "small-disk"};
};

constexpr std::string_view kDiskFullAnswer = R"("message":"the node's disk is full: 0 MiB free")";

// The data directory's filesystem filled to its last byte five times by another process, with the
// node's default floor (8 MiB on 48): each time submissions are refused with the disk's text, the
// vertices B relays meanwhile are kept, the health says the disk is full and how much is free, one
// line begins it; once the filler is removed the same process applies all it kept, one line ends
// it, and it holds B's state. Never an abort, never a restart.
TEST_F(AcknowledgedKeptFullDisk, AFilesystemFilledToItsLastByteFiveTimesRefusesSubmissionsAndGoesOnOnceFreed) {
  constexpr std::size_t kCycles = 5;
  const auto& txs = chain(1 + 2 * kCycles);
  ASSERT_GE(txs.size(), 1 + 2 * kCycles);
  start_on_small_disk();
  const pid_t pid = a().child->pid();
  ASSERT_NE(a().child->out.find("disk floor set mib=8 from=default"), std::string::npos) << a().child->out;
  // Before: taken and applied as ever.
  send_to_a(txs[0]);
  std::size_t refused = 0, kept_applied = 0;
  std::vector<double> healed;
  for (std::size_t c = 0; c < kCycles; ++c) {
    const SignedTransfer& own = txs[1 + 2 * c];
    const SignedTransfer& relayed = txs[2 + 2 * c];
    disk_.fill();
    ASSERT_LT(disk_.free_bytes(), std::uint64_t(1) << 20);
    // The node sees the disk within a look or two (one may have caught the filler midway); what it
    // is then sent is refused.
    ASSERT_TRUE(pump_until([&] { return health().find(R"("disk_full":true,)") != std::string::npos &&
                                        health().find("FULL: 0 MiB free") != std::string::npos; },
                           10s))
        << health();
    const std::string h = health();
    expect_no_path(h);
    EXPECT_NE(h.find("the disk of the state store is FULL: 0 MiB free, below its floor of 8 MiB"), std::string::npos)
        << h;
    const std::string answer = send_once(own);
    EXPECT_NE(answer.find(kDiskFullAnswer), std::string::npos) << answer;
    refused += answer.find(kDiskFullAnswer) != std::string::npos ? 1 : 0;
    // B applies its own and relays it: A keeps it while its disk is full.
    EXPECT_EQ(b().send(own), id_answer(own));
    EXPECT_TRUE(pump_until([&] { return b().applied(own); }, 60s));
    EXPECT_EQ(b().send(relayed), id_answer(relayed));
    EXPECT_TRUE(pump_until([&] { return b().applied(relayed); }, 60s));
    pump_until([] { return false; }, 1s);
    EXPECT_FALSE(a().applied(relayed));
    disk_.free_up();
    const auto freed = SteadyClock::now();
    EXPECT_TRUE(pump_until([&] { return a().applied(own) && a().applied(relayed); }, 60s)) << a().child->out;
    kept_applied += a().applied(own) && a().applied(relayed) ? 2 : 0;
    healed.push_back(std::chrono::duration<double>(SteadyClock::now() - freed).count());
    ASSERT_TRUE(pump_until([&] { return health().find(R"("disk_full":false)") != std::string::npos; }, 10s));
  }
  const std::string out = a().child->out;
  const std::size_t begun = count_of("this node's disk is full");
  const std::size_t ended = count_of("this node's disk has room again");
  std::printf("%zu fills to 0 of a 48 MiB filesystem: %zu of %zu submissions refused with the disk's text, %zu of %zu "
              "kept applied, %zu begin and %zu end lines; applied",
              kCycles, refused, kCycles, kept_applied, 2 * kCycles, begun, ended);
  for (double s : healed) std::printf(" %.1f", s);
  std::printf(" s after each was freed\n");
  EXPECT_EQ(begun, kCycles) << out;
  EXPECT_EQ(ended, kCycles) << out;
  EXPECT_EQ(tesmir::node::test::lines_with(out, "transaction rejected").size(), 0u) << out;
  EXPECT_EQ(a().child->pid(), pid);
  EXPECT_FALSE(a().child->exited()) << a().child->end_text() << a().child->err;
  EXPECT_NE(health().find(R"("failing":false)"), std::string::npos) << health();
  EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

// With no floor watched (the operator's 0), the store itself meets the full disk: a write fails
// with ENOSPC (once the room its log set aside is used up: B's transfers come until one does), the
// transaction is kept, and the store, stopped, is opened again in place once the disk has room, by
// the process that met it; never the library's resume, which stops the process on its assertion.
TEST_F(AcknowledgedKeptFullDisk, AStoreThatMeetsTheFullDiskItselfIsOpenedAgainInPlaceOnceItHasRoom) {
  constexpr std::size_t kMost = 10;
  const auto& txs = chain(kMost);
  ASSERT_GE(txs.size(), kMost);
  start_on_small_disk({{"TESMIR_DISK_FLOOR_MIB", "0"}});
  const pid_t pid = a().child->pid();
  disk_.fill();
  std::size_t sent = 0;
  while (sent < kMost && count_of("this node's store is failing") == 0) {
    EXPECT_EQ(b().send(txs[sent]), id_answer(txs[sent]));
    EXPECT_TRUE(pump_until([&] { return b().applied(txs[sent]); }, 60s));
    ++sent;
    pump_until([&] { return count_of("this node's store is failing") > 0; }, 1s);
  }
  // The premise: the store stopped taking writes when its disk refused one.
  ASSERT_GT(count_of("this node's store is failing"), 0u) << a().child->out;
  EXPECT_FALSE(a().applied(txs[sent - 1]));
  disk_.free_up();
  EXPECT_TRUE(pump_until(
      [&] {
        for (std::size_t i = 0; i < sent; ++i)
          if (!a().applied(txs[i])) return false;
        return true;
      },
      60s))
      << a().child->out;
  const std::size_t reopened = count_of("store opened again in place after it stopped taking writes");
  std::printf("store met ENOSPC on a 48 MiB filesystem filled to 0 at transfer %zu: %zu reopen, all applied\n", sent,
              reopened);
  EXPECT_GE(reopened, 1u) << a().child->out;
  EXPECT_EQ(a().child->pid(), pid);
  EXPECT_FALSE(a().child->exited()) << a().child->end_text() << a().child->err;
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

// A stop while the disk is filled to its last byte, with vertices kept: the node lets go of the
// room it holds for its last write, writes them to the kept file and exits 0; started again once
// the disk has room, it applies them, its peer gone.
TEST_F(AcknowledgedKeptFullDisk, AStopWhileTheDiskHasNoByteLeftWritesWhatIsKeptAndExitsZero) {
  constexpr std::size_t kRelayed = 3;
  const auto& txs = chain(kRelayed);
  ASSERT_GE(txs.size(), kRelayed);
  start_on_small_disk();
  ASSERT_TRUE(fs::exists(a().data / "disk-reserve.bin"));
  disk_.fill();
  ASSERT_TRUE(pump_until([&] { return health().find(R"("disk_full":true)") != std::string::npos; }, 10s));
  for (std::size_t i = 0; i < kRelayed; ++i) {
    EXPECT_EQ(b().send(txs[i]), id_answer(txs[i]));
    EXPECT_TRUE(pump_until([&] { return b().applied(txs[i]); }, 60s)) << txs[i].id;
  }
  // The premise: A refused the first at its store while the disk is full, and keeps it (the
  // others, each on the one before, wait for it among the held vertices).
  const auto refused = [&] {
    const std::string h = health();
    const auto at = h.find(R"("refused":)");
    return at == std::string::npos ? 0ul : std::strtoul(h.c_str() + at + std::strlen(R"("refused":)"), nullptr, 10);
  };
  ASSERT_TRUE(pump_until([&] { return refused() >= 1; }, 60s)) << health();
  ASSERT_LT(disk_.free_bytes(), std::uint64_t(1) << 20);
  relay_.reset();
  a().child->signal(SIGTERM);
  EXPECT_EQ(a().child->wait(60s), 0) << a().child->end_text() << a().child->out << a().child->err;
  const std::string stopped = a().child->out;
  const std::string said = log_field(stopped, "stopping with transactions kept for a failure of the store", "kept");
  ASSERT_FALSE(said.empty()) << stopped;
  const std::size_t kept = std::stoul(said);
  EXPECT_GE(kept, 1u) << stopped;
  EXPECT_LE(kept, kRelayed) << stopped;
  EXPECT_TRUE(fs::exists(a().data / "kept-transactions.bin"));
  EXPECT_EQ(tesmir::node::test::lines_with(stopped, "Assertion").size(), 0u) << a().child->err;

  disk_.free_up();
  nodes_[0].reset();
  nodes_[0] = std::make_unique<PairNode>(disk_.path() / "a");
  ASSERT_TRUE(a().ready()) << a().child->out << a().child->err;
  EXPECT_TRUE(pump_until(
      [&] {
        for (std::size_t i = 0; i < kept; ++i)
          if (!a().applied(txs[i])) return false;
        return true;
      },
      60s))
      << a().child->out;
  std::printf("stop at 0 bytes free: exit 0, %zu kept written and applied at the next start\n", kept);
  if (kept == kRelayed) {
    EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
  }
}

// A read fault met by the store's own work: the compaction the store runs after its open fails a
// read of a table file, and the store holds a background error that it refuses every resume for
// ("Fatal/Unrecoverable"). The fault stands from the start on the store library's own threads, so
// that the compaction meets it while the node's own reads are answered: the transfers B relays
// reach A's apply path, which keeps them while the store takes no writes. A opens its store again
// in place whenever its disk answers the node (here at once, and again after each stop its work
// meets): every transfer is applied by the process that met the fault (the time after the disk
// answered is printed), to B's roots.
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
  EXPECT_TRUE(pump_until([&] { return all_applied(a(), txs, 0, kRelayed); }, 60s)) << a().child->out.substr(mark);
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
  // The store's work may have met the fault once more before it cleared (the transfers can all
  // be applied by then): the reopen that follows ends that stop too.
  std::string health;
  EXPECT_TRUE(pump_until(
      [&] {
        health = a().call("tesmir_getNodeHealth");
        return health.find(R"("failing":false)") != std::string::npos;
      },
      60s))
      << health << a().child->out.substr(mark);
  EXPECT_NE(health.find(R"("restart_needed":"")"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("supply_halt_latched":false)"), std::string::npos) << health;
  EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

}  // namespace
}  // namespace acknowledged_kept_test
}  // namespace tesmir::node::test
