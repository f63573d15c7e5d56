#pragma once
// The answers of the relic reads and of the test-relic faucet. Each record is written in
// its declared order; every optional member is written, as null when absent. Ids and
// digests are lower-case hexadecimal, account ids Base58, times plain numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/hex_text.hpp"
#include "core/types.hpp"
#include "rpc/records/written_list.hpp"

namespace tesmir::rpc {

// One promise-keeper vow; the two release members are null while the vow stands.
struct RpcRelicVow {
  json::Hex32 vow_id;
  json::Hex32 relic_id;
  AccountId keeper;
  std::uint16_t terms_version = 0;
  json::Hex32 terms_digest;
  std::int64_t undertaken_at = 0;
  std::string status;  // "Standing" or "Released"
  std::optional<json::Hex32> release_vow_id;
  std::optional<std::int64_t> released_at;
  TESMIR_FIELDS(RpcRelicVow, vow_id, relic_id, keeper, terms_version, terms_digest, undertaken_at, status,
                release_vow_id, released_at)
};

// One relic transfer offer as stored; the payment reference is not shown.
struct RpcRelicOffer {
  json::Hex32 offer_id;
  json::Hex32 relic_id;
  std::string offerer;
  std::string recipient;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::string status;
  TESMIR_FIELDS(RpcRelicOffer, offer_id, relic_id, offerer, recipient, created_at, expires_at, status)
};

struct RpcWalletRelic {
  json::Hex32 relic_id;
  std::string denomination;
  std::optional<std::string> dedication;
  std::string status;
  std::uint64_t minted_at = 0;
  std::uint64_t expiry_at = 0;
  std::string tx_id;
  TESMIR_FIELDS(RpcWalletRelic, relic_id, denomination, dedication, status, minted_at, expiry_at, tx_id)
};

struct RpcWalletRelics {
  std::string wallet;  // the parameter exactly as given
  std::uint64_t relic_count = 0;
  WrittenList relics;  // of RpcWalletRelic
  TESMIR_FIELDS(RpcWalletRelics, wallet, relic_count, relics)
};

// One relic with the first vows taken on it and the count of all of them.
struct RpcRelic {
  json::Hex32 relic_id;
  std::string minter;
  std::string holder;
  std::string backing;
  std::string denomination;
  std::uint64_t expiry_at = 0;
  std::optional<std::string> dedication;
  std::string status;
  std::uint64_t minted_at = 0;
  std::string tx_id;
  bool sealed = false;
  std::string expiry_payee;
  std::vector<RpcRelicVow> promise_keeper_vows;
  std::uint64_t promise_keeper_vow_count = 0;
  bool promise_keeper_vows_truncated = false;
  TESMIR_FIELDS(RpcRelic, relic_id, minter, holder, backing, denomination, expiry_at, dedication, status, minted_at,
                tx_id, sealed, expiry_payee, promise_keeper_vows, promise_keeper_vow_count,
                promise_keeper_vows_truncated)
};

struct RpcRelicsMintedCount {
  std::uint64_t total_relics_minted = 0;
  TESMIR_FIELDS(RpcRelicsMintedCount, total_relics_minted)
};

struct RpcVowTermsSeal {
  bool key_present = false;
  std::optional<json::Hex32> stored_digest;
  json::Hex32 pinned_digest;
  bool recoverable = false;
  std::optional<std::string> reason;
  bool sealed = false;
  TESMIR_FIELDS(RpcVowTermsSeal, key_present, stored_digest, pinned_digest, recoverable, reason, sealed)
};

struct RpcMintedTestRelic {
  json::Hex32 relic_id;
  std::string wallet;
  std::string denomination;
  std::uint64_t expiry_at = 0;
  std::optional<std::string> dedication;
  json::Hex32 tx_id;
  TESMIR_FIELDS(RpcMintedTestRelic, relic_id, wallet, denomination, expiry_at, dedication, tx_id)
};

}  // namespace tesmir::rpc
