// Whole-process tests of a node that lacks a parent. Two nodes whose only link is a peer of the
// test: it hands each what the other publishes on the chain's topic, as the same signed
// messages, and loses on the way the vertices it is told to. The node that missed a vertex
// holds its child, asks its peers for the parent and applies both, on the connection it has;
// after a stretch of lost vertices (what a node whose store failed for a few seconds misses),
// it applies the stretch and everything after it. Every node is the real binary near genesis,
// on 127.0.0.1; what is asserted is an outcome, and the time it took is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>

#include "node/apply_fixture.hpp"
#include "node/dev_transfer.hpp"
#include "node/kept_file_view.hpp"
#include "node/process.hpp"
#include "node/sealed_chain.hpp"
#include "p2p/hostile_peer.hpp"

namespace tesmir::node::test {
namespace lossy_relay_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kEra = 1789040036;
const std::string kRelayToken = "relay-token";

// The test's peer between two nodes. It reads every message each node publishes and writes it,
// signed by its author as it came, to the other, in order, except the vertices it is to lose
// (each once: a copy asked for later goes through). It notes the vertex requests it carries.
class LossyRelay {
 public:
  explicit LossyRelay(const p2p::ProtocolIdentity& names) : names_(names), client_(names) {
    p2p::hostile::on(client_.io, [&] {
      client_.swarm->set_handler(names_.meshsub_v11(), [this](libp2p::InboundStream in) -> asio::awaitable<void> {
        co_await carry(std::move(in));
      });
      return 0;
    });
  }
  ~LossyRelay() {
    p2p::hostile::on(client_.io, [&] {
      for (auto& side : sides_) side.out.reset();
      return 0;
    });
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  // Connects to both nodes and opens to each a gossip stream subscribed to the chain's topic.
  bool link(const libp2p::Multiaddr& a, const libp2p::Multiaddr& b) {
    const libp2p::Multiaddr addrs[2] = {a, b};
    for (std::size_t i = 0; i < 2; ++i) {
      if (!addrs[i].peer_id() || !client_.connect(addrs[i])) return false;
      sides_[i].peer = addrs[i].peer_id();
      std::promise<bool> done;
      asio::co_spawn(client_.io, [&, i]() -> asio::awaitable<void> {
        std::vector<std::string> protocols{names_.meshsub_v11()};
        auto st = co_await client_.swarm->open_stream(*sides_[i].peer, std::move(protocols));
        if (!st) {
          done.set_value(false);
          co_return;
        }
        sides_[i].out = std::move(st->stream);
        const auto sub = client_.subscribe_frame();
        const auto written = co_await sides_[i].out->write_all(sub);
        done.set_value(written.has_value());
      }, asio::detached);
      if (!done.get_future().get()) return false;
    }
    std::lock_guard lock(mu_);
    linked_ = true;
    return true;
  }
  void lose(const TxId& id) {
    std::lock_guard lock(mu_);
    lose_.insert(id);
  }
  std::size_t lost() {
    std::lock_guard lock(mu_);
    return lost_;
  }
  // The RequestVertex messages for `id` carried so far.
  std::size_t asks_for(const TxId& id) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(asked_.begin(), asked_.end(), id));
  }
  std::size_t vertex_asks() {
    std::lock_guard lock(mu_);
    return asked_.size();
  }
  std::size_t backfill_requests() {
    std::lock_guard lock(mu_);
    return backfill_requests_;
  }

 private:
  struct Side {
    std::optional<libp2p::PeerId> peer;
    std::unique_ptr<libp2p::ByteStream> out;
    std::deque<std::vector<std::uint8_t>> queue;  // frames waiting for the stream
    bool writing = false;
  };

  // Whether `m` goes on; notes what it asks for.
  bool pass(const libp2p::RpcMessage& m) {
    auto msg = p2p::decode_message(m.data);
    if (!msg) return true;
    std::lock_guard lock(mu_);
    if (const auto* v = std::get_if<p2p::NewVertex>(&*msg)) {
      if (auto tx = decode_wire(v->payload); tx && lose_.erase(tx->tx_id) > 0) {
        ++lost_;
        return false;
      }
    } else if (const auto* r = std::get_if<p2p::RequestVertex>(&*msg)) {
      asked_.push_back(r->tx_id);
    } else if (std::holds_alternative<p2p::BackfillRequest>(*msg)) {
      ++backfill_requests_;
    }
    return true;
  }

