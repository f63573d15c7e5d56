#pragma once
// Whether an account holds a live scoped attestation for one scope at a time, as the verbs
// that need an accredited party ask it (relic revocation asks for Custody).
#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"

namespace tesmir::engine {

class StateEngine;

enum class AuthorityAnswerKind : std::uint8_t { Satisfied, NoAttestation, AttestationNotLive, AccreditationNotLive, UntrustedChain };

struct AuthorityAnswer {
  AuthorityAnswerKind kind = AuthorityAnswerKind::NoAttestation;
  Bytes32 attestation_id{};
  Bytes32 accreditation_id{};
};

// The bare variant name ("Satisfied", "NoAttestation", ...), as refusal texts show it.
std::string_view authority_answer_name(AuthorityAnswerKind kind);

// `scope` is the AccreditationScope's position. This node keeps no scoped attestation yet
// (the verb that writes them is not bound here), so every subject answers NoAttestation,
// except on an engine whose test lookup stands in for the stored attestations.
Result<AuthorityAnswer> is_attested_for_scope(const StateEngine* engine, const state::StateDb& db,
                                              const AccountId& subject, std::uint32_t scope, Timestamp at);

}  // namespace tesmir::engine
