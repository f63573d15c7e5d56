// Inheritance directives and the reclaim of a declined residue. An account records, while it
// is active, how its balance is to be shared if it falls silent for a year: fixed bequests and
// one residuary beneficiary. The directive's hash covers its owner and terms only, so the
// same terms always have the same hash; each replacement keeps the hash it replaced.
//
// The stored record keeps the residuary beneficiary in its optional member (always present
// once a verb here has written it) and the hash of the directive a write replaced in
// `content_hash`, which the record lays out as 32 fixed bytes: all zero when none existed.
// A directive is written or removed at once, so a later action of the same transaction
// reads it.

#include <set>
#include <tuple>
#include <vector>

#include "core/actions/succession.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/succession/family.hpp"
#include "state/families/succession/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/succession/inheritance.hpp"
#include "state/records/account.hpp"
#include "state/records/succession/estate.hpp"
#include "state/records/succession/inheritance_lapse.hpp"
#include "state/stores/succession/inheritance_directives.hpp"

namespace tesmir::engine {

namespace {

using Bequests = std::vector<std::pair<AccountId, std::uint64_t>>;

Bequests bequests_of(const std::vector<std::tuple<AccountId, std::uint64_t>>& list) {
  Bequests out;
  out.reserve(list.size());
  for (const auto& [who, amount] : list) out.emplace_back(who, amount);
  return out;
}

TesmirError mismatch(const Bytes32& stored, const Bytes32& named) {
  return TesmirError::DirectiveHashMismatch(ErrorText(hex(stored)), ErrorText(hex(named)));
}

// The checks Set and Amend share, after the residuary beneficiary is known to be named.
Result<void> validate_terms(const state::StateDb& db, const Bequests& bequests, const AccountId& residuary,
                            const AccountId& sender) {
  for (const auto& [who, amount] : bequests) TESMIR_TRY(check_account_creation_minimum(db, who, amount));
  if (residuary != sender) TESMIR_TRY(check_account_creation_minimum(db, residuary, 0));
  for (const auto& [who, amount] : bequests) {
    if (who == sender) return fail(TesmirError::SelfBequest());
    if (amount == 0) return fail(TesmirError::ZeroBequest());
  }
  std::set<AccountId> seen;
  for (const auto& [who, amount] : bequests)
    if (!seen.insert(who).second) return fail(TesmirError::DuplicateBeneficiary());
  return {};
}

Result<void> write_directive(const VerbCtx& c, Bequests bequests, const AccountId& residuary, bool pro_rata,
                             const std::optional<Bytes32>& replaced) {
  const AccountId& owner = c.sender.account_id;
  const Timestamp chain_time = c.site.chain_time;
  records::InheritanceDirective d;
  d.directive_hash = inheritance_directive_hash(owner, bequests, residuary, pro_rata);
  d.owner = owner;
  d.bequests = std::move(bequests);
  d.content_hash = replaced.value_or(Bytes32{});
  d.abatement_pro_rata = pro_rata;
  d.set_at = chain_time < 0 ? 0 : static_cast<std::uint64_t>(chain_time);
  d.residuary_beneficiary = residuary;
  return c.staging.write_now<&state::put_inheritance_directive>(d);
}

Result<records::InheritanceDirective> own_directive(const state::StateDb& db, const AccountId& sender) {
  auto d = TESMIR_TRY(state::get_inheritance_directive(db, sender));
  if (!d) return fail(TesmirError::DirectiveNotFound(ErrorText(sender.to_b58())));
  return std::move(*d);
}

}  // namespace

Bytes32 inheritance_directive_hash(const AccountId& owner, std::span<const std::pair<AccountId, std::uint64_t>> bequests,
                                   const AccountId& residuary, bool abatement_pro_rata) {
  crypto::Blake3Hasher h;
  h.update(owner.bytes).update("inheritance_directive_v1");
  for (const auto& [who, amount] : bequests) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(amount >> (8 * i));
    h.update(who.bytes).update(le);
  }
  const std::uint8_t flag[1] = {static_cast<std::uint8_t>(abatement_pro_rata ? 1 : 0)};
  h.update(residuary.bytes).update(flag);
  return h.finalize();
}