  static std::vector<std::uint8_t> frame_of(const libp2p::Rpc& rpc) {
    const auto body = libp2p::rpc_encode(rpc);
    std::vector<std::uint8_t> out;
    libp2p::varint_append(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // What one node sends on a stream it opened to the relay, read and written on to the other.
  // The frames for one side go out in order, one write at a time, whichever stream they came on.
  asio::awaitable<void> carry(libp2p::InboundStream in) {
    std::unique_ptr<libp2p::ByteStream> st = std::move(in.stream);
    for (;;) {
      auto body = co_await libp2p::read_length_prefixed(*st, 1 << 20);
      if (!body) co_return;
      auto rpc = libp2p::rpc_decode(*body);
      if (!rpc) continue;
      {
        std::lock_guard lock(mu_);
        if (!linked_) continue;  // before both streams are open: the tips are announced after
      }
      libp2p::Rpc onward;
      for (auto& m : rpc->messages)
        if (pass(m)) onward.messages.push_back(std::move(m));
      if (onward.messages.empty()) continue;
      Side& to = sides_[in.peer == sides_[0].peer ? 1 : 0];
      to.queue.push_back(frame_of(onward));
      if (to.writing) continue;
      to.writing = true;
      while (!to.queue.empty() && to.out) {
        auto frame = std::move(to.queue.front());
        to.queue.pop_front();
        if (!co_await to.out->write_all(frame)) break;
      }
      to.writing = false;
    }
  }

  p2p::ProtocolIdentity names_;
  Side sides_[2];
  std::mutex mu_;
  bool linked_ = false;
  std::set<TxId> lose_;
  std::size_t lost_ = 0;
  std::vector<TxId> asked_;
  std::size_t backfill_requests_ = 0;
  // Last, so that it goes first: its thread, which runs the carrying, has ended before the
  // state it touches goes.
  p2p::hostile::HostileClient client_;
};

// A node of the pair: offline (it dials nobody; the relay dials it), its RPC behind the test's
// token, its peers' and debug network lines logged.
// A node given a fault reads its store's table files through the test's fault library: they
// fail with EIO while the fault's file exists, on the threads its pattern names (all, if none).
// One given `full` writes its data directory through it: every write and sync there fails with
// ENOSPC while that file exists.
struct DiskFault {
  fs::path file;
  std::string threads;
};

struct PairNode {
  fs::path data;
  std::uint16_t rpc_port = free_port();
  std::unique_ptr<Child> child;
  p2p::ProtocolIdentity names;
  std::string multiaddr;

  explicit PairNode(fs::path dir, std::optional<DiskFault> fault = std::nullopt,
                    std::optional<fs::path> full = std::nullopt)
      : data(std::move(dir)) {
    std::map<std::string, std::string> env{{"TESMIR_RPC_AUTH_TOKEN", kRelayToken},
                                           {"TESMIR_LOG", "info,tesmir_p2p=debug"}};
    if (fault || full)
      env.emplace("LD_PRELOAD", wallclock_shift_library() + ":" + std::string(TESMIR_BINARY_DIR) +
                                    "/tools/libtesmir_store_fault.so");
    if (fault) {
      env.emplace("TESMIR_STORE_FAULT_FILE", fault->file.string());
      if (!fault->threads.empty()) env.emplace("TESMIR_STORE_FAULT_THREADS", fault->threads);
    }
    if (full) {
      env.emplace("TESMIR_STORE_WRITE_FAULT_FILE", full->string());
      env.emplace("TESMIR_STORE_FAULT_DIR", data.string());
    }
    child = std::make_unique<Child>(
        on_loopback({node_binary(), "--data-dir", data.string(), "--genesis-params", kDevManifest, "--offline",
                     "--no-emitter", "--no-telemetry", "--rpc-addr", "127.0.0.1:" + std::to_string(rpc_port)}),
        era_env_at(kEra + 90, std::move(env)));
  }
  ~PairNode() {
    child->signal(SIGTERM);
    child->wait(60s);
  }
  bool ready() {
    if (!child->wait_for_output("node ready", kNodeStartLimit)) return false;
    const std::string& log = child->out;
    names.protocol_version = log_field(log, "P2P identity bound to genesis root", "protocol");
    names.topic = log_field(log, "P2P identity bound to genesis root", "topic");
    names.chain_tag = log_field(log, "P2P identity bound to genesis root", "chain_tag");
    names.meshsub_prefix = "/tesmir/meshsub/" + names.chain_tag;
    multiaddr = listen_address(*child) + "/p2p/" + log_field(log, "P2P identity", "peer_id");
    return !names.protocol_version.empty() && multiaddr.starts_with("/ip4/127.0.0.1/tcp/");
  }
  libp2p::Multiaddr address() const { return *libp2p::Multiaddr::parse(multiaddr); }
  std::string call(const std::string& method, const std::string& params = "[]") const {
    return rpc_read(rpc_port, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
  }
  std::string send(const SignedTransfer& t) const {
    return call("tesmir_sendTransaction", R"([")" + t.hex + R"(",")" + kRelayToken + R"("])");
  }
  bool applied(const SignedTransfer& t) const { return child->out.find("applied transaction tx_id=" + t.id) != std::string::npos; }
};

class PairFixture : public ::testing::Test {
 protected:
  TempDir tmp{std::string("lossy-relay-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};

  static void TearDownTestSuite() { seal_.reset(); }
  // The suite's chain, made by the first test that asks for it.
  static const std::vector<SignedTransfer>& chain(std::size_t count) {
    if (seal_ && seal_->transfers.size() >= count) return seal_->transfers;
    seal_.reset();  // its directory first: the new one takes the same place
    seal_ = std::make_unique<SealedChain>(count);
    return seal_->transfers;
  }

  // Starts both nodes and the relay between them, and waits until each node's tip
  // announcement has gone out on the link (so both are on the topic with the relay).
  // A store fault on A's disk, when `a_fault` is given: while its file exists.
  // A full disk under A, when `a_full` is given: while that file exists.
  void start_pair(std::optional<DiskFault> a_fault = std::nullopt, std::optional<fs::path> a_full = std::nullopt) {
    for (const char* name : {"a", "b"}) {
      fs::copy(seal_->sealed, tmp.path / name, fs::copy_options::recursive);
      const bool is_a = name[0] == 'a';
      nodes_.push_back(std::make_unique<PairNode>(tmp.path / name, is_a ? a_fault : std::nullopt,
                                                  is_a ? a_full : std::nullopt));
    }
    for (auto& n : nodes_) ASSERT_TRUE(n->ready()) << n->child->out << n->child->err;
    relay_ = std::make_unique<LossyRelay>(nodes_[0]->names);
    ASSERT_TRUE(relay_->link(nodes_[0]->address(), nodes_[1]->address()));
    ASSERT_TRUE(pump_until([&] { return tips_announced(a().child->out) && tips_announced(b().child->out); }, 60s))
        << a().child->out << b().child->out;
  }
  // Stops both nodes and the relay, and leaves their directories for the next pair.
  void stop_pair() {
    relay_.reset();
    nodes_.clear();
    for (const char* name : {"a", "b"}) fs::remove_all(tmp.path / name);
  }
  PairNode& a() { return *nodes_[0]; }
  PairNode& b() { return *nodes_[1]; }
  LossyRelay& relay() { return *relay_; }

  // Reads both nodes' output until `done` holds or `limit` has passed; whether it holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = SteadyClock::now() + limit;
    while (!done()) {
      if (SteadyClock::now() >= end) return false;
      for (auto& n : nodes_) n->child->pump(n->child->exited() ? 0 : 5);
    }
    return true;
  }
  // Sends `t` to node A and waits until A has applied it.
  void send_to_a(const SignedTransfer& t) {
    EXPECT_EQ(a().send(t), R"({"jsonrpc":"2.0","id":1,"result":")" + t.id + R"("})");
    EXPECT_TRUE(pump_until([&] { return a().applied(t); }, 60s)) << t.id;
  }

  // A failed run keeps both nodes' output beside the build tree.
  void TearDown() override {
    if (!HasFailure()) return;
    const fs::path dir = fs::path(TESMIR_BINARY_DIR) / "tests-logs";
    fs::create_directories(dir);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      nodes_[i]->child->pump(0);
      const fs::path file =
          dir / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + "ab"[i] + ".log");
      std::ofstream(file, std::ios::binary) << nodes_[i]->child->out << "\n--- stderr ---\n" << nodes_[i]->child->err;
      std::fprintf(stderr, "output of node %c: %s\n", "ab"[i], file.c_str());
      // And the store's own log beside it.
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(nodes_[i]->data, ec))
        if (e.path().filename() == "LOG")
          fs::copy_file(e.path(), fs::path(file).replace_extension(".store.log"), fs::copy_options::overwrite_existing, ec);
    }
  }

  static inline std::unique_ptr<SealedChain> seal_;
  std::vector<std::unique_ptr<PairNode>> nodes_;
  std::unique_ptr<LossyRelay> relay_;
};

class StoreFaultRecoveryDroppedVertex : public PairFixture {};

TEST_F(StoreFaultRecoveryDroppedVertex, AVertexLostOnItsWayComesWithItsChildOnTheConnectionItHas) {
  const auto& txs = chain(2);
  ASSERT_GE(txs.size(), 2u);
  start_pair();
  const std::size_t mark = b().child->out.size();
  relay().lose(txs[0].tx.tx_id);
  send_to_a(txs[0]);
  send_to_a(txs[1]);
  const auto child_sent = SteadyClock::now();
  EXPECT_TRUE(pump_until([&] { return b().applied(txs[1]); }, 120s)) << b().child->out.substr(mark);
  std::printf("the lost vertex and its child applied %.1f s after the child was sent; %zu asks carried\n",
              std::chrono::duration<double>(SteadyClock::now() - child_sent).count(), relay().vertex_asks());
  EXPECT_TRUE(b().applied(txs[0]));
  EXPECT_EQ(relay().lost(), 1u);
  EXPECT_GE(relay().asks_for(txs[0].tx.tx_id), 1u);
  const std::string asked = log_field(b().child->out.substr(mark), "backfill: asking peers for the missing parents", "tx_id");
  EXPECT_EQ(asked, txs[0].id);
  // On the connection it had: no new one, no tip announcement of it, no back-fill.
  EXPECT_EQ(b().child->out.find("connection established", mark), std::string::npos) << b().child->out.substr(mark);
  EXPECT_EQ(b().child->out.find("backfill: received SyncTips", mark), std::string::npos);
  EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

// Figures of one catch-up.
struct CatchUp {
  bool all = false;
  double secs = 0;  // from the end of the lost stretch until the node held the first 50
  std::size_t vertex_asks = 0, backfill_requests = 0;
  std::string ended;  // the node's lines saying a run of asks ended
};

class StoreFaultRecoveryCatchUp : public PairFixture {
 protected:
  static constexpr std::size_t kLost = 10;
  static constexpr std::size_t kGoal = 50;

  // Ten vertices sent to A one every 400 ms (a 4 s stretch) are lost on their way to B, as they
  // are to a node whose store fails meanwhile; then `after` more are sent to A, `burst` at a
  // time with `gap` after each burst. Whether B comes to hold every one, and when it held the
  // first 50.
  CatchUp run(std::size_t after, std::size_t burst, std::chrono::milliseconds gap) {
    CatchUp out;
    const auto& txs = chain(kLost + after);
    if (txs.size() < kLost + after) return out;
    start_pair();
    if (HasFatalFailure()) return out;
    const std::size_t mark = b().child->out.size();
    for (std::size_t i = 0; i < kLost; ++i) relay().lose(txs[i].tx.tx_id);
    for (std::size_t i = 0; i < kLost; ++i) {
      send_to_a(txs[i]);
      pump_until([] { return false; }, 400ms);
    }
    const auto cleared = SteadyClock::now();
    std::optional<SteadyClock::time_point> goal;
    const auto held = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i)
        if (!b().applied(txs[i])) return false;
      return true;
    };
    const auto watch = [&] {
      if (!goal && held(kGoal)) goal = SteadyClock::now();
      return false;
    };
    for (std::size_t i = kLost; i < kLost + after; ++i) {
      send_to_a(txs[i]);
      watch();
      if ((i - kLost + 1) % burst == 0) pump_until(watch, gap);
    }
    out.all = pump_until([&] { return watch() || (goal && held(kLost + after)); }, 180s);
    if (goal) out.secs = std::chrono::duration<double>(*goal - cleared).count();
    out.vertex_asks = relay().vertex_asks();
    out.backfill_requests = relay().backfill_requests();
    for (const auto& line :
         tesmir::node::test::lines_with(b().child->out.substr(mark), std::string_view("backfill: no parent of a held vertex")))
      out.ended += line + "\n";
    // On the connection it had, and to the same state as A.
    EXPECT_EQ(b().child->out.find("connection established", mark), std::string::npos) << b().child->out.substr(mark);
    EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
    EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
    return out;
  }
  static void say(const char* row, const CatchUp& c) {
    std::printf("%s: the first %zu held %.1f s after the lost stretch; %zu RequestVertex and %zu BackfillRequest "
                "carried\n%s",
                row, kGoal, c.secs, c.vertex_asks, c.backfill_requests, c.ended.c_str());
  }
};

