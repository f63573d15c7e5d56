// The operator's comms: the notices the node holds, marked by the operator's comms policy,
// and the two comms records the node builds, mines and signs itself (a direct message from
// the operator, and a caller's record paid by the faucet). Both builders follow the one
// recipe of every server-built transaction (rpc/builder.hpp): the chain's own difficulty for
// the chosen parents when it asks more than the node's setting, the search off the runtime's
// workers, and a full queue refused at once. Two builds on one account read one stored nonce,
// and only one of them applies.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/transaction.hpp"
#include "core/utf8.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "rpc/bodies/storage_operator.hpp"
#include "rpc/builder.hpp"
#include "rpc/comms_policy.hpp"
#include "rpc/context.hpp"
#include "state/db.hpp"

namespace tesmir::rpc {

namespace {

// ---- notices

// The whole file as one JSON value; nothing when there is no file, it cannot be read, or it
// is not UTF-8 JSON (a half-written cache reads as none).
std::optional<json::Value> read_json_file(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string s = std::move(text).str();
  if (!utf8::is_valid(utf8::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))) return std::nullopt;
  auto v = json::parse(s);
  if (!v) return std::nullopt;
  return std::move(*v);
}

json::Value empty_feed() {
  json::Object o;
  o.set("feed_ts", json::Value(nullptr));
  o.set("notices", json::Value(json::Array{}));
  return json::Value(std::move(o));
}

// A member's text as a notice key: a number's JSON text, a text itself, nothing else.
std::optional<std::string> key_text(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->as_string();
  if (v->is_number()) return json::to_string(*v);
  return std::string();
}

void mark_notices(json::Array& notices, const CommsPolicy& cp) {
  for (json::Value& n : notices) {
    if (!n.is_object()) continue;
    json::Object& o = n.as_object();
    if (!o.contains("id"))
      if (const json::Value* seq = o.find("seq")) o.set("id", json::Value("notice:" + json::to_string(*seq)));
    if (!o.contains("from") && !o.contains("sender")) o.set("from", json::Value("governance"));
  }
  // One reading of the policy serves every notice of the answer, so that a change made while
  // it is built applies to all of them or to none.
  const PolicyFile policy = load_policy(cp.path);
  for (json::Value& n : notices) {
    if (!n.is_object()) continue;
    json::Object& o = n.as_object();
    const std::string key = o.contains("id") ? *key_text(o.find("id")) : key_text(o.find("record_id")).value_or("");
    std::optional<std::string> sender;
    for (std::string_view member : {"from", "sender", "operator_wallet"}) {
      if (const json::Value* v = o.find(member)) {
        if (v->is_string()) sender = v->as_string();
        break;
      }
    }
    bool trusted = false, blocked = false;
    if (sender) {
      trusted = policy.trusted.contains(*sender) ||
                std::find(cp.governance_wallets.begin(), cp.governance_wallets.end(), *sender) !=
                    cp.governance_wallets.end();
      blocked = policy.blocked.contains(*sender);
    }
    SenderFlag flag = SenderFlag::Unmarked;
    if (auto stored = policy.flags.find(key); stored != policy.flags.end()) flag = stored->second;
    else if (!sender) flag = SenderFlag::Unmarked;
    else if (blocked) flag = SenderFlag::Spam;
    else if (trusted) flag = SenderFlag::Friendly;
    o.set("flag", json::Value(flag_text(flag)));
    o.set("trusted", json::Value(trusted));
    o.set("blocked", json::Value(blocked));
    // The mark belongs to this answer: a cached one the flag contradicts is not kept.
    if (trusted && flag != SenderFlag::Spam) o.set("not_spam", json::Value(true));
    else o.erase("not_spam");
  }
}

// ---- the builders

ServerBuild build_of(const CommsBuildDeps& d) { return ServerBuild{d.engine, d.engine_mutex, d.pow_difficulty, d.send}; }

Timestamp now_of(const CommsBuildDeps& d) {
  auto now = (d.clock ? *d.clock : system_clock()).unix_seconds();
  return now ? *now : 0;
}

Bytes32 blake3_of(std::string_view text) {
  return crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

json::Value get_operator_notices(const NoticesDeps& d) {
  json::Value doc = read_json_file(d.operator_notices).value_or(empty_feed());
  json::Value release = read_json_file(d.release_notices).value_or(json::Value(json::Array{}));
  if (d.policy && *d.policy && doc.is_object()) {
    json::Value* notices = doc.as_object().find("notices");
    if (notices && notices->is_array() && !notices->as_array().empty()) mark_notices(notices->as_array(), **d.policy);
  }
  if (doc.is_object()) doc.as_object().set("release_notices", std::move(release));
  return doc;
}

ReadResult<RpcOperatorCommsSent> send_operator_comms(const CommsBuildDeps& d, const json::Value& params) {
  const bool own_key = d.operator_key != nullptr;
  const KeyMaterial* material = own_key ? d.operator_key : d.faucet_key;
  if (!material)
    return std::unexpected(refused("operator keyfile not configured (set --operator-keyfile or TESMIR_FAUCET_KEYFILE)"));
  const json::Value* to = params.find("to");
  if (!to || !to->is_string()) return std::unexpected(read_invalid_params("missing to (recipient account or peer_id)"));
  const json::Value* body = params.find("body");
  if (!body) body = params.find("message");
  if (!body || !body->is_string()) return std::unexpected(read_invalid_params("missing body"));
  if (body->as_string().size() > kMaxOperatorMessageBytes)
    return std::unexpected(read_invalid_params(fmt::format("body too long (max {} bytes)", kMaxOperatorMessageBytes)));
  if (d.policy && *d.policy && is_sender_blocked((*d.policy)->path, to->as_string()))
    return std::unexpected(refused("recipient is blocked locally"));
  const auto key = signer_of(*material);
  if (!key) return std::unexpected(internal_error("operator key pair is not an ML-DSA-44 key pair"));
  if (!d.db) return std::unexpected(internal_error("state database not attached"));

  const std::string from = key->account_id().to_b58();
  // The message speaks for whichever account signs it: a node without an operator key
  // sends as its faucet, and says so.
  spdlog::info("[tesmir_rpc::server] operator comms signed by the {} account={}",
               own_key ? "operator key" : "faucet key (no operator key loaded)", from);
  const Timestamp ts = now_of(d);
  const std::string& recipient = to->as_string();
  json::Object doc;
  doc.set("body", json::Value(body->as_string()));
  doc.set("from", json::Value(from));
  doc.set("to", json::Value(recipient));
  doc.set("ts", json::Value(static_cast<std::int64_t>(ts)));
  doc.set("type", json::Value("operator_dm"));
  const std::string payload = json::to_string(json::Value(std::move(doc)), json::Order::Sorted);
  auto signature = key->sign(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  if (!signature) return std::unexpected(internal_error("signing the message failed"));

  ChildChainRecord record;
  record.namespace_ = std::string(kCommsNamespace);
  record.record_id = fmt::format("comms:dm:{}:{}:{}", from, recipient, ts);
  record.payload = payload;
  record.payload_hash = blake3_of(payload);
  record.owner_signature = std::move(*signature);
  RpcOperatorCommsSent out;
  out.from = from;
  out.record_id = record.record_id;
  out.to = recipient;
  std::vector<Action> actions;
  actions.emplace_back(std::move(record));
  auto id = build_and_queue(*d.db, build_of(d), *key, std::move(actions), ts, "operator account not found on chain",
                            "tesmir_sendOperatorComms");
  if (!id) return std::unexpected(id.error());
  out.tx_id = json::Hex32{id->bytes};
  return out;
}

ReadResult<RpcCommsRecordSubmitted> submit_comms_record(const CommsBuildDeps& d, const json::Value& params) {
  if (!d.faucet_key) return std::unexpected(refused("Faucet not configured: set TESMIR_FAUCET_KEYFILE"));
  auto text_member = [&](std::string_view name) -> std::optional<std::string> {
    const json::Value* v = params.find(name);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  const std::string record_id = text_member("record_id").value_or("");
  std::string payload = text_member("payload").value_or("");
  if (record_id.empty() || payload.empty())
    return std::unexpected(read_invalid_params("Missing required fields: record_id, payload"));
  const auto key = signer_of(*d.faucet_key);
  if (!key) return std::unexpected(internal_error("faucet key pair is not an ML-DSA-44 key pair"));
  if (!d.db) return std::unexpected(internal_error("state database not attached"));

  ChildChainRecord record;
  record.namespace_ = std::string(kCommsNamespace);
  record.record_id = record_id;
  record.payload_hash = blake3_of(payload);
  record.payload = std::move(payload);
  record.previous_record_id = text_member("previous_record_id");
  RpcCommsRecordSubmitted out;
  out.payload_hash = json::Hex32{record.payload_hash};
  out.record_id = record_id;
  std::vector<Action> actions;
  actions.emplace_back(std::move(record));
  auto id = build_and_queue(*d.db, build_of(d), *key, std::move(actions), now_of(d), kFaucetAccountMissing,
                            "tesmir_submitCommsRecord");
  if (!id) return std::unexpected(id.error());
  out.tx_id = json::Hex32{id->bytes};
  return out;
}

}  // namespace tesmir::rpc
