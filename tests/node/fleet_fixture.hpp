#pragma once
// The fleet tasks' test world: a clock whose sleeps pass in no time at all (virtual time, with
// a horizon past which the task is told the node stops), a ledger state the test scripts (its
// reads counted, any of them made to fail), a runtime to run the tasks on, an independent
// ML-DSA-44 verifier (@noble/post-quantum), and a local HTTPS server and sink on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "core/result.hpp"
#include "core/json/value.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa44.hpp"
#include "node/fleet_state.hpp"
#include "node/runtime.hpp"
#include "node/runtime_impl.hpp"
#include "node/task_clock.hpp"
#include "node/process.hpp"

namespace tesmir::node::test {

// Virtual time: a sleep moves both clocks to its deadline and returns at once; one past the
// horizon answers "stopping". `on_sleep` runs inside every sleep, after the clocks moved.
class VirtualClock final : public TaskClock {
 public:
  explicit VirtualClock(std::int64_t wall_seconds = 1'789'040'636,
                        std::chrono::seconds horizon = std::chrono::hours(24 * 400)) {
    start_ = std::chrono::steady_clock::time_point(std::chrono::hours(10'000));
    now_ = start_;
    wall_ = Wall(std::chrono::seconds(wall_seconds));
    horizon_ = start_ + horizon;
  }
  asio::awaitable<bool> sleep_until(Mono t) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(m_);
      if (t > horizon_) co_return false;
      if (t > now_) {
        wall_ += std::chrono::duration_cast<Wall::duration>(t - now_);
        now_ = t;
      }
      ++sleeps_;
      hook = on_sleep;
    }
    if (hook) hook();
    co_return true;
  }
  Mono mono_now() const override {
    std::lock_guard lk(m_);
    return now_;
  }
  Wall wall_now() const override {
    std::lock_guard lk(m_);
    return wall_;
  }
  std::uint64_t random_upto(std::uint64_t max) override { return std::min(random, max); }

  // Virtual time since the start.
  std::int64_t elapsed() const {
    std::lock_guard lk(m_);
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count();
  }
  std::int64_t elapsed_ms() const {
    std::lock_guard lk(m_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count();
  }
  Mono start() const { return start_; }
  void set_wall(std::int64_t seconds) {
    std::lock_guard lk(m_);
    wall_ = Wall(std::chrono::seconds(seconds));
  }
  void set_horizon(std::chrono::seconds h) {
    std::lock_guard lk(m_);
    horizon_ = start_ + h;
  }
  int sleeps() const {
    std::lock_guard lk(m_);
    return sleeps_;
  }

  std::uint64_t random = 0;
  std::function<void()> on_sleep;

 private:
  mutable std::mutex m_;
  Mono start_, now_, horizon_;
  Wall wall_;
  int sleeps_ = 0;
};

inline TesmirError store_failure(std::string what) { return TesmirError::Storage(ErrorText(std::move(what))); }

// A ledger state scripted by the test. Every read is counted; a name in `failing` makes that
// read fail with "storage error: {name} unreadable".
class ScriptedState final : public FleetState {
 public:
  mutable std::mutex m;
  std::optional<AccountView> account_view;  // the operator's (every account reads the same)
  bool enrolled = false;
  std::optional<AccountId> payee;
  bool storer = false;
  std::optional<std::string> provider;
  std::map<std::string, Bytes> metas;
  Bytes32 identity{};
  std::optional<std::uint64_t> slot;
  std::uint64_t evals = 0;
  std::vector<TxId> tips;
  std::map<std::string, Timestamp> stored;  // tx id hex -> timestamp
  std::set<std::string> failing;
  std::optional<Nonce> bracket_base;  // while a bracket is open: the nonce before it
  mutable std::map<std::string, int> reads;
  // Runs before each read with the read's name and its number (1 for the first of that name).
  std::function<void(const std::string&, int)> on_read;