// On a quiet pair (the forty after the lost stretch in four bursts, 2 s apart) and under steady
// traffic (one every 200 ms): one test, so that the chain is signed once for both.
TEST_F(StoreFaultRecoveryCatchUp, ALostStretchIsBroughtBackOnAQuietPairAndUnderSteadyTraffic) {
  struct Row {
    const char* name;
    std::size_t burst;
    std::chrono::milliseconds gap;
  };
  for (const Row row : {Row{"quiet pair", 10, 2s}, Row{"steady traffic", 1, 200ms}}) {
    SCOPED_TRACE(row.name);
    const CatchUp c = run(40, row.burst, row.gap);
    EXPECT_TRUE(c.all) << b().child->out;
    say(row.name, c);
    stop_pair();
  }
}

constexpr std::string_view kStoreUnreadable = R"("message":"storage error: the node's store could not be read")";

// A pair whose node A reads its table files through the fault library.
class DiskFaultPair : public PairFixture {
 protected:
  fs::path fault_file() const { return tmp.path / "store-fails"; }
  void fail_store() { std::ofstream(fault_file()) << "EIO\n"; }
  void heal_store() { fs::remove(fault_file()); }
  // An answer of A never names its data directory or a file of its store.
  void expect_no_path(const std::string& answer) {
    EXPECT_EQ(answer.find(a().data.string()), std::string::npos) << answer;
    EXPECT_EQ(answer.find(".sst"), std::string::npos) << answer;
  }
  std::size_t count_of(std::string_view needle) { return tesmir::node::test::lines_with(a().child->out, needle).size(); }
};

