#pragma once
// The pair of the whole-process store-fault tests: two nodes whose only link is a peer of the
// test, which hands each what the other publishes on the chain's topic, as the same signed
// messages, and loses on the way the vertices it is told to; node A may read and write its
// disk through the test's fault library, or keep its data on a filesystem the test made.
// Every node is the real binary near genesis, on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "node/apply_fixture.hpp"
#include "node/dev_transfer.hpp"
#include "node/process.hpp"
#include "node/sealed_chain.hpp"
#include "p2p/hostile_peer.hpp"

namespace tesmir::node::test::fault_pair {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

inline constexpr std::int64_t kEra = 1789040036;
inline const std::string kRelayToken = "relay-token";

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

  // `more_env`: further variables of the node's environment.
  explicit PairNode(fs::path dir, std::optional<DiskFault> fault = std::nullopt,
                    std::optional<fs::path> full = std::nullopt, std::map<std::string, std::string> more_env = {})
      : data(std::move(dir)) {
    std::map<std::string, std::string> env{{"TESMIR_RPC_AUTH_TOKEN", kRelayToken},
                                           {"TESMIR_LOG", "info,tesmir_p2p=debug"}};
    env.merge(more_env);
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

  // What node A of a pair is started with: a store fault on its disk (while its file exists),
  // a full disk under it (while that file exists), a data directory of its own (on a
  // filesystem the test made) and further variables of its environment.
  struct ASetup {
    std::optional<DiskFault> fault;
    std::optional<fs::path> full;
    std::optional<fs::path> dir;
    std::map<std::string, std::string> env;
  };
  // Starts both nodes and the relay between them, and waits until each node's tip
  // announcement has gone out on the link (so both are on the topic with the relay).
  void start_pair(std::optional<DiskFault> a_fault = std::nullopt, std::optional<fs::path> a_full = std::nullopt) {
    start_pair(ASetup{std::move(a_fault), std::move(a_full), std::nullopt, {}});
  }
  void start_pair(ASetup a_setup) {
    a_dir_ = a_setup.dir ? *a_setup.dir : tmp.path / "a";
    for (const char* name : {"a", "b"}) {
      const bool is_a = name[0] == 'a';
      const fs::path dir = is_a ? a_dir_ : tmp.path / name;
      fs::copy(seal_->sealed, dir, fs::copy_options::recursive);
      nodes_.push_back(is_a ? std::make_unique<PairNode>(dir, a_setup.fault, a_setup.full, a_setup.env)
                            : std::make_unique<PairNode>(dir));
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
    fs::remove_all(a_dir_);
    fs::remove_all(tmp.path / "b");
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
  fs::path a_dir_;
  std::vector<std::unique_ptr<PairNode>> nodes_;
  std::unique_ptr<LossyRelay> relay_;
};

inline constexpr std::string_view kStoreUnreadable = R"("message":"storage error: the node's store could not be read")";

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

}  // namespace tesmir::node::test::fault_pair
