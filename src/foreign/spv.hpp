#pragma once
// SPV proofs of one gift-lock event (lock, claim, refund): a transaction tied by a merkle
// branch to a header of a linked segment, buried under enough headers, each judged by the
// difficulty it declares itself. A proof that passes is internally consistent under the
// declared work; it is not shown to lie on the real chain, since nothing anchors the
// segment.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "foreign/gift_lock.hpp"
#include "foreign/header.hpp"
#include "foreign/invalid_params.hpp"

namespace tesmir::foreign {

enum class ForeignChain : std::uint8_t { ltc_mainnet = 1, ltc_testnet = 2, btc_mainnet = 3, btc_testnet = 4 };
enum class LockEvent : std::uint8_t { Lock = 0, Claim = 1, Refund = 2 };

struct MerkleStep {
  Hash32 sibling{};             // digest order
  bool sibling_is_left = false;  // the sibling is the left operand of the parent
  friend bool operator==(const MerkleStep&, const MerkleStep&) = default;
};

inline constexpr std::size_t kMaxMerkleSteps = 64;
inline constexpr std::size_t kMaxScriptBytes = 10000;
inline constexpr std::size_t kMaxPreimageBytes = 520;

struct SpvProof {
  ForeignChain chain = ForeignChain::ltc_mainnet;
  LockEvent event = LockEvent::Lock;
  Hash32 txid{};
  Hash32 block_hash{};
  std::uint32_t block_height = 0;  // carried, not checked
  std::uint32_t confirmations = 0;
  std::vector<MerkleStep> merkle_branch;  // leaf end first
  std::vector<Header> header_segment;     // oldest first
  std::optional<Bytes> witness_script;
  std::optional<std::uint64_t> value_base_units;  // carried, not checked
  std::optional<Bytes> revealed_preimage;
  std::optional<Bytes> script_pubkey;
};

enum class MerkleError : std::uint8_t { DuplicatedAdjacent, TxidLength, SiblingLength, RootMismatch };
std::string_view message(MerkleError e);

struct SpvProofError {
  enum class Kind : std::uint8_t {
    Header,
    Merkle,
    MwebPegged,
    GiftLock,
    HeaderSegmentEmpty,
    HeaderEntryLength,
    BlockHashMismatch,
    InsufficientConfirmations,
    ClaimMissingPreimage,
    LockMissingWitnessScript,
    PrevLinkBroken,
    ChainMismatch,
    Work,
    HeaderSegmentTooLong,
    MerkleBranchTooDeep,
    FieldTooLong,
    ConfirmationsExceedDepth,
    InclusionHeaderMissing,
    CheckpointDetached,
    SegmentWorkNotAbove,
    BlockHeightMismatch,
    MalformedEncoding,
  };
  Kind kind = Kind::HeaderSegmentEmpty;
  HeaderError header;                                 // Header
  MerkleError merkle = MerkleError::RootMismatch;     // Merkle
  GiftLockError gift_lock;                            // GiftLock
  WorkError work;                                     // Work
  std::uint64_t a = 0;   // have / index / claimed / given
  std::uint64_t b = 0;   // need / max / depth / derived
  std::string_view field;  // FieldTooLong; MalformedEncoding's detail
  std::string segment, best;  // SegmentWorkNotAbove
  std::string message() const;
};

// Reads the JSON form; `default_chain` applies when there is no `chain` string.
std::expected<SpvProof, InvalidParams> parse_spv_proof_params(const json::Value& params, ForeignChain default_chain);

// The terms read from the witness script, or none for a claim or refund proven without one.
std::expected<std::optional<GiftLock>, SpvProofError> verify_lock_event_proof(const SpvProof& proof, ChainKind kind,
                                                                               std::uint32_t min_confirmations,
                                                                               bool refuse_mweb);

std::expected<void, MerkleError> fold_merkle_branch(const Hash32& txid, std::span<const MerkleStep> branch,
                                                    const Hash32& merkle_root);
Hash32 merkle_parent(const Hash32& left, const Hash32& right);
bool is_mweb_output(std::span<const std::uint8_t> script);

}  // namespace tesmir::foreign
