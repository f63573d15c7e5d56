// The child-chain record verb: one record into one namespace. The protocol's own record
// kinds are handed to the handlers their families route them to (child_chain_routes.hpp)
// before any registry lookup; every other name is
// looked up in the approved list, must be writable by the sender, and pays the storage
// tariff into the node-rewards pool before the record is stored and numbered. The amendment
// and promotion verbs are refused: records only accumulate, and promotion belongs to the
// sweep.
#include <fmt/core.h>

#include <limits>

#include "core/actions/child_chains.hpp"
#include "core/json/json.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/child_chain_routes.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/child_chains/child_chain_helpers.hpp"
#include "state/families/child_chains/family.hpp"
#include "state/families/child_chains/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/child_chains/namespace_registry.hpp"
#include "state/families/node_rewards/node_rewards.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/account.hpp"
#include "state/records/child_chains/child_chain_record.hpp"
#include "state/stores/admission_bands.hpp"
#include "state/stores/child_chains/child_chain.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::engine {

namespace {

// The three limits are inclusive byte counts: an id of 128 bytes passes and one of 129 is refused.
constexpr std::size_t kMaxRecordIdBytes = 128;     // MAX_CHILD_CHAIN_RECORD_ID_BYTES
constexpr std::size_t kMaxPayloadBytes = 32'768;   // MAX_ONCHAIN_PAYLOAD_BYTES
constexpr std::size_t kMaxFieldPathBytes = 128;    // MAX_CHILD_CHAIN_FIELD_PATH_BYTES
constexpr std::uint64_t kDay = 86'400;

// A governed unsigned value: absent is `fallback`; present bytes that do not decode refuse.
Result<std::uint64_t> governed_u64(const state::StateDb& db, std::string_view key, std::uint64_t fallback,
                                   std::string_view refusal_format) {
  // Three outcomes are kept apart: a failed read returns its error, a missing key gives
  // `fallback`, and a value that is there but unreadable is refused. The refusal text is chosen by
  // the caller at run time, hence fmt::runtime, and its one `{}` receives the reason.
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return fallback;
  auto v = state::decode_json_u64(*raw);
  if (!v) return fail(TesmirError::Storage(ErrorText(fmt::format(fmt::runtime(refusal_format), "expected an unsigned 64-bit integer"))));
  return *v;
}

// A tenant namespace has a single writer: an account under a SingleSig policy whose public key
// equals the entry's owner key byte for byte. An owner_pubkey that is missing, not hex or not 1312
// bytes long (2624 hex digits) leaves `key` empty, which refuses every sender.
VerbResult check_tenant_writer(const VerbCtx& c, const json::Value& entry) {
  const json::Value* pk = entry.find("owner_pubkey");
  std::optional<Bytes> key;
  if (pk && pk->is_string())
    if (auto d = crypto::hex_decode(pk->as_string()); d && d->size() == child_chains_detail::kOwnerKeyBytes)
      key = std::move(*d);
  const auto* single = std::get_if<auth_policy::SingleSig>(&c.sender.auth_policy);
  if (!key || !single || single->public_key != *key) return fail(TesmirError::AuthPolicyViolation());
  return {};
}

// Admission to a namespace the protocol owns. The entry must carry a writer policy, its activation
// slot, if named, must have fired, and a Group policy further requires the sender's key to be in
// the membership set.
VerbResult check_protocol_writer(const VerbCtx& c, const std::string& ns, const json::Value& entry) {
  const json::Value* policy = entry.find("writer_policy");
  if (!policy) return fail(refuse<ChildChainsText::NamespaceNoWritePath>());
  if (const json::Value* slot = entry.find("activation_slot"); slot && slot->is_string()) {
    // A slot that resolves to no time leaves `fired` false, so the namespace stays sealed. The
    // sign of chain_now is tested before the cast because -1 would turn into the largest unsigned
    // value and pass any slot. The comparison is inclusive: a slot at 500 opens at 500.
    bool fired = false;
    if (auto v = TESMIR_TRY(c.view.read<&resolved_reserved_slot>(slot->as_string())))
      fired = c.site.chain_now >= 0 && static_cast<std::uint64_t>(c.site.chain_now) >= *v;
    if (!fired)
      return fail(TesmirError::FeatureNotActive(ErrorText(
          fmt::format("namespace `{}` is sealed until its activation slot `{}` fires", ns, slot->as_string()))));
  }
  auto decoded = json::from_value<NamespaceWriterPolicy>(*policy);
  if (!decoded) return fail(refuse<ChildChainsText::NamespaceWriterPolicyUnreadable>(ns, decoded.error().to_string()));
  const auto* group = std::get_if<namespace_writer_policy::Group>(&*decoded);
  // Only the Group policy puts a condition on the sender's key here; the other kinds end the check
  // at this point.
  if (!group) return {};
  const auto& key = sender_public_key(c);
  if (!key) return fail(refuse<ChildChainsText::NamespaceNeedsSenderKey>(ns));
  TESMIR_TRY(sender_key_admitted(c, *key));
  if (!TESMIR_TRY(c.view.read<&state::is_group_member>(group->membership_set, *key)))
    return fail(TesmirError::AuthPolicyViolation());
  return {};
}

// The record path's reading of the daily ceiling: a non-negative integer, else the default.
std::uint64_t daily_ceiling(const json::Value& entry) {
  // Unlike governed_u64, a malformed value is not refused but replaced by the default. A stored 0
  // is a valid ceiling and admits nothing, since the caller compares with >=.
  const json::Value* m = entry.find("max_records_per_day");
  return m && m->is_u64() ? m->as_u64() : kDefaultMaxRecordsPerDay;
}

// The charge covers the namespace, the record id, the previous id if there is one, and the
// payload. A 5-byte name, a 10-byte id and a 100-byte payload make 115 bytes; at a rate of 1 and a
// floor of 1000 the sender pays 1000.
VerbResult charge_tariff(const VerbCtx& c, const ChildChainRecord& a) {
  const std::uint64_t prev = a.previous_record_id ? a.previous_record_id->size() : 0;
  std::uint64_t bytes = 0;
  // The sum saturates, so an overflow would be priced at the maximum and not at the small
  // remainder a wrapped sum leaves.
  for (std::uint64_t part : {std::uint64_t{a.namespace_.size()}, std::uint64_t{a.record_id.size()}, prev,
                             std::uint64_t{a.payload.size()}})
    if (__builtin_add_overflow(bytes, part, &bytes)) bytes = std::numeric_limits<std::uint64_t>::max();
  return charge_persisted_bytes(c, bytes, "the child-chain storage tariff",
                                "child-chain storage tariff to node-rewards pool");
}

// The path of a record that no protocol handler claimed. It settles the namespace and its writer
// first, then the payload, then the per-block and daily limits, and takes the tariff just before
// the append.
VerbResult apply_generic_record(const VerbCtx& c, const ChildChainRecord& a) {
  const std::string& ns = a.namespace_;
  if (!TESMIR_TRY(c.view.read<&child_chains_enabled_lenient>())) return fail(refuse<ChildChainsText::ChildChainsDisabled>());
  // `found` has to stay in scope for the whole function: `entry` points into the list it holds,
  // and the daily ceiling is still read from it near the end.
  const RecordNamespace found = TESMIR_TRY(c.view.read<&approved_namespace_for_records>(
      ns, c.figures && c.figures->literal_namespace_registry ? RegistryRead::Literal : RegistryRead::Derived));
  const json::Value* entry = found.entry;
  if (!entry) return fail(refuse<ChildChainsText::NamespaceNotRegistered>());
  const json::Value* status = entry->find("status");
  if (!status || !status->is_string() || status->as_string() != "active") return fail(refuse<ChildChainsText::NamespaceNotActive>());
  // The flag selects which writer check runs, so an entry without a boolean here is refused
  // instead of being taken for either kind.
  const json::Value* po = entry->find("protocol_owned");
  if (!po || !po->is_bool()) return fail(refuse<ChildChainsText::NamespaceNoProtocolOwned>());

  const bool is_heartbeat = ns == "heartbeat";
  bool rail = false;
  // Looked up for the heartbeat namespace alone; for other names `rail` stays false, so they are
  // always held to the daily ceiling below.
  if (is_heartbeat) rail = TESMIR_TRY(c.view.read<&state::heartbeat_rail_active>(c.site.chain_now));
  // Exactly one branch runs. The two heartbeat branches take the place of check_protocol_writer,
  // so this function does not consult the entry's writer_policy or activation_slot for them.
  if (!po->as_bool()) TESMIR_TRY(check_tenant_writer(c, *entry));
  else if (rail) TESMIR_TRY(apply_heartbeat_record(c, a, *entry));
  else if (is_heartbeat) TESMIR_TRY(apply_legacy_heartbeat(c, a));
  else TESMIR_TRY(check_protocol_writer(c, ns, *entry));

  // The hash is recomputed from the payload, so the payload_hash stored below is known to match
  // the bytes stored beside it.
  if (crypto::blake3(std::string_view(a.payload)) != a.payload_hash) return fail(refuse<ChildChainsText::PayloadHashMismatch>());
  const std::uint64_t cap = TESMIR_TRY(c.view.read<&governed_u64>(
      "child_chain_max_record_size_bytes", 4096,
      "governed cap child_chain_max_record_size_bytes is present but does not decode ({}); refusing rather than "
      "substituting the compiled default and admitting past the cap the fleet enforces"));
  // A payload of exactly the cap passes. This governed cap applies in addition to the fixed 32,768
  // bytes in preflight_record.
  if (a.payload.size() > cap) return fail(refuse<ChildChainsText::PayloadOverCap>());

  // The "block" is a ten-second span of chain time: 1,000,003 and 1,000,009 both give 100,000, and
  // 1,000,010 starts 100,001. The counter key holds no namespace, so all records on this path
  // share one count per span.
  const std::int64_t block = c.site.chain_time / 10;  // truncated toward zero
  const std::string block_key = fmt::format("rl:child_block:{}", block);
  // The text is formatted twice. Here block_key is filled in and `{{}}` shrinks to `{}`, which
  // governed_u64 then fills with the decode reason.
  const std::uint64_t in_block = TESMIR_TRY(c.view.read<&governed_u64>(
      block_key, 0,
      fmt::format("per-block child-chain counter {} is present but does not decode ({{}}); refusing rather than "
                  "reading it as zero and admitting past the per-block ceiling",
                  block_key)));
  const std::uint64_t ceiling = TESMIR_TRY(c.view.read<&governed_u64>(
      "child_chain_max_records_per_block", 1000,
      "governed ceiling child_chain_max_records_per_block is present but does not decode ({}); refusing rather than "
      "substituting the compiled default and admitting past the ceiling the fleet enforces"));
  // With the default ceiling, a count of 999 admits the record and is written back as 1000; the
  // next record in the same span is refused.
  if (in_block >= ceiling) return fail(refuse<ChildChainsText::ChildChainRateLimit>());
  TESMIR_TRY(c.staging.put_meta_now(block_key, std::to_string(in_block + 1)));

  const std::uint64_t stored_at = static_cast<std::uint64_t>(c.site.chain_time);
  if (!rail) {
    // Rounds down to the start of the day: 200,000 less its remainder 27,200 is 172,800. The count
    // is taken before this record is appended, so a ceiling of N admits N records a day.
    const std::uint64_t day_start = stored_at - stored_at % kDay;
    const std::uint64_t today = TESMIR_TRY(c.view.read<&state::count_child_index_since_day>(ns, day_start));
    if (today >= daily_ceiling(*entry)) return fail(refuse<ChildChainsText::NamespaceDailyLimit>());
  }
  // Heartbeat records skip this tariff. For the others a failed charge returns before the append,
  // so an unpaid record is not stored.
  if (!is_heartbeat) TESMIR_TRY(charge_tariff(c, a));

  records::ChildChainRecordEntry stored;
  stored.name_space = ns;
  stored.record_id = a.record_id;
  stored.payload = a.payload;
  stored.payload_hash = a.payload_hash;
  stored.stored_at = stored_at;
  stored.dag_vertex_id = crypto::hex_encode(c.site.tx_id.bytes);
  stored.previous_record_id = a.previous_record_id;
  stored.record_version = 1;
  // The witness a relic mint needs of an origin record: the transaction that wrote it.
  stored.consensus_witness = stored.dag_vertex_id;
  TESMIR_TRY(c.staging.write_now<&state::append_child_record>(stored));
  logger::info("{}ChildChainRecord stored namespace={} record_id={}", kLogTarget, ns, a.record_id);
  return {};
}

// These checks need nothing but the action itself, which is why the governed payload cap is left
// to apply_generic_record.
Result<void> preflight_record(const ChildChainRecord& a) {
  if (a.record_id.size() > kMaxRecordIdBytes)
    return fail(TesmirError::ChildChainRecordIdTooLong(kMaxRecordIdBytes, a.record_id.size()));
  if (a.previous_record_id && a.previous_record_id->size() > kMaxRecordIdBytes)
    return fail(TesmirError::PersistedFieldTooLong("child-chain previous_record_id", kMaxRecordIdBytes,
                                                   a.previous_record_id->size()));
  if (a.payload.size() > kMaxPayloadBytes)
    return fail(refuse<ChildChainsText::ChildChainPayloadTooLarge>(std::to_string(a.payload.size())));
  return {};
}

// A routed handler's result is final and none of the generic checks run after it. A null handler
// means that no route claims the record, and an error from the lookup ends the verb.
VerbResult apply_record(const VerbCtx& c, const ChildChainRecord& a) {
  if (const ChildChainRecordHandler own = TESMIR_TRY(child_chain_route(c, a))) return own(c, a);
  return apply_generic_record(c, a);
}

// Every path fails. The size limits come first, so an oversized amendment is told of its size and
// not that the feature is inactive.
Result<void> check_amend(const ChildChainRecordAmend& a) {
  if (a.record_id.size() > kMaxRecordIdBytes)
    return fail(TesmirError::ChildChainRecordIdTooLong(kMaxRecordIdBytes, a.record_id.size()));
  if (const auto* prune = std::get_if<child_chain_amend_op::PruneField>(&a.operation);
      prune && prune->field_path.size() > kMaxFieldPathBytes)
    return fail(TesmirError::ChildChainFieldPathTooLong(kMaxFieldPathBytes, prune->field_path.size()));
  return fail(TesmirError::FeatureNotActive(refusal_message<ChildChainsText::V2ChildChainAmendment>()));
}

// An `ext` that is present but empty counts as absent and gets the inactive-feature refusal.
Result<void> check_promote(const ChildChainPromote& a) {
  if (a.ext && !a.ext->empty()) return fail(TesmirError::ChildChainPromoteOpaqueForbidden(a.ext->size()));
  return fail(TesmirError::FeatureNotActive(refusal_message<ChildChainsText::V2ChildChainPromotion>()));
}

// Fills the apply position of the two rows whose check fails on every path.
VerbResult never_applied(const VerbCtx&, const auto&) { return {}; }

}  // namespace

VerbRows child_chain_bindings() {
  static const VerbBinding rows[] = {
      bind<ChildChainRecord, preflight_record, apply_record>(),
      bind<ChildChainRecordAmend, check_amend, never_applied<ChildChainRecordAmend>>(),
      bind<ChildChainPromote, check_promote, never_applied<ChildChainPromote>>(),
  };
  return rows;
}

}  // namespace tesmir::engine
