// Agent grants, bilateral contracts and membership standing: AgentAuthorityGrant,
// AgentAuthorityRevoke, ContractOpen, ContractSettle, ContractForceClose, MembershipAdmit and
// MembershipExpel. A contract holds exactly what its two parties posted, and every close
// returns all of it: a settlement to the two parties less and plus the signed net, a forced
// close as the collaterals to their parties and both bonds to the node-rewards pool. An
// agent binds its principal only within a lifetime ceiling that no close ever restores.
//
// The sender is changed in its working copy; every other account is read from the store,
// changed and staged, so that a credit an earlier action of the transaction staged for the
// same account is summed with this change instead of overwritten by it.
#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/actions/groups.hpp"
#include "core/auth_policy.hpp"
#include "core/int128.hpp"
#include "core/json/value.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/log.hpp"
#include "state/engine/read_check.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/governance/governance.hpp"
#include "state/families/groups/contracts.hpp"
#include "state/families/groups/family.hpp"
#include "state/families/groups/group_helpers.hpp"
#include "state/families/groups/texts.hpp"
#include "state/families/groups/wallet_groups.hpp"
#include "state/pool_accounts.hpp"
#include "state/records/account.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/groups/agent_standing.hpp"

namespace tesmir::engine {

namespace {

// The ceiling is inclusive: apply_agent_grant accepts a max_delegation_depth of 8 and refuses 9.
constexpr std::uint8_t kMaxAgentDelegationDepth = 8;

std::string hex_of(const Bytes& b) { return crypto::hex_encode(b); }

Result<u128> add(u128 a, u128 b, std::string_view operation) { return credited(a, b, operation); }

// The account a key of a signature speaks for, scheme 1 or 2; none for other schemes.
std::optional<Bytes> ml_dsa_key_of(const TaggedSignature& sig) {
  if (sig.scheme == SIG_SCHEME_ML_DSA_44) return sig.public_key;
  // The size is tested before the four length bytes are read, so a truncated composite key falls
  // through to nullopt instead of being read past its end.
  if (sig.scheme == SIG_SCHEME_ED25519_ML_DSA_44 && sig.public_key.size() >= COMPOSITE_MLDSA_KEY_OFFSET) {
    const auto& k = sig.public_key;
    // The composite key opens with a little-endian 32-bit length for its Ed25519 leg. Bytes 0x20 0
    // 0 0, for example, read as 32. The casts widen each byte before the shift, so the top byte
    // cannot land in a signed int.
    const std::uint32_t len = static_cast<std::uint32_t>(k[0]) | (static_cast<std::uint32_t>(k[1]) << 8) |
                              (static_cast<std::uint32_t>(k[2]) << 16) | (static_cast<std::uint32_t>(k[3]) << 24);
    // A length other than the Ed25519 key size yields no key, because the fixed offset of the
    // ML-DSA leg holds only for that layout.
    if (len == ED25519_PUBLIC_KEY_LEN) return Bytes(k.begin() + COMPOSITE_MLDSA_KEY_OFFSET, k.end());
  }
  return std::nullopt;
}

// An unknown scheme counts as not verified rather than as an error, so callers can walk a mixed
// signature list and pass over what they do not understand. A composite signature must also have a
// well-formed key before verify_composite is asked.
bool verifies(const TaggedSignature& sig, const Bytes& message) {
  if (sig.scheme == SIG_SCHEME_ML_DSA_44) return verify_ml_dsa_44(sig.public_key, message, sig.signature).has_value();
  if (sig.scheme == SIG_SCHEME_ED25519_ML_DSA_44)
    return ml_dsa_key_of(sig) && verify_composite(sig.public_key, sig.signature, message).has_value();
  return false;
}

// One party's account as this action changes it: the sender's working copy, or a copy read
// from the store that is staged when the action succeeds.
struct PartyAccount {
  // Exactly one of sender and other is set. get() relies on this: with a null sender it
  // dereferences other without a check.
  records::Account* sender = nullptr;
  std::optional<records::Account> other;
  records::Account& get() { return sender ? *sender : *other; }
};

// Returns a pointer to the working copy when the id is the sender's, since a second copy of that
// account would split its changes in two. Any other id must already have a stored account, or the
// action fails with UnknownAccount.
Result<PartyAccount> load_party_account(const VerbCtx& c, const AccountId& id) {
  if (id == c.sender.account_id) return PartyAccount{&c.sender, std::nullopt};
  auto stored = TESMIR_TRY(c.view.stored_account(id));
  if (!stored) return fail(TesmirError::UnknownAccount(id.to_b58()));
  return PartyAccount{nullptr, std::move(*stored)};
}

// Does nothing for the sender, whose changes are already in the working copy. For another account
// it moves the record out, so get() must not be used on this PartyAccount afterwards.
void store_party_account(const VerbCtx& c, PartyAccount& a) {
  if (!a.sender) c.staging.stage_account_at_end(std::move(*a.other));
}

// A debit must never pass a spend lock, whatever moves the value.
Result<void> require_unlocked(const records::Account& a) {
  if (TESMIR_TRY(is_spend_locked(a.lock_marker))) return fail(TesmirError::AccountLocked());
  return {};
}

std::string contract_hex(const TxId& id) { return id.to_hex(); }

// ---- agent grants

Result<void> apply_agent_grant(const VerbCtx& c, const AgentAuthorityGrant& a) {
  const std::string principal = c.tx.from.to_b58();
  const std::string agent = hex_of(a.agent_pubkey);
  const Timestamp now = c.tx.timestamp;
  // Either delegation field is enough to require activation. A grant that carries neither skips
  // the whole block and does not depend on the stored activation time.
  if (a.parent_grant_ref || a.max_delegation_depth) {
    auto raw = TESMIR_TRY(c.view.meta("agent_delegation_activation_ts"));
    std::optional<Timestamp> at;
    if (raw) {
      // The stored value is parsed as a JSON integer. A signed value is taken as it is and an
      // unsigned one only if it fits a signed 64-bit timestamp; anything else leaves `at` empty,
      // which the next check treats like a missing setting.
      auto v = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
      if (v && v->is_i64()) at = v->as_i64();
      else if (v && v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
        at = static_cast<Timestamp>(v->as_u64());
    }
    // Activation is inclusive: with a stored value of 500, a transaction at 499 is refused and one
    // at 500 goes on.
    if (!at || now < *at) return fail(TesmirError::AgentDelegationNotActivated());
    if (a.parent_grant_ref && !a.max_delegation_depth)
      return fail(TesmirError::AgentDelegationMalformed(
          "parent_grant_ref is set with no max_delegation_depth: an edge into a tree with no bound is the unbounded "
          "tree these two fields exist together to prevent"));
    if (a.max_delegation_depth && *a.max_delegation_depth > kMaxAgentDelegationDepth)
      return fail(TesmirError::AgentDelegationMalformed(
          fmt::format("max_delegation_depth {} exceeds the compiled ceiling {}: a depth nobody caps is the absent bound "
                      "one level up",
                      *a.max_delegation_depth, kMaxAgentDelegationDepth)));
  }
  if (a.max_total == 0) return fail(TesmirError::AgentGrantMalformed("max_total is zero: the grant authorises nothing"));
  if (a.max_per_contract == 0)
    return fail(TesmirError::AgentGrantMalformed("max_per_contract is zero: the grant authorises nothing"));
  // Equality is allowed, so a grant of 100 in total and 100 per contract is valid and can be used
  // up by one contract.
  if (a.max_per_contract > a.max_total)
    return fail(TesmirError::AgentGrantMalformed(
        fmt::format("max_per_contract {} exceeds max_total {}: the per-contract ceiling could never be the binding one",
                    to_decimal(a.max_per_contract), to_decimal(a.max_total))));
  // The expiry itself is already outside the grant: apply_contract_open refuses when now equals
  // expiry. With expiry 1000, the last usable time is 999, and a grant made at 1000 would be dead
  // on arrival.
  if (a.expiry <= now)
    return fail(
        TesmirError::AgentGrantMalformed(fmt::format("expiry {} is not after this vertex's chain time {}", a.expiry, now)));
  if (a.agent_pubkey.empty()) return fail(TesmirError::AgentGrantMalformed("agent_pubkey is empty"));
  // The group must exist when the grant is made, but the grant keeps just its id.
  // apply_contract_open therefore loads the group again and judges membership as it stands at that
  // moment.
  if (!TESMIR_TRY(c.view.read<&state::get_group>(a.counterparty_set)))
    return fail(TesmirError::AgentGrantCounterpartySetNotFound(hex(a.counterparty_set)));
  // A grant is keyed by principal and agent key, so granting again to the same agent replaces the
  // limits, expiry and counterparty set in place.
  auto existing = TESMIR_TRY(c.view.read<&state::get_agent_grant>(principal, agent));
  records::AgentGrantRecord g;
  g.principal = principal;
  g.agent = agent;
  g.max_total = a.max_total;
  g.max_per_contract = a.max_per_contract;
  g.expiry = a.expiry;
  g.counterparty_set = a.counterparty_set;
  // Use carries over when an existing grant is replaced. If 70 of 100 was used and the new
  // max_total is 120, 50 remains; a new max_total of 60 is accepted here, but every later open
  // under it fails the lifetime check.
  g.used_total = existing ? existing->used_total : 0;
  g.granted_at = now;
  TESMIR_TRY(c.staging.write_now<&state::put_agent_grant>(g));
  logger::info("{}agent authority granted principal={} agent={} max_total={} max_per_contract={} expiry={} used_total={}",
               kLogTarget, principal, agent, to_decimal(g.max_total), to_decimal(g.max_per_contract), g.expiry,
               to_decimal(g.used_total));
  return {};
}

// Removes the grant record, which is what apply_contract_open looks up. Settling and force-closing
// work from the contract record and do not consult the grant, so contracts already open keep
// running.
Result<void> apply_agent_revoke(const VerbCtx& c, const AgentAuthorityRevoke& a) {
  const std::string principal = c.tx.from.to_b58();
  const std::string agent = hex_of(a.agent_pubkey);
  if (!TESMIR_TRY(c.view.read<&state::get_agent_grant>(principal, agent)))
    return fail(TesmirError::AgentGrantNotFound(principal, agent));
  TESMIR_TRY(c.staging.write_now<&state::remove_agent_grant>(principal, agent));
  logger::info("{}agent authority revoked — new contracts refused; open contracts untouched principal={} agent={}",
               kLogTarget, principal, agent);
  return {};
}

// ---- contracts

Result<void> inconsistent(std::string reason) { return fail(TesmirError::ContractTermsInconsistent(std::move(reason))); }

// Checks the terms that can be judged from the action and the chain time alone, before any account
// or signature is looked at. The bond must be nonzero in every collateral mode, including
// Uncollateralised.
Result<void> check_contract_terms(const ContractOpen& a, Timestamp now) {
  if (a.max_exposure == 0) return inconsistent("max_exposure is zero: the contract can settle nothing");
  if (a.close_by <= now)
    return inconsistent(fmt::format(
        "close_by {} is not after this vertex's chain time {}: the contract would open already force-closable",
        a.close_by, now));
  if (a.settlement_bond == 0)
    return inconsistent("settlement_bond is zero: closing cooperatively would cost nothing to refuse");
  switch (a.collateral_mode) {
    case CollateralMode::Uncollateralised:
      if (a.collateral != 0)
        return inconsistent(fmt::format("collateral_mode is Uncollateralised but collateral is {}. Uncollateralised is "
                                        "a declaration that this contract is backed by a balance sheet and nothing "
                                        "else.",
                                        to_decimal(a.collateral)));
      break;
    case CollateralMode::Partial:
      // With max_exposure 100, Partial accepts collateral from 1 to 99. Zero belongs to
      // Uncollateralised and 100 to Full, so an amount fits one mode only.
      if (a.collateral == 0 || a.collateral >= a.max_exposure)
        return inconsistent(fmt::format(
            "collateral_mode is Partial but collateral {} is not strictly between zero and max_exposure {}",
            to_decimal(a.collateral), to_decimal(a.max_exposure)));
      break;
    case CollateralMode::Full:
      if (a.collateral != a.max_exposure)
        return inconsistent(fmt::format("collateral_mode is Full but collateral {} is not max_exposure {}",
                                        to_decimal(a.collateral), to_decimal(a.max_exposure)));
      break;
  }
  return {};
}

// Debits `posted` from one party's copy after its spend lock and balance are checked.
Result<void> post(records::Account& a, u128 posted) {
  TESMIR_TRY(require_unlocked(a));
  if (a.balance < posted) return fail(TesmirError::InsufficientBalance(posted, a.balance));
  a.balance -= posted;
  return {};
}

// Opens a contract in three stages: judge terms, signatures and any agent grant; judge both
// accounts; then write the grant, the contract and the two debits. Keep new checks ahead of the
// writes.
Result<void> apply_contract_open(const VerbCtx& c, const ContractOpen& a) {
  // The transaction id doubles as the contract id, so the record can be found from the transaction
  // that opened it, and a record already stored under that id refuses the open.
  const std::string id = contract_hex(c.site.tx_id);
  const Timestamp now = c.tx.timestamp;
  if (TESMIR_TRY(c.view.read<&state::get_contract>(id))) return fail(TesmirError::ContractAlreadyExists(id));
  if (a.on_behalf_of && *a.on_behalf_of == c.tx.from)
    return inconsistent(
        "on_behalf_of names the sender: a party binding itself leaves this field None, so that one situation has one "
        "representation on the wire");
  // When an agent sends the transaction, the party is its principal: the principal's account is
  // debited and the principal is recorded as party, while the agent appears in opened_by.
  const AccountId party = a.on_behalf_of.value_or(c.tx.from);
  if (a.counterparty == party) return inconsistent("a contract needs two parties");
  TESMIR_TRY(check_contract_terms(a, now));
  // A subject is optional, but one that is given must name a kind the store knows.
  if (a.subject) {
    const auto known_kind = TESMIR_TRY(c.view.read<&contract_kind_name>(a.subject->kind));
    if (!known_kind) return fail(TesmirError::ContractKindUnknown(a.subject->kind));
  }
  const Bytes32 domain = TESMIR_TRY(groups_detail::chain_domain(c));
  // The same message serves the counterparty's signature and the agent's below, so both must have
  // signed this very transaction under this chain's domain.
  const Bytes message = c.tx.sighash(domain);
  if (!has_valid_signature_from(a.counterparty, message, c.tx.signatures))
    return fail(TesmirError::ContractMissingCounterpartySignature(id, a.counterparty.to_b58()));

  std::optional<records::AgentGrantRecord> grant;
  if (a.on_behalf_of) {
    const std::string principal = party.to_b58();
    // The agent is identified by a verified signature, not by the sender's account id. The key
    // returned is one for which a grant was found, which is why the record read next is used
    // without an empty check.
    auto agent = TESMIR_TRY(c.view.read<&find_agent_grant_for_signers>(principal, message, c.tx.signatures));
    if (!agent) return fail(TesmirError::AgentGrantNotFound(principal, c.tx.from.to_b58()));
    grant = TESMIR_TRY(c.view.read<&state::get_agent_grant>(principal, *agent));
    if (now >= grant->expiry) return fail(TesmirError::AgentGrantExpired(principal, grant->expiry, now));
    if (a.max_exposure > grant->max_per_contract)
      return fail(TesmirError::AgentGrantPerContractExceeded(a.max_exposure, grant->max_per_contract));
    // The lifetime check counts max_exposure, not what is later settled. With used_total 60 and
    // max_total 100, an exposure of 40 reaches 100 and passes, while 41 is refused. Nothing is
    // recorded yet; the sum is only stored once both accounts have passed.
    const u128 would_be = TESMIR_TRY(add(grant->used_total, a.max_exposure, "agent grant lifetime use"));
    if (would_be > grant->max_total)
      return fail(TesmirError::AgentGrantTotalExceeded(a.max_exposure, grant->used_total, would_be, grant->max_total));
    // The principal's bond is forfeited on a forced close: the grant must bound it too.
    if (a.settlement_bond > a.max_exposure)
      return inconsistent(fmt::format("settlement_bond {} exceeds max_exposure {}: an agent may not post a forfeitable "
                                      "bond its grant does not bound",
                                      to_decimal(a.settlement_bond), to_decimal(a.max_exposure)));
    auto set = TESMIR_TRY(c.view.read<&state::get_group>(grant->counterparty_set));
    if (!set) return fail(TesmirError::AgentGrantCounterpartySetNotFound(hex(grant->counterparty_set)));
    // Two separate tests apply to the counterparty: its key must be in the group now, and its
    // standing must not be expelled. A member without a standing record passes the second test.
    if (!group_has_member_account(*set, a.counterparty.to_b58()))
      return fail(TesmirError::AgentGrantCounterpartyOutsideSet(a.counterparty.to_b58(), hex(grant->counterparty_set)));
    auto standing =
        TESMIR_TRY(c.view.read<&state::get_membership>(hex(grant->counterparty_set), a.counterparty.to_b58()));
    if (standing && standing->expelled_at)
      return fail(TesmirError::MembershipCounterpartyExpelled(hex(grant->counterparty_set), a.counterparty.to_b58(),
                                                              *standing->expelled_at));
  }
  // Both sides post the same amount. Collateral 100 and bond 10 debit 110 from each, so the
  // contract holds 220.
  const u128 posted = TESMIR_TRY(add(a.collateral, a.settlement_bond, "contract per-party posting"));
  // The party is judged before the counterparty is loaded, so a party that cannot post is refused
  // for that even when the counterparty has no account; both are judged before either copy changes,
  // so that a refusal leaves the working copy as it was.
  const auto can_post = [&](const AccountId& id) -> Result<PartyAccount> {
    PartyAccount side = TESMIR_TRY(load_party_account(c, id));
    TESMIR_TRY(require_unlocked(side.get()));
    if (side.get().balance < posted) return fail(TesmirError::InsufficientBalance(posted, side.get().balance));
    return side;
  };
  PartyAccount p = TESMIR_TRY(can_post(party));
  PartyAccount q = TESMIR_TRY(can_post(a.counterparty));
  // The grant copy is raised after both can_post calls, so an open refused for lack of balance
  // does not use up the agent's allowance.
  if (grant) {
    grant->used_total = TESMIR_TRY(add(grant->used_total, a.max_exposure, "agent grant lifetime use"));
    TESMIR_TRY(c.staging.write_now<&state::put_agent_grant>(*grant));
  }
  records::ContractRecord r;
  r.contract_id = id;
  r.party = party.to_b58();
  r.counterparty = a.counterparty.to_b58();
  r.opened_by = c.tx.from.to_b58();
  if (a.on_behalf_of) r.opened_under_grant = c.tx.from.to_b58();
  r.terms_hash = a.terms_hash;
  r.max_exposure = a.max_exposure;
  r.close_by = a.close_by;
  r.collateral_mode = a.collateral_mode;
  // One figure is stored for collateral and one for the bond because the two sides post equally;
  // the closing methods apply each figure to both parties.
  r.collateral_each = a.collateral;
  r.settlement_bond_each = a.settlement_bond;
  r.opened_at = now;
  // Set only for a contract opened under a grant. contract_force_close_accelerated needs it, so a
  // contract a party opened for itself has to wait for its deadline.
  if (grant) r.membership_set = grant->counterparty_set;
  r.subject = a.subject;
  TESMIR_TRY(c.staging.write_now<&state::put_contract>(r));
  TESMIR_TRY(post(p.get(), posted));
  TESMIR_TRY(post(q.get(), posted));
  store_party_account(c, p);
  store_party_account(c, q);
  logger::info("{}bilateral contract opened contract_id={} party={} counterparty={} max_exposure={} close_by={} "
               "posted_each={}",
               kLogTarget, id, r.party, r.counterparty, to_decimal(a.max_exposure), a.close_by, to_decimal(posted));
  return {};
}

// Both kinds of close remove the record, so a second attempt to close a contract ends here with
// ContractNotFound.
Result<records::ContractRecord> open_contract(const VerbCtx& c, const TxId& contract_id) {
  auto r = TESMIR_TRY(c.view.read<&state::get_contract>(contract_hex(contract_id)));
  if (!r) return fail(TesmirError::ContractNotFound(contract_hex(contract_id)));
  return std::move(*r);
}

bool is_party(const records::ContractRecord& r, std::string_view account) {
  return r.party == account || r.counterparty == account;
}

// Settles by agreement: one party sends, both must have signed, and the net moves from net_payer
// to the other side. All balances are worked out and checked first, then the record is removed and
// the results are assigned.
Result<void> apply_contract_settle(const VerbCtx& c, const ContractSettle& a) {
  const Timestamp now = c.tx.timestamp;
  auto r = TESMIR_TRY(open_contract(c, a.contract_id));
  const std::string sender = c.tx.from.to_b58();
  if (!is_party(r, sender)) return fail(TesmirError::ContractNotAParty(r.contract_id, sender));
  // Settlement is open up to and including close_by, and the ordinary force close starts after it.
  // With close_by 1000, time 1000 still settles and 1001 does not, so the two closes do not
  // compete over the deadline.
  if (now > r.close_by) return fail(TesmirError::ContractDeadlinePassed(r.contract_id, r.close_by, now));
  const std::string payer_text = a.net_payer.to_b58();
  if (!is_party(r, payer_text)) return fail(TesmirError::ContractNotAParty(r.contract_id, payer_text));
  if (a.net_amount > r.max_exposure)
    return fail(TesmirError::ContractNetAboveExposure(r.contract_id, a.net_amount, r.max_exposure));
  const Bytes32 domain = TESMIR_TRY(groups_detail::chain_domain(c));
  const Bytes message = c.tx.sighash(domain);
  const AccountId party = TESMIR_TRY(parse_stored_account_id(r.party));
  const AccountId counterparty = TESMIR_TRY(parse_stored_account_id(r.counterparty));
  // Both stored parties must have signed, whoever sent the transaction. The signed message is the
  // transaction itself, so each has agreed to this payer and this net amount.
  for (const auto& [id, text] : {std::pair{party, r.party}, std::pair{counterparty, r.counterparty}})
    if (!has_valid_signature_from(id, message, c.tx.signatures))
      return fail(TesmirError::ContractMissingCounterpartySignature(r.contract_id, text));
  // Relies on the earlier check that net_payer is one of the two parties; otherwise an outsider
  // would be treated as the counterparty's payer.
  const AccountId payee = a.net_payer == party ? counterparty : party;
  const u128 returned = TESMIR_TRY(add(r.collateral_each, r.settlement_bond_each, "contract release"));

  PartyAccount payer = TESMIR_TRY(load_party_account(c, a.net_payer));
  if (is_unreleasable(payer.get())) return fail(refuse<GroupsText::ContractSettlePayerUnreleasable>(payer_text));
  // The release is added before the net is taken, so a payer can pay out of its own posting. With
  // balance 0, collateral 100 and bond 10, a net of 30 leaves 80, and the payee gains 140;
  // together that is the 220 posted.
  const u128 available = TESMIR_TRY(add(payer.get().balance, returned, "contract settle payer release"));
  if (available < a.net_amount) return fail(TesmirError::InsufficientBalance(a.net_amount, available));
  // The payer ends below what it holds now when the net exceeds what is returned to it.
  if (a.net_amount > returned) TESMIR_TRY(require_unlocked(payer.get()));
  PartyAccount to = TESMIR_TRY(load_party_account(c, payee));
  if (is_unreleasable(to.get())) return fail(refuse<GroupsText::ContractSettlePayeeUnreleasable>(payee.to_b58()));
  const u128 gain = TESMIR_TRY(add(returned, a.net_amount, "contract settle payee credit"));
  const u128 payee_balance = TESMIR_TRY(add(to.get().balance, gain, "contract settle payee credit"));
  TESMIR_TRY(c.staging.write_now<&state::remove_contract>(r.contract_id));
  // Cannot wrap, because available was compared with net_amount above.
  payer.get().balance = available - a.net_amount;
  to.get().balance = payee_balance;
  store_party_account(c, payer);
  store_party_account(c, to);
  logger::info("{}bilateral contract settled — both bonds returned contract_id={} net_payer={} net_amount={} "
               "returned_each={}",
               kLogTarget, r.contract_id, payer_text, to_decimal(a.net_amount), to_decimal(returned));
  return {};
}

// One party can close alone, without the other's signature, which is why a deadline or an
// expulsion has to justify it. No spend lock is checked, as the accounts here are credited and not
// debited.
Result<void> apply_contract_force_close(const VerbCtx& c, const ContractForceClose& a) {
  const Timestamp now = c.tx.timestamp;
  auto r = TESMIR_TRY(open_contract(c, a.contract_id));
  const std::string sender = c.tx.from.to_b58();
  if (!is_party(r, sender)) return fail(TesmirError::ContractNotAParty(r.contract_id, sender));
  // An expulsion from the contract's membership set lifts the deadline. Without one, now must be
  // strictly later than close_by.
  const bool accelerated = TESMIR_TRY(c.view.read<&contract_force_close_accelerated>(r));
  if (!accelerated && now <= r.close_by)
    return fail(TesmirError::ContractDeadlineNotReached(r.contract_id, r.close_by, now));
  const AccountId party = TESMIR_TRY(parse_stored_account_id(r.party));
  const AccountId counterparty = TESMIR_TRY(parse_stored_account_id(r.counterparty));
  PartyAccount p = TESMIR_TRY(load_party_account(c, party));
  if (is_unreleasable(p.get())) return fail(refuse<GroupsText::ForceCloseParty>(r.party));
  PartyAccount q = TESMIR_TRY(load_party_account(c, counterparty));
  if (is_unreleasable(q.get())) return fail(refuse<GroupsText::ForceCloseCounterparty>(r.counterparty));
  const u128 p_balance = TESMIR_TRY(add(p.get().balance, r.collateral_each, "force close collateral return"));
  const u128 q_balance = TESMIR_TRY(add(q.get().balance, r.collateral_each, "force close collateral return"));
  // With collateral 100 and bond 10, each party gets 100 back and 20 goes to the pool, which again
  // makes up the 220 posted. No net is paid, whatever the parties owe each other.
  const u128 forfeited = TESMIR_TRY(add(r.settlement_bond_each, r.settlement_bond_each, "forfeited settlement bonds"));
  std::optional<PartyAccount> pool;
  u128 pool_balance = 0;
  if (forfeited != 0) {
    const AccountId& pool_id = state::node_rewards_pool_account();
    // Chooses between working copy and stored copy as load_party_account does, except that a
    // missing pool account is created here instead of being refused.
    if (pool_id == c.sender.account_id) pool = PartyAccount{&c.sender, std::nullopt};
    else {
      auto stored = TESMIR_TRY(c.view.stored_account(pool_id));
      // The pool is opened with the zero key, the one form a pool account takes.
      pool = PartyAccount{nullptr, stored ? std::move(*stored) : zero_key_account(pool_id)};
    }
    if (is_unreleasable(pool->get())) return fail(refuse<GroupsText::ForceCloseResidue>(pool_id.to_b58()));
    pool_balance = TESMIR_TRY(add(pool->get().balance, forfeited, "forfeited settlement bonds to the residue destination"));
  }
  TESMIR_TRY(c.staging.write_now<&state::remove_contract>(r.contract_id));
  p.get().balance = p_balance;
  q.get().balance = q_balance;
  store_party_account(c, p);
  store_party_account(c, q);
  if (pool) {
    pool->get().balance = pool_balance;
    store_party_account(c, *pool);
  }
  logger::info("{}bilateral contract force-closed — opening positions restored, both settlement bonds forfeited to the "
               "node-rewards pool contract_id={} closed_by={} returned_each={} forfeited_to_node_rewards_pool={}",
               kLogTarget, r.contract_id, sender, to_decimal(r.collateral_each), to_decimal(forfeited));
  return {};
}

// ---- memberships

Result<records::GroupRecord> authorise_set(const VerbCtx& c, const Bytes32& set) {
  // Looks the group up first so that a missing one is reported as MembershipSetNotFound. The
  // callers need only the success of the authorization and drop the returned record.
  if (!TESMIR_TRY(c.view.read<&state::get_group>(set))) return fail(TesmirError::MembershipSetNotFound(hex(set)));
  const Bytes32 domain = TESMIR_TRY(groups_detail::chain_domain(c));
  return c.view.read<&verify_group_authorization>(set, c.tx, domain);
}

Result<void> apply_membership_admit(const VerbCtx& c, const MembershipAdmit& a) {
  TESMIR_TRY(authorise_set(c, a.set));
  const std::string set = hex(a.set);
  const std::string member = a.member.to_b58();
  auto existing = TESMIR_TRY(c.view.read<&state::get_membership>(set, member));
  if (existing && !existing->expelled_at) return fail(TesmirError::MembershipAlreadyAdmitted(set, member));
  // Readmission writes a fresh record with a new admitted_at and no expulsion time. The earlier
  // expulsion then no longer speeds up a force close, since contract_force_close_accelerated reads
  // just the current record.
  records::MembershipRecord m{set, member, c.tx.timestamp, std::nullopt};
  TESMIR_TRY(c.staging.write_now<&state::put_membership>(m));
  if (existing)
    logger::info("{}membership standing restored after expulsion set={} member={} readmitted_at={}", kLogTarget, set,
                 member, m.admitted_at);
  else
    logger::info("{}membership standing recorded set={} member={} admitted_at={}", kLogTarget, set, member,
                 m.admitted_at);
  return {};
}

Result<void> apply_membership_expel(const VerbCtx& c, const MembershipExpel& a) {
  TESMIR_TRY(authorise_set(c, a.set));
  const std::string set = hex(a.set);
  const std::string member = a.member.to_b58();
  auto existing = TESMIR_TRY(c.view.read<&state::get_membership>(set, member));
  // Expulsion needs an earlier admission on record; being a key in the group is not enough.
  if (!existing) return fail(TesmirError::MembershipNotFound(set, member));
  if (existing->expelled_at) return fail(TesmirError::MembershipAlreadyExpelled(set, member, *existing->expelled_at));
  // The record is kept and marked rather than deleted, because both apply_contract_open and the
  // accelerated force close look for this time.
  existing->expelled_at = c.tx.timestamp;
  TESMIR_TRY(c.staging.write_now<&state::put_membership>(*existing));
  logger::info("{}membership standing withdrawn — new contracts refused, open contracts force-close eligible and "
               "otherwise untouched set={} member={} expelled_at={}",
               kLogTarget, set, member, c.tx.timestamp);
  return {};
}

}  // namespace

bool has_valid_signature_from(const AccountId& account, std::span<const std::uint8_t> message,
                              std::span<const TaggedSignature> signatures) {
  const Bytes msg(message.begin(), message.end());
  for (const TaggedSignature& sig : signatures) {
    auto key = ml_dsa_key_of(sig);
    // The key's account is compared before the signature is verified, so signatures of other
    // accounts cost no verification. A bad signature does not end the search; a later one for the
    // same account may still succeed.
    if (!key || AccountId::from_bytes(crypto::blake3(*key)) != account) continue;
    if (verifies(sig, msg)) return true;
  }
  return false;
}

Result<std::optional<std::string>> find_agent_grant_for_signers(const state::StateDb& db, std::string_view principal,
                                                                std::span<const std::uint8_t> message,
                                                                std::span<const TaggedSignature> signatures) {
  const Bytes msg(message.begin(), message.end());
  for (const TaggedSignature& sig : signatures) {
    // Verification comes before the lookup, so naming an agent's key without a valid signature
    // finds no grant.
    if (!verifies(sig, msg)) continue;
    const std::string agent = hex_of(sig.public_key);
    // The key is looked up in full, as hex, in the form apply_agent_grant stored it. The search
    // stops at the first grant found, even if it is expired or used up; apply_contract_open then
    // judges that one and does not try other signers.
    if (TESMIR_TRY(state::get_agent_grant(db, principal, agent))) return std::optional<std::string>(agent);
  }
  return std::optional<std::string>{};
}

bool group_has_member_account(const records::GroupRecord& group, std::string_view account) {
  // Members are stored as keys, so each is hashed into an account id the way
  // has_valid_signature_from does it, then compared as base58 text.
  return std::any_of(group.members.begin(), group.members.end(), [&](const Bytes& k) {
    return AccountId::from_bytes(crypto::blake3(k)).to_b58() == account;
  });
}

Result<AccountId> parse_stored_account_id(std::string_view text) {
  auto id = AccountId::from_b58(text);
  if (!id)
    return fail(TesmirError::Storage(fmt::format("account id `{}` in a stored record is not base58: {}", text,
                                                 id.error().message())));
  return *id;
}

Result<bool> contract_force_close_accelerated(const state::StateDb& db, const records::ContractRecord& r) {
  if (!r.membership_set) return false;
  const std::string set = hex(*r.membership_set);
  for (const std::string* who : {&r.party, &r.counterparty}) {
    auto m = TESMIR_TRY(state::get_membership(db, set, *who));
    // The comparison is strict: for a contract opened at 500, an expulsion at 500 does not count
    // and one at 501 does. Either party's expulsion is enough, and a party with no standing record
    // is passed over.
    if (m && m->expelled_at && *m->expelled_at > r.opened_at) return true;
  }
  return false;
}

// The handlers have internal linkage, so these rows are how the engine reaches them; a new action
// needs a row here as well as its handler.
VerbRows contracts_bindings() {
  static const VerbBinding rows[] = {
      bind<AgentAuthorityGrant, apply_agent_grant>(),
      bind<AgentAuthorityRevoke, apply_agent_revoke>(),
      bind<ContractOpen, apply_contract_open>(),
      bind<ContractSettle, apply_contract_settle>(),
      bind<ContractForceClose, apply_contract_force_close>(),
      bind<MembershipAdmit, apply_membership_admit>(),
      bind<MembershipExpel, apply_membership_expel>(),
  };
  return rows;
}

}  // namespace tesmir::engine
