/*
 * Binds the deed state to the shared M4 record codec and defines the in-place codecs for the
 * mandate, custody identities, orientation and execution terms. These members all pass through the
 * same wire field lists as the whole state, so a nested part has one byte layout wherever it is
 * embedded. The chain check and the key builder serve callers that load or store the value.
 */
#include "state/records/deeds/deed_state.hpp"

#include <algorithm>

#include "crypto/encoding.hpp"
#include "state/records/deeds/engine_records.hpp"

namespace tesmir::records {
namespace {

// Consumes just one T from a shared reader; whether anything may follow it is left to the caller.
template <class T>
CodecResult<T> read_in_place(wire::Reader& r) {
  T v{};
  wire::decode_from(r, v);
  if (!r.ok()) return std::unexpected(CodecError{r.error()});
  return v;
}

// Charging every element in turn and refusing at the first that no longer fits refuses
// exactly when the whole does not fit, so the whole width is charged at once.
template <class T>
SizeResult charge(const T& v, std::size_t& budget, std::size_t& count) {
  const std::size_t n = wire::encoded_size(v);
  // A width equal to the budget fits and leaves 0. On refusal neither `budget` nor `count` has
  // moved, so the caller's totals still describe what was charged before.
  if (n > budget) return std::unexpected(CodecError{std::string(kSizeLimitText)});
  budget -= n;
  count += n;
  return {};
}

TesmirError deed_error(std::string_view stage, std::string_view text) {
  std::string m(kDeedStatePrefix);
  m += stage;
  m += text;
  return TesmirError::Storage(std::move(m));
}

}  // namespace

// The field list drives reading, writing and sizing alike, so a field added to it reaches all
// three together.
CodecResult<MandateV2> MandateV2::read_fields(wire::Reader& r) { return read_in_place<MandateV2>(r); }
void MandateV2::write_fields(wire::Writer& w) const { wire::encode_into(w, *this); }
SizeResult MandateV2::count_size(std::size_t& budget, std::size_t& count) const { return charge(*this, budget, count); }

CodecResult<CustodyIdentities> CustodyIdentities::read_fields(wire::Reader& r) {
  return read_in_place<CustodyIdentities>(r);
}
CodecResult<Orientation> Orientation::read_fields(wire::Reader& r) { return read_in_place<Orientation>(r); }

CodecResult<ExecutionTerms> ExecutionTerms::read_seq(wire::Reader& r) { return read_in_place<ExecutionTerms>(r); }
void ExecutionTerms::write_fields(wire::Writer& w) const { wire::encode_into(w, *this); }
SizeResult ExecutionTerms::count_size(std::size_t& budget, std::size_t& count) const {
  return charge(*this, budget, count);
}

// The deed state is the M4 record of kind 2 and takes the one envelope and acceptance rule.
Result<Bytes> encode_deed_state_m4(const DeedStateM4& s) { return encode_m4_record(M4Kind::DeedState, s); }

Result<DeedStateM4> decode_deed_state_m4(std::span<const std::uint8_t> value) {
  return decode_m4_record<DeedStateM4>(value, M4Kind::DeedState);
}

Result<void> check_deed_chain(const DeedStateM4& s, const Bytes32& chain_id) {
  // Decoding does not compare the state with its key, so a loader has to make this check
  // separately, after decoding and with the chain id it used for the key.
  if (s.mandate.chain_domain != chain_id) return std::unexpected(deed_error("", "deed state chain mismatch"));
  return {};
}

// The chain comes before the deed, so the deeds of one chain share a key prefix. Changing the text
// or the order would leave stored states unreachable under their old keys.
std::string deed_state_m4_key(const Bytes32& chain_domain, const Bytes32& deed_id) {
  std::string k = "native_reference_m4:deed:";
  k += crypto::hex_encode(chain_domain);
  k += ':';
  k += crypto::hex_encode(deed_id);
  return k;
}

}  // namespace tesmir::records

// Pairs with the extern lines closing the header; a type listed there needs its line here too.
TESMIR_WIRE_INSTANTIATE(::tesmir::records::DeedStateM4)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::MandateV2)
TESMIR_WIRE_INSTANTIATE(::tesmir::records::ExecutionTerms)
