#pragma once
// The load the RPC server benches put on a server: one client thread per keep-alive
// connection (named "client", so that a profile splits by thread name), each sending its
// request as soon as the answer to the last one is whole, for a timed window that starts for
// every connection at once; the figures are the rate, the latency and the server threads'
// processor time a request. Plain sockets on 127.0.0.1, HTTP/1.1 and WebSocket.
#include <arpa/inet.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tesmir::bench {

inline int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool send_all(int fd, std::string_view d) {
  std::size_t done = 0;
  while (done < d.size()) {
    const ssize_t n = ::send(fd, d.data() + done, d.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A POST of a JSON body, keep-alive.
inline std::string http_post(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// One request and its whole answer (head and a Content-Length body); `in` ends holding it.
inline bool http_roundtrip(int fd, std::string_view req, std::string& in) {
  if (!send_all(fd, req)) return false;
  in.clear();
  char buf[16384];
  for (;;) {
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = in.find("Content-Length: ");
      const std::size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + len) return true;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

inline bool ws_open(int fd) {
  if (!send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
    return false;
  std::string in;
  char c;
  while (in.find("\r\n\r\n") == std::string::npos)
    if (::recv(fd, &c, 1, 0) != 1) return false;
    else in.push_back(c);
  return in.starts_with("HTTP/1.1 101");
}

// A client's text frame (a zero mask leaves the payload as it is), up to 64 KiB.
inline std::string ws_frame(std::string_view text) {
  std::string f = {static_cast<char>(0x81)};
  if (text.size() < 126) {
    f.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(text.size() >> 8));
    f.push_back(static_cast<char>(text.size() & 0xff));
  }
  f.append("\0\0\0\0", 4);
  f += text;
  return f;
}

inline bool ws_roundtrip(int fd, std::string_view frame) {
  if (!send_all(fd, frame)) return false;
  unsigned char h[4];
  if (::recv(fd, h, 2, MSG_WAITALL) != 2) return false;
  std::size_t len = h[1] & 0x7f;
  if (len == 126) {
    if (::recv(fd, h + 2, 2, MSG_WAITALL) != 2) return false;
    len = static_cast<std::size_t>(h[2]) << 8 | h[3];
  }
  std::string body(len, '\0');
  return len == 0 || ::recv(fd, body.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len);
}

// A list of processors as taskset writes it ("2-4,7"); empty for none or a malformed one.
inline std::vector<int> cpu_list(const char* text) {
  std::vector<int> out;
  if (text == nullptr) return out;
  std::string_view s(text);
  while (!s.empty()) {
    const std::size_t comma = s.find(',');
    const std::string part(s.substr(0, comma));
    const std::size_t dash = part.find('-');
    char* end = nullptr;
    const long lo = std::strtol(part.c_str(), &end, 10);
    const long hi = dash == std::string::npos ? lo : std::strtol(part.c_str() + dash + 1, &end, 10);
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) return {};
    for (long c = lo; c <= hi; ++c) out.push_back(static_cast<int>(c));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Pins the calling thread to `cpus` (nothing when empty).
inline void pin_self(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The system calls a set of threads makes, by name, counted by the kernel's syscall tracepoints
// (which a root process, or one under a low perf_event_paranoid, may open, with tracefs
// mounted); where they cannot be opened nothing is counted and `available()` says so.
class SyscallCounters {
 public:
  static const std::vector<std::string>& names() {
    static const std::vector<std::string> kNames = {"recvmsg", "sendmsg", "poll",  "epoll_wait",
                                                    "epoll_pwait", "futex", "write", "all"};
    return kNames;
  }
  SyscallCounters() {
    for (const auto& n : names()) {
      const std::string event = n == "all" ? "raw_syscalls/sys_enter" : "syscalls/sys_enter_" + n;
      long id = -1;
      for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
        std::ifstream f(std::string(root) + event + "/id");
        if (f >> id) break;
        id = -1;
      }
      ids_.push_back(id);
    }
  }
  SyscallCounters(const SyscallCounters&) = delete;
  SyscallCounters& operator=(const SyscallCounters&) = delete;
  ~SyscallCounters() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  void add_thread(pid_t tid) {
    for (long id : ids_) {
      int fd = -1;
      if (id >= 0) {
        perf_event_attr a{};
        a.type = PERF_TYPE_TRACEPOINT;
        a.size = sizeof a;
        a.config = static_cast<std::uint64_t>(id);
        fd = static_cast<int>(::syscall(SYS_perf_event_open, &a, tid, -1, -1, 0));
      }
      fds_.push_back(fd);
    }
  }
  bool available() const {
    for (int fd : fds_)
      if (fd >= 0) return true;
    return false;
  }
  // Each name's count, summed over the threads.
  std::vector<double> read() const {
    std::vector<double> out(ids_.size(), 0.0);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      std::uint64_t v = 0;
      if (fds_[i] >= 0 && ::read(fds_[i], &v, sizeof v) == static_cast<ssize_t>(sizeof v))
        out[i % ids_.size()] += static_cast<double>(v);
    }
    return out;
  }

 private:
  std::vector<long> ids_;
  std::vector<int> fds_;  // for each thread, one per name
};

// The server's threads, whose processor time is summed: a figure a loaded machine disturbs
// far less than latency. Given their kernel ids too, their system calls are counted.
class ServerThreads {
 public:
  void add(pthread_t t) { threads_.push_back(t); }
  void add(pthread_t t, pid_t tid) {
    threads_.push_back(t);
    syscalls_.add_thread(tid);
  }
  const SyscallCounters& syscalls() const { return syscalls_; }
  double cpu_seconds() const {
    double total = 0;
    for (pthread_t t : threads_) {
      clockid_t id;
      timespec ts{};
      if (pthread_getcpuclockid(t, &id) == 0 && clock_gettime(id, &ts) == 0) total += ts.tv_sec + ts.tv_nsec * 1e-9;
    }
    return total;
  }

 private:
  std::vector<pthread_t> threads_;
  SyscallCounters syscalls_;
};

struct Figure {
  double rps = 0, p50_us = 0, p99_us = 0, mean_us = 0;
  double cpu_us = 0;  // the server threads' processor time a request
  std::size_t errors = 0;
  std::size_t requests = 0;
  // The server threads' system calls a request, in the order of SyscallCounters::names(); empty
  // when they are not counted.
  std::vector<double> syscalls;
};

struct Load {
  std::uint16_t port = 0;
  int conns = 1;
  double seconds = 2;
  bool websocket = false;
  std::string request;  // the bytes sent for each request: an HTTP request, or a WebSocket frame
  std::vector<int> cpus;  // the processors the client threads run on (any when empty)
  // When set, each HTTP request is drawn instead: `draw` writes the next one of a connection
  // into `out`, from that connection's own generator (seeded by its index).
  std::function<void(std::mt19937_64& g, std::string& out)> draw;
};

// `conns` connections, each opened (and upgraded for WebSocket), then requests one after
// another on each for `seconds`, counted from the moment every connection is ready.
inline Figure run_load(const Load& l, const ServerThreads& server) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<float>> lat(static_cast<std::size_t>(l.conns));
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::atomic<std::size_t> errors{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < l.conns; ++i) {
    ts.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "client");
      pin_self(l.cpus);
      const int fd = dial(l.port);
      const bool open = fd >= 0 && (!l.websocket || ws_open(fd));
      ++ready;
      if (!open) {
        ++errors;
        if (fd >= 0) ::close(fd);
        return;
      }
      auto& mine = lat[static_cast<std::size_t>(i)];
      mine.reserve(1 << 16);
      std::string in, drawn;
      std::mt19937_64 g(static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 7);
      while (!go.load()) std::this_thread::yield();
      while (!stop.load()) {
        if (l.draw) l.draw(g, drawn);
        const std::string_view req = l.draw ? std::string_view(drawn) : std::string_view(l.request);
        const auto t0 = Clock::now();
        if (!(l.websocket ? ws_roundtrip(fd, req) : http_roundtrip(fd, req, in))) {
          ++errors;
          break;
        }
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  while (ready.load() < l.conns) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  const double cpu0 = server.cpu_seconds();
  const std::vector<double> calls0 = server.syscalls().read();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(l.seconds));
  stop = true;
  const double cpu = server.cpu_seconds() - cpu0;
  std::vector<double> calls = server.syscalls().read();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : ts) t.join();
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Figure f;
  f.errors = errors.load();
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.rps = static_cast<double>(all.size()) / elapsed;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  double sum = 0;
  for (float x : all) sum += x;
  f.mean_us = sum / static_cast<double>(all.size());
  f.cpu_us = cpu / static_cast<double>(all.size()) * 1e6;
  f.requests = all.size();
  if (server.syscalls().available()) {
    for (std::size_t i = 0; i < calls.size(); ++i) calls[i] = (calls[i] - calls0[i]) / static_cast<double>(all.size());
    f.syscalls = std::move(calls);
  }
  return f;
}

}  // namespace tesmir::bench
