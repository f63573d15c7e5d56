#pragma once
// The descriptive envelope of a time lock. The fields of a signed TimeLockCreate that the
// engine never branches on (texts that are only stored, shown or handed to something
// off-chain) are gathered here and stored as one compact JSON text in the lock's
// `lock_metadata`. Anything the engine decides on is a typed field of the lock instead, so no
// user-supplied JSON is parsed on the consensus path: the caller's own `lock_metadata` text
// rides along verbatim as "user" and nothing reads it.
//
// The stored text lands in consensus state, so one envelope always gives the same bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/actions/shared.hpp"
#include "core/actions/timelocks.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace tesmir {

inline constexpr std::uint32_t LOCK_METADATA_VERSION = 1;

// Condition and oracle fields nothing reads; kept so that a signed body is never silently
// truncated and stays auditable. Each member is written only when present.
struct ReservedConditionV0 {
  std::optional<std::string> condition_type;
  std::optional<std::string> oracle_pair;
  std::optional<std::uint64_t> oracle_trigger_threshold_bp;
  std::optional<std::string> oracle_trigger_direction;
  std::optional<std::uint64_t> min_attestors_bp;
  std::optional<std::vector<std::string>> required_hedge_ids;
  std::optional<std::string> linked_instrument_id;

  bool all_absent() const;
  friend bool operator==(const ReservedConditionV0&, const ReservedConditionV0&) = default;
};

struct LockMetadataV1 {
  std::uint32_t v = LOCK_METADATA_VERSION;
  std::optional<std::string> beneficiary_description;
  std::optional<Bytes> beneficiary_package;
  std::optional<TermsVisibility> terms_visibility;
  std::optional<std::string> grantor_intent;
  std::optional<std::uint32_t> risk_level;  // 1-100 as the wallet sets it
  std::optional<std::string> investment_exclusions;  // comma-separated
  std::optional<std::string> grantor_axiom_consent_hash;
  std::optional<TrancheInfo> tranche_info;
  std::optional<ReservedConditionV0> reserved;
  std::optional<std::string> user;  // the caller's own lock_metadata, never parsed

  // True when all ten optional fields are absent; the version alone does not count.
  bool is_empty() const;

  // The compact JSON object: "v", then each present field in declaration order. None for an
  // empty envelope, so a lock without descriptive fields keeps `lock_metadata` absent.
  std::optional<std::string> to_stored_string() const;

  // The descriptive fields of a lock-creating action. The reserved block is present only when
  // one of its members is.
  static LockMetadataV1 from_time_lock(const TimeLockCreate& action);

  // Reads a stored envelope back for display (RPC, explorers, wallets); never used on the
  // consensus path. Tolerant: a missing "v" reads as 1, a higher version is kept, missing and
  // unknown members are skipped. Fails only when the text is not a JSON object or a known
  // member has the wrong type.
  static Result<LockMetadataV1> parse(std::string_view stored);

  friend bool operator==(const LockMetadataV1&, const LockMetadataV1&) = default;
};

}  // namespace tesmir
