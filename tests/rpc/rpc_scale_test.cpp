// The server's short ways for small requests: a body that came with its header is parsed from
// what was already read, and an answer is written at once as far as the socket takes it. The
// same request however it arrives (whole, in pieces, chunked, pipelined behind another) gets
// the same answer, and an answer larger than the socket takes still arrives whole.
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <thread>

#include "rpc/live_server_fixture.hpp"

namespace tesmir::rpc {
namespace {

using namespace std::chrono_literals;
using namespace test;

std::string call_of(const std::string& who) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tesmir_getBalance","params":[")" + who + R"("]})";
}

std::string chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size() / 2);
  const std::string first = body.substr(0, body.size() / 2), rest = body.substr(body.size() / 2);
  char size2[32];
  std::snprintf(size2, sizeof size2, "%zx", rest.size());
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(size) + "\r\n" + first + "\r\n" + size2 + "\r\n" + rest + "\r\n0\r\n\r\n";
}

TEST(RpcScale, ARequestGetsOneAnswerHoweverItArrives) {
  LiveServer live({}, echo_registry());
  const std::string a = post(call_of("a")), b = post(call_of("b"));
  struct Way {
    const char* what;
    std::vector<std::string> pieces;  // sent apart, with a pause between
    std::vector<std::string> answers;
  };
  const std::string head_a = a.substr(0, a.find("\r\n\r\n") + 4), body_a = a.substr(a.find("\r\n\r\n") + 4);
  std::vector<std::string> bytewise;
  for (char c : body_a) bytewise.emplace_back(1, c);
  bytewise.insert(bytewise.begin(), head_a);
  const std::vector<Way> ways = {
      {"whole", {a}, {"a"}},
      {"the header, then the body", {head_a, body_a}, {"a"}},
      {"the header with part of the body, then the rest", {a.substr(0, a.size() - 9), a.substr(a.size() - 9)}, {"a"}},
      {"the body a byte at a time", bytewise, {"a"}},
      {"chunked, whole", {chunked(call_of("a"))}, {"a"}},
      {"chunked, in two", {chunked(call_of("a")).substr(0, 90), chunked(call_of("a")).substr(90)}, {"a"}},
      {"two requests in one send", {a + b}, {"a", "b"}},
      {"the second request begun with the first", {a + b.substr(0, 20), b.substr(20)}, {"a", "b"}},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.what);
    const int fd = dial_from(live.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (std::size_t i = 0; i < w.pieces.size(); ++i) {
      if (i) std::this_thread::sleep_for(w.pieces.size() > 4 ? 2ms : 50ms);
      ASSERT_TRUE(send_all(fd, w.pieces[i]));
    }
    std::string got;
    // Two answers may come in one read: wait only for one not here yet.
    for (const auto& who : w.answers)
      if (const std::string end = R"("result":")" + who + "\"}"; got.find(end) == std::string::npos)
        got += read_until(fd, end);
    ::close(fd);
    std::size_t at = 0;
    for (const auto& who : w.answers) {
      const std::string answer = R"({"jsonrpc":"2.0","id":7,"result":")" + who + "\"}";
      const std::string want = "Content-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
      const auto found = got.find(want, at);
      ASSERT_NE(found, std::string::npos) << got;
      at = found + want.size();
    }
    EXPECT_EQ(at, got.size()) << "more than the answers: " << got;
  }
}

TEST(RpcScale, AnAnswerLargerThanTheSocketTakesArrivesWhole) {
  auto reg = echo_registry();
  std::string big(6 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  reg->group(&no_deps).add<>(Method::tesmir_getVersion, [&](const NoDeps&) -> RpcResult<std::string> { return big; });
  LiveServer live({}, reg);
  const int fd = dial_from(live.port(), "127.0.0.1");
  ASSERT_GE(fd, 0);
  // The client reads slowly at first, so that the socket fills and the rest must wait.
  ASSERT_TRUE(send_all(fd, post(R"({"jsonrpc":"2.0","id":1,"method":"tesmir_getVersion"})") + post(call_of("after"))));
  std::this_thread::sleep_for(300ms);
  const std::string got = read_until(fd, R"("result":"after"})");
  ::close(fd);
  const std::string want = R"({"jsonrpc":"2.0","id":1,"result":")" + big + "\"}";
  const auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(got.compare(body + 4, want.size(), want), 0) << "the large answer arrived damaged";
  EXPECT_NE(got.find(R"({"jsonrpc":"2.0","id":7,"result":"after"})", body + 4 + want.size()), std::string::npos);
}

}  // namespace
}  // namespace tesmir::rpc