class StoreFaultRecoveryQueue : public DiskFaultPair {};

// Ten transfers sent to A one every 400 ms while the reads of its apply loop fail for 4 s.
// Submission is served: each is acknowledged, its apply meets the fault, and A keeps it and
// applies it once the store answers, as B does from A's relay. (With every thread's reads
// failing, submission may meet the fault first or be served from the store's cache, so which
// of the two a transfer meets is not known there.)
TEST_F(StoreFaultRecoveryQueue, TransfersSentDuringAFourSecondFaultAreAppliedOnBothNodesAfterIt) {
  constexpr std::size_t kSent = 10;
  const auto& txs = chain(kSent);
  ASSERT_GE(txs.size(), kSent);
  // The apply loop runs on the main thread, which bears the executable's name; the runtime's
  // threads, RPC's among them, are named each for its kind.
  start_pair(DiskFault{fault_file(), "tesmir-node"});
  const std::size_t mark = a().child->out.size();
  fail_store();
  std::size_t acknowledged = 0;
  for (std::size_t i = 0; i < kSent; ++i) {
    const std::string answer = a().send(txs[i]);
    EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})");
    acknowledged += answer == R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})" ? 1 : 0;
    pump_until([] { return false; }, 400ms);
  }
  EXPECT_TRUE(pump_until([&] { return count_of("this node's store is failing") > 0; }, 60s)) << a().child->out;
  const std::string health_during = a().call("tesmir_getNodeHealth");
  expect_no_path(health_during);
  std::size_t applied_during = 0;
  for (std::size_t i = 0; i < kSent; ++i) applied_during += a().applied(txs[i]) ? 1 : 0;
  heal_store();
  const auto cleared = SteadyClock::now();
  const auto all_on = [&](PairNode& n) {
    for (std::size_t i = 0; i < kSent; ++i)
      if (!n.applied(txs[i])) return false;
    return true;
  };
  EXPECT_TRUE(pump_until([&] { return all_on(a()) && all_on(b()); }, 60s)) << a().child->out.substr(mark);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - cleared).count();
  std::size_t on_a = 0, on_b = 0;
  for (std::size_t i = 0; i < kSent; ++i) {
    on_a += a().applied(txs[i]) ? 1 : 0;
    on_b += b().applied(txs[i]) ? 1 : 0;
  }
  std::printf("%zu of %zu acknowledged during the fault, %zu applied during it; %.1f s after it cleared, %zu applied "
              "on A and %zu on B\n",
              acknowledged, kSent, applied_during, secs, on_a, on_b);
  EXPECT_EQ(applied_during, 0u);
  const std::string out = a().child->out.substr(mark);
  EXPECT_EQ(tesmir::node::test::lines_with(out, std::string_view("transaction rejected")).size(), 0u) << out;
  EXPECT_GE(tesmir::node::test::lines_with(out, std::string_view("this node's store answers again")).size(), 1u) << out;
  EXPECT_NE(health_during.find(R"("failing":true)"), std::string::npos) << health_during;
  const std::string health_after = a().call("tesmir_getNodeHealth");
  EXPECT_NE(health_after.find(R"("failing":false)"), std::string::npos) << health_after;
  EXPECT_EQ(health_after.find(R"("last_failed_at":0)"), std::string::npos) << health_after;
  EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

