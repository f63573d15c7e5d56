#pragma once
// The bytes a bound anchor's creator signs with `pq_binding_sig`: the deed's economic terms,
// framed behind a fixed tag. Wallets build them to sign and nodes to verify, so both sides
// must produce them identically; they are written with the one wire codec, each term exactly
// as inside BoundAnchorCreate.
//
// Every term of the action is signed except the signature itself and `atom_maker` (routing
// metadata that the sender's transaction signature covers). A term added to the action must be
// added here too: a term outside this message is a term the deed-holder never agreed to.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/actions/bound_anchors.hpp"
#include "core/types.hpp"

namespace tesmir {

inline constexpr std::string_view BOUND_ANCHOR_BINDING_TAG = "bound_anchor_binding";

// The message could not be built; `detail` is the encoder's own text. The message never
// degrades to a shorter or empty preimage instead: an empty blob would make one signature
// valid for every deed.
struct BindingMessageError {
  std::string detail;
  std::string message() const;  // "bound anchor binding message could not be serialised: {detail}"
  friend bool operator==(const BindingMessageError&, const BindingMessageError&) = default;
};

// The signed view of BoundAnchorCreate, in signing order: references to the action's fields,
// never stored, sent or decoded.
struct BoundAnchorBinding {
  const DilithiumPublicKey& creator_pubkey;
  const ReleaseCondition& release_condition;
  const bool& managed;
  const AnchorKind& anchor_kind;
  const Bytes32& anchor_hash;
  const SecretCustody& secret_custody;
  const ReleaseCurrency& release_currency;
  const Beneficiary& beneficiary;
  const Bytes32& promise_id;
  const IncomeDelivery& income_delivery;
  const u128& income_min_payout;
  const ReleaseCurveTerm& release_curve;
  const ForeignBinding& foreign_binding;
  const std::uint64_t& proof_deadline;

  static BoundAnchorBinding of(const BoundAnchorCreate& a);
};

// u64 LE 20, "bound_anchor_binding", u64 LE blob length, then the blob: the fourteen terms
// written in order. No chain domain and no hash: the verifier prepends the 32-byte chain
// domain and verifies over those bytes directly.
std::expected<Bytes, BindingMessageError> bound_anchor_binding_message(const BoundAnchorBinding& terms);

inline std::expected<Bytes, BindingMessageError> bound_anchor_binding_message(const BoundAnchorCreate& a) {
  return bound_anchor_binding_message(BoundAnchorBinding::of(a));
}

}  // namespace tesmir
