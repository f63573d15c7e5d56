// The JSON-RPC server of the running node, reached over 127.0.0.5 by curl and by raw
// sockets: HTTP refusals, batches, limits, CORS, the token, WebSocket origins, the
// connection limit and memory under hostile bodies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "node/process.hpp"
#include "support/loopback_dial.hpp"
#include "support/proc_status.hpp"
#include "support/sanitizer.hpp"

namespace tesmir::node::test {
namespace {

using namespace std::chrono_literals;

const std::string kHost = "127.0.0.5";

// Six minutes past genesis.
std::map<std::string, std::string> rpc_era_env(std::map<std::string, std::string> extra = {}) {
  return era_env_at(1789040036 + 364, std::move(extra));
}

int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kHost.c_str(), &a.sin_addr);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using tesmir::test::send_all;

// Reads one HTTP response (headers and a Content-Length body); empty on failure.
std::string read_response(int fd) {
  std::string in;
  char buf[65536];
  std::size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(in.substr(cl + 16));
        need = end + 4 + length;
      }
    }
    if (need != std::string::npos && in.size() >= need) return in.substr(0, need);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

std::string post_request(std::string_view body, std::string_view extra_headers = {}) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

struct RpcNode {
  TempDir tmp;
  std::uint16_t port = free_port(kHost);
  std::unique_ptr<Child> child;
  std::string url = "http://" + kHost + ":" + std::to_string(port) + "/";

  explicit RpcNode(const std::string& name, std::map<std::string, std::string> env = {}) : tmp(name) {
    child = std::make_unique<Child>(
        on_loopback({node_binary(), "--data-dir", (tmp.path / "data").string(), "--genesis-params", kDevManifest,
                     "--offline", "--rpc-addr", kHost + ":" + std::to_string(port)}),
        rpc_era_env(std::move(env)));
  }
  bool ready() { return child->wait_for_output("RPC server started", kNodeStartLimit); }
  ~RpcNode() {
    child->signal(SIGTERM);
    child->wait(60s);
  }

  // curl's output: the body, or with `-i` the headers too.
  std::string curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-s", "-S", "--max-time", "60"});
    args.push_back(url);
    return run(args, clean_env(), 90s).out;
  }
  std::string rpc(const std::string& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-H", "Content-Type: application/json", "--data-binary", body};
    a.insert(a.end(), extra.begin(), extra.end());
    return curl(a);
  }
  // The header lines of a `-i` answer with their names in lower case.
  std::string headers(const std::string& body, std::vector<std::string> extra) {
    extra.push_back("-i");
    std::string out = body.empty() ? curl(extra) : rpc(body, extra);
    out = out.substr(0, out.find("\r\n\r\n") + 2);
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t colon = out.find(':', at), eol = out.find("\r\n", at);
      if (colon < eol)
        for (std::size_t i = at; i < colon; ++i) out[i] = static_cast<char>(std::tolower(out[i]));
      at = eol + 2;
    }
    return out;
  }
};