// Vertices B relays to A while A's store fails meet the fault on A's apply path (a relayed vertex
// has no submission check before it): A keeps them and applies them once its store answers,
// with nothing after them to bring them back otherwise.
TEST_F(StoreFaultRecoveryQueue, VerticesRelayedDuringAFourSecondFaultAreKeptAndAppliedOnceItClears) {
  constexpr std::size_t kSent = 10;
  const auto& txs = chain(kSent);
  ASSERT_GE(txs.size(), kSent);
  start_pair(DiskFault{fault_file(), {}});
  const std::size_t mark = a().child->out.size();
  fail_store();
  for (std::size_t i = 0; i < kSent; ++i) {
    EXPECT_EQ(b().send(txs[i]), R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})");
    EXPECT_TRUE(pump_until([&] { return b().applied(txs[i]); }, 60s)) << txs[i].id;
    pump_until([] { return false; }, 400ms);
  }
  EXPECT_TRUE(pump_until([&] { return count_of("this node's store is failing") > 0; }, 60s)) << a().child->out;
  std::size_t during = 0;
  for (std::size_t i = 0; i < kSent; ++i) during += a().applied(txs[i]) ? 1 : 0;
  heal_store();
  const auto cleared = SteadyClock::now();
  const auto all_on_a = [&] {
    for (std::size_t i = 0; i < kSent; ++i)
      if (!a().applied(txs[i])) return false;
    return true;
  };
  EXPECT_TRUE(pump_until(all_on_a, 60s)) << a().child->out.substr(mark);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - cleared).count();
  const std::string out = a().child->out.substr(mark);
  const auto ended = tesmir::node::test::lines_with(out, std::string_view("this node's store answers again"));
  std::printf("%zu of %zu relayed vertices applied on A during the fault; all %zu %.1f s after it cleared\n%s\n", during,
              kSent, kSent, secs, ended.empty() ? "" : ended.front().c_str());
  EXPECT_EQ(ended.size(), 1u) << out;
  EXPECT_LT(during, kSent);
  EXPECT_EQ(tesmir::node::test::lines_with(out, std::string_view("transaction rejected")).size(), 0u) << out;
  EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

