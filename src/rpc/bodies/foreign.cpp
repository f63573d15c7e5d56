// The foreign-chain methods. A verification that runs and fails is an answer with `valid`
// (or `ok`) false, never an RPC error; only unreadable parameters are -32602. No method
// trusts the verifier gates or writes them: they are read on each call and reported.
#include "rpc/bodies/foreign.hpp"

#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/utf8.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"
#include "foreign/gift_lock.hpp"
#include "foreign/spv.hpp"
#include "rpc/bodies/reads.hpp"
#include "rpc/context.hpp"
#include "state/db.hpp"

namespace tesmir::rpc {

namespace {

using foreign::ChainKind;
using foreign::ForeignChain;

constexpr std::string_view kBitcoinGenesisHex =
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f617fc81bc3"
    "888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c";
constexpr std::string_view kLitecoinGenesisHex =
    "010000000000000000000000000000000000000000000000000000000000000000000000d9ced4ed1130f7b7faad9be25323ffafa33232a1"
    "7c3edf6cfd97bee6bafbdd97b9aa8e4ef0ff0f1ecd513f7c";

// What each chain passes to the shared checks and reports about itself.
struct ChainParams {
  ChainKind kind;
  std::uint32_t min_confirmations;
  bool refuse_mweb;
  ForeignChain default_chain;
  ForeignChain accepted[2];
  std::string_view gate_key;
  std::string_view url_variable;
  // Litecoin answers always carry the gate, also when they fail; Bitcoin failures never do.
  bool gate_on_failure;
  // The Litecoin SPV terms carry the keys too.
  bool terms_with_keys;
  std::string_view chain_name;
  std::string_view pow;
  std::uint64_t p2p_mainnet_port;
  std::uint64_t p2p_testnet_port;
  std::string_view genesis_header_hex;
};

constexpr ChainParams kBitcoin{ChainKind::Bitcoin, 6, false, ForeignChain::btc_mainnet,
                               {ForeignChain::btc_mainnet, ForeignChain::btc_testnet}, "btc_verifier_enabled",
                               "TESMIR_BITCOIND_RPC_URL", false, false, "bitcoin", "sha256d", 8333, 18333,
                               kBitcoinGenesisHex};
constexpr ChainParams kLitecoin{ChainKind::Litecoin, 12, true, ForeignChain::ltc_mainnet,
                                {ForeignChain::ltc_mainnet, ForeignChain::ltc_testnet}, "ltc_verifier_enabled",
                                "TESMIR_LITECOIND_RPC_URL", true, true, "litecoin", "scrypt_n1024_r1_p1", 9333, 19335,
                                kLitecoinGenesisHex};

constexpr std::string_view kSegmentBoundText = "{} headers exceed the {}-header segment bound";

RpcError bad_params(std::string message) { return {code::kInvalidParams, std::move(message), std::nullopt}; }
RpcError bad_params(const foreign::InvalidParams& p) { return bad_params(p.message); }

std::expected<crypto::Bytes, RpcError> trimmed_hex(std::string_view text, std::string_view prefix) {
  auto bytes = foreign::decode_hex_param(foreign::trim_unicode_space(text), prefix);
  if (!bytes) return std::unexpected(bad_params(bytes.error()));
  return std::move(*bytes);
}

// A permit held by one verification until it ends, on every path out of it.
class Permit {
 public:
  static std::optional<Permit> take(PermitPool& pool) {
    if (!pool.try_acquire()) return std::nullopt;
    return Permit(pool);
  }
  Permit(Permit&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (pool_) pool_->release();
  }

