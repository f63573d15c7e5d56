// The ends of a relic and the records around it: melting (the holder takes the entombed
// value back), expiry (the sweep pays it to the holder or the funder), revocation by an
// accredited custodian a year after it is armed, keepers' vows, and the class-label registry.
// A relic leaves Live only together with its backing: the same action or sweep step that
// marks it Melted or Expired pays out what it carried and compacts it to an Unbacked stub,
// and a relic whose value cannot be paid stays Live, so the supply keeps counting it.
#include <fmt/core.h>

#include <algorithm>

#include "core/actions/relics.hpp"
#include "core/actions/verifiers.hpp"
#include "core/json/codec.hpp"
#include "core/transaction.hpp"
#include "core/utf8.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/attestations.hpp"
#include "state/engine/figures.hpp"
#include "state/engine/log.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/relics/family.hpp"
#include "state/families/relics/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/governance/governance.hpp"
#include "state/families/relics/common.hpp"
#include "state/families/relics/mint.hpp"
#include "state/records/account.hpp"
#include "state/records/relics/relic_sale.hpp"
#include "state/records/relics/relic_vow.hpp"
#include "state/stores/parked.hpp"
#include "state/stores/relics/relics.hpp"
#include "state/families/verifiers/verifiers.hpp"

namespace tesmir::engine {

namespace {

Result<std::optional<records::ArmedRevocation>> armed_revocation(const state::StateDb& db, const Bytes32& relic_id) {
  auto raw = TESMIR_TRY(db.get_meta(records::relic_revocation_armed_key(relic_id)));
  if (!raw) return std::optional<records::ArmedRevocation>{};
  return records::ArmedRevocation::decode(*raw);
}

// ---------------------------------------------------------------------------------------
// Melting

Result<void> apply_relic_melt(const VerbCtx& c, const RelicMelt& a) {
  TESMIR_TRY(relic_signer_gate(c));
  records::RelicRecord relic = TESMIR_TRY(c.view.read<&get_live_relic>(a.relic_id));
  TESMIR_TRY(c.view.read<&check_relic_unencumbered>(relic));
  if (relic.holder != sender_text(c)) return fail(TesmirError::RelicMeltNotHolder());
  if (relic.sealed) return fail(TesmirError::RelicSealed());
  const auto* backed = std::get_if<relic_backing::Backed>(&relic.backing);
  if (!backed) return fail(TesmirError::RelicMeltNotBacked());
  if (TESMIR_TRY(relic_offer_pending(c, a.relic_id))) return fail(TesmirError::RelicMeltTransferPending());
  if (auto armed = TESMIR_TRY(c.view.read<&armed_revocation>(a.relic_id)))
    return fail(TesmirError::RelicMeltRevocationArmed(armed->effective_epoch()));
  const std::uint64_t now = as_record_time(c.site.chain_time);
  TESMIR_TRY(c.staging.write_now<&state::melt_relic_status>(a.relic_id, now));
  // Backing that no account paid for is not paid out to anyone.
  if (relic.funder)
    c.sender.balance = TESMIR_TRY(credited(c.sender.balance, backed->entombed_velkins, "relic melt holder credit"));
  TESMIR_TRY(c.staging.write_now<&state::compact_relic>(a.relic_id, now, true));
  log_relic_event("RelicMelt processed", "relic_id", a.relic_id);
  return {};
}

// ---------------------------------------------------------------------------------------
// Expiry, before each transaction's actions

// The account a text names, when it decodes and value credited to it could leave again: the
// stored record, or the one a credit opens for an id that has none.
Result<std::optional<records::Account>> ensure_payee_account(const state::StateDb& db, std::string_view text) {
  auto id = AccountId::from_b58(text);
  if (!id) return std::optional<records::Account>{};
  auto stored = TESMIR_TRY(db.get_account(*id));
  if (!stored) return std::optional<records::Account>(account_opened_by_receipt(*id));
  if (is_unreleasable(*stored)) return std::optional<records::Account>{};
  return stored;
}

// The expiry entry of a relic whose payee and funder can both not be credited leaves the
// index until one of those accounts is written (re-keyed to a key that can release) or the
// relic itself is written; no transaction before that could expire it.
Result<void> park_expiry(const SweepHandle& s, state::ByteView entry, const records::RelicRecord& relic) {
  if (!s.park_blocked_records()) return {};
  std::vector<Bytes> blockers;
  const std::string& chosen = relic.expiry_payee == ExpiryPayee::Gift ? relic.holder : *relic.funder;
  for (const std::string* text : {&chosen, &*relic.funder})
    if (auto id = AccountId::from_b58(*text)) blockers.push_back(state::account_blocker(*id));
  return s.write_now<&state::park_due_entry>(state::Tree::relic_expiry_index, entry, blockers, std::nullopt);
}

Result<void> expire_relic(const SweepArgs& args, const Bytes& entry, const Bytes32& id, std::uint64_t now) {
  const state::StateDb& db = args.sweep.view();
  args.sweep.count_records_read();
  auto relic = TESMIR_TRY(state::get_relic(db, id));
  if (!relic || !relic_is_live(*relic)) return {};
  std::optional<records::Account> payee;
  u128 amount = 0;
  const auto* backed = std::get_if<relic_backing::Backed>(&relic->backing);
  if (backed && relic->funder) {
    // The recorded payee first; the funder when that one cannot be credited.
    const std::string& chosen = relic->expiry_payee == ExpiryPayee::Gift ? relic->holder : *relic->funder;
    payee = TESMIR_TRY(ensure_payee_account(db, chosen));
    if (!payee && chosen != *relic->funder) payee = TESMIR_TRY(ensure_payee_account(db, *relic->funder));
    if (!payee) {
      if (args.sweep.first_notice("relic expiry skipped " + hex(id)))
        logger::warn("{}relic expiry skipped: recorded funder address does not decode; relic left Live so the entombed "
                     "velkins stay counted relic_id={} funder={}",
                     kLogTarget, hex(id), *relic->funder);
      return park_expiry(args.sweep, entry, *relic);
    }
    amount = backed->entombed_velkins;
  }
  if (!TESMIR_TRY(args.sweep.write_now<&state::expire_relic_status>(id, now))) return {};
  if (payee) {
    payee->balance = TESMIR_TRY(credited(payee->balance, amount, "relic expiry payee credit"));
    TESMIR_TRY(args.sweep.put_account_now(*payee));
  }
  return args.sweep.write_now<&state::compact_relic>(id, now, false);
}

// Walks the expiry index from its first key and stops at the first relic not yet due (one
// whose expiry is at or after the chain clock), so only what is due is read.
Result<void> sweep_relic_expiries(const SweepArgs& args) {
  const state::StateDb& db = args.sweep.view();
  const i128 now = args.chain_now;
  std::vector<Bytes> never;  // entries of relics that never expire
  std::vector<std::pair<Bytes, Bytes32>> due;
  // From the floor: the markers of the expiries settled or parked below it are never stepped over.
  const std::uint64_t floor = TESMIR_TRY(state::due_floor(db, state::Tree::relic_expiry_index, {}));
  // Every entry is filed at or after the floor: a floor not yet due (above 0, so no entry of a
  // relic that never expires waits either) says there is nothing to read, without a seek.
  if (floor > 0 && static_cast<i128>(floor) >= now) return {};
  Bytes from(8);
  for (int i = 7, v = 0; i >= 0; --i, ++v) from[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(floor >> (8 * v));
  std::optional<std::uint64_t> first;
  TESMIR_TRY(db.scan_from(state::Tree::relic_expiry_index, from, [&](state::ByteView k, state::ByteView) {
    if (k.size() != 40) return true;
    const std::uint64_t at = be_u64(k.first(8));
    if (!first) first = at;
    if (at == 0) {
      never.emplace_back(k.begin(), k.end());
      return true;
    }
    if (static_cast<i128>(at) >= now) return false;
    Bytes32 id{};
    std::copy(k.begin() + 8, k.end(), id.begin());
    due.emplace_back(Bytes(k.begin(), k.end()), id);
    return true;
  }));
  TESMIR_TRY(args.sweep.write_now<&state::raise_due_floor>(state::Tree::relic_expiry_index, state::ByteView{}, first));
  for (const Bytes& k : never) TESMIR_TRY(args.sweep.write_now<&state::remove_relic_expiry_entry>(state::ByteView(k)));
  for (const auto& [k, id] : due) TESMIR_TRY(expire_relic(args, k, id, as_record_time(args.chain_now)));
  return {};
}

// ---------------------------------------------------------------------------------------
// Revocation

Result<void> apply_relic_revoke(const VerbCtx& c, const RelicRevoke& a) {
  if (a.successor) return fail(TesmirError::RelicRevokeSuccessorNotRuled(ErrorText(a.successor->to_b58())));
  TESMIR_TRY(relic_signer_gate(c));
  records::RelicRecord relic = TESMIR_TRY(c.view.read<&get_live_relic>(a.relic_id));
  if (!relic.revocable) return fail(TesmirError::RelicNotRevocable());
  const std::string me = sender_text(c);
  const bool literal = c.figures && c.figures->sweep_full_walks;
  if (!literal) TESMIR_TRY(ensure_scoped_attestation_indexes_built(c.staging));
  const AuthorityAnswer answer = TESMIR_TRY(
      c.view.read<&is_attested_for_scope>(c.sender.account_id, AccreditationScope::Custody, c.site.chain_time,
                                          literal ? state::ScopedRead::Literal : state::ScopedRead::Indexed));
  if (answer.kind != AuthorityAnswerKind::Satisfied)
    return fail(TesmirError::RelicRevokeNotAccredited(ErrorText(me), ErrorText(authority_answer_name(answer.kind))));
  if (relic.holder == me)
    return fail(TesmirError::RelicRevokeNotAccredited(
        ErrorText(me), engine::refusal_message<engine::RelicsText::CallerAlreadyHolder>()));
  TESMIR_TRY(c.view.read<&check_relic_unencumbered>(relic));
  if (TESMIR_TRY(relic_offer_pending(c, a.relic_id))) return fail(TesmirError::RelicRevokeTransferPending());
  if (std::ranges::all_of(a.reason_hash, [](std::uint8_t b) { return b == 0; }))
    return fail(TesmirError::RelicRevokeNoReason());
  const std::uint64_t today = TESMIR_TRY(c.view.read<&relic_epoch_day>(c.site.chain_time));
  const std::string key = records::relic_revocation_armed_key(a.relic_id);
  const auto armed = TESMIR_TRY(c.view.read<&armed_revocation>(a.relic_id));
  if (!armed) {
    const records::ArmedRevocation arm{today, a.reason_hash};
    TESMIR_TRY(c.staging.put_meta_bytes_now(key, arm.encode()));
    logger::info("{}RelicRevoke armed — custody unchanged relic_id={} armed_epoch={} effective_epoch={}", kLogTarget,
                 hex(a.relic_id), today, arm.effective_epoch());
    return {};
  }
  if (armed->reason_hash != a.reason_hash) return fail(TesmirError::RelicRevokeReasonMismatch());
  if (today < armed->effective_epoch())
    return fail(TesmirError::RelicRevokeTooSoon(armed->armed_epoch, armed->effective_epoch(), today));
  const std::string former = relic.holder;
  relic.holder = me;
  TESMIR_TRY(c.staging.write_now<&state::put_relic>(relic));
  // The former holder's entry goes: it would otherwise list the relic under that account.
  if (!former.empty() && former != me)
    TESMIR_TRY(c.staging.write_now<&state::unindex_relic_holder>(former, a.relic_id));
  TESMIR_TRY(c.staging.put_meta_bytes_now(key, Bytes{}));
  logger::info("{}RelicRevoke executed — custody moved to accredited verifier, awaiting 135/136 placement relic_id={} "
               "armed_epoch={} current_epoch={} verifier={}",
               kLogTarget, hex(a.relic_id), armed->armed_epoch, today, me);
  return {};
}

// ---------------------------------------------------------------------------------------
// Keepers' vows

Result<Bytes32> resolve_vow_terms_v1(const state::StateDb& db) {
  auto raw = TESMIR_TRY(db.get_meta("vow_terms_v1"));
  const auto blank = [](std::span<const std::uint8_t> b) {
    return std::ranges::all_of(b, [](std::uint8_t ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); });
  };
  if (!raw || !utf8::is_valid(*raw) || blank(*raw)) return fail(TesmirError::RelicPromiseKeeperVowTermsUnresolvable(1));
  return crypto::blake3(*raw);
}

Result<bool> vow_active(const state::StateDb& db, Timestamp now) {
  auto raw = TESMIR_TRY(db.get_meta("relic_promise_keeper_vow_activation_ts"));
  if (!raw) return false;
  auto v = json::parse(meta_text(*raw));
  if (!v) return false;
  if (v->is_i64()) return v->as_i64() <= now;
  if (v->is_u64()) return v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX) && static_cast<Timestamp>(v->as_u64()) <= now;
  return false;
}

std::string vow_state_text(const records::VowStatus& s) {
  if (const auto* r = std::get_if<records::vow_status::Released>(&s)) return "released at " + std::to_string(r->released_at);
  return "standing";
}

Result<void> apply_relic_promise_keeper_vow(const VerbCtx& c, const RelicPromiseKeeperVow& a) {
  if (a.ext && !a.ext->empty()) return fail(TesmirError::RelicPromiseKeeperVowOpaqueForbidden(a.ext->size()));
  if (a.terms_version != 1) return fail(TesmirError::RelicPromiseKeeperVowTermsUnknown(a.terms_version));
  if (!TESMIR_TRY(c.view.read<&vow_active>(c.site.chain_time)))
    return fail(TesmirError::FeatureNotActive(engine::refusal_message<engine::RelicsText::V2RelicPromiseKeeperVow>()));
  if (a.keeper != c.sender.account_id) return fail(TesmirError::RelicPromiseKeeperVowSenderNotKeeper());
  const Bytes32 digest = TESMIR_TRY(c.view.read<&resolve_vow_terms_v1>());
  auto relic = TESMIR_TRY(c.view.read<&state::get_relic>(a.relic_id));
  auto vow = TESMIR_TRY(c.view.read<&state::get_relic_vow>(a.relic_id, a.keeper));
  const std::string keeper = a.keeper.to_b58();
  if (a.act == VowAct::Undertake) {
    if (!relic)
      return fail(TesmirError::RelicPromiseKeeperVowRelicUnavailable(
          ErrorText(hex(a.relic_id)), engine::refusal_message<engine::RelicsText::RelicNotMintedHere>()));
    if (!relic_is_live(*relic))
      return fail(TesmirError::RelicPromiseKeeperVowRelicUnavailable(
          ErrorText(hex(a.relic_id)),
          engine::refusal_message<engine::RelicsText::RelicNotLive>(records::relic_status_debug(relic->status))));
    if (vow)
      return fail(TesmirError::RelicPromiseKeeperVowAlreadyRecorded(ErrorText(hex(a.relic_id)), ErrorText(keeper),
                                                                    ErrorText(vow_state_text(vow->status))));
    const records::RelicVowRecord rec{a.vow_id, a.relic_id, a.keeper, 1, digest, c.site.chain_time,
                                      records::vow_status::Standing{}};
    TESMIR_TRY(c.staging.write_now<&state::put_relic_vow>(rec));
    logger::info("{}promise keeper: vow undertaken relic={} keeper={} vow={}", kLogTarget, hex(a.relic_id), keeper,
                 hex(a.vow_id));
    return {};
  }
  if (!vow)
    return fail(TesmirError::RelicPromiseKeeperVowNoStandingVow(
        ErrorText(hex(a.relic_id)), ErrorText(keeper), engine::refusal_message<engine::RelicsText::NoVowOnKey>()));
  if (const auto* r = std::get_if<records::vow_status::Released>(&vow->status))
    return fail(TesmirError::RelicPromiseKeeperVowNoStandingVow(
        ErrorText(hex(a.relic_id)), ErrorText(keeper),
        engine::refusal_message<engine::RelicsText::VowAlreadyReleased>(std::to_string(r->released_at))));
  vow->status = records::vow_status::Released{a.vow_id, c.site.chain_time};
  TESMIR_TRY(c.staging.write_now<&state::put_relic_vow>(*vow));
  logger::info("{}promise keeper: vow released relic={} keeper={} release={}", kLogTarget, hex(a.relic_id), keeper,
               hex(a.vow_id));
  return {};
}

// ---------------------------------------------------------------------------------------
// The class-label registry

Result<void> apply_governance_relic_denomination_set(const VerbCtx& c, const GovernanceRelicDenominationSet& a) {
  TESMIR_TRY(c.view.read<&check_governance_authority>(c.sender, c.tx, c.tx.timestamp, c.site.chain_now));
  if (a.denomination.empty() || !relic_denomination_charset_ok(a.denomination))
    return fail(TesmirError::RelicDenominationRegistryCharset(ErrorText(a.denomination)));
  if (a.denomination.size() > kRelicDenominationMaxBytes)
    return fail(TesmirError::PersistedFieldTooLong("denomination", kRelicDenominationMaxBytes, a.denomination.size()));
  std::vector<std::string> labels = TESMIR_TRY(c.view.read<&relic_denomination_registry_to_rewrite>());
  if (a.allowed) {
    if (std::ranges::find(labels, a.denomination) == labels.end()) labels.push_back(a.denomination);
  } else {
    std::erase(labels, a.denomination);
    if (labels.empty()) return fail(TesmirError::RelicDenominationRegistryEmpty());
  }
  std::ranges::sort(labels);
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  const std::string text = json::encode(labels);
  TESMIR_TRY(c.staging.put_meta_now("relic_denominations", text));
  logger::info("{}governance: relic denomination registry updated denomination={} allowed={} entries={}", kLogTarget,
               a.denomination, a.allowed, labels.size());
  return {};
}

}  // namespace

VerbRows relic_lifecycle_bindings() {
  static const VerbBinding rows[] = {
      bind<RelicMelt, apply_relic_melt>(),
      bind<RelicRevoke, apply_relic_revoke>(),
      bind<GovernanceRelicDenominationSet, apply_governance_relic_denomination_set>(),
      bind<RelicPromiseKeeperVow, apply_relic_promise_keeper_vow>(),
  };
  return rows;
}

SweepRows relic_sweeps() {
  static const SweepFill rows[] = {{"relic_expiry", &sweep_relic_expiries}};
  return rows;
}

}  // namespace tesmir::engine
