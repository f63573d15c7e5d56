/*
 * Turns a deed state into its stored bytes and back, and supplies the in-place codecs of the
 * mandate and terms nested in it. Encoding measures the body against a budget before writing
 * anything, then writes header and body into one buffer. Decoding reads the body, checks the
 * header, and runs the encoder again to compare bytes, so a change to the encoder also changes
 * which stored values are accepted.
 */
#include "state/records/deed_state.hpp"

#include <algorithm>

#include "crypto/encoding.hpp"

namespace tesmir::records {
namespace {

// Reads one T from the caller's reader and leaves it just past that value, so the caller can go on
// with the next field. Leftover bytes are not an error here; a partly filled value is dropped when
// the reader has failed.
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
  // Tested before the subtraction, which would otherwise wrap around. A refusal leaves both
  // counters alone: with budget 100, a width of 60 leaves 40, and a second 60 is refused with
  // budget still 40.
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

TesmirError mismatch() { return deed_error("", "record version, kind or canonical encoding mismatch"); }

}  // namespace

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

Result<Bytes> encode_deed_state_m4(const DeedStateM4& s) {
  std::size_t budget = kDeedStateBodyBudget;
  // Starts at the header's 3 bytes, which the body budget already leaves out, so a 1,000-byte body
  // reserves 1,003.
  std::size_t count = kDeedStateHeader;
  if (auto ok = charge(s, budget, count); !ok) return std::unexpected(deed_error("encoding: ", ok.error().detail));
  Bytes out;
  out.reserve(count);
  wire::Writer w(out);
  w.le(kDeedStateVersion);
  w.byte(kDeedStateKind);
  wire::encode_into(w, s);
  return out;
}

Result<DeedStateM4> decode_deed_state_m4(std::span<const std::uint8_t> value) {
  if (value.size() < kDeedStateHeader) return std::unexpected(deed_error("decoding: ", "io error: unexpected end of file"));
  // Low byte first, matching `w.le` in the encoder: bytes 04 00 read as 4.
  const auto version = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
  const std::uint8_t kind = value[2];
  auto body = decode_record_exact<DeedStateM4>(value.subspan(kDeedStateHeader));
  if (!body) return std::unexpected(deed_error("decoding: ", body.error().detail));
  // Comes after the body decode, so a value with a foreign header and an unreadable body reports
  // the decoding failure, not the mismatch.
  if (version != kDeedStateVersion || kind != kDeedStateKind) return std::unexpected(mismatch());
  // Only the encoder's own bytes are accepted; this is also what bounds a stored value by the
  // encoder's budget.
  auto again = encode_deed_state_m4(*body);
  if (!again) return std::unexpected(std::move(again.error()));
  // The four-iterator form also compares lengths, so a shorter or longer value is a mismatch and
  // not an overrun.
  if (!std::equal(again->begin(), again->end(), value.begin(), value.end())) return std::unexpected(mismatch());
  return std::move(*body);
}

Result<void> check_deed_chain(const DeedStateM4& s, const Bytes32& chain_id) {
  if (s.mandate.chain_domain != chain_id) return std::unexpected(deed_error("", "deed state chain mismatch"));
  return {};
}

std::string deed_state_m4_key(const Bytes32& chain_domain, const Bytes32& deed_id) {
  std::string k = "native_reference_m4:deed:";
  k += crypto::hex_encode(chain_domain);
  k += ':';
  k += crypto::hex_encode(deed_id);
  return k;
}

}  // namespace tesmir::records

TESMIR_WIRE_INSTANTIATE(::tesmir::records::DeedStateM4)
