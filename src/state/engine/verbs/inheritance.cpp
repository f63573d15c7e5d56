#include "state/engine/verbs/inheritance.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <set>
#include <tuple>
#include <vector>

#include "core/action.hpp"
#include "core/actions/bonds_halt_agents.hpp"
#include "core/actions/succession_authority.hpp"
#include "core/json/value.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/engine/verb_table.hpp"
#include "state/engine/verbs/transfer.hpp"
#include "state/engine/verbs/verb_call.hpp"
#include "state/stores/lock_side.hpp"

namespace tesmir::engine {

namespace {

using Bequests = std::vector<std::pair<AccountId, std::uint64_t>>;
constexpr std::string_view kLapsePrefix = "inheritance_lapsed:";

TesmirError other(std::string text) { return TesmirError::Other(ErrorText(std::move(text))); }

Bequests bequests_of(const std::vector<std::tuple<AccountId, std::uint64_t>>& list) {
  Bequests out;
  out.reserve(list.size());
  for (const auto& [who, amount] : list) out.emplace_back(who, amount);
  return out;
}

TesmirError mismatch(const Bytes32& stored, const Bytes32& named) {
  return TesmirError::DirectiveHashMismatch(ErrorText(crypto::hex_encode(stored)), ErrorText(crypto::hex_encode(named)));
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

Result<void> write_directive(state::StateDb& db, const AccountId& owner, Bequests bequests, const AccountId& residuary,
                             bool pro_rata, Timestamp chain_time, const std::optional<Bytes32>& replaced) {
  records::InheritanceDirective d;
  d.directive_hash = inheritance_directive_hash(owner, bequests, residuary, pro_rata);
  d.owner = owner;
  d.bequests = std::move(bequests);
  d.content_hash = replaced.value_or(Bytes32{});
  d.abatement_pro_rata = pro_rata;
  d.set_at = chain_time < 0 ? 0 : static_cast<std::uint64_t>(chain_time);
  d.residuary_beneficiary = residuary;
  return state::put_inheritance_directive(db, d);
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

Result<void> apply_set_inheritance_directive(state::StateDb& db, const SetInheritanceDirective& a,
                                             const records::Account& sender, Timestamp chain_time) {
  if (!a.residuary_beneficiary) return fail(TesmirError::DirectiveNoResiduary());
  // With no bequests a directive naming its owner as residuary would give the estate back to
  // itself; Amend allows it, as a way to keep a directive while clearing its bequests.
  if (a.bequests.empty() && *a.residuary_beneficiary == sender.account_id) return fail(TesmirError::SelfBequest());
  Bequests bequests = bequests_of(a.bequests);
  TESMIR_TRY(validate_terms(db, bequests, *a.residuary_beneficiary, sender.account_id));
  auto current = TESMIR_TRY(state::get_inheritance_directive(db, sender.account_id));
  std::optional<Bytes32> replaced;
  if (current) replaced = current->directive_hash;
  return write_directive(db, sender.account_id, std::move(bequests), *a.residuary_beneficiary, a.abatement_pro_rata,
                         chain_time, replaced);
}

Result<void> apply_amend_inheritance_directive(state::StateDb& db, const AmendInheritanceDirective& a,
                                               const records::Account& sender, Timestamp chain_time) {
  const records::InheritanceDirective current = TESMIR_TRY(own_directive(db, sender.account_id));
  if (current.directive_hash != a.prior_directive_hash) return fail(mismatch(current.directive_hash, a.prior_directive_hash));
  if (!a.residuary_beneficiary) return fail(TesmirError::DirectiveNoResiduary());
  Bequests bequests = bequests_of(a.bequests);
  TESMIR_TRY(validate_terms(db, bequests, *a.residuary_beneficiary, sender.account_id));
  return write_directive(db, sender.account_id, std::move(bequests), *a.residuary_beneficiary, a.abatement_pro_rata,
                         chain_time, a.prior_directive_hash);
}

Result<void> apply_revoke_inheritance_directive(state::StateDb& db, const RevokeInheritanceDirective& a,
                                                const records::Account& sender) {
  const records::InheritanceDirective current = TESMIR_TRY(own_directive(db, sender.account_id));
  if (current.directive_hash != a.directive_hash) return fail(mismatch(current.directive_hash, a.directive_hash));
  return state::remove_inheritance_directive(db, sender.account_id);
}

Result<void> apply_inheritance_lapse_reclaim(state::StateDb& db, const InheritanceLapseReclaim& a,
                                             records::Account& sender) {
  if (!a.lapse_key.starts_with(kLapsePrefix))
    return fail(other(fmt::format("Lapse key {} is outside the inheritance_lapsed: namespace; only counted lapsed "
                                  "inheritance records may be reclaimed",
                                  a.lapse_key)));
  auto raw = TESMIR_TRY(db.get_meta(a.lapse_key));
  if (!raw) return fail(other(fmt::format("Lapsed inheritance key not found: {}", a.lapse_key)));
  auto record = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!record) return fail(other(fmt::format("Invalid lapsed inheritance record: {}", record.error().to_string())));
  const json::Value* amount_text = record->find("amount");
  if (!amount_text || !amount_text->is_string()) return fail(other("Missing amount in lapsed record"));
  auto amount = json::parse_decimal_u128(amount_text->as_string());
  if (!amount) return fail(other(fmt::format("Invalid amount: {}", amount.error())));
  const json::Value* estate_text = record->find("estate_account");
  if (!estate_text || !estate_text->is_string()) return fail(other("Missing estate_account in lapsed record"));
  const std::string& recorded = estate_text->as_string();
  if (recorded != a.estate_account)
    return fail(other(fmt::format("Estate account {} does not match recorded estate {}", a.estate_account, recorded)));
  auto estate = AccountId::from_b58(recorded);
  if (!estate) return fail(other(fmt::format("Invalid estate account: {}", estate.error().message())));
  if (*estate != sender.account_id)
    return fail(other(fmt::format("Sender {} is not the estate account {}", sender.account_id.to_b58(), recorded)));
  if (*amount == 0) return fail(other("Lapsed amount is zero, nothing to reclaim"));
  Balance sum = 0;
  if (__builtin_add_overflow(sender.balance, *amount, &sum))
    return fail(TesmirError::ArithmeticOverflow(ErrorText("inheritance lapse reclaim credit")));
  sender.balance = sum;
  TESMIR_TRY(db.remove_meta(a.lapse_key));
  spdlog::info("inheritance lapse value reclaimed key={} amount={} estate={}", a.lapse_key, to_decimal(*amount),
               recorded);
  return {};
}

namespace {

template <class A>
const A& action_of(const VerbCall& c) {
  return *c.action.get_if<A>();
}

Result<void> set_handler(const VerbCall& c) {
  return apply_set_inheritance_directive(c.db, action_of<SetInheritanceDirective>(c), c.sender, c.chain_time);
}
Result<void> amend_handler(const VerbCall& c) {
  return apply_amend_inheritance_directive(c.db, action_of<AmendInheritanceDirective>(c), c.sender, c.chain_time);
}
Result<void> revoke_handler(const VerbCall& c) {
  return apply_revoke_inheritance_directive(c.db, action_of<RevokeInheritanceDirective>(c), c.sender);
}
Result<void> reclaim_handler(const VerbCall& c) {
  return apply_inheritance_lapse_reclaim(c.db, action_of<InheritanceLapseReclaim>(c), c.sender);
}

constexpr VerbBinding kBindings[] = {
    {verb_tag_v<SetInheritanceDirective>, &set_handler},
    {verb_tag_v<AmendInheritanceDirective>, &amend_handler},
    {verb_tag_v<RevokeInheritanceDirective>, &revoke_handler},
    {verb_tag_v<InheritanceLapseReclaim>, &reclaim_handler},
};

}  // namespace

std::span<const VerbBinding> inheritance_bindings() { return kBindings; }

}  // namespace tesmir::engine