namespace {

Result<void> preflight_set_inheritance_directive(const SetInheritanceDirective& a) {
  if (!a.residuary_beneficiary) return fail(TesmirError::DirectiveNoResiduary());
  return {};
}

Result<void> apply_set_inheritance_directive(const VerbCtx& c, const SetInheritanceDirective& a) {
  const records::Account& sender = c.sender;
  // With no bequests a directive naming its owner as residuary would give the estate back to
  // itself; Amend allows it, as a way to keep a directive while clearing its bequests.
  if (a.bequests.empty() && *a.residuary_beneficiary == sender.account_id) return fail(TesmirError::SelfBequest());
  Bequests bequests = bequests_of(a.bequests);
  TESMIR_TRY(c.view.read<&validate_terms>(bequests, *a.residuary_beneficiary, sender.account_id));
  auto current = TESMIR_TRY(c.view.read<&state::get_inheritance_directive>(sender.account_id));
  std::optional<Bytes32> replaced;
  if (current) replaced = current->directive_hash;
  return write_directive(c, std::move(bequests), *a.residuary_beneficiary, a.abatement_pro_rata, replaced);
}

Result<void> apply_amend_inheritance_directive(const VerbCtx& c, const AmendInheritanceDirective& a) {
  const records::Account& sender = c.sender;
  const records::InheritanceDirective current = TESMIR_TRY(c.view.read<&own_directive>(sender.account_id));
  if (current.directive_hash != a.prior_directive_hash) return fail(mismatch(current.directive_hash, a.prior_directive_hash));
  if (!a.residuary_beneficiary) return fail(TesmirError::DirectiveNoResiduary());
  Bequests bequests = bequests_of(a.bequests);
  TESMIR_TRY(c.view.read<&validate_terms>(bequests, *a.residuary_beneficiary, sender.account_id));
  return write_directive(c, std::move(bequests), *a.residuary_beneficiary, a.abatement_pro_rata,
                         a.prior_directive_hash);
}

Result<void> apply_revoke_inheritance_directive(const VerbCtx& c, const RevokeInheritanceDirective& a) {
  const records::InheritanceDirective current = TESMIR_TRY(c.view.read<&own_directive>(c.sender.account_id));
  if (current.directive_hash != a.directive_hash) return fail(mismatch(current.directive_hash, a.directive_hash));
  const AccountId& owner = c.sender.account_id;
  return c.staging.write_now<&state::remove_inheritance_directive>(owner);
}

Result<void> preflight_inheritance_lapse_reclaim(const InheritanceLapseReclaim& a) {
  if (!a.lapse_key.starts_with(records::kInheritanceLapsePrefix))
    return fail(refuse<SuccessionText::LapseKeyOutsideNamespace>(a.lapse_key));
  return {};
}

// The record is read field by field, so that each missing or malformed field has its own
// refusal; `lapsed_at` and `offer_id` are not needed to reclaim.
Result<void> apply_inheritance_lapse_reclaim(const VerbCtx& c, const InheritanceLapseReclaim& a) {
  records::Account& sender = c.sender;
  auto raw = TESMIR_TRY(c.view.meta(a.lapse_key));
  if (!raw) return fail(refuse<SuccessionText::LapseKeyNotFound>(a.lapse_key));
  auto record = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!record) return fail(refuse<SuccessionText::LapseRecordInvalid>(record.error().to_string()));
  const json::Value* amount_text = record->find("amount");
  if (!amount_text || !amount_text->is_string()) return fail(refuse<SuccessionText::LapseAmountMissing>());
  auto amount = json::parse_decimal_u128(amount_text->as_string());
  if (!amount) return fail(refuse<SuccessionText::LapseAmountInvalid>(amount.error()));
  const json::Value* estate_text = record->find("estate_account");
  if (!estate_text || !estate_text->is_string()) return fail(refuse<SuccessionText::LapseEstateMissing>());
  const std::string& recorded = estate_text->as_string();
  if (recorded != a.estate_account) return fail(refuse<SuccessionText::LapseEstateMismatch>(a.estate_account, recorded));
  auto estate = AccountId::from_b58(recorded);
  if (!estate) return fail(refuse<SuccessionText::LapseEstateInvalid>(estate.error().message()));
  if (*estate != sender.account_id)
    return fail(refuse<SuccessionText::LapseSenderNotEstate>(sender.account_id.to_b58(), recorded));
  if (*amount == 0) return fail(refuse<SuccessionText::LapseAmountZero>());
  sender.balance = TESMIR_TRY(credited(sender.balance, *amount, "inheritance lapse reclaim credit"));
  TESMIR_TRY(c.staging.remove_meta_now(a.lapse_key));
  logger::info("{}inheritance lapse value reclaimed key={} amount={} estate={}", kLogTarget, a.lapse_key,
               to_decimal(*amount), recorded);
  return {};
}

}  // namespace

VerbRows inheritance_bindings() {
  static const VerbBinding rows[] = {
      bind<SetInheritanceDirective, preflight_set_inheritance_directive, apply_set_inheritance_directive>(),
      bind<AmendInheritanceDirective, apply_amend_inheritance_directive>(),
      bind<RevokeInheritanceDirective, apply_revoke_inheritance_directive>(),
      bind<InheritanceLapseReclaim, preflight_inheritance_lapse_reclaim, apply_inheritance_lapse_reclaim>(),
  };
  return rows;
}

}  // namespace tesmir::engine
