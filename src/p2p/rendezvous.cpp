#include "p2p/rendezvous.hpp"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include <dirent.h>
#include <spdlog/spdlog.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"

namespace tesmir::p2p {

namespace {

constexpr std::string_view kRendezvousKey = "tesmir/rendezvous/v1";

lt::sha1_hash to_sha1(const Infohash& h) { return lt::sha1_hash(reinterpret_cast<const char*>(h.data())); }

bool all_loopback(std::string_view routers) {
  if (routers.find_first_not_of(" ,") == std::string_view::npos) return true;  // no routers at all
  std::size_t start = 0;
  while (start <= routers.size()) {
    const std::size_t comma = routers.find(',', start);
    std::string_view r = routers.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!r.empty() && r.front() == ' ') r.remove_prefix(1);
    if (r.empty()) {
      if (comma == std::string_view::npos) break;
      start = comma + 1;
      continue;
    }
    if (!r.starts_with("127.") && !r.starts_with("localhost:") && !r.starts_with("[::1]")) return false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

Infohash rendezvous_infohash(const Bytes32& root) {
  Bytes input(kRendezvousKey.begin(), kRendezvousKey.end());
  input.insert(input.end(), root.begin(), root.end());
  const Bytes32 digest = crypto::blake3(input);
  Infohash h{};
  std::memcpy(h.data(), digest.data(), h.size());
  return h;
}

std::string infohash_hex(const Infohash& h) { return crypto::hex_encode(h); }

std::optional<std::uint16_t> announce_port(std::string_view listen) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = listen.find('/', start);
    parts.push_back(listen.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != "tcp" && parts[i] != "udp") continue;
    std::string_view n = parts[i + 1];
    if (!n.empty() && n.front() == '+') n.remove_prefix(1);
    if (n.empty() || n.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> announced_port(std::string_view listen_addr, const std::vector<std::string>& bound) {
  const auto port = announce_port(listen_addr);
  if (!port || *port != 0) return port;
  for (const auto& b : bound) {
    if (auto p = announce_port(b); p && *p != 0) return p;
  }
  return std::nullopt;
}

std::optional<std::string> dht_routers_from_env() {
  const char* v = std::getenv("TESMIR_DHT_ROUTERS");
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (s.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
  return s;
}

namespace {

// The TCP sockets listening in this network namespace, by inode, each with its port, as the
// kernel's tables list them. Nothing here touches a descriptor: the threads that open and close
// sockets meanwhile (the RPC server's accepts, the swarm's dials) are never raced with.
std::vector<std::pair<ino_t, std::uint16_t>> tcp_listening_sockets() {
  std::vector<std::pair<ino_t, std::uint16_t>> out;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::FILE* in = std::fopen(table, "re");
    if (in == nullptr) continue;
    char line[512];
    bool heading = true;
    while (std::fgets(line, sizeof line, in) != nullptr) {
      if (std::exchange(heading, false)) continue;
      // slot: local remote state queues timer retransmits uid timeout inode
      char local[64], remote[64], state[8];
      unsigned long inode = 0;
      if (std::sscanf(line, " %*[^:]: %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4) continue;
      if (std::strcmp(state, "0A") != 0 || inode == 0) continue;
      const char* colon = std::strrchr(local, ':');
      if (colon == nullptr) continue;
      out.emplace_back(static_cast<ino_t>(inode), static_cast<std::uint16_t>(std::strtoul(colon + 1, nullptr, 16)));
    }
    std::fclose(in);
  }
  return out;
}

// The inode of the socket a descriptor of this process names, from the descriptor's link under
// /proc/self/fd (its name, not the descriptor: reading it is no operation on the descriptor).
std::optional<ino_t> socket_named_by(const std::string& link) {
  char target[64];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  target[n] = '\0';
  unsigned long inode = 0;
  if (std::sscanf(target, "socket:[%lu]", &inode) != 1) return std::nullopt;
  return static_cast<ino_t>(inode);
}

// The DHT component opens a TCP listener for peer connections beside its UDP socket and has
// no setting to leave it out; only the UDP socket is wanted. The listeners on its port that
// appeared while it was being made (none of them was there in `before`) are shut down, which
// ends their listening; the component leaves an acceptor that failed alone. Which descriptor
// of this process holds one is found by the descriptors' names; it is taken as a copy of its
// own (pidfd_getfd), whose name is read again, so that the shutdown reaches that socket even if
// the number found was closed and given to another meanwhile.
std::atomic<int> pidfd_failure{0};
std::atomic<std::uint64_t> listener_fallbacks{0};

// The kernel's calls for a copy of a descriptor, or the failure a test set in their place.
int open_own_pidfd() {
  if (const int err = pidfd_failure.load(); err != 0) {
    errno = err;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
}

int copy_descriptor(int self, int fd) {
  if (const int err = pidfd_failure.load(); err != 0) {
    errno = err;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_getfd, self, fd, 0));
}

// Calls `each(fd, inode)` for each open descriptor whose name is a socket in `wanted`, until
// none is left or the descriptors end; `each` says whether it is done with that socket (then
// taken out of `wanted`).
template <class Each>
void each_wanted_socket(std::set<ino_t>& wanted, Each&& each) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (!wanted.empty()) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    const auto named = socket_named_by(std::string("/proc/self/fd/") + e->d_name);
    if (!named || !wanted.contains(*named)) continue;
    if (each(static_cast<int>(fd), *named)) wanted.erase(*named);
  }
  ::closedir(dir);
}

void stop_tcp_listeners(std::uint16_t port, const std::set<ino_t>& before) {
  std::set<ino_t> wanted;
  for (const auto& [inode, p] : tcp_listening_sockets()) {
    if (p == port && !before.contains(inode)) wanted.insert(inode);
  }
  if (wanted.empty()) return;
  int refused = 0;  // the errno of the first copy not taken
  const int self = open_own_pidfd();
  if (self < 0) refused = errno;
  if (self >= 0) {
    each_wanted_socket(wanted, [&](int fd, ino_t named) {
      const int copy = copy_descriptor(self, fd);
      if (copy < 0) {
        if (refused == 0) refused = errno;
        return false;
      }
      const bool same = socket_named_by("/proc/self/fd/" + std::to_string(copy)) == named;
      if (same) ::shutdown(copy, SHUT_RDWR);
      ::close(copy);
      return same;
    });
    ::close(self);
  }
  // Where no copy could be taken (a kernel without the calls, a filter that refuses them), a
  // listener still in the tables is shut down through the descriptor whose name is its socket,
  // the name read just before: a number closed and given to another socket between the two is
  // not ruled out there, which is why this is the fallback and says so.
  std::set<ino_t> left;
  for (const auto& [inode, p] : tcp_listening_sockets()) {
    if (wanted.contains(inode)) left.insert(inode);
  }
  if (left.empty()) return;
  std::size_t stopped = 0;
  each_wanted_socket(left, [&](int fd, ino_t) {
    ::shutdown(fd, SHUT_RDWR);
    ++stopped;
    return true;
  });
  listener_fallbacks.fetch_add(1);
  spdlog::warn("[tesmir_p2p::rendezvous] DHT TCP listener on port {} shut down by descriptor name, no copy of it "
               "could be taken error={} stopped={} left={}",
               port, std::strerror(refused), stopped, left.size());
}

}  // namespace

std::uint64_t dht_listener_fallbacks() { return listener_fallbacks.load(); }

void set_pidfd_failure_for_testing(int err) { pidfd_failure.store(err); }

struct DhtNode::Impl {
  explicit Impl(lt::session_params params, std::chrono::milliseconds bound)
      : session(std::move(params)), query_bound(bound) {}
  lt::session session;
  std::chrono::milliseconds query_bound;
  std::uint16_t udp_port = 0;
  std::mutex mutex;  // one blocking call at a time reads the alerts

  // Pops alerts until `done` says so or the deadline passes; `each` sees every alert.
  template <class Each>
  void pump(std::chrono::steady_clock::time_point deadline, Each&& each) {
    std::vector<lt::alert*> alerts;
    while (std::chrono::steady_clock::now() < deadline) {
      session.wait_for_alert(std::chrono::milliseconds(100));
      session.pop_alerts(&alerts);
      for (lt::alert* a : alerts) {
        if (each(a)) return;
      }
    }
  }

  // Waits until no lookup of `target` is running (it must have been seen running first, or
  // half a second has gone by without one appearing).
  template <class Each>
  bool wait_query(const lt::sha1_hash& target, Each&& each) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + query_bound;
    bool seen = false;
    bool finished = false;
    auto next_poll = start;
    std::vector<lt::alert*> alerts;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_poll) {
        session.post_dht_stats();
        next_poll = now + std::chrono::milliseconds(100);
      }
      session.wait_for_alert(std::chrono::milliseconds(50));
      session.pop_alerts(&alerts);
      for (lt::alert* a : alerts) {
        each(a);
        if (auto* st = lt::alert_cast<lt::dht_stats_alert>(a)) {
          bool running = false;
          for (const auto& l : st->active_requests) running = running || l.target == target;
          if (running) {
            seen = true;
          } else if (seen || std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500)) {
            finished = true;
          }
        }
      }
    }
    return finished;
  }
};

