#include "core/transaction_record.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "crypto/blake3.hpp"

namespace tesmir {

PowWitness PowWitness::blake3_nonce(std::uint64_t nonce) {
  PowWitness w;
  w.scheme = 1;
  w.witness = wire::encode(nonce);
  return w;
}

std::uint64_t PowWitness::nonce_u64() const {
  if (witness.size() < 8) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(witness[i]) << (8 * i);
  return v;
}

std::optional<std::size_t> PowWitness::canonical_witness_len(std::uint16_t scheme) {
  if (scheme == 1) return 8;
  return std::nullopt;
}

Result<void> check_canonical_length(const PowWitness& w) {
  auto declared = PowWitness::canonical_witness_len(w.scheme);
  if (declared && *declared != w.witness.size())
    return fail(TesmirError::NonCanonicalPowWitness(w.scheme, *declared, w.witness.size()));
  return {};
}

TaggedSignature TaggedSignature::ml_dsa_44(const DilithiumPublicKey& public_key, const DilithiumSignature& signature) {
  return TaggedSignature{1, public_key, signature};
}

TransactionBody Transaction::body() const {
  return TransactionBody{tx_version, parents,     timestamp,  nonce,           from,
                         actions,    auth_scheme, expires_at, external_witness};
}

Bytes Transaction::body_bytes() const { return wire::encode(body()); }

TxId Transaction::compute_tx_id() const { return TxId{crypto::blake3(body_bytes())}; }

std::size_t Transaction::wire_len() const { return wire::encoded_size(*this); }

Bytes encode_transaction_wire(const Transaction& tx) { return wire::encode(tx); }

Bytes Transaction::sighash(const Bytes32& chain_domain) const { return compute_sighash(chain_domain, body_bytes()); }

Bytes compute_sighash(const Bytes32& chain_domain, std::span<const std::uint8_t> message) {
  Bytes out;
  out.reserve(chain_domain.size() + message.size());
  out.insert(out.end(), chain_domain.begin(), chain_domain.end());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::string TxWireError::message() const {
  struct Render {
    std::string operator()(const tx_wire_error::TooShortForVersion& e) const {
      return fmt::format("tx wire envelope: buffer of {} byte(s) is too short to carry a version marker (need 2)",
                         e.len);
    }
    std::string operator()(const tx_wire_error::UnsupportedVersion& e) const {
      return fmt::format(
          "tx wire envelope: unsupported transaction version {}, this build decodes only version {} \u2014 REFUSED "
          "WITHOUT DECODING",
          e.found, SUPPORTED_TX_VERSION);
    }
    std::string operator()(const tx_wire_error::Body& e) const {
      return fmt::format("tx wire envelope: version {} accepted but the body did not decode: {}", SUPPORTED_TX_VERSION,
                         e.detail);
    }
  };
  return std::visit(Render{}, kind);
}

namespace {
// Decoded in place into the result, which is returned without a copy or a move: the one
// return statement names the one result object (a second return, of anything else, would
// make the compiler build the result apart and move it out).
std::expected<Transaction, TxWireError> decode_accepted(std::span<const std::uint8_t> bytes) {
  std::expected<Transaction, TxWireError> result(std::in_place);
  wire::Reader r(bytes, wire::ReadMode::Plain);
  wire::decode_from(r, *result);
  if (!r.ok()) result = std::unexpected(TxWireError{tx_wire_error::Body{r.take_error().detail}});
  return result;
}
}  // namespace

std::expected<Transaction, TxWireError> decode_wire(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::unexpected(TxWireError{tx_wire_error::TooShortForVersion{bytes.size()}});
  // The marker is read from the raw bytes so that no other version is ever decoded, not even
  // partly or with defaults.
  const auto version = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  if (version != SUPPORTED_TX_VERSION) return std::unexpected(TxWireError{tx_wire_error::UnsupportedVersion{version}});
  return decode_accepted(bytes);
}

}  // namespace tesmir

namespace tesmir::wire {

void Codec<Transaction>::encode(Writer& w, const Transaction& tx) { RecordCodec<Transaction>::encode(w, tx); }
void Codec<Transaction>::decode(Reader& r, Transaction& tx) { RecordCodec<Transaction>::decode(r, tx); }
std::size_t Codec<Transaction>::size(const Transaction& tx) { return RecordCodec<Transaction>::size(tx); }

void Codec<TransactionBody>::encode(Writer& w, const TransactionBody& b) {
  encode_into(w, b.tx_version);
  encode_into(w, b.parents);
  encode_into(w, b.timestamp);
  encode_into(w, b.nonce);
  encode_into(w, b.from);
  encode_into(w, b.actions);
  encode_into(w, b.auth_scheme);
  encode_into(w, b.expires_at);
  encode_into(w, b.external_witness);
}

std::size_t Codec<TransactionBody>::size(const TransactionBody& b) {
  return encoded_size(b.tx_version) + encoded_size(b.parents) + encoded_size(b.timestamp) + encoded_size(b.nonce) +
         encoded_size(b.from) + encoded_size(b.actions) + encoded_size(b.auth_scheme) + encoded_size(b.expires_at) +
         encoded_size(b.external_witness);
}

}  // namespace tesmir::wire
