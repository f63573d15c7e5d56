// The governance registries' reads over "reg/" in the meta tree, and the group and agent
// reads over `groups`, `agent_registry` and `agent_custody_records`. A registry record that
// does not decode is never read as absent: an absent definition could be defined again with
// another write rule, and an absent row claimed by someone else.
#include <fmt/format.h>

#include <limits>

#include "crypto/encoding.hpp"
#include "rpc/bodies/loan_forms.hpp"
#include "rpc/bodies/registry_signals.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/records/frame.hpp"
#include "state/records/governance/registry.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::rpc {

using state::ByteView;

namespace {

constexpr std::string_view kInvalidSegment = "Invalid registry key segment";

// Turns the yes/no of valid_registry_key_segment into a refusal of the parameters. An empty,
// overlong or badly spelled segment gets the same text, so the caller learns that a segment is
// wrong but not which one or why. The limit is the caller's: 32 bytes for a registry id and 64 for
// a member key in the checks below.
ReadResult<void> check_segment(std::string_view text, std::size_t max_bytes) {
  if (!valid_registry_key_segment(text, max_bytes)) return std::unexpected(read_invalid_params(std::string(kInvalidSegment)));
  return {};
}

// Every record of `tree` in key order, decoded; `keep` sees each and says whether it is part
// of the answer. A record that does not decode fails the walk, whatever `keep` would say.
template <class Record, class Answer, class Keep>
ReadResult<std::vector<Answer>> walk_kept(const state::StateDb& db, state::Tree tree, std::size_t answer_limit,
                                          Keep&& keep) {
  // The callback can only answer "go on" or "stop", so the reason for a stop is left in `bad` or
  // `too_big` and turned into an error after the scan.
  std::vector<Answer> out;
  std::optional<TesmirError> bad;
  bool too_big = false;
  AnswerBudget budget(answer_limit);
  auto walked = db.scan_prefix(tree, {}, [&](ByteView, ByteView value) {
    auto record = Record::decode(value);
    if (!record) {
      bad = records::serialization_error(record.error());
      return false;
    }
    // The record is moved into `keep` and must not be read after this call. What comes back is the
    // answer's own form of it, or nothing when the record is not wanted.
    std::optional<Answer> kept = keep(std::move(*record));
    if (!kept) return true;
    // Charged before it is stored, and only for kept records, so passing over a large tree does
    // not use up the limit. An answer over the limit is refused whole; the entries gathered so far
    // are dropped, never returned as a shortened list.
    if (!budget.charge(*kept)) {
      too_big = true;
      return false;
    }
    out.push_back(std::move(*kept));
    return true;
  });
  // These checks must all come before `out` is returned: a scan stopped by the callback would
  // otherwise pass for a complete one. `bad` and `too_big` are never both set, since either one
  // ends the walk.
  if (bad) return std::unexpected(read_internal(*bad));
  if (!walked) return std::unexpected(read_internal(walked.error()));
  if (too_big) return std::unexpected(budget.refusal());
  return out;
}

}  // namespace

