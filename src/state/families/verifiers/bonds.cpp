// Bonded verifiers, whose attestations release conditional payments. The governance or founder
// wallet registers a verifier and posts its bond; the bond is counted in the verifier's record
// while the record is Active, and only the two exits take it out again: the verifier's exit
// refunds whoever posted it, and the governance slash pays it out in a fixed waterfall
// (restitution to the payment a false attestation released, then the challenger's bounty,
// then the node-rewards pool) whose three parts always sum to the bond. A record that still
// holds a bond is never overwritten, since the bond would vanish with it. Every credit to an
// account other than the sender is a staged copy, so that several credits of one transaction
// to one account add up.

#include <algorithm>
#include <string>

#include "core/actions/verifiers.hpp"
#include "core/int128.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/verifiers/family.hpp"
#include "state/families/verifiers/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/verifiers/entry_exit.hpp"
#include "state/records/account.hpp"
#include "state/records/instruments/conditional.hpp"
#include "state/records/loans/agent_loan.hpp"
#include "state/stores/verifiers/verifier_registry.hpp"
#include "state/stores/instruments/conditionals.hpp"

namespace tesmir::engine {

namespace {

constexpr u128 kDefaultVerifierStake = 1'000'000'000;
constexpr u128 kDefaultChallengerShareBps = 1'000;
constexpr u128 kMaxShareBps = 10'000;
constexpr std::uint64_t kVerifierTypeKDelaySecs = 2'592'000;
constexpr std::string_view kActive = "Active";

// The wallet that posted a verifier's bond, beside its record: the record's stored layout has
// no place for it, and the exit refunds the bond to it.
std::string funder_key(std::string_view wallet) { return "verifier_bond_funder:" + std::string(wallet); }

state::ByteView text_span(std::string_view s) {
  return state::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The funder a bond record names, as text (invalid UTF-8 replaced); nothing when absent. It is
// no seat: text that is not an account is refused naming it.
Result<std::optional<std::string>> wallet_text(const state::StateDb& db, std::string_view key) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<std::string>{};
  return std::optional<std::string>(utf8::lossy(std::move(*raw)));
}

bool names_no_challenger(std::string_view challenger) {
  return std::ranges::all_of(challenger, [](char ch) { return ch == '0'; });
}

// Credits `amount` to `id`: into the sender's working copy when it is the sender, else as a
// staged copy of the stored account (absent: UnknownAccount naming `absent_text`).
VerbResult credit_account(const VerbCtx& c, const AccountId& id, Balance amount, std::string_view operation,
                          std::string_view absent_text) {
  if (id == c.sender.account_id) {
    c.sender.balance = TESMIR_TRY(credited(c.sender.balance, amount, operation));
    return {};
  }
  auto stored = TESMIR_TRY(c.view.stored_account(id));
  if (!stored) return fail(TesmirError::UnknownAccount(ErrorText(std::string(absent_text))));
  stored->balance = TESMIR_TRY(credited(stored->balance, amount, operation));
  c.staging.stage_account_at_end(std::move(*stored));
  return {};
}

Result<records::VerifierRecord> read_verifier(const VerbCtx& c, std::string_view wallet) {
  auto stored = TESMIR_TRY(c.view.read<&state::get_verifier>(text_span(wallet)));
  if (!stored) return fail(TesmirError::UnknownAccount(ErrorText(std::string(wallet))));
  return std::move(*stored);
}

VerbResult write_verifier(const VerbCtx& c, const records::VerifierRecord& v) {
  return c.staging.write_now<&state::put_verifier>(text_span(v.wallet_address), v);
}

// ---------------------------------------------------------------- registration

VerbResult apply_register(const VerbCtx& c, const VerifierRegister& a) {
  auto wallet = AccountId::from_b58(a.wallet_address);
  if (!wallet) return fail(refuse<VerifiersText::VerifierWalletInvalid>(a.wallet_address));
  const std::string me = c.sender.account_id.to_b58();
  // A wallet setting the store cannot read is its error, never a refusal of another kind.
  const auto governance = TESMIR_TRY(c.view.read<&seat_wallet>("governance_wallet"));
  bool authorised = governance && *governance == me;
  if (!authorised) {
    const auto founder = TESMIR_TRY(c.view.read<&seat_wallet>("founder_wallet"));
    authorised = founder && *founder == me;
  }
  if (!authorised) return fail(TesmirError::VerifierRegistrationDenied());
  const u128 min = TESMIR_TRY(c.view.read<&meta_u128_or>("verifier_stake_velkins", kDefaultVerifierStake));
  if (a.bond_amount_qv < min)
    return fail(TesmirError::VerifierBondTooLow(min, static_cast<std::uint64_t>(min / 1'000'000), a.bond_amount_qv));
  TESMIR_TRY(c.view.read<&check_entry_exit_requirements>("VerifierRegister"));
  if (auto prior = TESMIR_TRY(c.view.read<&state::get_verifier>(text_span(a.wallet_address)));
      prior && prior->bond_amount_qv != 0)
    return fail(refuse<VerifiersText::VerifierStillBonded>(a.wallet_address, std::to_string(prior->bond_amount_qv)));
  if (a.bond_amount_qv > 0)
    TESMIR_TRY(c.staging.debit_with_funding_policy(
        c.sender, a.bond_amount_qv, state::debit_route::ToParty{"a slashable verifier bond", c.site.chain_now}));

  records::VerifierRecord v;
  v.verifier_name = a.verifier_name;
  v.wallet_address = a.wallet_address;
  v.bond_amount_qv = a.bond_amount_qv;
  v.dilithium2_public_key_hex = a.dilithium2_public_key_hex;
  v.jurisdiction = a.jurisdiction;
  v.role = a.role;
  v.approval_date = as_record_time(c.site.chain_time);
  v.status = std::string(kActive);
  TESMIR_TRY(write_verifier(c, v));
  TESMIR_TRY(c.staging.put_meta_now(funder_key(a.wallet_address), me));

  // The verifier's own outgoing value waits out a delay while its bond backs attestations.
  if (*wallet == c.sender.account_id) {
    if (!c.sender.type_k_enabled) {
      c.sender.type_k_enabled = true;
      c.sender.type_k_delay_secs = kVerifierTypeKDelaySecs;
    }
  } else if (auto account = TESMIR_TRY(c.view.stored_account(*wallet)); account && !account->type_k_enabled) {
    account->type_k_enabled = true;
    account->type_k_delay_secs = kVerifierTypeKDelaySecs;
    c.staging.stage_account_at_end(std::move(*account));
  }
  logger::info("{}verifier registered verifier={} wallet={} bond={}", kLogTarget, a.verifier_name, a.wallet_address,
               a.bond_amount_qv);
  return {};
}

// ---------------------------------------------------------------- exit

VerbResult apply_exit(const VerbCtx& c, const VerifierBondExit& a) {
  records::VerifierRecord v = TESMIR_TRY(read_verifier(c, a.verifier_wallet));
  const std::string me = c.sender.account_id.to_b58();
  if (me != a.verifier_wallet) return fail(refuse<VerifiersText::VerifierExitNotOwner>());
  if (v.status != kActive) return fail(refuse<VerifiersText::VerifierExitNotActive>(v.status));
  if (v.bond_amount_qv == 0) return fail(refuse<VerifiersText::VerifierExitZeroBond>());
  AccountId target = c.sender.account_id;
  if (auto funder = TESMIR_TRY(c.view.read<&wallet_text>(funder_key(a.verifier_wallet)))) {
    auto id = AccountId::from_b58(*funder);
    if (!id) return fail(refuse<VerifiersText::VerifierFunderUnparseable>(a.verifier_wallet, *funder, id.error().message()));
    target = *id;
  }
  const std::string target_b58 = target.to_b58();
  if (target != c.sender.account_id) {
    auto stored = TESMIR_TRY(c.view.stored_account(target));
    if (!stored) return fail(TesmirError::UnknownAccount(ErrorText(target_b58)));
    if (is_unreleasable(*stored)) return fail(refuse<VerifiersText::VerifierExitFunderUnreleasable>(target_b58));
  } else if (is_unreleasable(c.sender)) {
    return fail(refuse<VerifiersText::VerifierExitFunderUnreleasable>(target_b58));
  }
  const Balance bond = v.bond_amount_qv;
  TESMIR_TRY(credit_account(c, target, bond, "verifier bond exit credit", target_b58));
  v.exit_requested_epoch = as_record_time(c.site.chain_time);
  v.status = "Exited";
  v.bond_amount_qv = 0;
  TESMIR_TRY(write_verifier(c, v));
  TESMIR_TRY(c.staging.remove_meta_now(funder_key(a.verifier_wallet)));
  logger::info("{}verifier bond exit completed wallet={} bond={} refunded_to={} sponsored={}", kLogTarget,
               a.verifier_wallet, static_cast<std::uint64_t>(bond), target_b58, target != c.sender.account_id);
  return {};
}

// ---------------------------------------------------------------- slash

struct Waterfall {
  u128 restitution = 0;
  u128 bounty = 0;
  u128 residue = 0;
};

// Tier 1: what the conditional released, up to the bond, back to its sender; a payment that
// falls back to "Void" has nobody to make whole.
Result<u128> pay_restitution(const VerbCtx& c, const VerifierBondSlash& a, u128 bond) {
  if (std::ranges::all_of(a.conditional_id, [](std::uint8_t b) { return b == 0; })) return u128{0};
  auto conditional = TESMIR_TRY(c.view.read<&state::get_conditional>(a.conditional_id));
  if (!conditional) return u128{0};
  if (conditional->released_velkins > conditional->amount_velkins)
    return fail(refuse<VerifiersText::SlashConditionalCorrupt>(hex(a.conditional_id),
                                                         std::to_string(conditional->released_velkins),
                                                         std::to_string(conditional->amount_velkins)));
  const u128 r = std::min<u128>(bond, conditional->released_velkins);
  const bool returns = conditional->fallback == "Return", escrows = conditional->fallback == "Escrow";
  if (r == 0 || (!returns && !escrows)) return u128{0};
  const AccountId to{crypto::blake3(std::span<const std::uint8_t>(conditional->sender_pubkey))};
  const std::string to_b58 = to.to_b58();
  TESMIR_TRY(
      credit_account(c, to, r, returns ? "slash restitution credit" : "slash restitution escrow credit", to_b58));
  return r;
}

VerbResult apply_slash(const VerbCtx& c, const VerifierBondSlash& a) {
  const std::string me = c.sender.account_id.to_b58();
  const auto governance = TESMIR_TRY(c.view.read<&seat_wallet>("governance_wallet"));
  if (!governance) return fail(refuse<VerifiersText::GovernanceWalletNotSet>());
  if (*governance != me) return fail(refuse<VerifiersText::SlashNotGovernance>());
  records::VerifierRecord v = TESMIR_TRY(read_verifier(c, a.verifier_wallet));
  if (a.verifier_wallet == me) return fail(refuse<VerifiersText::SlashSelf>());
  if (v.status != kActive) return fail(refuse<VerifiersText::SlashNotActive>(v.status));
  if (v.bond_amount_qv == 0) return fail(refuse<VerifiersText::SlashZeroBond>());
  const u128 bond = v.bond_amount_qv;

  Waterfall w;
  w.restitution = TESMIR_TRY(pay_restitution(c, a, bond));
  u128 left = bond - w.restitution;
  const u128 share =
      TESMIR_TRY(c.view.read<&meta_u128_or>("node_slash_challenger_share_bps", kDefaultChallengerShareBps));
  if (share > kMaxShareBps) return fail(refuse<VerifiersText::SlashShareAboveCeiling>(to_decimal(share)));
  if (!names_no_challenger(a.challenger)) {
    w.bounty = std::min<u128>(left * share / kMaxShareBps, left);
    if (w.bounty > 0) {
      auto challenger = AccountId::from_b58(a.challenger);
      if (!challenger) return fail(refuse<VerifiersText::SlashChallengerInvalid>(challenger.error().message()));
      TESMIR_TRY(credit_account(c, *challenger, w.bounty, "slash challenger bounty credit", a.challenger));
      left -= w.bounty;
    }
  }
  w.residue = left;
  TESMIR_TRY(c.staging.credit_node_rewards_pool(c.sender, w.residue,
                                                "slash tier 3 residue to the residue destination"));
  v.slashed_epoch = as_record_time(c.site.chain_time);
  v.status = "Slashed";
  v.bond_amount_qv = 0;
  TESMIR_TRY(write_verifier(c, v));
  TESMIR_TRY(c.staging.remove_meta_now(funder_key(a.verifier_wallet)));
  logger::info("{}verifier bond slashed wallet={} reason={} bond={} restitution={} bounty={} residue={}", kLogTarget,
               a.verifier_wallet, a.slash_reason, to_decimal(bond), to_decimal(w.restitution), to_decimal(w.bounty),
               to_decimal(w.residue));
  return {};
}

}  // namespace

VerbRows verifier_bonds_bindings() {
  static const VerbBinding rows[] = {
      bind<VerifierRegister, apply_register>(),
      bind<VerifierBondExit, apply_exit>(),
      bind<VerifierBondSlash, apply_slash>(),
  };
  return rows;
}

}  // namespace tesmir::engine
