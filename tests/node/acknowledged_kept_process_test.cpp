// Whole-process tests of what a node acknowledged while its store failed. Ten transfers
// acknowledged during a standing fault of the apply loop's reads are kept, and survive a SIGKILL
// at any point (after a SIGTERM, during the fault, during a start whose take-up meets the fault
// again) to be applied at the next start; a kept file cut short applies what it holds whole; a
// peer replaying stored vertices during a fault does not push out a wallet's transaction; what
// the apply refuses is answered with its reason, and what the rate window would refuse is
// refused at submission. Every node is the real binary near genesis, on 127.0.0.1; the fault
// library of the project fails its reads while the test's control file exists.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "node/crowd_node.hpp"
#include "node/dev_transfer.hpp"
#include "node/kept_file_view.hpp"
#include "node/process.hpp"
#include "node/sealed_chain.hpp"
#include "p2p/hostile_peer.hpp"

namespace tesmir::node::test {
namespace acknowledged_kept_process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kEra = SealedChain::kEra;
const std::string kToken = "acknowledged-kept-token";

// A node on a data directory of the test's, its wall clock where the sealed chain's transfers
// are taken. While `fault` exists the reads of its store's table files on the apply loop's
// thread (the main one, which bears the executable's name) fail; RPC, on threads of their own,
// is served. `armed`: the fault waits for the kept file to be opened, which a start does first
// of all once it is ready, so that the take-up of what it kept meets it.
struct KeptNode {
  fs::path data;
  std::unique_ptr<CrowdNode> node;

