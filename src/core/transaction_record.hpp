#pragma once
// The transaction record, its signed body, the id and signing message derived from the body,
// and decode_wire, the one entry point that turns received bytes into a transaction.
//
// Only the names of the verbs are seen here, not their layouts: holding, copying, measuring,
// encoding and decoding transactions is all compiled in transaction.cpp and the action
// tables. core/transaction.hpp adds every verb's layout for code that builds or reads
// particular actions.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/action.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// The one transaction wire version decoded. Any other version is refused unread.
inline constexpr std::uint16_t SUPPORTED_TX_VERSION = 1;

// Admission's ceiling on a transaction's body bytes. The actions are part of the body, so an
// action list longer than this is refused while it is being decoded, with admission's own
// TransactionBodyTooLarge, before the rest of it is materialised.
inline constexpr std::size_t MAX_TX_BODY_BYTES = 262'144;

// A proof-of-work witness tagged with its scheme. Which schemes are accepted and how the work
// is checked belongs to admission; the codec carries any scheme and length.
struct PowWitness {
  // Scheme 1: "blake3_leading_bits_v1", the nonce as 8 little-endian bytes.
  // Scheme 2: "argon2id_seq_evals_v1", a variable-length solution.
  std::uint16_t scheme = 1;
  Bytes witness = Bytes(8, 0);
  TESMIR_FIELDS(PowWitness, scheme, witness)

  static PowWitness blake3_nonce(std::uint64_t nonce);
  // The first 8 bytes as a little-endian u64; 0 when there are fewer than 8.
  std::uint64_t nonce_u64() const;
  // The length a scheme fixes for its witness, if it fixes one.
  static std::optional<std::size_t> canonical_witness_len(std::uint16_t scheme);
};

// A witness whose scheme fixes a length it does not have is refused with the same
// NonCanonicalPowWitness error admission reports (scheme, declared length, actual length).
Result<void> check_canonical_length(const PowWitness& w);

// One signature with the scheme that made it: 1 "ml-dsa-44"; 2 "ed25519+ml-dsa-44", where the
// key and the signature each start with a 4-byte little-endian length of their Ed25519 part.
struct TaggedSignature {
  std::uint16_t scheme{};
  Bytes public_key{};
  Bytes signature{};
  TESMIR_FIELDS(TaggedSignature, scheme, public_key, signature)

  static TaggedSignature ml_dsa_44(const DilithiumPublicKey& public_key, const DilithiumSignature& signature);
};

// How a transaction's signatures are counted. The k of n of MultiSig is a declaration only:
// the account's stored authority policy is the threshold enforced. Suite is a reserved shape
// that signature validation refuses.
namespace auth_scheme {
struct SingleSig {
  TESMIR_FIELDS(SingleSig)
};
struct MultiSig {
  std::uint32_t k{};
  std::uint32_t n{};
  TESMIR_FIELDS(MultiSig, k, n)
};
struct Suite {
  std::uint32_t suite_id{};
  std::uint32_t k{};
  std::uint32_t n{};
  std::optional<Bytes> params{};
  TESMIR_FIELDS(Suite, suite_id, k, n, params)
};
}  // namespace auth_scheme
using AuthScheme = std::variant<auth_scheme::SingleSig, auth_scheme::MultiSig, auth_scheme::Suite>;

// A witness of a fact observed outside the ledger, inside the signed body. Scheme 0 is
// reserved; whether a witness is acceptable is decided at admission.
struct ExternalWitness {
  std::uint32_t scheme{};
  Bytes witness{};
  TESMIR_FIELDS(ExternalWitness, scheme, witness)

  static ExternalWitness create(std::uint32_t scheme, Bytes payload) { return {scheme, std::move(payload)}; }
};

struct TransactionBody;