// A node stopped while its store refuses what it keeps writes those transactions beside its
// store; started again without the fault, it applies them first, on its own (its peer is not
// linked to it any more, so nothing else could bring them).
TEST_F(StoreFaultRecoveryQueue, WhatAStopLeavesKeptIsAppliedAtTheNextStart) {
  constexpr std::size_t kSent = 3;
  const auto& txs = chain(kSent);
  ASSERT_GE(txs.size(), kSent);
  start_pair(DiskFault{fault_file(), {}});
  fail_store();
  for (std::size_t i = 0; i < kSent; ++i) {
    EXPECT_EQ(b().send(txs[i]), R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})");
    EXPECT_TRUE(pump_until([&] { return b().applied(txs[i]); }, 60s)) << txs[i].id;
  }
  // A kept one has been tried again: what A keeps is on its apply path.
  ASSERT_TRUE(pump_until([&] { return a().call("tesmir_getNodeHealth").find(R"("retries":0,)") == std::string::npos; },
                         60s))
      << a().child->out;
  relay_.reset();
  a().child->signal(SIGTERM);
  a().child->wait(60s);
  const std::string stopped = a().child->out;
  const std::string said = log_field(stopped, "stopping with transactions kept for a failure of the store", "kept");
  ASSERT_FALSE(said.empty()) << stopped;
  const std::size_t kept = std::stoul(said);
  ASSERT_GE(kept, 1u);
  ASSERT_LE(kept, kSent);
  for (std::size_t i = 0; i < kSent; ++i) EXPECT_FALSE(a().applied(txs[i]));
  EXPECT_TRUE(fs::exists(a().data / "kept-transactions.bin"));

  heal_store();
  nodes_[0].reset();
  nodes_[0] = std::make_unique<PairNode>(tmp.path / "a");
  ASSERT_TRUE(a().ready()) << a().child->out << a().child->err;
  // Those it kept, relayed in order, are the first ones; the file goes once they are queued.
  EXPECT_TRUE(pump_until(
      [&] {
        for (std::size_t i = 0; i < kept; ++i)
          if (!a().applied(txs[i])) return false;
        return a().child->out.find("queued again the transactions a stop left kept") != std::string::npos;
      },
      60s))
      << a().child->out;
  std::printf("%zu of %zu relayed vertices kept at the stop; applied at the next start\n", kept, kSent);
  EXPECT_TRUE(ids_kept_in(a().data / "kept-transactions.bin").empty());
  EXPECT_EQ(tesmir::node::test::lines_with(a().child->out, std::string_view("transaction rejected")).size(), 0u)
      << a().child->out;
  if (kept == kSent) {
    EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
  }
}

