/*
 * Turns a JSON description of a gift-lock transaction into an SpvProof, then decides whether that
 * proof holds together. parse_spv_proof_params checks shape only, such as hex, lengths and
 * required members, and answers failures as InvalidParams text. verify_lock_event_proof then works
 * in order through size caps, the header chain, the inclusion header, the merkle branch, the depth
 * and last the script terms the event needs, stopping at the first failure with an SpvProofError.
 * Nothing is kept between calls: the SpvProof is the only link between the two steps, and no step
 * here reverses the bytes of a hash.
 */
#include "foreign/spv.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/sha.hpp"

namespace tesmir::foreign {

namespace {

// Indexed by the numeric value of MerkleError, so the texts must stay in the enum's order and a
// new enumerator needs its text at the same position. RootMismatch is 3 and picks the fourth text.
constexpr std::string_view kMerkleTexts[] = {
    "merkle branch step has duplicated adjacent hashes (CVE-2012-2459)",
    "txid must be 32 bytes",
    "merkle sibling must be 32 bytes",
    "computed merkle root does not match header",
};

// One accepted spelling of a chain. Several spellings may map to the same chain, and the lookup
// compares exactly, so "ltc" is found while "LTC" is refused as unknown.
struct ChainName {
  std::string_view text;
  ForeignChain chain;
};
constexpr ChainName kChainNames[] = {
    {"ltc", ForeignChain::ltc_mainnet},         {"litecoin", ForeignChain::ltc_mainnet},
    {"ltc_mainnet", ForeignChain::ltc_mainnet}, {"litecoin_mainnet", ForeignChain::ltc_mainnet},
    {"ltc_testnet", ForeignChain::ltc_testnet}, {"litecoin_testnet", ForeignChain::ltc_testnet},
    {"btc", ForeignChain::btc_mainnet},         {"bitcoin", ForeignChain::btc_mainnet},
    {"btc_mainnet", ForeignChain::btc_mainnet}, {"bitcoin_mainnet", ForeignChain::btc_mainnet},
    {"btc_testnet", ForeignChain::btc_testnet}, {"bitcoin_testnet", ForeignChain::btc_testnet},
};

constexpr std::uint8_t kMweb[] = {0x4D, 0x57, 0x45, 0x42};        // "MWEB"
constexpr std::uint8_t kHogEx[] = {0x48, 0x6F, 0x67, 0x45, 0x78};  // "HogEx"
constexpr std::uint8_t OP_RETURN = 0x6A;

std::unexpected<InvalidParams> bad(std::string text) { return std::unexpected(InvalidParams{std::move(text)}); }

// Surrounding white space is dropped before decoding, and the bytes are stored in the order the
// text gives them. A hash written in reversed display order is therefore not turned round and will
// fail later, when it is compared with computed digests.
std::expected<Hash32, InvalidParams> parse_hash32_hex(std::string_view text) {
  auto bytes = decode_hex_param(trim_unicode_space(text), "bad hash hex: ");
  if (!bytes) return std::unexpected(bytes.error());
  // The length has to be settled before the copy below, which writes as many bytes as were decoded
  // into a fixed array of 32.
  if (bytes->size() != 32) return bad(fmt::format("hash must be 32 bytes, got {}", bytes->size()));
  Hash32 h{};
  std::copy(bytes->begin(), bytes->end(), h.begin());
  return h;
}

// A hex member read as given (no trimming); absent unless it is a string.
std::expected<std::optional<Bytes>, InvalidParams> optional_hex(const json::Value& params, std::string_view key,
                                                                std::string_view prefix) {
  const json::Value* v = params.find(key);
  // Two kinds of "no value" are kept apart: a missing or non-string member succeeds with an empty
  // optional, while a string that does not decode is an error for the whole request.
  if (v == nullptr || !v->is_string()) return std::optional<Bytes>{};
  auto bytes = decode_hex_param(v->as_string(), prefix);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<Bytes>(std::move(*bytes));
}

bool contains(std::span<const std::uint8_t> hay, std::span<const std::uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The four-iterator form compares lengths as well, so spans of different size are unequal and
// neither is read past its end.
bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

using SK = SpvProofError::Kind;
// The meaning of a and b depends on the kind, and SpvProofError::message() prints them in that
// order. For InsufficientConfirmations they are have and need, so (4, 6) reads "have 4, need 6".
std::unexpected<SpvProofError> refuse_proof(SK k, std::uint64_t a = 0, std::uint64_t b = 0) {
  SpvProofError e;
  e.kind = k;
  e.a = a;
  e.b = b;
  return std::unexpected(std::move(e));
}
// The error stores only a view of the field name, so the name must outlive the error. The callers
// here pass string literals, which last for the whole program.
std::unexpected<SpvProofError> too_long(std::string_view field, std::uint64_t have, std::uint64_t max) {
  SpvProofError e;
  e.kind = SK::FieldTooLong;
  e.field = field;
  e.a = have;
  e.b = max;
  return std::unexpected(std::move(e));
}
std::unexpected<SpvProofError> gift_lock_failure(GiftLockError g) {
  SpvProofError e;
  e.kind = SK::GiftLock;
  e.gift_lock = g;
  return std::unexpected(std::move(e));
}

}  // namespace

std::string_view message(MerkleError e) { return kMerkleTexts[static_cast<std::size_t>(e)]; }

// Only the members that belong to the current kind are read; the others hold their defaults.
// Whoever builds an error must fill the matching member, as refuse_proof, too_long and
// gift_lock_failure do for theirs.
std::string SpvProofError::message() const {
  switch (kind) {
    case Kind::Header: return header.message();
    case Kind::Merkle: return std::string(foreign::message(merkle));
    case Kind::MwebPegged: return "output is MWEB-pegged and unverifiable via transparent SPV";
    case Kind::GiftLock: return gift_lock.message();
    case Kind::HeaderSegmentEmpty: return "header segment empty";
    case Kind::HeaderEntryLength: return "header segment entry not 80 bytes";
    case Kind::BlockHashMismatch: return "block_hash does not match SHA-256d of inclusion header";
    case Kind::InsufficientConfirmations: return fmt::format("insufficient confirmations: have {}, need {}", a, b);
    case Kind::ClaimMissingPreimage: return "claim event missing revealed preimage";
    case Kind::LockMissingWitnessScript: return "lock event missing witness script";
    case Kind::PrevLinkBroken: return fmt::format("header chain prev-link broken at index {}", a);
    case Kind::ChainMismatch: return "proof chain_id does not match expected";
    case Kind::Work: return work.message();
    case Kind::HeaderSegmentTooLong: return fmt::format("header segment too long: have {}, max {}", a, b);
    case Kind::MerkleBranchTooDeep: return fmt::format("merkle branch too deep: have {}, max {}", a, b);
    case Kind::FieldTooLong: return fmt::format("{} too long: have {}, max {}", field, a, b);
    case Kind::ConfirmationsExceedDepth:
      return fmt::format("claimed confirmations {} exceed depth {} the headers support", a, b);
    case Kind::InclusionHeaderMissing: return "inclusion header is not present in the header segment";
    case Kind::CheckpointDetached: return "header segment does not attach to the checkpoint";
    case Kind::SegmentWorkNotAbove: return fmt::format("segment work {} does not exceed best known work {}", segment, best);
    case Kind::BlockHeightMismatch:
      return fmt::format("block_height {} does not match height {} derived from the checkpoint", a, b);
    case Kind::MalformedEncoding: return fmt::format("consensus encoding is malformed: {}", field);
  }
  // Reached only if kind holds a value outside the enum, since every enumerator returns above.
  // Leaving out a default label lets the compiler warn when a new kind has no text.
  return {};
}

std::expected<SpvProof, InvalidParams> parse_spv_proof_params(const json::Value& params, ForeignChain default_chain) {
  // A value that is not an object has no members: find() answers nothing for it.
  SpvProof p;
  // The default goes in first and is replaced only by a recognised string. A `chain` member of
  // another type is ignored, but an unknown string is an error rather than a fall back to the
  // default.
  p.chain = default_chain;
  if (const json::Value* c = params.find("chain"); c != nullptr && c->is_string()) {
    const auto it = std::find_if(std::begin(kChainNames), std::end(kChainNames),
                                 [&](const ChainName& n) { return n.text == c->as_string(); });
    if (it == std::end(kChainNames)) return bad(fmt::format("unknown chain '{}'", c->as_string()));
    p.chain = it->chain;
  }
  // An absent or non-string event leaves the default, Lock. Unlike chain names, the text is
  // matched in either letter case by lowering ASCII letters only, so "CLAIM" and "Claim" both give
  // Claim, and the error shows the lowered text.
  if (const json::Value* e = params.find("event"); e != nullptr && e->is_string()) {
    std::string lower = e->as_string();
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower == "lock") p.event = LockEvent::Lock;
    else if (lower == "claim") p.event = LockEvent::Claim;
    else if (lower == "refund") p.event = LockEvent::Refund;
    else return bad("event must be Lock|Claim|Refund, got " + lower);
  }
  const json::Value* txid = params.find("txid");
  // The second name is tried only when `txid` is absent. A `txid` that is present but not a string
  // is refused even if `ltc_txid` would have been usable.
  if (txid == nullptr) txid = params.find("ltc_txid");
  if (txid == nullptr || !txid->is_string()) return bad("missing txid");
  auto t = parse_hash32_hex(txid->as_string());
  if (!t) return std::unexpected(t.error());
  p.txid = *t;

