#pragma once
// The fifteen foreign-chain methods (ltc_, btc_, swap_): plain functions over ForeignDeps.
// Nothing here writes state; the two verifier gates are read and reported, never enforced.
// Header segments and SPV proofs are checked on the blocking pool under the server's two
// header-verification permits.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "foreign/header.hpp"
#include "rpc/context.hpp"
#include "rpc/errors.hpp"
#include "rpc/method_table.hpp"

namespace tesmir::state {
class StateDb;
}

namespace tesmir::rpc {

using DaemonPost = std::function<std::optional<OutboundReply>(const OutboundPost&)>;

using ChainJob = std::function<std::expected<foreign::SegmentWork, std::string>(std::span<const foreign::Header>,
                                                                               foreign::ChainKind)>;

struct ForeignDeps {
  const state::StateDb* db = nullptr;  // the verifier gates; none reads as off
  // The process environment, read afresh on every call; nothing for an unset variable.
  std::function<std::optional<std::string>(std::string_view)> env;
  DaemonPost post;  // empty: no daemon can be reached
  // The server's header-verification and daemon-probe permits; deps built without a server
  // hold two of each of their own.
  std::shared_ptr<PermitPool> permits = std::make_shared<PermitPool>(2);
  std::shared_ptr<PermitPool> probe_permits = std::make_shared<PermitPool>(2);
  ChainJob chain_job = foreign::run_header_chain_job;
};

ForeignDeps foreign_deps(const RpcServer& s);

// ---- verifier gates and the daemon probe

// The stored text is the JSON literal true or a non-zero unsigned integer; anything else
// (absent, not such a value, no store) is off. A store that cannot read the key is -32603 with
// its error, never "off".
RpcResult<bool> verifier_gate_enabled(const state::StateDb* db, std::string_view key);
// Set, valid UTF-8 and not empty (not trimmed).
bool daemon_url_configured(const std::optional<std::string>& value);

struct UrlCredentials {
  std::string request_url;
  std::optional<std::pair<std::string, std::string>> credentials;  // user, password
  friend bool operator==(const UrlCredentials&, const UrlCredentials&) = default;
};
// Nothing when the URL is unusable.
std::optional<UrlCredentials> split_url_credentials(std::string_view url);
// One getblockchaininfo request; true for an object answer with a result and no error.
bool probe_daemon(const DaemonPost& post, std::string_view value);
inline constexpr std::string_view kProbeBody =
    R"({"id":"tesmir-probe","jsonrpc":"1.0","method":"getblockchaininfo","params":[]})";

// ---- header lists

RpcResult<std::vector<foreign::Header>> parse_header_hexes(const std::vector<std::string>& texts);

// ---- bodies

RpcResult<json::Value> btc_verify_header(const std::string& header_hex);
RpcResult<json::Value> ltc_verify_header(const std::string& header_hex);
RpcResult<json::Value> btc_verify_header_chain(const ForeignDeps& d, const std::vector<std::string>& headers_hex);
RpcResult<json::Value> ltc_verify_header_chain(const ForeignDeps& d, const std::vector<std::string>& headers_hex);
RpcResult<json::Value> btc_validate_spv(const ForeignDeps& d, const json::Value& proof);
RpcResult<json::Value> ltc_validate_spv(const ForeignDeps& d, const json::Value& proof);
RpcResult<json::Value> build_gift_lock(const json::Value& params);
RpcResult<json::Value> ltc_parse_gift_lock(const std::string& script_hex);
RpcResult<json::Value> ltc_hashlock_from_preimage(const std::string& preimage_hex);
RpcResult<json::Value> ltc_preimage_matches(const std::string& preimage_hex, const std::string& hashlock_hex);
RpcResult<json::Value> btc_get_info(const ForeignDeps& d);
RpcResult<json::Value> ltc_get_info(const ForeignDeps& d);
// The method's body: a call that would probe the daemon holds a probe permit while it does,
// and answers busy (-32001, retryable) when none is free.
RpcResult<json::Value> ltc_get_info_method(const ForeignDeps& d);
RpcResult<json::Value> swap_get_capabilities(const ForeignDeps& d);
RpcResult<json::Value> swap_compose_ltc_htlc(const ForeignDeps& d, const json::Value& params);

// ---- the three method groups (rows 180-194), registered into the node's one registry in
// the order ltc (8 methods), btc (5), swap (2). A registration that does not fit its row,
// or a row of the group left without a body, is a fault of the registry under the group's
// text ("merge ltc RPC: ...", "merge btc RPC: ...", "merge swap RPC: ..."), and start-up
// refuses it.

void register_ltc_methods(MethodRegistry& reg);
void register_btc_methods(MethodRegistry& reg);
void register_swap_methods(MethodRegistry& reg);
// The three in that order.
void register_foreign_methods(MethodRegistry& reg);

}  // namespace tesmir::rpc
