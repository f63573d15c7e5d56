#pragma once
// Every group faucet and public faucet, as one ordered map stored whole under the meta key
// "faucet_engine": a writer loads the map, changes it and stores it back, so a writer that
// fails after loading leaves the stored map as it was. The maps are kept as vectors sorted
// by key; their encoding is the map's (a u64 count, then each key and value in ascending
// key order), and a map read back is put in key order with the later of two equal keys kept.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "core/wire.hpp"
#include "state/records/frame.hpp"

namespace tesmir::records {

struct GroupFaucet {
  Bytes32 faucet_id{};
  Bytes owner_pubkey;
  std::optional<Bytes32> membership_group;  // absent: open to everyone
  std::uint64_t per_member_ration_velkins = 0;
  std::uint64_t ration_epoch_seconds = 0;
  bool requires_owner_approval = false;
  std::uint64_t pool_balance_velkins = 0;
  // BLAKE3 of the claimant's account id -> (ration epoch of its last claim, claimed in it).
  std::vector<std::pair<Bytes32, std::pair<std::uint64_t, std::uint64_t>>> member_claims;
  std::optional<Bytes> metadata;
  // Ration epoch -> digests of the owner approvals already used in it, ascending.
  std::vector<std::pair<std::uint64_t, std::vector<Bytes32>>> consumed_approvals;
  std::uint64_t pool_high_water_velkins = 0;
  TESMIR_FIELDS(GroupFaucet, faucet_id, owner_pubkey, membership_group, per_member_ration_velkins,
                ration_epoch_seconds, requires_owner_approval, pool_balance_velkins, member_claims, metadata,
                consumed_approvals, pool_high_water_velkins)
};

struct FaucetEngine {
  std::vector<std::pair<Bytes32, GroupFaucet>> faucets;  // ascending by id
  TESMIR_FIELDS(FaucetEngine, faucets)

  GroupFaucet* find(const Bytes32& faucet_id);
  const GroupFaucet* find(const Bytes32& faucet_id) const;
  // Inserts or replaces the faucet under its id, keeping the order.
  void put(GroupFaucet faucet);
};

inline constexpr std::string_view kFaucetEngineKey = "faucet_engine";

// Every map of `engine` in key order, the later of two equal keys kept, as a read gives it.
void put_in_key_order(FaucetEngine& engine);
Bytes encode_faucet_engine(const FaucetEngine& engine);
// The stored map (bytes after it are ignored), with every map in key order.
std::expected<FaucetEngine, std::string> decode_faucet_engine(std::span<const std::uint8_t> value);

}  // namespace tesmir::records

TESMIR_WIRE_EXTERN(::tesmir::records::FaucetEngine)