  const json::Value* block_hash = params.find("block_hash");
  if (block_hash == nullptr || !block_hash->is_string()) return bad("missing block_hash");
  auto bh = parse_hash32_hex(block_hash->as_string());
  if (!bh) return std::unexpected(bh.error());
  p.block_hash = *bh;

  const json::Value* height = params.find("block_height");
  if (height == nullptr || !height->is_u64()) return bad("missing block_height");
  p.block_height = static_cast<std::uint32_t>(height->as_u64());
  // This member is optional: when it is missing or not an unsigned integer the claim stays 0,
  // which can never exceed the depth that verify_lock_event_proof computes.
  if (const json::Value* c = params.find("confirmations"); c != nullptr && c->is_u64())
    p.confirmations = static_cast<std::uint32_t>(c->as_u64());

  if (const json::Value* branch = params.find("merkle_branch"); branch != nullptr && branch->is_array()) {
    // A step comes either as an object with `hash` and `sibling_is_left`, or as an array of the
    // hash and an optional boolean. The order of the entries is kept, because fold_merkle_branch
    // climbs from the leaf in exactly this order.
    for (const json::Value& el : branch->as_array()) {
      const json::Value* hash = el.find("hash");
      if (hash == nullptr && el.is_array() && !el.as_array().empty()) hash = &el.as_array()[0];
      if (hash == nullptr || !hash->is_string()) return bad("merkle_branch entry needs hash");
      bool left = false;
      // The object member wins when present, and any value but true counts as false. Without a
      // side the sibling is taken as the right operand.
      if (const json::Value* s = el.find("sibling_is_left")) {
        left = s->is_bool() && s->as_bool();
      } else if (el.is_array() && el.as_array().size() >= 2 && el.as_array()[1].is_bool()) {
        left = el.as_array()[1].as_bool();
      }
      auto h = parse_hash32_hex(hash->as_string());
      if (!h) return std::unexpected(h.error());
      p.merkle_branch.push_back(MerkleStep{*h, left});
    }
  }

