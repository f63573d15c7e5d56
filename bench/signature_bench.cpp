// Signature checking per transaction: the whole of validate_signatures (body bytes, signing
// message, policy dispatch and the verifications) for a single-key account and a 2-of-3
// multi-signature account, with a composite single key and a transaction padded with
// signatures nobody asked for beside them.
#include <benchmark/benchmark.h>

#include <array>

#include "core/signatures.hpp"
#include "core/transaction.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/mldsa44.hpp"

namespace {

using namespace tesmir;
namespace mldsa = crypto::mldsa44;

// Times validate_signatures on transactions that are built and signed before the timed loop
// starts. Each benchmark takes a transfer from transfer_tx, signs its sighash under domain() with
// the shared keys, attaches the signatures and passes the result to run with a matching policy.
// Signing and checking must use the same domain, or the transaction does not verify.
struct Keys {
  std::array<mldsa::KeyPair, 3> ml;
  crypto::Ed25519KeyPair ed;
  // Fixed seeds, 0x40 to 0x42 repeated for the ML-DSA keys and 0x77 for Ed25519, give the same
  // keys in each run, so results stay comparable.
  Keys() {
    for (std::size_t i = 0; i < ml.size(); ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed.fill(static_cast<std::uint8_t>(0x40 + i));
      ml[i] = *mldsa::keygen(seed);
    }
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x77);
    ed = *crypto::Ed25519KeyPair::from_seed(seed);
  }
  Bytes pk(std::size_t i) const { return {ml[i].public_key.begin(), ml[i].public_key.end()}; }
  TaggedSignature sign(std::size_t i, std::span<const std::uint8_t> m) const {
    auto s = *mldsa::sign(ml[i].secret_key, m);
    return TaggedSignature::ml_dsa_44(pk(i), Bytes(s.begin(), s.end()));
  }
};

// Built on first use, which falls in a benchmark's setup, so key generation stays out of the
// timings.
const Keys& keys() {
  static const Keys k;
  return k;
}

Bytes32 domain() {
  Bytes32 d{};
  d.fill(0xd0);
  return d;
}

// The sender is the BLAKE3 hash of key 0, the same key the single-key policies hold; the
// multi-signature cases keep this sender, so the transfer itself does not vary.
Transaction transfer_tx(AuthScheme scheme) {
  Transaction tx;
  tx.parents = {TxId{}, TxId{}};
  tx.timestamp = 1'789'040'100;
  tx.nonce = 7;
  tx.from = AccountId::from_bytes(crypto::blake3(keys().pk(0)));
  Transfer t;
  t.amount = 1'000'000;
  t.memo = std::string("rent");
  tx.actions = {t};
  tx.auth_scheme = std::move(scheme);
  return tx;
}

// The check up front stops a rejected transaction from being timed as if it were a quick success:
// after SkipWithError the loop runs no iterations.
void run(benchmark::State& state, const Transaction& tx, const AuthPolicy& policy) {
  if (!validate_signatures(tx, policy, domain(), {})) state.SkipWithError("the transaction does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(validate_signatures(tx, policy, domain(), {}));
}

void BM_SingleSig(benchmark::State& state) {
  Transaction tx = transfer_tx(auth_scheme::SingleSig{});
  tx.signatures = {keys().sign(0, tx.sighash(domain()))};
  run(state, tx, auth_policy::SingleSig{keys().pk(0)});
}
BENCHMARK(BM_SingleSig)->Unit(benchmark::kMicrosecond);

void BM_SingleSigComposite(benchmark::State& state) {
  Transaction tx = transfer_tx(auth_scheme::SingleSig{});
  const Bytes m = tx.sighash(domain());
  auto ml = *mldsa::sign(keys().ml[0].secret_key, m);
  auto ed = *keys().ed.sign(m);
  // The prefix is 64 as four little-endian bytes, the length of the Ed25519 signature that
  // follows; the 2,420-byte ML-DSA-44 signature comes last, 2,488 bytes in total. Both halves sign
  // the same message.
  Bytes sig = {64, 0, 0, 0};
  sig.insert(sig.end(), ed.begin(), ed.end());
  sig.insert(sig.end(), ml.begin(), ml.end());
  tx.signatures = {TaggedSignature{SIG_SCHEME_ED25519_ML_DSA_44, composite_public_key(keys().ed.public_key, keys().pk(0)), sig}};
  run(state, tx, auth_policy::SingleSig{keys().pk(0)});
}
BENCHMARK(BM_SingleSigComposite)->Unit(benchmark::kMicrosecond);

AuthPolicy two_of_three() { return auth_policy::MultiSig{2, 2, {keys().pk(0), keys().pk(1), keys().pk(2)}}; }

void BM_MultiSig2of3(benchmark::State& state) {
  Transaction tx = transfer_tx(auth_scheme::MultiSig{2, 3});
  const Bytes m = tx.sighash(domain());
  // Keys 2 and 0 sign, out of policy order and with key 1 absent, so the case also needs
  // signatures to be matched by key and not by position.
  tx.signatures = {keys().sign(2, m), keys().sign(0, m)};
  run(state, tx, two_of_three());
}
BENCHMARK(BM_MultiSig2of3)->Unit(benchmark::kMicrosecond);

// Two valid signatures behind 64 copies of a third key's signature that no policy key
// matches: each costs a key lookup, not a verification.
void BM_MultiSig2of3WithUnmatchedPadding(benchmark::State& state) {
  Transaction tx = transfer_tx(auth_scheme::MultiSig{2, 3});
  const Bytes m = tx.sighash(domain());
  auto stranger = keys().sign(1, m);
  // Flipping one bit of the attached public key leaves the signature bytes intact but makes the
  // key differ from the three in the policy.
  stranger.public_key.back() ^= 1;
  tx.signatures.assign(64, stranger);
  // The valid pair goes last, at places 65 and 66, so a front-to-back pass meets the padding
  // before it can reach two matches.
  tx.signatures.push_back(keys().sign(2, m));
  tx.signatures.push_back(keys().sign(0, m));
  run(state, tx, two_of_three());
}
BENCHMARK(BM_MultiSig2of3WithUnmatchedPadding)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
