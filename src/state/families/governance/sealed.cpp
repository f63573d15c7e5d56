/*
 * Works out who holds the governance seat, when timed switches take effect, and which signers
 * still count afterwards. A switch begins as a timestamp in a reserved slot; a sweep stores it
 * under a latch key once it is due, and readers look at the latch before the slot. Authority
 * checks go from the seat to the founder's deadline and then count verified signers outside an
 * excluded set, which G1 changes from the founder's key to the keys in the genesis manifesto. The
 * last part recovers the vow wording from that same manifesto, once it hashes to the stored
 * genesis root.
 */
#include "state/families/governance/sealed.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "core/action.hpp"
#include "core/json/value.hpp"
#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "core/wire.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "state/db.hpp"
#include "state/engine/log.hpp"
#include "state/engine/meta_bytes.hpp"
#include "state/engine/services.hpp"
#include "state/engine/sweep_table.hpp"
#include "state/families/governance/governance_helpers.hpp"
#include "state/stores/deeds/state_keys.hpp"
#include "state/records/account.hpp"
#include "state/records/groups/agent_group.hpp"
#include "state/sealed_authority.hpp"
#include "state/stores/deeds/state_values.hpp"
#include "state/stores/groups/group_records.hpp"
#include "state/stores/loans/loan_rules_opened.hpp"