  ScriptedState() {
    identity.fill(0x11);
    TxId tip{};
    tip.bytes.fill(0x22);
    tips = {tip};
    stored[crypto::hex_encode(tip.bytes)] = 1'789'040'036;
  }
  int total_reads() const {
    std::lock_guard lk(m);
    int n = 0;
    for (const auto& [k, v] : reads) n += v;
    return n;
  }
  // What applying `tx` does to what the lane looks at.
  void apply(const Transaction& tx) {
    std::lock_guard lk(m);
    stored[crypto::hex_encode(tx.tx_id.bytes)] = tx.timestamp;
    if (!account_view) account_view = AccountView{};
    account_view->nonce = tx.nonce + 1;
  }
  // The first half of applying `tx` as the apply path writes it: the account first, the
  // vertex last, inside one bracket; `finish_apply` writes the vertex and closes the bracket.
  // Meanwhile plain reads see the bracket's writes, committed reads the state before it.
  void begin_apply(const Transaction& tx) {
    std::lock_guard lk(m);
    if (!account_view) account_view = AccountView{};
    bracket_base = account_view->nonce;
    account_view->nonce = tx.nonce + 1;
  }
  void finish_apply(const Transaction& tx) {
    std::lock_guard lk(m);
    stored[crypto::hex_encode(tx.tx_id.bytes)] = tx.timestamp;
    bracket_base.reset();
  }
  void set_nonce(Nonce n) {
    std::lock_guard lk(m);
    if (!account_view) account_view = AccountView{};
    account_view->nonce = n;
  }

  Result<std::optional<AccountView>> account(const AccountId&) const override {
    return read<std::optional<AccountView>>("account", [&] { return account_view; });
  }
  Result<bool> node_rewards_enrolled(const AccountId&) const override {
    return read<bool>("enrolled", [&] { return enrolled; });
  }
  Result<std::optional<AccountId>> operator_payee(const AccountId&) const override {
    return read<std::optional<AccountId>>("payee", [&] { return payee; });
  }
  Result<bool> storer_enrolled(const AccountId&) const override { return read<bool>("storer", [&] { return storer; }); }
  Result<std::optional<std::string>> provider_class(const AccountId&) const override {
    return read<std::optional<std::string>>("provider", [&] { return provider; });
  }
  Result<std::optional<Bytes>> meta(std::string_view key) const override {
    return read<std::optional<Bytes>>("meta:" + std::string(key), [&]() -> std::optional<Bytes> {
      auto it = metas.find(std::string(key));
      if (it == metas.end()) return std::nullopt;
      return it->second;
    });
  }
  Result<Bytes32> chain_identity() const override { return read<Bytes32>("identity", [&] { return identity; }); }
  Result<std::optional<std::uint64_t>> reserved_slot_value(std::string_view, std::string_view) const override {
    return read<std::optional<std::uint64_t>>("slot", [&] { return slot; });
  }
  Result<std::uint64_t> account_birth_evals() const override {
    return read<std::uint64_t>("evals", [&] { return evals; });
  }
  Result<std::vector<TxId>> dag_tips() const override { return read<std::vector<TxId>>("tips", [&] { return tips; }); }
  Result<std::vector<TxId>> choose_parents() const override {
    return read<std::vector<TxId>>("parents", [&] { return tips; });
  }
  Result<std::optional<Timestamp>> vertex_timestamp(const TxId& id) const override {
    return read<std::optional<Timestamp>>("vertex", [&]() -> std::optional<Timestamp> {
      auto it = stored.find(crypto::hex_encode(id.bytes));
      if (it == stored.end()) return std::nullopt;
      return it->second;
    });
  }
  Result<std::optional<CommittedNonce>> committed_nonce(const AccountId& id, const std::vector<TxId>& ids) const override {
    std::optional<Nonce> base;
    {
      std::lock_guard lk(m);
      base = bracket_base;
    }
    CommittedNonce out;
    auto a = TESMIR_TRY(account(id));
    out.nonce = base ? *base : a ? a->nonce : 0;
    for (const TxId& t : ids)
      out.stored.push_back(TESMIR_TRY(read<bool>("has_vertex", [&] { return stored.count(crypto::hex_encode(t.bytes)) > 0; })));
    return std::optional<CommittedNonce>(std::move(out));
  }

