// An account's receiving keys: both foreign keys must sign this chain's descriptor digest of
// the record (a SHA-256 proof with low s from the Litecoin key, a recoverable personal-message
// proof from the EVM key whose v may be 0/1 or 27/28), so the record binds the chain identity
// and every field but the proofs. Known answers come from an independent secp256k1 and hash
// implementation over deterministic keys, for the development chain's identity and the
// "quorbel" seat's account.
#include <gtest/gtest.h>

#include "crypto/secp256k1.hpp"
#include "state/families/signals/signal_world.hpp"

namespace tesmir::engine::testing {
namespace signal_receiving_keys_cases {
namespace {

Bytes hex(std::string_view s) {
  auto b = crypto::hex_decode(s);
  EXPECT_TRUE(b);
  return b ? *b : Bytes{};
}
Bytes32 hex32(std::string_view s) {
  Bytes32 out{};
  const Bytes b = hex(s);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

constexpr std::string_view kDevChain = "05cd13b845c3db1496e774125a90506c2b357e1c75dd7cd4647427c888ea20d2";
constexpr std::string_view kAccount = "ac90f7d4736b2bd407aa4ceebff355f742859e8aead122fb5a88635a17d15cf0";
constexpr std::string_view kLtcPubkey = "03e541a33495d999a5fda7ba3d76ffa4daed4e5c3c76b84db17c19a122e005c7c7";
constexpr std::string_view kEvmAddress = "9f7b3ff20a70e0d7976d7767d25aba35d0a34d49";
constexpr std::string_view kDigest = "81c6487f35ffd07c38b2ff34eeaca16840ff1808a87e1bc9af5628db4ae85147";
constexpr std::string_view kLtcPop =
    "70cef39b4e79edc929aef27e50b83ba34f8b70e2eb9545b06f66539fc337e4255c325c7723e9e8ac453744f42f0c9e40a906de7fdf215ef9af2e"
    "56e1d968f54d";
constexpr std::string_view kEvmPop =
    "981afce3950ffccf9a9acb052161216c81028d7d6dc484c3fce31bd0d061185d2761ad8b317362353c1dae25bb0f24179ecbbb129f284aeae059"
    "e67ffe788ca11c";
// The same record's proofs for a chain whose identity is 32 bytes of 0x11.
constexpr std::string_view kOtherChainLtcPop =
    "cee1a828889f30411562fc65fb2246d7153e66726ac6af0565bcba062a7bac3072676fb29f8089d2f515bcf7815fe1523e4bc0337ea59fbbad091a"
    "c06b61745f";
constexpr std::string_view kOtherChainEvmPop =
    "495496d259130c3072d902e6b6c41c78ecc85b69ece94c3736c4a4e97e53984074498e3165c5d85593f7d14a47d6b4e1bec15fb222a5fa1e76ab07"
    "2a088472361b";

sg::ReceivingKeys known_record() {
  sg::ReceivingKeys k;
  k.account = AccountId{hex32(kAccount)};
  k.schema_rev = 1;
  k.ltc_network = records::LtcNetwork::Mainnet;
  k.ltc_pubkey.bytes = hex(kLtcPubkey);
  k.evm_chain_id = 42'161;
  const Bytes address = hex(kEvmAddress);
  std::copy(address.begin(), address.end(), k.evm_address.begin());
  k.derivation_profile = 1;
  k.ltc_pop.bytes = hex(kLtcPop);
  k.evm_pop.bytes = hex(kEvmPop);
  return k;
}

// n - s in place, for the 32 big-endian bytes of s at `at`: the high twin of a low s.
void negate_s(Bytes& sig, std::size_t at = 32) {
  static const Bytes n = hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  int borrow = 0;
  for (std::size_t i = 32; i-- > 0;) {
    int d = n[i] - sig[at + i] - borrow;
    borrow = d < 0;
    sig[at + i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
}

TEST(SignalReceivingKeysProofs, KnownAnswersAndTheirRules) {
  const sg::ReceivingKeys k = known_record();
  const Bytes32 chain = hex32(kDevChain);
  auto digest = sg::receiving_descriptor_digest(k, chain);
  ASSERT_TRUE(digest);
  EXPECT_EQ(crypto::hex_encode(*digest), kDigest);
  EXPECT_TRUE(sg::verify_ltc_proof(k, *digest));
  EXPECT_TRUE(sg::verify_evm_proof(k, *digest));
  // The proofs are outside the digest; every other field is inside it.
  sg::ReceivingKeys other_pops = k;
  other_pops.ltc_pop.bytes.assign(64, 9);
  EXPECT_EQ(sg::receiving_descriptor_digest(other_pops, chain).value(), *digest);
  sg::ReceivingKeys other_profile = k;
  other_profile.derivation_profile = 2;
  EXPECT_NE(sg::receiving_descriptor_digest(other_profile, chain).value(), *digest);

  // The high twin of either proof would verify but for the low-s rule: the Litecoin twin under
  // plain ECDSA, the EVM twin recovering the same key with the other parity.
  sg::ReceivingKeys ltc_high = k;
  negate_s(ltc_high.ltc_pop.bytes);
  EXPECT_FALSE(crypto::secp256k1_signature_low_s(ltc_high.ltc_pop.bytes));
  EXPECT_FALSE(sg::verify_ltc_proof(ltc_high, *digest));
  sg::ReceivingKeys evm_high = k;
  negate_s(evm_high.evm_pop.bytes);
  evm_high.evm_pop.bytes[64] = 27 + 28 - k.evm_pop.bytes[64];
  EXPECT_FALSE(sg::verify_evm_proof(evm_high, *digest));

  // v: 27 and 0 are one parity, 28 and 1 the other; nothing else is read as a parity.
  const std::uint8_t v = k.evm_pop.bytes[64];
  ASSERT_TRUE(v == 27 || v == 28);
  for (auto [value, holds] : {std::pair<int, bool>{v, true}, {v - 27, true}, {55 - v, false}, {28 - v, false},
                              {2, false}, {29, false}, {35, false}}) {
    sg::ReceivingKeys t = k;
    t.evm_pop.bytes[64] = static_cast<std::uint8_t>(value);
    EXPECT_EQ(sg::verify_evm_proof(t, *digest), holds) << "v = " << value;
  }
  // Another chain's proofs of the same record hold there and nowhere else.
  sg::ReceivingKeys other_chain = k;
  other_chain.ltc_pop.bytes = hex(kOtherChainLtcPop);
  other_chain.evm_pop.bytes = hex(kOtherChainEvmPop);
  Bytes32 elsewhere;
  elsewhere.fill(0x11);
  const Bytes32 there = sg::receiving_descriptor_digest(other_chain, elsewhere).value();
  EXPECT_TRUE(sg::verify_ltc_proof(other_chain, there));
  EXPECT_TRUE(sg::verify_evm_proof(other_chain, there));
  EXPECT_FALSE(sg::verify_ltc_proof(other_chain, *digest));
  EXPECT_FALSE(sg::verify_evm_proof(other_chain, *digest));
  sg::ReceivingKeys swapped = k;
  swapped.ltc_pop.bytes = hex(kOtherChainLtcPop);
  EXPECT_FALSE(sg::verify_ltc_proof(swapped, *digest));
  EXPECT_TRUE(sg::verify_evm_proof(swapped, *digest));
}

struct SignalReceivingKeysChain : SignalChainWorld {
  const DevKey& owner() const {
    for (const DevKey& k : keys)
      if (k.seat == "quorbel_key") return k;
    ADD_FAILURE() << "no quorbel key";
    return keys[0];
  }
};

TEST_F(SignalReceivingKeysChain, TheAccountPostsItsKeysAndTheirHistory) {
  ASSERT_EQ(owner().id, AccountId{hex32(kAccount)});
  ASSERT_EQ(crypto::hex_encode(w.db->get_meta("genesis_params_root").value().value()), kDevChain);

  // Another account's record is refused before any proof is looked at.
  sg::ReceivingKeys not_mine = known_record();
  not_mine.ltc_pop.bytes.assign(64, 0);
  EXPECT_EQ(outcome(post(keys[1].id == owner().id ? keys[2] : keys[1], not_mine)),
            "signal: receiving keys are posted only by the account itself (the transaction's signer)");
  const std::string refused =
      "signal: the proofs of possession do not verify: each foreign key must sign this chain's descriptor digest "
      "(DR-14)";
  sg::ReceivingKeys elsewhere = known_record();
  elsewhere.ltc_pop.bytes = hex(kOtherChainLtcPop);
  elsewhere.evm_pop.bytes = hex(kOtherChainEvmPop);
  EXPECT_EQ(outcome(post(owner(), elsewhere)), refused) << "proofs made for another chain";
  sg::ReceivingKeys altered = known_record();
  altered.derivation_profile = 2;
  EXPECT_EQ(outcome(post(owner(), altered)), refused) << "a field changed without new proofs";

  const Balance before = balance(owner());
  ASSERT_EQ(outcome(post(owner(), known_record())), "ok");
  EXPECT_EQ(before - balance(owner()), 518u + 2'420u) << "its 518-character payload and one signature";
  const Bytes32 first_tx = last_tx();
  const Timestamp first_at = now;
  ASSERT_EQ(outcome(post(owner(), known_record())), "ok");
  const Bytes32 second_tx = last_tx();

  const AccountId& a = owner().id;
  auto latest = sigrec::load_receiving_keys_record(*w.db, sigrec::signal_receiving_keys_key(a));
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->seq, 2u);
  EXPECT_EQ((*latest)->tx_id, second_tx);
  EXPECT_EQ((*latest)->keys, known_record());
  EXPECT_EQ(w.db->get_meta(sigrec::signal_receiving_keys_key(a)).value()->size(), 306u);
  auto one = sigrec::load_receiving_keys_record(*w.db, sigrec::signal_receiving_keys_log_key(a, 1));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, (sigrec::ReceivingKeysRecord{known_record(), first_tx, static_cast<std::uint64_t>(first_at), 1}));
  EXPECT_EQ(w.db->get_meta(sigrec::signal_receiving_keys_log_key(a, 2)).value(),
            w.db->get_meta(sigrec::signal_receiving_keys_key(a)).value());
  auto count = sigrec::read_counter_u64(*w.db, sigrec::signal_receiving_keys_seq_key(a));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  for (auto [tx, seq] : {std::pair{first_tx, 1u}, std::pair{second_tx, 2u}}) {
    auto index = sigrec::load_receiving_keys_id_index(*w.db, tx);
    ASSERT_TRUE(index && *index);
    EXPECT_EQ(**index, (sigrec::ReceivingKeysIdIndex{a, seq}));
  }
}

TEST_F(SignalReceivingKeysChain, TheRegistryBindsTheRecordToTheChainIdentity) {
  // The branch itself, given another chain's identity: that chain's proofs hold, these do not.
  sg::SignalContext ctx;
  ctx.sender = owner().id;
  ctx.now = now;
  ctx.chain_identity.fill(0x11);
  auto refused = sg::apply_receiving_keys(*w.db, ctx, known_record());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other);
  sg::ReceivingKeys there = known_record();
  there.ltc_pop.bytes = hex(kOtherChainLtcPop);
  there.evm_pop.bytes = hex(kOtherChainEvmPop);
  auto held = sg::apply_receiving_keys(*w.db, ctx, there);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->priced);
  EXPECT_EQ(held->writes.size(), 4u);
}

}  // namespace
}  // namespace signal_receiving_keys_cases
}  // namespace tesmir::engine::testing
