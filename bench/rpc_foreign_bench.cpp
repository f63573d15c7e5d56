// The cost of foreign header checks and what they leave of the RPC workers.
//
// 1. verify_header_chain over 4096 mined Litecoin headers beside 4096 bare scrypt calls (N
//    1024, r 1, p 1) on the same 80 bytes, and over 4096 Bitcoin headers beside two bare
//    SHA-256 calls per header: seconds per chain and the ratio per header.
// 2. The latency (median and 99th percentile, one keep-alive client) of two reads,
//    tesmir_getVersion and tesmir_getDeedLimits (a committed read of a scratch store), on an
//    idle server, then while two 4096-header Litecoin chains and a 4096-header SPV proof are
//    sent over and over (each running or refused as busy), and the seconds each accepted
//    chain took through the server on its blocking pool beside the library's own. The server
//    is the node's: its workers, a blocking pool of four, the node's table and the three
//    foreign groups.
//
//   rpc_foreign_bench [seconds per latency figure, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/asio.hpp"
#include "crypto/encoding.hpp"
#include "crypto/kdf.hpp"
#include "crypto/sha.hpp"
#include "foreign/header.hpp"
#include "rpc/bodies/foreign.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server.hpp"
#include "state/db.hpp"

namespace {

using namespace tesmir;
using SteadyClock = std::chrono::steady_clock;

// Builds an 80-byte block header field by field at the offsets both chains share, then tries
// nonces from 0 until the proof of work passes for `kind`. The bits field sets a target of nearly
// half the hash range, so about every second nonce passes and mining 4096 headers stays cheap.
foreign::Header mine(const foreign::Hash32& prev, std::uint32_t i, foreign::ChainKind kind) {
  foreign::Header h{};
  const auto put = [&](std::size_t at, std::uint32_t v) {
    // Header integers are little-endian: 0x207fffff is stored as ff ff 7f 20.
    for (int k = 0; k < 4; ++k) h[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  put(0, 0x20000000);
  std::copy(prev.begin(), prev.end(), h.begin() + 4);
  // The Merkle root field is filled from `i`, and each byte wraps at 256. For header 0 it is the
  // bytes 0 to 31, which the SPV request later uses as its transaction id.
  for (int k = 0; k < 32; ++k) h[36 + k] = static_cast<std::uint8_t>(i * 31 + k);
  // Times rise by 600 seconds per header, so they strictly increase along the segment.
  put(68, 1700000000 + i * 600);
  put(72, 0x207fffff);
  for (std::uint32_t nonce = 0;; ++nonce) {
    put(76, nonce);
    if (foreign::check_header_pow(h, kind)) return h;
  }
}

std::vector<foreign::Header> segment(foreign::ChainKind kind) {
  std::vector<foreign::Header> out;
  // The first header has an all-zero parent; each later one carries its predecessor's identity
  // hash, which makes the headers a chain. That hash takes no chain kind, unlike the proof-of-work
  // check.
  foreign::Hash32 prev{};
  for (std::uint32_t i = 0; i < foreign::MAX_HEADER_SEGMENT; ++i) {
    out.push_back(mine(prev, i, kind));
    prev = foreign::header_identity_hash(out.back());
  }
  return out;
}

// Returns the fastest of `runs` timings. Other work on the machine can only lengthen a run, so the
// minimum is the steadiest figure for a ratio.
template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = SteadyClock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }
  return best;
}

// ---- one keep-alive HTTP client

struct Conn {
  // The socket belongs to this object and is closed by its destructor. It carries one request at a
  // time: call() reads the whole answer before it returns, so the connection is ready for the
  // next.
  int fd;
  explicit Conn(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // Without this option small packets may be held back to be merged, and that delay would show
    // up in the latencies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Conn() { ::close(fd); }
  // Sends one POST and returns the answer's body without its head, or an empty string if the
  // connection fails on the way. Callers search the text for what they expect, so an empty string
  // counts as a failed call.
  std::string call(const std::string& body) {
    const std::string req = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    // send may accept only part of the data, which is likely for a 4096-header list of over 650
    // KB, so the loop goes on with the rest. MSG_NOSIGNAL turns a closed connection into an error
    // return, where a signal would end the process.
    for (std::string_view rest = req; !rest.empty();) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return {};
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string in;
    char buf[16384];
    // npos means the head is not complete yet. After that it is the size of the whole answer: a
    // blank line found at 100 and a length of 50 give 100 + 4 + 50 = 154.
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return {};
      in.append(buf, static_cast<std::size_t>(n));
      if (need == std::string::npos) {
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto cl = in.find("Content-Length: ");
        // Header names may come in either case; both spellings are 16 characters with the colon
        // and space, which is what the substr skips.
        if (cl == std::string::npos) cl = in.find("content-length: ");
        need = end + 4 + std::stoul(in.substr(cl + 16));
      }
    }
    return in.substr(in.find("\r\n\r\n") + 4);
  }
};

struct Latency {
  double median_ms, p99_ms;
  std::size_t calls;
};

// Sends the same call over a single connection for `seconds`, each one after the last was
// answered, so at most one request of this client is in flight. A failed call is reported on
// stderr and its time still counts.
Latency measure(std::uint16_t port, double seconds, const char* method) {
  Conn c(port);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":[]})";
  std::vector<double> ms;
  const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
  while (SteadyClock::now() < end) {
    const auto t0 = SteadyClock::now();
    if (c.call(body).find("\"result\"") == std::string::npos) std::fprintf(stderr, "%s failed\n", method);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 200 samples the median is element 100 and the p99 element 198.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.size()};
}

// Writes the headers as a JSON array of hex strings, with a comma before each one but the first.
std::string list_of(const std::vector<foreign::Header>& hs) {
  std::string out = "[";
  for (std::size_t i = 0; i < hs.size(); ++i) out += (i ? ",\"" : "\"") + crypto::hex_encode(hs[i]) + "\"";
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;

  // ---- 1. the library against its primitives
  std::printf("mining 4096 Litecoin and 4096 Bitcoin headers at bits 207fffff...\n");
  const auto ltc = segment(foreign::ChainKind::Litecoin);
  const auto btc = segment(foreign::ChainKind::Bitcoin);
  const crypto::ScryptParams params{.n = 1024, .r = 1, .p = 1};
  const int runs = 5;
  const double ltc_chain = best_seconds(runs, [&] {
    if (!foreign::verify_header_chain(ltc, foreign::ChainKind::Litecoin)) std::abort();
  });
  const double ltc_bare = best_seconds(runs, [&] {
    std::array<std::uint8_t, 32> out{};
    // The header is both password and salt, as in Litecoin's proof of work, so this is the hashing
    // the chain check cannot avoid.
    for (const auto& h : ltc)
      if (!crypto::scrypt(h, h, params, out)) std::abort();
  });
  // A Bitcoin chain is far quicker to check than a Litecoin one, so it gets 100 runs where the
  // other gets 5 to find a steady minimum.
  const double btc_chain = best_seconds(runs * 20, [&] {
    if (!foreign::verify_header_chain(btc, foreign::ChainKind::Bitcoin)) std::abort();
  });
  const double btc_bare = best_seconds(runs * 20, [&] {
    // The volatile sink uses each digest, so the compiler cannot drop the hashing as dead code.
    volatile std::uint8_t sink = 0;
    for (const auto& h : btc) sink = sink ^ crypto::sha256(crypto::sha256(h))[0];
  });
  // Held as a double so that the per-header divisions below are floating point.
  const double n = foreign::MAX_HEADER_SEGMENT;
  std::printf("Litecoin chain of 4096: %.3f s; per header %.1f us beside bare scrypt %.1f us: ratio %.3f\n", ltc_chain,
              ltc_chain / n * 1e6, ltc_bare / n * 1e6, ltc_chain / ltc_bare);
  std::printf("Bitcoin chain of 4096:  %.4f s; per header %.3f us beside two bare SHA-256 %.3f us: ratio %.3f\n",
              btc_chain, btc_chain / n * 1e6, btc_bare / n * 1e6, btc_chain / btc_bare);

  // ---- 2. the server's workers while segments are checked
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  // Two contexts with their own threads: a long header check on `blocking` then takes no thread
  // from `workers`, which serve the quick reads.
  asio::io_context workers, blocking;
  // The threads start before the server has posted any work; without these guards run() would find
  // nothing to do and return at once.
  auto guard_w = asio::make_work_guard(workers);
  auto guard_b = asio::make_work_guard(blocking);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { workers.run(); });
  for (unsigned i = 0; i < 4; ++i) pool.emplace_back([&] { blocking.run(); });
  // Port 0 lets the system pick a free one, which is read back below once the server has started.
  auto server = rpc::HttpServer::bind(workers, blocking, "127.0.0.1", 0);
  if (!server) return 1;
  rpc::MethodRegistry table = rpc::build_registry();
  // The check comes before the table is moved into the server, after which `table` can no longer
  // be used.
  if (!table.verify()) return 1;
  // The process id in the name keeps two runs at the same time out of each other's store.
  const std::filesystem::path store_dir =
      std::filesystem::temp_directory_path() / ("rpc-foreign-bench-" + std::to_string(::getpid()));
  auto db = state::StateDb::open(store_dir);
  if (!db) return 1;
  auto service = std::make_shared<rpc::RpcServer>();
  service->db = std::shared_ptr<state::StateDb>(std::move(*db));
  (*server)->start(service, std::make_shared<const rpc::MethodRegistry>(std::move(table)));
  const std::uint16_t port = (*server)->port();