namespace tesmir::engine {

namespace {

using SlotState = state::ReservedSlotRead::State;

// The sign is tested before the cast, since a negative time would turn into a huge unsigned number
// and pass any activation. The activation second itself counts: a value of 100 is in effect at 100
// but not at 99.
bool in_effect(std::uint64_t v, Timestamp at) { return at >= 0 && static_cast<std::uint64_t>(at) >= v; }

std::array<std::uint8_t, 8> be_bytes(std::uint64_t v) { return be64_of(v); }

Result<std::optional<std::int64_t>> eight_byte_latch(const state::StateDb& db, std::string_view key,
                                                     std::string_view wrong_size) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<std::int64_t>{};
  // A missing row is an empty result, but a row of any other length is an error, so damage is not
  // mistaken for "not latched". The eight bytes are big-endian and reread as signed, so a set top
  // bit comes out negative; both callers refuse that.
  if (raw->size() != 8) return fail(governance_detail::storage(std::string(wrong_size)));
  return std::optional<std::int64_t>(static_cast<std::int64_t>(be_u64(*raw)));
}

std::string text_copy(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A seat row read as UTF-8; `why` is the refusal template around the decoder's message.
Result<std::optional<std::string>> seat_row(const state::StateDb& db, std::string_view key, std::string_view why) {
  auto raw = TESMIR_TRY(db.get_meta(key));
  if (!raw) return std::optional<std::string>{};
  // `why` is formatted at run time without a compile-time check, so it must be a valid template
  // that uses no argument but the decoder's message.
  if (auto bad = wire::utf8_error(*raw)) return fail(governance_detail::storage(fmt::format(fmt::runtime(why), *bad)));
  return std::optional<std::string>(text_copy(*raw));
}

// The chain domain as admission signs over it (zero when none of 32 bytes is stored); a
// store that cannot read it is its error, never the zero domain every signature fails under.
Result<Bytes> signing_message(const state::StateDb& db, const Transaction& tx) {
  const Bytes32 root = TESMIR_TRY(genesis_params_root(db));
  // The message is the 32-byte root followed directly by the transaction body. It must match byte
  // for byte what the signers signed, or count_verified_signers finds no valid signature.
  Bytes msg(root.begin(), root.end());
  const Bytes body = tx.body_bytes();
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The account moves off its own group and does nothing else: what a dissolved group may
// still authorise.
bool only_leaves_group(const records::Account& account, const Transaction& tx) {
  const auto* g = std::get_if<auth_policy::Group>(&account.auth_policy);
  // The empty list is refused explicitly because all_of over no actions is true, which would let a
  // transaction that does nothing count as leaving.
  if (!g || tx.from != account.account_id || tx.actions.empty()) return false;
  return std::all_of(tx.actions.begin(), tx.actions.end(), [&](const Action& a) {
    const auto* c = a.get_if<ChangeAccountAuthority>();
    if (!c || c->account_id != account.account_id) return false;
    const auto* to = std::get_if<auth_policy::Group>(&c->new_auth_policy);
    // Moving to a policy of another kind or to a different group both count as leaving; naming the
    // same group again does not. One action that fails this test makes the whole transaction fail
    // it.
    return !to || to->group_id != g->group_id;
  });
}

}  // namespace

// ---------------------------------------------------------------- the seat

Result<std::optional<std::string>> governance_authority(const state::StateDb& db) {
  auto seat = TESMIR_TRY(seat_row(db, "governance_authority",
                                  "`governance_authority` is present but does not decode as UTF-8 ({}); refusing "
                                  "rather than falling through to `governance_wallet`"));
  // An empty row counts as unset at both steps: an empty first row falls through to the wallet,
  // and an empty wallet means no authority. When both are filled, `governance_authority` wins.
  if (seat && !seat->empty()) return seat;
  auto wallet = TESMIR_TRY(seat_row(db, "governance_wallet",
                                    "`governance_wallet` is present but does not decode as UTF-8 ({}); refusing "
                                    "rather than reporting NO AUTHORITY, which reads as an unseated chain"));
  if (!wallet || wallet->empty()) return std::optional<std::string>{};
  return wallet;
}

// ---------------------------------------------------------------- latches and gates

Result<std::optional<Timestamp>> genesis_governance_sunset_latched_at(const state::StateDb& db) {
  auto latch = TESMIR_TRY(eight_byte_latch(db, kG1LatchKey, "G1 latch is not eight bytes"));
  if (!latch) return std::optional<Timestamp>{};
  auto founder = TESMIR_TRY(state::founder_authority(db));
  if (!founder) return fail(governance_detail::storage("G1 requires the sealed founder deadline"));
  // The latch has to lie from 0 up to, but not including, the founder's sunset. With a sunset of
  // 1000, 999 is returned and 1000 is an error, so callers stop instead of working from an
  // impossible latch.
  if (*latch < 0 || *latch >= founder->sunset_at)
    return fail(governance_detail::storage("G1 latch must precede the founder deadline"));
  return latch;
}

Result<std::optional<Timestamp>> hybrid_authority_latched_at(const state::StateDb& db) {
  auto latch = TESMIR_TRY(eight_byte_latch(db, kHybridLatchKey, "hybrid authority latch is not eight bytes"));
  // A negative latch would make the `t >= *latch` test in check_hybrid_account_authority true at
  // every time it can see.
  if (latch && *latch < 0) return fail(governance_detail::storage("negative hybrid authority activation"));
  return latch;
}

// Serves as the gate on a proposed value and, through genesis_governance_sunset_active, as a check
// on the value already in the slot. Slots other than G1 are not restricted here.
Result<bool> g1_activation_write_allowed(const state::StateDb& db, std::string_view slot, u128 value) {
  if (slot != kG1Slot) return true;
  auto r = TESMIR_TRY(db.read_reserved_slot(kG1Slot, kG1Purpose));
  if (r.state == SlotState::Unclaimed || r.state == SlotState::ClaimedFor) return true;
  auto founder = TESMIR_TRY(state::founder_authority(db));
  if (!founder) return fail(governance_detail::storage("G1 requires the sealed founder deadline"));
  // The deadline must be positive before it is cast, since a negative one would become an enormous
  // u128 and admit any value. With a sunset of 1000, an activation of 999 is allowed and 1000 is
  // not.
  return founder->sunset_at > 0 && value < static_cast<u128>(founder->sunset_at);
}

Result<bool> genesis_governance_sunset_active(const state::StateDb& db, Timestamp at) {
  // A valid latch answers true whatever `at` is, even for a time before the latched second. Only
  // the slot path below depends on `at`.
  if (TESMIR_TRY(genesis_governance_sunset_latched_at(db))) return true;
  auto r = TESMIR_TRY(db.read_reserved_slot(kG1Slot, kG1Purpose));
  if (r.state != SlotState::Value) return false;
  // A slot value beyond the deadline is an error rather than false, so callers do not carry on
  // under the rules that hold before G1.
  if (!TESMIR_TRY(g1_activation_write_allowed(db, kG1Slot, r.value)))
    return fail(governance_detail::storage("G1 activation is outside its sealed deadline"));
  return in_effect(r.value, at);
}

Result<bool> hybrid_activation_write_allowed(const state::StateDb& db, std::string_view slot, u128 value,
                                             Timestamp at) {
  if (slot != kHybridSlot) return true;
  // After latching, only a write that repeats the latched value is allowed.
  if (auto latch = TESMIR_TRY(hybrid_authority_latched_at(db))) return value == static_cast<u128>(*latch);
  auto r = TESMIR_TRY(db.read_reserved_slot(kHybridSlot, kHybridPurpose));
  // Covers the gap between activation and the sweep that latches it: a value already in effect is
  // as fixed as a latched one. An activation of 500 can still be moved at 499, but at 500 only 500
  // passes.
  if (r.state != SlotState::Value || !in_effect(r.value, at)) return true;
  return value == r.value;
}

Result<void> latch_genesis_governance_sunset(const SweepHandle& sweep, Timestamp at) {
  const state::StateDb& db = sweep.view();
  // An existing latch ends the sweep early, so repeating it never rewrites the stored time.
  if (TESMIR_TRY(genesis_governance_sunset_latched_at(db))) return {};
  if (!TESMIR_TRY(genesis_governance_sunset_active(db, at))) return {};
  // The activity test returns only a yes or no, so the slot is read again for the value to store.
  // The latch keeps the scheduled activation, not the sweep's time: a slot of 500 first swept at
  // 730 latches 500.
  auto r = TESMIR_TRY(db.read_reserved_slot(kG1Slot, kG1Purpose));
  if (r.state != SlotState::Value) return fail(governance_detail::storage("G1 activation disappeared"));
  // A chain whose stored manifesto cannot prove the G1 keys never latches G1.
  TESMIR_TRY(g1_sealed_authority_keys(db));
  return sweep.put_meta_now(kG1LatchKey, be_bytes(r.value));
}

Result<void> latch_hybrid_account_authority(const SweepHandle& sweep, Timestamp at) {
  const state::StateDb& db = sweep.view();
  if (TESMIR_TRY(hybrid_authority_latched_at(db))) return {};
  auto r = TESMIR_TRY(db.read_reserved_slot(kHybridSlot, kHybridPurpose));
  if (r.state != SlotState::Value || !in_effect(r.value, at)) return {};
  auto again = TESMIR_TRY(db.read_reserved_slot(kHybridSlot, kHybridPurpose));
  if (again.state != SlotState::Value) return fail(governance_detail::storage("hybrid activation disappeared"));
  // The latch is read back as a signed 64-bit number, so a larger value would return negative and
  // make every later hybrid_authority_latched_at call fail.
  if (again.value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(governance_detail::storage("hybrid activation exceeds chain time"));
  return sweep.put_meta_now(kHybridLatchKey, be_bytes(again.value));
}

Result<void> open_loan_rules_v1(const SweepHandle& sweep, std::string_view slot, Timestamp at) {
  if (slot != kLoanRulesSlot) return {};
  const state::StateDb& db = sweep.view();
  // Any row under the latch key, whatever it holds, counts as already opened and is left alone.
  if (TESMIR_TRY(db.get_meta(kLoanRulesLatchKey))) return {};
  auto r = TESMIR_TRY(db.read_reserved_slot(kLoanRulesSlot, kLoanRulesPurpose));
  if (r.state != SlotState::Value || !in_effect(r.value, at)) return {};
  // Unlike the G1 and hybrid latches, this one is decimal text: 500 is stored as the three
  // characters "500", so it must not be read through eight_byte_latch.
  return sweep.put_meta_now(kLoanRulesLatchKey, text_bytes(std::to_string(r.value)));
}

Result<void> latch_deed_shell_activation(const SweepHandle& sweep, std::string_view slot, Timestamp at) {
  if (slot != kDeedShellSlot) return {};
  // deed_shell_activated decides both whether a write is due and what its key and value are; an
  // empty answer leaves the store untouched.
  auto write = TESMIR_TRY(state::deed_shell_activated(sweep.view(), at));
  if (!write) return {};
  return sweep.put_meta_now(write->key, write->value);
}

Result<bool> loan_rules_v1_open(const state::StateDb& db, Timestamp at) {
  auto latch = TESMIR_TRY(state::read_loan_rules_opened_at(db));
  // The latch is compared with `at`, unlike the G1 latch, so a question about a time before the
  // opening can still be answered no. A latch later than `at` does not settle it, and the slot is
  // then asked.
  if (latch && in_effect(*latch, at)) return true;
  auto r = TESMIR_TRY(db.read_reserved_slot(kLoanRulesSlot, kLoanRulesPurpose));
  return r.state == SlotState::Value && in_effect(r.value, at);
}

// ---------------------------------------------------------------- sealed keys

Result<std::vector<Bytes>> g1_sealed_authority_keys(const state::StateDb& db) {
  auto manifesto = TESMIR_TRY(db.get_meta("genesis_manifesto"));
  if (!manifesto) return fail(governance_detail::storage("G1 sealed manifesto is missing"));
  auto root = TESMIR_TRY(db.get_meta("genesis_params_root"));
  if (!root) return fail(governance_detail::storage("G1 sealed root is missing"));
  const Bytes32 digest = crypto::blake3(std::span<const std::uint8_t>(*manifesto));
  // The length is tested first because std::equal walks the root's length: a longer root would
  // read past the digest, and a shorter one would match on its prefix alone. The hash has to match
  // before parsing, so the keys come only from bytes the genesis root commits to.
  if (root->size() != 32 || !std::equal(root->begin(), root->end(), digest.begin()))
    return fail(governance_detail::storage("G1 manifesto does not reproduce the sealed root"));
  auto doc = json::parse(meta_text(*manifesto));
  if (!doc) return fail(governance_detail::storage(fmt::format("G1 manifesto: {}", doc.error().to_string())));
  std::vector<Bytes> keys;
  for (std::string_view name : {std::string_view("founder_key"), std::string_view("governance_key")}) {
    const json::Value* v = doc->find(name);
    if (!v) return fail(governance_detail::storage(fmt::format("G1 manifesto lacks {}", name)));
    if (!v->is_array()) return fail(governance_detail::storage(fmt::format("G1 {} is not bytes", name)));
    Bytes key;
    key.reserve(v->as_array().size());
    for (const json::Value& b : v->as_array()) {
      // Each key is a JSON array with one number per byte: [1, 255] becomes two bytes, and an
      // element of 256 is refused.
      if (!b.is_u64() || b.as_u64() > 255)
        return fail(governance_detail::storage(fmt::format("G1 {} is not bytes", name)));
      key.push_back(static_cast<std::uint8_t>(b.as_u64()));
    }
    const bool zero = std::all_of(key.begin(), key.end(), [](std::uint8_t x) { return x == 0; });
    if (key.size() != state::kFounderKeyBytes || zero)
      return fail(governance_detail::storage(fmt::format("G1 {} is not an ML-DSA-44 key", name)));
    // When both members hold the same key it is listed once, so the result has one or two keys
    // with the founder's first.
    if (keys.empty() || keys.front() != key) keys.push_back(std::move(key));
  }
  return keys;
}

// Takes the candidate keys and threshold from the policy, removes the excluded keys, and counts
// the candidates whose signatures verify. Exclusion does not lower the threshold: a 2-of-3 account
// with one excluded key needs both of the others. The count is returned rather than judged, and
// callers compare it with the threshold.
Result<SignerCount> count_independent_signers(const state::StateDb& db, const Transaction& tx,
                                              const AuthPolicy& policy, std::span<const Bytes> excluded,
                                              bool leaving_group) {
  std::vector<Bytes> candidates;
  SignerCount out;
  if (const auto* s = std::get_if<auth_policy::SingleSig>(&policy)) {
    candidates.push_back(s->public_key);
  } else if (const auto* h = std::get_if<auth_policy::HybridSig>(&policy)) {
    // Only this one of the hybrid policy's two keys is a candidate. Like SingleSig, this branch
    // leaves the threshold at SignerCount's default.
    candidates.push_back(h->public_key);
  } else if (const auto* m = std::get_if<auth_policy::MultiSig>(&policy)) {
    candidates = m->public_keys;
    out.threshold = m->admin_threshold;
  } else if (const auto* g = std::get_if<auth_policy::Group>(&policy)) {
    // A group that is absent or does not decode counts no signer; one the store cannot read
    // is its error, never a count of another kind.
    const state::StoreFaultMark mark;
    // The fault mark is taken just before this call, so movement seen after it belongs to this
    // read and separates a store fault from a record that does not decode.
    auto group = state::get_group(db, g->group_id);
    if (!group && mark.moved()) return fail(std::move(group.error()));
    // Zero signers against a threshold of one fails every `count < threshold` test, so an
    // unresolved group reads as not enough authority.
    if (!group || !*group) return SignerCount{0, 1};
    // A group that is not active can still supply signers for a transaction that only leaves it,
    // so its members are not locked into it.
    if ((*group)->status != records::GroupStatus::Active && !leaving_group) return SignerCount{0, 1};
    candidates = (*group)->members;
    out.threshold = (*group)->admin_threshold;
  }
  std::erase_if(candidates, [&](const Bytes& k) { return std::find(excluded.begin(), excluded.end(), k) != excluded.end(); });
  // With no candidate left the answer is settled, so the genesis root is not read and no signature
  // is checked.
  if (candidates.empty()) return out;
  const Bytes message = TESMIR_TRY(signing_message(db, tx));
  out.count = count_verified_signers(candidates, message, tx.signatures);
  return out;
}

Result<void> check_founder_authority_sunset(const state::StateDb& db, const records::Account& account,
                                            const Transaction& tx, Timestamp vertex_ts, Timestamp at) {
  auto founder = TESMIR_TRY(state::founder_authority(db));
  // Without a founder record there is no deadline to enforce, and the account's ordinary
  // signatures are enough.
  if (!founder) return {};
  // Both clocks must be before the deadline to skip the rest. If either has reached it, the G1
  // state has to be known before the deciding clock can be chosen.
  if (vertex_ts < founder->sunset_at && at < founder->sunset_at) return {};
  const bool g1 = TESMIR_TRY(genesis_governance_sunset_active(db, at));
  // With a sunset of 1000, vertex_ts 990 and `at` 1005, the deciding time is 1005 under G1 and the
  // signers are counted; without G1 it is 990 and the next line passes the transaction.
  const Timestamp deciding = g1 ? at : vertex_ts;
  if (deciding < founder->sunset_at) return {};
  std::vector<Bytes> excluded;
  if (g1) excluded = TESMIR_TRY(g1_sealed_authority_keys(db));
  else excluded.push_back(founder->pubkey);
  // The allowance for leaving an inactive group exists only under G1; before it, such a group
  // counts no signers even for a departure.
  const bool leaving = g1 && only_leaves_group(account, tx);
  auto n = TESMIR_TRY(count_independent_signers(db, tx, account.auth_policy, excluded, leaving));
  if (n.count < n.threshold) return fail(TesmirError::FounderAuthoritySunset(deciding, founder->sunset_at));
  return {};
}

Result<void> check_governance_authority(const state::StateDb& db, const records::Account& sender,
                                        const Transaction& tx, Timestamp vertex_ts, Timestamp at) {
  auto seat = TESMIR_TRY(governance_authority(db));
  if (!seat) return fail(TesmirError::GovernanceAuthorityNotSet());
  // The seat is stored as base58 text, so the sender's id is encoded for an exact text comparison.
  // This comes before the sunset check, so an account that is not the seat gets the mismatch error
  // whatever it signed.
  if (tx.from.to_b58() != *seat) return fail(TesmirError::GovernanceAuthorityMismatch());
  return check_founder_authority_sunset(db, sender, tx, vertex_ts, at);
}

Result<bool> act_is_founder_sole(const state::StateDb& db, const records::Account& sender, const Transaction& tx) {
  auto founder = TESMIR_TRY(state::founder_authority(db));
  if (!founder) return false;
  const Bytes excluded[] = {founder->pubkey};
  auto n = TESMIR_TRY(count_independent_signers(db, tx, sender.auth_policy, excluded, false));
  // True means the signatures fall short once the founder's key is set aside, not that nobody else
  // signed. In a 2-of-3 account, the founder plus one other counts 1 of 2 and gives true; the two
  // others together give false.
  return n.count < n.threshold;
}

Result<json::Value> annotate_g1_schedule(const state::StateDb& db, json::Value record, const records::Account& sender,
                                         const Transaction& tx, Timestamp at) {
  // Before G1 is in force the record goes back unchanged, without the quorum member.
  if (!TESMIR_TRY(genesis_governance_sunset_active(db, at))) return record;
  if (!record.is_object()) return fail(governance_detail::storage("G1 schedule is not an object"));
  const auto keys = TESMIR_TRY(g1_sealed_authority_keys(db));
  auto n = TESMIR_TRY(count_independent_signers(db, tx, sender.auth_policy, keys, false));
  // The signatures can be counted now, while the transaction is at hand; g1_allows_delayed_write
  // later sees only the record and relies on this member. A shortfall is written as false and does
  // not refuse the schedule.
  record.as_object().set("g1_successor_quorum", json::Value(n.count >= n.threshold));
  return record;
}

// ---------------------------------------------------------------- vow wording

const Bytes32 VOW_TERMS_V1_SEALED_DIGEST = [] {
  // Built during static initialisation, so initialisers in other source files must not depend on
  // it. The decoded literal is used unchecked and must stay exactly 64 hex digits to fill the 32
  // bytes.
  Bytes32 out{};
  auto b = crypto::hex_decode("69af19ee1ca4da7df47104fed097485cfa4d434d2244f40076101866ebf34f36");
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}();

namespace {
TesmirError unrecoverable(std::string reason) {
  return TesmirError::VowTermsBackfillUnrecoverable(ErrorText(std::move(reason)));
}
std::string_view kind_name(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null: return "null";
    case json::Value::Type::Bool: return "a boolean";
    case json::Value::Type::Array: return "an array";
    case json::Value::Type::Object: return "an object";
    // A string would land here as well, but the one caller has already ruled strings out.
    default: return "a number";
  }
}
}  // namespace

// Works inward from the stored root to the manifesto, its JSON, the wording and the wording's own
// digest, and stops at the first step that fails. Apart from store errors, each failure before the
// last comparison is reported as unrecoverable with its own reason.
Result<Bytes> recover_sealed_vow_terms(const state::StateDb& db) {
  constexpr std::string_view kRoot = "genesis_params_root";
  constexpr std::string_view kManifesto = "genesis_manifesto";
  constexpr std::string_view kWording = "vow_terms_v1";
  auto root = TESMIR_TRY(db.get_meta(kRoot));
  if (!root)
    return fail(unrecoverable(
        fmt::format("meta key `{}` is absent, so there is nothing to verify a manifesto against", kRoot)));
  if (root->size() != 32)
    return fail(unrecoverable(
        fmt::format("meta key `{}` holds {} bytes, not a 32-byte BLAKE3 digest", kRoot, root->size())));
  auto manifesto = TESMIR_TRY(db.get_meta(kManifesto));
  if (!manifesto)
    return fail(unrecoverable(fmt::format(
        "meta key `{}` is absent — this chain committed a root but not the canonical manifesto it fingerprints, so "
        "the sealed wording has no on-chain preimage to recover from",
        kManifesto)));
  const Bytes32 digest = crypto::blake3(std::span<const std::uint8_t>(*manifesto));
  if (!std::equal(root->begin(), root->end(), digest.begin()))
    return fail(unrecoverable(fmt::format(
        "meta key `{}` hashes to {} but this chain committed genesis_params_root = {} — the manifesto has been "
        "altered since the cut and is not evidence of anything",
        kManifesto, crypto::hex_encode(digest), crypto::hex_encode(*root))));
  // A matching hash proves these are the committed bytes, not that they are text, so the encoding
  // is still checked before parsing.
  if (wire::utf8_error(*manifesto))
    return fail(unrecoverable(fmt::format(
        "meta key `{}` verifies against the root but is not valid UTF-8, so it cannot be the canonical JSON manifesto",
        kManifesto)));
  auto doc = json::parse(meta_text(*manifesto));
  if (!doc)
    return fail(unrecoverable(fmt::format("meta key `{}` verifies against the root but does not parse as JSON: {}",
                                          kManifesto, doc.error().to_string())));
  const json::Value* wording = doc->find(kWording);
  if (!wording)
    return fail(unrecoverable(fmt::format(
        "the sealed manifesto carries no `{}` key — this chain was cut from a manifest that declared no version-1 "
        "wording, and no vow can ever be recorded against words it never sealed",
        kWording)));
  if (!wording->is_string())
    return fail(unrecoverable(
        fmt::format("the sealed manifesto carries `{}` as {}, not a string — this chain sealed no version-1 wording",
                    kWording, kind_name(*wording))));
  const std::string& text = wording->as_string();
  const Bytes32 found = crypto::blake3(std::string_view(text));
  // The root proves only what this chain sealed. This compares the words with the digest built
  // into the program, so a chain sealed with different wording gets a mismatch error carrying the
  // expected digest and then the found one.
  if (found != VOW_TERMS_V1_SEALED_DIGEST)
    return fail(TesmirError::VowTermsBackfillDigestMismatch(ErrorText(crypto::hex_encode(VOW_TERMS_V1_SEALED_DIGEST)),
                                                            ErrorText(crypto::hex_encode(found))));
  return Bytes(text.begin(), text.end());
}

// Acts only for the one vow activation parameter. It returns nothing and turns every failure into
// a logged warning, so a failed backfill does not stop its caller.
void backfill_vow_terms_v1(const SweepHandle& sweep, std::string_view param) {
  if (param != "relic_promise_keeper_vow_activation_ts") return;
  const state::StateDb& db = sweep.view();
  // The lambda gives TESMIR_TRY a Result to return through, which the void function around it
  // cannot. Its pair holds the wording's digest and whether a row was written.
  auto run = [&]() -> Result<std::pair<Bytes32, bool>> {
    auto stored = TESMIR_TRY(db.get_meta("vow_terms_v1"));
    if (stored) {
      const Bytes32 found = crypto::blake3(std::span<const std::uint8_t>(*stored));
      // A row that already has the expected digest is success with nothing written, so the
      // backfill can be repeated. A row with any other digest is reported and left as it is, not
      // overwritten.
      if (found != VOW_TERMS_V1_SEALED_DIGEST)
        return fail(TesmirError::VowTermsBackfillWouldClobber(
            ErrorText(crypto::hex_encode(VOW_TERMS_V1_SEALED_DIGEST)), ErrorText(crypto::hex_encode(found))));
      return std::pair{found, false};
    }
    const Bytes wording = TESMIR_TRY(recover_sealed_vow_terms(db));
    TESMIR_TRY(sweep.put_meta_now("vow_terms_v1", wording));
    return std::pair{crypto::blake3(std::span<const std::uint8_t>(wording)), true};
  };
  auto r = run();
  if (r)
    logger::info("{}governance: ordinal 208 sealed vow wording is in place at activation param={} digest={} wrote={}",
                 kLogTarget, param, crypto::hex_encode(r->first), r->second);
  else
    logger::warn("{}governance: ordinal 208 activated but its SEALED WORDING could not be seeded — the verb is on and "
                 "will refuse every vow with RelicPromiseKeeperVowTermsUnresolvable until this is repaired. No row "
                 "was written; the chain is unchanged apart from the switch. param={} error={}",
                 kLogTarget, param, r.error().message());
}

}  // namespace tesmir::engine
