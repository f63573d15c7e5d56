// The M4 record keys, the two deed-shell gates, the governed deed horizon and signal-fee
// schedule, and the mandate digest.
#include "state/stores/deeds/state_keys.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/reserved_slots.hpp"
#include "crypto/blake3.hpp"
#include "state/db.hpp"
#include "state/records/deeds/deed_state.hpp"
#include "state/stores/deeds/state_values.hpp"

namespace tesmir::state {

namespace {

// Slot and purpose are passed together to read_reserved_slot_value, and both come from one table
// entry, so a gate cannot pair one slot with another slot's claim.
constexpr std::string_view kShellSlot = reserved::deed_shell_activation.slot;
constexpr std::string_view kShellClaim = reserved::deed_shell_activation.purpose;
constexpr std::string_view kHorizonSlot = reserved::deed_max_horizon_secs.slot;
constexpr std::string_view kHorizonClaim = reserved::deed_max_horizon_secs.purpose;
constexpr std::uint64_t kDefaultHorizonSecs = reserved::deed_max_horizon_secs.default_value;  // 365 days
constexpr std::uint64_t kMinHorizonSecs = 86'400;           // one day
constexpr std::uint64_t kMaxHorizonSecs = 3'155'760'000;    // one hundred years of 365.25 days
// Handed to count_size as the limit in MandateV2::digest, before the mandate is encoded.
constexpr std::size_t kMandateBudget = 262'144;
constexpr std::string_view kMandateDigestTag = "tesmir-native-reference-mandate-v2";

// Common layout of the two-id keys: prefix, kind, hex of `a`, a colon, hex of `b`. The 129
// reserved is 64 + 1 + 64 characters. Prefix and kind are joined with no separator, so each has to
// bring its own trailing colon.
std::string pair_key(std::string_view prefix, std::string_view kind, const Bytes32& a, const Bytes32& b) {
  std::string out;
  out.reserve(prefix.size() + kind.size() + 129 + 32);
  out += prefix;
  out += kind;
  write_id_hex(out, a);
  out += ':';
  write_id_hex(out, b);
  return out;
}

}  // namespace

void write_id_hex(std::string& out, const Bytes32& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : id) {
    // The high half of the byte goes first, so 0xAB becomes "ab" and the text order of ids follows
    // their byte order.
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
}

std::string hex_pair_key(const Bytes32& a, const Bytes32& b) { return pair_key({}, {}, a, b); }

std::string m4_deed_key(std::string_view prefix, const Bytes32& chain, const Bytes32& deed) {
  return pair_key(prefix, "deed:", chain, deed);
}
std::string m4_posted_key(std::string_view prefix, const Bytes32& chain, const Bytes32& posting) {
  return pair_key(prefix, "posted:", chain, posting);
}
std::string m4_posted_plain_key(std::string_view prefix, const Bytes32& chain, const Bytes32& posting) {
  return pair_key(prefix, "posted_plain:", chain, posting);
}
std::string m4_intent_key(std::string_view prefix, const Bytes32& chain, const Bytes32& deed, std::uint64_t slot,
                          std::uint32_t kind) {
  // Twenty digits hold the largest 64-bit slot, so within one deed the text order of keys is the
  // numeric order of slots: slot 9 sorts before slot 10, which it would not do unpadded. The kind
  // follows without padding.
  return fmt::format("{}:{:020}:{}", pair_key(prefix, "intent:", chain, deed), slot, kind);
}
std::string m4_corpus_key(std::string_view prefix, const Bytes32& chain, const Bytes32& deed, std::uint32_t seq) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, so these keys also sort by
  // sequence number.
  return fmt::format("{}:{:010}", pair_key(prefix, "corpus:", chain, deed), seq);
}
std::string m4_delivery_key(std::string_view prefix, const Bytes32& chain, const Bytes32& deed, std::uint32_t seq) {
  return fmt::format("{}:{:010}", pair_key(prefix, "delivery:", chain, deed), seq);
}
std::string m4_evidence_key(std::string_view prefix, const Bytes32& chain, const Bytes32& evidence) {
  return pair_key(prefix, "evidence:", chain, evidence);
}
std::string m4_outpoint_key(std::string_view prefix, std::string_view network, const Bytes32& txid,
                            std::uint32_t index) {
  std::string hex;
  write_id_hex(hex, txid);
  return fmt::format("{}outpoint:{}:{}:{}", prefix, network, hex, index);
}
std::string fee_reserve_key_v2(const Bytes32& chain, const Bytes32& deed) {
  return pair_key(kFeeReserveV2Prefix, {}, chain, deed);
}

