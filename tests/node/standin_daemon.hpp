/*
 * Runs a small HTTP server on one background thread, so a test can point a client at url() and
 * later check what arrived through requests(). The constructor opens the listening socket and
 * starts serve(), which takes one connection at a time: read the whole request, store it under
 * mutex_, then send the reply and close. A request is stored before its reply goes out, so a
 * client that has its answer can already find its request in the list. The destructor stops the
 * loop and waits for it.
 */
#pragma once
// A stand-in for a foreign chain's daemon on 127.0.0.1: it records every request it is sent
// and answers each with one fixed reply, or never answers at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tesmir::node::test {

class StandinDaemon {
 public:
  struct Reply {
    int status = 200;
    std::string body = R"({"result":{"chain":"main"},"error":null,"id":"tesmir-probe"})";
    std::string extra_headers;  // "Name: value\r\n" lines
    bool silent = false;        // read the request, answer nothing
  };

  StandinDaemon() : StandinDaemon(Reply()) {}
  explicit StandinDaemon(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port was left at 0, so the kernel picks a free one, and getsockname reads back which.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandinDaemon() {
    // The order matters: the thread must have ended before fd_ is closed, as serve() still polls
    // it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view userinfo = "") const {
    return "http://" + std::string(userinfo) + "127.0.0.1:" + std::to_string(port_) + "/";
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    std::vector<int> held;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms wait bounds how long an idle loop takes to notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in = read_request(c);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(in);
      }
      if (reply_.silent) {
        // Kept open until the loop ends, so the client sees silence and not a closed connection.
        held.push_back(c);
        continue;
      }
      const std::string out = "HTTP/1.1 " + std::to_string(reply_.status) + " X\r\nContent-Type: application/json\r\n" +
                              reply_.extra_headers + "Content-Length: " + std::to_string(reply_.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + reply_.body;
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
    for (int c : held) ::close(c);
  }

  static std::string read_request(int c) {
    std::string in;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      const auto end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        // Both spellings are 16 characters long, hence at + 16; a match past the header end is
        // body text and is ignored.
        for (const char* name : {"Content-Length: ", "content-length: "})
          if (auto at = in.find(name); at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
        // With the blank line found at 100 and a length of 20, reading goes on until 124 bytes are
        // in.
        need = end + 4 + length;
      }
    }
    return in;
  }

  Reply reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tesmir::node::test
