// The node services' costs, each beside its reference in the same run:
//  - an operator submit lane submission at difficulty 20 (build, proof of work and signature on
//    the blocking pool, hand-off, applied-check) beside the bare proof-of-work search over the
//    same bodies; the applied-wait runs on a clock whose polls take no time, so the figure is
//    the lane's own work (in the node the first check comes one 25 ms poll after the hand-off);
//  - the apply loop's time per transaction on a development chain, idle and while the blocking
//    pool mines at difficulty 22 without pause;
//  - one poll of a 100-notice feed from an HTTPS server on 127.0.0.1 (its notices already below
//    the mark, so no cache write: every poll after the first), beside two bare ML-DSA-44
//    verifications plus one JSON parse of the body, and the poll's decode and verification alone.
// The data directory is TESMIR_BENCH_DIR (default ./node-services-bench-data).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bench_main.hpp"
#include "core/pow.hpp"
#include "crypto/encoding.hpp"
#include "ledger_chain.hpp"
#include "node/apply_loop.hpp"
#include "node/fleet_state.hpp"
#include "node/http.hpp"
#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/notices.hpp"
#include "node/pipeline.hpp"
#include "node/runtime.hpp"
#include "node/runtime_impl.hpp"
#include "node/service.hpp"
#include "node/submit_lane.hpp"
#include "node/vertex_origins.hpp"
#include "p2p/rejection_budget.hpp"

