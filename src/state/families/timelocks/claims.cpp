// The claim ceremony of a lock created with a claim policy: the claim opens in a value lane,
// an agent commits to a hidden payload with a bond, reveals it in time or forfeits the bond,
// anyone may contest a reveal with a larger bond, and an uncontested reveal pays out once its
// window has closed; a lock stuck ambiguous or contested for thirty days is paid to its
// recipient with every bond returned. Each bond leaves its poster's balance when posted and is
// counted in the claim record until it is paid out, so the record's bonds are zeroed by the
// same action that pays them. The lock and claim an action reads are the transaction's
// working copies: what an earlier action of the transaction staged, else the stored rows, so
// a second commit or challenge sees the first and no bond is taken twice. A lock that a
// ceremony action ended is settled for the rest of its transaction.
#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/actions/timelocks.hpp"
#include "core/int128.hpp"
#include "core/result.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/timelocks/claim_lanes.hpp"
#include "state/families/timelocks/escort.hpp"
#include "state/families/timelocks/family.hpp"
#include "state/families/timelocks/host.hpp"
#include "state/families/timelocks/texts.hpp"
#include "state/families/timelocks/timelock_helpers.hpp"
#include "state/records/account.hpp"
#include "state/records/timelocks/claim_state.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/oracle.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

// ---------------------------------------------------------------- lanes

records::ClaimLane LaneThresholds::lane_of(std::uint64_t v) const {
  if (v < trivial_max_usd_cents) return records::ClaimLane::Trivial;
  if (v < standard_max_usd_cents) return records::ClaimLane::Standard;
  return records::ClaimLane::Elevated;
}

Balance LaneThresholds::bond(records::ClaimLane lane) const {
  switch (lane) {
    case records::ClaimLane::Trivial:
      return trivial_bond_velkins;
    case records::ClaimLane::Standard:
      return standard_bond_velkins;
    case records::ClaimLane::Elevated:
      break;
  }
  return elevated_bond_velkins;
}

std::int64_t LaneThresholds::reveal_window(records::ClaimLane lane) const {
  return reveal_window_secs[static_cast<std::size_t>(lane)];
}

std::int64_t LaneThresholds::challenge_window(records::ClaimLane lane, std::optional<std::uint32_t> bps) const {
  const std::int64_t w = challenge_window_secs[static_cast<std::size_t>(lane)];
  if (!bps) return w;
  std::int64_t scaled = 0;
  if (__builtin_mul_overflow(w, static_cast<std::int64_t>(*bps), &scaled))
    scaled = std::numeric_limits<std::int64_t>::max();
  return scaled / 10'000;
}

Result<LaneThresholds> effective_lane_thresholds(const state::StateDb& db) {
  LaneThresholds t;
  t.trivial_bond_velkins = TESMIR_TRY(meta_u128_or(db, "claim_trivial_bond_velkins", t.trivial_bond_velkins));
  t.standard_bond_velkins = TESMIR_TRY(meta_u128_or(db, "claim_standard_bond_velkins", t.standard_bond_velkins));
  t.elevated_bond_velkins = TESMIR_TRY(meta_u128_or(db, "claim_elevated_bond_velkins", t.elevated_bond_velkins));
  return t;
}

std::uint64_t claim_value_cents(Balance amount, std::optional<std::uint64_t> price_cents) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (!price_cents) return kMax;
  const Balance whole_qv = amount / 1'000'000;
  if (whole_qv > kMax) return *price_cents == 0 ? 0 : kMax;
  std::uint64_t v = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(whole_qv), *price_cents, &v)) return kMax;
  return v;
}

namespace {

using records::ClaimState;

constexpr std::int64_t kAmbiguityTimeoutSecs = 2'592'000;
constexpr u128 kBps = 10'000;

std::int64_t later_by(std::int64_t t, std::int64_t secs) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(t, secs, &out))
    return secs < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

u128 bps_of(u128 amount, u128 bps) {
  u128 product = 0;
  if (__builtin_mul_overflow(amount, bps, &product)) product = ~u128{0};
  return product / kBps;
}

TesmirError claim_not_found(const Bytes32& id) {
  return TesmirError::ClaimNotFound(ErrorText(TimeLockId{TxId{id}}.to_string()));
}