TEST(RpcServerProcess, HttpAnswersRefusalsLimitsCorsAndToken) {
  RpcNode node("rpc-http");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;

  EXPECT_EQ(node.rpc(R"({"jsonrpc":"2.0","id":1,"method":"tesmir_nosuchMethod"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(node.rpc(R"({"jsonrpc":"2.0","id":2,"method":"tesmir_getcommspolicy"})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})");
  const std::string get = node.curl({"-i"});
  EXPECT_NE(get.find("HTTP/1.1 405"), std::string::npos) << get;
  EXPECT_TRUE(get.ends_with("\r\n\r\nUsed HTTP Method is not allowed. POST is required\n")) << get;
  const std::string plain = node.curl({"-i", "-H", "Content-Type: text/plain", "--data-binary", "{}"});
  EXPECT_NE(plain.find("HTTP/1.1 415"), std::string::npos) << plain;
  EXPECT_TRUE(plain.ends_with("\r\n\r\nSupplied content type is not allowed. Content-Type: application/json is required\n"));
  EXPECT_EQ(node.rpc(R"({"jsonrpc":"2.0","id":3,"method":"tesmir_blockCommsSender","params":[]})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params","data":"No more params"}})");
  EXPECT_EQ(node.rpc(R"([{"jsonrpc":"2.0","id":1,"method":"tesmir_getChannelInfo","params":["c"]},)"
                     R"({"jsonrpc":"2.0","id":2,"method":"tesmir_nope"},)"
                     R"({"jsonrpc":"2.0","id":3,"method":"tesmir_getCommsPolicy"}])"),
            R"([{"jsonrpc":"2.0","id":1,"result":{"channel_id":"c","message":"Payment channels are Phase 2 — scaffolding only in this build.","status":"not_found"}},)"
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}},)"
            R"({"jsonrpc":"2.0","id":3,"result":{"blocked":[],"flags":{},"governance_wallets":["governance"],"trusted":[]}}])");

  // Request bodies: 10 MiB exactly is read, one byte more is refused.
  {
    std::string body = R"({"jsonrpc":"2.0","id":4,"method":"tesmir_getChannelInfo","params":["c"]})";
    body.resize(10 * 1024 * 1024, ' ');
    const auto file = node.tmp.path / "body";
    std::ofstream(file, std::ios::binary) << body;
    EXPECT_NE(node.curl({"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()})
                  .find(R"("id":4,"result":{"channel_id":"c")"),
              std::string::npos);
    std::ofstream(file, std::ios::binary | std::ios::app) << ' ';
    const std::string big = node.curl({"-i", "-H", "Content-Type: application/json", "--data-binary", "@" + file.string()});
    EXPECT_NE(big.find("HTTP/1.1 413"), std::string::npos) << big.substr(0, 300);
    EXPECT_NE(big.find(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32007,"message":"Request is too big"}})"),
              std::string::npos);
  }

  // CORS: the sixth built-in origin gets the headers, the same host on another port not.
  const std::string call = R"({"jsonrpc":"2.0","id":5,"method":"tesmir_getCommsPolicy"})";
  const std::string allowed = node.headers(call, {"-H", "Origin: http://localhost:8899"});
  EXPECT_NE(allowed.find("access-control-allow-origin: http://localhost:8899\r\n"), std::string::npos) << allowed;
  EXPECT_NE(allowed.find("vary: origin, access-control-request-method, access-control-request-headers"),
            std::string::npos);
  const std::string other = node.headers(call, {"-H", "Origin: http://localhost:8898"});
  EXPECT_EQ(other.find("access-control-allow-origin"), std::string::npos) << other;
  EXPECT_NE(node.rpc(call, {"-H", "Origin: http://localhost:8898"}).find(R"("id":5,"result")"), std::string::npos);
  const std::string preflight = node.headers("", {"-X", "OPTIONS", "-H", "Origin: http://localhost:8899", "-H",
                                                  "Access-Control-Request-Method: POST"});
  EXPECT_NE(preflight.find("HTTP/1.1 200"), std::string::npos) << preflight;
  EXPECT_NE(preflight.find("access-control-allow-methods: *"), std::string::npos) << preflight;
  EXPECT_NE(preflight.find("access-control-allow-origin: http://localhost:8899"), std::string::npos);

  // The token: generated because none was configured, owner-only, and required.
  const auto token_file = node.tmp.path / "data" / ".rpc-token";
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token;
  std::ifstream(token_file) >> token;
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(node.rpc(R"({"jsonrpc":"2.0","id":6,"method":"tesmir_blockCommsSender","params":["s"]})"),
            R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"Unauthorized: invalid or missing auth_token"}})");
  EXPECT_EQ(node.rpc(R"({"jsonrpc":"2.0","id":7,"method":"tesmir_blockCommsSender","params":{"sender":"s","authToken":")" +
                     token + R"("}})"),
            R"({"jsonrpc":"2.0","id":7,"result":{"blocked":"s","ok":true}})");
}

// A minimal WebSocket client: the upgrade, one masked text frame out, one frame back.
std::string ws_upgrade(std::uint16_t port, std::string_view origin_header, int& fd) {
  fd = dial(port);
  send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                   std::string(origin_header) + "\r\n");
  std::string in;
  char c;
  while (in.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) in.push_back(c);
  return in;
}