  KeptNode(fs::path dir, const fs::path& fault, bool armed = false, std::int64_t clock = kEra + 90)
      : data(std::move(dir)) {
    std::map<std::string, std::string> env{
        {"TESMIR_RPC_AUTH_TOKEN", kToken},
        {"LD_PRELOAD", wallclock_shift_library() + ":" + std::string(TESMIR_BINARY_DIR) + "/tools/libtesmir_store_fault.so"},
        {"TESMIR_STORE_FAULT_FILE", fault.string()},
        {"TESMIR_STORE_FAULT_THREADS", "tesmir-node"}};
    if (armed) env.emplace("TESMIR_STORE_FAULT_ARM_ON_OPEN", "kept-transactions.bin");
    node = std::make_unique<CrowdNode>("acknowledged-kept", std::move(env), data, std::vector<std::string>{}, false,
                                       clock);
  }
  Child& child() { return *node->child; }
  bool ready() { return node->ready(); }
  std::string call(const std::string& method, const std::string& params = "[]") {
    return rpc_read(node->rpc_port,
                    R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  std::string send(const SignedTransfer& t) {
    return call("tesmir_sendTransaction", R"([")" + t.hex + R"(",")" + kToken + R"("])");
  }
  std::string status(const SignedTransfer& t) { return call("tesmir_getTransactionStatus", R"([")" + t.id + R"("])"); }
  bool applied(const SignedTransfer& t) { return child().out.find("applied transaction tx_id=" + t.id) != std::string::npos; }
  fs::path kept_file() const { return data / "kept-transactions.bin"; }
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = SteadyClock::now() + limit;
    while (!done()) {
      if (SteadyClock::now() >= end || child().exited()) return done();
      child().pump(20);
    }
    return true;
  }
  void kill() {
    child().signal(SIGKILL);
    child().wait(30s);
  }
  // Whether the kept file holds every one of `txs` (read as a start would).
  bool keeps(const std::vector<SignedTransfer>& txs, std::size_t n) {
    const auto ids = ids_kept_in(kept_file());
    const std::set<TxId> held(ids.begin(), ids.end());
    for (std::size_t i = 0; i < n; ++i)
      if (!held.contains(txs[i].tx.tx_id)) return false;
    return true;
  }
};

std::string accepted_answer(const SignedTransfer& t) { return R"({"jsonrpc":"2.0","id":1,"result":")" + t.id + R"("})"; }

class KeptProcess : public ::testing::Test {
 protected:
  TempDir tmp{std::string("acknowledged-kept-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  fs::path fault = tmp.path / "store-fails";

  static void TearDownTestSuite() { seal_.reset(); }
  static const std::vector<SignedTransfer>& chain(std::size_t count) {
    if (seal_ && seal_->transfers.size() >= count) return seal_->transfers;
    seal_.reset();
    seal_ = std::make_unique<SealedChain>(count, "acknowledged-kept-sealed");
    return seal_->transfers;
  }
  // The sealed store, with the ten transfers every test here may send signed on it.
  static const fs::path& sealed() {
    chain(10);
    return seal_->sealed;
  }
  fs::path copy_of_seal(const std::string& name) {
    const fs::path to = tmp.path / name;
    fs::remove_all(to);
    fs::copy(sealed(), to, fs::copy_options::recursive);
    return to;
  }
  void fail_store() { std::ofstream(fault) << "EIO\n"; }
  void heal_store() { fs::remove(fault); }

  // Ten transfers sent to a node whose apply loop's reads fail: each acknowledged, and then
  // seen in the kept file (the premise of what follows). The node, running, fault standing.
  std::unique_ptr<KeptNode> keep_ten(const fs::path& data) {
    const auto& txs = chain(10);
    auto a = std::make_unique<KeptNode>(data, fault);
    EXPECT_TRUE(a->ready()) << a->child().out << a->child().err;
    fail_store();
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(a->send(txs[i]), accepted_answer(txs[i]));
    EXPECT_TRUE(a->until([&] { return a->keeps(txs, 10); }, 60s)) << a->child().out;
    for (std::size_t i = 0; i < 10; ++i) EXPECT_FALSE(a->applied(txs[i]));
    return a;
  }
  // A start without the fault on `data`: how many of the ten it applies.
  std::size_t applied_at_next_start(const fs::path& data) {
    const auto& txs = chain(10);
    heal_store();
    KeptNode b(data, fault);
    EXPECT_TRUE(b.ready()) << b.child().out << b.child().err;
    const auto all = [&] {
      for (std::size_t i = 0; i < 10; ++i)
        if (!b.applied(txs[i])) return false;
      return true;
    };
    b.until(all, 60s);
    std::size_t n = 0;
    for (std::size_t i = 0; i < 10; ++i) n += b.applied(txs[i]) ? 1 : 0;
    if (n == 10) {
      EXPECT_NE(b.status(txs[9]).find(R"("status":"applied")"), std::string::npos);
    }
    return n;
  }

  static inline std::unique_ptr<SealedChain> seal_;
};

class AcknowledgedKeptKillProcess : public KeptProcess {};

// The kill lands 0, 10, 30 and 100 ms after a SIGTERM (the stop tries the kept ones again, meets
// the fault and syncs the file), at random points while the fault stands, and during a start
// whose take-up meets the fault again (it keeps them, and their records, until they apply).
TEST_F(AcknowledgedKeptKillProcess, TenAcknowledgedDuringAStandingFaultAreAppliedAfterAKillAtAnyPoint) {
  enum class When { after_sigterm, during_fault, during_take_up };
  std::mt19937 rng(std::random_device{}());
  const struct {
    std::string name;
    When when;
    int ms;
  } rows[] = {
      {"0 ms after SIGTERM", When::after_sigterm, 0},
      {"10 ms after SIGTERM", When::after_sigterm, 10},
      {"30 ms after SIGTERM", When::after_sigterm, 30},
      {"100 ms after SIGTERM", When::after_sigterm, 100},
      {"during the fault, early", When::during_fault, static_cast<int>(rng() % 300)},
      {"during the fault, later", When::during_fault, 300 + static_cast<int>(rng() % 2'700)},
      {"during a take-up that meets the fault", When::during_take_up, 0},
  };
  int row_index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " (" + std::to_string(row.ms) + " ms)");
    const fs::path data = copy_of_seal("row-" + std::to_string(row_index++));
    auto a = keep_ten(data);
    if (HasFatalFailure()) return;
    if (row.when == When::after_sigterm) a->child().signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(row.ms));
    a->kill();
    if (row.when == When::during_take_up) {
      // Started with the fault still there: it stands from the take-up's first step on.
      KeptNode again(data, fault, true);
      ASSERT_TRUE(again.ready()) << again.child().out << again.child().err;
      ASSERT_TRUE(again.until(
          [&] { return again.child().out.find("queued again the transactions a stop left kept") != std::string::npos; },
          60s))
          << again.child().out;
      const std::string still = log_field(again.child().out, "queued again the transactions a stop left kept", "still_kept");
      EXPECT_EQ(still, "10") << again.child().out;
      again.kill();
    }
    const std::size_t n = applied_at_next_start(data);
    std::printf("%s (%d ms): %zu of 10 acknowledged applied at the next start\n", row.name.c_str(), row.ms, n);
    EXPECT_EQ(n, 10u);
  }
}

class AcknowledgedKeptFileProcess : public KeptProcess {};

// The kept file cut in the middle of its seventh record (what a disk that lost the end of a
// write leaves): the next start applies the six written whole before it, sets the rest aside
// with a line, and starts.
TEST_F(AcknowledgedKeptFileProcess, AKeptFileCutShortAppliesTheRecordsWrittenWholeBeforeTheCut) {
  const auto& txs = chain(10);
  const fs::path data = copy_of_seal("cut");
  {
    auto a = keep_ten(data);
    ASSERT_FALSE(HasFatalFailure());
    a->kill();
  }
  const KeptFileRead read = read_kept_file_at(data / "kept-transactions.bin");
  ASSERT_EQ(read.kept.size(), 10u);
  ASSERT_EQ(read.kept[6].tx.tx_id, txs[6].tx.tx_id);
  fs::resize_file(data / "kept-transactions.bin", read.kept[6].offset + read.kept[6].length / 2);
  heal_store();
  KeptNode b(data, fault);
  ASSERT_TRUE(b.ready()) << b.child().out << b.child().err;
  EXPECT_TRUE(b.until([&] { return b.child().out.find("queued again the transactions a stop left kept") != std::string::npos; },
                      60s))
      << b.child().out;
  EXPECT_TRUE(b.until([&] { return b.applied(txs[5]); }, 60s)) << b.child().out;
  b.child().pump_for(1'000);
  std::size_t n = 0;
  for (std::size_t i = 0; i < 10; ++i) n += b.applied(txs[i]) ? 1 : 0;
  std::printf("the kept file cut inside its 7th record: %zu of 10 applied\n", n);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(b.applied(txs[i])) << i;
  for (std::size_t i = 6; i < 10; ++i) EXPECT_FALSE(b.applied(txs[i])) << i;
  EXPECT_NE(b.child().out.find("is damaged: the records written whole before the damage are queued again"),
            std::string::npos)
      << b.child().out;
  EXPECT_TRUE(fs::exists(data / "kept-transactions.bin.unreadable"));
  EXPECT_TRUE(ids_kept_in(data / "kept-transactions.bin").empty());
}

class AcknowledgedKeptReplayProcess : public KeptProcess {};

// A peer replays the hundred vertices the node stores every 6 s (past the gossip layer's 5 s
// memory of what it saw) while the node's apply loop cannot read its store; a wallet's new
// transfer sent once more copies than the kept queue's bound have come is acknowledged, kept
// (no copy is) and applied within 10 s of the fault's end. The node starts on a store that
// already holds the hundred, so that what the fault meets is its disk, not what its caches
// hold. The hundred are applied to that store by the test as it signs them, dated the chain's
// target spacing apart so that each is mined at the floor's difficulty: the row's work is the
// fault's rounds, which wait on the clock, not mining that waits on the machine.
TEST_F(AcknowledgedKeptReplayProcess, AWalletsTransferSentWhileAPeerReplaysStoredVerticesIsAppliedAfterTheFault) {
  constexpr std::size_t kStored = 100;
  constexpr Timestamp kSpacing = 10;
  const SealedChain seal(0, "acknowledged-kept-replay-sealed");
  const fs::path data = tmp.path / "replayed";
  const std::vector<SignedTransfer> txs = sign_rotating_chain(seal.sealed, data, kStored, kEra + 40, kSpacing);
  ASSERT_EQ(txs.size(), kStored);
  const Timestamp last = kEra + 40 + static_cast<Timestamp>(kStored - 1) * kSpacing;
  // The wallet's transfer, on the hundred's tip, from the sender whose turn comes next.
  SignedTransfer honest;
  {
    Opened o = open(data);
    ASSERT_TRUE(o.engine);
    ASSERT_GE(o.keys.size(), 2u);
    const auto& from = o.keys[kStored % o.keys.size()];
    const auto& to = o.keys[(kStored + 1) % o.keys.size()];
    ASSERT_EQ(o.db->get_dag_tips().value(), std::vector<TxId>{txs.back().tx.tx_id});
    honest.tx = sign_actions_on(*o.db, *o.engine, from, {engine::testing::transfer(to.id, 12'345)}, last + kSpacing);
    honest.hex = hex_of(honest.tx);
    honest.id = crypto::hex_encode(honest.tx.tx_id.bytes);
  }
  // The node's clock as the other rows have it: a minute past its newest stored vertex.
  KeptNode a(data, fault, false, last + 60);
  ASSERT_TRUE(a.ready()) << a.child().out << a.child().err;
  // The premise: the hundred are the node's own stored vertices.
  for (const SignedTransfer* t : {&txs.front(), &txs.back()})
    ASSERT_NE(a.status(*t).find(R"("status":"applied")"), std::string::npos) << a.status(*t);
  p2p::hostile::HostileClient peer(a.node->names);
  ASSERT_TRUE(peer.connect(a.node->address()));
  ASSERT_TRUE(peer.open_gossip(*a.node->id));
  std::vector<Bytes> stored;
  for (std::size_t i = 0; i < kStored; ++i)
    stored.push_back(p2p::encode_message(p2p::NewVertex{encode_transaction_wire(txs[i].tx)}));
  // One round: each stored vertex once (the first round opens with the subscription).
  auto sub = peer.subscribe_frame();
  const auto round = [&] {
    std::size_t next = 0;
    return peer.write_frames(
        [&]() -> std::optional<std::vector<std::uint8_t>> {
          if (!sub.empty()) return std::exchange(sub, {});
          if (next >= stored.size()) return std::nullopt;
          return peer.message_frame(stored[next++]);
        },
        SteadyClock::now() + 5s);
  };

  const std::size_t mark = a.child().out.size();
  fail_store();
  const auto began = SteadyClock::now();
  std::size_t replayed = 0;
  constexpr int kRounds = 13;
  constexpr int kHonestAfter = 11;  // rounds: 1,100 copies, more than the queue's bound of 1,024
  for (int r = 0; r < kRounds; ++r) {
    a.until([&] { return SteadyClock::now() - began >= std::chrono::seconds(6 * r); }, 20s);
    replayed += round() - (r == 0 ? 1 : 0);
    if (r + 1 == kHonestAfter) {
      EXPECT_EQ(a.send(honest), accepted_answer(honest));
    }
  }
  const auto last_round = SteadyClock::now();
  a.until([&] { return SteadyClock::now() - began >= std::chrono::seconds(6 * kRounds); }, 20s);
  // The premise: the fault was met.
  EXPECT_NE(a.child().out.find("this node's store is failing", mark), std::string::npos) << a.child().out.substr(mark);
  const std::string health_during = a.call("tesmir_getNodeHealth");
  EXPECT_FALSE(a.applied(honest));
  heal_store();
  const auto cleared = SteadyClock::now();
  a.until([&] { return a.applied(honest); }, 60s);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - cleared).count();
  const std::string status = a.status(honest);
  const auto figures = health_during.find(R"("store_fault":)");
  std::printf("%zu copies of stored vertices replayed during a %.0f s fault; the wallet's transfer %s %.1f s after it "
              "cleared (status %s)\nthe store's health during the fault: %s\n",
              replayed, std::chrono::duration<double>(cleared - began).count(),
              a.applied(honest) ? "applied" : "not applied", secs, status.c_str(),
              figures == std::string::npos ? health_during.c_str() : health_during.substr(figures, 260).c_str());
  EXPECT_EQ(replayed, kRounds * kStored);
  EXPECT_TRUE(a.applied(honest)) << a.child().out.substr(mark);
  EXPECT_NE(status.find(R"("status":"applied")"), std::string::npos) << status;
  // The premise: what the peer sends reaches the apply loop, which refuses the copies as stored
  // (once the gossip layer has forgotten the last round).
  a.until([&] { return SteadyClock::now() - last_round >= 6s; }, 20s);
  const std::size_t after = a.child().out.size();
  round();
  EXPECT_TRUE(a.until([&] { return a.child().out.find("vertex already exists", after) != std::string::npos; }, 30s))
      << a.child().out.substr(after);
}

class AcknowledgedKeptRefusedProcess : public KeptProcess {};

// Two transfers of one nonce, both acknowledged while the apply loop could not read the store:
// once it can, the first applies and the second is refused; the status read answers that, with
// the refusal's text, and so does the next start, from the kept file.
TEST_F(AcknowledgedKeptRefusedProcess, ATransferRefusedAtApplyIsAnsweredRefusedWithItsReasonAlsoAfterARestart) {
  const fs::path scratch = tmp.path / "scratch";
  fs::copy(sealed(), scratch, fs::copy_options::recursive);
  SignedTransfer first, rival;
  {
    Opened o = open(scratch);
    ASSERT_TRUE(o.engine);
    first = sign_transfer_on(*o.db, *o.engine, kEra + 40, 12'345);
    rival = sign_transfer_on(*o.db, *o.engine, kEra + 40, 777);
  }
  ASSERT_EQ(first.tx.nonce, rival.tx.nonce);
  const fs::path data = copy_of_seal("rivals");
  std::string refused_answer;
  {
    KeptNode a(data, fault);
    ASSERT_TRUE(a.ready()) << a.child().out << a.child().err;
    fail_store();
    EXPECT_EQ(a.send(first), accepted_answer(first));
    EXPECT_EQ(a.send(rival), accepted_answer(rival));
    ASSERT_TRUE(a.until([&] { return a.keeps({first, rival}, 2); }, 60s)) << a.child().out;
    heal_store();
    ASSERT_TRUE(a.until([&] { return a.applied(first); }, 60s)) << a.child().out;
    ASSERT_TRUE(a.until([&] { return a.child().out.find("transaction rejected", 0) != std::string::npos; }, 30s));
    refused_answer = a.status(rival);
    std::printf("during the run: %s\n", refused_answer.c_str());
    EXPECT_NE(refused_answer.find(R"("status":"refused","applied":false)"), std::string::npos) << refused_answer;
    EXPECT_NE(refused_answer.find(R"("refusal":"invalid nonce: expected )" + std::to_string(first.tx.nonce + 1) +
                                  ", got " + std::to_string(rival.tx.nonce) + "\""),
              std::string::npos)
        << refused_answer;
    EXPECT_NE(refused_answer.find(R"("conflicting_tx_id":")" + first.id + "\""), std::string::npos) << refused_answer;
    EXPECT_NE(a.status(first).find(R"("status":"applied")"), std::string::npos);
    a.child().signal_when_handled(SIGTERM);
    EXPECT_EQ(a.child().wait(60s), 0);
  }
  KeptNode b(data, fault);
  ASSERT_TRUE(b.ready()) << b.child().out << b.child().err;
  const std::string after = b.status(rival);
  std::printf("after a restart: %s\n", after.c_str());
  EXPECT_EQ(after, refused_answer);
}

// A seat's eleventh transfer in quick succession is past its rate window: submission refuses it
// with the apply's own refusal, so nothing is acknowledged that the apply would refuse unseen.
TEST_F(AcknowledgedKeptRefusedProcess, AnEleventhQuickTransferIsRefusedAtSubmissionWithTheRateLimitsText) {
  const fs::path scratch = tmp.path / "scratch";
  std::vector<SignedTransfer> ten = sign_transfer_chain(sealed(), scratch, 10, kEra + 40, 1);
  ASSERT_EQ(ten.size(), 10u);
  SignedTransfer eleventh;
  {
    Opened o = open(scratch);
    ASSERT_TRUE(o.engine);
    eleventh = sign_transfer_on(*o.db, *o.engine, kEra + 50);
  }
  KeptNode a(copy_of_seal("quick"), fault);
  ASSERT_TRUE(a.ready()) << a.child().out << a.child().err;
  for (const auto& t : ten) {
    ASSERT_EQ(a.send(t), accepted_answer(t));
    ASSERT_TRUE(a.until([&] { return a.applied(t); }, 60s)) << a.child().out;
  }
  const std::string answer = a.send(eleventh);
  std::printf("the eleventh: %s\n", answer.c_str());
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32003,"message":"loan action rate limit exceeded: max )"
                    R"(loan actions per wallet per 24 hours"}})");
  a.child().pump_for(500);
  EXPECT_EQ(a.child().out.find("transaction rejected"), std::string::npos) << a.child().out;
  EXPECT_NE(a.status(eleventh).find(R"("status":"unknown")"), std::string::npos);
}

}  // namespace
}  // namespace acknowledged_kept_process
}  // namespace tesmir::node::test