// Every ceremony action starts here: a lock an earlier action of the transaction ended is
// refused before anything is read.
Result<TimeLockContract> read_ceremony_lock(const VerbCtx& c, const Bytes32& id) {
  if (c.staging.used<SettledLocks>(id)) return fail(TesmirError::TimeLockAlreadyClaimed());
  return lock::current_lock(c, id);
}

Result<ClaimState> read_claim(const VerbCtx& c, const Bytes32& id) {
  auto stored = TESMIR_TRY(c.view.get<ClaimState>(id));
  if (!stored) return fail(claim_not_found(id));
  return std::move(*stored);
}

records::ClaimLane lane_of(const ClaimState& claim) { return records::claim_lane(claim.lane); }

// Credits `amount` to `id`: the sender's working copy when it is the sender, otherwise a
// copy read fresh from the store and staged, so that every credit of the transaction to one
// account adds up in the merge.
VerbResult credit(const VerbCtx& c, const AccountId& id, Balance amount, std::string_view sender_op,
                  std::string_view other_op) {
  if (id == c.sender.account_id) {
    c.sender.balance = TESMIR_TRY(credited(c.sender.balance, amount, sender_op));
    return {};
  }
  auto stored = TESMIR_TRY(c.view.stored_account(id));
  if (!stored) return fail(TesmirError::UnknownAccount(ErrorText(id.to_b58())));
  stored->balance = TESMIR_TRY(credited(stored->balance, amount, other_op));
  c.staging.stage_account_at_end(std::move(*stored));
  return {};
}

// The lock ended by this action: settled for the rest of the transaction, written with its
// claim record after the last action.
void end_lock(const VerbCtx& c, TimeLockContract l, std::optional<ClaimState> claim) {
  c.staging.first_use<SettledLocks>(l.id.bytes);
  c.staging.stage_at_end(std::move(l));
  if (claim) c.staging.stage_at_end(std::move(*claim));
}

Result<Balance> claim_payout(const VerbCtx& c, const TimeLockContract& l) {
  return lock::lock_payout_at_terminal_event(c, l, c.site.chain_now);
}

// ---------------------------------------------------------------- open, commit, challenge

VerbResult apply_open_claim(const VerbCtx& c, const OpenClaim& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  TimeLockContract l = TESMIR_TRY(read_ceremony_lock(c, id));
  const Timestamp now = c.site.chain_now, at = c.site.chain_time;
  if (!l.claim_policy) return fail(TesmirError::NoPolicyOnLock());
  if (!std::holds_alternative<st::Pending>(l.status)) return fail(TesmirError::InvalidClaimStateTransition());
  if (now < l.unlock_at) return fail(TesmirError::TimeLockNotMatured(l.unlock_at));
  if (l.claim_window_secs && i128{now} > i128{l.created_at} + i128{*l.claim_window_secs})
    return fail(TesmirError::ClaimWindowExpired());

  static constexpr std::string_view kPair = "QV/USD";
  auto snapshot = TESMIR_TRY(c.view.read<&state::get_oracle_snapshot>(
      state::ByteView(reinterpret_cast<const std::uint8_t*>(kPair.data()), kPair.size())));
  const std::uint64_t v =
      claim_value_cents(l.amount, snapshot ? std::optional<std::uint64_t>(snapshot->price_cents) : std::nullopt);
  records::ClaimLane lane = records::ClaimLane::Elevated;
  if (snapshot) lane = TESMIR_TRY(c.view.read<&effective_lane_thresholds>()).lane_of(v);

  if (l.lock_version != 0 && !l.org_identifier && !l.beneficiary_anchor_commitment) {
    // No identified beneficiary: the lock waits out the ambiguity timeout instead.
    l.status = st::Ambiguous{at};
    c.staging.stage_at_end(std::move(l));
    return {};
  }
  l.status = st::ClaimOpen{at};
  ClaimState claim;
  claim.lock_id = l.id;
  claim.lane = static_cast<std::uint8_t>(lane);
  claim.v_claim_snapshot = v;
  claim.opened_at = at;
  c.staging.stage_at_end(std::move(l));
  c.staging.stage_at_end(std::move(claim));
  return {};
}