// An unset slot answers false and is no error; only a failed read is. The start is inclusive: with
// the slot at 1000, a `now` of 999 gives false and 1000 gives true.
Result<bool> deed_shell_active(const StateDb& db, Timestamp now) {
  auto at = TESMIR_TRY(db.read_reserved_slot_value(kShellSlot, kShellClaim));
  // Compared as unsigned only once `now` is known not to be negative: a slot value above the
  // signed range is a time that never comes.
  return at.has_value() && now >= 0 && static_cast<std::uint64_t>(now) >= *at;
}

Result<bool> deed_shell_active_latched(const StateDb& db, Timestamp now) {
  auto latch = TESMIR_TRY(read_m4_shell_latch(db));
  // Only the latch's presence counts; its stored value is not compared with `now`. Because the
  // slot is not read on this path, an unreadable slot cannot fail the call once the latch exists,
  // whereas an unreadable latch ends the call before the slot is tried.
  if (latch) return true;
  return deed_shell_active(db, now);
}

Result<std::uint64_t> deed_max_horizon_secs(const StateDb& db) {
  auto v = TESMIR_TRY(db.read_reserved_slot_value(kHorizonSlot, kHorizonClaim));
  if (!v) return kDefaultHorizonSecs;
  // Both ends are allowed: 86,400 passes and 86,399 is refused. The default above returns before
  // this test.
  if (*v < kMinHorizonSecs || *v > kMaxHorizonSecs)
    return fail(TesmirError::Other(ErrorText(fmt::format(
        "native reference v2: {} ({}) holds {} s, outside {}..={}; refusing rather than substituting a horizon "
        "nobody voted for",
        kHorizonClaim, kHorizonSlot, *v, kMinHorizonSecs, kMaxHorizonSecs))));
  return *v;
}

// Slots are read before the stored state, so when both would fail the caller sees the slot's
// error. Callers that read the two themselves and then use floored_signal_fee_schedule need the
// same order to report the same error.
Result<SignalFeeSlots> signal_fee_schedule(const StateDb& db) {
  SignalFeeSlots slots = TESMIR_TRY(read_signal_fee_slots(db));
  const SignalFeeState state = TESMIR_TRY(read_signal_fee_schedule(db));
  return floored_signal_fee_schedule(slots, state);
}

// Works on its own copy of the slots, and without a floor record hands them back unchanged. With
// halving_years 2 against a floor of 1 the result is 1, while receipts_base 500 against a floor of
// 1000 stays 500.
SignalFeeSlots floored_signal_fee_schedule(SignalFeeSlots slots, const SignalFeeState& state) {
  if (!state.floor) return slots;
  // The floor only ever lowers a parameter: each value separately, as unsigned integers.
  const SignalFeeFloor& f = *state.floor;
  slots.halving_years = std::min(slots.halving_years, f.halving_years);
  slots.receipts_base = std::min(slots.receipts_base, f.receipts_base);
  slots.halvings_to_zero = std::min(slots.halvings_to_zero, f.halvings_to_zero);
  slots.foreign_velkins = std::min(slots.foreign_velkins, f.foreign_velkins);
  return slots;
}

}  // namespace tesmir::state

namespace tesmir::records {

Result<Bytes32> MandateV2::digest() const {
  std::size_t budget = state::kMandateBudget;
  std::size_t count = 0;
  // The size is counted against the budget first, so an oversized mandate is refused before a
  // buffer is built for it.
  if (auto sized = count_size(budget, count); !sized)
    return fail(TesmirError::Other(
        ErrorText(fmt::format("native reference v2: {}", fmt::format("mandate encoding: {}", sized.error().detail)))));
  const Bytes canonical = wire::encode(*this);
  // The hash input is the tag, one zero byte, then the encoding. The zero marks where the tag
  // ends, and changing the tag, the terminator or their order would change every mandate digest.
  const std::uint8_t terminator[1] = {0};
  crypto::Blake3Hasher h;
  h.update(state::kMandateDigestTag).update(terminator).update(canonical);
  return h.finalize();
}

}  // namespace tesmir::records