// A's disk refuses every write for 4 s (a full disk): the vertices B relays meanwhile and a
// wallet's transfer A acknowledged are kept, and applied once the disk takes writes again, by the
// process that met the fault, to the same state as B.
// Disabled: the store library (7.8, built with its assertions) recovers from the failed write of
// its log by itself at once, since the disk's free space reads as plenty; with every memtable
// empty that recovery writes nothing and keeps the log writer that failed, and the next write
// to the log stops the process on the writer's assertion. A node that held unflushed writes
// would switch logs in that recovery, but then during the fault, which makes the stop fatal.
TEST_F(StoreFaultRecoveryQueue, DISABLED_AFullDiskForFourSecondsKeepsWhatCameAndAppliesItAfterWithoutARestart) {
  constexpr std::size_t kRelayed = 5;
  const auto& txs = chain(kRelayed + 1);
  ASSERT_GE(txs.size(), kRelayed + 1);
  const fs::path full = tmp.path / "disk-full";
  start_pair(std::nullopt, full);
  const std::size_t mark = a().child->out.size();
  const pid_t pid = a().child->pid();
  std::ofstream(full) << "ENOSPC\n";
  const auto began = SteadyClock::now();
  for (std::size_t i = 0; i < kRelayed; ++i) {
    EXPECT_EQ(b().send(txs[i]), R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})");
    EXPECT_TRUE(pump_until([&] { return b().applied(txs[i]); }, 60s)) << txs[i].id;
    pump_until([] { return false; }, 400ms);
  }
  // The wallet's own transfer, on the last one B relayed: A reads to admit it, and acknowledges.
  const SignedTransfer& own = txs[kRelayed];
  const std::string answer = a().send(own);
  expect_no_path(answer);
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":1,"result":")" + own.id + R"("})");
  EXPECT_TRUE(pump_until([&] { return count_of("this node's store is failing") > 0; }, 60s)) << a().child->out;
  pump_until([&] { return SteadyClock::now() - began >= 4s; }, 10s);
  std::size_t during = 0;
  for (std::size_t i = 0; i <= kRelayed; ++i) during += a().applied(txs[i]) ? 1 : 0;
  const std::string health_during = a().call("tesmir_getNodeHealth");
  expect_no_path(health_during);
  fs::remove(full);
  const auto cleared = SteadyClock::now();
  const auto all_on_a = [&] {
    for (std::size_t i = 0; i <= kRelayed; ++i)
      if (!a().applied(txs[i])) return false;
    return true;
  };
  EXPECT_TRUE(pump_until([&] { return all_on_a() && b().applied(own); }, 60s)) << a().child->out.substr(mark);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - cleared).count();
  const std::string out = a().child->out.substr(mark);
  const auto ended = tesmir::node::test::lines_with(out, std::string_view("this node's store answers again"));
  std::printf("full disk for %.1f s: %zu of %zu applied on A during it; all on both %.1f s after it cleared\n%s\n",
              std::chrono::duration<double>(cleared - began).count(), during, kRelayed + 1, secs,
              ended.empty() ? "" : ended.front().c_str());
  EXPECT_EQ(during, 0u);
  EXPECT_NE(health_during.find(R"("failing":true)"), std::string::npos) << health_during;
  EXPECT_NE(health_during.find(R"("supply_halt_latched":false)"), std::string::npos) << health_during;
  EXPECT_EQ(ended.size(), 1u) << out;
  EXPECT_EQ(tesmir::node::test::lines_with(out, std::string_view("transaction rejected")).size(), 0u) << out;
  EXPECT_EQ(tesmir::node::test::lines_with(out, std::string_view("rollback failed")).size(), 0u) << out;
  // The same process all along, unlatched, on the same state as its twin.
  EXPECT_EQ(a().child->pid(), pid);
  EXPECT_FALSE(a().child->exited());
  const std::string health_after = a().call("tesmir_getNodeHealth");
  EXPECT_NE(health_after.find(R"("failing":false)"), std::string::npos) << health_after;
  EXPECT_NE(health_after.find(R"("supply_halt_latched":false)"), std::string::npos) << health_after;
  EXPECT_EQ(b().call("tesmir_getDagTips"), a().call("tesmir_getDagTips"));
  EXPECT_EQ(b().call("tesmir_getStateRoot"), a().call("tesmir_getStateRoot"));
}