VerbResult apply_submit_commit(const VerbCtx& c, const SubmitClaimCommit& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  TimeLockContract l = TESMIR_TRY(read_ceremony_lock(c, id));
  if (!std::holds_alternative<st::ClaimOpen>(l.status)) return fail(TesmirError::InvalidClaimStateTransition());
  const AccountId& agent = c.sender.account_id;
  if (agent != l.recipient_account_id) {
    auto recipient = TESMIR_TRY(c.view.stored_account(l.recipient_account_id));
    if (!recipient) return fail(TesmirError::UnknownAccount(ErrorText(l.recipient_account_id.to_b58())));
    if (std::ranges::find(recipient->authorized_claim_agents, agent) == recipient->authorized_claim_agents.end())
      return fail(TesmirError::ClaimAgentUnauthorized());
  }
  ClaimState claim = TESMIR_TRY(read_claim(c, id));
  const Balance min = TESMIR_TRY(c.view.read<&effective_lane_thresholds>()).bond(lane_of(claim));
  if (a.bond_amount < min) return fail(TesmirError::ClaimBondTooLow(min));
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.bond_amount, state::debit_route::ToParty{"a slashable claim-commit bond", c.site.chain_now}));
  const Timestamp at = c.site.chain_time;
  claim.agent_id = agent;
  claim.commit_hash = a.commit_hash;
  claim.commit_bond = a.bond_amount;
  claim.committed_at = at;
  l.status = st::ClaimCommitted{at};
  c.staging.stage_at_end(std::move(l));
  c.staging.stage_at_end(std::move(claim));
  return {};
}

VerbResult apply_challenge(const VerbCtx& c, const ChallengeClaimReveal& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  TimeLockContract l = TESMIR_TRY(read_ceremony_lock(c, id));
  const auto* revealed = std::get_if<st::ClaimRevealed>(&l.status);
  if (!revealed) return fail(TesmirError::InvalidClaimStateTransition());
  ClaimState claim = TESMIR_TRY(read_claim(c, id));
  const Timestamp at = c.site.chain_time;
  const LaneThresholds t = TESMIR_TRY(c.view.read<&effective_lane_thresholds>());
  if (at > later_by(revealed->revealed_at, t.challenge_window(lane_of(claim), l.challenge_window_bps)))
    return fail(TesmirError::ClaimChallengeWindowExpired());
  const u128 multiplier = TESMIR_TRY(c.view.read<&meta_u128_or>("claim_challenge_bond_multiplier_bps", 20'000));
  const Balance min = bps_of(claim.commit_bond, multiplier);
  if (a.bond_amount < min) return fail(TesmirError::ClaimBondTooLow(min));
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, a.bond_amount, state::debit_route::ToParty{"a slashable challenge bond", c.site.chain_now}));
  claim.challenger = c.sender.account_id;
  claim.challenge_bond = a.bond_amount;
  claim.challenge_evidence_hash = a.evidence_hash;
  claim.challenged_at = at;
  l.status = st::ClaimChallenged{at};
  c.staging.stage_at_end(std::move(l));
  c.staging.stage_at_end(std::move(claim));
  return {};
}

// ---------------------------------------------------------------- reveal and slash

struct SlashTexts {
  records::SlashReason reason;
  std::string_view prefix;
};

