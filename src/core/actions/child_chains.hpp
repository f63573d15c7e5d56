#pragma once
// Child-chain namespaces and their records: applying for and giving up a namespace with the
// terms registration and promotion carry, the data records a child chain posts and their
// amendment.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// A data record written into a registered child-chain namespace. The digest is carried,
// not checked against the payload, here.
struct ChildChainRecord {
  std::string namespace_;  // "namespace"
  std::string record_id;
  std::string payload;
  Bytes32 payload_hash{};
  DilithiumSignature owner_signature;
  std::optional<std::string> previous_record_id;
  TESMIR_FIELDS(ChildChainRecord, namespace_, record_id, payload, payload_hash, owner_signature, previous_record_id)
  static constexpr std::array tesmir_renames = {std::pair{"namespace_", "namespace"}};
};

namespace namespace_retention {
// Records are kept until this instant and may be reclaimed after it.
struct Until {
  Timestamp value{};
  TESMIR_TRANSPARENT(Until, value)
};
struct Permanent {
  TESMIR_FIELDS(Permanent)
};
// Due for compaction as soon as any one present bound is exceeded; an absent bound is no
// trigger, a present 0 compacts at once.
struct Compact {
  std::optional<std::uint64_t> max_age_seconds;
  std::optional<std::uint64_t> max_record_count;
  std::optional<std::uint64_t> max_total_bytes;
  std::uint16_t witness_scheme{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(Compact, max_age_seconds, max_record_count, max_total_bytes, witness_scheme, ext)
};
// One record per writing account; a record goes only once it has itself gone stale.
struct PerWriterLatest {
  std::optional<std::uint64_t> stale_after_seconds;
  std::optional<std::uint8_t> stale_after_slot;
  std::uint16_t witness_scheme{};
  std::optional<Bytes> ext;
  TESMIR_FIELDS(PerWriterLatest, stale_after_seconds, stale_after_slot, witness_scheme, ext)
};
}  // namespace namespace_retention

// How long a namespace keeps its records; fixed once, at registration.
using NamespaceRetention = std::variant<namespace_retention::Until, namespace_retention::Permanent,
                                        namespace_retention::Compact, namespace_retention::PerWriterLatest>;

namespace namespace_writer_policy {
struct Open {
  TESMIR_FIELDS(Open)
};
// Only members of this membership set may write.
struct Group {
  Bytes32 membership_set{};
  TESMIR_FIELDS(Group, membership_set)
};
}  // namespace namespace_writer_policy

using NamespaceWriterPolicy = std::variant<namespace_writer_policy::Open, namespace_writer_policy::Group>;

// The five admission terms are options on purpose: an absent term is the applicant not
// speaking to it, which the signature distinguishes from a present zero.
struct ChildChainRegister {
  std::string namespace_;  // "namespace"
  std::string display_name;
  std::string description;
  Bytes owner_pubkey;
  Bytes32 bond_lock_id{};
  DilithiumSignature applicant_signature;
  std::optional<std::uint32_t> max_record_bytes;
  std::optional<std::uint64_t> reserved_message_count;
  std::optional<NamespaceRetention> retention;
  std::optional<NamespaceWriterPolicy> writer_policy;
  std::optional<bool> edit_rights_waived;
  TESMIR_FIELDS(ChildChainRegister, namespace_, display_name, description, owner_pubkey, bond_lock_id,
                applicant_signature, max_record_bytes, reserved_message_count, retention, writer_policy,
                edit_rights_waived)
  static constexpr std::array tesmir_renames = {std::pair{"namespace_", "namespace"}};
};

struct ChildChainDeregister {
  std::string namespace_;  // "namespace"
  TESMIR_FIELDS(ChildChainDeregister, namespace_)
  static constexpr std::array tesmir_renames = {std::pair{"namespace_", "namespace"}};
};

namespace child_chain_amend_op {
// Removes one field of the record (errata), leaving the rest.
struct PruneField {
  std::string field_path;
  TESMIR_FIELDS(PruneField, field_path)
};
struct DeleteRecord {
  TESMIR_FIELDS(DeleteRecord)
};
}  // namespace child_chain_amend_op

using ChildChainAmendOp = std::variant<child_chain_amend_op::PruneField, child_chain_amend_op::DeleteRecord>;

// Tag 198: prunes one field of a record already written to a namespace, or deletes it.
// `target_hash` names the version the author read, so a concurrent rewrite is not amended
// by mistake.
struct ChildChainRecordAmend {
  std::string namespace_;  // field name "namespace"
  std::string record_id;
  Bytes32 target_hash{};
  ChildChainAmendOp operation;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ChildChainRecordAmend, namespace_, record_id, target_hash, operation, ext)
  static constexpr std::string_view tesmir_renames = "namespace_=namespace";
};

// Tag 206: restates the pending application's terms in full, as plain values, so the
// transaction both identifies the application and shows what was bought.
struct ChildChainPromote {
  std::string namespace_;  // field name "namespace"
  Bytes owner_pubkey;
  Timestamp applied_at = 0;
  std::uint32_t max_record_bytes = 0;
  std::uint64_t reserved_message_count = 0;
  NamespaceRetention retention;
  NamespaceWriterPolicy writer_policy;
  bool edit_rights_waived = false;
  u128 max_fee_velkins = 0;  // a ceiling, not a price
  AccountId payer;
  std::optional<Bytes> ext;
  TESMIR_FIELDS(ChildChainPromote, namespace_, owner_pubkey, applied_at, max_record_bytes, reserved_message_count,
                retention, writer_policy, edit_rights_waived, max_fee_velkins, payer, ext)
  static constexpr std::string_view tesmir_renames = "namespace_=namespace";
};

}  // namespace tesmir
