/*
 * Applies governance registry operations by reading and staging through a RegistryPreparation,
 * then checks and writes the staged set in a separate commit. Both entry points pass through
 * host_write, which picks the Define, Upsert or Remove handler and hands on an Authority that is
 * either filled or empty. Define turns a list of attribute declarations into a stored schema, and
 * each later Upsert takes its write rule, scope and attribute limits from that schema. The
 * handlers share state through the preparation alone, so a read after a staged write sees the
 * staged value. The rule functions at the end touch no storage and answer with a reason or a
 * parsed value.
 */
#include "state/engine/registry_host.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "core/json/codec.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/attestations.hpp"
#include "state/engine/family_answers.hpp"
#include "state/engine/refusals.hpp"
#include "state/records/account.hpp"
#include "state/records/governance/registry.hpp"

namespace tesmir::engine {

namespace {

using records::RegistryDefinition;
using records::RegistryRow;

constexpr std::string_view kLog = "[tesmir_state::registry_host] ";
constexpr std::string_view kQvtag = "qvtag";
// Counts non-hyphen characters, and the limit itself is still inside the attested band: a tag with
// 8 of them needs an attestation, one with 9 is open to the first sender who claims it.
constexpr std::size_t kFirstComeBand = 8;
// These words are stored as text in each definition and compared again on Upsert. Changing one
// would leave registries already defined with it in the branch that refuses an unknown rule.
constexpr std::string_view kSelf = "self", kAttested = "attested", kGovernance = "governance";
// The first two are declarations a Define may carry, the third is an entry an Upsert may carry.
// None of them ends up among a row's stored attributes.
constexpr std::string_view kAuthorityName = "_authority", kScopeName = "_attest_scope", kSubjectName = "_subject";

// The view borrows the bytes, so the vector must outlive the call it is passed to.
state::ByteView byte_view_of(const Bytes& b) { return {b.data(), b.size()}; }
// Taking unsigned char keeps bytes above 0x7f at two digits, where a signed char could be widened
// to a negative number first.
std::string hex_byte(unsigned char c) { return fmt::format("{:02x}", c); }
bool lower_digit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ---- record readers, through the preparation

Result<std::optional<RegistryDefinition>> read_definition(RegistryPreparation& prep, const std::string& id) {
  // Reading through the preparation records an absent key too. If two sets are prepared that both
  // define the same id, the one committed second finds the key present where it had observed
  // nothing, and is refused as stale.
  auto raw = TESMIR_TRY(prep.read(records::registry_schema_key(id)));
  if (!raw) return std::optional<RegistryDefinition>{};
  auto d = records::decode_registry_definition(*raw);
  if (!d)
    return fail(TesmirError::Serialization(ErrorText(fmt::format(
        "governance registry '{}' has a stored schema that will not decode: {}. NOTHING IS WRITTEN — a schema read as "
        "absent would let a later Define re-rule who may write every row already in it.",
        id, d.error().to_string()))));
  return std::optional<RegistryDefinition>(std::move(*d));
}

// Three outcomes must stay apart: an empty optional means the row is vacant, a value means it is
// held, and an error stops the operation. Upsert treats only the first as free to claim.
Result<std::optional<RegistryRow>> read_registry_row(RegistryPreparation& prep, const std::string& id, const std::string& member) {
  auto raw = TESMIR_TRY(prep.read(records::registry_row_key(id, member)));
  if (!raw) return std::optional<RegistryRow>{};
  auto r = records::decode_registry_row(*raw);
  if (!r)
    return fail(TesmirError::Serialization(ErrorText(fmt::format(
        "governance registry '{}' row '{}' will not decode: {}. Refused rather than treated as vacant — a row read as "
        "absent is a write-once row somebody else gets to claim.",
        id, member, r.error().to_string()))));
  return std::optional<RegistryRow>(std::move(*r));
}

// Looks up by account what the row key looks up by member. Only a qvtag Upsert writes this record,
// with the tag as its content, so the lookup answers which tag an account already holds without
// scanning rows.
Result<std::optional<records::RegistryAccountIndex>> read_account_index(RegistryPreparation& prep, const std::string& id,
                                                                        const std::string& account) {
  auto raw = TESMIR_TRY(prep.read(records::registry_account_key(id, account)));
  if (!raw) return std::optional<records::RegistryAccountIndex>{};
  auto r = records::decode_registry_account_index(*raw);
  if (!r)
    return fail(TesmirError::Serialization(ErrorText(fmt::format(
        "governance registry '{}' reverse index for {} will not decode: {}. Refused rather than treated as vacant — "
        "the one-row-per-account rule is decided on this record, so reading it as absent is how an account gets a "
        "second.",
        id, account, r.error().to_string()))));
  return std::optional<records::RegistryAccountIndex>(std::move(*r));
}

// Shared by define, which reads through the preparation, and read_registry_schema_epoch, which
// reads the store, so both treat a missing epoch as 0. A value that is present but unreadable is
// an error, not 0, since counting again from 0 would repeat epochs already used.
Result<std::uint32_t> decode_epoch(const std::optional<Bytes>& raw) {
  if (!raw) return std::uint32_t{0};
  auto e = json::decode<std::uint32_t>(*raw);
  if (!e) return fail(TesmirError::Storage(ErrorText(e.error().to_string())));
  return *e;
}

// Only Define and Upsert end at the sunset. A value that will not decode is not enforced:
// failing closed would freeze the registries on a value no user can reach.
Result<void> check_sunset(RegistryPreparation& prep, std::string_view op, Timestamp now) {
  // This read also enters the read set, so a sunset that is set or changed between preparation and
  // commit makes the prepared Define or Upsert stale.
  auto raw = TESMIR_TRY(prep.read(records::kRegistrySunsetKey));
  if (!raw) return {};
  auto sunset = json::decode<std::int64_t>(*raw);
  if (!sunset) {
    spdlog::warn("{}governance registry: governance_registry_sunset_ts will not decode as an integer; the sunset is NOT "
                 "enforced on this chain op={}",
                 kLog, op);
    return {};
  }
  // The sunset moment itself is already closed: with a sunset of 1000, an operation at 999 passes
  // and one at 1000 is refused.
  if (now >= *sunset) return fail(TesmirError::GovernanceRegistrySunset(op, *sunset, now));
  return {};
}

// The direct path's authority for Define, Remove and a "governance" Upsert; none when voted.
struct Authority {
  // A null sender is the mark of the voted path and makes check succeed at once. When sender is
  // set, tx must be set as well, because check dereferences both. The struct borrows the two
  // pointers and must not outlive the call that supplied them.
  const records::Account* sender = nullptr;
  const Transaction* tx = nullptr;
  Timestamp chain_now = 0;
  Result<void> check(const state::StateDb& db) const {
    if (!sender) return {};
    return family_answers().governance_authority(db, *sender, *tx, tx->timestamp, chain_now);
  }
};

// Creates a registry once; there is no path here that replaces a stored definition. All checks and
// reads come before the first put, so a refusal by any rule stages nothing.
Result<void> define(RegistryPreparation& prep, const registry_op::Define& op, Timestamp now, const Authority& auth) {
  TESMIR_TRY(auth.check(prep.db()));
  TESMIR_TRY(check_sunset(prep, "Define", now));
  const std::string& id = op.registry_id;
  if (auto why = validate_registry_segment(id, 32))
    return fail(TesmirError::GovernanceRegistryIdInvalid(ErrorText(id), ErrorText(*why)));
  if (TESMIR_TRY(read_definition(prep, id))) return fail(TesmirError::GovernanceRegistryAlreadyDefined(ErrorText(id)));
  auto schema = check_registry_schema(op.attributes);
  if (!schema) return fail(TesmirError::GovernanceRegistrySchemaInvalid(ErrorText(id), ErrorText(schema.error())));
  // Built from the checked schema and not from op.attributes: the reserved declarations have been
  // lifted out into the authority and scope fields, and the attribute list holds just the ordinary
  // ones.
  RegistryDefinition d{schema->authority, schema->attest_scope, schema->attributes, now};
  const auto stored_epoch = TESMIR_TRY(prep.read(records::kRegistrySchemaEpochKey));
  const std::uint32_t epoch = TESMIR_TRY(decode_epoch(stored_epoch));
  // Without this stop the unsigned addition below would wrap to 0 and the epoch would run
  // backwards.
  if (epoch == UINT32_MAX) return fail(refuse<Refusal::RegistrySchemaEpochOverflow>());
  TESMIR_TRY(prep.put(records::registry_schema_key(id), records::encode_registry_definition(d)));
  // Stored as decimal text, which the JSON decoder reads back as an integer. The first Define
  // finds no epoch, takes 0 and stores 1. A second Define in the same preparation reads that
  // pending 1 and stages 2.
  TESMIR_TRY(prep.put(records::kRegistrySchemaEpochKey, std::to_string(epoch + 1)));
  spdlog::info("{}governance registry: defined registry_id={} authority={} attest_scope={} attributes={}", kLog, id,
               d.authority, d.attest_scope.value_or("none"), d.attributes.size());
  return {};
}

// Writes one row in a fixed sequence: sort the payload into a named subject and ordinary
// attributes, settle who the subject is under the registry's rule, collect an attestation where
// one is needed, check the slot is free or already the subject's, then check the attributes
// against the schema. The subject must be settled before the slot check, which compares it with
// the stored holder.
Result<void> upsert(RegistryPreparation& prep, const registry_op::Upsert& op, const AccountId& sender, Timestamp now,
                    const Authority& auth) {
  const std::string& id = op.registry_id;
  const std::string& member = op.member_key;
  auto def = TESMIR_TRY(read_definition(prep, id));
  if (!def) return fail(TesmirError::GovernanceRegistryUndefined(ErrorText(id)));
  TESMIR_TRY(check_sunset(prep, "Upsert", now));
  const bool qvtag = id == kQvtag;
  // Tags follow a narrower rule than other member keys: 20 bytes and not 64, no underscore, and no
  // two hyphens in a row.
  if (auto why = qvtag ? validate_qvtag_name(member) : validate_registry_segment(member, 64))
    return fail(TesmirError::GovernanceRegistryMemberKeyInvalid(ErrorText(id), ErrorText(member), ErrorText(*why)));
  const auto rejected = [&](std::string_view name, std::string reason) {
    return TesmirError::GovernanceRegistryAttributeRejected(ErrorText(id), ErrorText(name), ErrorText(std::move(reason)));
  };
  std::set<std::string_view> seen;
  std::optional<AccountId> named;
  // Holds pointers into op.attributes, and the seen set holds views of its names, so the operation
  // must stay unchanged until the row is built.
  std::vector<const std::tuple<std::string, AttributeValue>*> kept;
  for (const auto& entry : op.attributes) {
    const std::string& name = std::get<0>(entry);
    if (!seen.insert(name).second)
      return fail(rejected(name, "supplied twice; which of the two a row stored would depend on list order, and the "
                                 "order is not part of the schema"));
    // The subject entry is consumed here and kept out of the ordinary attributes; otherwise the
    // schema lookup further down would refuse it as undeclared.
    if (name == kSubjectName) {
      const auto* acct = std::get_if<attribute_value::AccountId>(&std::get<1>(entry));
      if (!acct)
        return fail(rejected(name, fmt::format("must be an AccountId and is {}. Distinct from Bytes32 so that naming a "
                                               "subject by raw bytes is a type error rather than a coincidence",
                                               records::attribute_value_debug(std::get<1>(entry)))));
      named = AccountId{acct->value};
      continue;
    }
    if (name.starts_with('_'))
      return fail(rejected(name, fmt::format("the `_` prefix is reserved, and the only reserved attribute an Upsert "
                                             "may carry is `{}`",
                                             kSubjectName)));
    kept.push_back(&entry);
  }
  const std::string sender_text = sender.to_b58();
  const std::string& rule = def->authority;
  // The sender owns the row unless the governance rule applies and the payload names someone else.
  // With sender A naming B, a governance registry stores the row for B, while a self or attested
  // one refuses it. On the voted path the funder stands in the sender's place.
  AccountId subject = sender;
  if (rule == kGovernance) {
    TESMIR_TRY(auth.check(prep.db()));
    if (named) subject = *named;
  } else if (rule == kSelf || rule == kAttested) {
    // Naming oneself is accepted and changes nothing, since subject already equals sender.
    if (named && *named != sender)
      return fail(TesmirError::GovernanceRegistryWriteNotPermitted(
          ErrorText(id), ErrorText(rule), ErrorText(sender_text),
          ErrorText(fmt::format("the payload names {} as the subject. Under this rule the sender IS the subject, so a "
                                "`{}` naming anyone else is a write to another account's row wearing a self-write's "
                                "authority",
                                named->to_b58(), kSubjectName))));
  } else {
    return fail(TesmirError::GovernanceRegistrySchemaInvalid(
        ErrorText(id), ErrorText(fmt::format("the stored schema declares write authority '{}', which is not one of "
                                             "'{}', '{}' or '{}'. Define admits no other string, so this record did "
                                             "not come from this handler",
                                             rule, kSelf, kAttested, kGovernance))));
  }
  const std::string subject_text = subject.to_b58();
  std::optional<std::string> attestation;
  if (rule == kAttested) {
    if (!def->attest_scope)
      return fail(TesmirError::GovernanceRegistrySchemaInvalid(
          ErrorText(id), engine::refusal_message<engine::Refusal::SchemaAttestedWithoutScope>()));
    // The definition keeps the scope as text, so it is resolved again on each write. Renaming a
    // scope variant would make registries that stored the old name refuse their Upserts at this
    // point.
    const auto scope = parse_accreditation_scope(*def->attest_scope);
    if (!scope)
      return fail(TesmirError::GovernanceRegistrySchemaInvalid(
          ErrorText(id), ErrorText(fmt::format("the stored schema names scope '{}', which no AccreditationScope variant "
                                               "carries",
                                               *def->attest_scope))));
    const AuthorityAnswer a = TESMIR_TRY(is_attested_for_scope(prep.db(), subject, *scope, now));
    if (a.kind != AuthorityAnswerKind::Satisfied)
      return fail(TesmirError::AccreditationNotSatisfied(ErrorText(subject_text), ErrorText(*def->attest_scope),
                                                         ErrorText(authority_answer_name(a.kind))));
    // The id of the attestation that satisfied the check is kept as hex in the row, so the row
    // itself shows what it was admitted on.
    attestation = crypto::hex_encode(a.attestation_id);
  }
  // These rules are added to the registry's declared write rule and do not replace it. They run
  // after the subject is settled, and because a named subject is refused here, a tag is bound to
  // the sender.
  if (qvtag) {
    if (!kept.empty())
      return fail(rejected(std::get<0>(*kept.front()),
                           "the qvtag registry carries no member attributes: the tag IS the member key, and a second "
                           "field beside it would be an unruled payload on the one record that binds a human-readable "
                           "name to an account"));
    if (named)
      return fail(TesmirError::GovernanceRegistryWriteNotPermitted(
          ErrorText(id), ErrorText(rule), ErrorText(sender_text),
          ErrorText(fmt::format("a qvtag row binds the SENDER to the tag and takes no `{}`. Even naming oneself is "
                                "refused, so there is no shape of this action in which the field is read and no later "
                                "reader can think it was",
                                kSubjectName))));
    // Hyphens are left out so that they cannot pad a short name past the band. The tag a-b-c-d-e
    // is 9 bytes long but counts as 5 and needs an attestation; abcdefghi counts as 9 and does
    // not.
    const auto count = static_cast<std::size_t>(std::ranges::count_if(member, [](char c) { return c != '-'; }));
    if (count <= kFirstComeBand) {
      const AuthorityAnswer a = TESMIR_TRY(is_attested_for_scope(prep.db(), subject, AccreditationScope::EntityControl, now));
      if (a.kind != AuthorityAnswerKind::Satisfied)
        return fail(TesmirError::AccreditationNotSatisfied(
            ErrorText(subject_text), engine::refusal_message<engine::Refusal::AccreditationEntityControl>(),
            ErrorText(fmt::format("'{}' is {} non-hyphen characters, at or below the attested band of {}, so it is not "
                                  "first-come: {}",
                                  member, count, kFirstComeBand, authority_answer_name(a.kind)))));
      // If the registry's own rule was attested, this replaces the id found earlier, and the row
      // records the EntityControl attestation.
      attestation = crypto::hex_encode(a.attestation_id);
    }
  }
  auto stored = TESMIR_TRY(read_registry_row(prep, id, member));
  // A stored tag is refused even to its own holder, so tags are written once. In other registries
  // the same subject may write the row again, and a different subject is turned away with the
  // present holder's id.
  if (stored && (qvtag || stored->account_id != subject_text))
    return fail(TesmirError::GovernanceRegistryMemberTaken(ErrorText(id), ErrorText(member), ErrorText(stored->account_id)));
  if (!stored && qvtag) {
    // Limits an account to one tag. The row lookup above cannot show this, since it only tells
    // whether this particular tag is held.
    if (auto index = TESMIR_TRY(read_account_index(prep, id, subject_text)))
      return fail(TesmirError::GovernanceRegistryAccountAlreadyEnrolled(ErrorText(id), ErrorText(subject_text),
                                                                        ErrorText(index->canonical)));
  }
  // Runs over the schema, while the loop below runs over the payload: this one finds what is
  // missing, the other what is unknown or malformed. Reserved declarations are not in this list,
  // so a payload is not asked to supply them.
  for (const AttributeDef& a : def->attributes)
    if (a.required && !std::ranges::any_of(kept, [&](const auto* e) { return std::get<0>(*e) == a.name; }))
      return fail(rejected(a.name, "declared required by the schema and absent from the payload"));
  // A rewrite keeps the first registration time but replaces everything else. A row created at 100
  // and written again at 500 still says 100, and an optional attribute left out of the second
  // payload is gone, because nothing is merged from the stored row.
  RegistryRow row{subject_text, stored ? stored->registered_at : now, attestation, {}};
  for (const auto* e : kept) {
    const auto& [name, value] = *e;
    const auto declared = std::ranges::find(def->attributes, name, &AttributeDef::name);
    if (declared == def->attributes.end())
      return fail(rejected(name, "not declared by this registry's schema. An undeclared attribute is a field with no "
                                 "type, no bound and no reader"));
    if (auto why = check_attribute_value(declared->ty, value)) return fail(rejected(name, *why));
    row.attributes.emplace_back(name, records::stored_attribute_value(value));
  }
  TESMIR_TRY(prep.put(records::registry_row_key(id, member), records::encode_registry_row(row)));
  // The row and its reverse index are staged in the same set, so they are committed together. A
  // tag written without its index would let the account claim another one.
  if (qvtag)
    TESMIR_TRY(prep.put(records::registry_account_key(id, subject_text),
                        records::encode_registry_account_index(records::RegistryAccountIndex{member})));
  spdlog::info("{}governance registry: row written registry_id={} member_key={} subject={} authority={} attested={} "
               "created={}",
               kLog, id, member, subject_text, rule, attestation.has_value(), !stored);
  return {};
}

// The row is read before it is removed because the reverse index key needs the account id stored
// in it, which the operation does not carry.
Result<void> remove(RegistryPreparation& prep, const registry_op::Remove& op, const Authority& auth) {
  TESMIR_TRY(auth.check(prep.db()));
  const std::string& id = op.registry_id;
  if (id == kQvtag)
    return fail(TesmirError::GovernanceRegistryRemoveRefused(
        ErrorText(id),
        "a qvtag row binds a human-readable name to an account for the life of that account. A removable tag is a "
        "reassignable name, and every party who learned what the name meant would silently start paying somebody "
        "else. Enabling removal needs a rule about WHOSE tag may go — see the comment at this refusal for the "
        "narrowest path, a holder-signed surrender"));
  // The narrowest path to a removable tag: a surrender signed by the tag's own holder, never
  // a removal by the governance authority, which would make every name reassignable.
  if (!TESMIR_TRY(read_definition(prep, id))) return fail(TesmirError::GovernanceRegistryUndefined(ErrorText(id)));
  // Uses the same bound of 64 as Upsert; a smaller one here would leave long keys that could be
  // written but not removed.
  if (auto why = validate_registry_segment(op.member_key, 64))
    return fail(TesmirError::GovernanceRegistryMemberKeyInvalid(ErrorText(id), ErrorText(op.member_key), ErrorText(*why)));
  auto row = TESMIR_TRY(read_registry_row(prep, id, op.member_key));
  if (!row) return fail(TesmirError::GovernanceRegistryMemberUnknown(ErrorText(id), ErrorText(op.member_key)));
  TESMIR_TRY(prep.remove(records::registry_row_key(id, op.member_key)));
  TESMIR_TRY(prep.remove(records::registry_account_key(id, row->account_id)));
  spdlog::info("{}governance registry: row removed registry_id={} member_key={} subject={}", kLog, id, op.member_key,
               row->account_id);
  return {};
}

// The last line assumes that whatever is neither Define nor Upsert is a Remove. std::get throws
// for another alternative, so a new kind of operation needs its own branch before it.
Result<void> host_write(RegistryPreparation& prep, const RegistryOp& op, const AccountId& sender, Timestamp now,
                        const Authority& auth) {
  if (const auto* d = std::get_if<registry_op::Define>(&op)) return define(prep, *d, now, auth);
  if (const auto* u = std::get_if<registry_op::Upsert>(&op)) return upsert(prep, *u, sender, now, auth);
  return remove(prep, std::get<registry_op::Remove>(op), auth);
}

}  // namespace

// ---- the preparation

Result<std::optional<Bytes>> RegistryPreparation::read(std::string_view key) {
  const std::string k(key);
  // A pending removal is an entry holding nullopt, and returning it makes the key read as absent
  // even while the store still has a value. Pending values are not added to the read set, which
  // must hold what the store said.
  if (auto w = set_.writes.find(k); w != set_.writes.end()) return w->second;
  auto observed = TESMIR_TRY(db_.get_meta(key));
  set_.reads[k] = observed;
  return observed;
}

Result<void> RegistryPreparation::put(std::string_view key, std::string_view value) {
  // Reads first for the side effect: it puts the key's stored value in the read set, so a write is
  // checked at commit even if the caller never looked at the key. If 1 was observed and 2 is
  // staged, but the store has since moved to 2, the commit refuses. On a repeated put the read
  // finds the pending value and leaves the observation alone.
  TESMIR_TRY(read(key));
  set_.writes[std::string(key)] = Bytes(value.begin(), value.end());
  return {};
}

Result<void> RegistryPreparation::remove(std::string_view key) {
  TESMIR_TRY(read(key));
  // Stages a marker and does not erase the map entry; erasing would drop the pending change and
  // leave the stored value in place.
  set_.writes[std::string(key)] = std::nullopt;
  return {};
}

// The loops must stay separate: every observed key is compared before the first write, so a stale
// set is refused with nothing applied. The bracket requirement is tested before either loop.
Result<void> commit_registry_writes(state::StateDb& db, PreparedRegistryWrites set) {
  TESMIR_TRY(db.require_atomic_bracket());
  for (const auto& [key, observed] : set.reads) {
    const auto now_stored = TESMIR_TRY(db.get_meta(key));
    // Compares optionals, so a key that was absent and now holds an empty value counts as changed.
    if (now_stored != observed) return fail(refuse<Refusal::RegistryPreparationStale>());
  }
  for (const auto& [key, value] : set.writes) {
    if (value) TESMIR_TRY(db.put_meta(key, byte_view_of(*value)));
    else TESMIR_TRY(db.remove_meta(key));
  }
  return {};
}

Result<void> registry_host_write(RegistryPreparation& prep, const RegistryOp& op, const records::Account& sender,
                                 const Transaction& tx, Timestamp now, Timestamp chain_now) {
  return host_write(prep, op, sender.account_id, now, Authority{&sender, &tx, chain_now});
}

Result<void> registry_host_write_voted(RegistryPreparation& prep, const RegistryOp& op, const AccountId& funder,
                                       Timestamp now) {
  return host_write(prep, op, funder, now, Authority{});
}

// A failed operation returns before take, and whatever it had staged is destroyed with the local
// preparation. On success the set is moved out and no longer depends on it.
Result<PreparedRegistryWrites> prepare_registry_effect(const state::StateDb& db, const RegistryOp& op,
                                                       const AccountId& funder, Timestamp now) {
  RegistryPreparation prep(db);
  TESMIR_TRY(registry_host_write_voted(prep, op, funder, now));
  return prep.take();
}

// Goes straight to the store, so an epoch staged in a preparation that has not been committed is
// not seen here.
Result<std::uint32_t> read_registry_schema_epoch(const state::StateDb& db) {
  const auto stored = TESMIR_TRY(db.get_meta(records::kRegistrySchemaEpochKey));
  return decode_epoch(stored);
}

// ---- the rules

std::optional<std::string> validate_registry_segment(std::string_view text, std::size_t bound) {
  // Must come first, because front and back below are undefined on an empty view. Here and in the
  // other rule functions that return an optional string, nullopt means the input is accepted.
  if (text.empty()) return "empty";
  if (text.size() > bound) return fmt::format("{} bytes, the bound is {}", text.size(), bound);
  for (unsigned char c : text)
    if (!lower_digit(c) && c != '_' && c != '-')
      return fmt::format("byte 0x{} is outside the segment charset [a-z0-9_-]", hex_byte(c));
  // Separators are restricted only at the two ends: a__b passes, while _ab and ab- are refused.
  if (text.front() == '_' || text.front() == '-') return "leading separator";
  if (text.back() == '_' || text.back() == '-') return "trailing separator";
  return std::nullopt;
}

// A stricter relative of the segment rule that never rewrites its input. al-ice passes, al--ice
// fails on the double hyphen, and Alice fails at byte 0x41 and is not turned into alice.
std::optional<std::string> validate_qvtag_name(std::string_view text) {
  if (text.empty()) return "empty";
  if (text.size() > 20) return fmt::format("{} bytes, the bound is {}", text.size(), 20);
  for (unsigned char c : text)
    if (!lower_digit(c) && c != '-')
      return fmt::format("byte 0x{} is outside the canonical set [a-z0-9-]; uppercase and non-ASCII are REFUSED "
                         "rather than folded",
                         hex_byte(c));
  if (text.front() == '-') return "leading hyphen";
  if (text.back() == '-') return "trailing hyphen";
  if (text.find("--") != std::string_view::npos) return "consecutive hyphens";
  return std::nullopt;
}

std::optional<AccreditationScope> parse_accreditation_scope(std::string_view text) {
  constexpr auto names = wire::enum_names<AccreditationScope>();
  // The position in the name table is cast back to the enum, which holds only while the variants
  // are numbered from 0 in table order. The match is exact, including case.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<AccreditationScope>(i);
  return std::nullopt;
}

std::optional<std::string> check_attribute_value(const AttributeType& ty, const AttributeValue& v) {
  // Comparing indexes works because the type and value variants list their alternatives in the
  // same order, and they must be kept that way. The std::get calls below rely on this check and
  // would throw on a mismatch.
  if (ty.index() != v.index())
    return fmt::format("type mismatch: the schema declares {} and the value is {}", records::attribute_type_debug(ty),
                       records::attribute_value_debug(v));
  if (const auto* b = std::get_if<attribute_type::Bytes>(&ty)) {
    const auto& value = std::get<attribute_value::Bytes>(v).value;
    if (value.size() > b->max_len) return fmt::format("{} bytes, the declared max_len is {}", value.size(), b->max_len);
  } else if (const auto* s = std::get_if<attribute_type::String>(&ty)) {
    const auto& value = std::get<attribute_value::String>(v).value;
    // Length is counted in bytes and the limit is inclusive. An empty string passes, since its
    // size is 0 and the charset loop has nothing to look at.
    if (value.size() > s->max_len) return fmt::format("{} bytes, the declared max_len is {}", value.size(), s->max_len);
    for (unsigned char c : value)
      if (std::ranges::find(s->charset, c) == s->charset.end())
        return fmt::format("byte 0x{} is outside the charset this attribute declared", hex_byte(c));
  } else if (const auto* o = std::get_if<attribute_type::OneOf>(&ty)) {
    const auto& value = std::get<attribute_value::OneOf>(v).value;
    if (std::ranges::find(o->allowed, value) == o->allowed.end())
      return fmt::format("'{}' is not one of the {} declared alternatives", value, o->allowed.size());
  }
  return std::nullopt;
}

// Splits the declarations into the write rule, the optional scope and the ordinary attributes, and
// stops at the first problem. What it accepts is what Upsert later relies on, so a limit loosened
// here changes what rows can hold.
std::expected<RegistrySchema, std::string> check_registry_schema(const std::vector<AttributeDef>& attributes) {
  using Out = std::expected<RegistrySchema, std::string>;
  const auto refuse_with = [](std::string why) { return Out(std::unexpect, std::move(why)); };
  if (attributes.empty())
    return refuse_with("no attributes declared, so not even the reserved `_authority` rule is present and the "
                       "registry would have no write rule at all");
  // The reserved declarations count towards the 16, which leaves room for 15 ordinary attributes,
  // or 14 when a scope is declared.
  if (attributes.size() > 16) return refuse_with(fmt::format("{} attributes declared, the bound is {}", attributes.size(), 16));
  RegistrySchema out;
  bool has_authority = false;
  std::set<std::string_view> seen;
  for (const AttributeDef& a : attributes) {
    const std::string& n = a.name;
    if (!seen.insert(n).second) return refuse_with(fmt::format("attribute '{}' is declared twice", n));
    const auto* one_of = std::get_if<attribute_type::OneOf>(&a.ty);
    if (n == kAuthorityName) {
      if (!a.required) return refuse_with(fmt::format("`{}` is declared optional; the write rule is not optional", n));
      if (!one_of)
        return refuse_with(fmt::format("`{}` must be declared as OneOf with exactly one alternative — the single "
                                       "alternative IS the declared rule — and it is {}",
                                       n, records::attribute_type_debug(a.ty)));
      // This has to precede the call to front, which is undefined on an empty list.
      if (one_of->allowed.size() != 1)
        return refuse_with(fmt::format("`{}` declares {} alternatives; exactly one is required, because a registry "
                                       "that names two write rules has named none",
                                       n, one_of->allowed.size()));
      const std::string& rule = one_of->allowed.front();
      if (rule != kSelf && rule != kAttested && rule != kGovernance)
        return refuse_with(fmt::format("'{}' is not a write-authority rule; the rules are '{}' (the subject signs its "
                                       "own row), '{}' (self plus a live accredited-verifier attestation) and '{}'",
                                       rule, kSelf, kAttested, kGovernance));
      out.authority = rule;
      has_authority = true;
      // Skips the reserved-prefix refusal below, which would otherwise reject this name, and keeps
      // the declaration out of the ordinary attributes.
      continue;
    }
    if (n == kScopeName) {
      if (!one_of)
        return refuse_with(fmt::format("`{}` must be declared as OneOf with exactly one alternative naming an "
                                       "AccreditationScope, and it is {}",
                                       n, records::attribute_type_debug(a.ty)));
      if (one_of->allowed.size() != 1)
        return refuse_with(fmt::format("`{}` declares {} alternatives; exactly one is required", n, one_of->allowed.size()));
      if (!parse_accreditation_scope(one_of->allowed.front()))
        return refuse_with(fmt::format("'{}' names no AccreditationScope variant. Resolved at Define and not at "
                                       "Upsert, because Define happens once and an unresolvable scope stored here "
                                       "would refuse every write to this registry for the life of the chain",
                                       one_of->allowed.front()));
      out.attest_scope = one_of->allowed.front();
      continue;
    }
    if (n.starts_with('_'))
      return refuse_with(fmt::format("'{}' is reserved. The `_` prefix is reserved for declarations this handler "
                                     "rules on, and the only two a Define may carry are `{}` and `{}`",
                                     n, kAuthorityName, kScopeName));
    // Attribute names differ from segments: a hyphen is not allowed, but a trailing underscore is,
    // so key_ passes and pub-key does not.
    if (n.empty() || n.size() > 32 ||
        !std::ranges::all_of(n, [](unsigned char c) { return lower_digit(c) || c == '_'; }))
      return refuse_with(fmt::format("attribute name '{}' must be 1..={} bytes of [a-z0-9_] and must not start with `_`",
                                     n, 32));
    if (const auto* b = std::get_if<attribute_type::Bytes>(&a.ty)) {
      if (b->max_len < 1 || b->max_len > 2048)
        return refuse_with(fmt::format("attribute '{}' declares Bytes max_len {}; the admissible range is 1..={}, which "
                                       "admits an ML-DSA-44 key at 1312",
                                       n, b->max_len, 2048));
    } else if (const auto* s = std::get_if<attribute_type::String>(&a.ty)) {
      if (s->max_len < 1 || s->max_len > 256)
        return refuse_with(fmt::format("attribute '{}' declares String max_len {}; the admissible range is 1..={}", n,
                                       s->max_len, 256));
      // An empty charset is refused although an empty string would satisfy it in
      // check_attribute_value; any non-empty value would fail there.
      if (s->charset.empty())
        return refuse_with(fmt::format("attribute '{}' declares an EMPTY charset, which admits no string at all — a "
                                       "field no value can satisfy is a required field that can never be supplied",
                                       n));
      if (s->charset.size() > 64)
        return refuse_with(fmt::format("attribute '{}' declares a {}-byte charset, the bound is {}", n, s->charset.size(), 64));
      if (std::ranges::any_of(s->charset, [](std::uint8_t c) { return c >= 128; }))
        return refuse_with(fmt::format("attribute '{}' declares a non-ASCII byte in its charset. The type's own doc "
                                       "calls this an ASCII byte set; a continuation byte in an allowlist admits half "
                                       "a character",
                                       n));
    } else if (one_of) {
      if (one_of->allowed.empty() || one_of->allowed.size() > 32)
        return refuse_with(fmt::format("attribute '{}' declares {} alternatives; the admissible range is 1..={}", n,
                                       one_of->allowed.size(), 32));
      std::set<std::string_view> words;
      for (const std::string& w : one_of->allowed) {
        if (w.empty() || w.size() > 32)
          return refuse_with(fmt::format("attribute '{}' declares an alternative of {} bytes; the admissible range is "
                                         "1..={}",
                                         n, w.size(), 32));
        if (!words.insert(w).second)
          return refuse_with(fmt::format("attribute '{}' declares the alternative '{}' twice", n, w));
      }
    }
    // The whole declaration is kept, including its limits and required flag, because Upsert checks
    // values against this stored copy.
    out.attributes.push_back(a);
  }
  // This and the two checks after it wait until the loop is done, since declarations may come in
  // any order and the scope may be listed before the authority.
  if (!has_authority)
    return refuse_with(fmt::format("no `{}` declaration. A registry whose write rule is unstated is one whose FIRST "
                                   "Upsert chooses it, so the schema is refused rather than defaulted",
                                   kAuthorityName));
  if (out.authority == kAttested && !out.attest_scope)
    return refuse_with(fmt::format("authority '{}' requires a `{}` declaration: 'an accredited verifier attested "
                                   "something' is not an authority until the something is named, and a verifier "
                                   "accredited for one scope attesting another is what scoping exists to refuse",
                                   out.authority, kScopeName));
  // With the check above, a scope is present exactly when the rule is attested, so a schema
  // accepted here gives Upsert a scope whenever it needs one.
  if (out.authority != kAttested && out.attest_scope)
    return refuse_with(fmt::format("a `{}` is declared but the authority is '{}', which consults no attestation. A "
                                   "declaration nothing reads reads as a check nothing performs",
                                   kScopeName, out.authority));
  return out;
}

}  // namespace tesmir::engine