 private:
  explicit Permit(PermitPool& pool) : pool_(&pool) {}
  PermitPool* pool_;
};

PermitPool& permits_of(const ForeignDeps& d) { return *d.permits; }

// A job that throws did not complete; its text is the reason.
template <class F>
auto run_job(F&& job) -> std::expected<std::invoke_result_t<F>, RpcError> {
  try {
    return job();
  } catch (const std::exception& e) {
    return std::unexpected(internal_error(fmt::format("header verification failed to run: {}", e.what())));
  } catch (...) {
    return std::unexpected(internal_error("header verification failed to run: unknown failure"));
  }
}

RpcResult<bool> gate(const ForeignDeps& d, const ChainParams& c) { return verifier_gate_enabled(d.db, c.gate_key); }

std::optional<std::string> env_of(const ForeignDeps& d, std::string_view name) {
  if (d.env) return d.env(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

json::Value failure(std::string error) {
  json::Object o;
  o.push_back("error", std::move(error));
  o.push_back("valid", false);
  return o;
}

RpcResult<json::Value> verify_header(const std::string& header_hex, const ChainParams& c) {
  auto bytes = trimmed_hex(header_hex, "bad hex: ");
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != foreign::kHeaderSize) {
    if (c.kind == ChainKind::Bitcoin) return std::unexpected(bad_params("header must be 80 bytes"));
    return std::unexpected(bad_params(fmt::format("header must be 80 bytes, got {}", bytes->size())));
  }
  const foreign::HeaderView header(bytes->data(), foreign::kHeaderSize);
  auto pow = foreign::check_header_pow(header, c.kind);
  if (!pow) return failure(pow.error().message());
  json::Object o;
  if (c.kind == ChainKind::Litecoin)
    o.push_back("identity_hash_hex", crypto::hex_encode(foreign::header_identity_hash(header)));
  o.push_back("pow_hash_hex", crypto::hex_encode(*pow));
  o.push_back("valid", true);
  return json::Value(std::move(o));
}

RpcResult<json::Value> checked_header_chain(const ForeignDeps& d, const std::vector<std::string>& texts,
                                           const ChainParams& c) {
  // The permit comes before the list is read, so a busy node refuses at once.
  auto permit = Permit::take(permits_of(d));
  if (!permit) return std::unexpected(busy_header_capacity_error());
  auto headers = parse_header_hexes(texts);
  if (!headers) return std::unexpected(headers.error());
  auto ran = run_job([&] { return d.chain_job(*headers, c.kind); });
  if (!ran) return std::unexpected(ran.error());
  if (!*ran) return failure(ran->error());
  json::Object o;
  o.push_back("cumulative_work_hex", crypto::hex_encode((*ran)->cumulative_work));
  o.push_back("headers", (*ran)->headers);
  o.push_back("valid", true);
  return json::Value(std::move(o));
}

RpcResult<json::Value> validate_spv(const ForeignDeps& d, const json::Value& params, const ChainParams& c) {
  auto proof = foreign::parse_spv_proof_params(params, c.default_chain);
  if (!proof) return std::unexpected(bad_params(proof.error()));
  const auto with_gate = [&](json::Value answer) -> RpcResult<json::Value> {
    if (!c.gate_on_failure) return answer;
    const bool on = TESMIR_TRY(gate(d, c));
    answer.as_object().set("gate_enabled", on);
    return answer;
  };
  if (proof->chain != c.accepted[0] && proof->chain != c.accepted[1]) return with_gate(failure("proof chain_id does not match expected"));

  auto permit = Permit::take(permits_of(d));
  if (!permit) return std::unexpected(busy_header_capacity_error());
  auto ran = run_job([&] { return foreign::verify_lock_event_proof(*proof, c.kind, c.min_confirmations, c.refuse_mweb); });
  if (!ran) return std::unexpected(ran.error());
  if (!*ran) return with_gate(failure(ran->error().message()));

  const bool gate_on = TESMIR_TRY(gate(d, c));
  json::Object o;
  o.push_back("gate_enabled", gate_on);
  const std::optional<foreign::GiftLock>& lock = **ran;
  if (lock) {
    json::Object terms;
    if (c.terms_with_keys) terms.push_back("beneficiary_pubkey_hex", crypto::hex_encode(lock->beneficiary_pubkey));
    if (c.terms_with_keys) terms.push_back("gifter_pubkey_hex", crypto::hex_encode(lock->gifter_pubkey));
    terms.push_back("hashlock_h160_hex", crypto::hex_encode(lock->hashlock_h160));
    terms.push_back("locktime", lock->locktime);
    o.push_back("terms", json::Value(std::move(terms)));
  } else {
    o.push_back("terms", nullptr);
  }
  o.push_back("valid", true);
  return json::Value(std::move(o));
}

RpcResult<json::Value> chain_get_info(const ForeignDeps& d, const ChainParams& c) {
  // The gate as it stood when the call began, before any probe.
  const bool gate_enabled = TESMIR_TRY(gate(d, c));
  const std::optional<std::string> url = env_of(d, c.url_variable);
  const bool configured = daemon_url_configured(url);
  // Only the Litecoin daemon is ever contacted.
  const bool connected = c.kind == ChainKind::Litecoin && configured && probe_daemon(d.post, *url);
  json::Object o;
  o.push_back("chain", std::string(c.chain_name));
  o.push_back("confirmations_default", std::uint64_t{c.min_confirmations});
  o.push_back("coordinator", false);
  o.push_back("daemon_connected", connected);
  o.push_back("daemon_rpc_url_configured", configured);
  o.push_back("gate_enabled", gate_enabled);
  o.push_back("gate_param", std::string(c.gate_key));
  o.push_back("genesis_header_hex", std::string(c.genesis_header_hex));
  o.push_back("htlc", "compose_and_parse");
  o.push_back("module", "tesmir-foreign");
  o.push_back("module_loaded", true);
  o.push_back("p2p_mainnet_port", c.p2p_mainnet_port);
  o.push_back("p2p_testnet_port", c.p2p_testnet_port);
  o.push_back("pow", std::string(c.pow));
  o.push_back("rpc_registered", true);
  o.push_back("signing_keys", "wallet_only");
  if (c.kind == ChainKind::Litecoin) {
    o.push_back("gate_controls", "nothing_advertised_only");
    o.push_back("identity_hash", "sha256d");
    o.push_back("rpc_visibility", "always_on_once_registered");
    o.push_back("signing_keys_detail", "Tesmir node never holds LTC private keys; wallet signs foreign spends.");
  }
  return json::Value(std::move(o));
}

// Characters of a UTF-8 text (code points; a byte that is not part of a valid sequence
// counts as one).
std::size_t char_count(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto seq = utf8::sequence_at(std::span<const std::uint8_t>(p, s.size()), i);
    i += seq.valid == seq.width && seq.width > 0 ? seq.width : 1;
  }
  return n;
}

}  // namespace

ForeignDeps foreign_deps(const RpcServer& s) {
  ForeignDeps d;
  d.db = s.db.get();
  d.post = s.daemon_post;
  d.permits = s.header_verification_permits;
  d.probe_permits = s.daemon_probe_permits;
  return d;
}

RpcResult<bool> verifier_gate_enabled(const state::StateDb* db, std::string_view key) {
  if (db == nullptr) return false;
  const auto on = read_meta_flag(*db, key);
  if (!on) return std::unexpected(read_internal(on.error()));
  return *on;
}

bool daemon_url_configured(const std::optional<std::string>& value) {
  if (!value || value->empty()) return false;
  return utf8::is_valid(std::span(reinterpret_cast<const std::uint8_t*>(value->data()), value->size()));
}

std::optional<UrlCredentials> split_url_credentials(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("http://")) scheme = url.substr(0, 7);
  else if (url.starts_with("https://")) scheme = url.substr(0, 8);
  else return std::nullopt;
  const std::string_view rest = url.substr(scheme.size());
  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return UrlCredentials{std::string(url), std::nullopt};
  const std::string_view userinfo = rest.substr(0, at);
  const std::string_view hostpart = rest.substr(at + 1);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view user = userinfo.substr(0, colon);
  const std::string_view password = userinfo.substr(colon + 1);
  if (user.empty() || hostpart.empty()) return std::nullopt;
  return UrlCredentials{std::string(scheme) + std::string(hostpart),
                        std::pair{std::string(user), std::string(password)}};
}

