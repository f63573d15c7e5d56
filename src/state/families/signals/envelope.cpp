/*
 * Turns signal payloads into envelope text and back, and refuses text that does not survive the
 * round trip. check_signal_envelope takes a record's text through hex, version and kind byte;
 * decode_kind then picks the body decoder, validate_signal_payload applies the field rules, and
 * encode_signal_envelope rebuilds the text for comparison. Decoders and encoders share
 * encode_limited, so a decoded body has already been rebuilt once under a size limit. No state is
 * kept between calls, but kKindNames, the order of SignalPayload and the switch in decode_kind
 * must agree on the kind numbers.
 */
#include "state/families/signals/envelope.hpp"

#include <algorithm>
#include <array>

#include "core/error.hpp"
#include "core/int128.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/secp256k1.hpp"
#include "state/families/signals/signal_helpers.hpp"
#include "state/families/signals/texts.hpp"
#include "state/records/frame.hpp"

namespace tesmir::engine::signal {

namespace {

// Position i holds the name of kind i + 1, so the order is part of the record format: index 12 is
// kind 13, receiving_keys. The name also forms the record id, as in "signal:sample" for kind 3, so
// renaming an entry changes which records are accepted.
constexpr std::array<std::string_view, 14> kKindNames = {
    "protocol_add", "bind", "sample", "halt", "resume", "protocol_revise", "register",
    "bid",          "renew", "transfer", "exit", "rate",  "receiving_keys", "orientation"};

constexpr std::uint8_t kReceivingKeysKind = 13;
constexpr std::uint8_t kOrientationKind = 14;

// The caller must have bounded the kind to 1 to 14, because the index is kind - 1 and is not
// checked here; signal_kind_name is the checked form.
std::string_view kind_name(std::uint8_t kind) { return kKindNames[kind - 1]; }

TesmirError encoding_error(const records::CodecError& e) {
  return TesmirError::Serialization(refusal_message<SignalsText::SignalEncoding>(e.detail));
}

// The limit covers the body alone. An envelope puts 3 bytes in front, so a body of 510 to 512
// bytes passes here and is refused by the size test in encode_signal_envelope.
template <class T>
Result<Bytes> encode_limited(const T& v, std::size_t limit) {
  auto body = sig::encode_signal_body(v, limit);
  if (!body) return fail(encoding_error(body.error()));
  return std::move(*body);
}

// The fields in order from the body, nothing after them, and the body must be the record's own
// canonical encoding.
template <class T>
Result<T> decode_body(std::span<const std::uint8_t> body, std::string_view kind, std::size_t limit = kEnvelopeMaxBytes) {
  wire::Reader r(body, wire::ReadMode::Plain);
  T v{};
  wire::decode_from(r, v);
  if (!r.ok()) return fail(refuse<SignalsText::SignalBodyMalformed>(kind, r.error()));
  if (r.remaining() != 0) return fail(refuse<SignalsText::SignalBodyMalformed>(kind, records::kTrailingBytesText));
  // Encoding the decoded value again catches bytes that the reader accepts but the writer would
  // not produce, which would let two texts stand for one record. A value over the limit leaves
  // here with the encoder's own error, not as a malformed body.
  const Bytes again = TESMIR_TRY(encode_limited(v, limit));
  if (!std::equal(again.begin(), again.end(), body.begin(), body.end()))
    return fail(refuse<SignalsText::SignalBodyMalformed>(kind, "non-canonical encoding"));
  return v;
}

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'; }
bool code_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// The emptiness test is needed because all_of is true for an empty range.
bool code_well_formed(std::string_view code) {
  return !code.empty() && code.size() <= 16 && std::all_of(code.begin(), code.end(), code_char);
}

// The first failing rule is the one reported, so moving a check changes which refusal a record
// with several faults gets.
Result<void> validate_protocol_add(const ProtocolAdd& a) {
  const std::string& name = a.name.text;
  if (name.empty() || !std::all_of(name.begin(), name.end(), name_char))
    return fail(refuse<SignalsText::SignalNameChars>());
  // Sizes are in bytes: 64 passes and 65 is refused. The character rule above applies to the name
  // alone.
  for (auto [field, text] : {std::pair<std::string_view, const std::string*>{"name", &a.name.text},
                             {"quantity", &a.quantity.text},
                             {"provider", &a.provider.text}})
    if (text->size() > 64) return fail(refuse<SignalsText::SignalStringTooLong>(field, std::to_string(text->size())));
  if (a.value_type != 1) return fail(refuse<SignalsText::SignalValueType>(std::to_string(a.value_type)));
  if (a.scale > 18) return fail(refuse<SignalsText::SignalScale>(std::to_string(a.scale)));
  if (a.valid_min > a.valid_max) return fail(refuse<SignalsText::SignalRangeEmpty>());
  // Slots must be whole seconds: 24 a day gives 3,600 s and 5 gives 17,280 s, while 7 leaves a
  // remainder and is refused. Testing for less than 1 first also keeps the modulo from dividing by
  // zero.
  if (a.slots_per_day < 1 || a.slots_per_day > 24 || 86'400 % a.slots_per_day != 0)
    return fail(refuse<SignalsText::SignalSlotsPerDay>(std::to_string(a.slots_per_day)));
  if (a.deadline_secs_after_slot < 900 || a.deadline_secs_after_slot > 86'400)
    return fail(refuse<SignalsText::SignalDeadline>(std::to_string(a.deadline_secs_after_slot)));
  if (a.consumption_lifetime_slots < 15 || a.consumption_lifetime_slots > 3'650)
    return fail(refuse<SignalsText::SignalLifetimeRange>(std::to_string(a.consumption_lifetime_slots)));
  // The bounds above keep every term below 2^32: 3,650 slots of at most 86,400 s.
  const std::uint32_t slot_len = 86'400 / a.slots_per_day;
  // The lifetime must be longer than 15 slots plus the deadline, and equality is refused. With 24
  // slots a day and a deadline of 86,400 s the right side is 15 * 3,600 + 86,400 = 140,400, so 39
  // slots (140,400 s) fail and 40 (144,000 s) pass.
  if (a.consumption_lifetime_slots * slot_len <= 15 * slot_len + a.deadline_secs_after_slot)
    return fail(refuse<SignalsText::SignalLifetimeWindow>(std::to_string(a.consumption_lifetime_slots),
                                                          std::to_string(a.deadline_secs_after_slot)));
  if (a.schema_rev != 1) return fail(refuse<SignalsText::SignalNewEntryRev>());
  return {};
}

// Checks the shape of the record alone. Whether the proofs belong to the keys is decided in
// apply_receiving_keys, which has the chain identity their digest needs.
Result<void> validate_receiving_keys(const ReceivingKeys& k) {
  if (k.schema_rev != 1) return fail(refuse<SignalsText::SignalKeysSchemaRev>());
  const Bytes& pk = k.ltc_pubkey.bytes;
  // The size test has to come first, since pk[0] does not exist in an empty buffer. A correct
  // length and prefix are not enough: the bytes must also parse as a key.
  if (pk.size() != 33 || (pk[0] != 2 && pk[0] != 3) || !crypto::Secp256k1PublicKey::parse_compressed(pk))
    return fail(refuse<SignalsText::SignalLtcPubkey>());
  if (std::all_of(k.evm_address.begin(), k.evm_address.end(), [](std::uint8_t b) { return b == 0; }))
    return fail(refuse<SignalsText::SignalEvmAddressZero>());
  if (k.evm_chain_id == 0 || k.derivation_profile == 0) return fail(refuse<SignalsText::SignalEvmIdsZero>());
  if (k.ltc_pop.bytes.size() != 64 || k.evm_pop.bytes.size() != 65)
    return fail(refuse<SignalsText::SignalPopLengths>());
  return {};
}

// Relies on check_signal_envelope having turned away 0, 7 to 12 and anything above 14, because the
// default case decodes the body as an Orientation.
Result<SignalPayload> decode_kind(std::uint8_t kind, std::span<const std::uint8_t> body) {
  switch (kind) {
    // Each body converts to the payload's alternative of its own type.
    case 1: return TESMIR_TRY(decode_protocol_add_body(body));
    case 2: return TESMIR_TRY(decode_bind_body(body));
    case 3: return TESMIR_TRY(decode_sample_body(body));
    // Halt and Resume share one body layout, so the wrapper type is what carries the difference
    // onward; the number passed here selects the name used in refusals.
    case 4: {
      auto ref = TESMIR_TRY(decode_binding_ref_body(body, 4));
      return SignalPayload(Halt{std::move(ref)});
    }
    case 5: {
      auto ref = TESMIR_TRY(decode_binding_ref_body(body, 5));
      return SignalPayload(Resume{std::move(ref)});
    }
    case 6: return TESMIR_TRY(decode_protocol_revise_body(body));
    case kReceivingKeysKind: return TESMIR_TRY(decode_receiving_keys_body(body));
    default: return TESMIR_TRY(decode_orientation_body(body));
  }
}

// Upper-case digits would spell the same bytes with a different text, so they are refused before
// decoding.
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<std::string_view> signal_kind_name(std::uint8_t kind) {
  if (kind < 1 || kind > kKindNames.size()) return std::nullopt;
  return kind_name(kind);
}

std::uint8_t signal_payload_kind(const SignalPayload& p) {
  // Indexed by the variant's alternative, so the numbers must follow the order in SignalPayload:
  // index 5 is kind 6, but index 6 is kind 13. The array length follows the variant, yet a number
  // left out would be filled with 0 and still compile.
  static constexpr std::array<std::uint8_t, std::variant_size_v<SignalPayload>> kinds = {1, 2, 3, 4, 5, 6,
                                                                                          kReceivingKeysKind,
                                                                                          kOrientationKind};
  return kinds[p.index()];
}

Result<ProtocolAdd> decode_protocol_add_body(std::span<const std::uint8_t> body) {
  return decode_body<ProtocolAdd>(body, kind_name(1));
}
Result<Bind> decode_bind_body(std::span<const std::uint8_t> body) { return decode_body<Bind>(body, kind_name(2)); }
Result<Sample> decode_sample_body(std::span<const std::uint8_t> body) { return decode_body<Sample>(body, kind_name(3)); }
Result<BindingRef> decode_binding_ref_body(std::span<const std::uint8_t> body, std::uint8_t kind) {
  return decode_body<BindingRef>(body, kind_name(kind == 5 ? 5 : 4));
}
Result<ProtocolRevise> decode_protocol_revise_body(std::span<const std::uint8_t> body) {
  return decode_body<ProtocolRevise>(body, kind_name(6));
}
Result<ReceivingKeys> decode_receiving_keys_body(std::span<const std::uint8_t> body) {
  return decode_body<ReceivingKeys>(body, kind_name(kReceivingKeysKind));
}
Result<Orientation> decode_orientation_body(std::span<const std::uint8_t> body) {
  return decode_body<Orientation>(body, kind_name(kOrientationKind));
}

Result<Bytes> encode_protocol_add_body(const ProtocolAdd& r) { return encode_limited(r, kEnvelopeMaxBytes); }
Result<Bytes> encode_bind_body(const Bind& r) { return encode_limited(r, kEnvelopeMaxBytes); }
Result<Bytes> encode_sample_body(const Sample& r) { return encode_limited(r, kEnvelopeMaxBytes); }
Result<Bytes> encode_binding_ref_body(const BindingRef& r) { return encode_limited(r, kEnvelopeMaxBytes); }
Result<Bytes> encode_protocol_revise_body(const ProtocolRevise& r) { return encode_limited(r, kEnvelopeMaxBytes); }
Result<Bytes> encode_receiving_keys_body(const ReceivingKeys& r, std::size_t limit) { return encode_limited(r, limit); }
Result<Bytes> encode_orientation_body(const Orientation& r) { return encode_limited(r, kEnvelopeMaxBytes); }

// Bind, Sample, Halt and Resume fall through to success, because their rules depend on stored
// entries, bindings and locks and are checked when the record is applied.
Result<void> validate_signal_payload(const SignalPayload& p) {
  if (const auto* a = std::get_if<ProtocolAdd>(&p)) return validate_protocol_add(*a);
  if (const auto* r = std::get_if<ProtocolRevise>(&p)) {
    // Revision 1 belongs to a new entry, so 2 is the lowest a revision can name. Whether it is the
    // next one needs the stored entry and is tested in protocol_revise.
    if (r->new_schema_rev < 2) return fail(refuse<SignalsText::SignalNewSchemaRev>());
    return {};
  }
  if (const auto* k = std::get_if<ReceivingKeys>(&p)) return validate_receiving_keys(*k);
  if (const auto* o = std::get_if<Orientation>(&p)) {
    if (!code_well_formed(o->base.text) || !code_well_formed(o->quote.text) || o->base.text == o->quote.text)
      return fail(refuse<SignalsText::SignalOrientationCodes>());
    return {};
  }
  return {};
}

Result<std::string> encode_signal_envelope(const SignalPayload& p) {
  const Bytes body = TESMIR_TRY(std::visit(
      [](const auto& r) -> Result<Bytes> {
        using T = std::remove_cvref_t<decltype(r)>;
        // Both types encode just their BindingRef, so a halt and a resume of one binding differ in
        // the kind byte alone.
        if constexpr (std::is_same_v<T, Halt> || std::is_same_v<T, Resume>) return encode_binding_ref_body(r.ref);
        else if constexpr (std::is_same_v<T, ReceivingKeys>) return encode_receiving_keys_body(r, kEnvelopeMaxBytes);
        else return encode_limited(r, kEnvelopeMaxBytes);
      },
      p));
  Bytes envelope;
  envelope.reserve(3 + body.size());
  // Version 1 as a little-endian u16, low byte first, then the kind: the text of a sample starts
  // with 010003.
  envelope.push_back(1);
  envelope.push_back(0);
  envelope.push_back(signal_payload_kind(p));
  envelope.insert(envelope.end(), body.begin(), body.end());
  if (envelope.size() > kEnvelopeMaxBytes)
    return fail(refuse<SignalsText::SignalEnvelopeTooLong>(std::to_string(envelope.size())));
  return crypto::hex_encode(envelope);
}

Result<SignalPayload> check_signal_envelope(std::string_view record_id, std::string_view payload,
                                            const Bytes32& payload_hash,
                                            const std::optional<std::string>& previous_record_id) {
  // Bounds the text before any work is done on it. Two characters pass here but are refused below,
  // where version and kind need 3 bytes.
  if (payload.size() < 2 || payload.size() > kPayloadMaxChars || payload.size() % 2 != 0)
    return fail(refuse<SignalsText::SignalPayloadLength>(std::to_string(payload.size())));
  if (!std::all_of(payload.begin(), payload.end(), lower_hex)) return fail(refuse<SignalsText::SignalPayloadNotHex>());
  auto bytes = crypto::hex_decode(payload);
  if (!bytes) return fail(refuse<SignalsText::SignalPayloadHex>(bytes.error().message()));
  if (bytes->size() < 3) return fail(refuse<SignalsText::SignalEnvelopeShort>());
  const auto version = static_cast<std::uint16_t>((*bytes)[0] | ((*bytes)[1] << 8));
  if (version != 1) return fail(refuse<SignalsText::SignalEnvelopeVersion>(std::to_string(version)));
  const std::uint8_t kind = (*bytes)[2];
  // Must come before decode_kind, whose default case would otherwise take these kinds. They have
  // names, so they are refused as not active instead of unknown.
  if (kind >= 7 && kind <= 12)
    return fail(TesmirError::FeatureNotActive(ErrorText(
        "signal kind `" + std::string(kind_name(kind)) + "` (" + std::to_string(kind) + ") is reserved and not active")));
  if (kind == 0 || kind > kOrientationKind)
    return fail(refuse<SignalsText::SignalEnvelopeUnknownKind>(std::to_string(kind)));
  SignalPayload decoded = TESMIR_TRY(decode_kind(kind, std::span<const std::uint8_t>(*bytes).subspan(3)));
  TESMIR_TRY(validate_signal_payload(decoded));
  const auto reencoded = TESMIR_TRY(encode_signal_envelope(decoded));
  if (reencoded != payload)
    return fail(refuse<SignalsText::SignalEnvelopeReencode>());
  const std::string_view name = kind_name(kind);
  if (record_id != "signal:" + std::string(name)) return fail(refuse<SignalsText::SignalRecordId>(name, record_id));
  if (previous_record_id) return fail(refuse<SignalsText::SignalPreviousRecordId>());
  // The hash is taken over the hexadecimal text, not over the bytes it stands for.
  if (crypto::blake3(payload) != payload_hash) return fail(refuse<SignalsText::SignalPayloadHash>());
  return decoded;
}

}  // namespace tesmir::engine::signal
