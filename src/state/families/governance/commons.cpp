// The Commons: one verified person, one vote. Anyone who can pay the bond opens a question;
// the roll is frozen when voting opens, the ballots are counted when it closes, and a passed
// effect takes force at its activation time. The bond is a deposit that always returns, at
// the count or on withdrawal, exactly once: `deposit_refunded_at` is set in the same write
// that pays it.
//
// The sweep pays a refund straight to the store before the sender's working copy is loaded,
// so a proposer whose own transaction triggers the count keeps it; a withdrawal runs among
// the actions and credits the working copy instead.
#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <variant>

#include "core/action.hpp"
#include "core/actions/governance.hpp"
#include "core/covenant.hpp"
#include "core/int128.hpp"
#include "core/kind_registry.hpp"
#include "core/reserved_slots.hpp"
#include "core/transaction.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/governance/family.hpp"
#include "state/families/governance/governance_helpers.hpp"
#include "state/families/governance/texts.hpp"
#include "state/engine/registry_host.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/engine/verb_table.hpp"
#include "state/families/governance/commons.hpp"
#include "state/families/governance/sealed.hpp"
#include "state/families/verifiers/verifiers.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/records/governance/commons.hpp"
#include "state/stores/governance/authority_schedules.hpp"
#include "state/stores/governance/commons.hpp"
#include "state/stores/verifiers/accreditation.hpp"
#include "state/stores/verifiers/personhood.hpp"
#include "state/stores/verifiers/personhood_index.hpp"
#include "state/supply.hpp"