bool probe_daemon(const DaemonPost& post, std::string_view value) {
  const auto split = split_url_credentials(foreign::trim_unicode_space(value));
  if (!split || !post) return false;
  OutboundPost request{split->request_url, "application/json", std::string(kProbeBody), {}};
  if (split->credentials) {
    const std::string pair = split->credentials->first + ":" + split->credentials->second;
    request.headers.push_back("Authorization: Basic " +
                              crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size())));
  }
  const std::optional<OutboundReply> reply = post(request);
  if (!reply || reply->status < 200 || reply->status > 299) return false;
  auto answer = json::parse(reply->body);
  if (!answer || !answer->is_object()) return false;
  const json::Value* error = answer->find("error");
  return answer->find("result") != nullptr && (error == nullptr || error->is_null());
}

RpcResult<std::vector<foreign::Header>> parse_header_hexes(const std::vector<std::string>& texts) {
  if (texts.size() > foreign::MAX_HEADER_SEGMENT)
    return std::unexpected(bad_params(fmt::format(fmt::runtime(kSegmentBoundText), texts.size(), foreign::MAX_HEADER_SEGMENT)));
  std::vector<foreign::Header> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    const std::string_view t = foreign::trim_unicode_space(text);
    if (char_count(t) != 2 * foreign::kHeaderSize)
      return std::unexpected(bad_params("each header must be 80 bytes (160 hex characters)"));
    auto bytes = trimmed_hex(t, "bad hex: ");
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != foreign::kHeaderSize) return std::unexpected(bad_params("each header must be 80 bytes"));
    foreign::Header h{};
    std::copy(bytes->begin(), bytes->end(), h.begin());
    out.push_back(h);
  }
  return out;
}

