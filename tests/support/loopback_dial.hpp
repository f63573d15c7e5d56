#pragma once
// A TCP connection to a port on 127.0.0.1 from a chosen source address of 127.0.0.0/8, so that
// one test can stand for many hosts. Reads and writes give up after `timeout`. And what the
// kernel shows of the sockets on 127.0.0.1 (/proc/net/tcp), so that a test can wait for a
// server to have accepted, read or closed a connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesmir::test {

// The connected socket, or -1 when the source cannot be bound or the port does not answer.
inline int dial_from(std::uint16_t port, const std::string& source,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `data`; false when the connection ends first.
inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the kernel shows of a TCP socket on 127.0.0.1 (/proc/net/tcp): its ports, its state
// and its queues. A listener's receive queue is the connections it holds that the server has
// not accepted. The kernel writes the table a few kilobytes a read and resumes where it left
// off, so a row may be missed while sockets come and go: a test takes a row it did not find
// as "not known yet", never as "gone".
struct TcpRow {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;  // 0 for a listener
  unsigned state = 0;
  unsigned long tx_queue = 0;
  unsigned long rx_queue = 0;
};
inline constexpr unsigned kTcpEstablished = 0x01;
inline constexpr unsigned kTcpListen = 0x0A;

// Every IPv4 TCP socket on 127.0.0.1 the kernel shows.
inline std::vector<TcpRow> tcp_table() {
  std::vector<TcpRow> rows;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    unsigned slot = 0, local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    // The addresses are the network-order words as the machine reads them.
    if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &slot, &local_ip, &local_port, &remote_ip,
                    &remote_port, &state, &tx, &rx) == 8 &&
        local_ip == htonl(INADDR_LOOPBACK))
      rows.push_back({static_cast<std::uint16_t>(local_port), static_cast<std::uint16_t>(remote_port), state, tx, rx});
  }
  return rows;
}

// The row of the socket on 127.0.0.1:`local` whose peer is on port `remote`; none when it was
// not found.
inline std::optional<TcpRow> tcp_row(std::uint16_t local, std::uint16_t remote) {
  for (const TcpRow& r : tcp_table())
    if (r.local_port == local && r.remote_port == remote && r.state != kTcpListen) return r;
  return std::nullopt;
}

// How many connections the listener on 127.0.0.1:`port` holds that the server has not
// accepted yet; none when it was not found.
inline std::optional<unsigned long> not_yet_accepted(std::uint16_t port) {
  for (const TcpRow& r : tcp_table())
    if (r.local_port == port && r.state == kTcpListen) return r.rx_queue;
  return std::nullopt;
}

// Whether the listener on 127.0.0.1:`port` was seen holding no connection unaccepted within
// `within`, `step` run between reads (a sleep, or a pump of a child's output).
template <class Step>
bool accepted_all_within(std::uint16_t port, std::chrono::steady_clock::duration within, Step step) {
  const auto by = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (not_yet_accepted(port) == std::optional<unsigned long>(0)) return true;
    if (std::chrono::steady_clock::now() >= by) return false;
    step();
  }
}

// The local port of a connected socket (0 when it has none).
inline std::uint16_t local_port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace tesmir::test