std::string ws_call(int fd, std::string_view text) {
  std::string frame = {static_cast<char>(0x81)};
  const unsigned char mask[4] = {1, 2, 3, 4};
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xff));
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  send_all(fd, frame);
  unsigned char head[4];
  if (::recv(fd, head, 2, MSG_WAITALL) != 2) return {};
  std::size_t len = head[1] & 0x7f;
  if (len == 126) {
    if (::recv(fd, head + 2, 2, MSG_WAITALL) != 2) return {};
    len = static_cast<std::size_t>(head[2]) << 8 | head[3];
  }
  std::string out(len, '\0');
  if (len && ::recv(fd, out.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) return {};
  return out;
}

TEST(RpcServerProcess, WebSocketOriginsAndTheConnectionLimit) {
  RpcNode node("rpc-ws");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;

  // The connection limit first, on an empty table: a connection closed just before could still
  // hold its slot on a loaded machine, and would be the one idle longest.
  // 256 connections, each answered once so that the server holds them all. The server marks a
  // connection idle when it resumes after writing its answer, which its client may read first,
  // so the first is answered a margin before the others that no scheduling delay reaches: it is
  // then the one idle longest however the machine runs the server's threads. The other 255 are
  // asked at once and answered together, so that none of them has waited past the pressure cut
  // (five seconds idle, with 192 open) when the 257th comes, however slowly the machine dials.
  const std::string ping = post_request(R"({"jsonrpc":"2.0","id":1,"method":"tesmir_nope"})");
  std::vector<int> held;
  for (int i = 0; i < 256; ++i) {
    const int c = dial(node.port);
    ASSERT_GE(c, 0) << i;
    ASSERT_TRUE(send_all(c, ping)) << i;
    held.push_back(c);
    if (i == 0) {
      ASSERT_NE(read_response(c).find("HTTP/1.1 200"), std::string::npos);
      std::this_thread::sleep_for(1s);
    }
  }
  for (std::size_t i = 1; i < held.size(); ++i)
    ASSERT_NE(read_response(held[i]).find("HTTP/1.1 200"), std::string::npos) << i;
  // ... the 257th takes the place of the one its client has left idle longest, the first, so
  // that callers holding every slot between requests cannot keep a newcomer out (the refusal
  // with 429 and its text, once every slot is at work, is the server suite's) ...
  const int extra = dial(node.port);
  ASSERT_GE(extra, 0);
  ASSERT_TRUE(send_all(extra, ping));
  EXPECT_NE(read_response(extra).find("Method not found"), std::string::npos);
  ::close(extra);
  char byte = 0;
  const ssize_t got = ::recv(held[0], &byte, 1, 0);
  const bool closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  EXPECT_TRUE(closed) << "the caller idle longest still holds its slot";
  ::close(held[0]);
  // ... and the other 255 still work.
  for (std::size_t i = 1; i < held.size(); ++i) {
    ASSERT_TRUE(send_all(held[i], ping));
    EXPECT_NE(read_response(held[i]).find("Method not found"), std::string::npos) << i;
    ::close(held[i]);
  }

  // WebSocket: a foreign origin is refused, a connection without one is answered.
  int fd = -1;
  EXPECT_TRUE(ws_upgrade(node.port, "Origin: http://evil.example\r\n", fd).starts_with("HTTP/1.1 403"));
  ::close(fd);
  ASSERT_TRUE(ws_upgrade(node.port, "", fd).starts_with("HTTP/1.1 101"));
  EXPECT_EQ(ws_call(fd, R"({"jsonrpc":"2.0","id":9,"method":"tesmir_getChannelInfo","params":["w"]})"),
            R"({"jsonrpc":"2.0","id":9,"result":{"channel_id":"w","message":"Payment channels are Phase 2 — scaffolding only in this build.","status":"not_found"}})");
  ::close(fd);
}

