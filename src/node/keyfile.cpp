#include "node/keyfile.hpp"

#include <cstdio>

#include "core/json/value.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "node/log.hpp"
#include "node/text.hpp"

namespace tesmir::node {

namespace {

constexpr const char* kBanner[] = {
    "",
    "  ┌──────────────────────────────────────────────────────────────┐",
    "  │  RUNNING WITHOUT AN OPERATOR KEYPAIR                         │",
    "  ├──────────────────────────────────────────────────────────────┤",
    "  │  No --operator-keyfile and no TESMIR_OPERATOR_KEYFILE.       │",
    "  │                                                              │",
    "  │  Consequences, in order:                                     │",
    "  │    - NO on-chain heartbeat emitter will start.                │",
    "  │    - This node's frontier will therefore NOT advance.         │",
    "  │    - Once the frontier falls behind wall-clock by more than   │",
    "  │      the future-skew band, transactions dated now are         │",
    "  │      REFUSED as 'timestamp too far in future'.                │",
    "  │                                                              │",
    "  │  This is correct ONLY if you meant to run a non-operator      │",
    "  │  node. If you meant to operate, set --operator-keyfile.       │",
    "  └──────────────────────────────────────────────────────────────┘",
    "",
};

std::expected<KeyPair, NodeError> load(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(NodeError::caused("reading operator keyfile", text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(NodeError::caused("reading operator keyfile", "stream did not contain valid UTF-8"));
  auto v = json::parse(*text);
  if (!v) return std::unexpected(NodeError::caused("parsing operator keyfile JSON", v.error().to_string()));
  KeyPair kp;
  const json::Value* pk = v->find("public_key");
  if (pk == nullptr || !pk->is_string()) return std::unexpected(NodeError::plain("operator keyfile missing public_key"));
  auto pkb = crypto::hex_decode(pk->as_string());
  if (!pkb) return std::unexpected(NodeError::caused("decoding public_key hex", pkb.error().message()));
  const json::Value* sk = v->find("secret_key");
  if (sk == nullptr || !sk->is_string()) return std::unexpected(NodeError::plain("operator keyfile missing secret_key"));
  auto skb = crypto::hex_decode(sk->as_string());
  if (!skb) return std::unexpected(NodeError::caused("decoding secret_key hex", skb.error().message()));
  kp.public_key = std::move(*pkb);
  kp.secret_key = std::move(*skb);
  kp.account = AccountId::from_bytes(crypto::blake3(kp.public_key));
  return kp;
}

}  // namespace

std::expected<std::shared_ptr<const KeyPair>, NodeError> load_operator_keypair(
    const std::optional<std::filesystem::path>& path) {
  if (!path) {
    log::event(log::Level::Warn, log::kNode,
               "no operator keypair: no --operator-keyfile / TESMIR_OPERATOR_KEYFILE. No heartbeat emitter will start "
               "and this node's frontier will not advance.");
    for (const char* line : kBanner) std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    return std::shared_ptr<const KeyPair>();
  }
  auto kp = load(*path);
  if (!kp)
    return std::unexpected(
        NodeError::plain("an operator keyfile was supplied but could not be loaded: " + kp.error().joined()));
  log::event(log::Level::Info, log::kNode, "operator keyfile loaded (Node 10.1 identity)");
  return std::make_shared<const KeyPair>(std::move(*kp));
}

}  // namespace tesmir::node
