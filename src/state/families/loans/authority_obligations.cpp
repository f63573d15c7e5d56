// Tiered authority grants and the edits of a loan seen as a claim that changes hands. A
// grant's limits are recorded here and enforced elsewhere; a revocation only starts its
// notice. The obligation verbs move no value: a transfer records a price it never settles,
// a retirement closes the debt only at the borrower's word and never while the loan is in
// good standing, and a Restricted obligation changes hands only when no condition the
// lender set is left unevaluated.
#include <fmt/core.h>

#include "core/actions/loans.hpp"
#include "core/actions/shared.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/db_trees.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/loans/family.hpp"
#include "state/families/loans/loan_helpers.hpp"
#include "state/families/loans/texts.hpp"
#include "state/engine/services.hpp"
#include "state/families/loans/common.hpp"
#include "state/pool_accounts.hpp"
#include "state/stores/loans/friendly_loans.hpp"
#include "state/stores/loans/loan_records.hpp"
#include "state/stores/raw_values.hpp"

namespace tesmir::engine {

namespace {

// Checks and records authority grants and their revocation notices, and edits stored loan
// documents for transfer, tranching, retirement, transfer flag and visibility. The loan verbs that
// edit share one path: open_obligation loads the document and ties the acting wallet to the
// sender, the verb then compares that wallet with the role it needs, and the edited document is
// stored whole. Loans that is_v1_loan recognises meet extra refusals on the way. The checks come
// before the document is edited, so a refused action stores nothing. The table at the end binds
// each action type to its function.
constexpr std::uint64_t kMaxCoverageBp = 1'000'000;
// In basis points 10'000 is the whole, so an investable share stops at 100%, while the coverage
// limit above reaches 1'000'000, or 100 times.
constexpr std::uint64_t kMaxInvestableBp = 10'000;
// This limit and the next count bytes, not characters, so text outside ASCII reaches them sooner.
constexpr std::size_t kMaxMemoBytes = 256;
constexpr std::size_t kMaxRevokeReasonBytes = 512;
// 30 days in seconds, used when a stored grant carries no notice period of its own.
constexpr std::uint64_t kDefaultNoticeSecs = 2'592'000;

// ---- authority grants

// The first Active Tier 1 grant held by `grantee` that may sub-grant, in key order.
Result<std::optional<AuthorityGrantView>> subgranting_tier1(const state::StateDb& db, std::string_view grantee) {
  std::optional<AuthorityGrantView> found;
  // Returning true goes on to the next row and false ends the scan. Rows that are not JSON objects
  // are passed over, so one of them cannot block every Tier 2 grant.
  TESMIR_TRY(db.scan_prefix(state::Tree::authority_grants, {}, [&](state::ByteView, state::ByteView v) {
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    if (!parsed || !parsed->is_object()) return true;
    AuthorityGrantView g = view_authority_grant(std::move(*parsed));
    // A grant in PendingRevocation does not match, so its holder can no longer rely on it for new
    // sub-grants as soon as notice is given, even before the notice runs out.
    if (g.grantee_wallet == grantee && g.status == "Active" && g.authority_type == "Tier1" && g.can_subgrant) {
      found = std::move(g);
      return false;
    }
    return true;
  }));
  return found;
}

// Both helpers write an explicit null for an absent value, so the member is present in the record
// either way.
json::Value optional_u64(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// A Tier 1 grant rests on who the sender is, a Tier 2 grant on a Tier 1 grant that the sender
// already holds. The absolute caps apply to both.
Result<void> apply_authority_grant(const VerbCtx& c, const AuthorityGrantAction& a) {
  const std::string me = c.sender.account_id.to_b58();
  const bool tier1 = a.authority_type == AuthorityType::Tier1;
  if (tier1) {
    const auto bond = TESMIR_TRY(c.view.read<&seat_wallet>("qvgc_bond_wallet"));
    // An unset bond wallet refuses everyone: with no seat on record, nobody can issue a Tier 1
    // grant.
    if (!bond || *bond != me) return fail(refuse<LoansText::TypeATier1RequiresBond>());
  } else {
    // Only the first matching grant counts. A sender who holds several is measured against that
    // one, even if a later one has wider limits.
    const auto grantor = TESMIR_TRY(c.view.read<&subgranting_tier1>(me));
    if (!grantor) return fail(refuse<LoansText::TypeATier2RequiresTier1>());
    // An absent limit on the grantor's side counts as zero, so it permits only a zero request and
    // is never read as unlimited.
    const std::uint64_t coverage = grantor->max_coverage_ratio_bp.value_or(0);
    const std::uint64_t invest = grantor->max_investable_bp.value_or(0);
    const auto s = [](std::uint64_t v) { return std::to_string(v); };
    // Equal values pass. With a grantor at 20'000 coverage and 5'000 investable, a request for
    // 20'000 and 5'000 is accepted, while 5'001 investable is refused. The order of these four
    // tests decides which refusal the sender sees when several limits are exceeded.
    if (a.subgrant_max_coverage_bp > coverage)
      return fail(refuse<LoansText::TypeASubgrantCoverage>(s(a.subgrant_max_coverage_bp), s(coverage)));
    if (a.subgrant_max_invest_bp > invest)
      return fail(refuse<LoansText::TypeASubgrantInvest>(s(a.subgrant_max_invest_bp), s(invest)));
    if (a.max_coverage_ratio_bp > coverage)
      return fail(refuse<LoansText::TypeACoverageExceedsGrantor>(s(a.max_coverage_ratio_bp), s(coverage)));
    if (a.max_investable_bp > invest)
      return fail(refuse<LoansText::TypeAInvestExceedsGrantor>(s(a.max_investable_bp), s(invest)));
  }
  // For a Tier 1 grant these are the only bounds on the two main limits, as the comparison with a
  // grantor's limits is skipped.
  if (a.max_coverage_ratio_bp > kMaxCoverageBp) return fail(refuse<LoansText::TypeACoverageMax>());
  if (a.max_investable_bp > kMaxInvestableBp) return fail(refuse<LoansText::TypeAInvestMax>());
  if (a.memo && a.memo->size() > kMaxMemoBytes) return fail(refuse<LoansText::TypeAMemoLength>());

  const std::string tier = tier1 ? "Tier1" : "Tier2";
  json::Object g;
  g.set("grantor_wallet", json::Value(me));
  g.set("grantee_wallet", json::Value(a.grantee_wallet.to_b58()));
  g.set("authority_type", json::Value(tier));
  g.set("max_coverage_ratio_bp", json::Value(a.max_coverage_ratio_bp));
  g.set("max_investable_bp", json::Value(a.max_investable_bp));
  g.set("max_obligations_qv", json::Value(a.max_obligations_qv));
  g.set("can_subgrant", json::Value(a.can_subgrant));
  g.set("subgrant_max_coverage_bp", json::Value(a.subgrant_max_coverage_bp));
  g.set("subgrant_max_invest_bp", json::Value(a.subgrant_max_invest_bp));
  g.set("effective_from", json::Value(a.effective_from));
  g.set("effective_until", optional_u64(a.effective_until));
  g.set("revocation_notice_seconds", json::Value(a.revocation_notice_seconds));
  g.set("status", json::Value(std::string("Active")));
  g.set("created_at", json::Value(as_record_time(c.site.chain_time)));
  g.set("memo", optional_text(a.memo));
  // The same transaction id is the key of the row below. A revocation names its grant by that id,
  // so the two must stay equal.
  g.set("grant_vertex_id", json::Value(hex(c.site.tx_id.bytes)));
  const Bytes bytes = records::loan_document_bytes(json::Value(std::move(g)));
  TESMIR_TRY(c.staging.write_now<&state::put_authority_grant>(c.site.tx_id.bytes, bytes));
  logger::info("{}[TYPE A] authority grant issued grantor={} grantee={} tier={} coverage_bp={}", kLogTarget, me,
               a.grantee_wallet.to_b58(), tier, a.max_coverage_ratio_bp);
  return {};
}

// Edits the stored grant in place of building a new one, so the limits and the other recorded
// members stay as they were.
Result<void> apply_authority_revoke(const VerbCtx& c, const AuthorityRevokeAction& a) {
  auto raw = TESMIR_TRY(c.view.read<&state::get_authority_grant>(a.grant_vertex_id.bytes));
  if (!raw) return fail(refuse<LoansText::TypeARevokeNotFound>());
  auto parsed = records::parse_loan_document(*raw);
  // A row that exists but cannot be parsed is a serialization error, kept apart from the refusal
  // for a grant that is not found.
  if (!parsed) return fail(TesmirError::SerializationError());
  AuthorityGrantView grant = view_authority_grant(std::move(*parsed));
  const std::string me = c.sender.account_id.to_b58();
  if (grant.grantor_wallet != me) return fail(refuse<LoansText::TypeARevokeGrantorOnly>());
  // A grant without a status becomes "unknown" here and is refused by the next test, with that
  // word in the message.
  const std::string stored = grant.status.value_or("unknown");
  // A repeated notice restarts the notice period from the new time.
  if (stored != "Active" && stored != "PendingRevocation") return fail(refuse<LoansText::TypeARevokeStatus>(stored));
  // A reason is required: 1 to 512 bytes pass, an empty one or 513 bytes do not.
  if (a.reason.empty() || a.reason.size() > kMaxRevokeReasonBytes) return fail(refuse<LoansText::TypeARevokeReason>());
  const std::uint64_t notice = grant.revocation_notice_seconds.value_or(kDefaultNoticeSecs);
  const std::uint64_t now = as_record_time(c.site.chain_time);
  // The sum stops at the largest 64-bit value. With now at 1'000'000 and the default notice the
  // result is 3'592'000. A huge stored notice would otherwise wrap round to a small number, and
  // the revocation would seem to be due already.
  const std::uint64_t executes_at =
      now > std::numeric_limits<std::uint64_t>::max() - notice ? std::numeric_limits<std::uint64_t>::max() : now + notice;
  // On a repeated notice these four members are overwritten, so the earlier time and reason are
  // not kept in the record.
  set_member(grant.doc, "status", json::Value(std::string("PendingRevocation")));
  set_member(grant.doc, "revocation_submitted_at", json::Value(now));
  set_member(grant.doc, "revocation_executes_at", json::Value(executes_at));
  set_member(grant.doc, "revocation_reason", json::Value(a.reason));
  const Bytes bytes = records::loan_document_bytes(grant.doc);
  TESMIR_TRY(c.staging.write_now<&state::put_authority_grant>(a.grant_vertex_id.bytes, bytes));
  // Used for the log line only; the stored grant is not given this placeholder.
  const std::string grantee = grant.grantee_wallet_present ? grant.grantee_wallet : "unknown";
  logger::info("{}[TYPE A] authority revocation notice issued ({}s notice) grantor={} grantee={} executes_at={}",
               kLogTarget, notice, me, grantee, executes_at);
  return {};
}

// ---- obligations

// The document of an obligation, with the acting account proved to be the sender.
Result<LoanDocumentView> open_obligation(const VerbCtx& c, const TxId& id, const AccountId& acting) {
  // The row is read and parsed before the sender is checked, so a missing obligation is reported
  // as not found whoever asks.
  auto raw = TESMIR_TRY(c.view.row(state::Tree::loans, id.bytes));
  if (!raw) return fail(refuse<LoansText::ObligationNotFound>());
  auto doc = records::parse_loan_document(*raw);
  if (!doc) return fail(TesmirError::SerializationError());
  // This proves only that the wallet named in the action is the sender's. Whether that wallet is
  // the owner, lender or borrower of the loan is left to each caller, which must compare it before
  // editing.
  if (acting != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());
  return view_loan_document(std::move(*doc));
}

// `current_owner` when a string (even empty), else `lender_wallet`, else empty.
std::string owner_text(const LoanDocumentView& loan) { return loan.current_owner.value_or(loan.lender_wallet); }

// Succeeds without effect for other loans. Callers place it after their role check, so a stranger
// to the loan is refused for the role first.
Result<void> v1_verb_refusal(const VerbCtx& c, const Bytes32& id, std::string_view verb, std::string_view reason) {
  if (TESMIR_TRY(c.view.read<&is_v1_loan>(id))) return fail(refuse<LoansText::LoanRulesVerbRefused>(verb, reason));
  return {};
}

// A Restricted obligation whose conditions reach beyond the unlock date is refused: the node
// has no reader for them, so a transfer could never be shown to meet them.
Result<void> check_transferable(const LoanDocumentView& loan, std::uint64_t now) {
  // Locked is refused without looking at any date, and a flag that is neither Locked nor
  // Restricted passes straight through.
  if (loan.transferable == LoanTransferFlag::Locked) return fail(refuse<LoansText::ObligationLocked>());
  if (loan.transferable != LoanTransferFlag::Restricted) return {};
  // The unlock second itself is allowed: with an unlock at 1'000, a transfer at 999 is refused and
  // one at 1'000 goes on to the next test.
  if (loan.governance_unlock_at && *loan.governance_unlock_at > now)
    return fail(refuse<LoansText::ObligationUnlockNotReached>());
  if (loan.conditions_beyond_unlock) return fail(refuse<LoansText::ObligationRestrictedUnevaluated>());
  return {};
}

Result<void> apply_obligation_transfer(const VerbCtx& c, const ObligationTransfer& a) {
  LoanDocumentView loan = TESMIR_TRY(open_obligation(c, a.obligation_id, a.signed_by));
  // The signer must be the present owner, so after a first transfer the original lender can no
  // longer transfer the claim.
  if (owner_text(loan) != a.signed_by.to_b58()) return fail(refuse<LoansText::ObligationTransferOwner>());
  if (TESMIR_TRY(c.view.read<&is_v1_loan>(a.obligation_id.bytes))) {
    // The action only records a price, so for these loans any price is refused. Naming a currency
    // is enough for the refusal, even with a consideration of zero.
    if (a.consideration_qv != 0 || a.consideration_currency) return fail(refuse<LoansText::LoanRulesTransferPrice>());
    const auto owner = loan.creditor();
    if (!owner) return fail(refuse<LoansText::LoanRulesNoOwner>());
    // The from wallet is a separate field of the action from the signer, so it is compared with
    // the creditor as well before it goes into the history.
    if (*owner != a.from_wallet.to_b58()) return fail(refuse<LoansText::LoanRulesFromNotOwner>());
    // The new owner needs an existing account that can release what it receives.
    auto to = TESMIR_TRY(c.view.stored_account(a.to_wallet));
    if (!to) return fail(refuse<LoansText::LoanRulesNewOwnerAccount>());
    if (state::is_unreleasable_destination(*to))
      return fail(refuse<LoansText::LoanRulesNewOwnerUnreleasable>(a.to_wallet.to_b58()));
  }
  const std::uint64_t now = as_record_time(c.site.chain_time);
  TESMIR_TRY(check_transferable(loan, now));
  json::Value& doc = loan.doc;
  // Only current_owner changes. lender_wallet keeps its value, so the flag and visibility verbs,
  // which compare with lender_wallet, still answer to the same lender after a transfer.
  set_member(doc, "current_owner", json::Value(a.to_wallet.to_b58()));
  json::Object entry;
  entry.set("from_wallet", json::Value(a.from_wallet.to_b58()));
  entry.set("to_wallet", json::Value(a.to_wallet.to_b58()));
  entry.set("consideration_qv", json::Value(a.consideration_qv));
  entry.set("consideration_currency", optional_text(a.consideration_currency));
  entry.set("transferred_at", json::Value(now));
  json::Array history;
  // The earlier entries are copied, extended and written back whole. A missing member, or one that
  // is not an array, starts a new list.
  if (const json::Value* h = doc.find("transfer_history"); h && h->is_array()) history = h->as_array();
  history.emplace_back(std::move(entry));
  set_member(doc, "transfer_history", json::Value(std::move(history)));
  TESMIR_TRY(store_loan(c, a.obligation_id.bytes, doc));
  logger::info("{}[OBLIGATION TRANSFER] ownership transferred obligation={} from={} to={}", kLogTarget,
               hex(a.obligation_id.bytes), a.from_wallet.to_b58(), a.to_wallet.to_b58());
  return {};
}

// Marks the loan and records a count, and no new obligation is written.
Result<void> apply_obligation_tranche(const VerbCtx& c, const ObligationTranche& a) {
  LoanDocumentView loan = TESMIR_TRY(open_obligation(c, a.parent_obligation_id, a.signed_by));
  if (owner_text(loan) != a.signed_by.to_b58()) return fail(refuse<LoansText::ObligationTrancheOwner>());
  TESMIR_TRY(v1_verb_refusal(c, a.parent_obligation_id.bytes, "ObligationTranche",
                             "it marks a loan tranched and creates no tranche claims"));
  // Both limits are read from the state on each call, so a changed parameter applies to the next
  // action without touching loans already marked.
  const std::uint32_t max =
      TESMIR_TRY(c.view.read<&state::friendly_loan_param32>("max_tranches_per_obligation", 1'000));
  const std::uint64_t min_face =
      TESMIR_TRY(c.view.read<&state::friendly_loan_param>("min_tranche_face_value_qv", 1'000));
  // Both limits are inclusive: with a maximum of 1'000 tranches, 1'000 pass and 1'001 do not, and
  // a face value equal to the minimum passes.
  if (a.tranche_count > max)
    return fail(refuse<LoansText::ObligationTrancheCount>(std::to_string(a.tranche_count), std::to_string(max)));
  if (a.face_value_per_tranche_qv < min_face)
    return fail(refuse<LoansText::ObligationTrancheFace>(std::to_string(a.face_value_per_tranche_qv), std::to_string(min_face)));
  set_member(loan.doc, "tranched", json::Value(true));
  // A second call replaces the count. The face value is checked and logged but is not a member of
  // the stored document.
  set_member(loan.doc, "tranche_count", json::Value(a.tranche_count));
  TESMIR_TRY(store_loan(c, a.parent_obligation_id.bytes, loan.doc));
  logger::info("{}[OBLIGATION TRANCHE] obligation split into tranches parent={} tranches={} face_qv={}", kLogTarget,
               hex(a.parent_obligation_id.bytes), a.tranche_count, a.face_value_per_tranche_qv);
  return {};
}

Result<void> apply_obligation_retire(const VerbCtx& c, const ObligationRetire& a) {
  LoanDocumentView loan = TESMIR_TRY(open_obligation(c, a.obligation_id, a.retiring_wallet));
  // The role here is the borrower, unlike transfer and tranche, which ask for the owner.
  if (loan.borrower_wallet != a.retiring_wallet.to_b58()) return fail(refuse<LoansText::ObligationRetireBorrower>());
  TESMIR_TRY(v1_verb_refusal(c, a.obligation_id.bytes, "ObligationRetire",
                             "it closes the debt without payment, at the borrower's word"));
  // The rescission status as stored: a loan whose principal sits in its escrow is not retired.
  if (loan.status_matches({"active", "reinstated", "accepted_pending_rescission"}))
    return fail(refuse<LoansText::ObligationRetireActive>());
  // Bounds a single request. The running total is capped separately below, so several requests may
  // together ask for more than the whole.
  if (a.retire_basis_points > 10'000) return fail(refuse<LoansText::ObligationRetireBps>());
  // Summed in 128 bits: a stored share beyond the cap still caps, never wraps to a small one.
  const std::uint64_t total = static_cast<std::uint64_t>(
      std::min<u128>(10'000, u128{loan.retired_basis_points.value_or(0)} + a.retire_basis_points));
  json::Value& doc = loan.doc;
  set_member(doc, "retired_basis_points", json::Value(total));
  if (total == 10'000) {
    set_member(doc, "retirement_status", json::Value(std::string("FullyRetired")));
    json::Object closed;
    closed.set("closed_at", json::Value(as_record_time(c.site.chain_time)));
    // The status changes from plain text to an object with the single key Closed holding the
    // closing time, so a reader of the document must expect both shapes.
    json::Object status;
    status.set("Closed", json::Value(std::move(closed)));
    set_member(doc, "status", json::Value(std::move(status)));
  } else {
    set_member(doc, "retirement_status", json::Value(std::string("PartiallyRetired")));
  }
  // Without a new announcement, one stored by an earlier partial retirement stays in place.
  if (a.announcement) set_member(doc, "retirement_announcement", json::Value(*a.announcement));
  TESMIR_TRY(store_loan(c, a.obligation_id.bytes, doc));
  logger::info("{}[OBLIGATION RETIRE] obligation retired obligation={} basis_points={}", kLogTarget,
               hex(a.obligation_id.bytes), a.retire_basis_points);
  return {};
}

// Gives the stored form of a flag: plain text for Free and Locked, and an object with the single
// key Restricted when there are conditions to carry.
json::Value flag_json(const TransferFlag& flag) {
  if (std::holds_alternative<transfer_flag::Free>(flag)) return json::Value(std::string("Free"));
  if (std::holds_alternative<transfer_flag::Locked>(flag)) return json::Value(std::string("Locked"));
  // std::get throws if the variant holds something else, so a new kind of flag needs its own
  // branch before this line.
  const TransferConditions& t = std::get<transfer_flag::Restricted>(flag).value;
  const auto texts = [](const std::vector<std::string>& v) {
    json::Array out;
    for (const auto& s : v) out.emplace_back(json::Value(s));
    return json::Value(std::move(out));
  };
  json::Object c;
  c.set("accredited_only", json::Value(t.accredited_only));
  c.set("jurisdiction_blacklist", texts(t.jurisdiction_blacklist));
  c.set("jurisdiction_whitelist", texts(t.jurisdiction_whitelist));
  // Written as null when no date is set, so the member does not vanish from the conditions.
  c.set("governance_unlock_at", optional_u64(t.governance_unlock_at));
  c.set("lender_consent_required", json::Value(t.lender_consent_required));
  c.set("borrower_consent_required", json::Value(t.borrower_consent_required));
  c.set("min_hold_period_secs", json::Value(t.min_hold_period_secs));
  json::Object o;
  o.set("Restricted", json::Value(std::move(c)));
  return json::Value(std::move(o));
}

Result<void> apply_transfer_flag_update(const VerbCtx& c, const TransferFlagUpdate& a) {
  LoanDocumentView loan = TESMIR_TRY(open_obligation(c, a.obligation_id, a.lender_wallet));
  // Compared with lender_wallet and not with the current owner, so a buyer of the claim cannot
  // change the flag by owning it.
  if (loan.lender_wallet != a.lender_wallet.to_b58()) return fail(refuse<LoansText::TransferFlagLenderOnly>());
  // For these loans Locked is the one value accepted, so this verb cannot be used to open them to
  // transfer.
  if (TESMIR_TRY(c.view.read<&is_v1_loan>(a.obligation_id.bytes)) &&
      !std::holds_alternative<transfer_flag::Locked>(a.new_flag))
    return fail(refuse<LoansText::LoanRulesFlagLocked>());
  // The old flag is replaced whole. Conditions from an earlier Restricted flag are not merged, so
  // an update must carry each condition that is to remain.
  set_member(loan.doc, "transferable", flag_json(a.new_flag));
  set_member(loan.doc, "transfer_flag_updated_at", json::Value(as_record_time(c.site.chain_time)));
  TESMIR_TRY(store_loan(c, a.obligation_id.bytes, loan.doc));
  logger::info("{}[TRANSFER FLAG UPDATE] transfer flag changed obligation={}", kLogTarget, hex(a.obligation_id.bytes));
  return {};
}

// Records the new visibility together with a log of each change, and hides or reveals nothing
// itself.
Result<void> apply_terms_visibility_update(const VerbCtx& c, const TermsVisibilityUpdate& a) {
  LoanDocumentView loan = TESMIR_TRY(open_obligation(c, a.obligation_id, a.lender_wallet));
  if (loan.lender_wallet != a.lender_wallet.to_b58()) return fail(refuse<LoansText::TermsVisibilityLenderOnly>());
  TESMIR_TRY(v1_verb_refusal(c, a.obligation_id.bytes, "TermsVisibilityUpdate", "every term of a loan is public on the ledger"));
  // A loan with no stored visibility is logged as having been Private. The value is taken before
  // the member is overwritten, or the log would show the new one on both sides.
  const std::string from = loan.terms_visibility.value_or("Private");
  json::Value& doc = loan.doc;
  const std::string to = a.new_visibility == TermsVisibility::Public ? "Public" : "Private";
  set_member(doc, "terms_visibility", json::Value(to));
  json::Object entry;
  entry.set("from", json::Value(from));
  entry.set("to", json::Value(to));
  entry.set("changed_at", json::Value(as_record_time(c.site.chain_time)));
  json::Array log;
  // Extended in the same way as the transfer history. Setting the value it already has still adds
  // an entry, with equal from and to.
  if (const json::Value* l = doc.find("visibility_change_log"); l && l->is_array()) log = l->as_array();
  log.emplace_back(std::move(entry));
  set_member(doc, "visibility_change_log", json::Value(std::move(log)));
  TESMIR_TRY(store_loan(c, a.obligation_id.bytes, doc));
  logger::info("{}[TERMS VISIBILITY] visibility changed obligation={} from={} to={}", kLogTarget,
               hex(a.obligation_id.bytes), from, to);
  return {};
}

// Refuses every call and reads neither argument. Its row in the table below gives the sender this
// specific answer.
Result<void> apply_partial_exit(const VerbCtx&, const PartialExit&) {
  return fail(TesmirError::FeatureNotActive(refusal_message<LoansText::PartialLoanExitRequiresGovernance>()));
}

}  // namespace

VerbRows authority_obligation_bindings() {
  // Built once and kept for the life of the program. A new verb in this group needs a row here as
  // well as its function.
  static const VerbBinding rows[] = {
      bind<AuthorityGrantAction, apply_authority_grant>(),
      bind<AuthorityRevokeAction, apply_authority_revoke>(),
      bind<PartialExit, apply_partial_exit>(),
      bind<ObligationTransfer, apply_obligation_transfer>(),
      bind<ObligationTranche, apply_obligation_tranche>(),
      bind<ObligationRetire, apply_obligation_retire>(),
      bind<TransferFlagUpdate, apply_transfer_flag_update>(),
      bind<TermsVisibilityUpdate, apply_terms_visibility_update>(),
  };
  return rows;
}

}  // namespace tesmir::engine
