#include "node/rpc_start.hpp"



#include "core/atomic_file.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "node/foreign_rpc.hpp"
#include "node/keyfile.hpp"
#include "node/ledger_engine.hpp"
#include "node/log.hpp"
#include "node/outbound.hpp"
#include "node/runtime_impl.hpp"
#include "node/service.hpp"
#include "node/startup.hpp"
#include "node/text.hpp"
#include "rpc/context.hpp"
#include "rpc/method_table.hpp"
#include "rpc/server.hpp"

namespace tesmir::node {

namespace {

constexpr std::string_view kRpcServerTarget = "tesmir_rpc::server";
constexpr const char* kStartFailed = "starting RPC server";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The earnings query of an RPC caller: a request to the maker's service like every other, so
// it takes its client from the outbound gate and is not made under --offline or
// --no-telemetry. Ten seconds for the whole request, at most 1 MiB of answer.
std::expected<rpc::OutboundReply, std::string> operator_earnings_get(bool offline, bool no_telemetry,
                                                                     const std::string& path_and_query,
                                                                     const std::atomic<bool>* stop) {
  auto client = outbound_client(offline, no_telemetry, OutboundPath::OperatorEarnings, 10);
  if (!client)
    return std::unexpected(std::string(offline || no_telemetry ? "outbound suppressed" : "HTTP client build failed"));
  auto reply = client->get(service::url(path_and_query), 1024 * 1024, stop);
  if (!reply)
    return std::unexpected(reply.error().kind == http::Failure::Kind::TooLarge ? "earnings answer over 1048576 bytes"
                                                                               : reply.error().text);
  return rpc::OutboundReply{reply->status, std::move(reply->body)};
}

}  // namespace

std::vector<std::string> allowed_origins_from(const char* value) {
  std::vector<std::string> out;
  if (value == nullptr || !is_valid_utf8(value)) return out;
  std::string_view rest = value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Unicode whitespace beyond ASCII is not trimmed: origins are ASCII.
    out.emplace_back(trim_blank(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<RpcToken, NodeError> settle_rpc_token(const std::filesystem::path& data_dir, const char* env_value) {
  const std::filesystem::path file = data_dir / ".rpc-token";
  if (env_value != nullptr && is_valid_utf8(env_value) && !trim_blank(env_value).empty()) {
    // A configured token makes any token file of an earlier start stale.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return RpcToken{env_value, false, {}};
  }
  auto bytes = crypto::random_array<32>();
  if (!bytes) return std::unexpected(NodeError::plain("generate RPC auth token: random source failed"));
  RpcToken t{crypto::hex_encode(*bytes), true, file};
  if (auto w = core::write_file_atomic(file, t.token + "\n", 0600); !w)
    return std::unexpected(NodeError::plain("write RPC auth token file " + file.string() + ": " + w.error()));
  return t;
}

std::expected<RpcHandle, NodeError> start_rpc_server(Runtime& rt, const Args& args, const Ledger& ledger,
                                                     const std::shared_ptr<const KeyPair>& operator_key,
                                                     const std::shared_ptr<const KeyPair>& faucet_key,
                                                     std::function<bool(Transaction)> submit, RpcNetworkView network,
                                                     const EnvLookup& env) {
  auto service = std::make_shared<rpc::RpcServer>();
  service->tx_pipeline = std::move(submit);
  service->established_connections = std::move(network.established_connections);
  service->peer_registry = std::move(network.registry);
  service->local_multiaddr = std::move(network.local_multiaddr);
  service->contact_string = std::move(network.contact_string);
  service->allowed_origins = allowed_origins_from(env("TESMIR_RPC_ALLOWED_ORIGINS"));
  const char* token_env = env("TESMIR_RPC_AUTH_TOKEN");
  auto token = settle_rpc_token(ledger.data_dir, token_env);
  if (!token) return std::unexpected(std::move(token.error()).wrap(kStartFailed));
  service->auth_token = token->token;
  service->data_dir = ledger.data_dir;
  service->operator_notices_path = ledger.data_dir / "operator-notices.json";
  service->release_notices_path = ledger.data_dir / "release-notices.json";
  service->comms_policy = rpc::CommsPolicy{ledger.data_dir / "comms_policy.json", {"governance"}};
  if (const char* wallets = env("TESMIR_GOVERNANCE_WALLETS"); wallets != nullptr && is_valid_utf8(wallets)) {
    for (auto& w : allowed_origins_from(wallets))
      if (!w.empty()) service->comms_policy->governance_wallets.push_back(std::move(w));
  }
  service->db = ledger.db;
  service->refused = ledger.refused;
  service->run_low_priority = [&rt](std::function<void()> job) { return rt.post_low_priority(std::move(job)); };
  service->stop = &rt.stop_flag();
  if (ledger.engine)
    service->engine = std::shared_ptr<engine::StateEngine>(ledger.engine, &state_engine(*ledger.engine));
  service->pow_difficulty = args.pow_difficulty;
  service->telemetry_enabled = !args.no_telemetry;
  if (operator_key) {
    service->operator_key =
        std::make_shared<rpc::KeyMaterial>(rpc::KeyMaterial{operator_key->public_key, operator_key->secret_key,
                                                            operator_key->account});
  }
  if (faucet_key)
    service->faucet_key = std::make_shared<rpc::KeyMaterial>(
        rpc::KeyMaterial{faucet_key->public_key, faucet_key->secret_key, faucet_key->account});
  service->operator_wallet = args.operator_wallet;
  if (!service->operator_wallet && operator_key) service->operator_wallet = operator_key->account.to_b58();

  auto server = rpc::HttpServer::bind(rt.impl().workers, rt.impl().blocking, args.rpc_addr.ip, args.rpc_addr.port);
  if (!server) return std::unexpected(NodeError::caused(kStartFailed, server.error().message));

  // Without a configured token the guarded methods are not open: the generated token
  // guards them, and the log says where it is.
  if (token->generated)
    log::event(log::Level::Info, kRpcServerTarget, "RPC auth token generated for local clients",
               {log::Field("path", token->file.string())});

  // A body that does not fit its row, or a Live row without a body, is a fault of the
  // program: the node does not serve a table that disagrees with its bodies. A fault of a
  // foreign-chain group names its group ("merge ltc RPC: ...", then btc, then swap).
  auto registry = std::make_shared<const rpc::MethodRegistry>(rpc::build_registry());
  if (auto v = registry->verify(); !v) return std::unexpected(NodeError::caused(kStartFailed, v.error().message));
  // Both run inside RPC bodies on the blocking pool, which the node's stop joins: the stop
  // abandons them rather than wait out their time-outs.
  service->daemon_post = daemon_post_until(&rt.stop_flag());
  service->earnings_get = [offline = args.offline, no_telemetry = args.no_telemetry,
                           stop = &rt.stop_flag()](const std::string& path) {
    return operator_earnings_get(offline, no_telemetry, path, stop);
  };
  (*server)->start(service, registry, {}, std::move(network.log_budget));
  log::event(log::Level::Info, kRpcServerTarget,
             "RPC server started (M-11: restricted CORS, max_connections=256; ltc/btc/swap registered)",
             {log::Field("addr", args.rpc_addr.text)});
  return RpcHandle{*server, service};
}

}  // namespace tesmir::node
