/*
 * Decides from its two arguments alone whether start-up may go on. A loopback address or a usable
 * token is enough by itself; when both tests fail, the address is rewritten in standard form and
 * put into the error the caller gets back.
 */
#include "node/rpc_exposure.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "node/text.hpp"

namespace tesmir::node {

namespace {

// Null, blank or non-UTF-8 counts as no token, the same rule settle_rpc_token applies, so a value
// accepted here is not replaced there by a generated one.
bool token_configured(const char* token) {
  if (token == nullptr || !is_valid_utf8(token)) return false;
  for (const char* p = token; *p != '\0'; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v') return true;
  return false;
}

}  // namespace

// Text that does not parse in the family `v6` names is not loopback, so a token is then required.
bool is_loopback(const SocketAddress& a) {
  if (!a.v6) {
    in_addr v4{};
    return inet_pton(AF_INET, a.ip.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.ip.c_str(), &v6) != 1) return false;
  static const std::uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6.s6_addr, loop, 16) == 0) return true;
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
}

std::expected<void, NodeError> check_rpc_exposure(const SocketAddress& addr, const char* token) {
  if (is_loopback(addr) || token_configured(token)) return {};
  char buf[INET6_ADDRSTRLEN] = {0};
  unsigned char raw[16];
  inet_pton(addr.v6 ? AF_INET6 : AF_INET, addr.ip.c_str(), raw);
  inet_ntop(addr.v6 ? AF_INET6 : AF_INET, raw, buf, sizeof buf);
  const std::string ip = buf;
  // Brackets keep the port apart from the colons of an IPv6 address, as in [::]:8000.
  const std::string shown = addr.v6 ? fmt::format("[{}]:{}", ip, addr.port) : fmt::format("{}:{}", ip, addr.port);
  return std::unexpected(NodeError::plain(fmt::format(
      "FATAL: --rpc-addr {} is not a loopback address and no RPC auth token is configured. TESMIR_RPC_AUTH_TOKEN is "
      "unset (or empty), which makes RpcServer::check_auth_token succeed for every caller — so all nineteen mutating "
      "and operational JSON-RPC methods would accept commands from anyone who can route to this address. Allowed CORS "
      "origins do not gate this: a non-browser client sends no Origin header. Refusing to start (fail-closed).\n"
      "\n"
      "Fix it in one of two ways:\n"
      "  1. If this node should NOT be reachable from other machines — almost always the case, and the shipped "
      "default — drop the flag or pass --rpc-addr 127.0.0.1:{}, and reach it through an SSH tunnel or a reverse proxy "
      "that does its own authentication.\n"
      "  2. If it genuinely must listen on {}, set TESMIR_RPC_AUTH_TOKEN in the node's environment to a high-entropy "
      "secret and give the same value to every client. Do not pass it on the command line: argv is world-readable in "
      "the process table.",
      shown, addr.port, ip)));
}

}  // namespace tesmir::node
