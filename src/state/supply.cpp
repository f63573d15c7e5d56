#include "state/db_trees.hpp"
#include "state/stores/instruments/conditionals.hpp"
#include "state/stores/timelocks/timelocks.hpp"
#include "state/supply.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "state/records/account.hpp"
#include "state/records/accounts/type_k.hpp"
#include "state/records/grant.hpp"
#include "state/records/groups/contract.hpp"
#include "state/records/groups/faucet_engine.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/instruments/credit.hpp"
#include "state/records/json_amount.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/records/loans/friendly_loan.hpp"
#include "state/records/node_rewards/pending_reward.hpp"
#include "state/records/offers/offers.hpp"
#include "state/records/promises/scheduled_promise.hpp"
#include "state/records/relics/relic.hpp"
#include "state/records/succession/inheritance_lapse.hpp"
#include "state/records/timelocks/claim_state.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/records/verifiers/certificates.hpp"
#include "state/stores/typed_store.hpp"

namespace tesmir::state {

namespace {

using stores::bytes_of;
using stores::utf8_lossy;

std::string store_text(const TesmirError& e) {
  const auto* t = e.field("0");
  return t && t->as_text() ? *t->as_text() : e.message();
}

TesmirError storage(std::string text) { return TesmirError::Storage(ErrorText(std::move(text))); }

std::string dec(u128 v) { return to_decimal(v); }

u128 read_be128(ByteView b) {
  u128 v = 0;
  for (std::size_t i = 0; i < 16; ++i) v = (v << 8) | b[i];
  return v;
}
u128 read_le128(ByteView b) {
  u128 v = 0;
  for (std::size_t i = 16; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// The running total of the walk and the buckets recorded so far.
class Walk {
 public:
  void saturating(u128 x) { total_ = saturating_add(total_, x); }
  Result<void> checked(u128 x, std::string_view operation) {
    auto t = checked_add(total_, x);
    if (!t) return fail(TesmirError::ArithmeticOverflow(ErrorText(operation)));
    total_ = *t;
    return {};
  }
  void begin() { mark_ = total_; }
  void record(std::string_view label) { out_.buckets.push_back({label, total_ - mark_}); }
  SupplyBreakdown finish() {
    out_.total = total_;
    return std::move(out_);
  }

 private:
  u128 total_ = 0;
  u128 mark_ = 0;
  SupplyBreakdown out_;
};

// Strict walk of a whole tree: the decoder's refusal ends it as a serialization error.
template <class Decode, class Add>
Result<void> strict_tree(const StateDb& db, Tree t, Decode&& decode, Add&& add) {
  std::optional<TesmirError> bad;
  auto r = db.scan_prefix(t, {}, [&](ByteView k, ByteView v) {
    auto rec = decode(k, v);
    if (!rec) {
      bad.emplace(std::move(rec.error()));
      return false;
    }
    add(*rec);
    return true;
  });
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(r.error());
  return {};
}

// Lenient walk: undecodable rows are skipped, store failures end the walk.
template <class Decode, class Add>
Result<void> lenient_tree(const StateDb& db, Tree t, Decode&& decode, Add&& add) {
  TESMIR_TRY(db.scan_prefix(t, {}, [&](ByteView, ByteView v) {
    auto rec = decode(v);
    if (rec) add(*rec);
    return true;
  }));
  return {};
}

template <class T>
auto binary(records::CodecResult<T> (*decode)(std::span<const std::uint8_t>)) {
  return [decode](ByteView, ByteView v) -> Result<T> {
    auto r = decode(v);
    if (!r) return fail(records::serialization_error(r.error()));
    return std::move(*r);
  };
}

// "escrow_deposits" values: {"amount_velkins": "<decimal>"}.
Result<u128> loan_escrow_amount(ByteView key, ByteView value) {
  const std::string hex_key = crypto::hex_encode(key);
  auto parsed = json::parse(stores::text_of(value));
  if (!parsed)
    return fail(TesmirError::Other(ErrorText("loan escrow record " + hex_key +
                                             " corrupt in conservation sum (bucket 12): " + parsed.error().to_string())));
  const json::Value* m = parsed->find("amount_velkins");
  if (m == nullptr || !m->is_string())
    return fail(TesmirError::Other(ErrorText("loan escrow record " + hex_key +
                                             " has no string `amount_velkins` in conservation sum (bucket 12)")));
  std::string_view digits = m->as_string();
  std::string why;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::optional<u128> v;
  if (digits.empty()) why = "cannot parse integer from empty string";
  else if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    why = "invalid digit found in string";
  else if (!(v = parse_u128(digits)))
    why = "number too large to fit in target type";
  if (!v)
    return fail(TesmirError::Other(ErrorText("loan escrow record " + hex_key + " has unparseable `amount_velkins` " +
                                             m->as_string() + " in conservation sum (bucket 12): " + why)));
  return *v;
}

Result<u128> parked_sum(const StateDb& db, std::string_view prefix, std::string_view label) {
  u128 sum = 0;
  std::optional<TesmirError> bad;
  auto r = db.scan_prefix(Tree::meta, bytes_of(prefix), [&](ByteView k, ByteView v) {
    auto a = records::parse_json_amount(k, v, label);
    if (!a) {
      bad.emplace(std::move(a.error()));
      return false;
    }
    sum = saturating_add(sum, *a);
    return true;
  });
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(r.error());
  return sum;
}

// The 16-byte little-endian values under a meta prefix; other lengths are passed over.
Result<u128> sum_le128_values(const StateDb& db, std::string_view prefix) {
  u128 sum = 0;
  for (const auto& [k, v] : TESMIR_TRY(db.scan_prefix_collect(Tree::meta, bytes_of(prefix))))
    if (v.size() == 16) sum = saturating_add(sum, read_le128(v));
  return sum;
}

bool is_active(const records::ProviderStatus& s) { return std::holds_alternative<records::provider_status::Active>(s); }

bool is_backed(const RelicBacking& b) { return std::holds_alternative<relic_backing::Backed>(b); }

// An id list under a meta key: a JSON array of 32-integer arrays.
Result<std::vector<Bytes32>> read_id_list(const StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::vector<Bytes32>{};
  auto ids = json::decode<std::vector<Bytes32>>(ByteView(*raw));
  if (!ids) return fail(storage(ids.error().to_string()));
  return std::move(*ids);
}

// The three members of a stored Commons proposal the bond sum needs, from either of its
// JSON forms (an object by member name, or the 20 fields in order).
struct ProposalBond {
  Bytes32 proposal_id{};
  u128 deposit_velkins = 0;
  bool refunded = false;
};

Result<ProposalBond> read_proposal_bond(ByteView value) {
  auto parsed = json::parse(stores::text_of(value));
  if (!parsed) return fail(storage(parsed.error().to_string()));
  const json::Value* id = nullptr;
  const json::Value* deposit = nullptr;
  const json::Value* refunded = nullptr;
  if (parsed->is_object()) {
    id = parsed->find("proposal_id");
    deposit = parsed->find("deposit_velkins");
    refunded = parsed->find("deposit_refunded_at");
    if (id == nullptr) return fail(storage("missing field `proposal_id`"));
    if (deposit == nullptr) return fail(storage("missing field `deposit_velkins`"));
  } else if (parsed->is_array()) {
    const auto& a = parsed->as_array();
    if (a.size() != 20) return fail(storage("invalid length " + std::to_string(a.size()) + ", expected struct ProposalRecord with 20 elements"));
    id = &a[0];
    deposit = &a[16];
    refunded = &a[17];
  } else {
    return fail(storage("invalid type: " + parsed->found().render() + ", expected struct ProposalRecord"));
  }
  ProposalBond out;
  auto pid = json::decode<Bytes32>(json::to_string(*id));
  if (!pid) return fail(storage(pid.error().to_string()));
  out.proposal_id = *pid;
  auto amount = deposit->exact_u128();
  if (!amount) return fail(storage("invalid type: " + deposit->found().render() + ", expected u128"));
  out.deposit_velkins = *amount;
  out.refunded = refunded != nullptr && !refunded->is_null();
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Enumerators

Result<std::vector<std::pair<AccountId, Balance>>> iter_account_balances(const StateDb& db) {
  std::vector<std::pair<AccountId, Balance>> out;
  TESMIR_TRY(strict_tree(
      db, Tree::accounts,
      [](ByteView k, ByteView v) -> Result<std::pair<AccountId, Balance>> {
        auto a = records::decode_account(v);
        if (!a) return fail(records::serialization_error(a.error()));
        AccountId id{};
        if (k.size() == 32) std::copy(k.begin(), k.end(), id.bytes.begin());
        return std::pair{id, a->balance};
      },
      [&](const std::pair<AccountId, Balance>& p) { out.push_back(p); }));
  return out;
}

Result<std::vector<AccountId>> list_enrolled_operators(const StateDb& db) {
  std::vector<AccountId> out;
  auto r = db.scan_prefix(Tree::node_rewards_enrollments, {}, [&](ByteView k, ByteView) {
    if (k.size() == 32) {
      AccountId id{};
      std::copy(k.begin(), k.end(), id.bytes.begin());
      out.push_back(id);
    }
    return true;
  });
  if (!r) return fail(storage(store_text(r.error())));
  return out;
}

Result<u128> sum_relic_stranded(const StateDb& db) { return parked_sum(db, "relic_stranded:", "bucket 16"); }
Result<u128> sum_inheritance_lapsed(const StateDb& db) {
  return parked_sum(db, records::kInheritanceLapsePrefix, "bucket 16b");
}

Result<u128> sum_pending_receive_offers(const StateDb& db) {
  u128 sum = 0;
  TESMIR_TRY(db.scan_prefix(Tree::receive_consent_offers, {}, [&](ByteView, ByteView v) {
    auto o = records::decode_offer_record(v);
    if (o && o->status == records::OfferStatus::Pending) sum = saturating_add(sum, o->amount_velkins);
    return true;
  }));
  return sum;
}

Result<u128> read_eternal_residual_balance(const StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("eternal_residual_balance"));
  if (!raw) return u128{0};
  auto v = records::read_json_u128(*raw);
  if (!v) return fail(TesmirError::from_json(v.error()));
  return *v;
}

Result<u128> sum_type_k_pending(const StateDb& db) {
  u128 sum = 0;
  std::optional<Bytes> previous;
  std::optional<TesmirError> bad;
  auto r = db.scan_prefix(Tree::type_k_pending_sends, {}, [&](ByteView k, ByteView v) {
    if (k.size() != 32) {
      bad.emplace(storage("Type-K record key must be exactly 32 bytes"));
      return false;
    }
    if (previous && !std::lexicographical_compare(previous->begin(), previous->end(), k.begin(), k.end())) {
      bad.emplace(storage("Type-K record keys are not strictly ordered"));
      return false;
    }
    previous.emplace(k.begin(), k.end());
    auto rec = records::decode_type_k_record(k, v);
    if (!rec) {
      bad.emplace(std::move(rec.error()));
      return false;
    }
    if (rec->status == records::TypeKStatus::Pending) {
      auto s = checked_add(sum, rec->amount_velkins);
      if (!s) {
        bad.emplace(TesmirError::ArithmeticOverflow(ErrorText("Type-K pending liability sum")));
        return false;
      }
      sum = *s;
    }
    return true;
  });
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(storage("cannot read Type-K pending records: " + store_text(r.error())));
  return sum;
}

Result<u128> sum_pending_rewards(const StateDb& db) {
  u128 sum = 0;
  std::optional<TesmirError> bad;
  auto r = db.scan_prefix(Tree::pending_rewards, {}, [&](ByteView, ByteView v) {
    auto rec = records::PendingReward::decode(v);
    if (!rec) {
      bad.emplace(std::move(rec.error()));
      return false;
    }
    sum = saturating_add(sum, rec->amount_velkins);
    return true;
  });
  if (bad) return fail(std::move(*bad));
  if (!r) return fail(r.error());
  return sum;
}

Result<u128> sum_scheduled_promise_held(const StateDb& db) {
  std::vector<std::pair<std::string, Bytes>> meta;
  for (auto& [k, v] : TESMIR_TRY(db.scan_prefix_collect(Tree::meta, bytes_of(records::kScheduledPromisePrefix))))
    meta.emplace_back(std::string(k.begin(), k.end()), std::move(v));
  u128 sum = 0;
  for (const auto& p : records::scan_scheduled_promises(meta)) sum = saturating_add(sum, p.held_velkins);
  return sum;
}

Result<u128> sum_commons_proposal_bonds(const StateDb& db) {
  auto ids = TESMIR_TRY(read_id_list(db, "commons/v1/proposal_index"));
  std::set<Bytes32> seen;
  u128 sum = 0;
  for (const Bytes32& id : ids) {
    if (!seen.insert(id).second) return fail(storage("duplicate Commons proposal index"));
    auto raw = TESMIR_TRY(db.get_meta("commons/v1/proposal/" + crypto::hex_encode(id)));
    if (!raw) return fail(storage("Commons index missing proposal"));
    auto p = TESMIR_TRY(read_proposal_bond(*raw));
    if (p.proposal_id != id) return fail(storage("proposal key mismatch"));
    if (p.refunded) continue;
    if (p.deposit_velkins != GOVERNANCE_PROPOSAL_BOND_VELKINS) return fail(storage("bad Commons bond amount"));
    auto s = checked_add(sum, GOVERNANCE_PROPOSAL_BOND_VELKINS);
    if (!s) return fail(storage("Commons bond sum overflow"));
    sum = *s;
  }
  return sum;
}

Result<u128> read_lease_escrow(ByteView value) {
  if (value.size() <= 16)
    return fail(storage("StorageLeaseRecord too short for rent read: " + std::to_string(value.size()) + " < 17"));
  if (value[0] != 1)
    return fail(storage("unsupported StorageLeaseRecord version: " + std::to_string(value[0]) + " (expected 1)"));
  return read_be128(value.subspan(1, 16));
}

Result<u128> read_commitment_escrow(ByteView value) {
  if (value.size() <= 16)
    return fail(storage("StorageCommitmentRecord too short for escrow read: " + std::to_string(value.size()) + " < 17"));
  if (value[0] != 1)
    return fail(storage("unsupported StorageCommitmentRecord version: " + std::to_string(value[0]) + " (expected 1)"));
  return read_be128(value.subspan(1, 16));
}

namespace {
// One faucet of the engine map in its binary record encoding; only the pool is used here,
// the rest is read so that the next faucet is found where its writer put it.
struct FaucetEntryLayout {
  Bytes32 faucet_id{};
  Bytes owner_pubkey;
  std::optional<Bytes32> membership_group;
  std::uint64_t per_member_ration_velkins = 0;
  std::uint64_t ration_epoch_seconds = 0;
  bool requires_owner_approval = false;
  std::uint64_t pool_balance_velkins = 0;
  std::vector<std::tuple<Bytes32, std::uint64_t, std::uint64_t>> keyed_pairs;
  std::optional<Bytes> metadata;
  std::vector<std::pair<std::uint64_t, std::vector<Bytes32>>> keyed_id_sets;
  std::uint64_t trailing = 0;
  TESMIR_FIELDS(FaucetEntryLayout, faucet_id, owner_pubkey, membership_group, per_member_ration_velkins,
                ration_epoch_seconds, requires_owner_approval, pool_balance_velkins, keyed_pairs, metadata,
                keyed_id_sets, trailing)
};
}  // namespace

std::expected<std::map<Bytes32, std::uint64_t>, std::string> decode_faucet_engine_pools(ByteView value) {
  auto entries = records::decode_record<std::vector<std::pair<Bytes32, FaucetEntryLayout>>>(value);
  if (!entries) return std::unexpected(entries.error().detail);
  std::map<Bytes32, std::uint64_t> out;
  for (const auto& [key, entry] : *entries) out[key] = entry.pool_balance_velkins;
  return out;
}

std::expected<std::map<Bytes32, bool>, std::string> decode_faucet_engine_publicity(ByteView value) {
  auto entries = records::decode_record<std::vector<std::pair<Bytes32, FaucetEntryLayout>>>(value);
  if (!entries) return std::unexpected(entries.error().detail);
  std::map<Bytes32, bool> out;
  for (const auto& [key, entry] : *entries) out[key] = !entry.membership_group && !entry.requires_owner_approval;
  return out;
}

// ---------------------------------------------------------------------------------------
// The walk

Result<SupplyBreakdown> compute_qv_supply_breakdown(const StateDb& db) {
  Walk w;

  // 1. Account balances.
  w.begin();
  auto balances = TESMIR_TRY(iter_account_balances(db));
  for (const auto& [id, balance] : balances) w.saturating(balance);
  w.record("account_balances");

  // 2. Savings locks: the pledged and shared-yield amounts (the shard bytes are a work weight).
  w.begin();
  for (const auto& [id, balance] : balances) {
    auto a = TESMIR_TRY(db.get_account(id));
    if (a && a->savings_lock)
      w.saturating(saturating_add(a->savings_lock->mint_authority_pledged_velkins,
                                  a->savings_lock->shared_yield_velkins));
  }
  w.record("savings_locks");

  // 3. Time locks whose status still holds value.
  w.begin();
  auto locks = TESMIR_TRY(state::iter_all_timelocks(db));
  for (const auto& l : locks)
    if (!records::is_terminal(l.status)) w.saturating(l.amount);
  w.record("timelocks_non_terminal");

  // 4. Active grants.
  w.begin();
  TESMIR_TRY(lenient_tree(db, Tree::grants, records::decode_grant_record, [&](const records::GrantRecord& g) {
        if (g.status == records::GrantStatus::Active) w.saturating(g.remaining_qv);
      }));
  w.record("grants_active_pool");

  // 5. Binding offer escrow still held.
  w.begin();
  TESMIR_TRY(lenient_tree(db, Tree::binding_offers, records::decode_binding_offer_record,
                          [&](const records::BindingOfferRecord& o) {
                            using S = records::type_b::OfferStatus;
                            if (o.status != S::Active && o.status != S::Accepted) return;
                            u128 held = o.escrow_velkins;
                            held = saturating_sub(held, o.settled_total);
                            held = saturating_sub(held, o.forfeited_total);
                            held = saturating_sub(held, o.refunded_total);
                            w.saturating(held);
                          }));
  w.record("type_b_offer_escrow");

  // 6. Bonds of active providers.
  w.begin();
  TESMIR_TRY(strict_tree(db, Tree::providers, binary(records::decode_provider_record),
                         [&](const records::ProviderRecord& p) {
                           if (is_active(p.status)) w.saturating(p.registration_bond);
                         }));
  w.record("provider_bonds");

  // 7. Claim bonds, whatever the claim's stage.
  w.begin();
  TESMIR_TRY(lenient_tree(db, Tree::claims, records::decode_claim_state, [&](const records::ClaimState& c) {
        w.saturating(saturating_add(c.commit_bond, c.challenge_bond));
      }));
  w.record("claim_bonds");

  // 8. Deposits bypass the supply entirely.
  w.begin();
  w.record("deposits_bypass_only");

  // 9. Conditional escrow still locked.
  w.begin();
  auto conditionals = TESMIR_TRY(state::iter_all_conditionals(db));
  for (const auto& c : conditionals) {
    using S = records::ConditionalStatus;
    if (c.status == S::Pending || c.status == S::PartiallyReleased)
      w.saturating(saturating_sub(u128{c.amount_velkins}, u128{c.released_velkins}));
  }
  w.record("conditional_escrow");

  // 10. Friendly-loan collateral: active loans, then loans awaiting acceptance.
  w.begin();
  for (std::string_view wanted : {std::string_view("Active"), std::string_view("PendingAcceptance")}) {
    TESMIR_TRY(strict_tree(
        db, Tree::friendly_loans,
        [](ByteView, ByteView v) -> Result<records::FriendlyLoanRecord> {
          auto l = records::decode_friendly_loan_record_json(v);
          if (!l) return fail(records::serialization_error(l.error()));
          return std::move(*l);
        },
        [&](const records::FriendlyLoanRecord& l) {
          if (l.status == wanted) w.saturating(l.escrow_velkins);
        }));
  }
  w.record("friendly_loan_collateral");

  // 11. Loan escrow deposits awaiting settlement.
  w.begin();
  {
    std::optional<TesmirError> bad;
    auto r = db.scan_prefix(Tree::escrow_deposits, {}, [&](ByteView k, ByteView v) {
      auto a = loan_escrow_amount(k, v);
      if (!a) {
        bad.emplace(std::move(a.error()));
        return false;
      }
      w.saturating(*a);
      return true;
    });
    if (bad) return fail(std::move(*bad));
    if (!r) return fail(storage("escrow_deposits iterator error in conservation sum (bucket 12): " + store_text(r.error())));
  }
  w.record("loan_escrow_pending");

  // 12. Bonds of active verifiers.
  w.begin();
  TESMIR_TRY(strict_tree(db, Tree::verifier_registry, binary(records::decode_verifier_record),
                         [&](const records::VerifierRecord& v) {
                           if (records::is_active(v)) w.saturating(v.bond_amount_qv);
                         }));
  w.record("verifier_bonds");

  // 13. Agent loans not yet returned.
  w.begin();
  TESMIR_TRY(strict_tree(db, Tree::agent_loans, binary(records::decode_agent_loan_record),
                         [&](const records::AgentLoanRecord& l) {
                           if (l.returned_at == 0) w.saturating(l.loan_amount_velkins);
                         }));
  w.record("agent_loans_outstanding");

  // 14. Value entombed in live relics that name the account that paid for it. A relic that
  // left Live while still Backed holds value no bucket accounts for: the walk refuses.
  w.begin();
  {
    std::optional<TesmirError> bad;
    TESMIR_TRY(db.scan_prefix(Tree::relics, {}, [&](ByteView, ByteView v) {
      auto rel = records::RelicRecord::deserialize(v);
      if (!rel || !is_backed(rel->backing)) return true;
      const u128 entombed = std::get<relic_backing::Backed>(rel->backing).entombed_velkins;
      if (!std::holds_alternative<records::relic_status::Live>(rel->status)) {
        bad.emplace(TesmirError::RelicTerminalStillBacked(ErrorText(rel->relic_id), entombed));
        return false;
      }
      if (rel->funder) w.saturating(entombed);
      return true;
    }));
    if (bad) return fail(std::move(*bad));
  }
  w.record("relic_backing_live");

  // 15 to 18. Parked values, pending receive offers and the eternal residual.
  w.begin();
  auto stranded = TESMIR_TRY(sum_relic_stranded(db));
  w.saturating(stranded);
  w.record("relic_stranded_legacy");
  w.begin();
  auto lapsed = TESMIR_TRY(sum_inheritance_lapsed(db));
  w.saturating(lapsed);
  w.record("inheritance_lapsed");
  w.begin();
  w.saturating(TESMIR_TRY(sum_pending_receive_offers(db)));
  w.record("pending_receive_offers");
  w.begin();
  auto residual = TESMIR_TRY(read_eternal_residual_balance(db));
  w.saturating(residual);
  w.record("eternal_residual");

  // 19. Faucet pools.
  w.begin();
  if (auto kept = db.kept_meta_decoding(records::kFaucetEngineKey)) {
    // The map as its last reader or writer left it, unchanged since (only the faucet store
    // keeps a decoding of this key, and it keeps a records::FaucetEngine).
    for (const auto& [id, f] : static_cast<const records::FaucetEngine*>(kept.get())->faucets)
      w.saturating(f.pool_balance_velkins);
  } else {
    auto raw = TESMIR_TRY(db.get_meta("faucet_engine"));
    if (raw) {
      auto pools = decode_faucet_engine_pools(*raw);
      if (!pools)
        return fail(TesmirError::Other(ErrorText("faucet_engine corrupt in conservation sum (bucket 19): " + pools.error())));
      for (const auto& [id, pool] : *pools) w.saturating(pool);
    }
  }
  w.record("faucet_group_pools");

  // 20. Credit facility collateral.
  w.begin();
  TESMIR_TRY(lenient_tree(db, Tree::credit_facilities, records::decode_credit_facility_record,
                          [&](const records::CreditFacilityRecord& f) { w.saturating(f.qv_collateral_velkins); }));
  w.record("credit_facility_collateral");

  // 21, 22. Storage lease and commitment escrow.
  struct EscrowTree {
    Tree tree;
    std::string_view label;
    std::string_view store_error;
    std::string_view operation;
    Result<u128> (*read)(ByteView);
  };
  for (const EscrowTree& e :
       {EscrowTree{Tree::storage_leases, "storage_lease_escrow", "storage_leases iterator error in conservation sum (bucket 21): ",
                   "storage lease escrow sum (bucket 21)", read_lease_escrow},
        EscrowTree{Tree::storage_commitments, "storage_commitment_escrow",
                   "storage_commitments iterator error in conservation sum (bucket 21b): ",
                   "storage commitment escrow sum (bucket 21b)", read_commitment_escrow}}) {
    w.begin();
    std::optional<TesmirError> bad;
    auto r = db.scan_prefix(e.tree, {}, [&](ByteView, ByteView v) {
      auto a = e.read(v);
      if (a) {
        if (auto c = w.checked(*a, e.operation); !c) a = fail(c.error());
      }
      if (!a) {
        bad.emplace(std::move(a.error()));
        return false;
      }
      return true;
    });
    if (bad) return fail(std::move(*bad));
    if (!r) return fail(storage(std::string(e.store_error) + store_text(r.error())));
    w.record(e.label);
  }

  // 23. Type-K sends in suspense.
  w.begin();
  auto type_k = TESMIR_TRY(sum_type_k_pending(db));
  TESMIR_TRY(w.checked(type_k, "type_k_suspense aggregate (bucket 22)"));
  w.record("type_k_suspense");

  // 24. Node-reward enrolment bonds; a listing that fails counts nothing.
  w.begin();
  if (auto operators = list_enrolled_operators(db)) {
    for (const AccountId& op : *operators) {
      auto bond = db.get_meta("enrollment_bond:" + op.to_b58());
      if (bond && *bond && (*bond)->size() == 16) w.saturating(read_le128(**bond));
    }
  }
  w.record("enrollment_bonds");

  // 25, 26. Pending rewards and Commons proposal bonds.
  w.begin();
  auto rewards = TESMIR_TRY(sum_pending_rewards(db));
  TESMIR_TRY(w.checked(rewards, "pending_rewards sum (bucket 23b)"));
  w.record("pending_rewards");
  w.begin();
  auto commons = TESMIR_TRY(sum_commons_proposal_bonds(db));
  TESMIR_TRY(w.checked(commons, "Commons proposal bond supply"));
  w.record("commons_proposal_bonds");

  // 27. Storage stake.
  w.begin();
  w.saturating(TESMIR_TRY(sum_le128_values(db, "storage_stake:")));
  w.record("storage_stake");

  // 28. Open contracts: both parties post collateral and settlement bond.
  w.begin();
  for (const auto& [k, v] : TESMIR_TRY(db.scan_prefix_collect(Tree::meta, bytes_of("contract:")))) {
    auto c = records::decode_contract_record_json(ByteView(v));
    if (!c)
      return fail(TesmirError::Other(ErrorText("contract record " + utf8_lossy(k) +
                                               " corrupt in conservation sum (bucket 27): " + c.error().to_string())));
    const u128 each = saturating_add(c->collateral_each, c->settlement_bond_each);
    TESMIR_TRY(w.checked(saturating_add(each, each), "open contract escrow sum (bucket 27)"));
  }
  w.record("open_contract_escrow");

  // 29, 30. Scheduled promises and the shielded pool.
  w.begin();
  w.saturating(TESMIR_TRY(sum_scheduled_promise_held(db)));
  w.record("scheduled_promise_held");
  w.begin();
  w.saturating(TESMIR_TRY(sum_le128_values(db, "shielded_pool:")));
  w.record("shielded_pool_total");

  // 31 to 62. Reserve buckets: exactly 16-byte values, anything else fails the walk.
  static const std::array<std::string, 32> reserve_labels = [] {
    std::array<std::string, 32> l;
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = "reserve_" + std::to_string(i + 1);
    return l;
  }();
  for (const std::string& label : reserve_labels) {
    w.begin();
    const std::string prefix = label + ":";
    const std::string operation = "conservation bucket " + label + " reserve sum";
    std::optional<TesmirError> bad;
    auto r = db.scan_prefix(Tree::meta, bytes_of(prefix), [&](ByteView, ByteView v) {
      if (v.size() != 16) {
        bad.emplace(storage("conservation bucket " + label + " has a reserve value of " + std::to_string(v.size()) +
                            " bytes; expected 16"));
        return false;
      }
      if (auto c = w.checked(read_le128(v), operation); !c) {
        bad.emplace(c.error());
        return false;
      }
      return true;
    });
    if (bad) return fail(std::move(*bad));
    if (!r) return fail(storage("cannot read conservation bucket " + label + ": " + store_text(r.error())));
    w.record(label);
  }

  return w.finish();
}

std::string supply_breakdown_summary(const SupplyBreakdown& b) {
  std::vector<SupplyBucket> kept;
  for (const auto& bucket : b.buckets)
    if (bucket.amount != 0) kept.push_back(bucket);
  if (kept.empty()) return "total=" + dec(b.total) + " (every bucket empty)";
  std::stable_sort(kept.begin(), kept.end(), [](const SupplyBucket& x, const SupplyBucket& y) { return x.amount > y.amount; });
  std::string out = "total=" + dec(b.total) + " [";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ", ";
    out += std::string(kept[i].label) + "=" + dec(kept[i].amount);
  }
  out += "]";
  return out;
}

}  // namespace tesmir::state
