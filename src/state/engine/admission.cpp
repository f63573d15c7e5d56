/*
 * Judges a transaction against committed state through a chain of checks that stops at the first
 * refusal. `precheck` drives it: the shape of the actions comes first, then the signing domain,
 * parents and work, chain time, and finally the sender's account and signatures. Later steps use
 * what earlier ones worked out, such as the domain, the difficulty and the chain time, so the
 * order matters. Accounts are changed only as in-memory copies, which leave through `Admitted`.
 * `signed_by_its_sender` reuses the same pieces to answer the narrower question of who signed a
 * body.
 */
#include "state/engine/admission.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "core/actions/deeds.hpp"
#include "core/covenant.hpp"
#include "core/pow.hpp"
#include "core/reserved_slots.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "dag/vertex.hpp"
#include "investment/portfolio.hpp"
#include "state/chain_time.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/faucet_dispense.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/refusals.hpp"
#include "state/engine/services.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/governance/registry_records.hpp"
#include "state/stores/groups/faucet_engine.hpp"
#include "state/supply.hpp"

namespace tesmir::engine {

namespace {

// The pointer refers into the caller's span and lives no longer than it; null means no action of
// that type.
template <class T>
const Action* first_of(std::span<const Action> actions) {
  auto it = std::find_if(actions.begin(), actions.end(), [](const Action& a) { return a.holds<T>(); });
  return it == actions.end() ? nullptr : &*it;
}

// The floor of 40 shuts out a bare 8-byte nonce, which the remainder test alone would pass.
// Lengths 40 and 72 fit; 50 leaves a remainder of 10 and does not.
bool scheme2_shape(std::size_t len) { return len >= 40 && (len - 8) % 32 == 0; }

// Capping at the maximum keeps a huge dead-man period out of reach instead of letting it wrap to a
// due time already past.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The dead-man fuse: once the account has been silent past its period (and cure window), its
// principal may sign exactly one of two rescue actions in its place.
Result<bool> deadman_admits(const StateEngine& engine, const Transaction& tx, const records::Account& account,
                            Timestamp chain_now, const SignatureVerdicts* verdicts) {
  // False covers every case where the fuse does not apply, and check_sender_account then reports
  // the original signature error. Only a failed read comes back as an error.
  if (!account.deadman_principal || !account.deadman_period_secs) return false;
  std::uint64_t due = sat_add(account.last_active_secs, *account.deadman_period_secs);
  // With last activity at 1000, a period of 500 and a cure window of 100, the fuse is due at 1600,
  // and 1600 itself already counts.
  if (account.deadman_cure_window_secs) due = sat_add(due, *account.deadman_cure_window_secs);
  // A negative chain time is clamped to 0, since the bare cast would give an enormous time and
  // blow the fuse at once.
  const std::uint64_t now = chain_now < 0 ? 0 : static_cast<std::uint64_t>(chain_now);
  if (now < due) return false;
  auto principal = engine.db().get_account(*account.deadman_principal);
  if (!principal) return fail(principal.error());
  if (!*principal || tx.actions.size() != 1) return false;
  const records::Account& p = **principal;
  const Action& a = tx.actions.front();
  bool shape = false;
  // A change of authority must install exactly the principal's policy and key scheme; an omitted
  // scheme stands for the account's present one. A transfer must go to the principal itself and
  // stay within the balance.
  if (const auto* c = a.get_if<ChangeAccountAuthority>())
    shape = c->account_id == account.account_id && c->new_auth_policy == p.auth_policy &&
            c->new_key_scheme.value_or(account.key_scheme) == p.key_scheme;
  else if (const auto* t = a.get_if<Transfer>())
    shape = t->to == p.account_id && t->amount <= account.balance;
  if (!shape) return false;
  // Neither rescue action is a native settlement, so the genesis root is also the domain precheck
  // chooses for it.
  const Bytes32 domain = TESMIR_TRY(genesis_params_root(engine.db()));
  // A group of the principal's policy this node's store could not read is that failure, never
  // a rescue signed wrongly: read as "not admitted", the sender would be told its signature is
  // invalid while every node that could read the group admits it.
  const state::StoreFaultMark mark;
  auto signed_by_principal = validate_signatures(tx, p.auth_policy, domain, group_resolver(engine.db()), verdicts);
  if (!signed_by_principal && mark.moved()) return fail(std::move(signed_by_principal.error()));
  return signed_by_principal.has_value();
}

}  // namespace

// Comes after check_parents_and_work in precheck, which has by then refused unknown parents and
// tied the id to the body.
Result<void> check_descent_and_novelty(const state::StateDb& db, const Transaction& tx, Timestamp chain_now) {
  if (!tx.parents.empty()) {
    auto sealed = db.get_meta("genesis_params_root");
    if (!sealed) return fail(sealed.error());
    // Without a stored root there is nothing to compare parents with, so the descent check is
    // passed over.
    if (*sealed) {
      if ((*sealed)->size() != 32)
        return fail(TesmirError::Storage(ErrorText(fmt::format(
            "`genesis_params_root` is present but is {} bytes, not 32; refusing rather than skipping the S4 inbound-descent "
            "check, which would admit a vertex whose parents descend from a different genesis",
            (*sealed)->size()))));
      Bytes32 committed{};
      std::copy((*sealed)->begin(), (*sealed)->end(), committed.begin());
      for (const TxId& p : tx.parents) {
        auto v = db.get_vertex(p);
        if (!v) return fail(v.error());
        // Only a parent that names a different root is refused; one that carries no root is let
        // through.
        if (*v && (*v)->genesis_params_root && *(*v)->genesis_params_root != committed)
          return fail(TesmirError::GenesisParamsMismatch(ErrorText(crypto::hex_encode(committed)),
                                                         ErrorText(crypto::hex_encode(*(*v)->genesis_params_root))));
      }
    }
  }
  auto known = db.vertex_exists(tx.tx_id);
  if (!known) return fail(known.error());
  if (*known) return fail(TesmirError::DuplicateVertex(ErrorText(crypto::hex_encode(tx.tx_id.bytes))));
  // The limit is inclusive: with an expiry of 100, chain time 100 still passes and 101 does not.
  if (tx.expires_at && chain_now > *tx.expires_at) return fail(TesmirError::TransactionExpired());
  if (tx.fee_velkins != 0) return fail(TesmirError::NonzeroFeeVelkins());
  return {};
}

bool scheme2_witness_shape(std::size_t witness_bytes) { return scheme2_shape(witness_bytes); }

// The three sole-action checks share one answer: false when the kind is absent, true when it
// stands alone and well formed, an error when it breaks a rule. Callers take true to mean a native
// settlement, so false must not be read as a refusal.
Result<bool> check_portfolio_sole_action(std::span<const Action> actions) {
  const bool found = first_of<AnchorPortfolioExecute>(actions) || first_of<AnchorPortfolioExit>(actions);
  if (!found) return false;
  // Must precede front(): only in a list of one is the first action sure to be the one found.
  if (actions.size() != 1) return fail(refuse<Refusal::PortfolioNotSoleAction>());
  const Action& a = actions.front();
  const bool exit = a.holds<AnchorPortfolioExit>();
  const PortfolioRequest& request =
      exit ? *a.get_if<AnchorPortfolioExit>()->request : *a.get_if<AnchorPortfolioExecute>()->request;
  // The command inside the request has to agree with the action that carries it, so an exit cannot
  // travel as an execute or the other way round.
  if (investment::portfolio_command_is_exit(request.command) != exit) return fail(refuse<Refusal::PortfolioWrongCarrier>());
  // The request is encoded only to learn whether it can be; the bytes are dropped and each codec
  // error becomes its own refusal.
  if (auto bytes = investment::portfolio_request_canonical_bytes(request); !bytes) {
    switch (bytes.error()) {
      case investment::RequestCodecError::TooLarge: return fail(refuse<Refusal::PortfolioRequestTooLarge>());
      case investment::RequestCodecError::Encoding: return fail(refuse<Refusal::PortfolioCodecFailed>());
      case investment::RequestCodecError::NonCanonical: return fail(refuse<Refusal::PortfolioRequestNotCanonical>());
      case investment::RequestCodecError::Version: return fail(refuse<Refusal::PortfolioRequestVersion>());
    }
  }
  return true;
}

Result<bool> check_native_qv_deed_sole_action(const Transaction& tx) {
  if (!first_of<NativeQvDeedFund>(tx.actions) && !first_of<NativeQvDeedRedeem>(tx.actions)) return false;
  if (tx.actions.size() > 1) return fail(refuse<Refusal::NativeQvDeedNotSoleAction>());
  // The largest nonce has no successor, so a deed carrying it is refused here.
  if (tx.nonce == std::numeric_limits<Nonce>::max()) return fail(refuse<Refusal::NativeQvDeedNonceExhausted>());
  return true;
}

Result<bool> check_strategy_record_sole_action(const Transaction& tx) {
  const Action* a = first_of<NativeReferenceStrategyRecord>(tx.actions);
  if (!a) return false;
  if (tx.actions.size() > 1 || tx.nonce == std::numeric_limits<Nonce>::max())
    return fail(refuse<Refusal::StrategyRecordNotSole>());
  const auto& payload = a->get_if<NativeReferenceStrategyRecord>()->payload;
  // Both ends count: one byte is the shortest payload allowed and STRATEGY_COMMAND_MAX_BYTES the
  // longest.
  if (payload.empty() || payload.size() > STRATEGY_COMMAND_MAX_BYTES) return fail(refuse<Refusal::StrategyCommandByteBound>());
  return true;
}

// The body is serialised once and serves both the work check and the id check.
Result<void> check_parents_and_work(const Transaction& tx, std::uint8_t d, const state::StateDb& db,
                                    std::optional<TesmirError>& fault_cell) {
  const Bytes body = tx.body_bytes();
  // A transaction without parents skips the work but not the id check below. Precheck has already
  // refused it if a genesis root is stored.
  if (!tx.parents.empty()) {
    // The count is bounded before the loop, which does one store lookup for each parent.
    if (tx.parents.size() > DAG_MAX_PARENTS) return fail(TesmirError::TooManyParents(DAG_MAX_PARENTS, tx.parents.size()));
    for (const TxId& p : tx.parents) {
      auto known = db.vertex_exists(p);
      if (!known) {
        // The refusal returned is the same as for a parent that is truly absent; only this cell
        // lets the caller tell the two apart.
        fault_cell = known.error();
        return fail(TesmirError::UnknownParent(ErrorText(crypto::hex_encode(p.bytes))));
      }
      if (!*known) return fail(TesmirError::UnknownParent(ErrorText(crypto::hex_encode(p.bytes))));
    }
    const PowWitness& w = tx.pow_witness;
    if (w.scheme == 1) {
      if (auto c = check_canonical_length(w); !c) return fail(c.error());
    } else if (w.scheme == 2) {
      // Scheme 2 is open only to a transaction with a faucet claim or to a heartbeat.
      if (!first_of<GroupFaucetClaim>(tx.actions) && !state::is_heartbeat_clock_vertex(tx.actions))
        return fail(TesmirError::InvalidPoW());
      if (!scheme2_shape(w.witness.size())) return fail(TesmirError::NonCanonicalPowWitness(2, 40, w.witness.size()));
    } else {
      return fail(TesmirError::InvalidPoW());
    }
    // Both schemes pass through this test, over the body and the nonce in the witness. The
    // difficulty is 0 when the engine skips the requirement.
    if (!verify_pow(body, w.nonce_u64(), d)) return fail(TesmirError::InvalidPoW());
  }
  // Until this holds, the id is just a field the transaction came with. The duplicate lookup in
  // check_descent_and_novelty goes by that id, so it has to run later.
  if (crypto::blake3(body) != tx.tx_id.bytes) return fail(TesmirError::InvalidSignature());
  return {};
}

Result<void> check_external_witness(const StateEngine& engine, const Transaction& tx) {
  if (!tx.external_witness) return {};
  const auto& w = *tx.external_witness;
  if (w.witness.empty()) return fail(TesmirError::ExternalWitnessEmpty());
  // Size is bounded before the scheme table is loaded; the accepted range is 1 to 1,024 bytes.
  if (w.witness.size() > EXTERNAL_WITNESS_MAX_BYTES)
    return fail(TesmirError::ExternalWitnessTooLarge(w.witness.size(), EXTERNAL_WITNESS_MAX_BYTES));
  const auto schemes = TESMIR_TRY(engine.load_signal_schemes());
  if (!schemes.contains(w.scheme)) return fail(TesmirError::SignalSchemeUnknown(w.scheme));
  return {};
}

void adopt_receipt_key(records::Account& account, const Transaction& tx) {
  // Does nothing for any other kind of policy or for a key already set, so calling it on an
  // ordinary account is harmless. The change stays in the caller's copy.
  auto* single = std::get_if<auth_policy::SingleSig>(&account.auth_policy);
  if (!single || !single->public_key.empty() || !tx.sender_public_key) return;
  // The account's id is the digest of the key that owns it, so only that key's holder can
  // present it here.
  if (crypto::blake3(*tx.sender_public_key) != tx.from.bytes) return;
  single->public_key = *tx.sender_public_key;
}

Result<records::Account> check_sender_account(const StateEngine& engine, const Transaction& tx,
                                              const Bytes32& domain, Timestamp chain_now,
                                              const SignatureVerdicts* verdicts) {
  const state::StateDb& db = engine.db();
  auto stored = db.get_account(tx.from);
  if (!stored) return fail(stored.error());
  records::Account account;
  if (*stored) {
    account = std::move(**stored);
    adopt_receipt_key(account, tx);
  } else {
    // Only a heartbeat may come from a sender the store does not know. Its key must hash to the
    // sender id, which ties the new account to that key's holder.
    if (!state::is_heartbeat_clock_vertex(tx.actions)) return fail(TesmirError::UnknownAccount(ErrorText(tx.from)));
    if (!tx.sender_public_key) return fail(refuse<Refusal::HeartbeatNeedsSenderKey>());
    if (crypto::blake3(*tx.sender_public_key) != tx.from.bytes) return fail(refuse<Refusal::HeartbeatKeyMismatch>());
    TESMIR_TRY(run_admission_checks(AdmissionStage::NewAccount, AdmissionArgs{db, tx, chain_now}));
    // The fresh account keeps its default nonce, and the check below holds the first heartbeat to
    // it.
    account.account_id = tx.from;
    account.auth_policy = auth_policy::SingleSig{*tx.sender_public_key};
    account.key_scheme = 1;
  }
  // A stored and a fresh account meet here and go through the same nonce, scheme and signature
  // checks.
  if (tx.nonce != account.nonce) return fail(TesmirError::InvalidNonce(account.nonce, tx.nonce));
  if (auto r = engine.require_registered_sig_scheme(account.key_scheme); !r) return fail(r.error());
  for (const auto& s : tx.signatures)
    if (s.scheme != account.key_scheme) return fail(TesmirError::SignatureSchemeMismatch(account.key_scheme, s.scheme));
  auto verified = check_sender_signatures(SignatureArgs{db, tx, account.auth_policy, domain, verdicts});
  if (verified) {
    // Good signatures are not enough when a key is attached: that key must also belong to the
    // account's policy.
    if (tx.sender_public_key)
      if (auto k = auth_policy_admits_key(db, *tx.sender_public_key, account.auth_policy); !k) return fail(k.error());
    return account;
  }
  // Reached only when the account's own signatures failed. A store error in the fuse is reported
  // as itself, while a fuse that does not admit brings back the original signature error.
  auto fuse = deadman_admits(engine, tx, account, chain_now, verdicts);
  if (!fuse) return fail(fuse.error());
  if (!*fuse) return fail(verified.error());
  return account;
}

Result<bool> signed_by_its_sender(const StateEngine& engine, const Transaction& tx) {
  // This runs without the rest of admission, so the id is recomputed here instead of being relied
  // on.
  if (tx.compute_tx_id() != tx.tx_id) return false;
  const state::StateDb& db = engine.db();
  auto stored = TESMIR_TRY(db.get_account(tx.from));
  if (!stored) return false;
  records::Account account = std::move(*stored);
  adopt_receipt_key(account, tx);
  // A native settlement is signed over its chain's identity, every other transaction over the
  // genesis parameters' root; a body whose actions admission refuses is no one's.
  auto portfolio = check_portfolio_sole_action(tx.actions);
  auto deed = check_native_qv_deed_sole_action(tx);
  auto strategy = check_strategy_record_sole_action(tx);
  if (!portfolio || !deed || !strategy) return false;
  Bytes32 domain{};
  // Has to match the choice in precheck, or signatures that admission accepts would fail here.
  if (*portfolio || *deed || *strategy) domain = TESMIR_TRY(state::committed_chain_identity(db));
  else domain = TESMIR_TRY(genesis_params_root(db));
  const state::StoreFaultMark mark;
  // No verdicts are passed in, so nothing worked out in advance enters this answer.
  auto verified = check_sender_signatures(SignatureArgs{db, tx, account.auth_policy, domain, nullptr});
  if (verified) return true;
  // A signature failure during which the store also faulted is handed on as an error. Answering
  // false would blame the sender for a group this node could not read.
  if (mark.moved()) return fail(verified.error());
  return false;
}

Result<void> check_group_faucet_claims(const StateEngine& engine, const Transaction& tx, std::uint8_t,
                                       bool sender_is_new) {
  const auto claims = std::count_if(tx.actions.begin(), tx.actions.end(),
                                    [](const Action& a) { return a.holds<GroupFaucetClaim>(); });
  if (tx.pow_witness.scheme == 2) {
    if (tx.actions.empty()) return fail(TesmirError::InvalidPoW());
    // Several claims under one scheme-2 witness are refused before any faucet is read.
    if (claims > 1)
      return fail(refuse<Refusal::Scheme2OneFaucetClaim>());
    if (claims == 0) {
      auto evals = reserved::account_birth_evals.read_value(engine.db());
      if (!evals) return fail(evals.error());
      // With no claim, anything but a heartbeat from a new sender, with the slot set and nonzero,
      // is InvalidPoW. The null test stands before the dereference of the slot's value.
      if (!state::is_heartbeat_clock_vertex(tx.actions) || !*evals || **evals == 0 || !sender_is_new ||
          !scheme2_shape(tx.pow_witness.witness.size()))
        return fail(TesmirError::InvalidPoW());
    }
    if (claims == 1) {
      const auto& claim = *first_of<GroupFaucetClaim>(tx.actions)->get_if<GroupFaucetClaim>();
      auto faucets = TESMIR_TRY(state::read_faucet_engine(engine.db()));
      const records::GroupFaucet* f = faucets->find(claim.faucet_id);
      if (!f) return fail(TesmirError::FaucetNotFound());
      // A faucet tied to a membership group or to owner approval does not take scheme 2; its
      // claims come under another scheme.
      if (f->membership_group || f->requires_owner_approval) return fail(refuse<Refusal::Scheme2KeyedFaucet>());
      TESMIR_TRY(engine.faucet_dispense_params());
    }
    // The faucet proof of work (the sequential evaluations of a scheme-2 witness, their count
    // set by the pool's depletion) is the faucet subsystem's; until it is built no scheme-2
    // witness verifies.
    return fail(TesmirError::FeatureNotActive(engine::refusal_message<engine::Refusal::Scheme2FaucetProofOfWork>()));
  }
  // Any other scheme: a claim against a public faucet would walk past its drawbridge. Claims
  // of keyed or unknown faucets are the claim verb's to judge.
  if (claims == 0) return {};
  auto faucets = TESMIR_TRY(state::read_faucet_engine(engine.db()));
  // Each claim is looked at, because outside scheme 2 a transaction may hold several and one
  // public faucet among them is enough to refuse it.
  for (const Action& a : tx.actions) {
    const auto* claim = a.get_if<GroupFaucetClaim>();
    if (!claim) continue;
    const records::GroupFaucet* f = faucets->find(claim->faucet_id);
    if (f && !f->membership_group && !f->requires_owner_approval)
      return fail(refuse<Refusal::FreeFaucetNeedsScheme2>("2", std::to_string(tx.pow_witness.scheme)));
  }
  return {};
}

Result<void> check_covenant_carriers(const Transaction& tx) {
  for (const Action& a : tx.actions) {
    auto carrier = CovenantFamily::of_action(a);
    if (!carrier) continue;
    // The budget looks at the whole action list, so running it at the first carrier covers later
    // ones too, and it is settled before an envelope is parsed.
    TESMIR_TRY(check_transaction_budget(tx.actions));
    if (auto e = parse_envelope(carrier->family, carrier->payload); !e)
      return fail(covenant_refusal_error(CovenantRefused{carrier->family, e.error()}));
    return {};
  }
  return {};
}

Result<Admitted> precheck(const StateEngine& engine, const Transaction& tx, const SignatureVerdicts* verdicts) {
  const state::StateDb& db = engine.db();
  // The size limit comes first so that no later step works on an oversized body.
  if (const std::size_t body = tx.body_bytes().size(); body > MAX_TX_BODY_BYTES)
    return fail(TesmirError::TransactionBodyTooLarge(MAX_TX_BODY_BYTES, body));
  TESMIR_TRY(check_covenant_carriers(tx));
  Admitted out;
  auto portfolio = check_portfolio_sole_action(tx.actions);
  if (!portfolio) return fail(portfolio.error());
  auto deed = check_native_qv_deed_sole_action(tx);
  if (!deed) return fail(deed.error());
  auto strategy = check_strategy_record_sole_action(tx);
  if (!strategy) return fail(strategy.error());
  if (auto f = run_admission_checks(AdmissionStage::Actions, AdmissionArgs{db, tx}); !f) return fail(f.error());
  out.native_settlement = *portfolio || *deed || *strategy;
  // A native settlement names its chain strictly: no identity, no settlement.
  // A store that cannot read the root fails the transaction with its error: judged against
  // the zero root, every signature would be refused as bad.
  Bytes32 domain{};
  if (out.native_settlement) domain = TESMIR_TRY(state::committed_chain_identity(db));
  else domain = TESMIR_TRY(genesis_params_root(db));
  // Only the genesis vertex itself may have no parents.
  if (tx.parents.empty()) {
    // A stored root means genesis has taken place, so from then on a transaction without parents
    // is refused.
    auto sealed = db.get_meta("genesis_params_root");
    if (!sealed) return fail(sealed.error());
    if (*sealed) return fail(TesmirError::ParentlessAfterGenesis());
  }
  // Needs nothing but the transaction's own timestamp, so it can run before any parent is looked
  // up.
  if (auto c = state::check_vertex_timestamp_cap(tx.timestamp); !c) return fail(c.error());
  std::uint8_t d = 0;
  if (!engine.skip_pow_requirement) d = TESMIR_TRY(engine.required_pow_difficulty(tx.parents));
  std::optional<TesmirError> fault;
  // A recorded store fault wins over the refusal, so a failed read is not reported as an unknown
  // parent.
  if (auto w = check_parents_and_work(tx, d, db, fault); !w) return fail(fault ? *fault : w.error());
  auto allowance = state::heartbeat_allowance(db, tx);
  if (!allowance) return fail(allowance.error());
  auto parent_max = state::validate_vertex_timestamp(db, tx, *allowance);
  if (!parent_max) return fail(parent_max.error());
  // Chain time is derived from the parents' maximum and the transaction's own timestamp, so it
  // exists only after both were validated. Expiry, the dated checks and the dead-man fuse all use
  // this one value.
  auto now = db.effective_chain_time(*parent_max, tx.timestamp);
  if (!now) return fail(now.error());
  out.chain_now = *now;
  if (auto f = run_admission_checks(AdmissionStage::Dated, AdmissionArgs{db, tx, out.chain_now}); !f)
    return fail(f.error());
  if (auto d = check_descent_and_novelty(db, tx, out.chain_now); !d) return fail(d.error());
  if (auto x = check_external_witness(engine, tx); !x) return fail(x.error());
  // Newness is read from the store separately, because check_sender_account returns a filled
  // account for new and known senders alike.
  auto existed = db.get_account(tx.from);
  if (!existed) return fail(existed.error());
  out.sender_is_new = !existed->has_value();
  auto sender = check_sender_account(engine, tx, domain, out.chain_now, verdicts);
  if (!sender) return fail(sender.error());
  out.sender = std::move(*sender);
  if (auto f = check_group_faucet_claims(engine, tx, d, out.sender_is_new); !f) return fail(f.error());
  std::size_t tier = 0;
  // Counts the thresholds reached before the first one above the balance: with 10, 100 and 1000, a
  // balance of 150 gives tier 2. The tier goes to the debug line and decides nothing.
  for (std::uint64_t t : engine.balance_tier_thresholds) {
    if (out.sender.balance < t) break;
    ++tier;
  }
  spdlog::debug("{}admission tier tier={} sender={}", kLogTarget, tier, tx.from.to_b58());
  if (tx.actions.size() >= 2)
    for (const Action& a : tx.actions)
      if (const auto* s = a.get_if<SetSpendLock>(); s && !s->locked) return fail(TesmirError::UnlockMustBeSoleAction());
  return out;
}

}  // namespace tesmir::engine
