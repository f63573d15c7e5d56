#pragma once
// Whether an account holds a live, authenticated scoped attestation for one scope at a time,
// as the verbs that need an accredited party ask it (relic revocation asks for Custody, the
// registries for the scope a registry requires). Every lookup reads the rows it needs and
// their commitments afresh; an inconsistent row it reads fails the lookup, never answers it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/actions/verifiers.hpp"
#include "core/result.hpp"
#include "core/types.hpp"
#include "state/db.hpp"
#include "state/stores/verifiers/scoped_attestation.hpp"

namespace tesmir::engine {

enum class AuthorityAnswerKind : std::uint8_t { Satisfied, NoAttestation, AttestationNotLive, AccreditationNotLive, UntrustedChain };

struct AuthorityAnswer {
  AuthorityAnswerKind kind = AuthorityAnswerKind::NoAttestation;
  Bytes32 attestation_id{};
  Bytes32 accreditation_id{};
  AttestationAssurance assurance{};
};

// The bare variant name ("Satisfied", "NoAttestation", ...), as refusal texts show it.
std::string_view authority_answer_name(AuthorityAnswerKind kind);

// A personhood scope answers NoAttestation at once: personhood is the Commons' own records,
// never a scoped row. Indexed reads the rows filed for the subject and scope; Literal reads
// every row and commitment of the store (state::ScopedRead).
Result<AuthorityAnswer> is_attested_for_scope(const state::StateDb& db, const AccountId& subject,
                                              AccreditationScope scope, Timestamp at,
                                              state::ScopedRead read = state::ScopedRead::Indexed);

}  // namespace tesmir::engine
