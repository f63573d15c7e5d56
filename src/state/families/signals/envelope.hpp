#pragma once
// The signal envelope: every signal record travels as a child-chain record in the namespace
// "signal" whose payload is the lower-case hexadecimal text of a u16 version 1, a kind byte
// and the kind's record in the binary record encoding, at most 512 bytes in all. Its check is
// one function of the action's fields alone, so that admission, RPC submission and the
// record's handler reach the same verdict on every node without reading any state: a payload
// is admitted only when it re-encodes to exactly its own text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/signals/records.hpp"

namespace tesmir::engine::signal {

using state::signals::ReceivingKeys;
using state::signals::SignalBytes;
using state::signals::SignalText;

inline constexpr std::size_t kEnvelopeMaxBytes = 512;
inline constexpr std::size_t kPayloadMaxChars = 2 * kEnvelopeMaxBytes;

// Kind 1: a new entry.
struct ProtocolAdd {
  SignalText name;
  SignalText quantity;
  SignalText provider;
  std::uint8_t value_type = 0;
  std::uint8_t scale = 0;
  i128 valid_min = 0;
  i128 valid_max = 0;
  std::uint32_t slots_per_day = 0;
  std::uint32_t deadline_secs_after_slot = 0;
  std::uint32_t consumption_lifetime_slots = 0;
  std::uint32_t schema_rev = 0;
  TESMIR_FIELDS(ProtocolAdd, name, quantity, provider, value_type, scale, valid_min, valid_max, slots_per_day,
                deadline_secs_after_slot, consumption_lifetime_slots, schema_rev)
};

// Kind 2: the sender binds itself to an entry against a deposit lock.
struct Bind {
  Bytes32 entry{};
  Bytes32 deposit_lock_id{};
  std::optional<AccountId> guardian;
  TESMIR_FIELDS(Bind, entry, deposit_lock_id, guardian)
};

// Kind 3: one observation for one slot; always 61 bytes.
struct Sample {
  Bytes32 entry{};
  std::uint32_t schema_rev = 0;
  std::uint64_t slot = 0;
  i128 value = 0;
  bool correction = false;
  TESMIR_FIELDS(Sample, entry, schema_rev, slot, value, correction)
};

// Kinds 4 and 5: one binding; always 64 bytes.
struct BindingRef {
  Bytes32 entry{};
  AccountId publisher{};
  TESMIR_FIELDS(BindingRef, entry, publisher)
};
struct Halt {
  BindingRef ref;
  friend bool operator==(const Halt&, const Halt&) = default;
};
struct Resume {
  BindingRef ref;
  friend bool operator==(const Resume&, const Resume&) = default;
};

// Kind 6: the entry's next schema revision; always 36 bytes.
struct ProtocolRevise {
  Bytes32 entry{};
  std::uint32_t new_schema_rev = 0;
  TESMIR_FIELDS(ProtocolRevise, entry, new_schema_rev)
};

// Kind 14: which code of the entry's pair is the base and which the quote.
struct Orientation {
  Bytes32 entry{};
  SignalText base;
  SignalText quote;
  TESMIR_FIELDS(Orientation, entry, base, quote)
};

// One variant per active kind (kind 13 is ReceivingKeys).
using SignalPayload = std::variant<ProtocolAdd, Bind, Sample, Halt, Resume, ProtocolRevise, ReceivingKeys, Orientation>;

// The name of kinds 1 to 14 (reserved ones included), none for any other byte.
std::optional<std::string_view> signal_kind_name(std::uint8_t kind);
// The kind byte of a payload's variant.
std::uint8_t signal_payload_kind(const SignalPayload& p);

// The whole envelope check of a "signal" record: the decoded, validated payload, or the first
// refusal. Reads no state.
Result<SignalPayload> check_signal_envelope(std::string_view record_id, std::string_view payload,
                                            const Bytes32& payload_hash,
                                            const std::optional<std::string>& previous_record_id);
// The canonical text form of a payload: version 1, its kind, its body, in lower-case hex.
Result<std::string> encode_signal_envelope(const SignalPayload& p);
// The field rules of each record that need no state.
Result<void> validate_signal_payload(const SignalPayload& p);

// Body decoders: the fields in order, nothing after the last, and the body must be the
// record's own encoding.
Result<ProtocolAdd> decode_protocol_add_body(std::span<const std::uint8_t> body);
Result<Bind> decode_bind_body(std::span<const std::uint8_t> body);
Result<Sample> decode_sample_body(std::span<const std::uint8_t> body);
Result<BindingRef> decode_binding_ref_body(std::span<const std::uint8_t> body, std::uint8_t kind);
Result<ProtocolRevise> decode_protocol_revise_body(std::span<const std::uint8_t> body);
Result<ReceivingKeys> decode_receiving_keys_body(std::span<const std::uint8_t> body);
Result<Orientation> decode_orientation_body(std::span<const std::uint8_t> body);

// Body encoders under the envelope's 512-byte limit; a receiving-keys body takes its limit
// (65,536 when the registry stores or digests it). Past the limit: "signal encoding: ".
Result<Bytes> encode_protocol_add_body(const ProtocolAdd& r);
Result<Bytes> encode_bind_body(const Bind& r);
Result<Bytes> encode_sample_body(const Sample& r);
Result<Bytes> encode_binding_ref_body(const BindingRef& r);
Result<Bytes> encode_protocol_revise_body(const ProtocolRevise& r);
Result<Bytes> encode_receiving_keys_body(const ReceivingKeys& r, std::size_t limit);
Result<Bytes> encode_orientation_body(const Orientation& r);

}  // namespace tesmir::engine::signal