RpcResult<json::Value> btc_verify_header(const std::string& header_hex) { return verify_header(header_hex, kBitcoin); }
RpcResult<json::Value> ltc_verify_header(const std::string& header_hex) { return verify_header(header_hex, kLitecoin); }

RpcResult<json::Value> btc_verify_header_chain(const ForeignDeps& d, const std::vector<std::string>& headers_hex) {
  return checked_header_chain(d, headers_hex, kBitcoin);
}
RpcResult<json::Value> ltc_verify_header_chain(const ForeignDeps& d, const std::vector<std::string>& headers_hex) {
  return checked_header_chain(d, headers_hex, kLitecoin);
}

RpcResult<json::Value> btc_validate_spv(const ForeignDeps& d, const json::Value& proof) {
  return validate_spv(d, proof, kBitcoin);
}
RpcResult<json::Value> ltc_validate_spv(const ForeignDeps& d, const json::Value& proof) {
  return validate_spv(d, proof, kLitecoin);
}

RpcResult<json::Value> build_gift_lock(const json::Value& params) {
  auto r = foreign::compose_gift_lock_from_params(params);
  if (!r) return std::unexpected(bad_params(r.error()));
  return std::move(*r);
}

RpcResult<json::Value> ltc_parse_gift_lock(const std::string& script_hex) {
  auto bytes = trimmed_hex(script_hex, "bad hex: ");
  if (!bytes) return std::unexpected(bytes.error());
  auto lock = foreign::parse_gift_lock_script(*bytes);
  json::Object o;
  if (!lock) {
    o.push_back("error", lock.error().message());
    o.push_back("ok", false);
    return json::Value(std::move(o));
  }
  o.push_back("beneficiary_pubkey_hex", crypto::hex_encode(lock->beneficiary_pubkey));
  o.push_back("gifter_pubkey_hex", crypto::hex_encode(lock->gifter_pubkey));
  o.push_back("hashlock_h160_hex", crypto::hex_encode(lock->hashlock_h160));
  o.push_back("locktime", lock->locktime);
  o.push_back("ok", true);
  return json::Value(std::move(o));
}