class StoreFaultRecoveryHealth : public DiskFaultPair {};

TEST_F(StoreFaultRecoveryHealth, AFaultThatNeverClearsIsShownWithoutAPathAndCostsLittleWhileIdle) {
  const auto& txs = chain(3);
  ASSERT_GE(txs.size(), 3u);
  start_pair(DiskFault{fault_file(), {}});
  fail_store();
  // Relayed by B, they reach A's apply path, which keeps them and tries them again while the
  // fault stands.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b().send(txs[i]), R"({"jsonrpc":"2.0","id":1,"result":")" + txs[i].id + R"("})");
    EXPECT_TRUE(pump_until([&] { return b().applied(txs[i]); }, 60s)) << txs[i].id;
  }
  ASSERT_TRUE(pump_until([&] { return count_of("this node's store is failing") > 0; }, 60s)) << a().child->out;
  for (const char* method : {"tesmir_getStateRoot", "tesmir_getDagTips", "tesmir_getChainStats"}) {
    const std::string answer = a().call(method);
    expect_no_path(answer);
    if (answer.find(R"("error")") != std::string::npos) {
      EXPECT_NE(answer.find(kStoreUnreadable), std::string::npos) << answer;
    }
  }
  // Idle under the standing fault: what it costs in log and processor over 10 s.
  pump_until([] { return false; }, 2s);
  const std::size_t log_before = a().child->out.size();
  const double cpu_before = process_cpu_seconds(a().child->pid());
  const auto began = SteadyClock::now();
  pump_until([] { return false; }, 10s);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - began).count();
  const double cores = (process_cpu_seconds(a().child->pid()) - cpu_before) / wall;
  const std::size_t log_bytes = a().child->out.size() - log_before;
  const std::string health = a().call("tesmir_getNodeHealth");
  std::printf("standing fault, idle 10 s: %.3f cores, %zu log bytes; health: %s\n", cores, log_bytes, health.c_str());
  expect_no_path(health);
  EXPECT_NE(health.find(R"("failing":true)"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("store":"state")"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("id":"store_faults")"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("color":"red")"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("sweep_pass_failed":false)"), std::string::npos) << health;
  EXPECT_EQ(count_of("this node's store is failing"), 1u) << a().child->out;
  EXPECT_EQ(count_of("transaction rejected"), 0u) << a().child->out;
  EXPECT_LT(log_bytes, 4'096u) << a().child->out.substr(log_before);
  EXPECT_LT(cores, 0.25);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(a().applied(txs[i]));
  // Tried again all the while, counted and not logged one by one.
  EXPECT_EQ(health.find(R"("retries":0,)"), std::string::npos) << health;
}

}  // namespace
}  // namespace lossy_relay_test
}  // namespace tesmir::node::test
