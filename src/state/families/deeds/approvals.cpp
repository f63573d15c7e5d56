// A deed party's consent to one command: every approver signs one digest of the chain and the
// command with its approvals emptied, so approvals never cover one another and one made on
// another chain never verifies here. The work is bounded before any signature is checked (at
// most 4 approvals of at most 16 signatures), and the cheap checks of an approval come before
// its account is read. Nothing binds that digest to a transaction, so an approved command is
// applied once: its digest is marked as used and a second use is refused.
#include <algorithm>

#include "core/auth_policy.hpp"
#include "core/result.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/families/deeds/deed_engine.hpp"
#include "state/families/deeds/deed_helpers.hpp"
#include "state/families/deeds/texts.hpp"
#include "state/engine/gates.hpp"
#include "state/families/governance/governance.hpp"
#include "state/records/account.hpp"
#include "state/stores/groups/group_records.hpp"

namespace tesmir::engine::deeds {

namespace {

constexpr std::string_view kApprovalTag = "tesmir-m4-deed-approval-v1";
constexpr std::size_t kMaxApprovals = 4;
constexpr std::size_t kMaxSignatures = 16;
constexpr std::uint16_t kMlDsaScheme = 1;

// The command with its approvals emptied, in the shape every approval signs.
Result<Bytes> approved_bytes(StrategyCommandV2 copy) {
  if (auto* approvals = records::command_approvals(copy)) approvals->clear();
  if (copy.version != records::kStrategyCommandVersion2 ||
      detail::is_posting(copy.operation) != detail::zero32(copy.deed_id))
    return fail(refuse<DeedsText::V2ApprovedCommandShape>());
  auto bytes = records::encode_strategy_command_v2(copy);
  if (!bytes) return fail(refuse<DeedsText::V2ApprovedCommandEncoding>(bytes.error().detail));
  return std::move(*bytes);
}

Bytes32 digest_of(const Bytes32& chain, const Bytes& canonical) {
  const std::uint8_t terminator[1] = {0};
  crypto::Blake3Hasher h;
  h.update(kApprovalTag).update(terminator).update(chain).update(canonical);
  return h.finalize();
}

}  // namespace

Result<Bytes32> deed_approval_digest(const Bytes32& chain, const StrategyCommandV2& command) {
  const Bytes bytes = TESMIR_TRY(approved_bytes(command));
  return digest_of(chain, bytes);
}

Result<void> check_deed_party_authority(const state::StateDb& db, const AccountId& id) {
  auto account = TESMIR_TRY(db.get_account(id));
  if (!account) return fail(refuse<DeedsText::M4PartyNoAccount>());
  if (account->key_scheme != kMlDsaScheme) return fail(refuse<DeedsText::M4PartyKeyScheme>());
  TESMIR_TRY(validate_auth_policy(account->auth_policy));
  const AuthPolicy& p = account->auth_policy;
  if (const auto* single = std::get_if<auth_policy::SingleSig>(&p)) {
    if (single->public_key.empty()) return fail(refuse<DeedsText::M4PartyAuthority>());
    return {};
  }
  if (const auto* multi = std::get_if<auth_policy::MultiSig>(&p)) {
    if (multi->spend_threshold > kMaxSignatures) return fail(refuse<DeedsText::M4PartyAuthority>());
    return {};
  }
  if (const auto* group = std::get_if<auth_policy::Group>(&p)) {
    auto g = TESMIR_TRY(state::get_group(db, group->group_id));
    if (!g) return fail(refuse<DeedsText::M4PartyGroupMissing>());
    if (g->status != records::GroupStatus::Active || g->spend_threshold < 1 || g->spend_threshold > kMaxSignatures)
      return fail(refuse<DeedsText::M4PartyGroupCannotApprove>());
    return {};
  }
  return fail(refuse<DeedsText::M4PartyAuthority>());
}

Result<ApprovalCheck> check_m4_deed_approval(const state::StateDb& db, const Transaction& tx, const Bytes32& chain,
                                             const StrategyCommandV2& command, std::span<const AccountId> eligible) {
  StrategyCommandV2 copy = command;
  const std::vector<records::DeedApproval> approvals =
      records::command_approvals(copy) ? *records::command_approvals(copy) : std::vector<records::DeedApproval>{};
  if (approvals.size() > kMaxApprovals)
    return fail(refuse<DeedsText::M4TooManyApprovals>(std::to_string(kMaxApprovals)));
  ApprovalCheck out;
  const Bytes bytes = TESMIR_TRY(approved_bytes(std::move(copy)));
  out.digest = digest_of(chain, bytes);
  out.signers.push_back(tx.from);
  if (!approvals.empty()) {
    // An approved command is applied once: before any signature work, so a replay costs none.
    const std::string key = state::m4_evidence_key(state::kM4Prefix, chain, out.digest);
    if (TESMIR_TRY(db.get_meta(key))) return fail(refuse<DeedsText::M4ApprovalReplayed>());
    out.single_use_mark = state::MetaWrite{key, records::encode_evidence_mark(tx.tx_id.bytes)};
  }
  const GroupResolver groups = group_resolver(db);
  for (const records::DeedApproval& a : approvals) {
    if (std::find(eligible.begin(), eligible.end(), a.account) == eligible.end())
      return fail(refuse<DeedsText::M4ApproverNotParty>());
    if (std::find(out.signers.begin(), out.signers.end(), a.account) != out.signers.end())
      return fail(refuse<DeedsText::M4ApprovalRepeatsSigner>());
    if (a.signatures.empty() || a.signatures.size() > kMaxSignatures)
      return fail(refuse<DeedsText::M4ApprovalSignatureCount>(std::to_string(kMaxSignatures)));
    TESMIR_TRY(check_deed_party_authority(db, a.account));
    auto account = TESMIR_TRY(db.get_account(a.account));
    if (!account) return fail(refuse<DeedsText::M4PartyNoAccount>());
    if (!std::all_of(a.signatures.begin(), a.signatures.end(),
                     [](const TaggedSignature& s) { return s.scheme == kMlDsaScheme; }))
      return fail(refuse<DeedsText::M4ApprovalScheme>());
    // The approver's authority over the digest, held to its policy as on a transaction of
    // its own that carries this very action.
    Transaction as_approver = tx;
    as_approver.from = a.account;
    as_approver.auth_scheme = a.auth_scheme;
    as_approver.signatures = a.signatures;
    TESMIR_TRY(check_auth_policy(as_approver, account->auth_policy, out.digest, groups));
    out.signers.push_back(a.account);
  }
  return out;
}

Result<std::vector<AccountId>> check_attestor_threshold(const records::ExecutionTerms& terms,
                                                        std::span<const AccountId> signers) {
  std::vector<AccountId> approving;
  for (const AccountId& a : terms.attestors)
    if (std::find(signers.begin(), signers.end(), a) != signers.end()) approving.push_back(a);
  if (approving.size() < terms.attestor_threshold)
    return fail(refuse<DeedsText::M4AttestorThreshold>(std::to_string(terms.attestor_threshold),
                                                       std::to_string(approving.size())));
  return approving;
}

}  // namespace tesmir::engine::deeds