 private:
  template <class T, class F>
  Result<T> read(const std::string& name, F&& f) const {
    int n = 0;
    std::function<void(const std::string&, int)> hook;
    {
      std::lock_guard lk(m);
      n = ++reads[name];
      hook = on_read;
    }
    if (hook) hook(name, n);
    std::lock_guard lk(m);
    if (failing.count(name)) return fail(store_failure(name + " unreadable"));
    return f();
  }
};

// A runtime for the tasks of one test, and a way to run one of them to its end.
struct TaskRuntime {
  std::unique_ptr<Runtime> rt;
  TaskRuntime() {
    auto r = Runtime::build(2);
    EXPECT_TRUE(r);
    rt = std::move(*r);
  }
  ~TaskRuntime() { rt->shutdown(); }
  asio::any_io_executor blocking() { return rt->impl().blocking.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(asio::make_strand(rt->impl().workers), std::move(task), asio::use_future);
    return f.get();
  }
};

// One ML-DSA-44 verification by @noble/post-quantum: "true", "false", or why it could not run.
inline std::string noble_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> signature) {
  const std::filesystem::path dir = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop";
  if (!std::filesystem::exists(dir / "node_modules" / "@noble" / "post-quantum"))
    return "tests/interop/node_modules is missing: run `npm ci` in tests/interop";
  char path[] = "/tmp/fleet_verify_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "cannot create a request file";
  close(fd);
  {
    std::ofstream f(path);
    auto h = [](std::span<const std::uint8_t> b) { return b.empty() ? std::string("-") : crypto::hex_encode(b); };
    f << "verify " << h(public_key) << ' ' << h(message) << ' ' << h(signature) << " -\n";
  }
  auto r = run({"node", (dir / "mldsa44.mjs").string(), path}, clean_env(), std::chrono::seconds(60));
  std::remove(path);
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return r.status == 0 ? out : "the noble script failed: " + r.out + r.err;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A certificate for 127.0.0.1 made with the openssl command, trusted through SSL_CERT_FILE
// while the value lives.
struct LoopbackTls {
  std::filesystem::path dir;
  std::optional<std::string> old;
  explicit LoopbackTls(const std::filesystem::path& d) : dir(d) {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=tesmir-test -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    if (const char* o = std::getenv("SSL_CERT_FILE")) old = o;
    setenv("SSL_CERT_FILE", cert().c_str(), 1);
  }
  ~LoopbackTls() {
    if (old) setenv("SSL_CERT_FILE", old->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
  }
  std::string cert() const { return (dir / "cert.pem").string(); }
  std::string key() const { return (dir / "key.pem").string(); }
};

// tests/node/https_server.py serving the files under `root` (every answer with `status`), or
// https_sink.py recording every POST.
struct LoopbackServer {
  std::filesystem::path dir;
  std::unique_ptr<Child> child;
  int port = 0;
  LoopbackServer(const LoopbackTls& tls, const std::filesystem::path& d, std::vector<std::string> args) : dir(d) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path port_file = dir / "port";
    args.insert(args.end(), {"--cert", tls.cert(), "--key", tls.key(), "--port-file", port_file.string()});
    child = std::make_unique<Child>(args, clean_env());
    for (int i = 0; i < 1200 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!std::filesystem::exists(port_file)) ADD_FAILURE() << "the server did not start: " << child->err;
    else port = std::stoi(read_file_text(port_file));
  }
  static LoopbackServer files(const LoopbackTls& tls, const std::filesystem::path& d, const std::filesystem::path& root,
                              int status = 200) {
    return LoopbackServer(tls, d,
                          {"python3", std::string(TESMIR_SOURCE_DIR) + "/tests/node/https_server.py", "--root",
                           root.string(), "--status", std::to_string(status)});
  }
  static LoopbackServer sink(const LoopbackTls& tls, const std::filesystem::path& d, int status = 200) {
    std::filesystem::create_directories(d);
    return LoopbackServer(tls, d,
                          {"python3", std::string(TESMIR_SOURCE_DIR) + "/tests/node/https_sink.py", "--status",
                           std::to_string(status), "--out-dir", d.string()});
  }
  LoopbackServer(LoopbackServer&&) = default;
  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port) + std::string(path); }
  // The sink's recorded requests, in order.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (int k = 1; std::filesystem::exists(dir / ("request-" + std::to_string(k) + ".json")); ++k) {
      auto v = json::parse(read_file_text(dir / ("request-" + std::to_string(k) + ".json")));
      EXPECT_TRUE(v);
      if (v) out.push_back(v->find("body")->as_string());
    }
    return out;
  }
};

}  // namespace tesmir::node::test