RpcResult<json::Value> ltc_hashlock_from_preimage(const std::string& preimage_hex) {
  auto preimage = trimmed_hex(preimage_hex, "bad hex: ");
  if (!preimage) return std::unexpected(preimage.error());
  json::Object o;
  o.push_back("hashlock_h160_hex", crypto::hex_encode(crypto::hash160(*preimage)));
  return json::Value(std::move(o));
}

RpcResult<json::Value> ltc_preimage_matches(const std::string& preimage_hex, const std::string& hashlock_hex) {
  auto preimage = trimmed_hex(preimage_hex, "preimage: ");
  if (!preimage) return std::unexpected(preimage.error());
  auto hashlock = trimmed_hex(hashlock_hex, "hashlock: ");
  if (!hashlock) return std::unexpected(hashlock.error());
  if (hashlock->size() != 20) return std::unexpected(bad_params("hashlock must be 20 bytes"));
  foreign::Hash20 h{};
  std::copy(hashlock->begin(), hashlock->end(), h.begin());
  json::Object o;
  o.push_back("matches", foreign::preimage_matches_hashlock(*preimage, h));
  return json::Value(std::move(o));
}

RpcResult<json::Value> btc_get_info(const ForeignDeps& d) { return chain_get_info(d, kBitcoin); }
RpcResult<json::Value> ltc_get_info(const ForeignDeps& d) { return chain_get_info(d, kLitecoin); }

RpcResult<json::Value> ltc_get_info_method(const ForeignDeps& d) {
  // Only a call that contacts the daemon holds a place: the answer of one that does not is
  // read from the environment and the store alone.
  if (!daemon_url_configured(env_of(d, kLitecoin.url_variable))) return ltc_get_info(d);
  auto permit = Permit::take(*d.probe_permits);
  if (!permit) return std::unexpected(busy_daemon_probe_error());
  return ltc_get_info(d);
}

RpcResult<json::Value> swap_get_capabilities(const ForeignDeps& d) {
  const bool watch = daemon_url_configured(env_of(d, kLitecoin.url_variable)) ||
                     daemon_url_configured(env_of(d, kBitcoin.url_variable));
  const bool btc_gate = TESMIR_TRY(gate(d, kBitcoin));
  const bool ltc_gate = TESMIR_TRY(gate(d, kLitecoin));
  json::Object o;
  o.push_back("btc_confirmations_default", std::uint64_t{kBitcoin.min_confirmations});
  o.push_back("btc_gate_enabled", btc_gate);
  o.push_back("coordinator", false);
  o.push_back("foreign_key_custody", false);
  o.push_back("foreign_tx_sign", false);
  o.push_back("header_verify", true);
  o.push_back("htlc_compose", true);
  o.push_back("htlc_parse", true);
  o.push_back("ltc_confirmations_default", std::uint64_t{kLitecoin.min_confirmations});
  o.push_back("ltc_gate_enabled", ltc_gate);
  o.push_back("mode", "watch_and_broadcast_primitives");
  o.push_back("note", "Module composes HTLC scripts and validates SPV; wallet signs LTC/BTC. Not a swap coordinator.");
  o.push_back("spv_validate", true);
  o.push_back("wallet_builds_foreign_tx", true);
  o.push_back("watch_broadcast", watch);
  return json::Value(std::move(o));
}

RpcResult<json::Value> swap_compose_ltc_htlc(const ForeignDeps& d, const json::Value& params) {
  auto r = build_gift_lock(params);
  if (!r) return r;
  auto& o = r->as_object();
  o.set("chain", "ltc");
  o.set("confirmations_required", std::uint64_t{kLitecoin.min_confirmations});
  // Read after the composition; a gate that is off refuses nothing.
  const bool gate_on = TESMIR_TRY(gate(d, kLitecoin));
  o.set("gate_enabled", gate_on);
  return r;
}

