// An account's receiving keys on Litecoin and an EVM chain. Each foreign key proves possession
// by signing this chain's descriptor digest of the record, so a record can neither be replayed
// on another chain nor altered without both keys; the proofs are checked before anything is
// read. The history of an account's records is complete and numbered without gaps.
#include <array>
#include <limits>

#include "core/error.hpp"
#include "crypto/blake3.hpp"
#include "crypto/keccak.hpp"
#include "crypto/secp256k1.hpp"
#include "crypto/sha.hpp"
#include "state/db.hpp"
#include "state/families/signals/registry.hpp"
#include "state/families/signals/signal_helpers.hpp"
#include "state/families/signals/texts.hpp"

namespace tesmir::engine::signal {

namespace {

// Each tag is hashed with its terminating zero byte.
constexpr std::string_view kDescriptorTag{"tesmir-receiving-descriptor-v1\0", 31};
constexpr std::string_view kLtcPopTag{"tesmir-receiving-pop-ltc-v1\0", 28};
constexpr std::string_view kEvmPopTag{"tesmir-receiving-pop-evm-v1\0", 28};
// The personal-message prefix of a 32-byte message, without a terminator.
constexpr std::string_view kEvmMessagePrefix{"\x19" "Ethereum Signed Message:\n32", 28};

template <std::size_t N>
std::array<std::uint8_t, N> joined(std::string_view tag, const Bytes32& digest) {
  std::array<std::uint8_t, N> m{};
  std::copy(tag.begin(), tag.end(), m.begin());
  std::copy(digest.begin(), digest.end(), m.begin() + static_cast<std::ptrdiff_t>(tag.size()));
  return m;
}

}  // namespace

Result<Bytes32> receiving_descriptor_digest(const ReceivingKeys& keys, const Bytes32& chain_identity) {
  ReceivingKeys copy = keys;
  copy.ltc_pop.bytes.clear();
  copy.evm_pop.bytes.clear();
  const Bytes encoded = TESMIR_TRY(encode_receiving_keys_body(copy, sig::kSignalBodyBudget));
  crypto::Blake3Hasher h;
  h.update(kDescriptorTag).update(chain_identity).update(encoded);
  return h.finalize();
}

bool verify_ltc_proof(const ReceivingKeys& keys, const Bytes32& digest) {
  const Bytes& pop = keys.ltc_pop.bytes;
  const Bytes& pk = keys.ltc_pubkey.bytes;
  if (pop.size() != 64 || pk.size() != 33 || (pk[0] != 2 && pk[0] != 3)) return false;
  auto key = crypto::Secp256k1PublicKey::parse_compressed(pk);
  if (!key) return false;
  // A high s is refused, not normalised: the proof is one exact byte string.
  if (!crypto::secp256k1_signature_low_s(pop)) return false;
  const auto message = joined<60>(kLtcPopTag, digest);
  return crypto::secp256k1_verify(crypto::sha256(message), pop, *key);
}

bool verify_evm_proof(const ReceivingKeys& keys, const Bytes32& digest) {
  const Bytes& pop = keys.evm_pop.bytes;
  if (pop.size() != 65) return false;
  int parity = 0;
  switch (pop[64]) {
    case 0:
    case 27: parity = 0; break;
    case 1:
    case 28: parity = 1; break;
    default: return false;
  }
  const std::span<const std::uint8_t> compact(pop.data(), 64);
  if (!crypto::secp256k1_signature_low_s(compact)) return false;
  crypto::Blake3Hasher inner_hash;
  inner_hash.update(kEvmPopTag).update(digest);
  const Bytes32 inner = inner_hash.finalize();
  const auto message = joined<60>(kEvmMessagePrefix, inner);
  // Recovery ids 0 and 1 take R's x as r itself, never r + n.
  auto q = crypto::secp256k1_recover(crypto::keccak256(message), compact, parity);
  if (!q) return false;
  const auto coordinates = q->coordinates();
  const auto address = crypto::keccak256(coordinates);
  return std::equal(address.begin() + 12, address.end(), keys.evm_address.begin(), keys.evm_address.end());
}

Result<SignalRegistryResult> apply_receiving_keys(const state::StateDb& db, const SignalContext& ctx,
                                                  const ReceivingKeys& keys) {
  if (keys.account != ctx.sender) return fail(refuse<SignalsText::SignalKeysNotSender>());
  const Bytes32 digest = TESMIR_TRY(receiving_descriptor_digest(keys, ctx.chain_identity));
  const bool ltc = verify_ltc_proof(keys, digest);
  const bool evm = verify_evm_proof(keys, digest);
  if (!ltc || !evm) return fail(refuse<SignalsText::SignalProofsFail>());
  const std::string seq_key = sig::signal_receiving_keys_seq_key(keys.account);
  const std::uint64_t n = TESMIR_TRY(sig::read_counter_u64(db, seq_key));
  if (n == std::numeric_limits<std::uint64_t>::max()) return fail(refuse<SignalsText::SignalKeysHistoryExhausted>());
  const std::uint64_t seq = n + 1;
  const Bytes value = TESMIR_TRY(
      sig::encode_signal_value(sig::ReceivingKeysRecord{keys, ctx.tx_id, static_cast<std::uint64_t>(ctx.now), seq}));
  SignalRegistryResult out;
  out.priced = true;
  out.writes.push_back({sig::signal_receiving_keys_key(keys.account), value});
  out.writes.push_back({sig::signal_receiving_keys_log_key(keys.account, seq), value});
  out.writes.push_back({seq_key, sig::encode_counter_u64(seq)});
  auto id_value = TESMIR_TRY(sig::encode_signal_value(sig::ReceivingKeysIdIndex{keys.account, seq}));
  out.writes.push_back({sig::signal_receiving_keys_id_key(ctx.tx_id), std::move(id_value)});
  return out;
}

}  // namespace tesmir::engine::signal
