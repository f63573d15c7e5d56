// Hostile JSON-RPC load on a real node, and the node's resident memory under it: starts
// `tesmir-node` offline on the development genesis (wall clock shifted near genesis, RPC on a
// loopback port, a token configured), then for a fixed time several workers, each from its
// own loopback address, send it random and malformed calls over HTTP keep-alive and
// WebSocket: calls to every row of the method table with parameters of any JSON kind (by
// position or by name, the right token now and then), batches, mutated and truncated JSON,
// invalid UTF-8, deep nesting, bodies of several megabytes (some past the request limit) and
// broken HTTP heads and WebSocket frames. It samples VmRSS and VmHWM of the node as it goes,
// prints them at the end of the load and again after a quiet spell (what the node gives back
// once the load stops), then stops the node with SIGTERM and reports its exit.
//
//   rpc_fuzz_load_bench [--seconds 300] [--workers 4] [--quiet 20] [--seed N] [--label NAME]
//                       [--node PATH] [--env NAME=VALUE]...
//
// --env adds to the node's environment (MALLOC_ARENA_MAX=2, LD_PRELOAD=..., MALLOC_CONF=...);
// an LD_PRELOAD given there is loaded beside the wall-clock shift. The last line is one
// machine-readable summary ("summary label=... hwm_mib=... rss_mib=... ...").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rpc/method_table.hpp"
#include "rpc/params.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kGenesisTs = 1789040036;
constexpr std::string_view kToken = "fuzz-load-token";
// The server's request limit: large bodies are drawn on both sides of it.
constexpr std::size_t kRequestLimit = 10 * 1024 * 1024;

struct Row {
  std::string name;
  std::vector<tesmir::rpc::ParamSpec> params;
};

std::vector<Row> table_rows() {
  std::vector<Row> rows;
  for (const auto& r : tesmir::rpc::method_rows())
    rows.push_back({std::string(r.name), tesmir::rpc::row_params(r).value_or(std::vector<tesmir::rpc::ParamSpec>{})});
  return rows;
}

// ---- what is sent

class Gen {
 public:
  Gen(std::uint64_t seed, const std::vector<Row>& rows) : rng_(seed), rows_(rows) {}

  int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool one_in(int n) { return range(0, n - 1) == 0; }

  // One HTTP request's body or one WebSocket message.
  std::string body() {
    const int k = range(0, 99);
    if (k < 55) return call();
    if (k < 65) return batch();
    if (k < 85) return mutate(one_in(3) ? batch() : call());
    if (k < 90) return deep();
    return large();
  }

