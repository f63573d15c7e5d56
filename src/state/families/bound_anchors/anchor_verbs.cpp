// Bound anchors: BoundAnchorCreate, BoundAnchorReshare, BoundAnchorRelease and
// BoundAnchorTransfer. A deed's value leaves its creator into one AnchorHeld lock and comes
// out once, to the beneficiary of record, on the secret's reveal at maturity; the record
// "bound_anchor:{id}" carries the signed terms, and the index rows let the readers find an
// anchor from its lock and from every party account. A foreign fact is named by numbers the
// structural check reads and the governed allow-list admits; the all-zero binding alone means
// "none".
#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <string>

#include "core/actions/bound_anchors.hpp"
#include "core/binding_message.hpp"
#include "core/int128.hpp"
#include "core/json/value.hpp"
#include "core/reserved_slots.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"
#include "state/db.hpp"
#include "state/debit_policy.hpp"
#include "state/engine/engine.hpp"
#include "state/engine/gates.hpp"
#include "state/engine/log.hpp"
#include "state/engine/pending_records.hpp"
#include "state/engine/read_check.hpp"
#include "state/families/bound_anchors/family.hpp"
#include "state/families/bound_anchors/texts.hpp"
#include "state/engine/services.hpp"
#include "state/engine/verb.hpp"
#include "state/families/bound_anchors/anchor_verbs.hpp"
#include "state/families/governance/governance.hpp"
#include "state/families/timelocks/timelocks.hpp"
#include "state/records/account.hpp"
#include "state/records/loans/loan_document.hpp"
#include "state/records/timelocks/timelock.hpp"
#include "state/stores/timelocks/timelocks.hpp"