namespace {

using namespace tesmir;
namespace fs = std::filesystem;
using bench::must;

// The chain store, the prepared transactions, the lane's clock and the feed all take their times
// as offsets from this value, so they agree with one another whatever the machine's date is.
constexpr Timestamp kGenesisTs = 1789040036;

fs::path bench_dir() { return bench::data_dir("node-services-bench-data"); }

// ---- the lane over a state of its own

class LaneState final : public node::FleetState {
 public:
  // Guards nonce and stored. The clock's on_sleep hook writes both, while account and
  // committed_nonce read them.
  std::mutex m;
  // The next nonce the account is expected to use. It moves only when the on_sleep hook takes a
  // transaction from the queue.
  Nonce nonce = 0;
  // Hex ids of the transactions the hook has taken, which is what committed_nonce reports as
  // stored.
  std::set<std::string> stored;
  Result<std::optional<node::AccountView>> account(const AccountId&) const override {
    // The interface makes this method const and m is not mutable, hence the cast. It is defined
    // because the benchmark creates the object as non-const.
    std::lock_guard lk(const_cast<std::mutex&>(m));
    return std::optional<node::AccountView>(node::AccountView{0, nonce, 0});
  }
  Result<bool> node_rewards_enrolled(const AccountId&) const override { return false; }
  Result<std::optional<AccountId>> operator_payee(const AccountId&) const override { return std::optional<AccountId>{}; }
  Result<bool> storer_enrolled(const AccountId&) const override { return false; }
  Result<std::optional<std::string>> provider_class(const AccountId&) const override {
    return std::optional<std::string>{};
  }
  Result<std::optional<Bytes>> meta(std::string_view) const override { return std::optional<Bytes>{}; }
  Result<Bytes32> chain_identity() const override {
    Bytes32 id{};
    id.fill(0x11);
    return id;
  }
  Result<std::optional<std::uint64_t>> reserved_slot_value(std::string_view, std::string_view) const override {
    return std::optional<std::uint64_t>{};
  }
  Result<std::uint64_t> account_birth_evals() const override { return std::uint64_t{0}; }
  // One all-zero id serves as the only tip and the only parent, so the lane gets a non-empty
  // parent list without a DAG behind it.
  Result<std::vector<TxId>> dag_tips() const override { return std::vector<TxId>{TxId{}}; }
  Result<std::vector<TxId>> choose_parents() const override { return std::vector<TxId>{TxId{}}; }
  Result<std::optional<Timestamp>> vertex_timestamp(const TxId&) const override { return std::optional<Timestamp>{}; }
  Result<std::optional<node::CommittedNonce>> committed_nonce(const AccountId&,
                                                              const std::vector<TxId>& ids) const override {
    // Nonce and flags are read under one lock, so an answer never mixes the nonce from before a
    // transaction with the stored flag from after it.
    std::lock_guard lk(const_cast<std::mutex&>(m));
    node::CommittedNonce out{nonce, {}};
    // One flag per requested id, in the order of the request; an id that was never taken gives
    // false.
    for (const TxId& id : ids) out.stored.push_back(stored.count(id.to_hex()) > 0);
    return std::optional<node::CommittedNonce>(std::move(out));
  }
};

// Sleeps take no time; each one lets the "apply loop" take what the lane queued.
class InstantClock final : public node::TaskClock {
 public:
  // Runs inside the sleeping coroutine before the sleep returns, so whatever was queued before the
  // sleep is already stored at the next check. It may stay unset, as in the feed benchmark.
  std::function<void()> on_sleep;
  // Stands still: no sleep advances it, and only a direct assignment changes it.
  Wall wall = Wall(std::chrono::seconds(kGenesisTs + 60));
  asio::awaitable<bool> sleep_until(Mono) override {
    if (on_sleep) on_sleep();
    co_return true;
  }
  // The monotonic time is the real one. Since sleeps do not move it, a deadline measured against
  // it passes only with the time the work really takes.
  Mono mono_now() const override { return std::chrono::steady_clock::now(); }
  Wall wall_now() const override { return wall; }
  // The same draw on every call, so a delay or choice made from it does not vary between runs.
  std::uint64_t random_upto(std::uint64_t) override { return 0; }
};

// Links two benchmarks: the lane benchmark fills the list and the bare proof-of-work search reads
// it, so the registration order of the two matters.
std::vector<Bytes>& lane_bodies() {
  static auto* v = ::tesmir::bench::kept_to_the_end(new std::vector<Bytes>());
  return *v;
}

void BM_LaneSubmissionAtDifficulty20(benchmark::State& state) {
  node::log::setup(*node::log::Filter::parse("warn"), false);
  auto rt = node::Runtime::build(2);
  must(rt.has_value(), "runtime");
  auto st = std::make_shared<LaneState>();
  auto clock = std::make_shared<InstantClock>();
  auto queue = make_channel<Transaction>(16);
  // A fixed seed gives the same key and account on every run.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x33);
  auto key = std::make_shared<::tesmir::KeyPair>();
  key->keys = *crypto::mldsa44::keygen(seed);
  // Plays the apply loop's part: it empties the queue, keeps each body for the bare search, then
  // marks the transaction stored and moves the nonce on. The list of bodies needs no lock, because
  // the benchmark thread is waiting in f.get() while this runs.
  clock->on_sleep = [&] {
    while (auto tx = queue.receiver.try_receive()) {
      lane_bodies().push_back(tx->body_bytes());
      std::lock_guard lk(st->m);
      st->stored.insert(tx->tx_id.to_hex());
      // After a transaction with nonce 0 the state answers 1, which lets the next submission build
      // on it.
      st->nonce = tx->nonce + 1;
    }
  };
  node::SubmitLane::Config c;
  c.account = key->account_id();
  c.state = st;
  c.pipeline = queue.sender;
  c.clock = clock;
  c.blocking = (*rt)->impl().blocking.get_executor();
  node::SubmitLane lane(std::move(c));
  std::vector<Action> actions;
  Transfer t;
  t.amount = 1;
  actions.emplace_back(std::move(t));
  // A repeated run of this benchmark then leaves only its own bodies for the bare search.
  lane_bodies().clear();
  for (auto _ : state) {
    // The submission runs on the worker threads while this thread blocks on the future. One ends
    // before the next starts, so submissions never compete for a nonce, and the hook's references
    // to locals stay valid.
    auto f = asio::co_spawn(asio::make_strand((*rt)->impl().workers), lane.submit("bench", actions, key, 20),
                            asio::use_future);
    must(f.get().has_value(), "submission applied");
  }
  (*rt)->shutdown();
}
// The count matches that of the bare search below. With one body per submission, the search there
// visits each of the 24 bodies once, and both figures rest on the same lucky and unlucky searches.
BENCHMARK(BM_LaneSubmissionAtDifficulty20)->Iterations(24)->Unit(benchmark::kMillisecond);

void BM_BareFindPowNonceOnTheLaneBodies(benchmark::State& state) {
  const auto& bodies = lane_bodies();
  // A filter that selects this benchmark alone leaves the list empty. Stopping here also keeps the
  // modulo below from dividing by zero.
  must(!bodies.empty(), "the lane's bodies (run the lane benchmark first)");
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(find_pow_nonce(bodies[i++ % bodies.size()], 20));
}
BENCHMARK(BM_BareFindPowNonceOnTheLaneBodies)->Iterations(24)->Unit(benchmark::kMillisecond);

// ---- the apply loop, idle and beside the lane's proof of work

struct Chain {
  // The template store. The runs copy this directory and apply to the copy, so its accounts stay
  // at their first nonces.
  fs::path dir = bench_dir() / "chain";
  std::vector<Transaction> txs;
  // Prepares the funded store and signs 400 transactions without applying any of them. The store
  // and engine are locals, released when the constructor returns, before a run copies the
  // directory.
  Chain() {
    auto db = bench::genesis_store(dir, kGenesisTs + 10);
    auto funder = bench::richest_single_key(*db, 64 * bench::kSignerBalance);
    auto signers = bench::fund_signers(*db, funder, 64, 0x5E);
    must(db->put_account(funder).has_value(), "funder");
    must(db->flush().has_value(), "flush");
    auto engine = bench::sealed_engine(db);
    // The first transaction builds on the genesis tips and each later one has its predecessor as
    // sole parent. The 400 form a single line, which the tip check after each run relies on.
    std::vector<TxId> parents = *db->get_dag_tips();
    for (std::size_t i = 0; i < 400; ++i) {
      const auto& s = signers[i % signers.size()];
      Transaction tx;
      tx.parents = parents;
      tx.timestamp = kGenesisTs + 20 + static_cast<Timestamp>(i);
      // Signers take turns, so a signer's nonce is the number of full rounds before this one.
      // Signer 0 sends transactions 0, 64 and 128 with nonces 0, 1 and 2; the last, 399, is signer
      // 15's with nonce 6.
      tx.nonce = i / signers.size();
      tx.from = s.id;
      Transfer t;
      t.to = signers[(i + 1) % signers.size()].id;
      t.amount = 1;
      tx.actions = {Action(std::move(t))};
      // Signing comes after the last field is set and before tx_id is read as the next
      // transaction's parent.
      bench::sign_as(tx, s, *engine);
      parents = {tx.tx_id};
      txs.push_back(std::move(tx));
    }
  }
};
Chain& chain() {
  static auto* c = ::tesmir::bench::kept_to_the_end(new Chain());
  return *c;
}

void BM_ApplyLoopPerTransaction(benchmark::State& state) {
  node::log::setup(*node::log::Filter::parse("warn"), false);
  spdlog::set_level(spdlog::level::warn);
  const bool mining = state.range(0) != 0;
  Chain& c = chain();
  auto rt = node::Runtime::build(2);
  must(rt.has_value(), "runtime");
  // The benchmark thread sets stop, and the mining task answers by clearing searching. Together
  // they tell when no task refers to this frame any more.
  std::atomic<bool> stop{false};
  std::atomic<bool> searching{false};
  std::atomic<int> mined{0};
  // The lane's share of the machine: proof-of-work searches on the blocking pool, back to back.
  std::function<void()> mine = [&] {
    // stop is looked at only between searches, so a search under way is always finished first.
    if (stop.load()) {
      searching = false;
      return;
    }
    // Each search gets a body filled with its own count, so successive searches differ; the byte
    // repeats after 256 of them.
    Bytes body(200, static_cast<std::uint8_t>(mined.fetch_add(1)));
    benchmark::DoNotOptimize(find_pow_nonce(body, 22));
    // Each task posts its successor only when its own search is done, which keeps exactly one
    // search in flight.
    asio::post((*rt)->impl().blocking, mine);
  };
  // Set before the post, so that the wait at the end also covers a first search that has not
  // started yet. In the idle run it stays false and that wait ends at once.
  searching = mining;
  if (mining) asio::post((*rt)->impl().blocking, mine);
  double secs = 0;
  std::size_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir() / (mining ? "run-mining" : "run-idle");
    // Every iteration starts from a fresh copy: the same 400 transactions fit only accounts that
    // are still at the nonces they were signed for.
    fs::remove_all(dir);
    fs::copy(c.dir, dir, fs::copy_options::recursive);
    auto opened = state::StateDb::open(dir);
    must(opened.has_value(), "open copy");
    std::shared_ptr<state::StateDb> db(std::move(*opened));
    auto le = node::build_engine(db, 20);
    must(le.has_value(), "node engine");
    node::state_engine(**le).skip_pow_requirement = true;
    node::PipelineChannels ch = node::make_pipeline_channels();
    node::ApplyLoopContext ctx;
    // A plain pointer: le owns the engine and is declared before the loop, so it is destroyed
    // after it.
    ctx.engine = le->get();
    ctx.inbound = std::move(ch.inbound.receiver);
    ctx.gossip = ch.gossip.sender;
    ctx.commands = ch.commands.sender;
    ctx.origins = std::make_shared<node::VertexOrigins>();
    ctx.budget = std::make_shared<p2p::RejectionBudget>();
    node::ApplyLoop loop(std::move(ctx));
    state.ResumeTiming();
    // This clock spans the loop over the transactions alone and is the source of us_per_tx.
    const auto start = std::chrono::steady_clock::now();
    for (const Transaction& tx : c.txs) {
      // Called directly on this thread, with no channel or task switch in the figure.
      loop.process(tx, std::nullopt, false, nullptr);
      // Emptied after each transaction, so announcements do not pile up in the channel over the
      // run.
      while (ch.gossip.receiver.try_receive()) {
      }
    }
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    applied += c.txs.size();
    state.PauseTiming();
    // As each transaction names the one before as its parent, finding the last one as the tip
    // shows that the whole line went in.
    must(db->get_dag_tips()->front() == c.txs.back().tx_id, "every transaction applied");
    state.ResumeTiming();
  }
  stop = true;
  // The search in flight finishes before the runtime and this frame go.
  while (searching.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (*rt)->shutdown();
  // Three iterations of 400 transactions make 1,200 applied; 0.6 s over them would read as 500
  // microseconds each.
  state.counters["us_per_tx"] = secs * 1e6 / static_cast<double>(applied);
  // Counts searches begun, including the one still running when stop was set; 0 in the idle run.
  state.counters["searches_started"] = mined.load();
}
BENCHMARK(BM_ApplyLoopPerTransaction)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- one poll of a 100-notice feed

std::string slurp(const fs::path& p) {
  // A file that cannot be opened gives an empty string rather than an error.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns the whole feed setup: it makes a certificate, signs and writes the feed, starts the HTTPS
// server as a child process and waits for its port. The destructor ends the child.
struct FeedServer {
  fs::path dir = bench_dir() / "feed";
  std::string body;
  int port = 0;
  // Stays -1 until the fork. The destructor signals only a positive pid, because kill with -1
  // would reach every process the user may signal.
  pid_t pid = -1;
  FeedServer() {
    // Also removes the port file of an earlier run, which would otherwise end the wait below at
    // once with an old port.
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=tesmir-bench -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                            " >/dev/null 2>&1";
    must(std::system(cmd.c_str()) == 0, "certificate");
    // OpenSSL takes its default certificates from this variable, so it has to be set before a
    // client is created; the benchmarks therefore call feed_server() first.
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    node::NoticesFeed feed;
    feed.feed_ts = kGenesisTs;
    for (std::uint64_t i = 1; i <= 100; ++i)
      feed.notices.push_back(node::OperatorNotice{i, "Notice " + std::to_string(i),
                                                  "A maintenance window for the fleet, number " + std::to_string(i) +
                                                      ", with the steps an operator takes before and after it.",
                                                  "normal", kGenesisTs + 86'400 * 365, kGenesisTs});
    auto secret = json::parse(slurp(fs::path(TESMIR_SOURCE_DIR) / "tests/node/fixtures/feed-active-key.json"));
    must(secret.has_value(), "fixture key");
    // Taken while sig is still empty, whereas verification derives the bytes from a decoded feed
    // whose sig is filled in. Both have to come out the same.
    const std::string bytes = node::feed_signing_bytes(feed);
    auto sig = crypto::mldsa44::sign(*crypto::hex_decode(secret->find("secret_key")->as_string()),
                                     std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    must(sig.has_value(), "sign");
    feed.sig = crypto::hex_encode(*sig);
    body = json::encode(feed);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server starts.
    std::ofstream(dir / "root" / "notices.json", std::ios::binary) << body;
    const std::string port_file = (dir / "port").string();
    pid = fork();
    if (pid == 0) {
      // The server keeps none of the benchmark's output open.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string script = std::string(TESMIR_SOURCE_DIR) + "/tests/node/https_server.py";
      const std::string root = (dir / "root").string();
      execlp("python3", "python3", script.c_str(), "--root", root.c_str(), "--cert", cert.c_str(), "--key", key.c_str(),
             "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
      // Reached only if execlp fails. _exit leaves without running the parent's exit handlers or
      // flushing its copied buffers; the parent then sees no port file and gives up.
      _exit(127);
    }
    // Up to 400 waits of 25 ms, so about 10 seconds for the server to write its port.
    for (int i = 0; i < 400 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    must(fs::exists(port_file), "feed server");
    port = std::stoi(slurp(port_file));
  }
  ~FeedServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Collects the child's exit status, so no zombie process remains.
      waitpid(pid, nullptr, 0);
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/notices.json"; }
};
// A static object, not a leaked one: its destructor stops the server when the program ends.
FeedServer& feed_server() {
  static FeedServer s;
  return s;
}

void BM_FetchNoticesOf100(benchmark::State& state) {
  // The poll's hundred "non-monotonic" warnings are its own cost in the node, but not what is
  // measured here.
  node::log::setup(*node::log::Filter::parse("error"), false);
  FeedServer& s = feed_server();
  auto rt = node::Runtime::build(2);
  must(rt.has_value(), "runtime");
  auto poller = std::make_shared<node::NoticesPoller>();
  poller->feeds = {s.url()};
  poller->cache_path = s.dir / "operator-notices.json";
  poller->client = std::shared_ptr<const node::http::Client>(*node::http::Client::create(10));
  poller->highest_seq = 100;  // every notice at or below the mark: no cache write
  auto clock = std::make_shared<InstantClock>();
  // One minute after feed_ts and nearly a year before the notices' later timestamp, so the feed's
  // age does not depend on the real date.
  clock->wall = node::TaskClock::Wall(std::chrono::seconds(kGenesisTs + 60));
  for (auto _ : state) {
    auto f = asio::co_spawn(asio::make_strand((*rt)->impl().workers),
                            node::fetch_notices(poller, node::PollerEnv{clock, (*rt)->impl().blocking.get_executor()}),
                            asio::use_future);
    // Waits for the poll but takes no verdict from it; acceptance is checked once after the loop.
    f.get();
  }
  must(poller->fresh().has_value(), "the feed was accepted");
  (*rt)->shutdown();
}
BENCHMARK(BM_FetchNoticesOf100)->Unit(benchmark::kMicrosecond);

// The transport alone: the same GET with the same client, nothing decoded.
void BM_BareGetOfTheFeed(benchmark::State& state) {
  FeedServer& s = feed_server();
  // Created after feed_server() has set the certificate variable.
  auto client = *node::http::Client::create(10);
  for (auto _ : state) {
    auto r = client->get(s.url(), node::kNoticesBodyLimit);
    must(r.has_value() && r->body == s.body, "the feed");
  }
}
BENCHMARK(BM_BareGetOfTheFeed)->Unit(benchmark::kMicrosecond);

void BM_TwoVerificationsAndOneParseOfTheFeed(benchmark::State& state) {
  FeedServer& s = feed_server();
  auto feed = node::decode_notices_feed(s.body);
  must(feed.has_value(), "decode");
  // Message, signature and key are prepared once outside the loop, leaving only the parse and the
  // two verifications in the timing.
  const std::string bytes = node::feed_signing_bytes(*feed);
  const auto msg = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const Bytes sig = *crypto::hex_decode(feed->sig);
  const Bytes active = *crypto::hex_decode(node::service::NOTICES_FEED_ACTIVE_KEY_HEX);
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::parse(s.body));
    benchmark::DoNotOptimize(crypto::mldsa44::verify(active, msg, sig));
    benchmark::DoNotOptimize(crypto::mldsa44::verify(active, msg, sig));
  }
}
BENCHMARK(BM_TwoVerificationsAndOneParseOfTheFeed)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndVerifyTheFeed(benchmark::State& state) {
  node::log::setup(*node::log::Filter::parse("warn"), false);
  FeedServer& s = feed_server();
  for (auto _ : state) {
    auto feed = node::decode_notices_feed(s.body);
    // The check also shows that the fixture key used for signing matches the key the node verifies
    // with.
    must(feed.has_value() && node::verify_feed_signature(*feed).has_value(), "verified");
  }
}
BENCHMARK(BM_DecodeAndVerifyTheFeed)->Unit(benchmark::kMicrosecond);

}  // namespace

TESMIR_BENCH_MAIN();