// The length is counted in bytes and the letters are plain ASCII, so "main-reg_1" passes, while
// "Main" fails at its capital and "a/b" at the slash. Reading the text as unsigned char puts the
// bytes of non-ASCII characters above 'z', outside every accepted range.
bool valid_registry_key_segment(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (unsigned char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// Has three outcomes that callers must keep apart: an error, an empty optional for a vacant key,
// and the row. It does not check the segments itself; get_registry_row does so first, and the
// lookup by account passes the member key stored in its index.
Result<std::optional<records::RegistryRow>> load_registry_row(const state::StateDb& db, std::string_view registry_id,
                                                              std::string_view member_key) {
  auto raw = TESMIR_TRY(db.get_meta(records::registry_row_key(registry_id, member_key)));
  if (!raw) return std::optional<records::RegistryRow>{};
  auto row = records::decode_registry_row(*raw);
  if (!row)
    return fail(TesmirError::Serialization(ErrorText(fmt::format(
        "governance registry '{}' row '{}' will not decode: {}. Refused rather than treated as vacant — a row read as "
        "absent is a write-once row somebody else gets to claim.",
        registry_id, member_key, row.error().to_string()))));
  return std::optional<records::RegistryRow>(std::move(*row));
}

// Takes the row by value and empties it into the view, so a caller that still needs a field of the
// row must read it before the call. One attribute that cannot be shown fails the whole member
// instead of being left out. For a U128 the last accepted value is 18446744073709551615; one more
// is refused.
ReadResult<RpcRegistryMember> registry_member_view(std::string_view registry_id, std::string_view member_key,
                                                   records::RegistryRow row) {
  RpcRegistryMember m;
  m.registry_id = std::string(registry_id);
  m.member_key = std::string(member_key);
  m.account_id = std::move(row.account_id);
  m.registered_at = row.registered_at;
  m.attestation = std::move(row.attestation);
  m.attributes.reserve(row.attributes.size());
  for (auto& [name, value] : row.attributes) {
    // A JSON number holds at most 64 bits here; a larger U128 is refused, not rounded.
    if (const auto* big = std::get_if<attribute_value::U128>(&value);
        big && big->value > std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(internal_error(fmt::format("registry '{}' row '{}' attribute '{}' will not encode: {}",
                                                        registry_id, member_key, name, "number out of range")));
    // The name is moved only here, after the range check, because the refusal above still prints
    // it.
    m.attributes.push_back(RpcRegistryAttribute{std::move(name), std::move(value)});
  }
  return m;
}

// Needs no store, so it can run before one is read. get_registry_row calls it again, which covers
// a caller that skipped it.
ReadResult<void> check_registry_row_params(std::string_view registry_id, std::string_view key) {
  TESMIR_TRY(check_segment(registry_id, 32));
  return check_segment(key, 64);
}

ReadResult<void> check_registry_account_params(std::string_view registry_id, std::string_view account_id) {
  TESMIR_TRY(check_segment(registry_id, 32));
  // An account id is parsed as base58 and not held to the segment rule, which would refuse the
  // capitals that base58 uses.
  auto account = AccountId::from_b58(account_id);
  if (!account) return std::unexpected(read_invalid_params("Invalid registry account"));
  // The stored keys and the row carry the canonical text; another spelling of the same id
  // would find nothing and read as "holds no row".
  if (account->to_b58() != account_id) return std::unexpected(read_invalid_params("Noncanonical registry account"));
  return {};
}

ReadResult<void> check_registry_definition_params(std::string_view registry_id) { return check_segment(registry_id, 32); }

ReadResult<std::optional<RpcRegistryMember>> get_registry_row(const state::StateDb& db, std::string_view registry_id,
                                                              std::string_view key) {
  TESMIR_TRY(check_registry_row_params(registry_id, key));
  // The result is layered: the outer level tells whether the read worked, the inner one whether a
  // row exists. Hence the two tests, and the double dereference when the row is handed on.
  auto row = load_registry_row(db, registry_id, key);
  if (!row) return std::unexpected(read_internal(row.error()));
  if (!*row) return std::optional<RpcRegistryMember>{};
  auto member_view = TESMIR_TRY(registry_member_view(registry_id, key, std::move(**row)));
  return std::optional<RpcRegistryMember>(std::move(member_view));
}

// Looks up in two steps: the account's index record names a member key, and that key leads to the
// row. The two records are then compared before anything is returned.
ReadResult<std::optional<RpcRegistryMember>> get_registry_row_by_account(const state::StateDb& db,
                                                                         std::string_view registry_id,
                                                                         std::string_view account_id) {
  TESMIR_TRY(check_registry_account_params(registry_id, account_id));
  const std::string canonical_text(account_id);

  auto raw = db.get_meta(records::registry_account_key(registry_id, canonical_text));
  if (!raw) return std::unexpected(read_internal(raw.error()));
  // A missing index record is the one case answered as "holds no row". Once an index has been
  // found, a missing row is an error.
  if (!*raw) return std::optional<RpcRegistryMember>{};
  auto index = records::decode_registry_account_index(**raw);
  if (!index)
    return std::unexpected(read_internal(TesmirError::Serialization(ErrorText(fmt::format(
        "governance registry '{}' reverse index for {} will not decode: {}. Refused rather than treated as vacant — "
        "the one-row-per-account rule is decided on this record, so reading it as absent is how an account gets a "
        "second.",
        registry_id, canonical_text, index.error().to_string())))));
  // A reference into `index`, which has to outlive the uses of `member` below.
  const std::string& member = index->canonical;
  auto row = load_registry_row(db, registry_id, member);
  if (!row) return std::unexpected(read_internal(row.error()));
  if (!*row)
    return std::unexpected(read_internal(TesmirError::Serialization(ErrorText(fmt::format(
        "governance registry '{}' has a reverse index for {} naming member key '{}', but no forward row lives there. "
        "The two families are written in one batch and deleted in one batch, so this is a torn write and not an empty "
        "answer — reported rather than returned as 'holds nothing'.",
        registry_id, canonical_text, member)))));
  // Both records decode here but may disagree: if the index for account A names "alice" and that
  // row carries account B, the read fails instead of showing B's row as A's. The comparison has to
  // precede the move of the row, which takes its account id away.
  if ((*row)->account_id != canonical_text)
    return std::unexpected(read_internal(TesmirError::Storage(ErrorText(fmt::format(
        "registry '{}' reverse index for {} points to another account's row", registry_id, canonical_text)))));
  auto member_view = TESMIR_TRY(registry_member_view(registry_id, member, std::move(**row)));
  return std::optional<RpcRegistryMember>(std::move(member_view));
}

ReadResult<std::optional<RpcRegistryDefinition>> get_registry_definition(const state::StateDb& db,
                                                                         std::string_view registry_id) {
  TESMIR_TRY(check_registry_definition_params(registry_id));
  auto raw = db.get_meta(records::registry_schema_key(registry_id));
  if (!raw) return std::unexpected(read_internal(raw.error()));
  // Empty means that no definition is stored under this id; a failed read or decode is an error on
  // either side of this test.
  if (!*raw) return std::optional<RpcRegistryDefinition>{};
  auto def = records::decode_registry_definition(**raw);
  if (!def)
    return std::unexpected(read_internal(TesmirError::Serialization(ErrorText(fmt::format(
        "governance registry '{}' has a stored schema that will not decode: {}. NOTHING IS WRITTEN — a schema read as "
        "absent would let a later Define re-rule who may write every row already in it.",
        registry_id, def.error().to_string())))));
  RpcRegistryDefinition out;
  out.registry_id = std::string(registry_id);
  out.authority = std::move(def->authority);
  out.attest_scope = std::move(def->attest_scope);
  out.defined_at = def->defined_at;
  out.attributes.reserve(def->attributes.size());
  // Every declared type has a JSON form (no type carries a number past 64 bits).
  for (AttributeDef& a : def->attributes) out.attributes.push_back({std::move(a.name), std::move(a.ty), a.required});
  return std::optional<RpcRegistryDefinition>(std::move(out));
}

// ---- groups and agents

ReadResult<RpcGroupMembership> is_group_member(const state::StateDb& db, std::string_view group_id_hex,
                                               std::string_view pubkey_hex) {
  auto group = crypto::hex_decode(group_id_hex);
  if (!group) return std::unexpected(read_invalid_params("Invalid group_id hex: " + group.error().message()));
  // The length must be settled before the copy below, which writes as many bytes as were decoded
  // into a 32-byte array. The public key is only required to be valid hex; its length is not
  // checked here.
  if (group->size() != 32) return std::unexpected(read_invalid_params("group_id must be 32 bytes"));
  auto key = crypto::hex_decode(pubkey_hex);
  if (!key) return std::unexpected(read_invalid_params("Invalid pubkey hex: " + key.error().message()));
  Bytes32 id;
  std::copy(group->begin(), group->end(), id.begin());
  auto member = state::is_group_member(db, id, *key);
  if (!member) return std::unexpected(read_internal(member.error()));
  return RpcGroupMembership{*member};
}

ReadResult<std::optional<RpcGroup>> get_group(const state::StateDb& db, std::string_view group_id_hex) {
  auto decoded = crypto::hex_decode(group_id_hex);
  if (!decoded) return std::unexpected(read_invalid_params("Invalid hex: " + decoded.error().message()));
  if (decoded->size() != 32) return std::unexpected(read_invalid_params("group_id must be 32 bytes (64 hex chars)"));
  Bytes32 id;
  std::copy(decoded->begin(), decoded->end(), id.begin());
  auto group = state::get_group(db, id);
  if (!group) return std::unexpected(read_internal(group.error()));
  if (!*group) return std::optional<RpcGroup>{};
  records::GroupRecord& g = **group;
  RpcGroup out;
  out.created_at = g.created_at;
  // The caller's own text is returned, not a fresh encoding of the decoded bytes.
  out.group_id = std::string(group_id_hex);
  // The count is the figure stored in the record, not the size of the member list copied next.
  out.member_count = g.member_count;
  out.members.reserve(g.members.size());
  for (Bytes& m : g.members) out.members.push_back(json::HexBytes{std::move(m)});
  out.name_hash.bytes = g.name_hash;
  out.owner_pubkey.bytes = std::move(g.owner_pubkey);
  // Every status other than Active is shown as "Dissolved", so a status added to the enum would
  // need its own case here.
  out.status = g.status == records::GroupStatus::Active ? "Active" : "Dissolved";
  return std::optional<RpcGroup>(std::move(out));
}

ReadResult<std::vector<records::AgentRecord>> get_agent_registry(const state::StateDb& db, std::size_t answer_limit) {
  return walk_kept<records::AgentRecord, records::AgentRecord>(
      db, state::Tree::agent_registry, answer_limit,
      [](records::AgentRecord&& a) -> std::optional<records::AgentRecord> {
        // Agents that are not active are still decoded before being passed over, so a damaged
        // record fails the list even if its agent would not have appeared in it.
        if (a.status != "Active") return std::nullopt;
        return std::move(a);
      });
}

// Walks the custody records of all agents and keeps those of one wallet, so the cost follows the
// size of the tree and not of the answer.
ReadResult<std::vector<RpcAgentCustody>> get_agent_history(const state::StateDb& db, std::string_view agent_wallet,
                                                           std::size_t answer_limit) {
  return walk_kept<records::AgentCustodyRecord, RpcAgentCustody>(
      db, state::Tree::agent_custody_records, answer_limit,
      [&](records::AgentCustodyRecord&& r) -> std::optional<RpcAgentCustody> {
        // The wallet is compared as exact text and never parsed: a misspelled one gives an empty
        // list, not a refusal.
        if (r.agent_wallet != agent_wallet) return std::nullopt;
        return agent_custody_to_rpc(r);
      });
}

}  // namespace tesmir::rpc