// The agent forfeits its bond: the recipient gets the lock and the prevailing share, the
// node-rewards pool the rest. The forfeited bond leaves the claim record here.
VerbResult slash_agent(const VerbCtx& c, TimeLockContract l, ClaimState claim, const SlashTexts& s) {
  const std::string p(s.prefix);
  const Timestamp at = c.site.chain_time;
  l.status = st::ClaimSlashed{s.reason, at};
  const Balance bond = claim.commit_bond;
  const u128 stated_share_bps = TESMIR_TRY(c.view.read<&meta_u128_or>("contest_forfeit_prevailing_share_bps", 9'000));
  const u128 share_bps = std::min<u128>(stated_share_bps, kBps);
  const Balance share = bps_of(bond, share_bps);
  const Balance remainder = bond - share;
  const Balance payout = TESMIR_TRY(claim_payout(c, l));
  const Balance total = TESMIR_TRY(credited(payout, share, p + " principal + prevailing share"));
  TESMIR_TRY(credit(c, l.recipient_account_id, total, p + " lock return to sender-recipient",
                    p + " lock return to recipient"));
  TESMIR_TRY(c.staging.credit_node_rewards_pool(c.sender, remainder,
                                                p + " stake remainder to node-rewards pool"));
  claim.commit_bond = 0;
  end_lock(c, std::move(l), std::move(claim));
  return {};
}

VerbResult apply_reveal(const VerbCtx& c, const RevealClaim& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  TimeLockContract l = TESMIR_TRY(read_ceremony_lock(c, id));
  const auto* committed = std::get_if<st::ClaimCommitted>(&l.status);
  if (!committed) return fail(TesmirError::InvalidClaimStateTransition());
  ClaimState claim = TESMIR_TRY(read_claim(c, id));
  if (!claim.agent_id || *claim.agent_id != c.sender.account_id) return fail(TesmirError::AuthPolicyViolation());
  const Timestamp at = c.site.chain_time;
  const LaneThresholds t = TESMIR_TRY(c.view.read<&effective_lane_thresholds>());
  if (at > later_by(committed->committed_at, t.reveal_window(lane_of(claim))))
    return slash_agent(c, std::move(l), std::move(claim), {records::SlashReason::RevealTimeout, "reveal-timeout"});
  if (!claim.commit_hash) return fail(TesmirError::InvalidClaimStateTransition());
  crypto::Blake3Hasher h;
  h.update(a.payload).update(a.salt);
  if (h.finalize() != *claim.commit_hash)
    return slash_agent(c, std::move(l), std::move(claim), {records::SlashReason::RevealHashMismatch, "hash-mismatch"});
  // Certificates are kept as submitted: a forged one is what a challenger contests.
  claim.revealed_payload = a.payload;
  claim.revealed_salt = a.salt;
  claim.certificates = a.certificates;
  claim.revealed_at = at;
  l.status = st::ClaimRevealed{at};
  c.staging.stage_at_end(std::move(l));
  c.staging.stage_at_end(std::move(claim));
  return {};
}

// ---------------------------------------------------------------- finalize and resolve

VerbResult apply_finalize(const VerbCtx& c, const FinalizeClaim& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  TimeLockContract l = TESMIR_TRY(read_ceremony_lock(c, id));
  ClaimState claim = TESMIR_TRY(read_claim(c, id));
  if (std::holds_alternative<st::ClaimChallenged>(l.status))
    return fail(TesmirError::FeatureNotActive(ErrorText(std::string("v2_claim_challenged_adjudication"))));
  const auto* revealed = std::get_if<st::ClaimRevealed>(&l.status);
  if (!revealed) return fail(TesmirError::InvalidClaimStateTransition());
  const Timestamp at = c.site.chain_time;
  const LaneThresholds t = TESMIR_TRY(c.view.read<&effective_lane_thresholds>());
  if (at <= later_by(revealed->revealed_at, t.challenge_window(lane_of(claim), l.challenge_window_bps)))
    return fail(TesmirError::ClaimChallengeWindowOpen());
  if (!claim.agent_id) return fail(TesmirError::InvalidClaimStateTransition());
  const AccountId agent = *claim.agent_id;
  const AccountId recipient = l.recipient_account_id;
  const Balance bond = claim.commit_bond;
  const bool recipient_is_sender = recipient == c.sender.account_id;

  if (agent == recipient) {
    const Balance payout = TESMIR_TRY(claim_payout(c, l));
    const Balance total = TESMIR_TRY(credited(bond, payout, "claim finalize self-process total"));
    TESMIR_TRY(credit(c, recipient, total, "claim finalize sender self-process addition",
                      "claim finalize recipient self-process addition"));
  } else {
    if (recipient_is_sender) {
      const Balance held = TESMIR_TRY(lock::settle_escort_at_terminal_event(c, l));
      c.sender.balance = TESMIR_TRY(
          credited(c.sender.balance, l.amount > held ? l.amount - held : 0, "claim finalize sender recipient credit"));
    } else {
      if (!TESMIR_TRY(c.view.stored_account(recipient)))
        return fail(TesmirError::UnknownAccount(ErrorText(recipient.to_b58())));
      const Balance payout = TESMIR_TRY(claim_payout(c, l));
      TESMIR_TRY(credit(c, recipient, payout, "claim finalize recipient credit", "claim finalize recipient credit"));
    }
    TESMIR_TRY(credit(c, agent, bond, "claim finalize sender agent bond return", "claim finalize agent bond return"));
    claim.recipient_notification = "paid at your request to agent " + agent.to_b58();
  }
  claim.commit_bond = 0;
  l.status = st::ClaimFinalized{recipient, at};
  end_lock(c, std::move(l), std::move(claim));
  return {};
}

VerbResult apply_resolve(const VerbCtx& c, const ResolveAmbiguousClaim& a) {
  const Bytes32& id = a.lock_id.id.bytes;
  TimeLockContract l = TESMIR_TRY(read_ceremony_lock(c, id));
  std::optional<Timestamp> since;
  if (const auto* s = std::get_if<st::Ambiguous>(&l.status)) since = s->flagged_at;
  const auto* challenged = std::get_if<st::ClaimChallenged>(&l.status);
  if (challenged) since = challenged->challenged_at;
  if (!since) return fail(TesmirError::InvalidClaimStateTransition());
  const Timestamp at = c.site.chain_time;
  if (at < later_by(*since, kAmbiguityTimeoutSecs)) return fail(TesmirError::AmbiguityTimeoutNotReached());

  // One entry per payee, in the order the payees first appear.
  std::vector<std::pair<AccountId, Balance>> credits;
  const auto add = [&](const AccountId& to, Balance amount) -> VerbResult {
    for (auto& [id2, sum] : credits)
      if (id2 == to) {
        sum = TESMIR_TRY(credited(sum, amount, "ambiguity resolution recipient credit"));
        return {};
      }
    credits.emplace_back(to, amount);
    return {};
  };
  const Balance payout = TESMIR_TRY(claim_payout(c, l));
  TESMIR_TRY(add(l.recipient_account_id, payout));
  std::optional<ClaimState> claim;
  if (challenged) {
    claim = TESMIR_TRY(read_claim(c, id));
    if (claim->agent_id) TESMIR_TRY(add(*claim->agent_id, claim->commit_bond));
    if (claim->challenger) TESMIR_TRY(add(*claim->challenger, claim->challenge_bond));
    claim->commit_bond = 0;
    claim->challenge_bond = 0;
  }
  for (const auto& [to, amount] : credits) {
    if (to == c.sender.account_id) {
      c.sender.balance = TESMIR_TRY(credited(c.sender.balance, amount, "ambiguity resolution sender credit"));
      continue;
    }
    auto stored = TESMIR_TRY(c.view.stored_account(to));
    if (!stored) return fail(TesmirError::UnknownAccount(ErrorText(to.to_b58())));
    if (is_unreleasable(*stored)) return fail(refuse<TimelocksText::AmbiguityRecipientUnreleasable>(to.to_b58()));
    stored->balance = TESMIR_TRY(credited(stored->balance, amount, "ambiguity resolution recipient credit"));
    c.staging.stage_account_at_end(std::move(*stored));
  }
  const AccountId recipient = l.recipient_account_id;
  l.status = st::ClaimFinalized{recipient, at};
  end_lock(c, std::move(l), std::move(claim));
  return {};
}

// ---------------------------------------------------------------- claim agents

VerbResult apply_authorize_agent(const VerbCtx& c, const AuthorizeClaimAgent& a) {
  auto& agents = c.sender.authorized_claim_agents;
  if (std::ranges::find(agents, a.agent) == agents.end()) agents.push_back(a.agent);
  return {};
}

VerbResult apply_revoke_agent(const VerbCtx& c, const RevokeClaimAgent& a) {
  std::erase(c.sender.authorized_claim_agents, a.agent);
  return {};
}

}  // namespace

VerbRows claims_bindings() {
  static const VerbBinding rows[] = {
      bind<OpenClaim, apply_open_claim>(),
      bind<SubmitClaimCommit, apply_submit_commit>(),
      bind<RevealClaim, apply_reveal>(),
      bind<ChallengeClaimReveal, apply_challenge>(),
      bind<FinalizeClaim, apply_finalize>(),
      bind<AuthorizeClaimAgent, apply_authorize_agent>(),
      bind<RevokeClaimAgent, apply_revoke_agent>(),
      bind<ResolveAmbiguousClaim, apply_resolve>(),
  };
  return rows;
}

}  // namespace tesmir::engine