DhtNode::DhtNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DhtNode::~DhtNode() {
  // The DHT node is meant to run until the process ends; dropping the last handle (tests)
  // stops it without waiting for its farewells.
  if (impl_) impl_->session.abort();
}

std::expected<std::shared_ptr<DhtNode>, std::string> DhtNode::create(const DhtSettings& settings,
                                                                     std::chrono::milliseconds bootstrap_bound) {
  lt::settings_pack sp;
  sp.set_bool(lt::settings_pack::enable_dht, true);
  sp.set_bool(lt::settings_pack::enable_lsd, false);
  sp.set_bool(lt::settings_pack::enable_upnp, false);
  sp.set_bool(lt::settings_pack::enable_natpmp, false);
  sp.set_bool(lt::settings_pack::enable_ip_notifier, false);
  sp.set_bool(lt::settings_pack::listen_system_port_fallback, true);
  // Peer connections are refused too, should a TCP listener ever be opened again.
  sp.set_bool(lt::settings_pack::enable_incoming_tcp, false);
  const bool local = settings.routers && all_loopback(*settings.routers);
  // A DHT of our own on loopback (tests): the node binds loopback too, the one interface the
  // component runs a DHT on when asked by address; otherwise every IPv4 interface.
  sp.set_str(lt::settings_pack::listen_interfaces, std::string(local ? "127.0.0.1:" : "0.0.0.0:") + std::to_string(settings.port));
  sp.set_int(lt::settings_pack::alert_mask, lt::alert_category::dht | lt::alert_category::error | lt::alert_category::status |
                                                lt::alert_category::dht_operation);
  if (settings.routers) {
    sp.set_str(lt::settings_pack::dht_bootstrap_nodes, *settings.routers);
    // A DHT of our own on loopback: every node shares one address, which the component's
    // defences against address spoofing would otherwise keep out of its tables.
    if (local) {
      sp.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
      sp.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
      sp.set_bool(lt::settings_pack::dht_ignore_dark_internet, false);
      sp.set_bool(lt::settings_pack::dht_enforce_node_id, false);
      sp.set_bool(lt::settings_pack::dht_prefer_verified_node_ids, false);
    }
  }
  std::set<ino_t> listeners_before;
  for (const auto& l : tcp_listening_sockets()) listeners_before.insert(l.first);
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(lt::session_params(std::move(sp)), settings.query_bound);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  bool bootstrapped = false;
  std::string failure;
  std::uint16_t tcp_port = 0;
  impl->pump(std::chrono::steady_clock::now() + bootstrap_bound, [&](lt::alert* a) {
    if (lt::alert_cast<lt::dht_bootstrap_alert>(a)) {
      bootstrapped = true;
      return true;
    }
    if (auto* ls = lt::alert_cast<lt::listen_succeeded_alert>(a); ls && ls->socket_type == lt::socket_type_t::utp) {
      impl->udp_port = ls->port;
    }
    if (auto* ls = lt::alert_cast<lt::listen_succeeded_alert>(a); ls && ls->socket_type == lt::socket_type_t::tcp) {
      tcp_port = ls->port;
    }
    if (auto* lf = lt::alert_cast<lt::listen_failed_alert>(a); lf && lf->socket_type == lt::socket_type_t::utp) {
      failure = lf->message();
    }
    return false;
  });
  if (tcp_port != 0) stop_tcp_listeners(tcp_port, listeners_before);
  if (!bootstrapped && !failure.empty()) return std::unexpected(failure);
  return std::shared_ptr<DhtNode>(new DhtNode(std::move(impl)));
}

std::expected<void, std::string> DhtNode::announce(const Infohash& h, std::uint16_t port) {
  std::lock_guard lock(impl_->mutex);
  const lt::sha1_hash target = to_sha1(h);
  impl_->session.dht_announce(target, port, {});
  if (!impl_->wait_query(target, [](lt::alert*) {})) return std::unexpected(std::string("announce did not finish in time"));
  return {};
}

std::expected<std::vector<std::string>, std::string> DhtNode::get_peers(const Infohash& h) {
  std::lock_guard lock(impl_->mutex);
  const lt::sha1_hash target = to_sha1(h);
  std::vector<std::string> found;
  impl_->session.dht_get_peers(target);
  impl_->wait_query(target, [&](lt::alert* a) {
    auto* r = lt::alert_cast<lt::dht_get_peers_reply_alert>(a);
    if (!r || r->info_hash != target) return;
    for (const auto& ep : r->peers()) {
      std::string text = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                              : ep.address().to_string() + ":" + std::to_string(ep.port());
      if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(std::move(text));
    }
  });
  return found;
}

std::uint16_t DhtNode::udp_port() const { return impl_->udp_port; }

}  // namespace tesmir::p2p
