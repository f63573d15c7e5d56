#include "state/engine/attestations.hpp"

#include "state/engine/engine.hpp"

namespace tesmir::engine {

std::string_view authority_answer_name(AuthorityAnswerKind kind) {
  switch (kind) {
    case AuthorityAnswerKind::Satisfied: return "Satisfied";
    case AuthorityAnswerKind::NoAttestation: return "NoAttestation";
    case AuthorityAnswerKind::AttestationNotLive: return "AttestationNotLive";
    case AuthorityAnswerKind::AccreditationNotLive: return "AccreditationNotLive";
    case AuthorityAnswerKind::UntrustedChain: return "UntrustedChain";
  }
  return "NoAttestation";
}

Result<AuthorityAnswer> is_attested_for_scope(const StateEngine* engine, const state::StateDb& db,
                                              const AccountId& subject, std::uint32_t scope, Timestamp at) {
  if (engine && engine->attestation_lookup) return engine->attestation_lookup(db, subject, scope, at);
  return AuthorityAnswer{};
}

}  // namespace tesmir::engine