namespace tesmir::engine {

namespace {

using records::ProposalRecord;
using records::ProposalStatus;

// The debit, the record and the supply walk's bond bucket name one amount.
static_assert(records::GOVERNANCE_PROPOSAL_BOND_VELKINS == state::COMMONS_BOND_VELKINS);
static_assert(records::GOVERNANCE_PROPOSAL_BOND_VELKINS == state::GOVERNANCE_PROPOSAL_BOND_VELKINS);

// withdraw_commons_proposal cuts this prefix off by its length and puts it back in front of the
// re-encoded id to check the spelling, so both uses must share one text.
constexpr std::string_view kWithdrawalPrefix = "proposal:";

// ---- effects

struct PlanAdvisory {};
// The name doubles as the meta key the value is stored under. The value has already passed its
// bounds by the time a plan exists.
struct PlanParam {
  std::string name;
  std::uint64_t value = 0;
};
// With `disable` set the plan writes the verb's marker; without it the plan removes the marker.
struct PlanVerb {
  std::string verb;
  bool disable = false;
};
// Holds writes prepared against the store as it stood at admission. activate() prepares a fresh
// set and commits that one, so a plan made at the opening or at the count is never committed.
struct PlanRegistry {
  PreparedRegistryWrites writes;
};
using CommonsEffectPlan = std::variant<PlanAdvisory, PlanParam, PlanVerb, PlanRegistry>;

// Verbs a vote may not disable. The prefix test takes in every verb whose name starts with
// "Governance", so a new verb of that name is covered without an edit to the list.
bool immune_verb(std::string_view name) {
  static constexpr std::string_view kImmune[] = {"ResumeCheckpoint", "NativeQvDeedRedeem", "AnchorPortfolioExit",
                                                 "NativeReferenceStrategyRecord", "HaltOrder"};
  return name.starts_with("Governance") || std::ranges::find(kImmune, name) != std::end(kImmune);
}

// Tested only when a vote would enable a verb: lifting the marker from a verb in the stub list is
// refused.
bool unimplemented_verb(std::string_view name) {
  return std::ranges::find(STUB_HANDLER_VERBS, name) != STUB_HANDLER_VERBS.end();
}

// The verb a wire ordinal names; the covenant verbs are not governable by ordinal.
Result<std::string> verb_of_ordinal(std::uint16_t ordinal) {
  // Must come before the table lookup. An ordinal equal to ACTION_COUNT is already one past the
  // last name.
  if (ordinal >= ACTION_COUNT) return fail(refuse<GovernanceText::CommonsUnknownVerbOrdinal>());
  const std::string_view name = ACTION_VERB_NAMES[ordinal];
  if (CovenantFamily::from_verb_name(name)) return fail(refuse<GovernanceText::CommonsUnknownVerbOrdinal>());
  return std::string(name);
}

// Judges an effect against the store as it stands at `t` and returns what would be written,
// writing nothing itself. It runs at the opening, at the count and again at activation. The first
// two callers use only its verdict; activate() alone applies the plan. An effect admitted at the
// opening can therefore still be refused later, when the store or the time has changed.
Result<CommonsEffectPlan> admit_commons_effect(const state::StateDb& db, const ProposalRecord& p, Timestamp t) {
  using namespace governance_effect;
  if (std::holds_alternative<Advisory>(p.effect)) return CommonsEffectPlan{PlanAdvisory{}};
  if (const auto* u = std::get_if<ParamUpdate>(&p.effect)) {
    if (!governance_params::is_tunable(u->param_name)) return fail(refuse<GovernanceText::CommonsParamUnknown>());
    const auto bounds = governance_params::governance_param_bounds(u->param_name);
    // The 64-bit ceiling is tested before the casts; a wider value such as 2^64 + 5 would
    // otherwise narrow to 5 and be judged as 5. Both bounds are inclusive.
    if (!bounds || u->value > std::numeric_limits<std::uint64_t>::max() ||
        static_cast<std::uint64_t>(u->value) < bounds->min || static_cast<std::uint64_t>(u->value) > bounds->max)
      return fail(refuse<GovernanceText::CommonsParamOutOfBounds>());
    return CommonsEffectPlan{PlanParam{u->param_name, static_cast<std::uint64_t>(u->value)}};
  }
  if (const auto* d = std::get_if<VerbDisable>(&p.effect)) {
    const std::string verb = TESMIR_TRY(verb_of_ordinal(d->verb_ordinal));
    if (immune_verb(verb)) return fail(refuse<GovernanceText::CommonsImmuneVerb>());
    // A way out may be closed only after its way in is closed, or people could still enter and
    // find no exit. Disabling GroupFaucetClaim, for example, is refused while GroupFaucetFund is
    // live. An empty entrance means the verb carries no such condition.
    const std::string_view entrance = (verb == "VerifierBondExit" || verb == "VerifierBondSlash") ? "VerifierRegister"
                                      : verb == "GroupFaucetClaim"                               ? "GroupFaucetFund"
                                                                                                 : "";
    if (!entrance.empty()) {
      const bool disabled = TESMIR_TRY(is_verb_disabled(db, entrance));
      if (!disabled) return fail(refuse<GovernanceText::CommonsExitEntranceLive>());
    }
    return CommonsEffectPlan{PlanVerb{verb, true}};
  }
  if (const auto* e = std::get_if<VerbEnable>(&p.effect)) {
    const std::string verb = TESMIR_TRY(verb_of_ordinal(e->verb_ordinal));
    if (unimplemented_verb(verb)) return fail(refuse<GovernanceText::CommonsEnableUnimplemented>());
    // Retirement is judged at `t`, so a proposal that was admissible when opened can be refused
    // here at its count or its activation.
    if (TESMIR_TRY(friendly_loan_verb_retired(db, verb, t))) return fail(refuse<GovernanceText::CommonsEnableRetiredLoan>());
    return CommonsEffectPlan{PlanVerb{verb, false}};
  }
  // A registry write by vote: argued against the schema epoch it was opened under, prepared on
  // the voted path for the funder (the vote is the authority), and committed at activation.
  const auto& write = std::get<RegistryWrite>(p.effect);
  // The epoch in the record is the one the proposer named. Since this check runs at all three
  // admissions, a schema change at any point before activation ends the proposal instead of
  // applying a write argued under older rules.
  const auto epoch = TESMIR_TRY(read_registry_schema_epoch(db));
  if (epoch != p.registry_epoch) return fail(refuse<GovernanceText::CommonsRegistryEpochChanged>());
  auto funder = TESMIR_TRY(db.get_account(AccountId{p.deposit_funder}));
  // Raised as a storage fault, not a refusal, so close_voting and activate stop the sweep on it
  // and do not mark the proposal Invalidated.
  if (!funder) return fail(governance_detail::storage("proposal funder account absent"));
  auto prepared = TESMIR_TRY(prepare_registry_effect(db, write.op, funder->account_id, t));
  return CommonsEffectPlan{PlanRegistry{std::move(prepared)}};
}

// Gives the time the effect takes force: never earlier than the close plus the post-tally delay.
// If the delay were 500 and the close 1000, no request gives 1500, a request for 1500 or 2000 is
// kept, and one for 1499 is refused instead of being moved up.
Result<Timestamp> commons_activation_time(const GovernanceEffect& effect, Timestamp close) {
  Timestamp d = 0;
  if (__builtin_add_overflow(close, records::COMMONS_POST_TALLY_DELAY_SECS, &d))
    return fail(refuse<GovernanceText::CommonsActivationOverflow>());
  // There are two ways to have no request: a null pointer when the effect type has no
  // activation_time field, and an empty optional when it has one left unset. Both fall back to the
  // earliest time. The pointer refers into `effect`, which outlives it here.
  const std::optional<Timestamp>* requested = std::visit(
      [](const auto& e) -> const std::optional<Timestamp>* {
        if constexpr (requires { e.activation_time; }) return &e.activation_time;
        else return nullptr;
      },
      effect);
  if (!requested || !*requested) return d;
  if (**requested < d) return fail(refuse<GovernanceText::CommonsPostTallyDelay>());
  return **requested;
}

Result<void> apply_commons_effect(const SweepHandle& sweep, const CommonsEffectPlan& plan) {
  if (const auto* p = std::get_if<PlanParam>(&plan)) {
    // Parameters are stored as decimal text, not as raw integer bytes: 250 is written as the three
    // characters "250".
    const std::string digits = std::to_string(p->value);
    TESMIR_TRY(sweep.put_meta_now(p->name,
                                  state::ByteView(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())));
    backfill_vow_terms_v1(sweep, p->name);
    return {};
  }
  if (const auto* v = std::get_if<PlanVerb>(&plan)) {
    // The marker's presence carries the state. Enabling deletes the key and does not store another
    // value, and disabling twice just writes the same byte again.
    const std::string key = "verb_disabled:" + v->verb;
    if (v->disable) return sweep.put_meta_now(key, Bytes{'1'});
    return sweep.remove_meta_now(key);
  }
  if (const auto* r = std::get_if<PlanRegistry>(&plan)) return sweep.write_now<&commit_registry_writes>(r->writes);
  // An advisory plan writes nothing, yet its proposal still ends as Applied.
  return {};
}

// ---- the bond

Result<void> check_bond_commitment(const ProposalRecord& p) {
  // Both refund paths pay the constant, not the amount in the record, and pay the funder. The
  // record must agree with both before any velkins move; a mismatch is a storage fault.
  if (p.deposit_funder != p.proposer || p.deposit_velkins != records::GOVERNANCE_PROPOSAL_BOND_VELKINS)
    return fail(governance_detail::storage("Commons funder/bond commitment mismatch"));
  return {};
}

// Into the working copy of the paying sender.
Result<void> refund_to(ProposalRecord& p, Timestamp t, records::Account& payer) {
  // A repeated call succeeds without paying, so callers need not test the date first.
  if (p.deposit_refunded_at) return {};
  TESMIR_TRY(check_bond_commitment(p));
  // The credit goes to whichever account the caller passes in, so it must be the one that funded
  // the bond.
  if (payer.account_id.bytes != p.deposit_funder)
    return fail(governance_detail::storage("Commons refund sender mismatch"));
  if (__builtin_add_overflow(payer.balance, records::GOVERNANCE_PROPOSAL_BOND_VELKINS, &payer.balance))
    return fail(governance_detail::storage("Commons refund overflow"));
  // This changes only the caller's copy of the proposal. The caller must still write the record,
  // or the date is lost and the bond could be paid again.
  p.deposit_refunded_at = t;
  return {};
}

// Straight to the store (the sweep, before any working copy exists). A funder no key can
// sign for is paid through the node-rewards pool, so the velkins stay spendable by someone.
Result<void> refund_to_store(const SweepHandle& sweep, ProposalRecord& p, Timestamp t) {
  if (p.deposit_refunded_at) return {};
  TESMIR_TRY(check_bond_commitment(p));
  const state::StateDb& db = sweep.view();
  auto funder = TESMIR_TRY(db.get_account(AccountId{p.deposit_funder}));
  if (!funder) return fail(governance_detail::storage("Commons refund account missing"));
  records::Account dest = std::move(*funder);
  // From here `dest` may stand for the pool and no longer the funder; the credit and the store
  // write below work the same for either.
  if (state::is_unreleasable_destination(dest)) {
    const AccountId& pool = state::node_rewards_pool_account();
    auto stored = TESMIR_TRY(db.get_account(pool));
    if (stored) {
      dest = std::move(*stored);
    } else {
      // The pool may have no stored account yet. One is built under the pool's id so that the
      // refund can go ahead and the count does not fail.
      dest = records::Account{};
      dest.account_id = pool;
      dest.auth_policy = auth_policy::SingleSig{Bytes(1312, 0)};
    }
  }
  if (__builtin_add_overflow(dest.balance, records::GOVERNANCE_PROPOSAL_BOND_VELKINS, &dest.balance))
    return fail(governance_detail::storage("Commons refund overflow"));
  // The account is stored first and the date set only once that succeeds. close_voting then writes
  // the dated proposal in the same event.
  TESMIR_TRY(sweep.put_account_now(dest));
  p.deposit_refunded_at = t;
  return {};
}

Result<ProposalRecord> load_commons_proposal(const state::StateDb& db, const Bytes32& id) {
  auto p = TESMIR_TRY(state::get_commons_proposal(db, id));
  if (!p) return fail(refuse<GovernanceText::CommonsProposalNotFound>());
  return std::move(*p);
}

// ---- the verbs

Result<void> apply_proposal_open(const VerbCtx& c, const GovernanceProposalOpen& a) {
  // A present but empty `ext` is accepted; only one with content is refused.
  if (a.ext && !a.ext->empty()) return fail(TesmirError::GovernanceProposalOpaqueForbidden(a.ext->size()));
  if (a.proposer != c.sender.account_id) return fail(refuse<GovernanceText::CommonsProposerNotSender>());
  // Withdrawn and counted proposals keep their records here, so an id cannot be opened a second
  // time even after its proposal has ended.
  if (TESMIR_TRY(c.view.read<&state::get_commons_proposal>(a.proposal_id)))
    return fail(refuse<GovernanceText::CommonsProposalExists>());
  const Timestamp n = c.site.chain_now;
  Timestamp earliest_open = 0;
  if (__builtin_add_overflow(n, records::COMMONS_MIN_NOTICE_SECS, &earliest_open))
    return fail(refuse<GovernanceText::CommonsNoticeOverflow>());
  Timestamp window = 0;
  // A close before the opening shows up either as an overflow here or as a negative window, which
  // the minimum below refuses.
  if (__builtin_sub_overflow(a.voting_closes_at, a.voting_opens_at, &window))
    return fail(refuse<GovernanceText::CommonsDurationOverflow>());
  // The one minimum serves twice: as the notice before voting opens and as the shortest voting
  // window. All the limits are inclusive, so a window of exactly the minimum or the maximum
  // passes.
  if (a.voting_opens_at < earliest_open || window < records::COMMONS_MIN_NOTICE_SECS ||
      window > records::COMMONS_MAX_VOTING_WINDOW_SECS)
    return fail(refuse<GovernanceText::CommonsWindowOutOfBounds>());
  auto index = TESMIR_TRY(c.view.read<&state::read_commons_id_list>(records::kCommonsProposalIndexKey));
  ProposalRecord p;
  // The order settles which of two events with the same time runs first, and the sweep proves it
  // unique across proposals and schedules. It must therefore come from the shared counter and
  // never be chosen or reused.
  p.admission_order = TESMIR_TRY(c.staging.write_now<&state::next_governance_admission_order>());
  p.activation_at = TESMIR_TRY(commons_activation_time(a.effect, a.voting_closes_at));
  p.proposal_id = a.proposal_id;
  p.proposer = a.proposer.bytes;
  p.effect = a.effect;
  p.rationale_hash = a.rationale_hash;
  p.registry_epoch = a.registry_epoch;
  p.admitted_at = n;
  p.voting_opens_at = a.voting_opens_at;
  p.voting_closes_at = a.voting_closes_at;
  p.status = ProposalStatus::Notice;
  // The funder and the amount are fixed here in exactly the form check_bond_commitment demands
  // when the bond goes back.
  p.deposit_funder = c.sender.account_id.bytes;
  p.deposit_velkins = records::GOVERNANCE_PROPOSAL_BOND_VELKINS;
  p.transaction_id = c.site.tx_id.bytes;
  // The plan is dropped; only a refusal matters here. The call has to follow the lines that fill
  // in the effect, the epoch and the funder, because it reads them from `p`, and it comes before
  // the debit so an inadmissible effect is turned down before the bond is taken.
  TESMIR_TRY(c.view.read<&admit_commons_effect>(p, n));
  TESMIR_TRY(c.staging.debit_commons_bond(c.sender, n));
  index.push_back(a.proposal_id);
  // The record and its index entry must be written together. The reference pass finds proposals
  // only through the index, and it fails on an indexed id that has no record.
  TESMIR_TRY(c.staging.write_now<&state::put_commons_proposal>(p));
  TESMIR_TRY(c.staging.write_now<&state::write_commons_id_list>(records::kCommonsProposalIndexKey, index));
  logger::info("{}commons: proposal admitted id={} order={} opens={} closes={} activation={}", kLogTarget,
               crypto::hex_encode(p.proposal_id), p.admission_order, p.voting_opens_at, p.voting_closes_at,
               p.activation_at);
  return {};
}

Result<void> apply_ballot_cast(const VerbCtx& c, const GovernanceBallotCast& a) {
  if (a.ext && !a.ext->empty()) return fail(TesmirError::GovernanceBallotOpaqueForbidden(a.ext->size()));
  if (a.voter != c.sender.account_id) return fail(refuse<GovernanceText::CommonsVoterNotSender>());
  ProposalRecord p = TESMIR_TRY(c.view.read<&load_commons_proposal>(a.proposal_id));
  const Timestamp n = c.site.chain_now;
  // The window includes its opening second and excludes its closing one. The status is needed as
  // well as the time: until the sweep has frozen the roll the proposal is still in Notice, and a
  // ballot has nothing to be checked against.
  if (n < p.voting_opens_at || n >= p.voting_closes_at || p.status != ProposalStatus::Voting)
    return fail(refuse<GovernanceText::CommonsVotingNotOpen>());
  const std::string voter = a.voter.to_b58();
  const std::vector<Bytes32>* held = nullptr;
  if (p.electorate)
    if (auto it = p.electorate->find(voter); it != p.electorate->end()) held = &it->second;
  // The ballot must name one of the attestations the roll holds for this voter. A person with two
  // may cite either, but still has one vote, because ballots are kept by voter.
  if (!held || std::ranges::find(*held, a.attestation_id) == held->end())
    return fail(refuse<GovernanceText::CommonsVoterNotOnRoll>());
  if (p.ballot_count == std::numeric_limits<std::uint64_t>::max())
    return fail(governance_detail::storage("Commons ballot sequence overflow"));
  records::BallotRecord b;
  b.voter = a.voter.bytes;
  b.attestation_id = a.attestation_id;
  b.choice = a.choice;
  b.transaction_id = c.site.tx_id.bytes;
  b.action_index = c.site.action_index;
  b.cast_at = n;
  // The number is taken before the count goes up, so the first ballot is 0. It counts ballots
  // cast, not voters: a person who votes three times uses three numbers.
  b.sequence = p.ballot_count;
  p.ballot_count += 1;
  const std::string key = records::commons_ballot_key(p.proposal_id, b.sequence);
  // Each sequence number has its own journal key, so an existing entry means the stored count has
  // fallen behind the journal. That stops the cast before an earlier ballot is overwritten.
  if (TESMIR_TRY(c.view.read<&state::get_commons_ballot_raw>(key)))
    return fail(governance_detail::storage("Commons ballot journal overwrite"));
  TESMIR_TRY(c.staging.write_now<&state::put_commons_ballot>(key, b));
  // A later ballot replaces the voter's earlier one, and only this map is tallied. If someone
  // casts For as number 0 and Against as number 3, the journal keeps both and the count sees one
  // vote Against.
  p.ballots[voter] = b;
  return c.staging.write_now<&state::put_commons_proposal>(p);
}

// ---- the sweep's events

// Whether the attestation puts its subject on a roll frozen at `t0`: attested by then, neither
// expired nor superseded at it, made under an accreditation in force for personhood when it
// was made, and standing then as a globally unique person with a graded proof (a
// reaffirmation stands on its original's scope and grade).
Result<bool> on_roll_at(const state::StateDb& db, const records::PersonhoodRecord& r, Timestamp t0) {
  // With `t0` at 1000, an attestation made at 1000 counts, while one that expires or is superseded
  // at 1000 does not.
  if (r.attested_at > t0 || (r.expires_at && *r.expires_at <= t0) || (r.superseded_by && r.superseded_by->second <= t0))
    return false;
  if (!TESMIR_TRY(state::accreditation_live_for_scope(db, r.accreditation_id, AccreditationScope::Personhood,
                                                      r.attested_at)))
    return false;
  auto standing = TESMIR_TRY(state::personhood_standing_at(db, r, t0));
  return standing && std::holds_alternative<uniqueness_scope::Global>(standing->uniqueness_scope) &&
         (standing->assurance == PersonhoodAssurance::Standard || standing->assurance == PersonhoodAssurance::High ||
          standing->assurance == PersonhoodAssurance::Maximum);
}

// The reference reads every record of the personhood list, in its order.
Result<void> roll_from_list(const state::StateDb& db, records::Electorate& roll, Timestamp t0) {
  for (const auto& id : TESMIR_TRY(state::read_personhood_list(db))) {
    auto r = TESMIR_TRY(state::get_personhood(db, id));
    if (!r) return fail(governance_detail::storage("personhood index missing record"));
    if (!TESMIR_TRY(on_roll_at(db, *r, t0))) continue;
    // The entry is created only after the attestation has passed, so every voter on the roll holds
    // at least one. The roll's size is the electorate the turnout is measured against, and an
    // empty entry would inflate it.
    auto& held = roll[AccountId{r->subject}.to_b58()];
    if (std::ranges::find(held, id) != held.end())
      return fail(governance_detail::storage("duplicate personhood index"));
    held.push_back(id);
  }
  return {};
}

// The index names the times that rule an attestation out, so only the records that may still
// stand are read; each subject's attestations keep the list's order.
Result<void> roll_from_index(const SweepHandle& sweep, records::Electorate& roll, Timestamp t0) {
  TESMIR_TRY(ensure_personhood_index_built(sweep));
  const state::StateDb& db = sweep.view();
  std::map<std::string, std::vector<std::pair<std::uint64_t, Bytes32>>> placed;
  TESMIR_TRY(state::for_each_personhood_entry(db, [&](const state::PersonhoodIndexEntry& e) -> Result<void> {
    // These tests must never be stricter than the ones in on_roll_at, or this roll would lose
    // people the reference roll keeps. Being looser costs only an extra read, since on_roll_at
    // still decides.
    if (e.attested_at > t0 || (e.expires_at && *e.expires_at <= t0) || (e.superseded_at && *e.superseded_at <= t0))
      return {};
    auto r = TESMIR_TRY(state::get_personhood(db, e.attestation_id));
    if (!r) return fail(governance_detail::storage("personhood index missing record"));
    // The entry has just been used to decide what to read, so a disagreement with its record is a
    // storage fault and is not silently passed over.
    if (r->accreditation_id != e.accreditation_id || r->attested_at != e.attested_at)
      return fail(governance_detail::storage("personhood index entry does not match its record"));
    if (TESMIR_TRY(on_roll_at(db, *r, t0))) placed[AccountId{r->subject}.to_b58()].emplace_back(e.position, e.attestation_id);
    return {};
  }));
  for (auto& [voter, held] : placed) {
    // Pairs sort by list position first, so entries met at positions 7 and 2 come out as 2, 7.
    // Without this the stored roll could differ between the two passes.
    std::ranges::sort(held);
    auto& ids = roll[voter];
    for (const auto& [position, id] : held) ids.push_back(id);
  }
  return {};
}

// The cut-off is the proposal's own opening time, not the time the sweep runs, so a sweep that
// comes late still judges attestations as of the opening. The roll and the Voting status are saved
// in one write, and ballots depend on both.
Result<void> freeze_commons_electorate(const SweepHandle& sweep, ProposalRecord& p, CommonsPass pass) {
  if (p.electorate) return fail(governance_detail::storage("Commons electorate was already frozen"));
  p.electorate.emplace();
  if (pass == CommonsPass::Reference) TESMIR_TRY(roll_from_list(sweep.view(), *p.electorate, p.voting_opens_at));
  else TESMIR_TRY(roll_from_index(sweep, *p.electorate, p.voting_opens_at));
  p.status = ProposalStatus::Voting;
  return sweep.write_now<&state::put_commons_proposal>(p);
}

Result<records::Tally> tally_commons_ballots(const ProposalRecord& p) {
  if (!p.electorate) return fail(governance_detail::storage("tally without frozen electorate"));
  std::uint64_t counts[3] = {0, 0, 0};
  for (const auto& [key, ballot] : p.ballots) {
    auto on_roll = p.electorate->find(key);
    // apply_ballot_cast already enforces the roll. Proving it again here, along with the match
    // between map key and voter, means a damaged record stops the sweep and is never counted.
    if (key != AccountId{ballot.voter}.to_b58() || on_roll == p.electorate->end() ||
        std::ranges::find(on_roll->second, ballot.attestation_id) == on_roll->second.end())
      return fail(governance_detail::storage("ballot outside frozen electorate"));
    counts[static_cast<std::size_t>(ballot.choice)] += 1;
  }
  const std::uint64_t against = counts[static_cast<std::size_t>(BallotChoice::Against)];
  const std::uint64_t votes_for = counts[static_cast<std::size_t>(BallotChoice::For)];
  const std::uint64_t abstain = counts[static_cast<std::size_t>(BallotChoice::Abstain)];
  // The sum is taken in 128 bits so that three 64-bit counts cannot wrap round to a small number
  // and slip under the electorate.
  if (u128{against} + votes_for + abstain > p.electorate->size())
    return fail(governance_detail::storage("more ballots than electorate"));
  // For is passed before Against, the reverse of the order they are read in above. All the
  // arguments are plain 64-bit counts, so a swap would compile without complaint.
  return records::commons_tally(p.electorate->size(), votes_for, against, abstain);
}

// Separates a broken store from an effect that is merely no longer allowed. The first stops the
// sweep with the error; the second ends only the one proposal, as Invalidated.
bool fails_the_pass(const TesmirError& e) {
  return e.kind() == ErrorKind::Serialization || e.kind() == ErrorKind::Storage;
}

// `at` is the scheduled close, not the time of the sweep, so both the fresh admission of the
// effect and the refund date are the same however late the sweep runs.
Result<void> close_voting(const SweepHandle& sweep, ProposalRecord& p, Timestamp at) {
  const records::Tally tally = TESMIR_TRY(tally_commons_ballots(p));
  // Participation is judged first, so a vote with too small a turnout is reported as that, however
  // its ballots fell.
  if (!tally.participation_met) {
    p.status = ProposalStatus::InsufficientParticipation;
  } else if (!tally.passed) {
    p.status = ProposalStatus::Rejected;
  } else if (auto plan = admit_commons_effect(sweep.view(), p, at); plan) {
    p.status = ProposalStatus::PassedScheduled;
  } else {
    if (fails_the_pass(plan.error())) return fail(std::move(plan.error()));
    p.status = ProposalStatus::Invalidated;
    p.terminal_reason = plan.error().message();
  }
  p.tally = tally;
  // The bond goes back whatever the outcome, a rejected or invalidated proposal included. This
  // must precede the write below, which is what saves the refund date.
  TESMIR_TRY(refund_to_store(sweep, p, at));
  logger::info("{}commons: proposal counted id={} status={} electorate={} for={} against={} abstain={}", kLogTarget,
               crypto::hex_encode(p.proposal_id), records::proposal_status_name(p.status), tally.electorate, tally.votes_for,
               tally.votes_against, tally.abstentions);
  return sweep.write_now<&state::put_commons_proposal>(p);
}

// The effect is admitted anew because other events may have changed the store since the count. One
// proposal may disable GroupFaucetFund and a later one GroupFaucetClaim: the second passes here
// only if the first has taken effect.
Result<void> activate(const SweepHandle& sweep, ProposalRecord& p, Timestamp at) {
  auto plan = admit_commons_effect(sweep.view(), p, at);
  if (plan) {
    TESMIR_TRY(apply_commons_effect(sweep, *plan));
    p.status = ProposalStatus::Applied;
  } else {
    if (fails_the_pass(plan.error())) return fail(std::move(plan.error()));
    p.status = ProposalStatus::Invalidated;
    p.terminal_reason = plan.error().message();
  }
  logger::info("{}commons: proposal activation id={} status={}", kLogTarget, crypto::hex_encode(p.proposal_id),
               records::proposal_status_name(p.status));
  return sweep.write_now<&state::put_commons_proposal>(p);
}

// Runs one event of one proposal; nothing when its status no longer waits for that event.
Result<void> run_event(const SweepHandle& sweep, const Bytes32& id, records::CommonsEventKind kind, Timestamp at,
                       CommonsPass pass) {
  // The record is loaded afresh for each event, so a close that runs in the same sweep as its
  // opening sees the roll just frozen.
  ProposalRecord p = TESMIR_TRY(load_commons_proposal(sweep.view(), id));
  switch (kind) {
    case records::CommonsEventKind::VotingOpens:
      if (p.status != ProposalStatus::Notice) return {};
      return freeze_commons_electorate(sweep, p, pass);
    case records::CommonsEventKind::VotingCloses:
      if (p.status != ProposalStatus::Voting) return {};
      return close_voting(sweep, p, at);
    case records::CommonsEventKind::Activation:
      // The reference pass lists activation before the count is known. For a proposal rejected at
      // its close, that listed event arrives here and does nothing.
      if (p.status != ProposalStatus::PassedScheduled) return {};
      return activate(sweep, p, at);
  }
  return {};
}

// One event of the sweep's list. The authority kind follows the three proposal kinds; its id
// is the schedule's record key, a proposal's is its id in lower-case hex.
constexpr std::uint8_t kAuthorityEvent = 3;
struct Event {
  Timestamp at = 0;
  std::uint64_t order = 0;
  std::uint8_t kind = 0;
  std::string id;