struct Transaction {
  std::uint16_t tx_version = SUPPORTED_TX_VERSION;
  // Carried, never trusted: admission recomputes it from the body.
  TxId tx_id{};
  std::vector<TxId> parents{};
  Timestamp timestamp{};
  Nonce nonce{};
  AccountId from{};
  std::vector<Action> actions{};
  PowWitness pow_witness{};
  std::vector<TaggedSignature> signatures{};
  AuthScheme auth_scheme{};
  std::optional<Bytes16> client_ref{};
  u128 fee_velkins{};
  std::optional<std::int64_t> expires_at{};
  std::optional<std::uint64_t> beacon_epoch{};
  // Carried for an account that has no stored key yet; not signed.
  std::optional<DilithiumPublicKey> sender_public_key{};
  std::optional<ExternalWitness> external_witness{};
  TESMIR_FIELDS(Transaction, tx_version, tx_id, parents, timestamp, nonce, from, actions, pow_witness, signatures,
                auth_scheme, client_ref, fee_velkins, expires_at, beacon_epoch, sender_public_key, external_witness)

  // The signed subset, referring to this transaction's fields.
  TransactionBody body() const;
  // The encoding of body(): measured first, then written into a buffer of exactly that size.
  Bytes body_bytes() const;
  // BLAKE3 of body_bytes().
  TxId compute_tx_id() const;
  // The length of the whole record's encoding (what encode_transaction_wire writes),
  // computed without writing.
  std::size_t wire_len() const;
  // The signing message: the chain domain followed by body_bytes().
  Bytes sighash(const Bytes32& chain_domain) const;
};

// The signed and hashed subset of a transaction, as a view: it is never stored, sent or
// decoded, only encoded. Its order is its own: the id, the proof of work, the signatures, the
// client reference, the fee, the beacon epoch and the sender key are left out, and
// `expires_at` and `external_witness` follow `auth_scheme`.
struct TransactionBody {
  const std::uint16_t& tx_version;
  const std::vector<TxId>& parents;
  const Timestamp& timestamp;
  const Nonce& nonce;
  const AccountId& from;
  const std::vector<Action>& actions;
  const AuthScheme& auth_scheme;
  const std::optional<std::int64_t>& expires_at;
  const std::optional<ExternalWitness>& external_witness;
};

// The chain domain followed by the message bytes.
Bytes compute_sighash(const Bytes32& chain_domain, std::span<const std::uint8_t> message);

// Why a version-marked envelope was refused: the transaction's own wire form, and the stored
// vertex, whose first two bytes are its transaction's version marker.
namespace wire_envelope_error {
struct TooShortForVersion {
  std::size_t len = 0;
  friend bool operator==(const TooShortForVersion&, const TooShortForVersion&) = default;
};
struct UnsupportedVersion {
  std::uint16_t found = 0;
  friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
};
struct Body {
  std::string detail;
  friend bool operator==(const Body&, const Body&) = default;
};
}  // namespace wire_envelope_error
using WireEnvelopeErrorKind = std::variant<wire_envelope_error::TooShortForVersion,
                                           wire_envelope_error::UnsupportedVersion, wire_envelope_error::Body>;

// Why decode_wire refused a buffer.
namespace tx_wire_error = wire_envelope_error;

struct TxWireError {
  WireEnvelopeErrorKind kind;
  std::string message() const;
  friend bool operator==(const TxWireError&, const TxWireError&) = default;
};

// Checks the version marker on the raw bytes before anything is decoded, then decodes the
// whole transaction. Bytes after the last field are ignored.
std::expected<Transaction, TxWireError> decode_wire(std::span<const std::uint8_t> bytes);

// All sixteen fields: the form in which a transaction is stored, gossiped and sent in
// answers. Measured first, then written into a buffer of exactly that size.
Bytes encode_transaction_wire(const Transaction& tx);

}  // namespace tesmir

// Defined in transaction.cpp, so that records holding a transaction (a stored vertex) reuse
// one instantiation of the sixteen fields.
template <>
struct tesmir::wire::Codec<tesmir::Transaction> {
  static void encode(Writer& w, const Transaction& tx);
  static void decode(Reader& r, Transaction& tx);
  static std::size_t size(const Transaction& tx);
};

template <>
struct tesmir::wire::Codec<tesmir::TransactionBody> {
  static void encode(Writer& w, const TransactionBody& b);
  static std::size_t size(const TransactionBody& b);
};