  if (const json::Value* seg = params.find("header_segment"); seg != nullptr && seg->is_array()) {
    // Room is reserved for at most one entry more than the verifier accepts, so the length of the
    // input list does not set the size of this first allocation. Longer lists still parse in full,
    // and verify_lock_event_proof then refuses them with their real length.
    p.header_segment.reserve(std::min<std::size_t>(seg->as_array().size(), MAX_HEADER_SEGMENT + 1));
    for (const json::Value& el : seg->as_array()) {
      if (!el.is_string()) return bad("header_segment entries must be hex strings");
      auto bytes = decode_hex_param(trim_unicode_space(el.as_string()), "bad hex: ");
      if (!bytes) return std::unexpected(bytes.error());
      // Guards the copy into the fixed-size Header below, and tells the caller the wrong length at
      // once instead of leaving it to a hash mismatch.
      if (bytes->size() != kHeaderSize) return bad(fmt::format("header must be 80 bytes, got {}", bytes->size()));
      Header h{};
      std::copy(bytes->begin(), bytes->end(), h.begin());
      p.header_segment.push_back(h);
    }
  }

  // The prefix names the member at fault, since the decoder's own text cannot tell which of the
  // three hex members was bad.
  auto ws = optional_hex(params, "witness_script_hex", "witness_script: ");
  if (!ws) return std::unexpected(ws.error());
  p.witness_script = std::move(*ws);
  if (const json::Value* v = params.find("value_base_units"); v != nullptr && v->is_u64())
    p.value_base_units = v->as_u64();
  auto pre = optional_hex(params, "revealed_preimage_hex", "preimage: ");
  if (!pre) return std::unexpected(pre.error());
  p.revealed_preimage = std::move(*pre);
  auto spk = optional_hex(params, "script_pubkey_hex", "script_pubkey: ");
  if (!spk) return std::unexpected(spk.error());
  p.script_pubkey = std::move(*spk);
  return p;
}

// SHA-256 applied twice to the 64 bytes of left followed by right. The operands are not
// interchangeable: swapping them gives a different parent, which is why each MerkleStep carries
// its side.
Hash32 merkle_parent(const Hash32& left, const Hash32& right) {
  std::array<std::uint8_t, 64> both{};
  std::copy(left.begin(), left.end(), both.begin());
  std::copy(right.begin(), right.end(), both.begin() + 32);
  return crypto::sha256(crypto::sha256(both));
}

// Climbs from the transaction to the root, replacing the running hash with its parent at each
// step. An empty branch is valid only when the txid is itself the root, as in a block with a
// single transaction.
std::expected<void, MerkleError> fold_merkle_branch(const Hash32& txid, std::span<const MerkleStep> branch,
                                                    const Hash32& merkle_root) {
  Hash32 current = txid;
  for (const MerkleStep& step : branch) {
    // A node paired with itself is how the chains pad an odd level; accepting it would let
    // a forged branch stand for a duplicated transaction.
    if (step.sibling == current) return std::unexpected(MerkleError::DuplicatedAdjacent);
    // With a first sibling A on the right and a second sibling B on the left, the result is
    // parent(B, parent(txid, A)).
    current = step.sibling_is_left ? merkle_parent(step.sibling, current) : merkle_parent(current, step.sibling);
  }
  if (current != merkle_root) return std::unexpected(MerkleError::RootMismatch);
  return {};
}

// A script counts when it is exactly one of the two markers, or when it starts with OP_RETURN and
// holds a marker anywhere. So 6A 04 4D 57 45 42 matches, while the same marker inside a script
// with another first byte does not. An empty script must leave early because its first byte is
// read below.
bool is_mweb_output(std::span<const std::uint8_t> script) {
  if (script.empty()) return false;
  if (equal_bytes(script, kMweb) || equal_bytes(script, kHogEx)) return true;
  if (script[0] != OP_RETURN) return false;
  return (script.size() >= 4 && contains(script, kMweb)) || (script.size() >= 5 && contains(script, kHogEx));
}

std::expected<std::optional<GiftLock>, SpvProofError> verify_lock_event_proof(const SpvProof& proof, ChainKind kind,
                                                                               std::uint32_t min_confirmations,
                                                                               bool refuse_mweb) {
  const auto& headers = proof.header_segment;
  // Size caps come before any hashing, so an oversized proof is refused without proof-of-work or
  // merkle cost. The comparisons are strict: a list or field of exactly the maximum length passes.
  if (headers.size() > MAX_HEADER_SEGMENT)
    return refuse_proof(SK::HeaderSegmentTooLong, headers.size(), MAX_HEADER_SEGMENT);
  if (proof.merkle_branch.size() > kMaxMerkleSteps)
    return refuse_proof(SK::MerkleBranchTooDeep, proof.merkle_branch.size(), kMaxMerkleSteps);
  if (proof.witness_script && proof.witness_script->size() > kMaxScriptBytes)
    return too_long("witness_script", proof.witness_script->size(), kMaxScriptBytes);
  if (proof.script_pubkey && proof.script_pubkey->size() > kMaxScriptBytes)
    return too_long("script_pubkey", proof.script_pubkey->size(), kMaxScriptBytes);
  if (proof.revealed_preimage && proof.revealed_preimage->size() > kMaxPreimageBytes)
    return too_long("revealed_preimage", proof.revealed_preimage->size(), kMaxPreimageBytes);
  if (headers.empty()) return refuse_proof(SK::HeaderSegmentEmpty);

  // Each header against its own bits and its link to the one before; no work is summed and
  // no difficulty compared between headers.
  std::vector<Hash32> identities;
  identities.reserve(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const HeaderView h(headers[i]);
    // The digest returned here is the proof-of-work hash, which need not be the hash that names
    // the block.
    auto digest = check_header_pow(h, kind);
    if (!digest) {
      SpvProofError e;
      e.kind = SK::Header;
      e.header = digest.error();
      return std::unexpected(std::move(e));
    }
    // Bitcoin uses one hash for both work and identity, so the digest is reused. For any other
    // kind the identity is computed separately, because the next header's link and block_hash
    // refer to the identity and not to the work hash.
    identities.push_back(kind == ChainKind::Bitcoin ? *digest : header_identity_hash(h));
    // The first header has no predecessor in the segment, so its link is not compared. For the
    // rest, i is the index of the header whose link fails, and this is why the segment must run
    // oldest first.
    if (i > 0 && !equal_bytes(identities[i - 1], prev_hash_of(h))) return refuse_proof(SK::PrevLinkBroken, i);
  }

  // The header is located by its computed identity, never by a position the caller supplies. The
  // index also fixes the depth below.
  const auto found = std::find(identities.begin(), identities.end(), proof.block_hash);
  if (found == identities.end()) return refuse_proof(SK::InclusionHeaderMissing);
  const std::size_t inclusion = static_cast<std::size_t>(found - identities.begin());

  Hash32 root{};
  const auto r = merkle_root_of(HeaderView(headers[inclusion]));
  std::copy(r.begin(), r.end(), root.begin());
  // The root comes from the located header, whose work has been checked above, so the branch ties
  // txid to that very block.
  if (auto m = fold_merkle_branch(proof.txid, proof.merkle_branch, root); !m) {
    SpvProofError e;
    e.kind = SK::Merkle;
    e.merkle = m.error();
    return std::unexpected(std::move(e));
  }

  // The inclusion block counts as one confirmation of itself.
  const std::uint32_t depth = static_cast<std::uint32_t>(headers.size() - inclusion);
  // Only an excessive claim is refused; a lower one passes. The minimum is held against the
  // computed depth and not against the claim. With 6 headers and the inclusion header at index 2
  // the depth is 4: a claim of 5 fails here, and a minimum of 6 fails on the next line.
  if (proof.confirmations > depth) return refuse_proof(SK::ConfirmationsExceedDepth, proof.confirmations, depth);
  if (depth < min_confirmations) return refuse_proof(SK::InsufficientConfirmations, depth, min_confirmations);

  if (refuse_mweb && proof.script_pubkey && is_mweb_output(*proof.script_pubkey)) return refuse_proof(SK::MwebPegged);

  switch (proof.event) {
    case LockEvent::Lock: {
      // A lock has to show its script because the terms returned to the caller are read from it.
      // Claims and refunds may leave it out and then return an empty optional.
      if (!proof.witness_script) return refuse_proof(SK::LockMissingWitnessScript);
      auto g = parse_gift_lock_script(*proof.witness_script);
      if (!g) return gift_lock_failure(g.error());
      return std::optional<GiftLock>(std::move(*g));
    }
    case LockEvent::Claim: {
      if (!proof.revealed_preimage) return refuse_proof(SK::ClaimMissingPreimage);
      if (!proof.witness_script) return std::optional<GiftLock>{};
      auto g = parse_gift_lock_script(*proof.witness_script);
      if (!g) return gift_lock_failure(g.error());
      // The hashlock is known only after the script has been parsed, so this comparison follows
      // the parse. A preimage that does not open it is reported as a gift-lock failure and not as
      // a missing preimage.
      if (!preimage_matches_hashlock(*proof.revealed_preimage, g->hashlock_h160))
        return gift_lock_failure(GiftLockError{GiftLockError::Kind::PreimageMismatch});
      return std::optional<GiftLock>(std::move(*g));
    }
    case LockEvent::Refund: {
      if (!proof.witness_script) return std::optional<GiftLock>{};
      auto g = parse_gift_lock_script(*proof.witness_script);
      if (!g) return gift_lock_failure(g.error());
      return std::optional<GiftLock>(std::move(*g));
    }
  }
  return std::optional<GiftLock>{};
}

}  // namespace tesmir::foreign