namespace tesmir::engine {

namespace {

namespace fbe = records::foreign_binding_error;
using records::member_text;
using records::set_member;

// Used by apply_create when no "bound_anchor_deed_velkins" value is stored; the deed is otherwise
// whatever that value says.
constexpr u128 kDefaultDeedVelkins = 1'000'000;
// 200 times 31,556,952 seconds, the mean Gregorian year: the furthest ahead of chain time that a
// maturity may lie once the exit terms are in force.
constexpr std::uint64_t kExitHorizonSecs = 6'311'390'400;
constexpr std::uint64_t kDefaultRefundGraceSecs = reserved::bound_anchor_refund_grace_secs.default_value;
// Both ends of the range are allowed. A grace outside it refuses the creation; it is not clamped.
constexpr std::uint64_t kMinRefundGraceSecs = 600;
constexpr std::uint64_t kMaxRefundGraceSecs = 315'569'520;

// The readers, the writer and the duplicate check all build the key here, so a change of prefix or
// encoding would cut them off from records already stored.
std::string record_key(const Bytes32& promise_id) { return "bound_anchor:" + crypto::hex_encode(promise_id); }
// The account comes before the anchor in the key, so the rows of one account share a prefix and
// can be found without knowing any anchor id.
std::string index_key(std::string_view account, const Bytes32& promise_id) {
  return fmt::format("anchor_by_account:{}:{}", account, crypto::hex_encode(promise_id));
}

// ---- gates and readers

// "bound_anchor_activation_ts": a JSON signed 64-bit time at or before now opens both verbs.
Result<void> require_activated(const state::StateDb& db, Timestamp now) {
  auto raw = TESMIR_TRY(db.get_meta("bound_anchor_activation_ts"));
  if (raw) {
    // A value that does not parse, is not an integer, or is above the signed 64-bit maximum leaves
    // `at` empty, and the gate stays closed just as if the value were absent.
    auto v = json::parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    std::optional<std::int64_t> at;
    if (v && v->is_i64()) at = v->as_i64();
    // The bound comes before the cast: 9223372036854775808 would otherwise turn into a negative
    // time and open the gate at once.
    if (v && v->is_u64() && v->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      at = static_cast<std::int64_t>(v->as_u64());
    if (at && *at <= now) return {};
  }
  return fail(TesmirError::BoundAnchorNotActivated());
}

// The record, when present; a value that is not a JSON object is refused, never read as absent.
Result<std::optional<json::Value>> read_record(const state::StateDb& db, const Bytes32& promise_id) {
  const std::string key = record_key(promise_id);
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<json::Value>{};
  auto doc = records::parse_loan_document(*raw);
  if (!doc) return fail(TesmirError::Storage(ErrorText(key + " is present but is not a JSON object")));
  return std::optional<json::Value>(std::move(*doc));
}

// For verbs that act on an existing anchor: absence becomes a refusal here, while a malformed
// value keeps the storage error from read_record.
Result<json::Value> require_record(const state::StateDb& db, const Bytes32& promise_id) {
  auto doc = TESMIR_TRY(read_record(db, promise_id));
  if (!doc) return fail(TesmirError::BoundAnchorNotFound(ErrorText(crypto::hex_encode(promise_id))));
  return std::move(*doc);
}

// Replaces the whole document, so a caller must pass the full record it read and altered; members
// left out of `doc` are lost.
Result<void> write_record(const VerbCtx& c, const Bytes32& promise_id, const json::Value& doc) {
  return c.staging.put_meta_now(record_key(promise_id), records::loan_document_text(doc));
}

// An `ext` that is present but empty already counts as stated, so a binding meant as "none" must
// leave it out altogether.
bool unstated(const ForeignBinding& b) {
  return b.chain_id == 0 && b.network == 0 && b.binding_scheme == 0 && b.binding.bytes.empty() && !b.ext;
}

// Low byte first: the bytes 0x22 0x01 read as 0x0122, or 290. The caller must make sure that `at +
// 1` lies inside the span.
u128 read_u16_le(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (u128{b[at + 1]} << 8); }

}  // namespace

// Looks only at the shape of the binding and reports the first failure in a fixed order; it needs
// no state. Passing here does not admit a binding, since check_foreign_binding_allowed still has
// to find it on the allow-list.
std::optional<records::ForeignBindingError> check_foreign_binding(const ForeignBinding& b) {
  using E = records::ForeignBindingError;
  if (b.chain_id == 0) return E{fbe::MissingChainId{}};
  if (b.network == 0) return E{fbe::MissingNetwork{}};
  if (b.network > 3) return E{fbe::UnknownNetwork{b.network}};
  if (b.binding_scheme == 0) return E{fbe::MissingBindingScheme{}};
  if (b.ext && b.ext->bytes.empty()) return E{fbe::EmptyExtTail{}};
  const std::uint64_t n = b.binding.bytes.size();
  if (b.binding_scheme == 2) {
    if (n != 104) return E{fbe::BindingWrongLength{2, n, 104}};
    return std::nullopt;
  }
  if (b.binding_scheme == 1) {
    // The lower bound must come before the length read below, which touches bytes 36 and 37.
    if (n < 46) return E{fbe::BindingTooShort{1, n, 46}};
    if (n > 10'046) return E{fbe::BindingTooLong{1, n, 10'046}};
    // The payload is 46 fixed bytes plus a program whose length is declared inside it. With 80
    // bytes in all, the declared length must be 34; 33 or 35 is refused, so no byte is left
    // unaccounted for.
    const auto declared = static_cast<std::uint64_t>(read_u16_le(b.binding.bytes, 36));
    if (declared != n - 46) return E{fbe::LockProgramLengthMismatch{declared, n - 46}};
    return std::nullopt;
  }
  return E{fbe::UnknownBindingScheme{b.binding_scheme}};
}

// The shape is checked first, so a malformed binding gets its precise error instead of "not
// allowed". A failure to read the allow-list is passed on and never taken as an empty list.
Result<void> check_foreign_binding_allowed(const state::StateDb& db, const ForeignBinding& b) {
  if (auto e = check_foreign_binding(b)) return fail(refuse<BoundAnchorsText::ForeignBindingRefused>(e->fmt()));
  const auto allowed = TESMIR_TRY(read_anchor_allowlist_strict(db, "anchor_allowlist"));
  // The allow-list names an asset only for a scheme that defines one; a UTXO output (scheme
  // 1) has none, and the account-model scheme defines none this ledger can read.
  const governable_sets::AnchorAllowlistEntry wanted{b.chain_id, b.network, b.binding_scheme, {}};
  // The scheme test stands apart from the list: a well-formed scheme 2 binding is refused even if
  // the governed list has a matching entry.
  if (b.binding_scheme == 1 && std::find(allowed.begin(), allowed.end(), wanted) != allowed.end()) return {};
  return fail(refuse<BoundAnchorsText::ForeignBindingNotAllowed>(std::to_string(b.chain_id), std::to_string(b.network),
                                                        std::to_string(b.binding_scheme)));
}

// An empty result is not an error: it means the exit terms are not in force yet, and the anchor is
// then created without a refund rule. A refusal means they are in force and this maturity or the
// grace breaks them.
Result<std::optional<AnchorExitTerms>> check_anchor_exit_terms(const state::StateDb& db, std::uint64_t maturity_ts,
                                                               Timestamp now) {
  auto slot = TESMIR_TRY(reserved::bound_anchor_exit.read(db));
  // The slot holds the time from which the terms apply, and that very second counts. A negative
  // `now` is caught before the cast, which would otherwise make it a huge time past any start.
  if (slot.state != state::ReservedSlotRead::State::Value || now < 0 || static_cast<std::uint64_t>(now) < slot.value)
    return std::optional<AnchorExitTerms>{};
  const std::uint64_t t = static_cast<std::uint64_t>(now);
  // The sum saturates instead of wrapping. At t = 1,000,000,000 the horizon is 7,311,390,400, and
  // a maturity equal to it is still accepted.
  const std::uint64_t horizon = t > UINT64_MAX - kExitHorizonSecs ? UINT64_MAX : t + kExitHorizonSecs;
  if (maturity_ts > horizon)
    return fail(refuse<BoundAnchorsText::AnchorExitHorizon>(std::to_string(maturity_ts), std::to_string(horizon)));
  // Only a slot in state Value overrides the default; either way the result must pass the range
  // check below.
  auto grace_slot = TESMIR_TRY(reserved::bound_anchor_refund_grace_secs.read(db));
  const std::uint64_t grace =
      grace_slot.state == state::ReservedSlotRead::State::Value ? grace_slot.value : kDefaultRefundGraceSecs;
  if (grace < kMinRefundGraceSecs || grace > kMaxRefundGraceSecs)
    return fail(refuse<BoundAnchorsText::AnchorRefundGrace>(std::to_string(grace)));
  std::uint64_t refund_at = 0;
  // The refund time counts from maturity, not from creation: maturity 2,000,000,000 with a grace
  // of 600 gives 2,000,000,600. An overflow is refused, since a wrapped sum would put the refund
  // before maturity.
  if (__builtin_add_overflow(maturity_ts, grace, &refund_at))
    return fail(refuse<BoundAnchorsText::AnchorRefundAtOverflow>(std::to_string(maturity_ts), std::to_string(grace)));
  return std::optional<AnchorExitTerms>(AnchorExitTerms{refund_at, grace});
}

// Alters `record` in memory and stages only the due row, so the caller must write the record
// afterwards. The zero padding in the key makes text order match time order: 255 becomes
// 00000000000000ff and sorts before 256, 0000000000000100.
Result<void> register_anchor_refund_rule(Staging& staging, json::Value& record, const Bytes32& promise_id,
                                         const AnchorExitTerms& terms) {
  set_member(record, "exit_rules", json::Value("refund_v1"));
  set_member(record, "refund_at", json::Value(terms.refund_at));
  set_member(record, "refund_grace_secs", json::Value(terms.refund_grace_secs));
  // Due keys sort by refund time (16 hex digits), then by anchor.
  return staging.put_meta_now(
      fmt::format("bound_anchor_refund_due:{:016x}:{}", terms.refund_at, crypto::hex_encode(promise_id)), "due");
}

// The lock id follows from the promise id alone, so create and release reach the same lock without
// a lookup. The text prefix keeps it apart from a plain hash of the promise id; changing it would
// leave locks already held out of reach.
Bytes32 bound_anchor_lock_id(const Bytes32& promise_id) {
  crypto::Blake3Hasher h;
  h.update(std::string_view("bound_anchor_lock")).update(promise_id);
  return h.finalize();
}

namespace {

// ---- BoundAnchorCreate

Result<void> apply_create(const VerbCtx& c, const BoundAnchorCreate& a) {
  const Timestamp now = c.site.chain_time;
  TESMIR_TRY(c.view.read<&require_activated>(now));
  // Ties the key in the action to the sending account. Without it, the signature check below would
  // prove only that some key signed the terms.
  if (AccountId::from_bytes(crypto::blake3(a.creator_pubkey)) != c.sender.account_id)
    return fail(TesmirError::BoundAnchorBadBindingSig());
  auto message = bound_anchor_binding_message(a);
  if (!message) return fail(TesmirError::BoundAnchorBindingUnconstructable(ErrorText(message.error().detail)));
  const Bytes32 domain = TESMIR_TRY(c.view.read<&genesis_params_root>());
  // The signed bytes are the genesis parameters root followed by the binding message, in that
  // order. The root makes a signature given on one chain fail on a chain with another genesis.
  Bytes signed_bytes(domain.begin(), domain.end());
  signed_bytes.insert(signed_bytes.end(), message->begin(), message->end());
  if (!verify_ml_dsa_44(a.creator_pubkey, signed_bytes, a.pq_binding_sig)) return fail(TesmirError::BoundAnchorBadBindingSig());
  if (a.managed && a.anchor_kind == AnchorKind::Live) return fail(TesmirError::BoundAnchorManagedLiveConflict());
  const bool none = a.anchor_kind == AnchorKind::None;
  // Refuses a mismatch both ways: kind None with any binding field filled in, and any other kind
  // with a blank binding.
  if (none != unstated(a.foreign_binding)) return fail(TesmirError::BoundAnchorAssetMismatch());
  if (a.release_currency != ReleaseCurrency::Qv)
    return fail(TesmirError::BoundAnchorReleaseCurrencyNotExecutable(ErrorText(std::string(wire::enum_name(a.release_currency)))));
  if (!none) TESMIR_TRY(c.view.read<&check_foreign_binding_allowed>(a.foreign_binding));
  const std::uint64_t t = as_record_time(now);
  // The deadline must lie strictly in the future, while the next check lets it fall exactly on the
  // maturity. With now = 100 and maturity = 500, deadlines 101 to 500 pass.
  if (a.proof_deadline <= t) return fail(TesmirError::BoundAnchorProofDeadlineInPast(a.proof_deadline, t));
  const auto* time = std::get_if<release_condition::Time>(&a.release_condition);
  if (time && a.proof_deadline > time->maturity_ts)
    return fail(TesmirError::BoundAnchorProofDeadlineAfterRelease(a.proof_deadline, time->maturity_ts));
  const u128 deed = TESMIR_TRY(c.view.read<&meta_u128_or>("bound_anchor_deed_velkins", kDefaultDeedVelkins));
  // On-chain delivery must state a minimum payout of zero; any other delivery needs one from 1 up
  // to the deed. With a deed of 1,000,000, a payout of 1,000,000 passes and 1,000,001 is refused.
  const bool income_ok = a.income_delivery == IncomeDelivery::OnChainQV
                             ? a.income_min_payout == 0
                             : a.income_min_payout > 0 && a.income_min_payout <= deed;
  if (!income_ok) return fail(TesmirError::BoundAnchorIncomeTermsInvalid());
  const SecretCustody& custody = a.secret_custody;
  // Requires 1 <= threshold <= shares, with one verifier entry per share: 3 of 5 needs five
  // entries. The lower bound also refuses an empty set, 0 of 0.
  if (custody.shamir_threshold < 1 || custody.shamir_threshold > custody.shamir_shares ||
      custody.shamir_shares != custody.verifier_set.size())
    return fail(TesmirError::BoundAnchorBadCustody());
  if (std::holds_alternative<release_condition::Conditional>(a.release_condition))
    return fail(TesmirError::BoundAnchorConditionalNotSupported());
  if (std::holds_alternative<release_condition::ToRelicHolder>(a.release_condition))
    return fail(TesmirError::BoundAnchorToRelicHolderNotActivated());
  // The refusals of Conditional and ToRelicHolder must stay above this line: `time` is null for
  // both, and it is dereferenced from here on.
  if (time->maturity_ts <= t) return fail(TesmirError::BoundAnchorMaturityInPast());
  const auto exit_terms = TESMIR_TRY(c.view.read<&check_anchor_exit_terms>(time->maturity_ts, now));
  const std::string hex_id = crypto::hex_encode(a.promise_id);
  // Release rewrites the record and does not remove it, so a promise id stays taken after its
  // anchor is settled.
  if (TESMIR_TRY(c.view.meta(record_key(a.promise_id))))
    return fail(TesmirError::BoundAnchorDuplicate(ErrorText(hex_id)));
  std::string funder_text = c.sender.account_id.to_b58();
  auto type_n = TESMIR_TRY(c.view.meta("type_n_enabled"));
  // Only the exact text "true" turns this on; otherwise `atom_maker` is ignored and the sender is
  // recorded as funder.
  const bool type_n_on = type_n && std::string_view(reinterpret_cast<const char*>(type_n->data()), type_n->size()) == "true";
  if (type_n_on && a.atom_maker) {
    // A stated funder must be the sender itself, so the debit below, which takes the deed from the
    // sender, always charges the account recorded as funder.
    if (*a.atom_maker != funder_text) return fail(TesmirError::BoundAnchorFunderNotAuthorized());
    auto id = AccountId::from_b58(*a.atom_maker);
    if (!id) return fail(TesmirError::BoundAnchorFunderNotFound(ErrorText(*a.atom_maker)));
    if (!TESMIR_TRY(c.view.stored_account(*id)))
      return fail(TesmirError::BoundAnchorFunderNotFound(ErrorText(*a.atom_maker)));
    funder_text = *a.atom_maker;
  }
  TESMIR_TRY(c.staging.debit_with_funding_policy(
      c.sender, deed, state::debit_route::ToParty{"a bound-anchor deed", c.site.chain_now}));
  if (!AccountId::from_b58(funder_text)) return fail(refuse<BoundAnchorsText::DeedFunderInvalid>(funder_text));
  // Tested by subtraction, so the sum is never formed when it would overflow.
  if (c.sender.total_locked_outgoing_velkins > std::numeric_limits<u128>::max() - deed)
    return fail(TesmirError::ArithmeticOverflow(refusal_message<BoundAnchorsText::AnchorLockedOutgoingSum>()));
  // Counts the full deed against the creator; release_creator_deed takes the same amount off when
  // the lock is released.
  c.sender.total_locked_outgoing_velkins += deed;

  const Bytes32 lock_id = bound_anchor_lock_id(a.promise_id);
  records::TimeLockContract lock;
  lock.id = TxId{lock_id};
  lock.sender = c.sender.account_id;
  lock.recipient_account_id = a.beneficiary.address;
  lock.amount = deed;
  // Clamped because the signed time type cannot hold every unsigned maturity; an unclamped cast
  // could give a negative unlock time, and the lock would count as matured at once.
  lock.unlock_at = static_cast<Timestamp>(std::min<std::uint64_t>(time->maturity_ts, std::numeric_limits<Timestamp>::max()));
  lock.created_at = now;
  // Release accepts the lock only in this status, so the status is what lets the deed out once.
  lock.status = records::timelock_status::AnchorHeld{};
  c.staging.stage_at_end(std::move(lock));

  const std::string creator = c.sender.account_id.to_b58();
  const std::string beneficiary = a.beneficiary.address.to_b58();
  // For kind None the binding is still written, with zeros and an empty hex text, so the member is
  // present in each new record.
  json::Object fb;
  fb.set("chain_id", json::Value(std::uint64_t{a.foreign_binding.chain_id}));
  fb.set("network", json::Value(std::uint64_t{a.foreign_binding.network}));
  fb.set("binding_scheme", json::Value(std::uint64_t{a.foreign_binding.binding_scheme}));
  fb.set("binding", json::Value(crypto::hex_encode(a.foreign_binding.binding.bytes)));
  json::Array verifiers;
  for (const std::string& v : custody.verifier_set) verifiers.push_back(json::Value(v));
  json::Object sc;
  sc.set("shamir_threshold", json::Value(custody.shamir_threshold));
  sc.set("shamir_shares", json::Value(custody.shamir_shares));
  sc.set("verifier_set", json::Value(std::move(verifiers)));
  sc.set("custody_epoch", json::Value(custody.custody_epoch));
  json::Object o;
  o.set("promise_id", json::Value(hex_id));
  o.set("creator", json::Value(creator));
  o.set("release_kind", json::Value("Time"));
  o.set("managed", json::Value(a.managed));
  o.set("anchor_kind", json::Value(std::string(wire::enum_name(a.anchor_kind))));
  o.set("anchor_hash", json::Value(crypto::hex_encode(a.anchor_hash)));
  o.set("foreign_binding", json::Value(std::move(fb)));
  o.set("proof_deadline", json::Value(a.proof_deadline));
  o.set("secret_custody", json::Value(std::move(sc)));
  o.set("release_currency", json::Value("Qv"));
  o.set("beneficiary", json::Value(beneficiary));
  // The deed is a 128-bit amount, so it is stored as decimal text and not as a JSON number.
  o.set("deed_velkins", json::Value(to_decimal(deed)));
  o.set("lock_id", json::Value(crypto::hex_encode(lock_id)));
  // A copy of the lock's status for readers of the record. Transfer decides by this copy while
  // release looks at the lock itself, so the two must change together.
  o.set("lock_status", json::Value("AnchorHeld"));
  o.set("status", json::Value("Created"));
  o.set("funder", json::Value(funder_text));
  o.set("income_delivery", json::Value(std::string(wire::enum_name(a.income_delivery))));
  o.set("income_min_payout", json::Value(to_decimal(a.income_min_payout)));
  o.set("resolved_relic_holder", json::Value(nullptr));
  o.set("resolved_at_chain_time", json::Value(nullptr));
  o.set("created_at", json::Value(static_cast<std::int64_t>(now)));
  json::Value record(std::move(o));
  // Must come before write_record, which would otherwise store the record without its exit members
  // while the due row exists.
  if (exit_terms) TESMIR_TRY(register_anchor_refund_rule(c.staging, record, a.promise_id, *exit_terms));
  TESMIR_TRY(write_record(c, a.promise_id, record));
  TESMIR_TRY(c.staging.put_meta_now("bound_anchor_by_lock:" + crypto::hex_encode(lock_id), hex_id));
  // One row per party account, each once.
  std::vector<std::string> parties{creator};
  for (const std::string& p : {beneficiary, funder_text})
    if (std::find(parties.begin(), parties.end(), p) == parties.end()) parties.push_back(p);
  // The value is empty because the key already holds both the account and the anchor.
  for (const std::string& p : parties) TESMIR_TRY(c.staging.put_meta_now(index_key(p, a.promise_id), ""));
  logger::info("{}BoundAnchorCreate recorded promise_id={}", kLogTarget, hex_id);
  return {};
}

// ---- BoundAnchorReshare

Result<void> apply_reshare(const VerbCtx& c, const BoundAnchorReshare& a) {
  TESMIR_TRY(c.view.read<&require_activated>(c.site.chain_time));
  json::Value doc = TESMIR_TRY(c.view.read<&require_record>(a.promise_id));
  // The right to reshare belongs to the creator of record, not to the beneficiary or the
  // verifiers.
  if (member_text(doc, "creator") != c.sender.account_id.to_b58()) return fail(TesmirError::BoundAnchorBadBindingSig());
  const json::Value* custody = doc.find("secret_custody");
  const json::Value* epoch = custody ? custody->find("custody_epoch") : nullptr;
  // Epochs advance by exactly one: from stored epoch 4 only 5 is accepted, so a repeated or
  // skipped reshare is refused. At 4294967295 no further reshare is possible, as the next number
  // would not fit 32 bits.
  if (!epoch || !epoch->is_u64() || epoch->as_u64() >= std::numeric_limits<std::uint32_t>::max() ||
      a.new_epoch != epoch->as_u64() + 1)
    return fail(TesmirError::BoundAnchorBadEpoch());
  // The same rule as at creation, so a reshare cannot bring in custody terms that creation would
  // refuse.
  if (a.new_threshold < 1 || a.new_threshold > a.new_shares || a.new_shares != a.new_verifier_set.size())
    return fail(TesmirError::BoundAnchorBadCustody());
  json::Array verifiers;
  for (const std::string& v : a.new_verifier_set) verifiers.push_back(json::Value(v));
  json::Object sc;
  sc.set("shamir_threshold", json::Value(a.new_threshold));
  sc.set("shamir_shares", json::Value(a.new_shares));
  sc.set("verifier_set", json::Value(std::move(verifiers)));
  sc.set("custody_epoch", json::Value(a.new_epoch));
  // The custody object is replaced as a whole, so no member of the old epoch survives beside the
  // new ones.
  set_member(doc, "secret_custody", json::Value(std::move(sc)));
  TESMIR_TRY(write_record(c, a.promise_id, doc));
  logger::info("{}BoundAnchorReshare recorded promise_id={} new_epoch={} new_threshold={} new_shares={}", kLogTarget,
               crypto::hex_encode(a.promise_id), a.new_epoch, a.new_threshold, a.new_shares);
  return {};
}

// ---- BoundAnchorRelease

// The deed leaves the creator's locked-outgoing total when its lock is released: the total is
// the stake a storage provider may pledge against, so a deed counted after its value has gone
// would let create-and-release loops inflate that stake. Saturating: a total that never held
// this deed (an account older than the counting) only falls to zero.
Result<void> release_creator_deed(const VerbCtx& c, const AccountId& creator, Balance deed) {
  // With a total of 3,000,000 and a deed of 1,000,000 this leaves 2,000,000; a total of 400,000
  // falls to 0 instead of wrapping to a huge number.
  const auto lowered = [deed](records::Account& a) {
    a.total_locked_outgoing_velkins = a.total_locked_outgoing_velkins > deed ? a.total_locked_outgoing_velkins - deed : 0;
  };
  // The sender's account is already open in the context and is changed in place; staging a second
  // copy of it would set two versions of one account against each other.
  if (creator == c.sender.account_id) {
    lowered(c.sender);
    return {};
  }
  auto account = TESMIR_TRY(c.view.stored_account(creator));
  if (!account) return {};  // nothing was counted for an account that no longer exists
  lowered(*account);
  c.staging.stage_account_at_end(std::move(*account));
  return {};
}

// Any account may send the release: what opens the deed is the secret, the maturity and the right
// recipient. All of these are checked before the lock is marked as settled and before any balance
// changes.
Result<void> apply_release(const VerbCtx& c, const BoundAnchorRelease& a) {
  const Timestamp now = c.site.chain_time;
  const bool exists = TESMIR_TRY(c.view.meta(record_key(a.promise_id))).has_value();
  bool transition_model = false;
  // Asked only when the record exists. With the transition model active, an existing anchor can be
  // released even if the activation gate is closed; an unknown id still meets that gate first and
  // then "not found".
  if (exists) transition_model = TESMIR_TRY(c.view.read<&lock_transition_model_active>(c.site.chain_now));
  if (!transition_model) TESMIR_TRY(c.view.read<&require_activated>(now));
  json::Value doc = TESMIR_TRY(c.view.read<&require_record>(a.promise_id));
  const Bytes32 lock_id = bound_anchor_lock_id(a.promise_id);
  // The lock as this transaction sees it (a deed created by an earlier action is held from
  // then on): the release stages its AnchorReleased copy, so one taken from the store alone
  // would be written over an earlier action's. A lock settled earlier in the transaction is
  // refused whatever its copy reads.
  auto lock = TESMIR_TRY(c.view.get<records::TimeLockContract>(lock_id));
  if (!lock || !std::holds_alternative<records::timelock_status::AnchorHeld>(lock->status) ||
      c.staging.used<SettledLocks>(lock_id))
    return fail(TesmirError::BoundAnchorWrongStatus());
  // The creator committed to the SHA-256 of the secret in `anchor_hash`; a stored hash that does
  // not decode to 32 bytes is refused like a wrong secret.
  const auto hash = crypto::hex_decode_array<32>(member_text(doc, "anchor_hash"));
  if (!hash || !crypto::sha256_matches(a.revealed_s, *hash)) return fail(TesmirError::BoundAnchorBadPreimage());
  if (member_text(doc, "release_kind") != "Time") return fail(TesmirError::BoundAnchorConditionalNotSupported());
  // Release is open from the unlock second itself: with unlock_at = 500, now = 500 passes and 499
  // is refused.
  if (now < lock->unlock_at) return fail(TesmirError::BoundAnchorNotMatured());
  // Compared with the record and not with the lock, because a transfer changes the beneficiary in
  // the record only.
  if (a.recipient_target.to_b58() != member_text(doc, "beneficiary"))
    return fail(TesmirError::BoundAnchorRecipientNotBeneficiary());
  // Marks the lock as settled for the rest of the transaction, so a second release of it in a
  // later action fails the status check above.
  c.staging.first_use<SettledLocks>(lock_id);
  const Balance escort = TESMIR_TRY(lock::settle_escort_at_terminal_event(c, *lock));
  // The recipient gets what the escort leaves: 1,000,000 with an escort of 50,000 pays 950,000. An
  // escort as large as the lock pays 0 instead of wrapping.
  const Balance amount = lock->amount > escort ? lock->amount - escort : 0;
  if (const json::Value* funder = doc.find("funder"); funder && funder->is_string())
    if (!AccountId::from_b58(funder->as_string())) return fail(refuse<BoundAnchorsText::ReleaseFunderInvalid>(funder->as_string()));
  const AccountId& to = a.recipient_target;
  // When the sender is the beneficiary, the credit goes straight to the open sender account;
  // another recipient is loaded and staged.
  if (to == c.sender.account_id) {
    if (is_unreleasable(c.sender)) return fail(refuse<BoundAnchorsText::ReleaseRecipientUnreleasable>(to.to_b58()));
    if (c.sender.balance > std::numeric_limits<Balance>::max() - amount)
      return fail(TesmirError::ArithmeticOverflow(refusal_message<BoundAnchorsText::AnchorReleaseSenderCredit>()));
    c.sender.balance += amount;
  } else {
    auto account = TESMIR_TRY(c.view.stored_account(to));
    if (account && is_unreleasable(*account)) return fail(refuse<BoundAnchorsText::ReleaseRecipientUnreleasable>(to.to_b58()));
    // A missing recipient is refused and not created, which is why transfer accepts only a new
    // beneficiary with a stored account.
    if (!account) return fail(TesmirError::UnknownAccount(ErrorText(to.to_b58())));
    if (account->balance > std::numeric_limits<Balance>::max() - amount)
      return fail(TesmirError::ArithmeticOverflow(refusal_message<BoundAnchorsText::AnchorReleaseRecipientCredit>()));
    account->balance += amount;
    c.staging.stage_account_at_end(std::move(*account));
  }
  // Lowers the total by the full lock amount, not by the net paid out, because creation counted
  // the full deed. It must run before the lock is moved from on the next line.
  TESMIR_TRY(release_creator_deed(c, lock->sender, lock->amount));
  records::TimeLockContract released = std::move(*lock);
  // Once this copy is in place the lock is no longer AnchorHeld, so later releases are refused.
  released.status = records::timelock_status::AnchorReleased{now};
  c.staging.stage_at_end(std::move(released));
  set_member(doc, "status", json::Value("Released"));
  // This is the member transfer tests, so a released anchor can no longer change beneficiary.
  set_member(doc, "lock_status", json::Value("AnchorReleased"));
  set_member(doc, "recipient_target", json::Value(to.to_b58()));
  set_member(doc, "released_at", json::Value(static_cast<std::int64_t>(now)));
  TESMIR_TRY(write_record(c, a.promise_id, doc));
  logger::info("{}BoundAnchorRelease delivered (time-release) promise_id={} recipient={} amount={}", kLogTarget,
               crypto::hex_encode(a.promise_id), to.to_b58(), to_decimal(amount));
  return {};
}

// ---- BoundAnchorTransfer

Result<void> preflight_transfer(const BoundAnchorTransfer& a) {
  // An extension that is present but empty is allowed; one with content is refused before any
  // state is read.
  if (a.ext && !a.ext->empty()) return fail(TesmirError::ReservedVerbExtensionForbidden("BoundAnchorTransfer", a.ext->size()));
  return {};
}

// Moves the claim from one beneficiary to another by editing the record and the index rows; the
// lock, its amount and its unlock time stay as they are.
Result<void> apply_transfer(const VerbCtx& c, const BoundAnchorTransfer& a) {
  const Timestamp now = c.site.chain_time;
  TESMIR_TRY(c.view.read<&require_activated>(now));
  json::Value doc = TESMIR_TRY(c.view.read<&require_record>(a.promise_id));
  if (member_text(doc, "lock_status") != "AnchorHeld") return fail(TesmirError::BoundAnchorWrongStatus());
  // A `pending_transfer` that is absent or null does not block; any other value does.
  if (const json::Value* p = doc.find("pending_transfer"); p && !p->is_null())
    return fail(TesmirError::BoundAnchorTransferPending(ErrorText(crypto::hex_encode(a.promise_id))));
  // Taken before the member is overwritten below, since the history entry and the index clean-up
  // both need the old beneficiary.
  const std::string from = member_text(doc, "beneficiary");
  if (c.sender.account_id.to_b58() != from) return fail(TesmirError::BoundAnchorRecipientNotBeneficiary());
  const std::string to = a.new_beneficiary.to_b58();
  if (!TESMIR_TRY(c.view.stored_account(a.new_beneficiary)))
    return fail(TesmirError::BoundAnchorTransferBeneficiaryUnknown(ErrorText(to)));
  if (to == from) return fail(TesmirError::BoundAnchorTransferToSelf());
  // From here on only the new beneficiary can be named as recipient in a release or send the next
  // transfer.
  set_member(doc, "beneficiary", json::Value(to));
  set_member(doc, "beneficiary_transferred_at", json::Value(static_cast<std::int64_t>(now)));
  json::Array history;
  // Earlier moves are carried over and the new one is appended, so the history runs oldest first.
  // A record never transferred starts with an empty list.
  if (const json::Value* h = doc.find("beneficiary_history"); h && h->is_array()) history = h->as_array();
  json::Object move;
  move.set("from", json::Value(from));
  move.set("to", json::Value(to));
  move.set("at", json::Value(static_cast<std::int64_t>(now)));
  history.push_back(json::Value(std::move(move)));
  set_member(doc, "beneficiary_history", json::Value(std::move(history)));
  TESMIR_TRY(write_record(c, a.promise_id, doc));
  // The old beneficiary keeps its row while it is still the creator or the funder.
  if (from != member_text(doc, "creator") && from != member_text(doc, "funder"))
    TESMIR_TRY(c.staging.remove_meta_now(index_key(from, a.promise_id)));
  // Writing a row that already exists, as when the claim passes back to the creator, leaves one
  // row, since the key is the same.
  TESMIR_TRY(c.staging.put_meta_now(index_key(to, a.promise_id), ""));
  logger::info("{}BoundAnchorTransfer recorded (Tesmir claim only; foreign coin unmoved) promise_id={} from={} to={}",
               kLogTarget, crypto::hex_encode(a.promise_id), from, to);
  return {};
}

}  // namespace

VerbRows bound_anchors_bindings() {
  // Static, so the rows outlive the call. Only the transfer verb binds a preflight step ahead of
  // its apply function.
  static const VerbBinding rows[] = {
      bind<BoundAnchorCreate, apply_create>(),
      bind<BoundAnchorReshare, apply_reshare>(),
      bind<BoundAnchorRelease, apply_release>(),
      bind<BoundAnchorTransfer, preflight_transfer, apply_transfer>(),
  };
  return rows;
}

}  // namespace tesmir::engine