TEST(RpcServerProcess, AllowedOriginsFromTheEnvironment) {
  RpcNode node("rpc-origins", {{"TESMIR_RPC_ALLOWED_ORIGINS", " a , b "}});
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getCommsPolicy"})";
  EXPECT_NE(node.headers(call, {"-H", "Origin: a"}).find("access-control-allow-origin: a\r\n"), std::string::npos);
  EXPECT_NE(node.headers(call, {"-H", "Origin: b"}).find("access-control-allow-origin: b\r\n"), std::string::npos);
  EXPECT_EQ(node.headers(call, {"-H", "Origin: http://localhost:8899"}).find("access-control-allow-origin"),
            std::string::npos);
  EXPECT_EQ(node.headers(call, {"-H", "Origin: a b"}).find("access-control-allow-origin"), std::string::npos);
}

TEST(RpcServerProcess, NonLoopbackWithoutTokenExits) {
  TempDir tmp("rpc-exposure");
  for (const char* token : {"\x01unset", "", "   "}) {
    auto r = run({node_binary(), "--data-dir", (tmp.path / "data").string(), "--genesis-params", kDevManifest,
                  "--offline", "--rpc-addr", "0.0.0.0:8545"},
                 clean_env({{"TESMIR_RPC_AUTH_TOKEN", token}}), 60s);
    EXPECT_EQ(r.status, 1) << token;
    EXPECT_NE(r.err.find("Error: FATAL: --rpc-addr 0.0.0.0:8545 is not a loopback address and no RPC auth token is "
                         "configured."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("pass --rpc-addr 127.0.0.1:8545, and reach it"), std::string::npos);
    EXPECT_NE(r.err.find("If it genuinely must listen on 0.0.0.0, set TESMIR_RPC_AUTH_TOKEN"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "data")) << "nothing is opened before the refusal";
  }
}

TEST(RpcServerProcess, ConcurrentHugeBodiesKeepMemoryBounded) {
  RpcNode node("rpc-memory");
  ASSERT_TRUE(node.ready()) << node.child->out << node.child->err;
  // Two hostile shapes of 10 MiB: a batch of five million zeros and one call whose params
  // are five million zeros.
  std::string batch = "[0";
  while (batch.size() < 10 * 1024 * 1024 - 2) batch += ",0";
  batch += "]";
  std::string params = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_blockCommsSender","params":[0)";
  while (params.size() < 10 * 1024 * 1024 - 2) params += ",0";
  params += "]}";
  const std::string req_batch = post_request(batch);
  const std::string req_params = post_request(params);

  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  std::atomic<bool> small_answered{false};
  for (int i = 0; i < 256; ++i) {
    clients.emplace_back([&, i] {
      const int c = dial(node.port);
      if (c < 0) return;
      timeval tv{600, 0};  // large bodies queue behind each other for the in-flight bound
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (send_all(c, i % 2 ? req_batch : req_params) && read_response(c).find("HTTP/1.1 200") != std::string::npos)
        ++answered;
      ::close(c);
    });
  }
  // An ordinary call is answered while large bodies are still queued: once a connection
  // slot is free, or a body still arriving gives way to it, it does not wait for them.
  clients.emplace_back([&] {
    std::this_thread::sleep_for(1s);
    while (answered.load() < 255) {
      const int c = dial(node.port);
      if (c < 0) return;
      send_all(c, post_request(R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getCommsPolicy"})"));
      const std::string r = read_response(c);
      ::close(c);
      if (r.find(R"("result")") != std::string::npos) {
        small_answered = answered.load() < 255;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto& t : clients) t.join();
  // The ordinary call may take the place of one body still on its way (a connection that has not
  // sent a whole request gives way to a newcomer when the table is full); every other is answered.
  EXPECT_GE(answered.load(), 255);
  EXPECT_TRUE(small_answered.load());
  const long peak = static_cast<long>(::tesmir::test::status_kib("VmHWM", node.child->pid()));
  EXPECT_GT(peak, 0);
  EXPECT_LT(static_cast<std::size_t>(peak) * 1024, ::tesmir::test::resident_bound(std::size_t{2} << 30))
      << "peak resident KiB";
  std::printf("node peak resident set after 256 concurrent 10 MiB bodies: %ld MiB\n", peak / 1024);
  EXPECT_EQ(node.rpc(R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getCommsPolicy"})").find(R"("result")") != std::string::npos,
            true);
}

}  // namespace
}  // namespace tesmir::node::test
