#pragma once
// Native QV deeds (tags 229 and 230), the native reference strategy record (231) and the three
// covenant carriers (232-234). The codec carries the payloads of tags 231-234 unchanged: their
// form, their size limits and the covenant envelope are checked where the verbs are admitted
// and applied.
#include <cstdint>

#include "core/action.hpp"  // the verbs' field walks are compiled in the library
#include "core/types.hpp"
#include "core/wire.hpp"

namespace tesmir {

// Always 88 bytes. It carries no deed id: the deed's identity is assigned when it is applied.
struct NativeQvDeedFunding {
  AccountId beneficiary;
  u128 amount_velkins = 0;
  std::int64_t maturity = 0;
  Bytes32 policy_commitment{};  // commits to the deed's complete immutable policy
  TESMIR_FIELDS(NativeQvDeedFunding, beneficiary, amount_velkins, maturity, policy_commitment)
};

// Always 72 bytes. The expected revision is a concurrency token, not an authority.
struct NativeQvDeedRedemption {
  Bytes32 deed_id{};
  std::uint64_t expected_revision = 0;
  Bytes32 expected_snapshot_digest{};
  TESMIR_FIELDS(NativeQvDeedRedemption, deed_id, expected_revision, expected_snapshot_digest)
};

// Tag 229: an irrevocable debit of the sender for a fixed beneficiary and maturity.
struct NativeQvDeedFund {
  NativeQvDeedFunding funding;
  TESMIR_FIELDS(NativeQvDeedFund, funding)
};

// Tag 230: the fixed beneficiary redeems in native cash at or after maturity.
struct NativeQvDeedRedeem {
  NativeQvDeedRedemption redemption;
  TESMIR_FIELDS(NativeQvDeedRedeem, redemption)
};

// Tag 231: signed strategy evidence or a terminal observation; moves no principal.
struct NativeReferenceStrategyRecord {
  Bytes payload;
  TESMIR_FIELDS(NativeReferenceStrategyRecord, payload)
};

// Tag 232: family 1 (subject, discovery, voluntary support and attributable recognition).
struct AttentionCovenant {
  Bytes payload;
  TESMIR_FIELDS(AttentionCovenant, payload)
};

// Tag 233: family 2 (funded conditional windows, watcher roles and settlement).
struct EntropyCovenant {
  Bytes payload;
  TESMIR_FIELDS(EntropyCovenant, payload)
};

// Tag 234: family 3 (lineage-scoped publication, key-grant metadata and retirement).
struct LineageCovenant {
  Bytes payload;
  TESMIR_FIELDS(LineageCovenant, payload)
};

}  // namespace tesmir