  // Both idle figures are taken before any load thread exists, since they are the base of the
  // ratios printed at the end.
  const Latency idle = measure(port, seconds, "tesmir_getVersion");
  const Latency idle_read = measure(port, seconds, "tesmir_getDeedLimits");

  const std::string chain = R"({"jsonrpc":"2.0","id":2,"method":"ltc_verifyHeaderChain","params":[)" + list_of(ltc) + "]}";
  // The transaction id is bytes 36 to 67 of the first header, its Merkle root: in a block with a
  // single transaction the two are equal. The block hash is that same header's identity hash.
  const std::string spv = R"({"jsonrpc":"2.0","id":3,"method":"ltc_validateSpv","params":[{"txid":")" +
                          crypto::hex_encode(std::span(ltc[0]).subspan(36, 32)) + R"(","block_hash":")" +
                          crypto::hex_encode(foreign::header_identity_hash(ltc[0])) +
                          R"(","block_height":1,"event":"refund","header_segment":)" + list_of(ltc) + "}]}";
  // One chain alone through the server: the frame, the list's parsing and the pool's hand-off
  // beside the library's own chain.
  const double alone = best_seconds(3, [&] {
    // Every run opens its own connection, so the figure includes the connect.
    Conn c(port);
    if (c.call(chain).find("\"valid\":true") == std::string::npos) std::abort();
  });

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ran{0}, busy{0};
  std::mutex chain_mu;
  std::vector<double> chain_seconds;  // accepted chains, as their callers saw them
  std::vector<std::thread> load;
  // Three clients: two send the chain and one the SPV proof. `body` is captured by value because
  // the loop variable is gone before the threads end.
  for (const std::string* body : {&chain, &chain, &spv})
    load.emplace_back([&, body] {
      Conn c(port);
      while (!stop) {
        const auto t0 = SteadyClock::now();
        const std::string a = c.call(*body);
        const double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        // The busy code is looked for first, so a refusal is counted on its own and not reported
        // as an unexpected answer.
        if (a.find("-32001") != std::string::npos) {
          ++busy;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a refused client retries later
        } else if (a.find("\"valid\":true") != std::string::npos) {
          ++ran;
          // Comparing addresses tells the two request kinds apart, so SPV times stay out of the
          // chain figures. Two threads can get here at once, hence the lock.
          if (body == &chain) {
            std::lock_guard l(chain_mu);
            chain_seconds.push_back(took);
          }
        } else {
          std::fprintf(stderr, "unexpected answer: %.200s\n", a.c_str());
        }
      }
    });
  // Gives the load time to reach the server before the first latency sample.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Latency loaded = measure(port, seconds, "tesmir_getVersion");
  const Latency loaded_read = measure(port, seconds, "tesmir_getDeedLimits");
  // Each load thread finishes its current request before it sees the flag. Once they are joined,
  // chain_seconds is read without the lock and the machine is free for the next measurement.
  stop = true;
  for (auto& t : load) t.join();
  std::sort(chain_seconds.begin(), chain_seconds.end());

  // The same three processors kept busy by scrypt outside the server: what contention for
  // the processor alone costs the workers on this machine.
  std::atomic<bool> stop_burn{false};
  // Each thread hashes the first 64 headers over and over and tests the flag before every hash, so
  // it stops quickly. The headers are only read, so sharing them needs no lock.
  std::vector<std::thread> burn;
  for (int i = 0; i < 3; ++i)
    burn.emplace_back([&] {
      std::array<std::uint8_t, 32> out{};
      while (!stop_burn)
        for (std::size_t k = 0; k < 64 && !stop_burn; ++k) (void)crypto::scrypt(ltc[k], ltc[k], params, out);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Latency contended = measure(port, seconds, "tesmir_getVersion");
  // The burn threads are ended before the figures are printed and the server is taken down.
  stop_burn = true;
  for (auto& t : burn) t.join();

  std::printf("tesmir_getVersion idle:   median %.3f ms, p99 %.3f ms (%zu calls)\n", idle.median_ms, idle.p99_ms, idle.calls);
  std::printf("tesmir_getVersion loaded: median %.3f ms, p99 %.3f ms (%zu calls); %llu checks ran, %llu refused busy\n",
              loaded.median_ms, loaded.p99_ms, loaded.calls, static_cast<unsigned long long>(ran.load()),
              static_cast<unsigned long long>(busy.load()));
  std::printf("tesmir_getVersion beside 3 scrypt threads outside the server: median %.3f ms, p99 %.3f ms (%zu calls)\n",
              contended.median_ms, contended.p99_ms, contended.calls);
  std::printf("p99 loaded / idle: %.3f; loaded / outside contention: %.3f\n", loaded.p99_ms / idle.p99_ms,
              loaded.p99_ms / contended.p99_ms);
  std::printf("tesmir_getDeedLimits idle:   median %.3f ms, p99 %.3f ms (%zu calls)\n", idle_read.median_ms,
              idle_read.p99_ms, idle_read.calls);
  std::printf("tesmir_getDeedLimits loaded: median %.3f ms, p99 %.3f ms (%zu calls); p99 loaded / idle %.3f\n",
              loaded_read.median_ms, loaded_read.p99_ms, loaded_read.calls, loaded_read.p99_ms / idle_read.p99_ms);
  std::printf("ltc_verifyHeaderChain of 4096 through the server alone: %.3f s; / library chain alone %.3f\n", alone,
              alone / ltc_chain);
  // If every chain was refused there is no sample to index. Otherwise the sorted list has its
  // median in the middle and its worst time at the back.
  if (!chain_seconds.empty())
    std::printf("ltc_verifyHeaderChain of 4096 through the server (blocking pool, two at once beside an SPV proof): "
                "median %.3f s, worst %.3f s over %zu chains; median / library chain alone %.3f\n",
                chain_seconds[chain_seconds.size() / 2], chain_seconds.back(), chain_seconds.size(),
                chain_seconds[chain_seconds.size() / 2] / ltc_chain);

  (*server)->stop();
  // The server is stopped first, then the guards are dropped and both contexts stopped, so that
  // run() returns in every pool thread.
  guard_w.reset();
  guard_b.reset();
  workers.stop();
  blocking.stop();
  // The joins must come before the contexts go out of scope and before the store directory is
  // removed, since these threads use both.
  for (auto& t : pool) t.join();
  service.reset();
  std::filesystem::remove_all(store_dir);
  return 0;
}