  // An HTTP request head that a server must refuse or cut: a wrong length, a bad request
  // line, a chunked body with broken sizes, a head past any sane size.
  std::string broken_http(const std::string& body, bool short_body) {
    if (short_body)  // a length longer than what follows
      return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size() + static_cast<std::size_t>(range(1, 4096))) + "\r\n\r\n" + body;
    switch (range(1, 5)) {
      case 1: return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n" + body;
      case 2: return "P\x01ST /" + junk(range(1, 64)) + " HTTP/1.1\r\n\r\n";
      case 3: return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + body + "\r\n0\r\n\r\n";
      case 4: return "POST / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(static_cast<std::size_t>(range(9000, 70000)), 'a') + "\r\n\r\n";
      default:
        return "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 7\r\n\r\n";
    }
  }

  std::string call() {
    std::string method;
    const Row* row = nullptr;
    if (one_in(20)) method = text(24);
    else {
      row = &rows_[static_cast<std::size_t>(range(0, static_cast<int>(rows_.size()) - 1))];
      method = row->name;
    }
    std::string out = "{\"jsonrpc\":" + std::string(one_in(30) ? "\"1.0\"" : "\"2.0\"");
    switch (range(0, 3)) {
      case 0: out += ",\"id\":" + std::to_string(rng_() % 1000000); break;
      case 1: out += ",\"id\":" + quoted(text(16)); break;
      case 2: out += ",\"id\":null"; break;
      default: break;  // a notification
    }
    out += ",\"method\":" + quoted(method);
    const std::size_t n = row ? row->params.size() : 2;
    switch (range(0, 4)) {
      case 0: {  // by position, sometimes short or long
        out += ",\"params\":[";
        const std::size_t count = static_cast<std::size_t>(range(0, static_cast<int>(n) + 1));
        for (std::size_t i = 0; i < count; ++i) {
          out += i ? "," : "";
          out += row && i < n && row->params[i].name == "auth_token" && !one_in(4) ? quoted(kToken) : value(0);
        }
        out += "]";
        break;
      }
      case 1:
      case 2: {  // by name, under either spelling, some left out
        out += ",\"params\":{";
        bool first = true;
        if (row)
          for (const auto& p : row->params) {
            if (one_in(5)) continue;
            out += (first ? "" : ",") + quoted(one_in(2) ? p.name : p.alias) + ":" +
                   (p.name == "auth_token" && !one_in(4) ? quoted(kToken) : value(0));
            first = false;
          }
        if (one_in(4)) out += std::string(first ? "" : ",") + quoted(text(10)) + ":" + value(0);
        out += "}";
        break;
      }
      case 3: out += ",\"params\":" + value(0); break;
      default: break;
    }
    return out + "}";
  }

 private:
  std::string batch() {
    std::string out = "[";
    for (int i = 0, n = range(0, 24); i < n; ++i) out += (i ? "," : "") + (one_in(10) ? value(1) : call());
    return out + "]";
  }

  // The call with bytes changed, cut short or doubled: mostly invalid JSON, some invalid UTF-8.
  std::string mutate(std::string s) {
    for (int i = 0, n = range(1, 6); i < n && !s.empty(); ++i) {
      const std::size_t at = static_cast<std::size_t>(range(0, static_cast<int>(s.size()) - 1));
      switch (range(0, 6)) {
        case 0: s.resize(at); break;
        case 1: s[at] = static_cast<char>(rng_()); break;
        case 2: s.insert(at, junk(range(1, 8))); break;
        case 3: s.erase(at, static_cast<std::size_t>(range(1, 16))); break;
        case 4: s.insert(at, s.substr(at, static_cast<std::size_t>(range(1, 64)))); break;
        case 5: s.insert(at, one_in(2) ? "\xc3" : "\xed\xa0\x80"); break;  // a cut sequence, a surrogate
        default: s.insert(at, one_in(2) ? "\\u" : "\\ud800"); break;
      }
    }
    return s;
  }

  // Nesting past any depth limit, closed or not.
  std::string deep() {
    const std::size_t depth = static_cast<std::size_t>(range(100, 200000));
    std::string open = one_in(2) ? "[" : "{\"a\":";
    std::string s = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tesmir_getAccount\",\"params\":";
    s.reserve(s.size() + depth * open.size() * 2);
    for (std::size_t i = 0; i < depth; ++i) s += open;
    if (one_in(2))
      for (std::size_t i = 0; i < depth; ++i) s += open == "[" ? "]" : "}";
    return s;
  }

  // A call whose parameters are megabytes of text: one long string, or thousands of
  // header-sized hex texts; now and then past the request limit.
  std::string large() {
    const std::size_t target = one_in(5) ? kRequestLimit + static_cast<std::size_t>(range(1, 1 << 20))
                                         : static_cast<std::size_t>(range(64 << 10, 9 << 20));
    std::string s = call();
    std::string params = "[";
    if (one_in(2)) {
      params += "\"" + std::string(target, "0123456789abcdef"[range(0, 15)]) + "\"";
    } else {
      while (params.size() < target) params += (params.size() > 1 ? ",\"" : "\"") + std::string(160, 'a' + static_cast<char>(range(0, 5))) + "\"";
    }
    params += "]";
    const Row& row = rows_[static_cast<std::size_t>(range(0, static_cast<int>(rows_.size()) - 1))];
    return "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":" + quoted(row.name) + ",\"params\":" + params + "}";
  }

  std::string value(int depth) {
    switch (range(0, depth > 2 ? 7 : 9)) {
      case 0: return "null";
      case 1: return one_in(2) ? "true" : "false";
      case 2: return std::to_string(rng_());
      case 3: return std::to_string(static_cast<std::int64_t>(rng_()));
      case 4: return quoted(text(96));
      case 5: {  // hex of an id's length, or of any length
        const int n = one_in(2) ? 64 : range(0, 2700);
        std::string h;
        for (int i = 0; i < n; ++i) h.push_back("0123456789abcdef"[range(0, 15)]);
        return quoted(h);
      }
      case 6: return one_in(2) ? "1.5e3" : "-0";
      case 7: return one_in(2) ? "340282366920938463463374607431768211456" : "\"8xN3p1\"";
      case 8: {
        std::string a = "[";
        for (int i = 0, n = range(0, 4); i < n; ++i) a += (i ? "," : "") + value(depth + 1);
        return a + "]";
      }
      default: {
        std::string o = "{";
        for (int i = 0, n = range(0, 4); i < n; ++i)
          o += std::string(i ? "," : "") + quoted(one_in(3) ? "auth_token" : text(12)) + ":" + value(depth + 1);
        return o + "}";
      }
    }
  }

  // Mostly printable text with some characters of two to four bytes; escaped for JSON by quoted().
  std::string text(int max_len) {
    std::string s;
    for (int i = 0, n = range(0, max_len); i < n; ++i) {
      const int c = range(0, 40);
      if (c < 36) s.push_back(static_cast<char>(range(0x20, 0x7e)));
      else if (c == 36) s += "\xc3\xa9";
      else if (c == 37) s += "\xe2\x82\xac";
      else if (c == 38) s += "\xf0\x9f\x98\x80";
      else s.push_back(static_cast<char>(range(0, 0x1f)));
    }
    return s;
  }

  std::string junk(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(rng_()));
    return s;
  }

  static std::string quoted(std::string_view s) {
    std::string o = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') o += '\\', o += static_cast<char>(c);
      else if (c < 0x20) {
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", c);
        o += b;
      } else o += static_cast<char>(c);
    }
    return o + "\"";
  }

  std::mt19937_64 rng_;
  const std::vector<Row>& rows_;
};