// ---- registration

namespace {

using Text = const std::string&;
using Texts = const std::vector<std::string>&;
using Json = const json::Value&;
// Header segments, SPV proofs and the daemon probe block: they run on the blocking pool.
constexpr BodyOptions kBlocking{.blocking = true};

RpcResult<ForeignDeps> foreign_group_deps(const RpcServer& s) { return foreign_deps(s); }

// The answers that cannot fail are results all the same.
template <class F>
auto answer(F&& f) {
  return [f = std::forward<F>(f)](const auto&... a) -> RpcResult<json::Value> { return f(a...); };
}

}  // namespace

void register_ltc_methods(MethodRegistry& reg) {
  auto node = reg.group(&foreign_group_deps);
  auto pure = reg.group(&no_deps);
  node.add<>(Method::ltc_getInfo, [](const ForeignDeps& d) { return ltc_get_info_method(d); }, kBlocking);
  pure.add<std::string>(Method::ltc_verifyHeader, answer([](const NoDeps&, Text h) { return ltc_verify_header(h); }));
  node.add<std::vector<std::string>>(
      Method::ltc_verifyHeaderChain,
      answer([](const ForeignDeps& d, Texts h) { return ltc_verify_header_chain(d, h); }), kBlocking);
  node.add<json::Value>(Method::ltc_validateSpv,
                        answer([](const ForeignDeps& d, Json p) { return ltc_validate_spv(d, p); }), kBlocking);
  pure.add<json::Value>(Method::ltc_buildGiftLock, answer([](const NoDeps&, Json p) { return build_gift_lock(p); }));
  pure.add<std::string>(Method::ltc_parseGiftLock, answer([](const NoDeps&, Text h) { return ltc_parse_gift_lock(h); }));
  pure.add<std::string>(Method::ltc_hashlockFromPreimage,
                        answer([](const NoDeps&, Text h) { return ltc_hashlock_from_preimage(h); }));
  pure.add<std::string, std::string>(
      Method::ltc_preimageMatches, answer([](const NoDeps&, Text p, Text h) { return ltc_preimage_matches(p, h); }));
}

void register_btc_methods(MethodRegistry& reg) {
  auto node = reg.group(&foreign_group_deps);
  auto pure = reg.group(&no_deps);
  node.add<>(Method::btc_getInfo, answer([](const ForeignDeps& d) { return btc_get_info(d); }));
  pure.add<std::string>(Method::btc_verifyHeader, answer([](const NoDeps&, Text h) { return btc_verify_header(h); }));
  node.add<std::vector<std::string>>(
      Method::btc_verifyHeaderChain,
      answer([](const ForeignDeps& d, Texts h) { return btc_verify_header_chain(d, h); }), kBlocking);
  node.add<json::Value>(Method::btc_validateSpv,
                        answer([](const ForeignDeps& d, Json p) { return btc_validate_spv(d, p); }), kBlocking);
  pure.add<json::Value>(Method::btc_buildGiftLock, answer([](const NoDeps&, Json p) { return build_gift_lock(p); }));
}

void register_swap_methods(MethodRegistry& reg) {
  auto node = reg.group(&foreign_group_deps);
  node.add<>(Method::swap_getCapabilities, answer([](const ForeignDeps& d) { return swap_get_capabilities(d); }));
  node.add<json::Value>(Method::swap_composeLtcHtlc,
                        answer([](const ForeignDeps& d, Json p) { return swap_compose_ltc_htlc(d, p); }));
}

void register_foreign_methods(MethodRegistry& reg) {
  register_ltc_methods(reg);
  register_btc_methods(reg);
  register_swap_methods(reg);
}

}  // namespace tesmir::rpc
