// Our stack against the JavaScript libp2p packages (tests/interop/libp2p_peer.mjs), both ways,
// on 127.0.0.1 only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "p2p/libp2p/async_run.hpp"
#include "p2p/libp2p/js_child.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "p2p/libp2p/swarm.hpp"
#include "support/temp_dir.hpp"

// Drives a child process running the JavaScript peer and a swarm of our own in one test process,
// then compares what each side reports. The child prints tab-separated findings, which are
// collected by name while the tests drive the shared io_context; the swarm and the reader of the
// child's output both make progress only while that context runs. The first test checks identity,
// identify, ping and echo with the peer dialling us, then with us dialling it. The second holds
// both connections open under short keep-alive times. Both end the same way: let the child exit,
// shut the swarm down, then run what is left on the context.
extern char** environ;

namespace tesmir::libp2p {
namespace {

// Our handler is registered under this name, our outbound streams ask for it, and the first test
// looks for it in the protocol lists both sides announce, so the script must use the same text.
constexpr std::string_view kEcho = "/tesmir/test/echo/1.0.0";
const std::filesystem::path kInteropDir = std::filesystem::path(TESMIR_SOURCE_DIR) / "tests" / "interop";

// The JS peer as a child process: its standard output read line by line on the context, its
// standard input held open until the test lets it go.
class JsPeer {
 public:
  JsPeer(asio::io_context& io, const std::vector<std::string>& args) : out_(io), watchdog_(io) {
    const testing::JsChild child = testing::spawn_js(kInteropDir / "libp2p_peer.mjs", args);
    pid_ = child.pid;
    stdin_ = child.stdin_fd;
    // The descriptor takes ownership of the pipe end and closes it when destroyed.
    out_.assign(child.stdout_fd);
    // A peer that stalls is killed, which ends its output and so every wait on it.
    watchdog_.expires_after(std::chrono::seconds(120));
    // Cancelling the timer also runs this handler, but with an error set, so the kill is skipped.
    // The pid is captured by value, so the handler does not touch the object.
    watchdog_.async_wait([pid = pid_](boost::system::error_code ec) {
      if (!ec && pid > 0) ::kill(pid, SIGKILL);
    });
  }
  ~JsPeer() {
    watchdog_.cancel();
    release();
    // Still positive only if finish() has not reaped the child. Waiting after the kill keeps a
    // test that stopped early from leaving a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // The next line, or "" once the peer's output ended.
  asio::awaitable<std::string> line() {
    boost::system::error_code ec;
    // One read may bring in more than one line. The count covers the text up to and including the
    // newline, and the rest stays in buf_ for the next call. With "a\t1\nb\t2\n" buffered, n is 4,
    // the result is "a\t1" and "b\t2\n" remains.
    std::size_t n = co_await asio::async_read_until(out_, asio::dynamic_buffer(buf_), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::string();
    std::string l = buf_.substr(0, n - 1);
    buf_.erase(0, n);
    co_return l;
  }
  // Reads lines until one named `name`, keeping every finding seen on the way.
  asio::awaitable<std::string> wait_for(std::string name) {
    // A finding already stored is returned without reading, so callers may ask for names in
    // another order than the peer printed them.
    while (!found_.contains(name)) {
      auto l = co_await line();
      // An empty line counts as the end too. The text returned begins with '<', so a comparison
      // with an expected value fails and shows the peer's last error.
      if (l.empty()) co_return "<output ended; last error: " + found_["error"] + ">";
      if (std::getenv("INTEROP_TRACE")) std::cerr << "js: " << l << "\n";
      // Splits at the first tab, so a value may contain tabs itself. Lines without a tab are
      // dropped, and a repeated name overwrites its earlier value.
      auto tab = l.find('\t');
      if (tab != std::string::npos) found_[l.substr(0, tab)] = l.substr(tab + 1);
    }
    co_return found_[name];
  }
  // Closes its standard input: it stops and exits; returns its exit status.
  int finish() {
    watchdog_.cancel();
    release();
    int status = -1;
    // Blocks until the child exits. Clearing pid_ keeps the destructor from signalling a pid that
    // has been reaped and may belong to another process.
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // May be called twice, by finish() and then by the destructor: the -1 prevents a second close of
  // a descriptor number that may be in use again.
  void release() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  asio::posix::stream_descriptor out_;
  asio::steady_timer watchdog_;
  std::string buf_;
  std::map<std::string, std::string> found_;
};


// Events that do not match are consumed and lost, so callers must wait for events in the order
// they are expected.
asio::awaitable<SwarmEvent> next_of(std::shared_ptr<Swarm> s, SwarmEventKind kind, PeerId peer) {
  while (true) {
    auto e = co_await s->next_event();
    if (e.kind == kind && e.peer == peer) co_return e;
  }
}

asio::awaitable<bool> echo_through(std::shared_ptr<Swarm> s, PeerId peer, std::size_t size, std::uint8_t seed) {
  const std::vector<std::string> protocols(1, std::string(kEcho));
  auto st = co_await s->open_stream(peer, protocols);
  if (!st) co_return false;
  std::vector<std::uint8_t> data(size);
  // The pattern wraps at 256 and differs by seed: with seed 10, byte 0 is 10, byte 35 is 255 and
  // byte 36 is 6. Lost, reordered or swapped data between streams therefore shows up.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + seed);
  auto& stream = *st->stream;
  // Writing runs beside the reading below. Sending everything first could stall once the
  // flow-control windows fill, because the echo comes back while we are still sending.
  asio::co_spawn(s->executor(), [](ByteStream& st, std::vector<std::uint8_t>& d) -> asio::awaitable<void> {
    (void)co_await st.write_all(d);
    (void)co_await st.close_write();
  }(stream, data), asio::detached);
  std::vector<std::uint8_t> back;
  std::vector<std::uint8_t> buf(70000);
  // With exactly `size` bytes back the loop reads once more, so it expects the end of the stream
  // and notices surplus bytes.
  while (back.size() <= size) {
    auto n = co_await stream.read_some(buf);
    if (!n) break;
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back == data;
}

// Our side of an interop run: a swarm with `cfg` that serves the echo protocol and listens on
// 127.0.0.1, its identity key written to a file under `dir` for the JS peer to read.
struct InteropSide {
  std::shared_ptr<Swarm> swarm;
  std::filesystem::path key_file;
  Multiaddr listen;
};
// `swarm` is set last, so a null swarm tells the caller that some step failed. `cfg` is filled in
// place, which lets the test compare its versions with what the peer reports.
InteropSide interop_side(asio::io_context& io, const std::filesystem::path& dir, SwarmConfig& cfg) {
  InteropSide out;
  auto key = IdentityKey::generate();
  if (!key) return out;
  out.key_file = dir / "p2p_identity.key";
  {
    // The inner scope closes the file, and so flushes it, before the child is started and reads
    // it.
    auto bytes = key->to_private_protobuf();
    std::ofstream f(out.key_file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  cfg.protocol_version = "/tesmir/1.0.0/0011223344556677/8899aabbccddeeff/0123456789abcdef";
  cfg.agent_version = "tesmir/9.5.0 (interop)";
  auto swarm = Swarm::create(io.get_executor(), *key, cfg);
  if (!swarm) return out;
  (*swarm)->set_handler(std::string(kEcho), [](InboundStream in) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    while (true) {
      auto n = co_await in.stream->read_some(buf);
      if (!n) break;
      if (!co_await in.stream->write_all(std::span(buf.data(), *n))) co_return;
    }
    (void)co_await in.stream->close_write();
  });
  // Port 0 lets the system choose a free port; the address returned is the one handed to the peer.
  auto listen = (*swarm)->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  if (!listen) return out;
  out.listen = *listen;
  out.swarm = std::move(*swarm);
  return out;
}

TEST(SwarmInterop, JavaScriptPeerBothWays) {
  ASSERT_EQ(std::system("command -v node >/dev/null 2>&1"), 0) << "node is not installed; run scripts/deps.sh";
  ASSERT_TRUE(std::filesystem::exists(kInteropDir / "node_modules" / "libp2p"))
      << "the interop packages are not installed; run scripts/deps.sh";

  test::TempDir dir;
  asio::io_context io;
  SwarmConfig cfg;
  const InteropSide side = interop_side(io, dir.path, cfg);
  ASSERT_TRUE(side.swarm);
  auto ours = side.swarm;
  const std::string our_id = ours->local_peer_id().to_text();
  std::cout << "our peer id: " << our_id << "\n";

  JsPeer js(io, {side.listen.with_peer_id(ours->local_peer_id()).to_string(), side.key_file.string()});
  ASSERT_TRUE(js.started());

  // The JS peer dials us.
  EXPECT_EQ(testing::run_task(io, js.wait_for("key_peer_id")), our_id);
  EXPECT_EQ(testing::run_task(io, js.wait_for("connected")), our_id);
  EXPECT_EQ(testing::run_task(io, js.wait_for("agent")), cfg.agent_version);
  EXPECT_EQ(testing::run_task(io, js.wait_for("protocol_version")), cfg.protocol_version);
  auto protocols = testing::run_task(io, js.wait_for("protocols"));
  EXPECT_NE(protocols.find(std::string(kEcho)), std::string::npos) << protocols;
  auto rtt = testing::run_task(io, js.wait_for("rtt_ms"));
  std::cout << "JS ping round trip to us: " << rtt << " ms\n";
  EXPECT_FALSE(rtt.empty());
  // Tells a real figure from the "<output ended" text of wait_for.
  EXPECT_NE(rtt.front(), '<') << rtt;
  EXPECT_EQ(testing::run_task(io, js.wait_for("echo")), "intact");
  ASSERT_EQ(testing::run_task(io, js.wait_for("ready")), "1");

  // We dial the JS peer.
  auto js_addr = Multiaddr::parse(testing::run_task(io, js.wait_for("listening")));
  ASSERT_TRUE(js_addr);
  auto js_id = PeerId::from_text(testing::run_task(io, js.wait_for("self")));
  ASSERT_TRUE(js_id);
  auto conn = testing::run_task(io, ours->connect(js_addr->with_peer_id(*js_id)));
  ASSERT_TRUE(conn) << conn.error().message;
  SwarmEvent identified;
  // The peer has two connections to us by now, and the one it dialled produces an identify event
  // as well. Skip events until the one for our own dial arrives.
  do {
    identified = testing::run_task(io, next_of(ours, SwarmEventKind::IdentifyReceived, *js_id));
  } while (identified.connection != *conn);
  ASSERT_TRUE(identified.identify);
  std::cout << "JS peer identify: agent \"" << identified.identify->agent_version << "\", protocol \""
            << identified.identify->protocol_version << "\", " << identified.identify->protocols.size()
            << " protocols\n";
  EXPECT_FALSE(identified.identify->agent_version.empty());
  ASSERT_TRUE(identified.identify->public_key);
  EXPECT_TRUE(js_id->matches(*identified.identify->public_key));
  EXPECT_NE(std::find(identified.identify->protocols.begin(), identified.identify->protocols.end(), kEcho),
            identified.identify->protocols.end());
  auto ping = testing::run_task(io, next_of(ours, SwarmEventKind::PingSucceeded, *js_id));
  std::cout << "our ping round trip to JS: " << ping.rtt.count() << " ns\n";

  int intact = 0, done = 0;
  for (int i = 0; i < 3; ++i) {
    // The lambda captures nothing and takes its state as parameters, which are kept in the
    // coroutine frame; captures would die with the temporary lambda at the end of this statement.
    asio::co_spawn(io, [](std::shared_ptr<Swarm> s, PeerId p, int i, int& intact, int& done) -> asio::awaitable<void> {
      if (co_await echo_through(s, p, 1 << 20, static_cast<std::uint8_t>(i + 10))) ++intact;
      ++done;
    }(ours, *js_id, i, intact, done), asio::detached);
  }
  // Counts finished echoes rather than intact ones, so a failed echo ends the loop instead of
  // hanging it.
  while (done < 3 && io.run_one() > 0) {
  }
  EXPECT_EQ(intact, 3);

  EXPECT_EQ(js.finish(), 0);
  ours->shutdown();
  // A context that has run out of work stays stopped until restarted, and poll() would then do
  // nothing. This runs the handlers that shutdown made ready.
  io.restart();
  io.poll();
}

// The keep-alive against the JavaScript stack: a JS peer on a live link is kept through many
// silence timeouts, on the connection it dialled and on the one we dialled, with pings the only
// traffic after its first exchanges.
TEST(ForkSeenDeadLinkInterop, AJavaScriptPeerThatAnswersPingsIsKept) {
  ASSERT_TRUE(std::filesystem::exists(kInteropDir / "node_modules" / "libp2p"))
      << "the interop packages are not installed; run scripts/deps.sh";
  using namespace std::chrono_literals;
  test::TempDir dir;
  asio::io_context io;
  SwarmConfig cfg;
  // Four pings fit into one silence timeout, and the six seconds below span six timeouts.
  cfg.ping_interval = 250ms;
  cfg.silence_timeout = 1s;
  const InteropSide side = interop_side(io, dir.path, cfg);
  ASSERT_TRUE(side.swarm);
  auto ours = side.swarm;
  JsPeer js(io, {side.listen.with_peer_id(ours->local_peer_id()).to_string(), side.key_file.string()});
  ASSERT_TRUE(js.started());
  ASSERT_EQ(testing::run_task(io, js.wait_for("ready")), "1");
  auto js_addr = Multiaddr::parse(testing::run_task(io, js.wait_for("listening")));
  auto js_id = PeerId::from_text(testing::run_task(io, js.wait_for("self")));
  ASSERT_TRUE(js_addr && js_id);
  ASSERT_TRUE(testing::run_task(io, ours->connect(js_addr->with_peer_id(*js_id))));

  std::size_t closed = 0, pings = 0;
  const auto end = std::chrono::steady_clock::now() + 6s;
  // The predicate also does the counting: it empties the event queue at each check. At 250 ms, two
  // connections give at most about 48 pings in six seconds, so the bound of 12 leaves room for a
  // slow machine.
  testing::run_while_not(io, [&] {
    while (auto e = ours->poll_event()) {
      closed += e->kind == SwarmEventKind::ConnectionClosed;
      pings += e->kind == SwarmEventKind::PingSucceeded;
    }
    return std::chrono::steady_clock::now() >= end;
  });
  EXPECT_EQ(closed, 0u);
  EXPECT_GT(pings, 12u);  // the JS peer answered on both connections all along
  // One connection dialled by the peer and one by us: the second does not replace the first.
  EXPECT_EQ(ours->connection_count(), 2u);

  EXPECT_EQ(js.finish(), 0);
  ours->shutdown();
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace tesmir::libp2p
