// The JSON form of an SPV proof, the merkle fold and the MWEB test. Whole proofs are judged
// through the validate methods (tests/rpc).
#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "crypto/encoding.hpp"
#include "foreign/spv.hpp"

namespace tesmir::foreign {
namespace {

// Reads SPV proofs from JSON and checks either the exact refusal text or the fields that result,
// then calls the merkle fold, the MWEB output test and the whitespace trim directly. Most proofs
// come from a helper that holds the smallest set of members the reader accepts, so a case differs
// from a valid proof only in what it adds. Cases about the required members themselves are written
// out in full. Nothing is shared but constants.
const std::string kHash = std::string(64, 'a');

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// A proof with the required members and `extra` spliced in first.
json::Value proof(std::string_view extra = "") {
  // The comma is added only when there is something to separate, so the extra text must not end in
  // one itself.
  std::string text = "{";
  text += extra;
  if (!extra.empty()) text += ",";
  text += "\"txid\":\"" + kHash + "\",\"block_hash\":\"" + kHash + "\",\"block_height\":7}";
  return parse(text);
}

TEST(ForeignChainSpvReader, RefusalsAndReadingsOfEachMember) {
  struct Refusal {
    json::Value params;
    std::string text;
  };
  // 158 digits are 79 bytes, one short of a header.
  const std::string header79 = std::string(158, '0');
  // Messages are compared whole. A value that is no object, or a member of the wrong type, counts
  // as missing, and so does a height of -1. The event is echoed in lower case. An odd length is
  // reported before a bad digit: "aaaag" has both faults and names the length. The witness script
  // is not trimmed, so " 00" is three characters and odd, unlike the txid further down, which may
  // carry spaces.
  const std::vector<Refusal> refusals = {
      {parse("[1,2]"), "missing txid"},
      {parse("{\"txid\":5}"), "missing txid"},
      {proof("\"chain\":\"BTC\""), "unknown chain 'BTC'"},
      {proof("\"event\":\"unlock\""), "event must be Lock|Claim|Refund, got unlock"},
      {proof("\"event\":\"UnLocK\""), "event must be Lock|Claim|Refund, got unlock"},
      {proof("\"event\":\"\""), "event must be Lock|Claim|Refund, got "},
      {parse("{\"txid\":\"aaaag\"}"), "bad hash hex: Odd number of digits"},
      {parse("{\"txid\":\"aaaaagaaaa\"}"), "bad hash hex: Invalid character 'g' at position 5"},
      {parse("{\"txid\":\"aaaa\"}"), "hash must be 32 bytes, got 2"},
      {parse("{\"txid\":\"" + kHash + "\"}"), "missing block_hash"},
      {parse("{\"txid\":\"" + kHash + "\",\"block_hash\":\"" + kHash + "\",\"block_height\":-1}"), "missing block_height"},
      {proof("\"merkle_branch\":[{\"sibling_is_left\":true}]"), "merkle_branch entry needs hash"},
      {proof("\"merkle_branch\":[[]]"), "merkle_branch entry needs hash"},
      {proof("\"merkle_branch\":[\"" + kHash + "\"]"), "merkle_branch entry needs hash"},
      {proof("\"header_segment\":[7]"), "header_segment entries must be hex strings"},
      {proof("\"header_segment\":[\"" + header79 + "\"]"), "header must be 80 bytes, got 79"},
      {proof("\"header_segment\":[\"0g\"]"), "bad hex: Invalid character 'g' at position 1"},
      {proof("\"witness_script_hex\":\" 00\""), "witness_script: Odd number of digits"},
      {proof("\"revealed_preimage_hex\":\"0\""), "preimage: Odd number of digits"},
      {proof("\"script_pubkey_hex\":\"zz\""), "script_pubkey: Invalid character 'z' at position 0"},
  };
  for (const Refusal& r : refusals) {
    auto p = parse_spv_proof_params(r.params, ForeignChain::btc_mainnet);
    ASSERT_FALSE(p) << r.text;
    EXPECT_EQ(p.error().message, r.text);
  }

  // Readings.
  auto defaults = parse_spv_proof_params(proof(), ForeignChain::ltc_mainnet).value();
  // Without a chain member the caller's default is used, and without an event the proof is for a
  // lock.
  EXPECT_EQ(defaults.chain, ForeignChain::ltc_mainnet);
  EXPECT_EQ(defaults.event, LockEvent::Lock);
  EXPECT_EQ(defaults.block_height, 7u);
  EXPECT_EQ(defaults.confirmations, 0u);
  // These members are empty when absent, which is not the same as present with no bytes; the
  // preimage below shows the other case.
  EXPECT_FALSE(defaults.witness_script || defaults.revealed_preimage || defaults.script_pubkey || defaults.value_base_units);

  const std::string other = std::string(62, '0') + "bb";
  // One document gathers the lenient readings: the alternative name ltc_txid, blanks around a
  // hash, upper-case hex and event, a chain that overrides the default, both forms of a branch
  // entry, and an unknown member that is ignored.
  auto p = parse_spv_proof_params(
               parse("{\"ltc_txid\":\" " + kHash + "\\n\",\"chain\":\"bitcoin_testnet\",\"event\":\"CLAIM\","
                     "\"block_hash\":\"" + std::string(64, 'A') + "\",\"block_height\":4294967298,"
                     "\"confirmations\":4294967297,\"merkle_branch\":[[\"" + kHash + "\",true],{\"hash\":\"" + other +
                     "\"},{\"hash\":\"" + kHash + "\",\"sibling_is_left\":\"yes\"},[\"" + other + "\",1]],"
                     "\"witness_script_hex\":\"AB\",\"value_base_units\":5,\"revealed_preimage_hex\":\"\","
                     "\"unknown\":1}"),
               ForeignChain::ltc_mainnet)
               .value();
  EXPECT_EQ(p.chain, ForeignChain::btc_testnet);
  EXPECT_EQ(p.event, LockEvent::Claim);
  EXPECT_EQ(crypto::hex_encode(p.txid), kHash);
  EXPECT_EQ(crypto::hex_encode(p.block_hash), kHash);
  // The height keeps its low 32 bits: 4294967298 is 2^32 + 2 and reads as 2. The confirmations,
  // 2^32 + 1, read as 1 in the same way.
  EXPECT_EQ(p.block_height, 2u);
  EXPECT_EQ(p.confirmations, 1u);
  ASSERT_EQ(p.merkle_branch.size(), 4u);
  // A step counts as left only for a JSON true. A missing flag, the string "yes" and the number 1
  // all mean right.
  EXPECT_TRUE(p.merkle_branch[0].sibling_is_left);
  EXPECT_FALSE(p.merkle_branch[1].sibling_is_left);
  EXPECT_EQ(crypto::hex_encode(p.merkle_branch[1].sibling), other);
  EXPECT_FALSE(p.merkle_branch[2].sibling_is_left);
  EXPECT_FALSE(p.merkle_branch[3].sibling_is_left);
  EXPECT_EQ(p.witness_script, Bytes{0xAB});
  EXPECT_EQ(p.value_base_units, 5u);
  // An empty string gives a present preimage of zero bytes, not an absent one.
  EXPECT_EQ(p.revealed_preimage, Bytes{});
  EXPECT_FALSE(p.script_pubkey);

  // Every spelling of each chain.
  const std::pair<const char*, ForeignChain> names[] = {
      {"ltc", ForeignChain::ltc_mainnet},         {"litecoin", ForeignChain::ltc_mainnet},
      {"ltc_mainnet", ForeignChain::ltc_mainnet}, {"litecoin_mainnet", ForeignChain::ltc_mainnet},
      {"ltc_testnet", ForeignChain::ltc_testnet}, {"litecoin_testnet", ForeignChain::ltc_testnet},
      {"btc", ForeignChain::btc_mainnet},         {"bitcoin", ForeignChain::btc_mainnet},
      {"btc_mainnet", ForeignChain::btc_mainnet}, {"bitcoin_mainnet", ForeignChain::btc_mainnet},
      {"btc_testnet", ForeignChain::btc_testnet}, {"bitcoin_testnet", ForeignChain::btc_testnet},
  };
  // The default passed in is ltc_testnet, so for the names of the other three chains a match can
  // only come from the name.
  for (const auto& [name, chain] : names)
    EXPECT_EQ(parse_spv_proof_params(proof("\"chain\":\"" + std::string(name) + "\""), ForeignChain::ltc_testnet)->chain,
              chain);
  // A chain that is not a string is the default.
  EXPECT_EQ(parse_spv_proof_params(proof("\"chain\":3"), ForeignChain::btc_testnet)->chain, ForeignChain::btc_testnet);
}

Hash32 h32(std::uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}

TEST(ForeignChainSpvReader, MerkleFoldSidesAndTheDuplicateRefusal) {
  const Hash32 tx = h32(1), a = h32(2), c = h32(3);
  // The tree is built by hand: tx is paired with c on its right, and the result with a on its
  // left. The branch lists the siblings in that order, from the leaf up.
  const Hash32 root = merkle_parent(a, merkle_parent(tx, c));
  const std::vector<MerkleStep> branch = {{c, false}, {a, true}};
  EXPECT_TRUE(fold_merkle_branch(tx, branch, root));
  // Only the side of the first step changes, yet hashing c before tx gives another parent and so
  // another root.
  const std::vector<MerkleStep> swapped = {{c, true}, {a, true}};
  EXPECT_EQ(fold_merkle_branch(tx, swapped, root).error(), MerkleError::RootMismatch);
  // With no steps the transaction id must itself be the root, as in a block with a single
  // transaction.
  EXPECT_TRUE(fold_merkle_branch(tx, {}, tx));
  // A node paired with itself is refused even where that leads to the root.
  const std::vector<MerkleStep> self = {{tx, false}};
  // A Bitcoin tree pairs the last node of an odd level with itself, so such a step can be
  // arithmetically right; the fold refuses it all the same.
  EXPECT_EQ(fold_merkle_branch(tx, self, merkle_parent(tx, tx)).error(), MerkleError::DuplicatedAdjacent);
  EXPECT_EQ(message(MerkleError::DuplicatedAdjacent), "merkle branch step has duplicated adjacent hashes (CVE-2012-2459)");
}

TEST(ForeignChainSpvReader, MwebOutputs) {
  // A match needs the whole tag 4d574542 or 486f674578 and nothing after it. The tag may stand
  // alone, follow the byte 6a directly, or follow 6a and one more byte. That extra byte is not
  // held against the tag's length, as 6a00486f674578 shows. Any other leading byte, such as 00 or
  // 51, is no match.
  const std::pair<const char*, bool> cases[] = {
      {"", false},           {"4d574542", true},         {"486f674578", true},      {"6a044d574542", true},
      {"004d574542", false}, {"6a4d5745", false},        {"6a00486f674578", true},  {"4d57454200", false},
      {"6a", false},         {"6a4d574542", true},       {"51486f674578", false},
  };
  for (const auto& [hex, mweb] : cases) EXPECT_EQ(is_mweb_output(crypto::hex_decode(hex).value()), mweb) << hex;
}

TEST(ForeignChainSpvReader, UnicodeSpaceTrim) {
  // Trimming goes by whole UTF-8 characters, so the three-byte ideographic space and the two-byte
  // no-break space are removed like a plain blank.
  EXPECT_EQ(trim_unicode_space("\xe3\x80\x80 ab\xc2\xa0\t"), "ab");
  // The literals are split because a hex escape takes in every hex digit that follows, and the
  // letter a is one. The space between the letters stays, since only the ends are trimmed.
  EXPECT_EQ(trim_unicode_space("\xe2\x80\xa8" "a b" "\xc2\x85"), "a b");
  EXPECT_EQ(trim_unicode_space("\xc0\xa0" "a"), "\xc0\xa0" "a");  // an overlong space is no space
  EXPECT_EQ(trim_unicode_space(" \xe2\x80"), "\xe2\x80");  // a cut sequence ends the trim
  EXPECT_EQ(trim_unicode_space("   "), "");
}

}  // namespace
}  // namespace tesmir::foreign