  // Compares time, then order, then kind, then id: of two events at 500 with orders 4 and 7, order
  // 4 runs first. The tuple holds references, so it must not outlive its event.
  auto key() const { return std::tie(at, order, kind, id); }
};

Result<void> run_listed(const SweepHandle& sweep, const Event& e, Timestamp now, Timestamp vertex_ts,
                        AuthorityCallback callback, CommonsPass pass) {
  // Authority events leave before the hex decoding, since their id is a record key and need not be
  // hex.
  if (e.kind == kAuthorityEvent) return process_authority_event(sweep, e.id, e.at, now, vertex_ts, callback);
  auto raw = crypto::hex_decode(e.id);
  if (!raw) return fail(governance_detail::storage(raw.error().message()));
  // The size must be proven before the copy, which would otherwise run past the 32-byte id or
  // leave part of it zero.
  if (raw->size() != 32) return fail(governance_detail::storage("bad Commons event id"));
  Bytes32 id{};
  std::copy(raw->begin(), raw->end(), id.begin());
  return run_event(sweep, id, static_cast<records::CommonsEventKind>(e.kind), e.at, pass);
}

// The literal pass: every indexed proposal and then every authority record is loaded and its
// admission proven against one set of seen orders, all events are listed, sorted, and run
// while due.
Result<void> reference_pass(const SweepHandle& sweep, Timestamp now, Timestamp vertex_ts, AuthorityCallback callback,
                            bool rebuild_side) {
  const state::StateDb& db = sweep.view();
  const std::uint64_t counter = TESMIR_TRY(state::read_governance_admission_counter(db));
  std::set<std::uint64_t> seen;
  std::vector<Event> events;
  for (const Bytes32& id : TESMIR_TRY(state::read_commons_id_list(db, records::kCommonsProposalIndexKey))) {
    auto p = TESMIR_TRY(state::get_commons_proposal(db, id));
    if (!p) return fail(governance_detail::storage("Commons index missing proposal"));
    TESMIR_TRY(check_admission_provenance(counter, seen, p->admission_order));
    const std::string hex = crypto::hex_encode(id);
    auto add = [&](Timestamp at, records::CommonsEventKind k) {
      events.push_back({at, p->admission_order, static_cast<std::uint8_t>(k), hex});
    };
    using K = records::CommonsEventKind;
    // Each status lists its next event and all that follow: Notice gives three, Voting two,
    // PassedScheduled one, ended proposals none. The list is fixed before anything runs, so this
    // is how one late sweep can carry a proposal from opening through to activation.
    switch (p->status) {
      case ProposalStatus::Notice:
        add(p->voting_opens_at, K::VotingOpens);
        [[fallthrough]];
      case ProposalStatus::Voting:
        add(p->voting_closes_at, K::VotingCloses);
        [[fallthrough]];
      case ProposalStatus::PassedScheduled:
        add(p->activation_at, K::Activation);
        break;
      default:
        break;
    }
  }
  for (auto& e : TESMIR_TRY(reference_authority_events(sweep, counter, seen, rebuild_side)))
    events.push_back({e.at, e.admission_order, kAuthorityEvent, std::move(e.record_key)});
  std::ranges::stable_sort(events, [](const Event& a, const Event& b) { return a.key() < b.key(); });
  for (const Event& e : events) {
    // An event at exactly `now` is due. The list is sorted by time, so the first later event ends
    // the work.
    if (e.at > now) break;
    TESMIR_TRY(run_listed(sweep, e, now, vertex_ts, callback, CommonsPass::Reference));
  }
  return {};
}

constexpr std::string_view kDueIndexBuilds = "commons due index build";

// The indexed pass: the first due proposal entry and the first due schedule of the side tree,
// the earlier of the two run, and again, until neither is due. Each proposal event moves its
// proposal forward in time, so the entries come in the order the literal pass sorts them
// into. Anything the records do not bear out sends the whole sweep to the literal pass,
// which judges the store (events already run are no longer due there).
Result<void> indexed_pass(const SweepHandle& sweep, Timestamp now, Timestamp vertex_ts, AuthorityCallback callback) {
  const state::StateDb& db = sweep.view();
  const std::uint64_t counter = TESMIR_TRY(state::read_governance_admission_counter(db));
  const auto authority = TESMIR_TRY(indexed_authority_events(db, now, counter));
  // The `true` asks for the side tree to be rebuilt, since a fault may lie there. A reference pass
  // requested directly by run_commons_sweep passes false.
  if (!authority) return reference_pass(sweep, now, vertex_ts, callback, true);
  // A store whose proposals were written before the due index was: one walk builds it.
  if (!TESMIR_TRY(state::commons_due_index_built(db))) {
    db.reader_notes().count_pass(kDueIndexBuilds);
    TESMIR_TRY(sweep.write_now<&state::build_commons_due_index>());
  }
  std::size_t next_authority = 0;
  for (;;) {
    std::optional<Event> proposal_event;
    std::optional<records::CommonsEvent> ev;
    // The first due entry is looked up again on every turn, because the event just run may have
    // made the same proposal's next step the earliest. The loop can end only if each event's write
    // moves or drops its entry.
    if (auto due = TESMIR_TRY(state::first_commons_due(db, now))) {
      const ProposalRecord p = TESMIR_TRY(load_commons_proposal(db, due->proposal_id));
      ev = records::next_commons_event(p);
      // A proposal sharing its order with a schedule is a provenance fault the side tree
      // alone cannot see.
      bool fault =
          due->admission_order >= counter || p.admission_order != due->admission_order || !ev || ev->at != due->at;
      if (!fault) fault = TESMIR_TRY(state::indexed_authority_order_taken(db, due->admission_order));
      if (fault) return reference_pass(sweep, now, vertex_ts, callback, true);
      proposal_event = Event{ev->at, p.admission_order, static_cast<std::uint8_t>(ev->kind),
                             crypto::hex_encode(due->proposal_id)};
    }
    std::optional<Event> authority_event;
    if (next_authority < authority->size()) {
      const auto& a = (*authority)[next_authority];
      authority_event = Event{a.at, a.admission_order, kAuthorityEvent, a.record_key};
    }
    if (!proposal_event && !authority_event) return {};
    // If a proposal and a schedule both fall at 500 with orders 7 and 4, the schedule runs and the
    // proposal is looked up again on the next turn.
    if (proposal_event && (!authority_event || proposal_event->key() < authority_event->key())) {
      TESMIR_TRY(run_listed(sweep, *proposal_event, now, vertex_ts, callback, CommonsPass::Indexed));
    } else {
      TESMIR_TRY(run_listed(sweep, *authority_event, now, vertex_ts, callback, CommonsPass::Indexed));
      // Only the authority list needs a cursor, as it was read once before the loop; the proposal
      // side is read anew each time.
      ++next_authority;
    }
  }
}

}  // namespace

Result<void> withdraw_commons_proposal(const VerbCtx& c, const GovernanceCancel& a) {
  // The caller must already have matched the prefix. On a subject shorter than the prefix, substr
  // throws.
  const std::string_view hex = std::string_view(a.subject).substr(kWithdrawalPrefix.size());
  auto raw = crypto::hex_decode(hex);
  if (!raw) return fail(refuse<GovernanceText::CommonsBadCancelSubject>());
  if (raw->size() != 32) return fail(refuse<GovernanceText::CommonsBadCancelIdLength>());
  Bytes32 id{};
  std::copy(raw->begin(), raw->end(), id.begin());
  // Each proposal has one accepted spelling. Upper-case hex digits decode to the same id but do
  // not re-encode to the same text, so they are refused.
  if (std::string(kWithdrawalPrefix) + crypto::hex_encode(id) != a.subject)
    return fail(refuse<GovernanceText::CommonsNoncanonicalCancelSubject>());
  ProposalRecord p = TESMIR_TRY(c.view.read<&load_commons_proposal>(id));
  const Timestamp n = c.site.chain_now;
  // The proposer must repeat the opening time as the activation time of the cancel. The clock is
  // checked as well as the status because a proposal stays in Notice past its opening until the
  // sweep freezes the roll, and it can no longer be withdrawn then.
  if (c.sender.account_id.bytes != p.proposer || a.activation_time != p.voting_opens_at || n >= p.voting_opens_at ||
      p.status != ProposalStatus::Notice)
    return fail(refuse<GovernanceText::CommonsWithdrawalNotAuthorized>());
  p.status = ProposalStatus::Withdrawn;
  // The refund sets the date on `p`, so it has to come before the write, which then saves the
  // Withdrawn status and the date together.
  TESMIR_TRY(refund_to(p, n, c.sender));
  return c.staging.write_now<&state::put_commons_proposal>(p);
}

std::uint64_t commons_due_index_builds(const state::StateDb& db) { return db.reader_notes().passes(kDueIndexBuilds); }

Result<void> run_commons_sweep(const SweepHandle& sweep, Timestamp now, Timestamp vertex_ts, CommonsPass pass,
                               AuthorityCallback callback) {
  // Checked before either pass reads or writes anything, so a call outside the open bracket fails
  // with the store untouched.
  TESMIR_TRY(sweep.require_bracket());
  return pass == CommonsPass::Reference ? reference_pass(sweep, now, vertex_ts, callback, false)
                                      : indexed_pass(sweep, now, vertex_ts, callback);
}

VerbRows commons_bindings() {
  // Static, so the table outlives the call that hands it out. Withdrawal has no row because it
  // arrives as a GovernanceCancel, whose handler calls withdraw_commons_proposal directly.
  static const VerbBinding rows[] = {
      bind<GovernanceProposalOpen, apply_proposal_open>(),
      bind<GovernanceBallotCast, apply_ballot_cast>(),
  };
  return rows;
}

}  // namespace tesmir::engine