// ---- the client side: plain sockets, every read bounded by a timeout

int dial_from(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  timeval tv{10, 0};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view d) {
  std::size_t done = 0;
  while (done < d.size()) {
    const ssize_t n = ::send(fd, d.data() + done, d.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Bytes from the socket into `in` until it holds at least `want`; false on close or timeout.
bool fill(int fd, std::string& in, std::size_t want) {
  char buf[65536];
  while (in.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// One whole HTTP answer (Content-Length or chunked); returns the status, 0 when the
// connection ended first. `keep` says whether the connection may carry another request.
int http_answer(int fd, std::string& in, bool& keep) {
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos)
    if (!fill(fd, in, in.size() + 1) || in.size() > (1 << 20)) return 0;
  std::string head = in.substr(0, end);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  keep = lower.find("connection: close") == std::string::npos;
  std::size_t at = end + 4;
  if (const auto cl = lower.find("content-length:"); cl != std::string::npos) {
    const std::size_t len = std::strtoull(lower.c_str() + cl + 15, nullptr, 10);
    if (!fill(fd, in, at + len)) return 0;
    in.erase(0, at + len);
  } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      std::size_t line;
      while ((line = in.find("\r\n", at)) == std::string::npos)
        if (!fill(fd, in, in.size() + 1)) return 0;
      const std::size_t len = std::strtoull(in.c_str() + at, nullptr, 16);
      if (!fill(fd, in, line + 2 + len + 2)) return 0;
      at = line + 2 + len + 2;
      if (len == 0) break;
    }
    in.erase(0, at);
  } else {
    keep = false;
    in.clear();
  }
  return status;
}

std::string http_post(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

bool ws_open(int fd, std::string& in) {
  if (!send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
    return false;
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos)
    if (!fill(fd, in, in.size() + 1) || in.size() > 65536) return false;
  const bool ok = in.starts_with("HTTP/1.1 101");
  in.erase(0, end + 4);
  return ok;
}

// A client frame of any size, masked with a random key as clients must.
std::string ws_frame(std::string_view payload, std::uint32_t key, std::uint8_t opcode = 0x1, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  }
  const char k[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                     static_cast<char>(key)};
  f.append(k, 4);
  const std::size_t at = f.size();
  f += payload;
  for (std::size_t i = 0; i < n; ++i) f[at + i] = static_cast<char>(f[at + i] ^ k[i % 4]);
  return f;
}

// One whole message from the server (its frames up to the final one), its text in `text`.
// False when the connection ended, or the server closed it.
bool ws_message(int fd, std::string& in, std::string& text) {
  text.clear();
  for (;;) {
    if (!fill(fd, in, 2)) return false;
    const auto b0 = static_cast<unsigned char>(in[0]);
    const auto b1 = static_cast<unsigned char>(in[1]);
    std::size_t at = 2, len = b1 & 0x7f;
    if (len == 126) {
      if (!fill(fd, in, 4)) return false;
      len = static_cast<std::size_t>(static_cast<unsigned char>(in[2])) << 8 | static_cast<unsigned char>(in[3]);
      at = 4;
    } else if (len == 127) {
      if (!fill(fd, in, 10)) return false;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | static_cast<unsigned char>(in[2 + static_cast<std::size_t>(i)]);
      at = 10;
    }
    if (b1 & 0x80) at += 4;
    if (len > (64u << 20) || !fill(fd, in, at + len)) return false;
    const unsigned op = b0 & 0x0f;
    if (op != 0x9 && op != 0xA) text.append(in, at, len);
    in.erase(0, at + len);
    if (op == 0x8) return false;
    if (op == 0x9 || op == 0xA) continue;  // control frames between the parts of a message
    if (b0 & 0x80) return true;
  }
}

struct Counts {
  std::atomic<std::uint64_t> requests{0}, answered{0}, dropped{0}, connections{0}, large{0};
};

// One worker: connections one after another, each HTTP or WebSocket, each carrying a run of
// requests until the run ends or the server ends the connection.
void worker(int index, std::uint16_t port, std::uint64_t seed, const std::vector<Row>& rows, Clock::time_point until,
            Counts& counts) {
  Gen g(seed, rows);
  const std::string source = "127.0.1." + std::to_string(10 + index);
  std::uint64_t probes = 0;
  while (Clock::now() < until) {
    const int fd = dial_from(source, port);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ++counts.connections;
    std::string in;
    const bool ws = g.one_in(2);
    bool open = !ws || ws_open(fd, in);
    for (int i = 0, n = g.range(1, 200); open && i < n && Clock::now() < until; ++i) {
      ++counts.requests;
      if (!ws) {
        if (g.one_in(40)) {
          const bool short_body = g.one_in(6);
          open = send_all(fd, g.broken_http(g.call(), short_body));
          if (short_body) break;  // the server waits out its body timeout for the rest: not this worker
          bool keep = false;
          if (open && http_answer(fd, in, keep) > 0) ++counts.answered;
          else ++counts.dropped;
          break;  // a broken head leaves the connection in no known state
        }
        const std::string body = g.body();
        if (body.size() > (64u << 10)) ++counts.large;
        bool keep = false;
        open = send_all(fd, http_post(body)) && http_answer(fd, in, keep) > 0;
        ++(open ? counts.answered : counts.dropped);
        open = open && keep;
      } else {
        const auto key = static_cast<std::uint32_t>(g.range(0, 1 << 30));
        if (g.one_in(40)) {  // an unmasked frame, a reserved opcode, or a message cut into many parts
          const std::string m = g.call();
          switch (g.range(0, 2)) {
            case 0: {
              std::string f = ws_frame(m, 0);
              f[1] = static_cast<char>(f[1] & 0x7f);
              f.erase(f.size() - m.size() - 4, 4);
              open = send_all(fd, f);
              break;
            }
            case 1: open = send_all(fd, ws_frame(m, key, 0x3)); break;
            default: {
              std::string parts;
              for (std::size_t at = 0; at < m.size(); at += 7)
                parts += ws_frame(m.substr(at, 7), key, at == 0 ? 0x1 : 0x0, at + 7 >= m.size());
              open = send_all(fd, parts);
              break;
            }
          }
          std::string text;
          if (open && ws_message(fd, in, text)) ++counts.answered;
          else ++counts.dropped;
          break;
        }
        const std::string body = g.body();
        if (body.size() > (64u << 10)) ++counts.large;
        // A notification has no answer: a small call of a known id after each message ends
        // the wait for whatever answers come before it.
        const std::string probe_id = "\"probe-" + std::to_string(++probes) + "\"";
        const std::string probe = R"({"jsonrpc":"2.0","method":"tesmir_getVersion","params":[],"id":)" + probe_id + "}";
        open = send_all(fd, ws_frame(body, key) + ws_frame(probe, key));
        std::string text;
        while (open && text.find(probe_id) == std::string::npos) open = ws_message(fd, in, text);
        ++(open ? counts.answered : counts.dropped);
      }
    }
    ::close(fd);
  }
}

// ---- the node

struct Memory {
  double rss_mib = 0, hwm_mib = 0, anon_mib = 0;
  int threads = 0;
};

Memory read_memory(pid_t pid) {
  Memory m;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    const auto kib = [&](std::string_view key) {
      return line.starts_with(key) ? std::strtod(line.c_str() + key.size(), nullptr) / 1024.0 : -1.0;
    };
    if (double v = kib("VmRSS:"); v >= 0) m.rss_mib = v;
    if (double v = kib("VmHWM:"); v >= 0) m.hwm_mib = v;
    if (double v = kib("RssAnon:"); v >= 0) m.anon_mib = v;
    if (line.starts_with("Threads:")) m.threads = std::atoi(line.c_str() + 8);
  }
  return m;
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool port_answers(std::uint16_t port) {
  const int fd = dial_from("127.0.0.1", port);
  if (fd < 0) return false;
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getVersion","params":[]})";
  std::string in;
  bool keep = false;
  const bool ok = send_all(fd, http_post(body)) && http_answer(fd, in, keep) == 200;
  ::close(fd);
  return ok;
}

struct Options {
  double seconds = 300, quiet = 20;
  int workers = 4;
  std::uint64_t seed = 1;
  std::string label = "node", node;
  std::map<std::string, std::string> env;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  o.node = (build / "src/node/tesmir-node").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") o.seconds = std::atof(v.c_str());
    else if (k == "--quiet") o.quiet = std::atof(v.c_str());
    else if (k == "--workers") o.workers = std::max(1, std::atoi(v.c_str()));
    else if (k == "--seed") o.seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--label") o.label = v;
    else if (k == "--node") o.node = v;
    else if (k == "--env" && v.find('=') != std::string::npos) o.env[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }

  char tmpl[] = "/tmp/rpc-fuzz-load-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const std::uint16_t port = free_loopback_port();

  // The node's environment: this one's, less what the node reads, plus the era and --env.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos || kv.starts_with("TESMIR_") || kv.starts_with("MALLOC_") || kv.starts_with("MIMALLOC_") ||
        kv.starts_with("LD_PRELOAD"))
      continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["NO_COLOR"] = "1";
  env["TZ"] = "UTC";
  env["TESMIR_DHT_ROUTERS"] = "127.0.0.1:1";
  env["TESMIR_RPC_AUTH_TOKEN"] = std::string(kToken);
  env["TESMIR_WALLCLOCK_SHIFT"] = std::to_string(kGenesisTs + 60 - static_cast<std::int64_t>(std::time(nullptr)));
  env["LD_PRELOAD"] = (build / "tools/libtesmir_wallclock_shift.so").string();
  for (const auto& [k, v] : o.env) env[k] = k == "LD_PRELOAD" ? env[k] + ":" + v : v;

  const std::string manifest = std::string(TESMIR_SOURCE_DIR) + "/src/genesis/dev-manifest.json";
  const std::string log_path = (dir / "node.log").string();
  std::vector<std::string> args = {o.node,         "--data-dir",   (dir / "data").string(),
                                   "--genesis-params", manifest,   "--offline",
                                   "--rpc-addr",   "127.0.0.1:" + std::to_string(port),
                                   "--p2p-listen", "/ip4/127.0.0.1/tcp/0"};
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", o.node.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&fa);

  const auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s: %s (log %s)\n", o.label.c_str(), what, log_path.c_str());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 1;
  };
  const auto ready_by = Clock::now() + std::chrono::seconds(240);
  while (!port_answers(port)) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) return fail("the node ended before its RPC answered");
    if (Clock::now() > ready_by) return fail("the node's RPC did not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const Memory idle = read_memory(pid);
  std::printf("%s: node pid %d on port %u, idle rss %.1f MiB, %d threads; %d workers for %.0f s\n", o.label.c_str(), pid,
              port, idle.rss_mib, idle.threads, o.workers, o.seconds);
  std::fflush(stdout);

  const std::vector<Row> rows = table_rows();
  Counts counts;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> ws;
  for (int i = 0; i < o.workers; ++i)
    ws.emplace_back(worker, i, port, o.seed * 1000 + static_cast<std::uint64_t>(i), std::cref(rows), until, std::ref(counts));
  double peak_rss = 0;
  for (auto next = start + std::chrono::seconds(30); Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Memory m = read_memory(pid);
    peak_rss = std::max(peak_rss, m.rss_mib);
    if (Clock::now() >= next) {
      std::printf("%s: %4.0f s  requests %llu (answered %llu, cut %llu, large %llu) over %llu connections  rss %.1f  hwm %.1f MiB\n",
                  o.label.c_str(), std::chrono::duration<double>(Clock::now() - start).count(),
                  static_cast<unsigned long long>(counts.requests.load()), static_cast<unsigned long long>(counts.answered.load()),
                  static_cast<unsigned long long>(counts.dropped.load()), static_cast<unsigned long long>(counts.large.load()),
                  static_cast<unsigned long long>(counts.connections.load()), m.rss_mib, m.hwm_mib);
      std::fflush(stdout);
      next += std::chrono::seconds(30);
    }
  }
  for (auto& t : ws) t.join();
  const Memory end = read_memory(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.quiet));
  const Memory after = read_memory(pid);
  const bool alive = port_answers(port);

  ::kill(pid, SIGTERM);
  int st = 0;
  const auto stop_by = Clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    if (Clock::now() > stop_by) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  std::printf("summary label=%s seconds=%.0f workers=%d requests=%llu answered=%llu large=%llu hwm_mib=%.1f rss_mib=%.1f "
              "rss_quiet_mib=%.1f anon_quiet_mib=%.1f threads=%d answering=%d exit=%d\n",
              o.label.c_str(), o.seconds, o.workers, static_cast<unsigned long long>(counts.requests.load()),
              static_cast<unsigned long long>(counts.answered.load()), static_cast<unsigned long long>(counts.large.load()),
              end.hwm_mib, end.rss_mib, after.rss_mib, after.anon_mib, end.threads, alive ? 1 : 0, exit_code);
  std::error_code ec;
  if (exit_code == 0) fs::remove_all(dir, ec);
  else std::fprintf(stderr, "%s: the node's log is kept in %s\n", o.label.c_str(), log_path.c_str());
  return exit_code == 0 && alive ? 0 : 1;
}
